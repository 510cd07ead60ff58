"""Interleaved timing of several engines on one computation.

Each engine's call is warmed up first (zelvar and numexpr compile their expression on
the first call, which the caller's checks make), then calibrated to a batch of k calls
lasting at least the target time. A round times one batch of every engine, in an order rotated from round to
round, so slow drifts of the machine (frequency, other load) spread over all engines
alike. Each round yields one time per call (batch time / k); the medians over the
rounds are reported. All engines allocate their result in every call.

Three ways to treat the results (`results`, one of RESULTS):
  dropped   each result is dropped as soon as its call returns, so its allocation and
            release are both timed;
  assigned  each result stays alive until the next call's result replaces it, as
            `r = f()` in a loop keeps it: every call allocates while the previous
            result still exists, which is released after it returns;
  kept      a batch keeps all its results alive until its last call returns; they are
            released after the batch's timer has stopped, so a batch times k fresh
            allocations with no chance to reuse a released one.

Where a round takes long (large arrays, slow engines), fewer rounds run, so that a
measurement stays within the budget, but never fewer than `min_rounds`.

When the engines run threads, a short pause separates batches: an idle thread team
may spin for a while after a call before it sleeps, and those spinning threads would
otherwise take cores away from the next engine's batch.
"""

from __future__ import annotations

import gc
import math
import statistics
import time
from dataclasses import dataclass
from typing import Callable

RESULTS = ("dropped", "assigned", "kept")
WARMUP_CALLS = 3
MAX_CALLS = 1_000_000
clock = time.perf_counter_ns  # the timer of every batch; a module attribute so tests can watch it


@dataclass(frozen=True)
class Schedule:
    rounds: int  # rounds when they fit in the budget
    target_ns: int  # shortest batch
    pause_s: float = 0.0  # before every batch
    budget_ns: int | None = None  # a measurement's rounds should take about this long at most
    min_rounds: int = 3  # the budget never cuts below this many rounds


class WrittenCall:
    """A call as the source text a user writes in a timing loop
    (`query("a*2+b", a=a, b=b)`), with the names it reads. A batch runs it in a loop
    compiled around that text, so that it times the call and nothing else: a wrapper
    would add its own call, and functools.partial with keywords copies them into a new
    dict on every call, which made a*2+b at one element read a fifth to a half slower
    for every engine. Calling the object evaluates the text once."""

    LOOPS = """
def once():
    return {call}

def dropped(calls, clock):
    start = clock()
    for _ in range(calls):
        {call}
    return clock() - start

def assigned(calls, clock):
    start = clock()
    for _ in range(calls):
        result = {call}
    return clock() - start  # the last result is released after the clock is read

def kept(calls, clock):
    results = [None] * calls
    start = clock()
    for index in range(calls):
        results[index] = {call}
    elapsed = clock() - start
    del results  # the release is outside the timed span
    return elapsed
"""

    def __init__(self, call: str, names: dict[str, object]):
        self.call = call
        namespace = dict(names)
        exec(compile(self.LOOPS.format(call=call), f"<timed {call}>", "exec"), namespace)
        self._once = namespace["once"]
        self._loops = {name: namespace[name] for name in RESULTS}

    def __call__(self) -> object:
        return self._once()

    def time(self, calls: int, results: str) -> int:
        return self._loops[results](calls, clock)


def time_batch(function: Callable[[], object], calls: int, results: str = "dropped") -> int:
    """Nanoseconds for `calls` calls, their results treated as `results` says (see the
    module's notes): released at once, each on the next call's return, or all after
    the timer has stopped."""
    if isinstance(function, WrittenCall):
        return function.time(calls, results)
    if results == "dropped":
        start = clock()
        for _ in range(calls):
            function()
        return clock() - start
    if results == "assigned":
        start = clock()
        for _ in range(calls):
            result = function()
        elapsed = clock() - start
        del result  # the last result is released after the clock is read
        return elapsed
    kept = [None] * calls
    start = clock()
    for index in range(calls):
        kept[index] = function()
    elapsed = clock() - start
    del kept  # the release is outside the timed span
    return elapsed


def calls_per_batch(function: Callable[[], object], target_ns: int, results: str = "dropped",
                    max_calls: int = MAX_CALLS) -> tuple[int, int]:
    """Calls per batch so that a batch lasts at least target_ns (at least one call, at
    most max_calls), and the time of the last batch tried.

    The count grows until a measured batch reaches the target. Sizing it from single
    calls would not do: with threads, a call after a pause also pays for waking the
    sleeping team, so single calls overstate the time per call and the batches come
    out far shorter than the target."""
    calls = 1
    while True:
        elapsed = time_batch(function, calls, results)
        if elapsed >= target_ns or calls >= max_calls:
            return calls, elapsed
        estimate = math.ceil(calls * target_ns / max(elapsed, 1))
        calls = min(max_calls, max(2 * calls, estimate))


def rounds_within(schedule: Schedule, round_ns: int) -> int:
    """Rounds to run when one round takes round_ns: all of them if they fit in the
    budget, else as many as fit, but at least min_rounds (or all, if fewer)."""
    if schedule.budget_ns is None:
        return schedule.rounds
    fitting = schedule.budget_ns // max(round_ns, 1)
    return min(schedule.rounds, max(schedule.min_rounds, fitting))


def calibrate(function: Callable[[], object], target_ns: int, results: str = "dropped",
              max_calls: int = MAX_CALLS) -> tuple[int, int]:
    """Warm up, then size the batch (see calls_per_batch). The caller has called the
    function once already (the checks do), so zelvar and numexpr have compiled it; a
    call that alone lasts the target is then both its warm-up and its calibration,
    which spares a further call of seconds at 10^8 elements."""
    first = time_batch(function, 1, results)
    if first >= target_ns:
        return 1, first
    for _ in range(WARMUP_CALLS - 1):
        function()
    return calls_per_batch(function, target_ns, results, max_calls)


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


def interleaved(functions: dict[str, Callable[[], object]], schedule: Schedule, results: str = "dropped",
                max_calls: int = MAX_CALLS) -> dict[str, dict]:
    """Median time per call of each function, measured in interleaved rounds. Every
    function must have been called once before (see calibrate)."""
    names = list(functions)
    calls, round_ns = {}, 0
    for name in names:
        calls[name], elapsed = calibrate(functions[name], schedule.target_ns, results, max_calls)
        round_ns += elapsed + int(schedule.pause_s * 1e9)
    samples: dict[str, list[float]] = {name: [] for name in names}
    gc_was_enabled = gc.isenabled()
    gc.collect()
    gc.disable()
    try:
        for round_index in range(rounds_within(schedule, round_ns)):
            shift = round_index % len(names)
            for name in names[shift:] + names[:shift]:
                if schedule.pause_s:
                    time.sleep(schedule.pause_s)
                samples[name].append(time_batch(functions[name], calls[name], results) / calls[name])
    finally:
        if gc_was_enabled:
            gc.enable()
    return {name: summarise(samples[name], calls[name]) for name in names}
