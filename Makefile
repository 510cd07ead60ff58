# The two entry points of the README. Each does the whole set-up on its own: system
# packages, .venv, the native build, and the package installed into .venv.
.PHONY: setup install test demo bench wheel wheels wheel-aarch64 version-wheel docs

# An extension is built for one minor version of Python. The default's environment is
# .venv; `make test PYTHON_VERSION=3.11` builds and tests with 3.11 in .venv-3.11, with
# build trees of its own. Only the command line sets the version: Docker's Python images,
# for one, export PYTHON_VERSION as a full release number.
ifneq ($(origin PYTHON_VERSION),command line)
PYTHON_VERSION := $(shell . scripts/pythons.sh && echo $$DEFAULT_PYTHON_VERSION)
endif
VENV := $(shell . scripts/pythons.sh && venv_of $(PYTHON_VERSION))
VERSION_SUFFIX := $(patsubst .venv%,%,$(VENV))
PYTHON := $(VENV)/bin/python

setup:
	bash scripts/setup.sh $(PYTHON_VERSION)

# The build tools are already in .venv (the `dev` dependency group), so pip fetches no
# isolated build environment; CMake's tree in build/module-wheel is kept between runs, so
# a reinstall recompiles only what changed. The extras bring Dask and pandas for the tests.
install: setup
	$(PYTHON) -m pip install -q --no-build-isolation -C build-dir=build/module-wheel$(VERSION_SUFFIX) '.[dask,pandas]'

# pytest runs through its own script, not `python -m`, which would put the checkout on
# the import path and shadow the installed package with the extension-less source tree.
# The C++ tests involve no Python: they run with the default version alone.
test: install
ifeq ($(VENV),.venv)
	cd build/native && ../../.venv/bin/ctest --output-on-failure -j 8
endif
	$(VENV)/bin/pytest

# Only what the demonstration needs: the compiler, the `build` group, and zelvar itself,
# without the extras, the C++ tests or the benchmarks. It builds with Debian's CMake and
# Ninja (installed by setup.sh demo), named to scikit-build-core by CMAKE_EXECUTABLE and
# CMAKE_MAKE_PROGRAM, in a tree of its own, since make install's tree belongs to the
# CMake of .venv.
demo:
	bash scripts/setup.sh demo
	CMAKE_EXECUTABLE=/usr/bin/cmake $(PYTHON) -m pip install -q --no-build-isolation \
	  -C build-dir=build/demo-wheel -C cmake.define.CMAKE_MAKE_PROGRAM=/usr/bin/ninja .
	$(PYTHON) examples/demo.py

# The documentation's site in build/docs: Sphinx with the `docs` dependency group, which
# fetches nothing while it builds; every warning is an error (-W) and every internal
# link is checked (-n), all of them reported at once (--keep-going). The pages'
# examples run in make test (docs/tests).
docs: setup
	.venv/bin/sphinx-build -q -W -n --keep-going -b html docs build/docs

# The comparison with NumPy and numexpr (bench/harness.py); numexpr and matplotlib are the
# `bench` dependency group of pyproject.toml. `make bench BENCH_ARGS=--quick` runs the short version.
bench: install
	$(PYTHON) bench/harness.py $(BENCH_ARGS)

