"""Benchmark zelvar against numexpr and NumPy in three patterns, all cores and one thread.

    .venv/bin/python bench/harness.py            # full run, about 25 minutes on 16 cores
    .venv/bin/python bench/harness.py --quick    # a few minutes
    make bench [BENCH_ARGS=--quick]              # installs zelvar and the bench extra first

The patterns: results dropped (each result released at once), results kept (a batch
keeps all its results until its timer stops), one core busy (a spinning process runs
beside the benchmark). All three run at the first thread setting (the core count by
default); further settings (1) run the dropped pattern only.

Each thread setting and pattern runs in its own subprocess, because the OpenMP runtime
reads OMP_NUM_THREADS once, when it loads: it sets zelvar's threads (the calling thread
and helpers from zelvar's worker pool), numexpr gets the same count through numexpr.set_num_threads, and NumPy's own pools
(OpenBLAS, MKL) are held at one thread (its ufuncs are single-threaded anyway).
OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE are removed from the subprocesses' environment,
since they slow NumPy. Before the first subprocess, the harness touches most of the
free memory once (see memory.py). Within a subprocess the three engines run on the same arrays, interleaved round by
round (see timing.py), and zelvar's result is checked against NumPy's (suite.py). A
streaming-bandwidth probe (bandwidth.py) runs in the dropped pattern at the same
thread count.

Results go to bench/results/: benchmark.md (the table, also printed), benchmark.json
(raw medians and quartiles), benchmark.png (throughput against size). A quick run
writes benchmark-quick.*, a run with other options benchmark-custom.*. The exit
status is 1 when any result disagrees.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(HERE)
DEFAULT_OUT = os.path.join(HERE, "results")

FULL_SIZES = (1, 100, 10**4, 10**5, 10**6, 10**7, 10**8)
QUICK_SIZES = (1, 100, 10**4, 10**5, 10**6)
QUICK_LARGE = ("a*2+b",)  # the one expression a quick run also times at 10^7
QUICK_LARGE_SIZE = 10**7
MIN_PROBE_SIZE = 10**7  # the probe runs at the run's largest size, but at least this
# budget_s: the rounds of one measurement should take about this long at most; where
# one round takes long (10^8 elements), fewer rounds run, but at least timing's minimum.
FULL = {"rounds": 15, "target_ms": 20.0, "budget_s": 6.0}
QUICK = {"rounds": 5, "target_ms": 2.0, "budget_s": 6.0}
PATTERNS = ("dropped", "kept", "busy")
PAUSE_S = 0.005  # between batches when threads run; see timing.py
BUSY_WARNING_CORES = 0.5  # warn when other processes took more than this many cores
if HERE not in sys.path:
    sys.path.insert(0, HERE)  # the sibling modules, also when imported from elsewhere

# Removed from the subprocesses' environment, and the thread counts they get.
UNSET = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
ENGINES = ("zelvar", "numexpr", "numpy", "numba", "numba-parallel")  # numba's only when it imports


def cores() -> int:
    return len(os.sched_getaffinity(0))


class OtherLoad:
    """CPU time that other processes take while this one runs: the machine's busy time
    from /proc/stat less this process's own (all its threads), over the wall time,
    in cores. Other work competes with the engines' threads and shows up as noise."""

    def __init__(self):
        self.start = self._sample()

    @staticmethod
    def _sample():
        try:
            with open("/proc/stat") as file:
                fields = [int(value) for value in file.readline().split()[1:]]
        except (OSError, ValueError):
            return None
        user, nice, system, _idle, _iowait, irq, softirq, steal = (fields + [0] * 8)[:8]
        ticks = os.sysconf("SC_CLK_TCK")
        own = os.times()
        return time.monotonic(), (user + nice + system + irq + softirq + steal) / ticks, own.user + own.system

    def cores(self, own_children_seconds: float = 0.0) -> float | None:
        """Other processes' load since the start; own_children_seconds is CPU time of
        this process's children (the spinner) that is not the others' either."""
        end = self._sample()
        if self.start is None or end is None:
            return None
        wall, busy, own = (after - before for after, before in zip(end, self.start))
        return max(0.0, (busy - own - own_children_seconds) / wall) if wall > 0 else None


