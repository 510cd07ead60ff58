"""zelvar.evaluate and the pandas accessor against the habits users bring from numexpr,
NumPy and pandas, in one run: each target is a ratio of two engines timed in the same
interleaved rounds (timing.py), printed as one table with its goal and pass or fail.

    .venv/bin/python bench/conventions.py            # full run, about a minute
    .venv/bin/python bench/conventions.py --quick    # smaller sizes and fewer rounds
    .venv/bin/python bench/conventions.py --big 5e7  # out= and peak memory at 5·10^7

All cores, unless OMP_NUM_THREADS says otherwise; numexpr gets the same count. Every
engine's result is checked against NumPy's (or pandas') before it is timed; the exit
status is 1 when one disagrees. A missed goal is reported, not an error.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import subprocess
import sys
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)  # the sibling modules, also when imported from elsewhere

import harness  # noqa: E402
import memory  # noqa: E402
import report  # noqa: E402
import suite  # noqa: E402
import timing  # noqa: E402

EXPR = "a*2+b"
MASK = "(a > 0.5) && (b < c)"
NUMEXPR_MASK = "(a > 0.5) & (b < c)"  # numexpr and NumPy spell the logical and as &
FRAME_QUERY = "a > 0.5 and b < c"
MIB = 2**20
# How far the peak of a float32 call may exceed that of today's float64 call (the
# result and the threads' start-up and scratch): converting block by block adds a few
# block buffers per thread, a whole-array float64 copy of one input 763 MiB at 10^8.
CONVERSION_SLACK_MIB = 16
MEMORY_CALLS = {  # the two calls of row 9, each in a fresh process: inputs' dtype, entry
    "evaluate float32": ("float32", "evaluate"),
    "query float64": ("float64", "query"),
}
CHILD_TIMEOUT_S = 600


@dataclass(frozen=True)
class Sizes:
    overhead: tuple[int, ...]  # today's path; the first one is compared in µs, the others as ratios
    large: int  # dtypes, strided views (of 2·large arrays) and masks
    constant: int  # a Python float k against a literal
    side: int  # broadcasting (side, 1) with (1, side)
    big: int  # out= and the peak memory
    frame_rows: int
    unused_columns: int  # int64 columns the pandas expressions do not read


MODES = {
    "full": (Sizes((1, 10**4, 10**6), 10**7, 10**7, 3000, 10**8, 10**6, 40),
             timing.Schedule(rounds=15, target_ns=20_000_000, budget_ns=6_000_000_000)),
    "quick": (Sizes((1, 10**4, 10**5), 10**6, 10**6, 1000, 10**7, 10**5, 40),
              timing.Schedule(rounds=5, target_ns=2_000_000, budget_ns=3_000_000_000)),
    # The benchmark's own test: every row in seconds, the figures meaningless.
    "tiny": (Sizes((1, 100, 1000), 20_000, 1000, 100, 30_000, 1000, 3),
             timing.Schedule(rounds=2, target_ns=200_000, budget_ns=500_000_000)),
}


@dataclass(frozen=True)
class Target:
    item: int  # the goal's number, shared by the rows of one goal
    what: str
    size: str
    group: str  # the measurement that times both engines
    engine: str
    baseline: str
    limit: float
    strict: bool = False  # the goal is `<` rather than `≤`
    unit: str = "ratio"  # ratio: engine / baseline; µs and MiB: engine − baseline

    def value(self, measured: dict) -> float:
        group = measured[self.group]
        if self.unit == "MiB":
            return group[self.engine]["mib"] - group[self.baseline]["mib"]
        mine, theirs = group[self.engine]["median_ns"], group[self.baseline]["median_ns"]
        return (mine - theirs) / 1e3 if self.unit == "µs" else mine / theirs

    def met(self, value: float) -> bool:
        return value < self.limit if self.strict else value <= self.limit


def targets(sizes: Sizes) -> tuple[Target, ...]:
    """The table's rows, in order, for one set of sizes."""
    first, *others = sizes.overhead
    today = '`evaluate("a*2+b")` {} `query("a*2+b", a=a, b=b)`, float64'
    large, big, rows = report.format_size(sizes.large), report.format_size(sizes.big), sizes.frame_rows
    return (
        Target(1, today.format("−"), report.format_size(first), f"overhead {first}", "evaluate", "query",
               0.3, unit="µs"),
        *(Target(1, today.format("/"), report.format_size(n), f"overhead {n}", "evaluate", "query", 1.05)
          for n in others),
        Target(2, "`a*2+b`, float32 / float64 inputs", large, "dtypes", "evaluate float32", "evaluate float64", 1.2),
        Target(2, "`a*2+b`, int64 / float64 inputs", large, "dtypes", "evaluate int64", "evaluate float64", 1.2),
        Target(2, "`a*2+b`, float32: evaluate / numexpr", large, "dtypes", "evaluate float32", "numexpr float32", 0.5),
        Target(2, "`a*2+b`, float32, `dtype=float32`: evaluate / numexpr", large, "dtypes",
               "evaluate float32 result", "numexpr float32", 0.5),
        Target(2, "`a*2+b`, int64: evaluate / numexpr", large, "dtypes", "evaluate int64", "numexpr int64", 0.5),
        Target(3, f"`a[::2]`, `b[::2]` of {report.format_size(2 * sizes.large)} / contiguous", large, "dtypes",
               "evaluate strided", "evaluate float64", 1.5),
        Target(4, "`a*k + b`, k a Python float / `a*2.5 + b`", report.format_size(sizes.constant), "constant",
               "evaluate k", "evaluate literal", 1.05),
        Target(5, f"`x + y`, ({sizes.side}, 1) and (1, {sizes.side}): evaluate / numexpr",
               f"{sizes.side}×{sizes.side}", "broadcast", "evaluate", "numexpr", 0.5),
        Target(6, f"`a*2+b`, `out=buf` / a fresh result, kept ({KEPT_RESULTS} calls, their results alive)", big,
               "out", "evaluate out", "evaluate fresh, kept", 0.8),
        Target(6, "`a*2+b`, `out=buf` / a fresh result, dropped (its buffer reused)", big, "out", "evaluate out",
               "evaluate fresh", 0.8),
        Target(6, "`a*2+b`, `out=buf`: evaluate / numexpr's `out=`", big, "out", "evaluate out", "numexpr out", 1.0,
               strict=True),
        Target(7, f"`{MASK}`, `dtype=bool` / numexpr's `{NUMEXPR_MASK}`", large, "masks", "evaluate", "numexpr", 1.0,
               strict=True),
        Target(7, f"`{MASK}`, `dtype=bool` / NumPy's `{NUMEXPR_MASK}`", large, "masks", "evaluate", "numpy", 1.0,
               strict=True),
        Target(8, f'`df.zelvar.eval("a*2")` / `df.eval("a*2")`, {sizes.unused_columns} unused int64 columns',
               f"{report.format_size(rows)} rows", "pandas", "zelvar eval", "pandas eval", 0.3),
        Target(8, f'`df.zelvar.query("{FRAME_QUERY}")` / `df.query(…, engine="numexpr")`',
               f"{report.format_size(rows)} rows", "pandas", "zelvar query", "pandas query", 1.0, strict=True),
        Target(9, f"`a*2+b`, peak resident growth over the inputs in a fresh process (the result: "
               f"{8 * sizes.big / MIB:.3g} MiB): evaluate, float32 − query, float64", big, "memory",
               "evaluate float32", "query float64", CONVERSION_SLACK_MIB, unit="MiB"),
    )


