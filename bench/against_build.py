"""The installed zelvar against another build of it, in one run: both time the suite's
expressions in alternating subprocesses, round after round, in each usage pattern, and
the table gives the median time of this build over the other's (below 1: faster).

    .venv/bin/python bench/against_build.py --baseline DIR [--rounds 5] [--sizes 1,1e6]

DIR holds the other build's `zelvar` package, for example one installed with
`pip install --no-deps --target DIR .` from a checkout of main.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

BENCH = Path(__file__).parent
SIZES = "1,100,1e4,1e5,1e6,1e7"
CELL_SECONDS = 0.04  # timed per cell and round, in batches of calls
PATTERNS = (("dropped", "all"), ("kept", "all"), ("busy", "all"), ("dropped", "1"))


def time_cells(pattern: str, sizes: list[int]) -> dict[str, float]:
    """Seconds per call of every (expression, size) cell, in this process."""
    import numpy as np

    sys.path.insert(0, str(BENCH))
    from suite import CASES, make_inputs

    import zelvar

    times = {}
    for size in sizes:
        inputs = make_inputs(size)
        for case in CASES:
            arrays = {name: inputs[name] for name in case.inputs}
            zelvar.query(case.expr, **arrays)
            calls, started = 0, time.perf_counter()
            batch = max(1, 10_000 // size)  # a few milliseconds of calls at the smallest sizes
            while time.perf_counter() - started < CELL_SECONDS:
                kept = [zelvar.query(case.expr, **arrays) for _ in range(batch)] if pattern == "kept" else None
                if pattern != "kept":
                    for _ in range(batch):
                        zelvar.query(case.expr, **arrays)
                calls += batch
                del kept
            times[f"{case.expr} @ {size:g}"] = (time.perf_counter() - started) / calls
        del inputs
        np.empty(0)
    return times


def child_run(pattern: str, threads: str, baseline: Path | None, sizes: str) -> dict[str, float]:
    env = dict(os.environ)
    if threads != "all":
        env["OMP_NUM_THREADS"] = threads
    if baseline is not None:
        env["PYTHONPATH"] = str(baseline)
    busy = None
    if pattern == "busy":
        busy = subprocess.Popen([sys.executable, "-c", "while True: pass"])
    try:
        out = subprocess.run(
            [sys.executable, __file__, "--child", pattern, "--sizes", sizes], env=env, capture_output=True, text=True, check=True
        ).stdout
    finally:
        if busy is not None:
            busy.kill()
            busy.wait()
    return json.loads(out)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--baseline", type=Path)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--sizes", default=SIZES, help="comma-separated element counts")
    parser.add_argument("--child")
    args = parser.parse_args()
    sizes = [int(float(s)) for s in args.sizes.split(",")]
    if args.child:
        print(json.dumps(time_cells(args.child, sizes)))
        return
    for pattern, threads in PATTERNS:
        runs: dict[str, list[dict[str, float]]] = {"baseline": [], "current": []}
        for round_ in range(args.rounds):
            order = ("baseline", "current") if round_ % 2 == 0 else ("current", "baseline")
            for engine in order:
                runs[engine].append(child_run(pattern, threads, args.baseline if engine == "baseline" else None, args.sizes))
        print(f"\n## {pattern}, threads {threads}: this build / baseline (median of {args.rounds} rounds)\n")
        cells = list(runs["current"][0])
        exprs = list(dict.fromkeys(cell.split(" @ ")[0] for cell in cells))
        print("| expression | " + " | ".join(f"{s:g}" for s in sizes) + " |")
        print("|---|" + "--:|" * len(sizes))
        for expr in exprs:
            ratios = []
            for size in sizes:
                cell = f"{expr} @ {size:g}"
                current = statistics.median(run[cell] for run in runs["current"])
                baseline = statistics.median(run[cell] for run in runs["baseline"])
                ratios.append(f"{current / baseline:.2f}")
            print(f"| `{expr}` | " + " | ".join(ratios) + " |")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
