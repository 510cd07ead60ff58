"""Tests of bench/conventions.py: its rows' figures and verdicts from given medians, and
one run at the tiny sizes, so that the script keeps working as the API it times grows.

Run them with `.venv/bin/pytest bench/tests` (zelvar installed, plus numexpr and pandas).
"""

import os
import subprocess
import sys

import pytest

BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, BENCH)

import conventions  # noqa: E402

TINY = conventions.MODES["tiny"][0]


def test_each_row_divides_or_subtracts_the_right_sides_against_its_goal():
    rows = conventions.targets(TINY)
    flat = {"median_ns": 1000.0, "p25_ns": 1000.0, "p75_ns": 1000.0}
    measured = {}
    for target in rows:
        sides = measured.setdefault(target.group, {})
        for engine in (target.engine, target.baseline):
            sides.setdefault(engine, {"mib": 100.0} if target.unit == "MiB" else dict(flat))
    measured["overhead 1"]["evaluate"]["median_ns"] = 1300.0  # exactly the goal: ≤ passes
    measured["dtypes"]["evaluate float32"]["median_ns"] = 1100.0  # 1.10 of float64, 1.10 of numexpr
    measured["masks"]["numpy"]["median_ns"] = 2000.0
    measured["memory"]["evaluate float32"]["mib"] = 117.0  # 17 MiB over today's call
    text, missed = conventions.table(measured, rows)
    expected = [
        "| 1 µs | +0.30 µs | ≤ +0.30 µs | pass |",
        "float32 / float64 inputs | 2·10^4 | 1.1 µs | 1 µs | 1.10 | ≤ 1.20 | pass |",
        "float32: evaluate / numexpr | 2·10^4 | 1.1 µs | 1 µs | 1.10 | ≤ 0.50 | **FAIL** |",
        "evaluate / numexpr's `out=` | 3·10^4 | 1 µs | 1 µs | 1.00 | < 1.00 | **FAIL** |",  # strict: equal fails
        "| 1 µs | 2 µs | 0.50 | < 1.00 | pass |",  # masks against NumPy
        "| +117 MiB | +100 MiB | +17 MiB | ≤ +16 MiB | **FAIL** |",
    ]
    for cell in expected:
        assert cell in text
    # Equal times miss every goal below 1 and every `<` goal: rows 2 (numexpr, three
    # times), 5, 6 (three times), 7 (numexpr), 8 (twice) and 9.
    assert missed == 11
    assert len(text.splitlines()) == 2 + len(rows)


def test_a_tiny_run_prints_every_row_with_a_verdict():
    import numexpr  # noqa: F401  (the `bench` group, which make test installs)
    import zelvar
    import zelvar.pandas
    pandas_accessor = zelvar.pandas.ZelvarFrameAccessor
    if not hasattr(zelvar, "evaluate") or not hasattr(pandas_accessor, "eval"):
        pytest.skip("this zelvar has no evaluate or DataFrame.zelvar.eval yet")
    completed = subprocess.run([sys.executable, os.path.join(BENCH, "conventions.py"), "--tiny", "--no-touch-memory"],
                               capture_output=True, text=True, timeout=300)
    assert completed.returncode == 0, completed.stderr  # every engine's result agreed
    rows = [line for line in completed.stdout.splitlines() if line.startswith("| ") and line[2].isdigit()]
    assert len(rows) == len(conventions.targets(TINY))
    assert all(row.endswith(("| pass |", "| **FAIL** |")) and "nan" not in row for row in rows)