# ----------------------------------------------------------------------------- table

def format_mib(value: float) -> str:
    return f"{value:+.0f} MiB" if abs(value) >= 10 else f"{value:+.2g} MiB"


def format_figure(value: float, unit: str) -> str:
    if unit == "µs":
        return f"{value:+.2f} µs"
    if unit == "MiB":
        return format_mib(value)
    return f"{value:.2f}"


def cell(measured: dict, target: Target, engine: str) -> str:
    """One engine's median time (marked † where unstable), or its MiB."""
    group = measured[target.group]
    if target.unit == "MiB":
        return format_mib(group[engine]["mib"])
    return report.time_cell({"times": group}, engine)


def table(measured: dict, rows: tuple[Target, ...]) -> tuple[str, int]:
    """The markdown table of every row, and how many rows missed their goal."""
    lines = ["| # | comparison | size | engine | baseline | measured | goal | |",
             "|---|---|--:|--:|--:|--:|--:|---|"]
    missed = 0
    for target in rows:
        value = target.value(measured)
        met = target.met(value)
        missed += not met
        limit = format_figure(target.limit, target.unit)
        lines.append(f"| {target.item} | {target.what} | {target.size} | {cell(measured, target, target.engine)} | "
                     f"{cell(measured, target, target.baseline)} | {format_figure(value, target.unit)} | "
                     f"{'<' if target.strict else '≤'} {limit} | {'pass' if met else '**FAIL**'} |")
    return "\n".join(lines) + "\n", missed


