#!/usr/bin/env bash
# The repaired wheel as a user gets it: `make wheel`, then a fresh virtual environment
# outside the checkout with the wheel installed (NumPy from the package index), the
# README's quick start run there as a doctest, the bundled libomp checked to be the
# OpenMP runtime the extension loads, and the Python test suite run against the wheel.
set -euo pipefail
cd "$(dirname "$0")/.."
checkout=$PWD

# The wheel's build needs Xbyak's headers (libxbyak-dev), which setup.sh installs too.
source scripts/packages.sh
install_missing check_wheel libxbyak-dev
make wheel
wheels=(wheelhouse/zelvar-*-manylinux_2_28_x86_64.whl)
[ ${#wheels[@]} -eq 1 ] && [ -f "${wheels[0]}" ] || { echo "check_wheel: no single manylinux_2_28 wheel in wheelhouse/" >&2; exit 1; }
wheel=$PWD/${wheels[0]}
.venv/bin/auditwheel show "$wheel" | tee "$wheel.show"
# auditwheel names the newest policy the symbols allow last; manylinux_2_28 must be among them.
grep -Eq '"manylinux_2_(1[0-9]|2[0-8])_x86_64"' "$wheel.show" || { echo "check_wheel: the wheel needs a glibc newer than 2.28" >&2; exit 1; }
rm "$wheel.show"

# The licences travel with the wheel: NOTICE, the LGPL text of the lgpl/ kernels, the
# GPL-3.0 and GCC runtime exception of the static libstdc++, and the Apache-2.0 and LLVM
# exception of the bundled libomp, each in the dist-info.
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

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
.venv/bin/python -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q "$wheel"
"$work/venv/bin/python" -m pip show --verbose zelvar

# The ```python block of the README's "Quick start" section.
awk '/^## Quick start/ { section = 1 } section && /^```python/ { inside = 1; next }
     inside && /^```/ { exit } inside' README.md >"$work/quick_start.txt"
[ -s "$work/quick_start.txt" ] || { echo "check_wheel: no quick start found in README.md" >&2; exit 1; }
cd "$work"
venv/bin/python -m doctest quick_start.txt
venv/bin/python - <<'PYTHON'
import zelvar

with open("/proc/self/maps") as maps:
    runtimes = {line.split()[-1] for line in maps if "omp" in line.split()[-1]}
assert runtimes and all("/zelvar.libs/libomp-" in path for path in runtimes), runtimes
print(f"check_wheel: zelvar {zelvar.__version__} runs from the wheel with {runtimes.pop()}")
PYTHON
echo "check_wheel: the quick start passed in a fresh environment"

# The Python tests against the installed wheel, with the extras and the `test` group. They
# run from a copy of the source folder zelvar/ (a test imports that copy on purpose) in a
# folder that is not on the import path, so `import zelvar` finds the wheel. The options
# are pyproject.toml's [tool.pytest.ini_options].
# pip reads dependency groups from 25.1 on.
"$work/venv/bin/python" -m pip install -q --upgrade 'pip>=25.1'
"$work/venv/bin/python" -m pip install -q "$wheel[dask,pandas]" --group "$checkout/pyproject.toml:test"
mkdir "$work/suite"
cp -r "$checkout/zelvar" "$work/suite/zelvar"
venv/bin/pytest -q -p no:cacheprovider -o filterwarnings=error -o xfail_strict=true suite/zelvar/tests
echo "check_wheel: the test suite passed against the wheel"
