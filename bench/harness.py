"""Benchmark zelvar against numexpr and NumPy, at all cores and at one thread.

    .venv/bin/python bench/harness.py            # full run, several minutes
    .venv/bin/python bench/harness.py --quick    # about a minute
    make bench [BENCH_ARGS=--quick]              # installs zelvar and the bench extra first

Each thread setting runs in its own subprocess, because an OpenMP team's size is fixed
at the first parallel region: OMP_NUM_THREADS sets zelvar's team, numexpr gets the
same count through numexpr.set_num_threads, and NumPy's own pools (OpenBLAS, MKL) are
held at one thread (its ufuncs are single-threaded anyway). OPENBLAS_CORETYPE and
OPENBLAS_L2_SIZE are removed from the subprocesses' environment, since they slow NumPy.
Within a subprocess the three engines run on the same arrays, interleaved round by
round (see timing.py), and zelvar's result is checked against NumPy's (suite.py). A
streaming-bandwidth probe (bandwidth.py) runs at the same thread count.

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

FULL_SIZES = (1, 100, 10**4, 10**6, 10**7)
QUICK_SIZES = (1, 100, 10**4, 10**6)
QUICK_LARGE = ("a*2+b",)  # the one expression a quick run also times at 10^7
PROBE_SIZE = 10**7
FULL = {"rounds": 15, "target_ms": 20.0}
QUICK = {"rounds": 5, "target_ms": 2.0}
PAUSE_S = 0.005  # between batches when threads run; see timing.py
BUSY_WARNING_CORES = 0.5  # warn when other processes took more than this many cores
if HERE not in sys.path:
    sys.path.insert(0, HERE)  # the sibling modules, also when imported from elsewhere

# Removed from the subprocesses' environment, and the thread counts they get.
UNSET = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")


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

    def cores(self) -> float | None:
        end = self._sample()
        if self.start is None or end is None:
            return None
        wall, busy, own = (after - before for after, before in zip(end, self.start))
        return max(0.0, (busy - own) / wall) if wall > 0 else None


# ----------------------------------------------------------------------------- worker

def run_worker(plan_path: str, output_path: str) -> None:
    import numexpr

    import bandwidth
    import suite
    import timing
    from zelvar import query

    with open(plan_path) as file:
        plan = json.load(file)
    threads = plan["threads"]
    numexpr.set_num_threads(threads)
    pause = PAUSE_S if threads > 1 else 0.0
    rounds, target_ns = plan["rounds"], int(plan["target_ms"] * 1e6)
    by_expr = {case.expr: case for case in suite.CASES}
    runs = [(by_expr[expr], sizes) for expr, sizes in plan["runs"]]
    sizes = sorted({n for _, case_sizes in runs for n in case_sizes} | ({plan["probe_n"]} if plan["probe_n"] else set()))

    other_load = OtherLoad()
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

    started = time.perf_counter()
    entries, probe = [], None
    for n in sizes:
        inputs = suite.make_inputs(n)
        for case, case_sizes in runs:
            if n not in case_sizes:
                continue
            entries.append(measure(case, n, inputs, query, numexpr, suite, timing, rounds, target_ns, pause))
        if n == plan["probe_n"]:
            probe = bandwidth.probe(numexpr, inputs["a"], inputs["b"], threads, rounds, target_ns, pause,
                                    os.path.dirname(os.path.abspath(output_path)))
            variants = ", ".join(f"{name} {v['bandwidth'] / 1e9:.1f} GB/s" for name, v in probe["variants"].items())
            print(f"[{threads:>2} threads] triad n={n}: {variants}", file=sys.stderr, flush=True)
        del inputs
    meta["loadavg_end"] = os.getloadavg()
    meta["other_load_cores"] = other_load.cores()
    meta["seconds"] = time.perf_counter() - started
    with open(output_path, "w") as file:
        json.dump({"threads": threads, "meta": meta, "cases": entries, "probe": probe}, file)


def build_fingerprint() -> str:
    """Hash of the loaded zelvar extension: the thread settings must all time one build
    (the package can be reinstalled while the benchmark runs)."""
    import hashlib

    import zelvar._zelvar as extension
    with open(extension.__file__, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()[:16]


def measure(case, n, inputs, query, numexpr, suite, timing, rounds, target_ns, pause) -> dict:
    arrays = {name: inputs[name] for name in case.inputs}
    expr, numexpr_text, numpy_code = case.expr, case.numexpr, case.numpy
    functions = {"zelvar": lambda: query(expr, **arrays)}
    if numexpr_text is not None:
        functions["numexpr"] = lambda: numexpr.evaluate(numexpr_text, local_dict=arrays)
    functions["numpy"] = lambda: numpy_code(**arrays)

    want = numpy_code(**arrays)
    check = suite.check_zelvar(case, arrays, functions["zelvar"](), want)
    numexpr_check = None if numexpr_text is None else suite.check_numexpr(functions["numexpr"](), want)
    del want
    times = timing.interleaved(functions, rounds, target_ns, pause)

    from report import format_time
    threads = os.environ.get("OMP_NUM_THREADS", "?")
    summary = "  ".join(f"{name} {format_time(times[name]['median_ns']) if name in times else 'n/a':>9}"
                        for name in ("zelvar", "numexpr", "numpy"))
    print(f"[{threads:>2} threads] {expr:<18} n={n:<9} {summary}  {check['status']}",
          file=sys.stderr, flush=True)
    return {"expr": expr, "group": case.group, "n": n, "bytes_per_element": case.bytes_per_element,
            "numexpr_text": numexpr_text, "times": times, "check": check, "numexpr_check": numexpr_check}


# ----------------------------------------------------------------------------- parent

def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n".join(__doc__.splitlines()[2:6]))
    parser.add_argument("--quick", action="store_true",
                        help=f"{QUICK['rounds']} rounds, sizes up to 10^6 plus a*2+b at 10^7 (about a minute)")
    parser.add_argument("--threads", help="comma-separated thread settings (default: the core count, then 1)")
    parser.add_argument("--sizes", help="comma-separated sizes for every expression (overrides the default)")
    parser.add_argument("--only", action="append", metavar="EXPR",
                        help="time only this expression (repeatable), written as in the suite")
    parser.add_argument("--rounds", type=int, help="interleaved rounds per measurement")
    parser.add_argument("--probe-size", type=int, default=PROBE_SIZE,
                        help="elements of the bandwidth probe, 0 to skip it (default 10^7)")
    parser.add_argument("--out-dir", default=DEFAULT_OUT, help="where the results go (default bench/results)")
    parser.add_argument("--render", metavar="JSON",
                        help="only rewrite the table and the plot beside an earlier run's JSON")
    parser.add_argument("--worker", nargs=2, metavar=("PLAN", "OUTPUT"), help=argparse.SUPPRESS)
    return parser, parser.parse_args(argv)


def make_plans(parser, args) -> tuple[list[dict], str]:
    import suite

    settings = dict(QUICK if args.quick else FULL)
    custom = bool(args.threads or args.sizes or args.only or args.rounds or args.probe_size != PROBE_SIZE)
    if args.rounds is not None:
        if args.rounds < 1:
            parser.error("--rounds must be at least 1")
        settings["rounds"] = args.rounds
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
        runs = [(expr, sizes) for expr in chosen]
    elif args.quick:
        runs = [(expr, list(QUICK_SIZES) + ([10**7] if expr in QUICK_LARGE else [])) for expr in chosen]
    else:
        runs = [(expr, list(FULL_SIZES)) for expr in chosen]
    if args.threads:
        try:
            thread_settings = [cores() if text == "all" else int(text) for text in args.threads.split(",")]
        except ValueError:
            parser.error("--threads takes numbers or 'all', such as all,1")
        if any(t < 1 for t in thread_settings):
            parser.error("--threads must be positive")
    else:
        thread_settings = [cores(), 1] if cores() > 1 else [1]
    if args.probe_size < 0:
        parser.error("--probe-size must be 0 or more")
    plans = [dict(settings, threads=threads, runs=runs, probe_n=args.probe_size or None)
             for threads in dict.fromkeys(thread_settings)]
    stem = "benchmark-custom" if custom else ("benchmark-quick" if args.quick else "benchmark")
    return plans, stem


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
        print(f"missing: {', '.join(missing)}. Run `make bench`, or install zelvar with its bench "
              "extra into this Python: pip install '.[bench]'", file=sys.stderr)
        return 2

    import importlib.metadata

    import numexpr
    import numpy

    import report

    plans, stem = make_plans(parser, args)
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
            if completed.returncode != 0:
                print(f"the {plan['threads']}-thread run failed with status {completed.returncode}", file=sys.stderr)
                return completed.returncode or 1
            with open(output_path) as file:
                configs.append(json.load(file))
            other = configs[-1]["meta"].get("other_load_cores")
            if other is not None and other > BUSY_WARNING_CORES:
                print(f"warning: other processes kept {other:.1f} of {cores()} cores busy during the "
                      f"{plan['threads']}-thread run; its figures are noisy", file=sys.stderr)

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
            "zelvar": importlib.metadata.version("zelvar"),
            "rounds": plans[0]["rounds"],
            "target_ms": plans[0]["target_ms"],
            "pause_ms": PAUSE_S * 1e3,
            "transparent_hugepages": read_first_line("/sys/kernel/mm/transparent_hugepage/enabled"),
        },
        "configs": configs,
    }
    results["fractions"] = report.fractions(results)
    builds = {config["meta"]["zelvar_build"] for config in configs}
    results["meta"]["zelvar_build"] = builds.pop() if len(builds) == 1 else sorted(builds)
    if isinstance(results["meta"]["zelvar_build"], list):
        print("warning: zelvar was reinstalled during the run; the thread settings timed different builds",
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
