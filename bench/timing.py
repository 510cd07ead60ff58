"""Interleaved timing of several engines on one computation.

Each engine's call is warmed up first (zelvar and numexpr compile their expression on
the first call), then calibrated to a batch of k calls lasting at least the target
time. A round times one batch of every engine, in an order rotated from round to
round, so slow drifts of the machine (frequency, other load) spread over all engines
alike. Each round yields one time per call (batch time / k); the medians over the
rounds are reported. All engines allocate their result in every call, and the result
is dropped right away, so allocation and release are timed for all of them.

When the engines run threads, a short pause separates batches: an OpenMP team spins
for a while after its parallel region before it sleeps, and those spinning threads
would otherwise take cores away from the next engine's batch.
"""

from __future__ import annotations

import gc
import math
import statistics
import time
from typing import Callable

WARMUP_CALLS = 3


def _time_calls(function: Callable[[], object], calls: int) -> int:
    start = time.perf_counter_ns()
    for _ in range(calls):
        function()
    return time.perf_counter_ns() - start


def calls_per_batch(function: Callable[[], object], target_ns: int, max_calls: int = 1_000_000) -> int:
    """Calls per batch so that a batch lasts at least target_ns (at least one call).

    The count grows until a measured batch reaches the target. Sizing it from single
    calls would not do: with threads, a call after a pause also pays for waking the
    sleeping team, so single calls overstate the time per call and the batches come
    out far shorter than the target."""
    calls = 1
    while calls < max_calls:
        elapsed = _time_calls(function, calls)
        if elapsed >= target_ns:
            break
        estimate = math.ceil(calls * target_ns / max(elapsed, 1))
        calls = min(max_calls, max(2 * calls, estimate))
    return calls


def summarise(per_call_ns: list[float], calls: int) -> dict:
    ordered = sorted(per_call_ns)
    quartiles = statistics.quantiles(ordered, n=4) if len(ordered) > 1 else [ordered[0]] * 3
    return {
        "median_ns": statistics.median(ordered),
        "min_ns": ordered[0],
        "p25_ns": quartiles[0],
        "p75_ns": quartiles[2],
        "rounds": len(ordered),
        "calls_per_round": calls,
    }


def interleaved(functions: dict[str, Callable[[], object]], rounds: int, target_ns: int,
                pause_s: float = 0.0) -> dict[str, dict]:
    """Median time per call of each function, measured in interleaved rounds."""
    names = list(functions)
    for name in names:
        for _ in range(WARMUP_CALLS):
            functions[name]()
    calls = {name: calls_per_batch(functions[name], target_ns) for name in names}
    samples: dict[str, list[float]] = {name: [] for name in names}
    gc_was_enabled = gc.isenabled()
    gc.collect()
    gc.disable()
    try:
        for round_index in range(rounds):
            shift = round_index % len(names)
            for name in names[shift:] + names[:shift]:
                if pause_s:
                    time.sleep(pause_s)
                elapsed = _time_calls(functions[name], calls[name])
                samples[name].append(elapsed / calls[name])
    finally:
        if gc_was_enabled:
            gc.enable()
    return {name: summarise(samples[name], calls[name]) for name in names}
