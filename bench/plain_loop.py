"""The harness's small-size figures beside a plain timing loop, in the same process.

    .venv/bin/python bench/plain_loop.py              # a*2+b at n = 1, 100, 10^4; all cores, then 1
    .venv/bin/python bench/plain_loop.py --threads 1 --repeats 9

For each thread setting, a subprocess gets the environment of the harness's worker
(harness.worker_environment, numexpr.set_num_threads) and, for each size, alternates
`repeats` times between

  plain    `for _ in range(k): query("a*2+b", a=a, b=b)` (and the numexpr and NumPy
           calls written out the same way) between two time.perf_counter() readings,
           gc on, no pause, k calls lasting about the batch target;
  harness  timing.interleaved over the harness's own engine functions
           (harness.engine_functions), with the harness's schedule: its pause between
           batches when threads run, gc off, rotated order, one round per repeat.

It prints the medians over the repeats and harness/plain. Alternating the two keeps a
busy machine's drift out of the ratio; the absolute times are only as good as the
machine's load allows, so quote ratios from one run.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

EXPR = "a*2+b"
SIZES = (1, 100, 10**4)
TARGET_NS = 20_000_000  # the full run's batch target


def plain_loops(numexpr, query, a, b):
    """Each engine's loop written out, as a user would time it: seconds for k calls."""
    local_dict = {"a": a, "b": b}

    def zelvar_loop(k):
        start = time.perf_counter()
        for _ in range(k):
            query("a*2+b", a=a, b=b)
        return time.perf_counter() - start

    def numexpr_loop(k):
        start = time.perf_counter()
        for _ in range(k):
            numexpr.evaluate("a*2+b", local_dict=local_dict)
        return time.perf_counter() - start

    def numpy_loop(k):
        start = time.perf_counter()
        for _ in range(k):
            a * 2 + b
        return time.perf_counter() - start

    return {"zelvar": zelvar_loop, "numexpr": numexpr_loop, "numpy": numpy_loop}


def calls_for(loop, target_ns: int) -> int:
    calls = 1
    while True:
        elapsed_ns = loop(calls) * 1e9
        if elapsed_ns >= target_ns:
            return calls
        calls = max(2 * calls, int(calls * target_ns / max(elapsed_ns, 1)) + 1)


def run_child(threads: int, repeats: int, target_ns: int) -> list[dict]:
    import numexpr

    import harness
    import suite
    import timing
    from zelvar import query

    numexpr.set_num_threads(threads)
    case = next(case for case in suite.CASES if case.expr == EXPR)
    schedule = timing.Schedule(rounds=1, target_ns=target_ns, pause_s=harness.PAUSE_S if threads > 1 else 0.0)
    rows = []
    for n in SIZES:
        inputs = suite.make_inputs(n)
        arrays = {name: inputs[name] for name in case.inputs}
        functions = harness.engine_functions(case, arrays, numexpr)
        loops = plain_loops(numexpr, query, arrays["a"], arrays["b"])
        for function in functions.values():
            function()  # the harness's checks make this first call
        calls = {name: calls_for(loop, target_ns) for name, loop in loops.items()}
        plain = {name: [] for name in loops}
        harnessed = {name: [] for name in functions}
        for _ in range(repeats):
            for name, loop in loops.items():
                plain[name].append(loop(calls[name]) * 1e9 / calls[name])
            for name, stats in timing.interleaved(functions, schedule).items():
                harnessed[name].append(stats["median_ns"])
        rows += [{"threads": threads, "n": n, "engine": name, "plain_ns": statistics.median(plain[name]),
                  "harness_ns": statistics.median(harnessed[name])} for name in loops]
    return rows


def main(argv=None) -> int:
    import harness
    from report import format_size, format_time

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", help="comma-separated thread settings (default: the core count, then 1)")
    parser.add_argument("--repeats", type=int, default=5, help="alternations of the two timings (default 5)")
    parser.add_argument("--target-ms", type=float, default=TARGET_NS / 1e6,
                        help=f"length of a batch and of a plain loop (default {TARGET_NS / 1e6:g})")
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    target_ns = int(args.target_ms * 1e6)
    if args.child is not None:
        print(json.dumps(run_child(args.child, args.repeats, target_ns)))
        return 0
    settings = ([harness.cores() if text == "all" else int(text) for text in args.threads.split(",")]
                if args.threads else list(dict.fromkeys([harness.cores(), 1])))
    print(f"`{EXPR}`: median per call over {args.repeats} alternations; batches and plain loops of "
          f"{args.target_ms:g} ms\n")
    print("| threads | n | engine | plain loop | harness | harness/plain |")
    print("|--:|--:|---|--:|--:|--:|")
    for threads in settings:
        completed = subprocess.run(
            [sys.executable, os.path.abspath(__file__), "--child", str(threads), "--repeats", str(args.repeats),
             "--target-ms", str(args.target_ms)],
            cwd="/", env=harness.worker_environment(threads),
            capture_output=True, text=True)
        if completed.returncode != 0:
            print(completed.stderr, file=sys.stderr)
            return completed.returncode
        for row in json.loads(completed.stdout):
            print(f"| {row['threads']} | {format_size(row['n'])} | {row['engine']} | {format_time(row['plain_ns'])} | "
                  f"{format_time(row['harness_ns'])} | {row['harness_ns'] / row['plain_ns']:.2f} |", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
