"""zelvar against numba, NumPy and numexpr in the thirteen cases where the width of its
vectors decides: each row a ratio of zelvar's time over one peer's, with its goal, and
with --baseline DIR the same rows for another build in the same run.

    .venv/bin/python bench/vector_width.py                   # about five minutes
    .venv/bin/python bench/vector_width.py --quick           # one pass, short batches
    .venv/bin/python bench/vector_width.py --baseline DIR --tier avx2 --tier avx512 --json out.json

Every engine runs in subprocesses with the thread count of its row: zelvar's from
OMP_NUM_THREADS (harness.worker_environment), numexpr's from numexpr.set_num_threads,
numba's from numba.set_num_threads; NumPy has one thread. Rows on one thread share one
process per build, and so do the rows on all cores against NumPy and numexpr; there
the two engines are interleaved round by round (timing.py). zelvar on all cores against
numba's `prange` runs in processes of its own, numba's loops in others, so that the
two thread pools never meet; those processes alternate. Every call's result stays
alive until the next call's result replaces it, as `r = f()` in a loop keeps it
(--results assigned, timing.py); --results dropped releases each at once, as the
harness's default pattern does, and --results kept keeps a whole batch's. A pass runs
every process once; the ratio is the median over the passes of zelvar's medians over
the median of the peer's.

Each engine's first result is saved and compared with this build's zelvar: numba's
and every build's zelvar bit for bit, NumPy's booleans by value, NumPy's `a ** 2.5` as
the harness checks it (zelvar's value must be the C library's where NumPy's own pow
differs), numexpr's `a**2.5` (computed as a*a*sqrt(a)) within a few ulp. The exit
status is 1 when a result disagrees; a missed goal is reported, not an error.

--tier NAME (repeatable) sets ZELVAR_TIER, the highest processor tier zelvar may use,
for zelvar's processes: each build runs once per tier. The output says when a build's
build_info() names no tier, that is, when the build ignores the setting.
"""

from __future__ import annotations

import argparse
import datetime
import itertools
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
from dataclasses import dataclass, replace

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)  # the sibling modules, also when imported from elsewhere

import harness  # noqa: E402
import memory  # noqa: E402
import report  # noqa: E402
import suite  # noqa: E402
import timing  # noqa: E402

# passes: how often every process runs; max_n: the largest size (the test's mode only).
MODES = {
    "full": dict(harness.FULL, passes=3, max_n=None),
    "quick": dict(harness.QUICK, passes=1, max_n=None),
    "tiny": {"rounds": 2, "target_ms": 0.2, "budget_s": 0.5, "passes": 1, "max_n": 1000},
}
PEERS = {  # how the table names each peer
    "numba": "numba `@njit(fastmath=False)`",
    "numba-parallel": "numba `@njit(parallel=True)`, `prange`, own process",
    "numpy": "NumPy",
    "numexpr": "numexpr",
}

CASES = {case.expr: case for case in suite.CASES}
SQRT = CASES["sqrt(a*a+b*b)"]
SUM4 = CASES["a+b+c+d"]
POW = CASES["pow(a, 2.5)"]
# NumPy's own code for the masks keeps NumPy's booleans, where zelvar gives 1.0 and 0.0.
BETWEEN = replace(CASES["(a < b) & (b < c)"], numpy_source="(a < b) & (b < c)")
DESCENDING = replace(CASES["a > b && b > c"], numpy_source="(a > b) & (b > c)")


@dataclass(frozen=True)
class Row:
    threads: str  # "1" or "all" (the core count)
    n: int
    case: suite.Case
    peer: str  # a key of PEERS
    goal: float  # zelvar's time over the peer's
    strict: bool = False  # the goal is `<` rather than `≤`

    @property
    def alone(self) -> bool:
        """Each engine in processes of its own: numba's team and zelvar's pool would meet."""
        return self.peer == "numba-parallel"

    @property
    def label(self) -> str:
        threads = "one thread" if self.threads == "1" else "all cores"
        return f"{threads}, {report.format_size(self.n)}, `{self.case.expr}`"

    @property
    def peer_label(self) -> str:
        code = {"numpy": self.case.numpy_source, "numexpr": self.case.numexpr}.get(self.peer)
        return PEERS[self.peer] + (f" `{code}`" if code else "")

    def met(self, ratio: float) -> bool:
        return ratio < self.goal if self.strict else ratio <= self.goal


