"""Tests of the benchmark harness: the result checks, the suite's translations into
NumPy and numexpr, the derived figures, and one small end-to-end run.

Run them with `.venv/bin/pytest bench/tests` (zelvar installed, plus numexpr and
matplotlib from the bench extra).
"""

import json
import math
import os
import subprocess
import sys
import time

import numpy as np
import pytest

BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, BENCH)

import harness  # noqa: E402
import report  # noqa: E402
import suite  # noqa: E402
import timing  # noqa: E402

CASES = {case.expr: case for case in suite.CASES}
ONE_UP = np.nextafter(1.0, 2.0)


@pytest.mark.parametrize("x, y, differs, steps", [
    (1.0, 1.0, False, 0),
    (np.nan, -np.nan, False, None),  # NaN signs differ: still equal
    (0.0, -0.0, True, 1),
    (1.0, ONE_UP, True, 1),
    (-1.0, -ONE_UP, True, 1),
    (5e-324, -5e-324, True, 3),  # smallest subnormals, across both zeros
    (np.nan, 1.0, True, None),
])
def test_bit_comparison_and_ulp_distance(x, y, differs, steps):
    xs, ys = np.array([x]), np.array([y])
    assert suite.differing(xs, ys).size == int(differs)
    if steps is not None:
        assert int(suite.ulp_distance(xs, ys)[0]) == steps
        assert int(suite.ulp_distance(ys, xs)[0]) == steps


def test_nan_payloads_match():
    quiet = np.array([np.nan])
    payload = np.array([0x7FF8_0000_0000_0001], dtype=np.uint64).view(np.float64)
    assert suite.differing(quiet, payload).size == 0


@pytest.fixture
def exp_inputs():
    a = suite.make_inputs(2000)["a"]
    libm = np.array([math.exp(-x * x) for x in a])
    return {"a": a}, libm


def test_check_accepts_the_c_library_value_where_numpy_differs(exp_inputs):
    inputs, libm = exp_inputs
    numpy_value = np.exp(-inputs["a"] * inputs["a"])
    verdict = suite.check_zelvar(CASES["exp(-a*a)"], inputs, libm, numpy_value)
    # Either NumPy agrees with the C library everywhere, or the differences are classified.
    assert verdict["status"] in ("bitwise", "libm")
    fake_numpy = libm.copy()
    fake_numpy[[3, 7]] = np.nextafter(fake_numpy[[3, 7]], 0)
    verdict = suite.check_zelvar(CASES["exp(-a*a)"], inputs, libm, fake_numpy)
    assert verdict["status"] == "libm" and verdict["differing"] == 2 and verdict["numpy_max_ulp"] == 1


@pytest.mark.parametrize("expr", ["exp(-a*a)", "a*2+b"])
def test_check_rejects_a_wrong_last_bit(exp_inputs, expr):
    inputs, libm = exp_inputs
    wrong = libm.copy()
    wrong[11] = np.nextafter(wrong[11], 2)
    # For exp the reference is the C library; for a*2+b a one-ulp difference is never allowed.
    verdict = suite.check_zelvar(CASES[expr], inputs, wrong, libm)
    assert verdict["status"] == "MISMATCH"
    assert "element 11" in verdict["detail"]


def test_check_rejects_a_different_length():
    verdict = suite.check_zelvar(CASES["a*2+b"], {}, np.zeros(3), np.zeros(4))
    assert verdict["status"] == "MISMATCH"


def test_every_translation_computes_the_same_values():
    """zelvar, NumPy and numexpr forms of each case agree on the suite's inputs, at a
    size below and one above zelvar's threading threshold."""
    numexpr = pytest.importorskip("numexpr")
    from zelvar import query
    for n in (1000, 20_000):
        inputs = suite.make_inputs(n)
        for case in suite.CASES:
            arrays = {name: inputs[name] for name in case.inputs}
            want = case.numpy(**arrays)
            assert want.dtype == np.float64 and want.shape == (n,), case.expr
            verdict = suite.check_zelvar(case, arrays, query(case.expr, **arrays), want)
            assert verdict["status"] != "MISMATCH", (case.expr, verdict)
            if case.numexpr is not None:
                verdict = suite.check_numexpr(numexpr.evaluate(case.numexpr, local_dict=arrays), want)
                assert verdict["status"] != "MISMATCH", (case.expr, verdict)


def test_inputs_are_reproducible_and_in_range():
    first, again = suite.make_inputs(500), suite.make_inputs(500)
    for name in suite.VARIABLES:
        assert np.array_equal(first[name], again[name])
        assert first[name].min() >= suite.LOW and first[name].max() < suite.HIGH
    assert not np.array_equal(first["a"], first["b"])


def plans_for(*argv):
    parser, args = harness.parse_arguments(list(argv))
    return harness.make_plans(parser, args)


def test_quick_plan_stays_below_ten_million_but_for_one_point():
    plans, stem = plans_for("--quick")
    assert stem == "benchmark-quick"
    large = [(expr, n) for expr, sizes in plans[0]["runs"] for n in sizes if n > 10**6]
    assert large == [("a*2+b", 10**7)]
    full, stem = plans_for()
    assert stem == "benchmark"
    assert all(sizes == [1, 100, 10**4, 10**6, 10**7] for _, sizes in full[0]["runs"])
    assert [plan["threads"] for plan in full] == ([harness.cores(), 1] if harness.cores() > 1 else [1])


def test_a_filtered_run_does_not_overwrite_the_full_results():
    plans, stem = plans_for("--only", "a*2+b", "--threads", "1")
    assert stem == "benchmark-custom"
    assert [expr for expr, _ in plans[0]["runs"]] == ["a*2+b"]
    with pytest.raises(SystemExit):
        plans_for("--only", "a*3+b")