# ----------------------------------------------------------------------------- measurements

def disagreement(result, want) -> str | None:
    """None when result is want: the same pandas object by `equals`, or an ndarray of the
    same shape and dtype with the same bits (a NaN matches any NaN)."""
    import numpy as np

    if hasattr(want, "equals"):
        same = type(result) is type(want) and want.equals(result) and result.index.equals(want.index)
        return None if same else f"differs from pandas' {type(want).__name__}"
    if not isinstance(result, np.ndarray) or result.shape != want.shape or result.dtype != want.dtype:
        got = f"{result.dtype} {result.shape}" if isinstance(result, np.ndarray) else type(result).__name__
        return f"{got} where {want.dtype} {want.shape} is expected"
    if want.dtype == np.float64:
        wrong = suite.differing(result.ravel(), want.ravel())
    else:
        wrong = np.flatnonzero(result.ravel() != want.ravel())
    return None if wrong.size == 0 else f"{wrong.size} elements differ, the first at flat index {wrong[0]}"


def timed(group: str, functions: dict, wants: dict, schedule: timing.Schedule, problems: list[str]) -> dict:
    """Each function's median over interleaved rounds. Each is called once first, which
    compiles its expression and checks its result against wants[name] where given."""
    for name, function in functions.items():
        if name in wants:
            problem = disagreement(function(), wants[name])
            if problem:
                problems.append(f"{group}, {name}: {problem}")
        else:
            function()
    return timing.interleaved(functions, schedule)


def evaluate_from_frame(a, b):
    import zelvar
    return zelvar.evaluate(EXPR)  # a and b from this frame, as numexpr users write it


def query_with_keywords(a, b):
    import zelvar
    return zelvar.query(EXPR, a=a, b=b)


def measure_overhead(n: int, schedule, problems) -> dict:
    a, b = suite.make_inputs(n, ("a", "b")).values()
    functions = {"evaluate": lambda: evaluate_from_frame(a, b), "query": lambda: query_with_keywords(a, b)}
    return timed(f"overhead {n}", functions, {"evaluate": a * 2 + b, "query": a * 2 + b}, schedule, problems)


def measure_dtypes(n: int, numexpr, schedule, problems) -> dict:
    """float64, float32, int64 and strided inputs of zelvar, the float32 inputs also to a
    float32 result, and numexpr on the same float32 and int64 arrays (whose results keep
    their dtype), in one set of rounds."""
    import numpy as np
    from zelvar import evaluate

    a, b = suite.make_inputs(n, ("a", "b")).values()
    wide = suite.make_inputs(2 * n, ("a", "b"))
    inputs = {
        "float64": {"a": a, "b": b},
        "float32": {"a": a.astype(np.float32), "b": b.astype(np.float32)},
        "int64": {"a": (a * 1000).astype(np.int64), "b": (b * 1000).astype(np.int64)},
        "strided": {"a": wide["a"][::2], "b": wide["b"][::2]},
    }
    functions, wants = {}, {}
    for kind, arrays in inputs.items():
        functions[f"evaluate {kind}"] = lambda arrays=arrays: evaluate(EXPR, arrays)
        wants[f"evaluate {kind}"] = arrays["a"].astype(np.float64) * 2 + arrays["b"].astype(np.float64)
    float32 = inputs["float32"]
    functions["evaluate float32 result"] = lambda: evaluate(EXPR, float32, dtype=np.float32)
    wants["evaluate float32 result"] = wants["evaluate float32"].astype(np.float32)
    for kind in ("float32", "int64"):
        functions[f"numexpr {kind}"] = lambda arrays=inputs[kind]: numexpr.evaluate(EXPR, local_dict=arrays)
    return timed("dtypes", functions, wants, schedule, problems)