ROWS = (
    Row("1", 10**4, SQRT, "numba", 1.0),
    Row("1", 10**4, BETWEEN, "numba", 1.0),
    Row("1", 10**6, BETWEEN, "numba", 1.0),
    Row("1", 10**6, SQRT, "numba", 1.0),
    Row("1", 10**4, SUM4, "numba", 1.0),
    Row("all", 10**6, SQRT, "numba-parallel", 1.0),
    Row("all", 10**6, BETWEEN, "numba-parallel", 1.0),
    Row("all", 10**4, BETWEEN, "numpy", 1.0, strict=True),
    Row("all", 10**4, DESCENDING, "numpy", 1.0, strict=True),
    Row("all", 10**4, SUM4, "numpy", 1.0, strict=True),
    Row("all", 10**7, POW, "numexpr", 0.4),
    Row("1", 10**7, POW, "numexpr", 0.5),
    Row("all", 100, POW, "numpy", 1.0),
)


def sized(max_n: int | None) -> tuple[Row, ...]:
    """ROWS, with every size at most max_n (None: as they are)."""
    return ROWS if max_n is None else tuple(replace(row, n=min(row.n, max_n)) for row in ROWS)


@dataclass(frozen=True)
class Variant:
    """One build at one tier: `path` holds its zelvar package (None: the installed one)."""
    label: str
    path: str | None
    tier: str | None


@dataclass(frozen=True)
class Job:
    """One subprocess: some rows, on one thread count, with zelvar of one variant (None:
    the peer alone) and the peer, or either alone."""
    variant: int | None
    threads: str
    rows: tuple[int, ...]
    engines: tuple[str, ...]  # of "zelvar", "peer"

    @property
    def tag(self) -> str:
        return "alone" if self.variant is None else f"v{self.variant}"


def jobs(variants: list[Variant], rows: tuple[Row, ...]) -> list[Job]:
    """Every process of a pass: for each variant the shared rows on one thread and on all
    cores, and zelvar alone; numba's parallel loops alone once, for all variants."""
    def indices(threads: str, alone: bool) -> tuple[int, ...]:
        return tuple(i for i, row in enumerate(rows) if row.threads == threads and row.alone == alone)
    listed = []
    for variant in range(len(variants)):
        listed += [Job(variant, "1", indices("1", False), ("zelvar", "peer")),
                   Job(variant, "all", indices("all", False), ("zelvar", "peer")),
                   Job(variant, "all", indices("all", True), ("zelvar",))]
    listed.append(Job(None, "all", indices("all", True), ("peer",)))
    return [job for job in listed if job.rows]


# ----------------------------------------------------------------------------- child

def run_child(plan_path: str, output_path: str) -> None:
    """Times the plan's rows in this process and saves each engine's first result."""
    import numpy as np

    with open(plan_path) as file:
        plan = json.load(file)
    threads, engines = plan["threads"], plan["engines"]
    every_row = sized(plan["max_n"])
    rows = {index: every_row[index] for index in plan["rows"]}
    peers = {row.peer for row in rows.values()} if "peer" in engines else set()
    meta = {}
    numexpr = None
    if "numexpr" in peers:
        import numexpr
        numexpr.set_num_threads(threads)
    if peers & {"numba", "numba-parallel"}:
        meta["numba"] = harness.limit_numba_threads(threads)
    if "zelvar" in engines:
        import zelvar
        info = zelvar.build_info()
        meta["zelvar"] = {"file": zelvar.__file__, "build": harness.build_fingerprint(),
                          "tier": info.get("tier"), "vector_isa": info.get("vector_isa")}
    schedule = timing.Schedule(rounds=plan["rounds"], target_ns=int(plan["target_ms"] * 1e6),
                               pause_s=harness.PAUSE_S if threads > 1 else 0.0,
                               budget_ns=int(plan["budget_s"] * 1e9))
    measured = {}
    other_load = harness.OtherLoad()
    for index, row in rows.items():
        inputs = suite.make_inputs(row.n)
        functions = calls(row, {name: inputs[name] for name in row.case.inputs}, engines, numexpr)
        for engine, function in functions.items():  # the first call compiles
            np.save(os.path.join(plan["scratch"], result_name(index, engine, plan["tag"])), function())
        times = timing.interleaved(functions, schedule, plan["results"],
                                   max_calls=memory.kept_calls(row.n) if plan["results"] == "kept" else timing.MAX_CALLS)
        measured[index] = times
        summary = "  ".join(f"{engine} {report.format_time(t['median_ns'])}" for engine, t in times.items())
        print(f"[{plan['tag']:>5}, {threads:>2} threads] {row.label:<40} {summary}", file=sys.stderr, flush=True)
        del inputs, functions
    if "numba-parallel" in peers:
        import numba
        meta["numba"]["threading_layer"] = numba.threading_layer()
    meta["other_load_cores"] = other_load.cores()
    with open(output_path, "w") as file:
        json.dump({"meta": meta, "rows": measured}, file)


