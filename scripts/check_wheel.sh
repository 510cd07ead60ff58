#!/usr/bin/env bash
# The repaired wheels as users get them: `make wheels`, then for each wheel a fresh
# virtual environment of its Python outside the checkout with the wheel installed (NumPy
# from the package index), the README's quick start run there as a doctest, the bundled
# libomp checked to be the OpenMP runtime the extension loads, and the Python test suite
# run against the wheel. The suite runs once more from the 3.11 wheel on NumPy 1.26.
# The aarch64 wheel goes into the arm64 Python of scripts/aarch64_root.sh, under
# qemu-aarch64, with the quick start and the smoke part of the suite below (the whole
# suite takes some ten times as long there as here). `check_wheel.sh --aarch64-suite`
# builds and checks the aarch64 wheel alone, with the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."
checkout=$PWD
source scripts/pythons.sh

# The Python whose wheel is also tested on NumPy 1.26 (pyproject.toml's `numpy1` group).
NUMPY1_PYTHON_VERSION=3.11
# The aarch64 wheel's smoke run: the import and build tests, the two entries' own, and
# the threads and floating-point modes, whose control registers are aarch64's own.
AARCH64_SMOKE_TESTS=(test_module.py test_query.py test_evaluate.py test_threads_signals_modes.py)
AARCH64_SUITE_ONLY=false
case "${1:-}" in
  "") ;;
  --aarch64-suite) AARCH64_SUITE_ONLY=true ;;
  *) echo "usage: check_wheel.sh [--aarch64-suite]" >&2; exit 2 ;;
esac

# The wheels' build needs Xbyak's headers (libxbyak-dev), which setup.sh installs too.
source scripts/packages.sh
install_missing check_wheel libxbyak-dev
if $AARCH64_SUITE_ONLY; then
  rm -rf wheelhouse
  make wheel-aarch64
  wheels=()