def measure_constant(n: int, schedule, problems) -> dict:
    from zelvar import evaluate

    a, b = suite.make_inputs(n, ("a", "b")).values()
    with_k, plain = {"a": a, "b": b, "k": 2.5}, {"a": a, "b": b}
    functions = {"evaluate k": lambda: evaluate("a*k + b", with_k), "evaluate literal": lambda: evaluate("a*2.5 + b", plain)}
    want = a * 2.5 + b
    return timed("constant", functions, {"evaluate k": want, "evaluate literal": want}, schedule, problems)


def measure_broadcast(side: int, numexpr, schedule, problems) -> dict:
    from zelvar import evaluate

    inputs = suite.make_inputs(side, ("a", "b"))
    arrays = {"x": inputs["a"].reshape(side, 1), "y": inputs["b"].reshape(1, side)}
    functions = {"evaluate": lambda: evaluate("x + y", arrays),
                 "numexpr": lambda: numexpr.evaluate("x + y", local_dict=arrays)}
    want = arrays["x"] + arrays["y"]
    return timed("broadcast", functions, {"evaluate": want, "numexpr": want}, schedule, problems)


# How many results the kept row holds at once: more than the result buffer pool keeps
# for reuse (one of 10^8 elements), so that most of them are fresh memory.
KEPT_RESULTS = 4


def out_bytes(n: int) -> int:
    """The out= measurement's arrays at n elements: a, b, buf, the kept results, the check's reference."""
    return (4 + KEPT_RESULTS) * 8 * n


def calls_dropping(call):
    """KEPT_RESULTS calls, each result dropped before the next call; the last returned."""
    for _ in range(KEPT_RESULTS - 1):
        call()
    return call()


def measure_out(n: int, numexpr, schedule, problems) -> dict:
    import numpy as np
    from zelvar import evaluate

    arrays = suite.make_inputs(n, ("a", "b"))
    buf = np.empty(n)
    # Each function makes KEPT_RESULTS calls: the kept one holds all their results until
    # it returns, the way a caller that keeps its results meets fresh memory.
    functions = {
        "evaluate out": lambda: calls_dropping(lambda: evaluate(EXPR, arrays, out=buf)),
        "evaluate fresh": lambda: calls_dropping(lambda: evaluate(EXPR, arrays)),
        "evaluate fresh, kept": lambda: [evaluate(EXPR, arrays) for _ in range(KEPT_RESULTS)][-1],
        "numexpr out": lambda: calls_dropping(lambda: numexpr.evaluate(EXPR, local_dict=arrays, out=buf)),
    }
    want = arrays["a"] * 2 + arrays["b"]
    for name, function in functions.items():
        result = function()
        problem = "returns another array than out" if name.endswith("out") and result is not buf else disagreement(result, want)
        if problem:
            problems.append(f"out, {name}: {problem}")
        del result
    del want  # one array less while timing
    return timing.interleaved(functions, schedule)


def measure_masks(n: int, numexpr, schedule, problems) -> dict:
    from zelvar import evaluate

    arrays = suite.make_inputs(n, ("a", "b", "c"))
    a, b, c = arrays.values()
    functions = {"evaluate": lambda: evaluate(MASK, arrays, dtype=bool),
                 "numexpr": lambda: numexpr.evaluate(NUMEXPR_MASK, local_dict=arrays),
                 "numpy": lambda: (a > 0.5) & (b < c)}
    want = (a > 0.5) & (b < c)
    return timed("masks", functions, {"evaluate": want, "numexpr": want}, schedule, problems)


def measure_pandas(rows: int, unused: int, schedule, problems) -> dict:
    import numpy as np
    import pandas as pd

    import zelvar.pandas  # noqa: F401  (registers the accessor)

    columns = dict(suite.make_inputs(rows, ("a", "b", "c")))
    columns.update({f"u{index}": np.arange(rows, dtype=np.int64) + index for index in range(unused)})
    frame = pd.DataFrame(columns)
    functions = {"zelvar eval": lambda: frame.zelvar.eval("a*2"), "pandas eval": lambda: frame.eval("a*2"),
                 "zelvar query": lambda: frame.zelvar.query(FRAME_QUERY),
                 "pandas query": lambda: frame.query(FRAME_QUERY, engine="numexpr")}
    wants = {"zelvar eval": frame.eval("a*2"), "zelvar query": frame.query(FRAME_QUERY, engine="numexpr")}
    return timed("pandas", functions, wants, schedule, problems)