def calls(row: Row, arrays: dict, engines: list[str], numexpr) -> dict:
    """The written calls the plan times: "zelvar" and the row's peer, as chosen."""
    numba_peer = row.peer.startswith("numba")
    wanted = (["zelvar"] if "zelvar" in engines else []) + ([row.peer] if "peer" in engines and not numba_peer else [])
    functions = harness.engine_functions(row.case, arrays, numexpr, wanted)
    if numba_peer and "peer" in engines:
        import numba_loops
        functions[row.peer] = harness.numba_calls(numba_loops.loops(row.case.expr), arrays)[row.peer]
    return functions


def result_name(index: int, engine: str, tag: str) -> str:
    engine = "zelvar" if engine == "zelvar" else "peer"
    return f"{index}-{engine}-{tag}.npy"


# ----------------------------------------------------------------------------- parent

def run_job(job: Job, variants: list[Variant], settings: dict, scratch: str, number: int) -> dict:
    plan = dict(settings, threads=1 if job.threads == "1" else harness.cores(), rows=list(job.rows),
                engines=list(job.engines), tag=job.tag, scratch=scratch)
    plan_path, output_path = (os.path.join(scratch, f"{stem}{number}.json") for stem in ("plan", "result"))
    with open(plan_path, "w") as file:
        json.dump(plan, file)
    environment = harness.worker_environment(plan["threads"])
    if job.variant is not None:
        variant = variants[job.variant]
        if variant.path is not None:
            environment["PYTHONPATH"] = os.pathsep.join(filter(None, [variant.path, environment.get("PYTHONPATH")]))
        if variant.tier is not None:
            environment["ZELVAR_TIER"] = variant.tier
    # The scratch folder as working directory keeps a source checkout off the path.
    completed = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", plan_path, output_path],
                               cwd=scratch, env=environment)
    if completed.returncode != 0:
        raise SystemExit(f"the {job.tag} process on {job.threads} threads failed with status {completed.returncode}")
    with open(output_path) as file:
        output = json.load(file)
    return {"job": job, "meta": output["meta"], "rows": {int(index): times for index, times in output["rows"].items()}}


def verdict(engine: str, row: Row, result, reference) -> dict:
    """`result` of `engine` ("zelvar" of another variant, or the row's peer) against this
    build's zelvar."""
    import numpy as np

    if result.shape != reference.shape:
        return {"status": "MISMATCH", "detail": f"shape {result.shape}, not {reference.shape}"}
    if engine == "numexpr":
        return suite.check_numexpr(result, reference)
    if engine == "numpy" and result.dtype == np.float64:
        inputs = suite.make_inputs(row.n)
        return suite.check_zelvar(row.case, inputs, reference, result)
    if result.dtype == np.bool_:
        bad = np.flatnonzero(result != reference)  # True is 1.0, False 0.0
        status = "values"
    else:
        bad = suite.differing(result, reference)
        status = "bitwise"
    if bad.size:
        return {"status": "MISMATCH", "differing": int(bad.size), "detail": f"the first at element {int(bad[0])}"}
    return {"status": status}


def verify(variants: list[Variant], rows: tuple[Row, ...], scratch: str) -> dict[int, dict]:
    """Every saved result of every row against this build's zelvar (variant 0)."""
    import numpy as np

    checks = {}
    for index, row in enumerate(rows):
        reference = np.load(os.path.join(scratch, result_name(index, "zelvar", "v0")))
        row_checks = {}
        for number, variant in enumerate(variants):
            if number:
                result = np.load(os.path.join(scratch, result_name(index, "zelvar", f"v{number}")))
                row_checks[f"zelvar, {variant.label}"] = verdict("zelvar", row, result, reference)
            tag = "alone" if row.alone else f"v{number}"
            if f"{row.peer}, {tag}" not in row_checks:
                result = np.load(os.path.join(scratch, result_name(index, "peer", tag)))
                row_checks[f"{row.peer}, {tag}"] = verdict(row.peer, row, result, reference)
        checks[index] = row_checks
    return checks


