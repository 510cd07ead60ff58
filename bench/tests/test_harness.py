"""Tests of the benchmark harness: the result checks, the suite's translations into
NumPy and numexpr, the kept and dropped results, the spinner, the sizes that fit in
memory, the derived figures, and one small end-to-end run.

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

import busy  # noqa: E402
import harness  # noqa: E402
import memory  # noqa: E402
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
    import numexpr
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


@pytest.fixture
def plenty_of_memory(monkeypatch):
    monkeypatch.setattr(memory, "memory_available", lambda: 2**40)


def test_default_plans(plenty_of_memory):
    plans, stem, _ = plans_for("--quick")
    assert stem == "benchmark-quick"
    large = [(expr, n) for expr, sizes in plans[0]["runs"] for n in sizes if n > 10**6]
    assert large == [("a*2+b", 10**7)]
    full, stem, _ = plans_for()
    assert stem == "benchmark"
    assert all(sizes == [1, 100, 10**4, 10**5, 10**6, 10**7, 10**8] for _, sizes in full[0]["runs"])
    many = harness.cores()
    if many > 1:
        assert [(plan["threads"], plan["pattern"]) for plan in full] == [
            (many, "dropped"), (many, "kept"), (many, "busy"), (1, "dropped")]
    # The probe runs where the cores are free, at the largest size.
    assert [plan["probe_n"] for plan in full] == [10**8 if plan["pattern"] == "dropped" else None for plan in full]


def test_a_filtered_run_does_not_overwrite_the_full_results():
    plans, stem, _ = plans_for("--only", "a*2+b", "--threads", "4,1", "--patterns", "busy,kept")
    assert stem == "benchmark-custom"
    assert [expr for expr, _ in plans[0]["runs"]] == ["a*2+b"]
    # Without the dropped pattern, the 1-thread setting has nothing to run.
    assert [(plan["threads"], plan["pattern"]) for plan in plans] == [(4, "busy"), (4, "kept")]
    for wrong in (["--only", "a*3+b"], ["--patterns", "dropped,idle"]):
        with pytest.raises(SystemExit):
            plans_for(*wrong)


GB = 10**9


@pytest.mark.parametrize("available, chosen", [
    (64 * GB, {10**6: 10**6, 10**7: 10**7, 10**8: 10**8}),
    (None, {10**6: 10**6, 10**7: 10**7, 10**8: 10**8}),  # unknown: nothing is left out
    # 10^8 needs 8 GB: replaced by the largest round size that fits, 5·10^7 needs 4 GB.
    (6 * GB, {10**6: 10**6, 10**7: 10**7, 10**8: 5 * 10**7}),
    # Only sizes at or below 10^7 would fit: 10^8 is left out, not replaced by a duplicate.
    (2.5 * GB, {10**6: 10**6, 10**7: 10**7, 10**8: None}),
])
def test_sizes_that_do_not_fit_in_memory_fall_back(available, chosen):
    assert memory.fit_sizes([10**6, 10**7, 10**8], available) == chosen
    assert all(memory.needed(m) <= memory.FIT_FRACTION * available for m in chosen.values() if m and available)


def test_the_plan_records_the_fallback(monkeypatch):
    monkeypatch.setattr(memory, "memory_available", lambda: 6 * GB)
    plans, _, sizing = plans_for("--only", "a*2+b", "--sizes", "1e6,1e8")
    assert plans[0]["runs"] == [("a*2+b", [10**6, 5 * 10**7])]
    assert plans[0]["probe_n"] == 5 * 10**7
    assert sizing["chosen"] == {str(10**6): 10**6, str(10**8): 5 * 10**7}
    assert "10^8 (needs 8.0 GB) is replaced by 5·10^7" in report.sizing_note({"sizing": sizing})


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
    calls, _ = timing.calls_per_batch(call, target_ns)
    time.sleep(0.005)
    assert timing.time_batch(call, calls) >= 0.9 * target_ns


class Result:
    """A result that logs its creation and its release into `events`."""

    def __init__(self, events):
        self.events = events
        events.append("call")

    def __del__(self):
        self.events.append("release")


@pytest.mark.parametrize("results, order", [
    ("dropped", ["clock", "call", "release", "call", "release", "call", "release", "clock"]),
    # Assigned: each result alive until the next one exists, the last one past the timer.
    ("assigned", ["clock", "call", "call", "release", "call", "release", "clock", "release"]),
    # Kept: all results alive until the timer stops, released only afterwards.
    ("kept", ["clock", "call", "call", "call", "clock", "release", "release", "release"]),
])
@pytest.mark.parametrize("written", [False, True], ids=["function", "written call"])
def test_results_are_released_as_their_pattern_says(monkeypatch, results, order, written):
    events = []

    def clock():
        events.append("clock")
        return len(events)
    monkeypatch.setattr(timing, "clock", clock)
    call = timing.WrittenCall("Result(events)", {"Result": Result, "events": events}) if written else (
        lambda: Result(events))
    timing.time_batch(call, 3, results)
    assert events == order


def test_the_harness_writes_each_engines_call_as_a_user_would():
    import numexpr
    case = CASES["a > b && b > c"]
    arrays = suite.make_inputs(5, case.inputs)
    functions = harness.engine_functions(case, arrays, numexpr)
    assert functions["zelvar"].call == "query('a > b && b > c', a=a, b=b, c=c)"
    assert functions["numpy"].call == "((a > b) & (b > c)).astype(np.float64)"
    want = case.numpy(**arrays)
    for function in functions.values():
        np.testing.assert_array_equal(function(), want)


def test_a_kept_batch_stays_within_its_call_limit():
    alive = []
    calls, _ = timing.calls_per_batch(lambda: alive.append(1) or bytearray(10), 10**9, "kept", max_calls=7)
    assert calls == 7


@pytest.mark.parametrize("budget_s, round_s, rounds", [
    (None, 100.0, 15),  # no budget: every round
    (10.0, 0.1, 15),  # all fit
    (10.0, 1.0, 10),  # as many as fit
    (10.0, 20.0, 3),  # never fewer than the minimum
])
def test_rounds_shrink_to_the_budget(budget_s, round_s, rounds):
    schedule = timing.Schedule(rounds=15, target_ns=1, budget_ns=None if budget_s is None else int(budget_s * 1e9))
    assert timing.rounds_within(schedule, int(round_s * 1e9)) == rounds
    assert timing.rounds_within(timing.Schedule(rounds=2, target_ns=1, budget_ns=1), 10**9) == 2


def process_state(pid):
    """The state letter of a process, None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as file:
            return file.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return None