def entry(expr, n, zelvar_ns, numexpr_ns, numpy_ns, status="bitwise"):
    def stats(ns):
        return {"median_ns": ns, "p25_ns": ns, "p75_ns": ns}
    times = {"zelvar": stats(zelvar_ns), "numpy": stats(numpy_ns)}
    if numexpr_ns is not None:
        times["numexpr"] = stats(numexpr_ns)
    return {"expr": expr, "group": CASES[expr].group, "n": n, "bytes_per_element": CASES[expr].bytes_per_element,
            "times": times, "check": {"status": status, "detail": "element 0: 1.0 != 2.0"}, "numexpr_check": None}


def test_batches_reach_their_target_when_calls_after_a_pause_are_slow():
    # Like a thread team that sleeps between batches: the first few calls after a
    # pause cost far more than the calls that follow them.
    state = {"last": 0.0, "since_pause": 0}

    def call():
        if time.perf_counter() - state["last"] > 0.002:
            state["since_pause"] = 0
        state["since_pause"] += 1
        time.sleep(0.005 if state["since_pause"] <= 3 else 0.0002)
        state["last"] = time.perf_counter()

    target_ns = 30_000_000
    calls = timing.calls_per_batch(call, target_ns)
    time.sleep(0.005)
    assert timing._time_calls(call, calls) >= 0.9 * target_ns


def test_fractions_and_table_from_medians():
    n = 10**7
    results = {
        "meta": {"command": "bench/harness.py", "mode": "full", "date": "today", "commit": "abc", "cpu": "cpu",
                 "cores": 4, "python": "3.13", "numpy": "2", "numexpr": "2", "zelvar": "0.1",
                 "rounds": 3, "target_ms": 1.0},
        "configs": [{
            "threads": 4, "meta": {"other_load_cores": 0.25},
            "cases": [entry("a*2+b", n, 12e6, 6e6, 24e6),
                      entry("min(a, b, c)", 100, 1000, None, 500, status="MISMATCH")],
            "probe": {"n": n, "limit_bandwidth": 40e9, "limit_variant": "numexpr-out", "skipped": {},
                      "variants": {"numexpr-out": {"median_ns": 6e6, "bandwidth": 40e9, "correct": True}}},
        }],
    }
    (row,) = report.fractions(results)
    assert row["zelvar"]["bandwidth"] == pytest.approx(24 * n / 12e-3)
    assert row["zelvar"]["fraction"] == pytest.approx(0.5)
    assert row["numexpr"]["fraction"] == pytest.approx(1.0)
    table = report.markdown(results)
    assert "| `a*2+b` | 10^7 | 12 ms | 6 ms | 24 ms | **2.00** | 0.50 | bitwise |" in table
    assert "| `min(a, b, c)` | 100 | 1 µs | n/a | 500 ns | n/a | **2.00** | **MISMATCH**" in table
    results["configs"][0]["cases"][0]["times"]["numpy"].update(p25_ns=10e6, p75_ns=40e6)
    assert "| 12 ms | 6 ms | 24 ms † |" in report.markdown(results)
    assert report.mismatches(results) == ["zelvar, 4 threads, `min(a, b, c)`, n = 100: element 0: 1.0 != 2.0"]


def test_small_run_end_to_end(tmp_path):
    pytest.importorskip("numexpr")
    pytest.importorskip("matplotlib")
    command = [sys.executable, os.path.join(BENCH, "harness.py"), "--sizes", "1,100", "--rounds", "2",
               "--only", "a*2+b", "--only", "min(a, b, c)", "--threads", "1", "--probe-size", "30000",
               "--out-dir", str(tmp_path)]
    completed = subprocess.run(command, capture_output=True, text=True, timeout=300)
    assert completed.returncode == 0, completed.stderr
    assert "| `min(a, b, c)` | 100 |" in completed.stdout
    results = json.loads((tmp_path / "benchmark-custom.json").read_text())
    (config,) = results["configs"]
    assert config["meta"]["environment"]["OMP_NUM_THREADS"] == "1"
    assert config["meta"]["environment"]["OPENBLAS_CORETYPE"] is None
    assert config["meta"]["other_load_cores"] >= 0
    assert [(e["expr"], e["n"]) for e in config["cases"]] == [
        ("a*2+b", 1), ("min(a, b, c)", 1), ("a*2+b", 100), ("min(a, b, c)", 100)]
    for e in config["cases"]:
        assert e["check"]["status"] == "bitwise"
        assert ("numexpr" in e["times"]) == (e["expr"] == "a*2+b")
        assert all(t["median_ns"] > 0 and t["rounds"] == 2 for t in e["times"].values())
    assert config["probe"]["n"] == 30000 and config["probe"]["limit_bandwidth"] > 0
    assert all(v["correct"] for v in config["probe"]["variants"].values())
    assert (tmp_path / "benchmark-custom.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert (tmp_path / "benchmark-custom.md").read_text() in completed.stdout
    assert not list(tmp_path.glob("*.tmp"))

    # --render rebuilds the table and the plot from the JSON alone.
    table = (tmp_path / "benchmark-custom.md").read_text()
    (tmp_path / "benchmark-custom.md").unlink()
    (tmp_path / "benchmark-custom.png").unlink()
    rendered = subprocess.run([sys.executable, os.path.join(BENCH, "harness.py"), "--render",
                               str(tmp_path / "benchmark-custom.json")], capture_output=True, text=True, timeout=120)
    assert rendered.returncode == 0, rendered.stderr
    assert (tmp_path / "benchmark-custom.md").read_text() == table
    assert (tmp_path / "benchmark-custom.png").exists()
