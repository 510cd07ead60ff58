"""Memory that distinct texts cost: loops that format a number into each text, as
numexpr users do, each in a fresh process, for zelvar (this install, and optionally
another build) and numexpr.

    .venv/bin/python bench/distinct_texts.py [--baseline DIR] [--scale 1]

Each loop reads the resident set size and the address space before and after, and
the table gives what they grew by, with the loop's time. The last row
runs 10^6 distinct `query` texts and then exits normally, and gives the exit status.
`--scale` multiplies every count (0.1 for a quick look). DIR holds another build's
`zelvar` package (see against_build.py).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

CHILD = """
import json, sys, time
if {baseline!r}:
    sys.path.insert(0, {baseline!r})
import numpy as np

def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024

def chain(k):
    # a flat chain of products of about 10 KB, with constants of its own
    parts, length, i = [], 0, 0
    while length < 10_000:
        parts.append(f"a*{{k}}.{{i}}")
        length += len(parts[-1]) + 1
        i += 1
    return "+".join(parts) + "+b"

a, b, x = np.linspace(0.0, 1.0, 10), np.linspace(1.0, 2.0, 10), np.array([1.0, 2.0])
if {engine!r} == "numexpr":
    import numexpr
    calls = {{"evaluate": lambda k: numexpr.evaluate(f"a*{{k}}+b"),
              "select": lambda k: numexpr.evaluate(f"where(a > {{k}}, a, b)")}}
else:
    import zelvar
    calls = {{"evaluate": lambda k: zelvar.evaluate(f"a*{{k}}+b"),
              "query": lambda k: zelvar.query(f"a*{{k}}+b", a=a, b=b),
              "sum": lambda k: zelvar.sum(f"a*{{k}}+b"),
              "select": lambda k: zelvar.evaluate(f"a > {{k}} ? a : b"),
              "chain": lambda k: zelvar.query(chain(k), a=a, b=b),
              "exit": lambda k: zelvar.query("x + %d" % k, x=x)}}
call = calls[{loop!r}]
call(-1)
rss, size = status("VmRSS"), status("VmSize")
start = time.perf_counter()
for k in range({count}):
    call(k)
seconds = time.perf_counter() - start
print(json.dumps({{"seconds": seconds, "rss": status("VmRSS") - rss, "size": status("VmSize") - size}}), flush=True)
"""

# (loop, what it runs, texts at scale 1)
LOOPS = [
    ("evaluate", '`evaluate(f"a*{k}+b")`', 100_000),
    ("query", '`query(f"a*{k}+b", a=a, b=b)`', 100_000),
    ("sum", '`sum(f"a*{k}+b")`', 100_000),
    ("select", '`evaluate(f"a > {k} ? a : b")`', 100_000),
    ("chain", "`query` of a distinct 10 KB chain", 10_000),
    ("exit", '`query("x + %d" % k, x=x)`, then exit', 1_000_000),
]


def run(engine: str, loop: str, count: int, baseline: str | None) -> dict:
    source = CHILD.format(engine=engine, loop=loop, count=count, baseline=baseline or "")
    start = time.perf_counter()
    completed = subprocess.run([sys.executable, "-c", source], cwd="/", capture_output=True, text=True)
    wall = time.perf_counter() - start
    lines = completed.stdout.splitlines()
    found = json.loads(lines[-1]) if lines else {}
    return {**found, "status": completed.returncode, "wall": wall}


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", help="another build's package directory, run as 'baseline'")
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies every count of texts")
    args = parser.parse_args(argv)
    engines = {"zelvar": None}
    if args.baseline:
        engines["baseline"] = os.path.abspath(args.baseline)
    engines["numexpr"] = None
    mib = 2.0 ** 20
    print(f"Distinct texts, each loop in a fresh process, {os.cpu_count()} CPUs\n")
    print("| loop | engine | texts | resident added | address space added | loop time | exit status |")
    print("|---|---|--:|--:|--:|--:|--:|")
    for loop, shown, count in LOOPS:
        count = max(1, int(count * args.scale))
        for name, baseline in engines.items():
            if name == "numexpr" and loop not in ("evaluate", "select"):
                continue
            got = run("zelvar" if name == "baseline" else name, loop, count, baseline)
            if "rss" not in got:
                print(f"| {shown} | {name} | {count:,} | - | - | - | {got['status']} |")
                continue
            print(f"| {shown} | {name} | {count:,} | {got['rss'] / mib:.1f} MiB | {got['size'] / mib:.1f} MiB | "
                  f"{got['seconds']:.2f} s (process {got['wall']:.1f} s) | {got['status']} |", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