def figures(runs: list[dict], variants: list[Variant], rows: tuple[Row, ...]) -> list[list[dict]]:
    """For each row and variant: the medians per pass of zelvar and of the peer, and
    their medians' ratio."""
    table = []
    for index, row in enumerate(rows):
        per_variant = []
        for number in range(len(variants)):
            def timing_runs(engine: str, variant: int | None) -> list[dict]:
                return [run for run in runs
                        if run["job"].variant == variant and index in run["rows"] and engine in run["rows"][index]]
            zelvar_runs = timing_runs("zelvar", number)
            peer_runs = timing_runs(row.peer, None if row.alone else number)
            zelvar = [run["rows"][index]["zelvar"]["median_ns"] for run in zelvar_runs]
            peer = [run["rows"][index][row.peer]["median_ns"] for run in peer_runs]
            ratio = statistics.median(zelvar) / statistics.median(peer)
            loads = [run["meta"].get("other_load_cores") for run in zelvar_runs + peer_runs]
            other_load = max((load for load in loads if load is not None), default=None)
            per_variant.append({"zelvar_ns": zelvar, "peer_ns": peer, "ratio": ratio, "met": row.met(ratio),
                                "other_load_cores": other_load})
        table.append(per_variant)
    return table


NOISY = " †"


def noisy(cell: dict) -> bool:
    """Whether other processes kept more than the harness's threshold of cores busy in
    one of the processes behind the cell's ratio."""
    return cell["other_load_cores"] is not None and cell["other_load_cores"] > harness.BUSY_WARNING_CORES


def markdown(variants: list[Variant], rows: tuple[Row, ...], measured: list[list[dict]]) -> str:
    labels = [variant.label for variant in variants]
    lines = ["| case | peer | " + " | ".join(labels) + " | goal | " + " | ".join(f"met, {label}" for label in labels) + " |",
             "|---|---|" + "--:|" * (len(labels) + 1) + ":-:|" * len(labels)]
    for row, cells in zip(rows, measured):
        ratios = " | ".join(f"{cell['ratio']:.2f}{NOISY if noisy(cell) else ''}" for cell in cells)
        met = " | ".join("yes" if cell["met"] else "**no**" for cell in cells)
        lines.append(f"| {row.label} | {row.peer_label} | {ratios} | {'<' if row.strict else '≤'} {row.goal:.1f} | {met} |")
    if any(noisy(cell) for cells in measured for cell in cells):
        lines += ["", f"{NOISY.strip()} other processes kept more than {harness.BUSY_WARNING_CORES} cores busy on "
                  "average in a process behind this ratio (the most, per row and build, is in the JSON)."]
    return "\n".join(lines) + "\n"