else
  make wheels
  expected=$(sed -n 's/^WHEEL_PYTHON_VERSIONS := //p' Makefile | wc -w)
  wheels=(wheelhouse/zelvar-*-manylinux_2_28_x86_64.whl)
  [ ${#wheels[@]} -eq "$expected" ] && [ -f "${wheels[0]}" ] ||
    { echo "check_wheel: not one manylinux_2_28 wheel for each of the $expected Pythons in wheelhouse/" >&2; exit 1; }
fi
aarch64_wheel=$PWD/$(echo wheelhouse/zelvar-*-cp311-manylinux_2_28_aarch64.whl)
[ -f "$aarch64_wheel" ] || { echo "check_wheel: no manylinux_2_28 aarch64 wheel in wheelhouse/" >&2; exit 1; }
source scripts/aarch64_root.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The wheel's platform tag and the licences it carries: NOTICE, the LGPL text of the
# lgpl/ kernels, the GPL-3.0 and GCC runtime exception of the static libstdc++, and the
# Apache-2.0 and LLVM exception of the bundled libomp, each in the dist-info.
check_contents() {
  local wheel=$1 arch
  # zelvar-0.1.0-cp311-cp311-manylinux_2_28_aarch64.whl is for aarch64.
  arch=$(basename "$wheel" .whl)
  arch=${arch#*manylinux_2_28_}
  .venv/bin/auditwheel show "$wheel" | tee "$work/show"
  # auditwheel names the newest policy the symbols allow last; manylinux_2_28 must be among them.
  grep -Eq "\"manylinux_2_(1[0-9]|2[0-8])_$arch\"" "$work/show" ||
    { echo "check_wheel: the wheel needs a glibc newer than 2.28" >&2; exit 1; }
  local listing file
  listing=$(.venv/bin/python -m zipfile -l "$wheel")
  for file in LICENSE NOTICE engine/vecmath/lgpl/COPYING.LGPL licenses/GPL-3.0.txt licenses/GCC-exception-3.1.txt \
      licenses/Apache-2.0.txt licenses/LLVM-exception.txt; do
    grep -q "\.dist-info/licenses/$file " <<<"$listing" || { echo "check_wheel: $file is missing from the wheel" >&2; exit 1; }
  done
  .venv/bin/python - "$wheel" <<'PYTHON'
import sys, zipfile

with zipfile.ZipFile(sys.argv[1]) as wheel:
    names = wheel.namelist()
    def text(suffix):
        return wheel.read(next(n for n in names if n.endswith(".dist-info/licenses/" + suffix))).decode()
    assert any("zelvar.libs/libomp" in n for n in names), "no bundled libomp"
    assert not any("libgomp" in n or "libstdc++" in n for n in names), "a GCC runtime library is bundled"
    assert "GCC RUNTIME LIBRARY EXCEPTION" in text("licenses/GCC-exception-3.1.txt")
    assert "Apache License" in text("licenses/Apache-2.0.txt") and "Version 2.0" in text("licenses/Apache-2.0.txt")
    assert "LLVM Exceptions to the Apache 2.0 License" in text("licenses/LLVM-exception.txt")
    assert "GNU GENERAL PUBLIC LICENSE" in text("licenses/GPL-3.0.txt") and "Version 3" in text("licenses/GPL-3.0.txt")
    assert "GNU LESSER GENERAL PUBLIC LICENSE" in text("engine/vecmath/lgpl/COPYING.LGPL")
    notice = text("NOTICE")
    for source in ("IBM Accurate Mathematical Library", "Arm Limited", "Sun Microsystems", "libstdc++", "libomp",
                   "pybind11", "fast_float", "Xbyak"):
        assert source in notice, source
print("check_wheel: the wheel carries NOTICE and the licence texts, libstdc++'s and libomp's included")
PYTHON
}

# A fresh environment in $work/NAME of the Python of VERSION (made from the checkout's
# environment of that version, which `make wheels` set up), with pip 25.1 or later, which
# reads dependency groups.
fresh_environment() {
  local version=$1 name=$2
  "$(venv_of "$version")/bin/python" -m venv "$work/$name"
  "$work/$name/bin/python" -m pip install -q --upgrade 'pip>=25.1'
}

# The wheel alone, as `pip install` brings it: the quick start (the ```python block of the
# README's "Quick start" section) and the OpenMP runtime it runs on, in the given Python.
check_quick_start() {
  local python=$1
  (cd "$work" && "$python" -m doctest quick_start.txt && "$python" - <<'PYTHON'
import zelvar

with open("/proc/self/maps") as maps:
    runtimes = {line.split()[-1] for line in maps if "omp" in line.split()[-1]}
assert runtimes and all("/zelvar.libs/libomp-" in path for path in runtimes), runtimes
print(f"check_wheel: zelvar {zelvar.__version__} runs from the wheel with {runtimes.pop()}")
PYTHON
  )
  echo "check_wheel: the quick start passed in a fresh environment"
}

# The aarch64 wheel in ROOT's site-packages, where it replaces the one installed before,
# by the host's pip for the aarch64 platform, as scripts/aarch64_root.sh installs the rest.
install_aarch64_wheel() {
  .venv-3.11/bin/python -m pip install -q --no-compile --no-deps --upgrade --target "$AARCH64_SITE" \
    --platform "$AARCH64_WHEEL_PLATFORM" --python-version 3.11 --implementation cp --abi cp311 --only-binary=:all: \
    "$1"
}

# The given test files of the suite (all of it without any) under qemu-aarch64, with the
# options of run_suite below.
run_aarch64_suite() {
  local tests=("${@/#/suite/zelvar/tests/}")
  [ $# -gt 0 ] || tests=(suite/zelvar/tests)
  (cd "$work" && "$AARCH64_PYTHON" -c 'import platform, sys, numpy; print("check_wheel: the suite on", platform.machine(), "Python", sys.version.split()[0], "and NumPy", numpy.__version__)' &&
    time "$AARCH64_PYTHON" -m pytest -q -p no:cacheprovider -o filterwarnings=error -o xfail_strict=true -rs "${tests[@]}")
  echo "check_wheel: the aarch64 wheel passed its tests under qemu-aarch64"
}

# The Python tests against the installed wheel, with the extras, the `test` group and the
# further groups given. They run from the copy of the source folder zelvar/ in
# $work/suite (a test imports that copy on purpose), outside the import path, so that
# `import zelvar` finds the wheel. The options are pyproject.toml's [tool.pytest.ini_options].
run_suite() {
  local wheel=$1 name=$2 group groups=(--group "$checkout/pyproject.toml:test")
  shift 2
  for group in "$@"; do groups+=(--group "$checkout/pyproject.toml:$group"); done
  "$work/$name/bin/python" -m pip install -q "$wheel[dask,pandas]" "${groups[@]}"
  (cd "$work" && "$name/bin/python" -c 'import sys, numpy; print("check_wheel: the suite on Python", sys.version.split()[0], "and NumPy", numpy.__version__)' &&
    "$name/bin/pytest" -q -p no:cacheprovider -o filterwarnings=error -o xfail_strict=true suite/zelvar/tests)
  echo "check_wheel: the test suite passed against the wheel"
}

awk '/^## Quick start/ { section = 1 } section && /^```python/ { inside = 1; next }
     inside && /^```/ { exit } inside' README.md >"$work/quick_start.txt"
[ -s "$work/quick_start.txt" ] || { echo "check_wheel: no quick start found in README.md" >&2; exit 1; }
mkdir "$work/suite"
cp -r "$checkout/zelvar" "$work/suite/zelvar"

for wheel in "${wheels[@]}"; do
  wheel=$PWD/$wheel
  # zelvar-0.1.0-cp311-cp311-manylinux_2_28_x86_64.whl is for Python 3.11.
  tag=$(basename "$wheel" | cut -d- -f3)
  version=3.${tag#cp3}
  echo "check_wheel: $(basename "$wheel") on Python $version"
  check_contents "$wheel"
  fresh_environment "$version" "$tag"
  "$work/$tag/bin/python" -m pip install -q "$wheel"
  "$work/$tag/bin/python" -m pip show --verbose zelvar
  check_quick_start "$tag/bin/python"
  run_suite "$wheel" "$tag"
  if [ "$version" = "$NUMPY1_PYTHON_VERSION" ]; then
    fresh_environment "$version" "$tag-numpy1"
    run_suite "$wheel" "$tag-numpy1" numpy1
  fi
done

echo "check_wheel: $(basename "$aarch64_wheel") on Debian's arm64 Python 3.11 under qemu-aarch64"
check_contents "$aarch64_wheel"
install_aarch64_wheel "$aarch64_wheel"
check_quick_start "$AARCH64_PYTHON"
if $AARCH64_SUITE_ONLY; then run_aarch64_suite; else run_aarch64_suite "${AARCH64_SMOKE_TESTS[@]}"; fi