def vm_status(field: str) -> int:
    """A VmRSS-like field of /proc/self/status, in bytes."""
    with open("/proc/self/status") as file:
        for line in file:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def peak_memory_child(n: int, call: str) -> dict:
    """In a fresh process: how far the peak resident memory of one call (MEMORY_CALLS)
    at n elements rises over the memory held before it (the inputs, made without a
    temporary). The program is compiled first on 16 elements, where the calling thread
    works alone, so the pool's start-up and scratch still count."""
    import numpy as np

    import zelvar

    dtype, entry = MEMORY_CALLS[call]
    rng = np.random.default_rng([suite.SEED, n])
    arrays = {"a": rng.random(n, dtype=dtype), "b": rng.random(n, dtype=dtype)}
    function = (lambda values: zelvar.evaluate(EXPR, values)) if entry == "evaluate" else (
        lambda values: zelvar.query(EXPR, **values))
    function({name: values[:16] for name, values in arrays.items()})
    try:
        with open("/proc/self/clear_refs", "w") as file:
            file.write("5")  # resets VmHWM to the current resident size
        reset = True
    except OSError:
        reset = False  # then the peak may include an earlier one: the growth can only be overstated
    before = vm_status("VmRSS")
    result = function(arrays)
    peak = vm_status("VmHWM")
    head = {name: values[:1000].astype(np.float64) for name, values in arrays.items()}
    return {"mib": (peak - before) / MIB, "peak_reset": reset,
            "check": disagreement(result[:1000], head["a"] * 2 + head["b"])}


def measure_memory(n: int, problems) -> dict:
    """Each of MEMORY_CALLS in its own fresh process, one after the other."""
    measured = {}
    for call in MEMORY_CALLS:
        completed = subprocess.run([sys.executable, os.path.abspath(__file__), "--memory-child", str(n), call],
                                   capture_output=True, text=True, timeout=CHILD_TIMEOUT_S)
        if completed.returncode != 0:
            raise RuntimeError(f"the peak-memory process of {call} failed:\n{completed.stderr}")
        measured[call] = json.loads(completed.stdout)
        if measured[call]["check"]:
            problems.append(f"memory, {call}: {measured[call]['check']}")
    return measured


def measure_all(sizes: Sizes, schedule: timing.Schedule, problems: list[str]) -> dict:
    """Every group of targets(sizes), one after the other; each frees its arrays."""
    import numexpr

    measured = {f"overhead {n}": measure_overhead(n, schedule, problems) for n in sizes.overhead}
    measured["dtypes"] = measure_dtypes(sizes.large, numexpr, schedule, problems)
    measured["constant"] = measure_constant(sizes.constant, schedule, problems)
    measured["broadcast"] = measure_broadcast(sizes.side, numexpr, schedule, problems)
    measured["out"] = measure_out(sizes.big, numexpr, schedule, problems)
    measured["masks"] = measure_masks(sizes.large, numexpr, schedule, problems)
    measured["pandas"] = measure_pandas(sizes.frame_rows, sizes.unused_columns, schedule, problems)
    measured["memory"] = measure_memory(sizes.big, problems)
    return measured


# ----------------------------------------------------------------------------- driver

def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--quick", action="store_true", help="smaller sizes and fewer rounds, for a smoke run")
    mode.add_argument("--tiny", action="store_true", help="the benchmark's own test: seconds, meaningless figures")
    parser.add_argument("--big", type=float, help="elements of the out= and peak-memory rows "
                        "(default 10^8, --quick 10^7); larger than the memory allows falls back")
    parser.add_argument("--rounds", type=int, help="rounds per measurement (default 15, --quick 5)")
    parser.add_argument("--no-touch-memory", dest="touch_memory", action="store_false",
                        help="skip writing once to most of the free memory before timing (see memory.py)")
    parser.add_argument("--memory-child", nargs=2, metavar=("N", "CALL"), help=argparse.SUPPRESS)
    return parser.parse_args(argv)


