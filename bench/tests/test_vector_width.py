"""Tests of bench/vector_width.py: the ratios and verdicts from given medians, the checks
of each peer's result, and one run at the tiny sizes with a second build and a tier.

Run them with `.venv/bin/pytest bench/tests` (zelvar installed, plus the bench group).
"""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, BENCH)

import vector_width  # noqa: E402

ROWS = vector_width.ROWS
VARIANTS = [vector_width.Variant("this build", None, None), vector_width.Variant("baseline", "/elsewhere", None)]


def test_rows_follow_the_processes_that_timed_them():
    """zelvar's medians come from its variant's processes, the peer's from the same
    processes, or for numba's parallel loops from the one process of their own."""
    zelvar_ns = {0: [1000.0, 1200.0, 1100.0], 1: [400.0, 400.0, 400.0]}  # per pass
    runs = []
    for number in range(3):
        for job in vector_width.jobs(VARIANTS, ROWS):
            times = {}
            for index in job.rows:
                times[index] = {}
                if "zelvar" in job.engines:
                    times[index]["zelvar"] = {"median_ns": zelvar_ns[job.variant][number]}
                if "peer" in job.engines:  # the baseline's processes time a slower peer
                    times[index][ROWS[index].peer] = {"median_ns": 2000.0 if job.variant == 1 else 1100.0}
            runs.append({"job": job, "meta": {"other_load_cores": 0.1}, "rows": times})
    measured = vector_width.figures(runs, VARIANTS, ROWS)
    for row, (current, baseline) in zip(ROWS, measured):
        assert current["ratio"] == 1.0  # the median pass: 1100 / 1100
        assert baseline["ratio"] == pytest.approx(400 / 1100 if row.alone else 400 / 2000)
        assert current["met"] == (row.goal >= 1.0 and not row.strict)  # equal fails `< 1` and `≤ 0.5`
        assert baseline["met"]
    text = vector_width.markdown(VARIANTS, ROWS, measured)
    assert "| one thread, 10^4, `sqrt(a*a+b*b)` | numba `@njit(fastmath=False)` | 1.00 | 0.20 | ≤ 1.0 | yes | yes |" in text
    assert "| all cores, 10^4, `a > b && b > c` | NumPy `(a > b) & (b > c)` | 1.00 | 0.20 | < 1.0 | **no** | yes |" in text
    assert len(text.splitlines()) == 2 + len(ROWS)
    runs[-1]["meta"]["other_load_cores"] = 3.0  # the last pass's numba process, on a busy machine
    text = vector_width.markdown(VARIANTS, ROWS, vector_width.figures(runs, VARIANTS, ROWS))
    assert sum("†" in line for line in text.splitlines()) == 1 + sum(row.alone for row in ROWS)  # and the note
    assert "| all cores, 10^6, `sqrt(a*a+b*b)` | numba `@njit(parallel=True)`, `prange`, own process | 1.00 † | 0.36 † |" in text


ROW = {row.peer: row for row in ROWS}
ONE_UP = np.nextafter(1.0, 2.0)


@pytest.mark.parametrize("engine, result, reference, status", [
    ("numba", [1.0, 0.0], [1.0, 0.0], "bitwise"),
    ("numba", [1.0, -0.0], [1.0, 0.0], "MISMATCH"),  # a sign of zero counts
    ("zelvar", [ONE_UP], [1.0], "MISMATCH"),  # builds must agree to the bit
    ("numpy", np.array([True, False]), [1.0, 0.0], "values"),
    ("numpy", np.array([True, True]), [1.0, 0.0], "MISMATCH"),
    ("numpy", np.array([True]), [1.0, 0.0], "MISMATCH"),  # shape
    ("numexpr", [ONE_UP], [1.0], "close"),  # a*a*sqrt(a) is not pow: a few ulp pass
    ("numexpr", [1.0 + 1e-12], [1.0], "MISMATCH"),
])
def test_each_peer_is_checked_its_own_way(engine, result, reference, status):
    row = ROW["numexpr" if engine == "numexpr" else "numba"]
    found = vector_width.verdict(engine, row, np.asarray(result), np.asarray(reference))
    assert found["status"] == status


def test_numpy_pow_may_differ_only_where_zelvar_has_the_c_library_value():
    row = ROWS[-1]  # pow(a, 2.5) at 100 elements against NumPy
    a = vector_width.suite.make_inputs(row.n)["a"]
    libm = np.array([x ** 2.5 for x in a.tolist()])
    off = libm.copy()
    off[3] = np.nextafter(off[3], 0.0)
    assert vector_width.verdict("numpy", row, off, libm)["status"] == "libm"  # NumPy's own pow, an ulp off
    assert vector_width.verdict("numpy", row, libm, off)["status"] == "MISMATCH"  # zelvar off the C library


def test_a_tiny_run_times_every_row_for_both_builds_and_checks_every_result(tmp_path):
    import zelvar
    installed = os.path.dirname(os.path.dirname(os.path.abspath(zelvar.__file__)))
    output = tmp_path / "width.json"
    completed = subprocess.run(
        [sys.executable, os.path.join(BENCH, "vector_width.py"), "--tiny", "--no-touch-memory",
         "--baseline", installed, "--tier", "avx2", "--json", str(output)],
        capture_output=True, text=True, timeout=300)
    assert completed.returncode == 0, completed.stderr  # every result agreed
    lines = completed.stdout.splitlines()
    rows = [line for line in lines if line.startswith(("| one thread", "| all cores"))]
    assert len(rows) == len(ROWS)
    assert all(row.endswith(("| yes | yes |", "| yes | **no** |", "| **no** | yes |", "| **no** | **no** |"))
               and "nan" not in row for row in rows)
    # A build that names its tier runs at the one asked for.
    note = "ZELVAR_TIER=avx2 had no effect" if zelvar.build_info().get("tier") is None else "tier avx2"
    assert sum(note in line for line in lines) == 2  # one line per build
    results = json.loads(output.read_text())
    assert [row["case"] for row in results["rows"]] == [row.label for row in vector_width.sized(1000)]
    for row in results["rows"]:
        peers = 1 if row["peer"] == "numba-parallel" else 2  # numba's own processes serve both builds
        assert len(row["checks"]) == peers + 1  # and the baseline's zelvar
        assert all(check["status"] != "MISMATCH" for check in row["checks"].values())
        assert all(cell["ratio"] > 0 for cell in row["variants"].values())