# A manylinux_2_28 wheel in wheelhouse/ for PYTHON_VERSION, alone there, built from a
# clean CMake tree with binaries that run on glibc 2.28 (ZELVAR_MANYLINUX in
# CMakeLists.txt) and linked with LLVM's libomp of the cmeel-libomp package (the `openmp`
# group), built for old glibc. auditwheel finds that libomp through LD_LIBRARY_PATH,
# copies it into zelvar.libs/ (the extension's RUNPATH), checks every symbol against the
# manylinux_2_28 policy and tags the wheel with it alone (--only-plat: the wheel would pass
# an older policy too, but glibc 2.28 is what it is built for). auditwheel calls patchelf
# from the environment's bin/. `make wheels` puts one such wheel for each version of
# WHEEL_PYTHON_VERSIONS in wheelhouse/, and the aarch64 wheel. pyproject.toml's
# cibuildwheel configuration follows the same recipe.
WHEEL_PYTHON_VERSIONS := 3.11 3.12 3.13
WHEEL_ARCH := x86_64
WHEEL_PLATFORM = manylinux_2_28_$(WHEEL_ARCH)
WHEEL_TAG = cp$(subst .,,$(PYTHON_VERSION))
WHEEL_BUILD = build/wheel$(VERSION_SUFFIX)
WHEEL_DIST = dist/$(WHEEL_TAG)
OPENMP_LIBRARY = $(shell $(PYTHON) -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')/cmeel.prefix/lib/libomp.so
AUDITWHEEL = $(VENV)/bin/auditwheel

# The aarch64 wheel, for Python 3.11, the version of Debian 12's arm64 packages, which
# run it under qemu-aarch64 (scripts/aarch64_root.sh: ROOT, with NumPy's aarch64 wheel
# and the `openmp` group's aarch64 libomp). It is cross-built with the engine's aarch64
# toolchain against ROOT's Python headers and that NumPy's, without the Python hints of
# the host's interpreter, whose extension suffix and wheel tag are x86-64's; Debian's
# pyconfig.h includes the architecture's own from ROOT's include folder. auditwheel's
# repair takes the architecture from the wheel, but its --plat offers only the machine's
# own platforms, so it runs as on an aarch64 machine.
AARCH64_PYTHON_VERSION := 3.11
ifeq ($(WHEEL_ARCH),aarch64)
# The folders of scripts/aarch64_root.sh, as it names them.
AARCH64_FOLDER = $(shell bash -c '. scripts/aarch64_root.sh && echo $$AARCH64_$(1)')
AARCH64_DIR := $(call AARCH64_FOLDER,DIR)
AARCH64_ROOT := $(call AARCH64_FOLDER,ROOT)
AARCH64_SITE := $(call AARCH64_FOLDER,SITE)
WHEEL_BUILD = build/wheel$(VERSION_SUFFIX)-aarch64
WHEEL_DIST = dist/$(WHEEL_TAG)-aarch64
OPENMP_LIBRARY = $(AARCH64_DIR)/openmp/cmeel.prefix/lib/libomp.so
AUDITWHEEL = $(PYTHON) -c 'import platform, sys; platform.machine = lambda: "aarch64"; \
  from auditwheel.main import main; sys.exit(main())'
CROSS_SETTINGS = -C cmake.toolchain-file=packaging/aarch64-linux-gnu.cmake -C cmake.python-hints=false \
  -C wheel.tags=$(WHEEL_TAG)-$(WHEEL_TAG)-linux_aarch64 \
  -C cmake.define.Python_EXECUTABLE=$(CURDIR)/$(PYTHON) \
  -C cmake.define.Python_INCLUDE_DIR=$(AARCH64_ROOT)/usr/include/python$(PYTHON_VERSION) \
  -C cmake.define.Python_NumPy_INCLUDE_DIR=$(AARCH64_SITE)/numpy/_core/include \
  -C "cmake.define.CMAKE_CXX_FLAGS=-isystem $(AARCH64_ROOT)/usr/include" \
  -C cmake.define.PYTHON_MODULE_EXTENSION=.cpython-$(subst .,,$(PYTHON_VERSION))-aarch64-linux-gnu.so
endif

wheel:
	rm -rf wheelhouse
	$(MAKE) --no-print-directory version-wheel PYTHON_VERSION=$(PYTHON_VERSION)

wheels:
	rm -rf wheelhouse
	$(foreach version,$(WHEEL_PYTHON_VERSIONS),$(MAKE) --no-print-directory version-wheel PYTHON_VERSION=$(version) &&) true
	$(MAKE) --no-print-directory wheel-aarch64

# The aarch64 wheel, added to wheelhouse/.
wheel-aarch64:
	bash scripts/aarch64_root.sh
	$(MAKE) --no-print-directory version-wheel PYTHON_VERSION=$(AARCH64_PYTHON_VERSION) WHEEL_ARCH=aarch64

# The wheel of PYTHON_VERSION for WHEEL_ARCH, added to wheelhouse/.
version-wheel: setup
	rm -rf $(WHEEL_BUILD) $(WHEEL_DIST)
	$(PYTHON) -m pip wheel -q --no-build-isolation --no-deps -C build-dir=$(WHEEL_BUILD) $(CROSS_SETTINGS) \
	  -C cmake.define.ZELVAR_MANYLINUX=ON -C cmake.define.ZELVAR_OPENMP_LIBRARY=$(OPENMP_LIBRARY) -w $(WHEEL_DIST) .
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" LD_LIBRARY_PATH="$(dir $(OPENMP_LIBRARY))" \
	  $(AUDITWHEEL) repair --plat $(WHEEL_PLATFORM) --only-plat -w wheelhouse $(WHEEL_DIST)/zelvar-*.whl