# ----------------------------------------------------------------------------- worker

def run_worker(plan_path: str, output_path: str) -> None:
    import numexpr

    with open(plan_path) as file:
        plan = json.load(file)
    numexpr.set_num_threads(plan["threads"])
    meta = worker_meta(numexpr)
    meta["numba"] = limit_numba_threads(plan["threads"])
    other_load = OtherLoad()
    started = time.perf_counter()
    if plan["pattern"] == "busy":
        import busy
        with busy.one_core_busy() as spinner:
            entries, probe = run_sizes(plan, numexpr, output_path)
            spinner_seconds = spinner.cpu_seconds()
    else:
        entries, probe = run_sizes(plan, numexpr, output_path)
        spinner_seconds = None
    meta["seconds"] = time.perf_counter() - started
    if meta["numba"]:
        import numba
        try:
            meta["numba"]["threading_layer"] = numba.threading_layer()
        except ValueError:  # no parallel loop ran
            meta["numba"]["threading_layer"] = None
    meta["spinner_cores"] = None if spinner_seconds is None else spinner_seconds / meta["seconds"]
    meta["loadavg_end"] = os.getloadavg()
    meta["other_load_cores"] = other_load.cores(spinner_seconds or 0.0)
    with open(output_path, "w") as file:
        json.dump({"threads": plan["threads"], "pattern": plan["pattern"], "meta": meta,
                   "cases": entries, "probe": probe}, file)


def limit_numba_threads(threads: int) -> dict | None:
    """Sizes numba's team to `threads` and returns its version and team size; None
    where numba does not import."""
    try:
        import numba
    except ImportError:
        return None
    numba.set_num_threads(min(threads, numba.config.NUMBA_NUM_THREADS))
    # Starting numba's OpenMP team sets the calling thread's OpenMP thread count to
    # the whole machine, and zelvar takes its threads from that setting: give the
    # setting back, or every zelvar call of a one-thread run would use all cores.
    from threadpoolctl import threadpool_limits
    threadpool_limits(limits=threads, user_api="openmp")
    return {"version": numba.__version__, "threads": numba.get_num_threads()}


def worker_meta(numexpr) -> dict:
    meta = {"loadavg_start": os.getloadavg(), "environment": {
        name: os.environ.get(name) for name in
        ("OMP_NUM_THREADS", "OMP_PROC_BIND", "OMP_WAIT_POLICY", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
         "NUMEXPR_NUM_THREADS", "NUMEXPR_MAX_THREADS", *UNSET)}}
    meta["zelvar_build"] = build_fingerprint()
    if hasattr(numexpr, "get_num_threads"):
        meta["numexpr_threads"] = numexpr.get_num_threads()
    meta["numexpr_vml"] = bool(getattr(numexpr, "use_vml", False))
    try:
        from threadpoolctl import threadpool_info
        meta["threadpools"] = threadpool_info()
    except ImportError:
        meta["threadpools"] = None
    return meta


def run_sizes(plan: dict, numexpr, output_path: str) -> tuple[list[dict], dict | None]:
    """Every planned measurement, size by size on one set of inputs per size, and the
    probe at its size."""
    import bandwidth
    import suite
    import timing

    threads = plan["threads"]
    schedule = timing.Schedule(rounds=plan["rounds"], target_ns=int(plan["target_ms"] * 1e6),
                               pause_s=PAUSE_S if threads > 1 else 0.0,
                               budget_ns=int(plan["budget_s"] * 1e9))
    by_expr = {case.expr: case for case in suite.CASES}
    runs = [(by_expr[expr], sizes) for expr, sizes in plan["runs"]]
    probe_n = plan["probe_n"]
    sizes = sorted({n for _, case_sizes in runs for n in case_sizes} | ({probe_n} if probe_n else set()))
    entries, probe = [], None
    for n in sizes:
        inputs = suite.make_inputs(n)
        for case, case_sizes in runs:
            if n in case_sizes:
                entries.append(measure(case, n, inputs, numexpr, schedule, plan["pattern"]))
        if n == probe_n:
            probe = bandwidth.probe(numexpr, inputs["a"], inputs["b"], threads, schedule,
                                    os.path.dirname(os.path.abspath(output_path)))
            variants = ", ".join(f"{name} {v['bandwidth'] / 1e9:.1f} GB/s" for name, v in probe["variants"].items())
            print(f"[{threads:>2} threads] triad n={n}: {variants}", file=sys.stderr, flush=True)
        del inputs
    return entries, probe


