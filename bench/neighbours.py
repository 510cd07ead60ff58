"""zelvar's `a*2+b` at 10^5 elements beside neighbours that take cores, as a ratio to
its quiet time in the same process: another library's OpenMP team still spinning after
its parallel regions, and one core kept busy by another process.

    .venv/bin/python bench/neighbours.py [--baseline DIR] [--rounds 9] [--processes 2]
                                         [--n 1e5] [--threads N]

Each process times 20 ms batches of calls in these phases:

  quiet    zelvar after a 0.5 s pause, which every thread spends asleep;
  openmp   zelvar right after a 20 ms batch of a numba `prange` loop on numba's OpenMP
           layer (GNU libgomp), whose threads spin for milliseconds after each region;
  busy     zelvar beside a spinning process (bench/busy.py), the harness's "one core
           busy" pattern.

It also times the numba loop quiet (after a pause) and right after a zelvar batch, so
that the cost zelvar's spinning helpers put on the OpenMP team shows too. The table
gives the medians per call over all batches of a phase and each neighbour's time over
the quiet one. --threads sets the size of numba's team, and so zelvar's thread count
too: numba sets the OpenMP thread count of the calling thread, which zelvar follows.
It is all cores by default; where other processes keep cores busy, a team that large
waits for a descheduled thread at every region (numba's quiet time then reads
milliseconds), so take a team that leaves their cores free. With --baseline DIR (a
directory holding another build's `zelvar` package, as for against_build.py), the two
builds run in alternating processes and both appear.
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

BATCH_SECONDS = 0.02
PAUSE_SECONDS = 0.5
ALTERNATIONS = 4  # numba and zelvar batches in turn, a round, after the quiet ones
PHASES = ("zelvar quiet", "zelvar openmp", "zelvar busy", "numba quiet", "numba openmp")


def timed_batch(call) -> float:
    """Seconds per call of call() over one batch of BATCH_SECONDS."""
    calls, started = 0, time.perf_counter()
    while (elapsed := time.perf_counter() - started) < BATCH_SECONDS:
        call()
        calls += 1
    return elapsed / calls


def child_rounds(n: int, rounds: int, threads: int) -> dict[str, list[float]]:
    """Every phase's seconds per call, one value a batch, in this process."""
    import numba
    import numpy as np

    numba.config.THREADING_LAYER = "omp"
    numba.set_num_threads(threads)
    from busy import one_core_busy

    import zelvar

    @numba.njit(parallel=True, fastmath=False)
    def numba_loop(a, b, out):
        for i in numba.prange(a.size):
            out[i] = a[i] * 2.0 + b[i]

    rng = np.random.default_rng(0)
    a, b, out = rng.random(n), rng.random(n), np.empty(n)

    def zelvar_call():
        zelvar.query("a*2+b", a=a, b=b)

    def numba_call():
        numba_loop(a, b, out)

    numba_call()
    zelvar_call()
    if numba.threading_layer() != "omp":
        raise RuntimeError(f"numba runs on {numba.threading_layer()}, not OpenMP")
    times: dict[str, list[float]] = {phase: [] for phase in PHASES}
    for _ in range(rounds):
        time.sleep(PAUSE_SECONDS)
        times["zelvar quiet"].append(timed_batch(zelvar_call))
        time.sleep(PAUSE_SECONDS)
        times["numba quiet"].append(timed_batch(numba_call))
        for pair in range(ALTERNATIONS):
            if pair > 0:
                times["numba openmp"].append(timed_batch(numba_call))
            times["zelvar openmp"].append(timed_batch(zelvar_call))
    with one_core_busy():
        for _ in range(rounds):
            times["zelvar busy"].append(timed_batch(zelvar_call))
    return times


def child_run(baseline: str | None, n: int, rounds: int, threads: int) -> dict[str, list[float]]:
    env = dict(os.environ)
    if baseline is not None:
        env["PYTHONPATH"] = baseline
    command = [sys.executable, __file__, "--child", "--n", str(n), "--rounds", str(rounds), "--threads", str(threads)]
    return json.loads(subprocess.run(command, env=env, capture_output=True, text=True, check=True).stdout)


def print_table(runs: dict[str, dict[str, list[float]]], n: int, threads: int) -> None:
    print(f"\n`a*2+b` at {n:g} elements, {threads} threads; µs per call (median of rounds), and over quiet\n")
    print("| build | " + " | ".join(PHASES) + " | zelvar openmp/quiet | zelvar busy/quiet | numba openmp/quiet |")
    print("|---|" + "--:|" * (len(PHASES) + 3))
    for build, times in runs.items():
        median = {phase: statistics.median(times[phase]) for phase in PHASES}
        cells = [f"{median[phase] * 1e6:.1f}" for phase in PHASES]
        cells.append(f"{median['zelvar openmp'] / median['zelvar quiet']:.2f}")
        cells.append(f"{median['zelvar busy'] / median['zelvar quiet']:.2f}")
        cells.append(f"{median['numba openmp'] / median['numba quiet']:.2f}")
        print(f"| {build} | " + " | ".join(cells) + " |")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--baseline", help="a directory holding another build's zelvar package")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--processes", type=int, default=2, help="processes per build, alternating")
    parser.add_argument("--n", type=float, default=1e5)
    parser.add_argument("--threads", type=int, default=os.cpu_count(), help="numba's team, and zelvar's threads")
    parser.add_argument("--child", action="store_true")
    args = parser.parse_args()
    n = int(args.n)
    if args.child:
        print(json.dumps(child_rounds(n, args.rounds, args.threads)))
        return
    builds = {"this build": None} | ({"baseline": args.baseline} if args.baseline else {})
    runs: dict[str, dict[str, list[float]]] = {build: {phase: [] for phase in PHASES} for build in builds}
    for process in range(args.processes):
        order = list(builds) if process % 2 == 0 else list(reversed(builds))
        for build in order:
            for phase, values in child_run(builds[build], n, args.rounds, args.threads).items():
                runs[build][phase] += values
    print_table(runs, n, args.threads)


if __name__ == "__main__":
    main()