def test_the_spinner_spins_and_is_stopped_also_on_errors():
    with busy.one_core_busy() as spinner:
        time.sleep(0.3)
        assert spinner.cpu_seconds() > 0.1
    assert spinner.process.returncode is not None and process_state(spinner.process.pid) is None
    with pytest.raises(KeyError):
        with busy.one_core_busy() as spinner:
            raise KeyError("boom")
    assert process_state(spinner.process.pid) is None


def test_the_spinner_stops_when_its_starter_is_killed():
    code = (f"import sys, time; sys.path.insert(0, {BENCH!r}); import busy\n"
            "with busy.one_core_busy() as spinner:\n"
            "    print(spinner.process.pid, flush=True)\n"
            "    time.sleep(60)\n")
    with subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True) as starter:
        pid = int(starter.stdout.readline())
        starter.kill()
    deadline = time.monotonic() + 5
    while process_state(pid) not in (None, "Z") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert process_state(pid) in (None, "Z")  # gone, or a zombie where no init reaps


def test_ratios_fractions_and_table_from_medians():
    n = 10**8
    probe = {"n": n, "limit_bandwidth": 40e9, "limit_variant": "numexpr-out", "skipped": {},
             "variants": {"numexpr-out": {"median_ns": 6e6, "bandwidth": 40e9, "correct": True}}}
    results = {
        "meta": {"command": "bench/harness.py", "mode": "full", "date": "today", "commit": "abc", "cpu": "cpu",
                 "cores": 4, "python": "3.13", "numpy": "2", "numexpr": "2", "zelvar": "0.1",
                 "rounds": 3, "target_ms": 1.0},
        "configs": [
            {"threads": 4, "pattern": "dropped", "meta": {"other_load_cores": 0.25},
             "cases": [entry("a*2+b", n, 120e6, 60e6, 240e6),
                       entry("min(a, b, c)", 100, 1000, None, 500, status="MISMATCH")],
             "probe": probe},
            {"threads": 4, "pattern": "busy", "meta": {"other_load_cores": 0.0, "spinner_cores": 0.98},
             "cases": [entry("a*2+b", n, 240e6, 300e6, 200e6), entry("min(a, b, c)", 100, 400, None, 500)]},
        ],
    }
    free_row, busy_row = report.fractions(results)
    assert free_row["zelvar"]["bandwidth"] == pytest.approx(24 * n / 120e-3)
    assert free_row["zelvar"]["fraction"] == pytest.approx(0.5)
    assert free_row["numexpr"]["fraction"] == pytest.approx(1.0)
    # The busy run is measured against the probe of the free machine.
    assert busy_row["pattern"] == "busy" and busy_row["zelvar"]["fraction"] == pytest.approx(0.25)
    assert busy_row["zelvar_over_numexpr"] == pytest.approx(0.8)
    table = report.markdown(results)
    # zelvar/fastest takes the faster of the two others; n/a columns are skipped, not zero.
    assert "| `a*2+b` | 10^8 | 120 ms | 60 ms | 240 ms | **2.00** | **2.00** | bitwise |" in table
    assert "| `min(a, b, c)` | 100 | 1 µs | n/a | 500 ns | **2.00** | n/a | **MISMATCH**" in table
    # busy/free: zelvar's busy time over its free time at the same size.
    assert "| `a*2+b` | 10^8 | 240 ms | 300 ms | 200 ms | **1.20** | 0.80 | **2.00** | bitwise |" in table
    assert "| `min(a, b, c)` | 100 | 400 ns | n/a | 500 ns | 0.80 | n/a | 0.40 | bitwise |" in table
    assert "| 4 | one core busy | `a*2+b` | 10^8 | 24 | 10.0 | 0.25 | 8.0 | 0.20 | 12.0 | 0.30 | 0.80 |" in table
    results["configs"][0]["cases"][0]["times"]["numpy"].update(p25_ns=100e6, p75_ns=400e6)
    assert "| 120 ms | 60 ms | 240 ms † |" in report.markdown(results)
    assert report.mismatches(results) == [
        "zelvar, 4 threads, results dropped, `min(a, b, c)`, n = 100: element 0: 1.0 != 2.0"]


