# The two entry points of the README. Each does the whole set-up on its own: system
# packages, .venv, the native build, and the package installed into .venv.
.PHONY: setup install test demo bench

PYTHON := .venv/bin/python

setup:
	bash scripts/setup.sh

# The build tools are already in .venv (requirements-dev.txt), so pip fetches no isolated
# build environment; CMake's tree in build/module-wheel is kept between runs, so a
# reinstall recompiles only what changed.
install: setup
	$(PYTHON) -m pip install -q --no-build-isolation -C build-dir=build/module-wheel .

# pytest runs through its own script, not `python -m`, which would put the checkout on
# the import path and shadow the installed package with the extension-less source tree.
test: install
	cd build/native && ../../.venv/bin/ctest --output-on-failure -j 8
	.venv/bin/pytest

demo: install
	$(PYTHON) examples/demo.py

# The comparison with NumPy and numexpr (bench/harness.py); numexpr and matplotlib are the
# `bench` extra of pyproject.toml. `make bench BENCH_ARGS=--quick` runs the short version.
bench: install
	$(PYTHON) -m pip install -q numexpr matplotlib
	$(PYTHON) bench/harness.py $(BENCH_ARGS)
