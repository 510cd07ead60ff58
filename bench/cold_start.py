"""The first call of a fresh process: its time and what it adds to the resident memory,
for zelvar (this install, and optionally another build) and numexpr, in alternating
subprocesses.

    .venv/bin/python bench/cold_start.py [--baseline DIR] [--repeats 9] [--n 1e6]

Each subprocess imports NumPy and the engine, makes the inputs of `a*2+b`, reads its
resident set size (VmRSS) and times the engine's first call, which compiles the
expression, starts the threads and faults in their buffers, then reads VmRSS and the
peak (VmHWM) again. The table gives the medians over the repeats and the ratios to
numexpr's in the same run. DIR holds another build's `zelvar` package (see
against_build.py).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys

CHILD = """
import sys, time, json
if {baseline!r}:
    sys.path.insert(0, {baseline!r})
import numpy as np

def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
engine = {engine!r}
if engine == "numexpr":
    import numexpr
    call = lambda a, b: numexpr.evaluate("a*2+b", local_dict={{"a": a, "b": b}})
else:
    import zelvar
    call = lambda a, b: zelvar.query("a*2+b", a=a, b=b)
rng = np.random.default_rng(1)
a, b = rng.random({n}), rng.random({n})
before = status("VmRSS")
start = time.perf_counter()
result = call(a, b)
seconds = time.perf_counter() - start
print(json.dumps({{"seconds": seconds, "grown": status("VmRSS") - before, "peak": status("VmHWM") - before,
                  "result": result.nbytes}}))
"""


def first_call(engine: str, n: int, baseline: str | None) -> dict:
    completed = subprocess.run([sys.executable, "-c", CHILD.format(engine=engine, n=n, baseline=baseline or "")],
                               cwd="/", capture_output=True, text=True, check=True)
    return json.loads(completed.stdout)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", help="another build's package directory, timed as 'baseline'")
    parser.add_argument("--repeats", type=int, default=9)
    parser.add_argument("--n", type=float, default=1e6, help="elements (default 10^6)")
    args = parser.parse_args(argv)
    n = int(args.n)
    engines = {"zelvar": None, "numexpr": None}
    if args.baseline:
        engines["baseline"] = os.path.abspath(args.baseline)
    samples: dict[str, list[dict]] = {name: [] for name in engines}
    for _ in range(args.repeats):
        for name, baseline in engines.items():
            samples[name].append(first_call("zelvar" if name == "baseline" else name, n, baseline))

    def median(name, key):
        return statistics.median(sample[key] for sample in samples[name])

    mib = 2.0 ** 20
    print(f"First call of `a*2+b` on {n:,} elements in a fresh process, medians of {args.repeats}, "
          f"{os.cpu_count()} CPUs; the result is {samples['zelvar'][0]['result'] / mib:.1f} MiB\n")
    print("| engine | time | /numexpr | resident memory added | peak added |")
    print("|---|--:|--:|--:|--:|")
    for name in engines:
        seconds = median(name, "seconds")
        print(f"| {name} | {seconds * 1e3:.2f} ms | {seconds / median('numexpr', 'seconds'):.2f} | "
              f"{median(name, 'grown') / mib:.1f} MiB | {median(name, 'peak') / mib:.1f} MiB |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
