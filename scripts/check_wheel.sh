#!/usr/bin/env bash
# The repaired wheel as a user gets it: `make wheel`, then a fresh virtual environment
# outside the checkout with the wheel installed (NumPy from the package index), the
# README's quick start run there as a doctest, and the bundled libgomp checked to be the
# one the extension loads.
set -euo pipefail
cd "$(dirname "$0")/.."

make wheel
wheels=(wheelhouse/zelvar-*-manylinux_*_x86_64.whl)
[ ${#wheels[@]} -eq 1 ] && [ -f "${wheels[0]}" ] || { echo "check_wheel: no single manylinux wheel in wheelhouse/" >&2; exit 1; }
wheel=$PWD/${wheels[0]}
.venv/bin/auditwheel show "$wheel"

# The licences travel with the wheel: NOTICE, the LGPL text of the lgpl/ kernels, and the
# GPL-3.0 and GCC runtime exception of the bundled libgomp, each in the dist-info.
listing=$(.venv/bin/python -m zipfile -l "$wheel")
for file in LICENSE NOTICE engine/vecmath/lgpl/COPYING.LGPL licenses/GPL-3.0.txt licenses/GCC-exception-3.1.txt; do
  grep -q "\.dist-info/licenses/$file " <<<"$listing" || { echo "check_wheel: $file is missing from the wheel" >&2; exit 1; }
done
.venv/bin/python - "$wheel" <<'PYTHON'
import sys, zipfile

with zipfile.ZipFile(sys.argv[1]) as wheel:
    names = wheel.namelist()
    def text(suffix):
        return wheel.read(next(n for n in names if n.endswith(".dist-info/licenses/" + suffix))).decode()
    assert any("zelvar.libs/libgomp" in n for n in names), "no bundled libgomp"
    assert "GCC RUNTIME LIBRARY EXCEPTION" in text("licenses/GCC-exception-3.1.txt")
    assert "GNU GENERAL PUBLIC LICENSE" in text("licenses/GPL-3.0.txt") and "Version 3" in text("licenses/GPL-3.0.txt")
    assert "GNU LESSER GENERAL PUBLIC LICENSE" in text("engine/vecmath/lgpl/COPYING.LGPL")
    notice = text("NOTICE")
    for source in ("IBM Accurate Mathematical Library", "Arm Limited", "Sun Microsystems", "libgomp", "pybind11", "fast_float"):
        assert source in notice, source
print("check_wheel: the wheel carries NOTICE and the licence texts, libgomp's included")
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
    libgomp = {line.split()[-1] for line in maps if "libgomp" in line}
assert libgomp and all("/zelvar.libs/libgomp-" in path for path in libgomp), libgomp
print(f"check_wheel: zelvar {zelvar.__version__} runs from the wheel with {libgomp.pop()}")
PYTHON
echo "check_wheel: the quick start passed in a fresh environment"