def plan(args) -> tuple[Sizes, timing.Schedule, list[str]]:
    """The sizes and schedule of the mode, the flags applied, and notes on what changed."""
    import dataclasses

    sizes, schedule = MODES["quick" if args.quick else "tiny" if args.tiny else "full"]
    notes = []
    wanted = int(args.big) if args.big else sizes.big
    chosen = memory.fit_sizes([wanted], memory.memory_available(), need=out_bytes)[wanted] or wanted
    if chosen != wanted:
        notes.append(f"out= and peak memory at {report.format_size(chosen)} instead of {report.format_size(wanted)}: "
                     f"{report.format_gb(out_bytes(wanted))} would not fit in the memory available")
    elif wanted != sizes.big:
        notes.append(f"out= and peak memory at {report.format_size(wanted)} (--big), not {report.format_size(sizes.big)}")
    sizes = dataclasses.replace(sizes, big=chosen)
    if args.rounds:
        schedule = dataclasses.replace(schedule, rounds=args.rounds, min_rounds=min(args.rounds, schedule.min_rounds))
    if harness.cores() > 1:
        schedule = dataclasses.replace(schedule, pause_s=harness.PAUSE_S)
    return sizes, schedule, notes


def header(sizes: Sizes, schedule: timing.Schedule, touch: dict | None, notes: list[str]) -> list[str]:
    import numexpr
    import numpy
    import pandas

    threads = os.environ.get("OMP_NUM_THREADS")
    threads = f"{threads} (OMP_NUM_THREADS)" if threads else f"{harness.cores()} (all cores)"
    lines = [
        "# zelvar against the conventions of numexpr, NumPy and pandas", "",
        f"- {harness.cpu_model()}, {harness.cores()} cores; commit {harness.git_commit()}; Python "
        f"{platform.python_version()}, NumPy {numpy.__version__}, numexpr {numexpr.__version__}, "
        f"pandas {pandas.__version__}.",
        f"- Threads: zelvar {threads}, numexpr {numexpr.get_num_threads()}.",
        f"- Medians of up to {schedule.rounds} interleaved rounds (at least "
        f"{min(schedule.rounds, schedule.min_rounds)}), batches of at "
        f"least {schedule.target_ns / 1e6:g} ms; † marks a time whose quartiles lie far apart.",
        "- Below 1 (or below 0 µs), zelvar's side is the faster; goals are those of the evaluate and pandas designs.",
        report.touch_note({"memory_touch": touch}).replace("the harness", "the benchmark"),
    ]
    return lines + [f"- {note}." for note in notes] + [""]


def main(argv=None) -> int:
    args = parse_arguments(argv)
    if args.memory_child:
        n, call = args.memory_child
        print(json.dumps(peak_memory_child(int(n), call)))
        return 0
    try:
        import numexpr
        import pandas  # noqa: F401

        import zelvar
        import zelvar.pandas
        zelvar.evaluate, zelvar.pandas.ZelvarFrameAccessor.eval  # noqa: B018
    except (ImportError, AttributeError) as missing:
        print(f"missing: {missing}. Run `make install` (zelvar with its pandas extra, and the bench "
              "dependency group with numexpr)", file=sys.stderr)
        return 2

    sizes, schedule, notes = plan(args)
    numexpr.set_num_threads(harness.cores())
    touch = memory.touch_free_memory() if args.touch_memory else None
    problems: list[str] = []
    measured = measure_all(sizes, schedule, problems)
    if not all(call["peak_reset"] for call in measured["memory"].values()):
        notes.append("the peak could not be reset before the call (/proc/self/clear_refs); row 9 may overstate")
    text, missed = table(measured, targets(sizes))
    print("\n".join(header(sizes, schedule, touch, notes)) + "\n" + text)
    return verdict(missed, problems)


def verdict(missed: int, problems: list[str]) -> int:
    """Prints how many rows missed their goal and every disagreement; the exit status:
    1 when an engine disagreed, 0 otherwise (a missed goal is not an error)."""
    print(f"{missed} row(s) missed their goal." if missed else "Every row met its goal.")
    for problem in problems:
        print(f"MISMATCH: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