def test_small_run_end_to_end(tmp_path):
    command = [sys.executable, os.path.join(BENCH, "harness.py"), "--sizes", "1,100", "--rounds", "2",
               "--only", "a*2+b", "--only", "min(a, b, c)", "--threads", "2,1", "--probe-size", "30000",
               "--no-touch-memory", "--out-dir", str(tmp_path)]
    completed = subprocess.run(command, capture_output=True, text=True, timeout=300)
    assert completed.returncode == 0, completed.stderr
    assert "| `min(a, b, c)` | 100 |" in completed.stdout
    results = json.loads((tmp_path / "benchmark-custom.json").read_text())
    configs = results["configs"]
    assert results["meta"]["memory_touch"] is None
    assert [(c["threads"], c["pattern"]) for c in configs] == [(2, "dropped"), (2, "kept"), (2, "busy"), (1, "dropped")]
    for config in configs:
        assert config["meta"]["environment"]["OMP_NUM_THREADS"] == str(config["threads"])
        assert config["meta"]["environment"]["OPENBLAS_CORETYPE"] is None
        assert config["meta"]["other_load_cores"] >= 0
        assert [(e["expr"], e["n"]) for e in config["cases"]] == [
            ("a*2+b", 1), ("min(a, b, c)", 1), ("a*2+b", 100), ("min(a, b, c)", 100)]
        for e in config["cases"]:
            assert e["check"]["status"] == "bitwise"
            assert ("numexpr" in e["times"]) == (e["expr"] == "a*2+b")
            assert all(t["median_ns"] > 0 and t["rounds"] == 2 for t in e["times"].values())
        assert (config["probe"] is not None) == (config["pattern"] == "dropped")
    assert configs[2]["meta"]["spinner_cores"] > 0.2
    assert configs[0]["probe"]["n"] == 30000 and configs[0]["probe"]["limit_bandwidth"] > 0
    assert all(v["correct"] for v in configs[0]["probe"]["variants"].values())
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