def build_fingerprint() -> str:
    """Hash of the loaded zelvar extension: the thread settings must all time one build
    (the package can be reinstalled while the benchmark runs)."""
    import hashlib

    import zelvar._zelvar as extension
    with open(extension.__file__, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()[:16]


def engine_functions(case, arrays, numexpr, engines=("zelvar", "numexpr", "numpy")) -> dict:
    """The calls that are timed, one per engine of `engines`, each allocating its result,
    written as a user writes them in a loop (timing.WrittenCall): zelvar's with keyword
    arrays, numexpr's with local_dict (where the case has a numexpr text), NumPy's code
    inline. Only zelvar's call imports zelvar."""
    import numpy as np

    import timing

    functions = {}
    if "zelvar" in engines:
        from zelvar import query
        keywords = ", ".join(f"{name}={name}" for name in arrays)
        functions["zelvar"] = timing.WrittenCall(f"query({case.expr!r}, {keywords})", {"query": query, **arrays})
    if "numexpr" in engines and case.numexpr is not None:
        functions["numexpr"] = timing.WrittenCall(f"evaluate({case.numexpr!r}, local_dict=arrays)",
                                                  {"evaluate": numexpr.evaluate, "arrays": arrays})
    if "numpy" in engines:
        functions["numpy"] = timing.WrittenCall(case.numpy_source, {"np": np, **arrays})
    return functions


def measure(case, n, inputs, numexpr, schedule, pattern) -> dict:
    import memory
    import suite
    import timing
    from report import format_time

    arrays = {name: inputs[name] for name in case.inputs}
    expr, numexpr_text, numpy_code = case.expr, case.numexpr, case.numpy
    functions = engine_functions(case, arrays, numexpr)

    want = numpy_code(**arrays)
    check = suite.check_zelvar(case, arrays, functions["zelvar"](), want)
    numexpr_check = None if numexpr_text is None else suite.check_numexpr(functions["numexpr"](), want)
    del want
    numba_check = add_numba(functions, case, arrays)
    results = "kept" if pattern == "kept" else "dropped"
    times = timing.interleaved(functions, schedule, results,
                               max_calls=memory.kept_calls(n) if results == "kept" else timing.MAX_CALLS)

    threads = os.environ.get("OMP_NUM_THREADS", "?")
    summary = "  ".join(f"{name} {format_time(times[name]['median_ns']) if name in times else 'n/a':>9}"
                        for name in ENGINES if name in times or name in ("zelvar", "numexpr", "numpy"))
    print(f"[{threads:>2} threads, {pattern:<7}] {expr:<18} n={n:<9} {summary}  {check['status']}",
          file=sys.stderr, flush=True)
    return {"expr": expr, "group": case.group, "n": n, "bytes_per_element": case.bytes_per_element,
            "numexpr_text": numexpr_text, "times": times, "check": check, "numexpr_check": numexpr_check,
            "numba_check": numba_check}


def add_numba(functions: dict, case, arrays) -> dict | None:
    """Adds numba's serial and parallel loops of the case (numba_loops.py) when numba
    imports, compiled by their first call here, and returns their check against
    zelvar's result, bit for bit; None without numba."""
    try:
        import numba  # noqa: F401  (numba_loops imports it only when it compiles)
    except ImportError:
        return None
    import numba_loops
    try:
        loops = numba_loops.loops(case.expr)
    except numba_loops.TranslationError as error:
        return {"status": "untranslated", "detail": str(error)}
    import suite

    want = functions["zelvar"]()
    verdicts = {}
    for name, call in numba_calls(loops, arrays).items():
        functions[name] = call
        bad = suite.differing(call(), want)
        verdicts[name] = "bitwise" if bad.size == 0 else f"{bad.size} elements differ, the first at {int(bad[0])}"
    mismatched = {name: verdict for name, verdict in verdicts.items() if verdict != "bitwise"}
    check = {"status": "MISMATCH" if mismatched else "bitwise", "exact_errors": loops.exact_errors}
    if mismatched:
        check["detail"] = "; ".join(f"{name}: {verdict}" for name, verdict in mismatched.items())
    return check


def numba_calls(loops, arrays) -> dict:
    """numba's serial loop ("numba") and parallel loop ("numba-parallel") of `loops`
    (numba_loops.py) as written calls on `arrays`; numba compiles each on its first call."""
    import timing

    call = f"loop({', '.join(loops.variables)})"
    names = {variable: arrays[variable] for variable in loops.variables}
    return {name: timing.WrittenCall(call, {"loop": loop, **names})
            for name, loop in (("numba", loops.serial), ("numba-parallel", loops.parallel))}


# ----------------------------------------------------------------------------- parent

def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n".join(__doc__.splitlines()[2:6]))
    parser.add_argument("--quick", action="store_true",
                        help=f"{QUICK['rounds']} rounds, sizes up to 10^6 plus a*2+b at 10^7 (a few minutes)")
    parser.add_argument("--threads", help="comma-separated thread settings (default: the core count, then 1)")
    parser.add_argument("--patterns", help="comma-separated patterns of the first thread setting, of "
                        f"{','.join(PATTERNS)} (the default: all); further settings run only 'dropped'")
    parser.add_argument("--sizes", help="comma-separated sizes for every expression (overrides the default)")
    parser.add_argument("--only", action="append", metavar="EXPR",
                        help="time only this expression (repeatable), written as in the suite")
    parser.add_argument("--rounds", type=int, help="interleaved rounds per measurement")
    parser.add_argument("--probe-size", type=int,
                        help="elements of the bandwidth probe, 0 to skip it "
                        f"(default: the largest size, at least {MIN_PROBE_SIZE:.0e})")
    parser.add_argument("--touch-memory", action=argparse.BooleanOptionalAction, default=True,
                        help="touch most free memory once before timing (default: on)")
    parser.add_argument("--out-dir", default=DEFAULT_OUT, help="where the results go (default bench/results)")
    parser.add_argument("--render", metavar="JSON",
                        help="only rewrite the table and the plot beside an earlier run's JSON")
    parser.add_argument("--worker", nargs=2, metavar=("PLAN", "OUTPUT"), help=argparse.SUPPRESS)
    return parser, parser.parse_args(argv)


def make_plans(parser, args) -> tuple[list[dict], str, dict]:
    """The workers' plans, the results' file stem, and the record of the sizes that
    fit in memory."""
    import memory

    settings = dict(QUICK if args.quick else FULL)
    custom = bool(args.threads or args.patterns or args.sizes or args.only or args.rounds
                  or args.probe_size is not None or not args.touch_memory)
    if args.rounds is not None:
        if args.rounds < 1:
            parser.error("--rounds must be at least 1")
        settings["rounds"] = args.rounds
    wanted = wanted_runs(parser, args)
    available = memory.memory_available()
    chosen = memory.fit_sizes(sorted({n for _, sizes in wanted for n in sizes}), available)
    runs = [(expr, list(dict.fromkeys(chosen[n] for n in sizes if chosen[n]))) for expr, sizes in wanted]
    runs = [(expr, sizes) for expr, sizes in runs if sizes]
    if not runs:
        parser.error("no size fits in the memory available")
    largest = max(n for _, sizes in runs for n in sizes)
    if args.probe_size is not None and args.probe_size < 0:
        parser.error("--probe-size must be 0 or more")
    probe_n = max(largest, MIN_PROBE_SIZE) if args.probe_size is None else args.probe_size
    plans = [dict(settings, threads=threads, pattern=pattern, runs=runs,
                  probe_n=(probe_n or None) if pattern == "dropped" else None)
             for threads, pattern in worker_settings(parser, args)]
    stem = "benchmark-custom" if custom else ("benchmark-quick" if args.quick else "benchmark")
    sizing = {"available_bytes": available, "fit_fraction": memory.FIT_FRACTION,
              "needed_bytes": {str(n): memory.needed(n) for n in chosen},
              "chosen": {str(n): m for n, m in chosen.items()}}
    return plans, stem, sizing


def wanted_runs(parser, args) -> list[tuple[str, list[int]]]:
    """(expression, sizes) as the options ask for them, before the memory check."""
    import suite

    known = [case.expr for case in suite.CASES]
    chosen = known
    if args.only:
        unknown = [expr for expr in args.only if expr not in known]
        if unknown:
            parser.error(f"not in the suite: {unknown}; the suite has {known}")
        chosen = [expr for expr in known if expr in args.only]
    if args.sizes:
        try:
            sizes = [int(float(text)) for text in args.sizes.split(",")]
        except ValueError:
            parser.error("--sizes takes numbers such as 1,100,1e6")
        if any(n < 1 for n in sizes):
            parser.error("--sizes must be positive")
        return [(expr, sizes) for expr in chosen]
    if args.quick:
        return [(expr, list(QUICK_SIZES) + ([QUICK_LARGE_SIZE] if expr in QUICK_LARGE else [])) for expr in chosen]
    return [(expr, list(FULL_SIZES)) for expr in chosen]


def worker_settings(parser, args) -> list[tuple[int, str]]:
    """(threads, pattern) of each worker: every chosen pattern at the first thread
    setting, the dropped pattern (if chosen) at the others."""
    if args.threads:
        try:
            thread_settings = [cores() if text == "all" else int(text) for text in args.threads.split(",")]
        except ValueError:
            parser.error("--threads takes numbers or 'all', such as all,1")
        if any(t < 1 for t in thread_settings):
            parser.error("--threads must be positive")
    else:
        thread_settings = [cores(), 1] if cores() > 1 else [1]
    patterns = list(PATTERNS)
    if args.patterns:
        patterns = list(dict.fromkeys(args.patterns.split(",")))
        unknown = [pattern for pattern in patterns if pattern not in PATTERNS]
        if unknown:
            parser.error(f"unknown patterns {unknown}; the patterns are {','.join(PATTERNS)}")
    first, *others = dict.fromkeys(thread_settings)
    return [(first, pattern) for pattern in patterns] + [(threads, "dropped") for threads in others
                                                         if "dropped" in patterns]


def worker_environment(threads: int) -> dict:
    environment = {name: value for name, value in os.environ.items() if name not in UNSET}
    environment.update({
        "OMP_NUM_THREADS": str(threads),
        "OPENBLAS_NUM_THREADS": "1",
        "MKL_NUM_THREADS": "1",
        "NUMEXPR_NUM_THREADS": str(threads),
        "NUMEXPR_MAX_THREADS": str(max(threads, cores())),
    })
    return environment


def git_commit() -> str:
    try:
        commit = subprocess.run(["git", "-C", REPOSITORY, "rev-parse", "--short", "HEAD"],
                                capture_output=True, text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", REPOSITORY, "status", "--porcelain", "--untracked-files=no",
                                "--", "engine", "module", "zelvar"],
                               capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"
    return commit + (" (with uncommitted engine changes)" if dirty else "")


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as file:
            for line in file:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown processor"


def write_atomically(path: str, write) -> None:
    """write(temporary_path), then rename over path, so a failed run leaves the old file."""
    temporary = path + ".tmp"
    write(temporary)
    os.replace(temporary, path)


def text_writer(text: str):
    def write(path: str) -> None:
        with open(path, "w") as file:
            file.write(text)
    return write


def main(argv=None) -> int:
    parser, args = parse_arguments(argv)
    if args.worker:
        run_worker(*args.worker)
        return 0
    if args.render:
        with open(args.render) as file:
            results = json.load(file)
        return render(results, os.path.splitext(args.render)[0])

    missing = []
    for module in ("numpy", "numexpr", "matplotlib", "zelvar._zelvar"):
        try:
            __import__(module)
        except ImportError:
            missing.append(module)
    if missing:
        print(f"missing: {', '.join(missing)}. Run `make bench`, or install zelvar and the bench "
              "dependency group into this Python: pip install . --group bench", file=sys.stderr)
        return 2

    import importlib.metadata

    import numexpr
    import numpy

    import memory
    import report
    import timing

    plans, stem, sizing = make_plans(parser, args)
    # Once, before any worker times anything: the backing a virtual machine's host gives
    # a guest page at its first touch stays when the page is freed, whichever process
    # touches it next.
    touch = memory.touch_free_memory() if args.touch_memory else None
    configs = []
    with tempfile.TemporaryDirectory(prefix="zelvar-bench-") as scratch:
        for index, plan in enumerate(plans):
            plan_path = os.path.join(scratch, f"plan{index}.json")
            output_path = os.path.join(scratch, f"result{index}.json")
            with open(plan_path, "w") as file:
                json.dump(plan, file)
            # The scratch folder as working directory keeps a source checkout off the path.
            completed = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", plan_path, output_path],
                                       cwd=scratch, env=worker_environment(plan["threads"]))
            name = f"{plan['threads']}-thread {plan['pattern']} run"
            if completed.returncode != 0:
                print(f"the {name} failed with status {completed.returncode}", file=sys.stderr)
                return completed.returncode or 1
            with open(output_path) as file:
                configs.append(json.load(file))
            other = configs[-1]["meta"].get("other_load_cores")
            if other is not None and other > BUSY_WARNING_CORES:
                print(f"warning: other processes kept {other:.1f} of {cores()} cores busy during the "
                      f"{name}; its figures are noisy", file=sys.stderr)

    command = "bench/harness.py" + "".join(f" {a}" for a in (argv if argv is not None else sys.argv[1:]))
    results = {
        "meta": {
            "command": command,
            "mode": "quick" if args.quick else "full",
            "date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
            "commit": git_commit(),
            "cpu": cpu_model(),
            "cores": cores(),
            "python": platform.python_version(),
            "numpy": numpy.__version__,
            "numexpr": numexpr.__version__,
            "numba": configs[0]["meta"].get("numba"),
            "zelvar": importlib.metadata.version("zelvar"),
            "rounds": plans[0]["rounds"],
            "target_ms": plans[0]["target_ms"],
            "budget_s": plans[0]["budget_s"],
            "min_rounds": timing.Schedule.min_rounds,
            "pause_ms": PAUSE_S * 1e3,
            "memory_touch": touch,
            "kept_batch_bytes": memory.KEPT_BATCH_BYTES,
            "sizing": sizing,
            "transparent_hugepages": read_first_line("/sys/kernel/mm/transparent_hugepage/enabled"),
        },
        "configs": configs,
    }
    results["fractions"] = report.fractions(results)
    builds = {config["meta"]["zelvar_build"] for config in configs}
    results["meta"]["zelvar_build"] = builds.pop() if len(builds) == 1 else sorted(builds)
    if isinstance(results["meta"]["zelvar_build"], list):
        print("warning: zelvar was reinstalled during the run; the workers timed different builds",
              file=sys.stderr)

    os.makedirs(args.out_dir, exist_ok=True)
    base = os.path.join(args.out_dir, stem)
    write_atomically(base + ".json", text_writer(json.dumps(results, indent=1) + "\n"))
    return render(results, base)


def render(results: dict, base: str) -> int:
    """Write base.md and base.png from the results and print the table; 1 on a mismatch."""
    import report

    table = report.markdown(results)
    write_atomically(base + ".md", text_writer(table))
    write_atomically(base + ".png", lambda path: report.plot(results, path))
    print(table)
    print(f"written: {base}.md, {base}.json, {base}.png")
    problems = report.mismatches(results)
    if problems:
        print(f"{len(problems)} result(s) disagree; see the Checks section", file=sys.stderr)
        return 1
    return 0


def read_first_line(path: str) -> str | None:
    try:
        with open(path) as file:
            return file.readline().strip()
    except OSError:
        return None


if __name__ == "__main__":
    sys.exit(main())