def tier_notes(variants: list[Variant], runs: list[dict]) -> list[str]:
    """What each variant's zelvar reported: its tier, or that it names none."""
    notes = []
    for number, variant in enumerate(variants):
        reported = [run["meta"]["zelvar"] for run in runs if run["job"].variant == number]
        tiers = {info["tier"] for info in reported}
        if tiers == {None}:
            isa = ", ".join(sorted({str(info["vector_isa"]) for info in reported}))
            ignored = f"; ZELVAR_TIER={variant.tier} had no effect" if variant.tier else ""
            notes.append(f"- {variant.label}: build_info() names no tier (vector_isa {isa}){ignored}.")
        else:
            notes.append(f"- {variant.label}: build_info() tier {', '.join(sorted(map(str, tiers)))}.")
    return notes


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n".join(__doc__.splitlines()[3:6]))
    parser.add_argument("--quick", action="store_true", help="one pass of short batches (about a minute)")
    parser.add_argument("--tiny", action="store_true", help="sizes of at most 1000 elements: the script's own test")
    parser.add_argument("--rounds", type=int, help="interleaved rounds per measurement and process")
    parser.add_argument("--baseline", help="a directory holding another build's zelvar package "
                        "(pip install --no-deps --target DIR), timed in processes of its own")
    parser.add_argument("--results", choices=timing.RESULTS, default="assigned",
                        help="how long each result stays alive (see timing.py; default: until the next call's "
                        "result replaces it, as `r = f()` does)")
    parser.add_argument("--tier", action="append", metavar="NAME",
                        help="ZELVAR_TIER for zelvar's processes, a tier as the build names them (baseline, "
                        "avx2, avx512); repeat it to time each build at each tier")
    parser.add_argument("--json", metavar="PATH", help="also write the figures, medians and checks here")
    parser.add_argument("--touch-memory", action=argparse.BooleanOptionalAction, default=True,
                        help="touch most free memory once before timing (default: on; see memory.py)")
    parser.add_argument("--child", nargs=2, metavar=("PLAN", "OUTPUT"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.rounds is not None and args.rounds < 1:
        parser.error("--rounds must be at least 1")
    if args.baseline and not os.path.isdir(os.path.join(args.baseline, "zelvar")):
        parser.error(f"{args.baseline} holds no zelvar package")
    return args


def make_variants(args) -> list[Variant]:
    builds = [("this build", None)] + ([("baseline", os.path.abspath(args.baseline))] if args.baseline else [])
    tiers = args.tier or [None]
    return [Variant(build + (f", {tier}" if tier else ""), path, tier)
            for (build, path), tier in itertools.product(builds, tiers)]


def main(argv=None) -> int:
    args = parse_arguments(argv)
    if args.child:
        run_child(*args.child)
        return 0
    for module in ("numpy", "numexpr", "numba", "threadpoolctl", "zelvar._zelvar"):
        try:
            __import__(module)
        except ImportError:
            print(f"missing: {module}. Install zelvar and the bench dependency group: make install", file=sys.stderr)
            return 2
    import numexpr
    import numpy

    settings = dict(MODES["tiny" if args.tiny else "quick" if args.quick else "full"])
    if args.rounds is not None:
        settings["rounds"] = args.rounds
    passes = settings.pop("passes")
    settings["results"] = args.results
    rows = sized(settings["max_n"])
    variants = make_variants(args)
    touch = memory.touch_free_memory() if args.touch_memory else None
    runs = []
    with tempfile.TemporaryDirectory(prefix="zelvar-width-") as scratch:
        listed = jobs(variants, rows)
        for number in range(passes):
            shift = number % len(listed)  # the order rotates from pass to pass
            for job in listed[shift:] + listed[:shift]:
                runs.append(run_job(job, variants, settings, scratch, len(runs)))
                other = runs[-1]["meta"]["other_load_cores"]
                if other is not None and other > harness.BUSY_WARNING_CORES:
                    print(f"warning: other processes kept {other:.1f} of {harness.cores()} cores busy during "
                          f"the {job.tag} process on {job.threads} threads; its figures are noisy", file=sys.stderr)
        checks = verify(variants, rows, scratch)
    measured = figures(runs, variants, rows)
    failed = {rows[index].label: {name: check for name, check in row_checks.items() if check["status"] == "MISMATCH"}
              for index, row_checks in checks.items()}
    failed = {label: found for label, found in failed.items() if found}

    numba_meta = next((run["meta"]["numba"] for run in runs if "threading_layer" in run["meta"].get("numba", {})), None)
    print(f"\nzelvar's time over the peer's, {harness.cpu_model()}, {harness.cores()} cores; numba "
          f"{numba_meta and numba_meta['version']} ({numba_meta and numba_meta['threading_layer']} layer), "
          f"NumPy {numpy.__version__}, numexpr {numexpr.__version__}; results {args.results}; median of "
          f"{passes} pass(es) of {settings['rounds']} rounds\n")
    loads = [run["meta"]["other_load_cores"] for run in runs if run["meta"]["other_load_cores"] is not None]
    if loads:
        print(f"Other processes kept {min(loads):.1f} to {max(loads):.1f} cores busy on average per process.")
    print("\n".join(tier_notes(variants, runs)) + "\n")
    print(markdown(variants, rows, measured))
    print("Every result agreed with this build's zelvar." if not failed else
          "Results that disagree with this build's zelvar:\n" + json.dumps(failed, indent=1))
    if args.json:
        results = {
            "meta": {"command": "bench/vector_width.py" + "".join(f" {a}" for a in (argv if argv is not None else sys.argv[1:])),
                     "date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
                     "commit": harness.git_commit(), "cpu": harness.cpu_model(), "cores": harness.cores(),
                     "python": platform.python_version(), "numpy": numpy.__version__,
                     "numexpr": numexpr.__version__, "numba": numba_meta, "settings": settings, "passes": passes,
                     "memory_touch": touch,
                     "variants": [{"label": v.label, "path": v.path, "tier": v.tier,
                                   "zelvar": [run["meta"]["zelvar"] for run in runs if run["job"].variant == number]}
                                  for number, v in enumerate(variants)]},
            "rows": [{"case": row.label, "expr": row.case.expr, "n": row.n,
                      "threads": row.threads, "peer": row.peer, "peer_label": row.peer_label, "goal": row.goal,
                      "strict": row.strict, "checks": checks[index],
                      "variants": {v.label: cell for v, cell in zip(variants, measured[index])}}
                     for index, row in enumerate(rows)],
        }
        with open(args.json, "w") as file:
            json.dump(results, file, indent=1)
            file.write("\n")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
