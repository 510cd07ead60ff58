"""The machine's memory in the benchmark: which sizes fit in the memory available, and
touching most of the free memory once before timing."""

from __future__ import annotations

import time

import numpy as np

ELEMENT = 8  # bytes of a float64
INPUTS = 4  # a, b, c, d exist at every size (suite.make_inputs)
CHECK_ARRAYS = 2  # NumPy's reference and zelvar's result while they are compared
TEMPORARIES = 1  # NumPy's intermediate arrays alive during a call (a*2 in a*2+b)
ENGINES = 3  # counted as if every engine's kept batch were alive at once (zelvar's pool may keep one)
KEPT_BATCH_BYTES = 512 * 2**20  # a kept batch holds at most this many result bytes (and at least one result)
FIT_FRACTION = 0.9  # of MemAvailable that a run may plan to use
ROUND_MANTISSAS = (1, 2, 5)  # a fallback size is one of these times a power of ten
TOUCH_FRACTION = 0.8  # of MemAvailable touched once before timing
TOUCH_CHUNK = 256 * 2**20
PAGE = 4096


def memory_available() -> int | None:
    """MemAvailable from /proc/meminfo, in bytes; None where there is none."""
    try:
        with open("/proc/meminfo") as file:
            for line in file:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def kept_calls(n: int) -> int:
    """Most calls a kept batch may make at n elements, bounded by KEPT_BATCH_BYTES."""
    return max(1, KEPT_BATCH_BYTES // (ELEMENT * n))


def needed(n: int) -> int:
    """Bytes a run at n elements needs at most: the inputs, the checked arrays, NumPy's
    temporaries and a kept batch of results per engine. The probe's outputs (three
    preallocated, one fresh, one reference) fit in the same bound."""
    arrays = INPUTS + CHECK_ARRAYS + TEMPORARIES + ENGINES * kept_calls(n)
    return ELEMENT * n * arrays


def fit_sizes(sizes: list[int], available: int | None, need=needed) -> dict[int, int | None]:
    """Each wanted size, mapped to itself if `need` of it (bytes; the harness's runs by
    default) fits in FIT_FRACTION of `available`.
    The sizes that do not fit map to the largest round size that does (1, 2 or 5
    times a power of ten) when that lies above every fitting wanted size, else to
    None (dropped). Unknown available memory: everything fits."""
    if available is None:
        return {n: n for n in sizes}
    budget = FIT_FRACTION * available
    fitting = [n for n in sizes if need(n) <= budget]
    largest = max(sizes)
    candidates = [m * 10**e for e in range(len(str(largest))) for m in ROUND_MANTISSAS]
    fallback = max((n for n in candidates if n < largest and need(n) <= budget), default=None)
    if fallback is not None and fallback <= max(fitting, default=0):
        fallback = None
    return {n: (n if n in fitting else fallback) for n in sizes}


def touch_free_memory(fraction: float = TOUCH_FRACTION, chunk: int = TOUCH_CHUNK) -> dict:
    """Write to every page of `fraction` of the available memory, then free it.

    A virtual machine backs guest memory at its first touch, which costs tens of ns
    per page; once touched, the host keeps the backing after the guest frees it. So
    fresh arrays later fault in at the cost they have on real hardware. All chunks
    stay alive until the end, since a freed chunk's pages would be reused by the next.
    Touching stops early when the memory available falls below what it should leave
    free (other processes allocating meanwhile)."""
    available = memory_available()
    if available is None:
        return {"touched_bytes": 0, "seconds": 0.0, "available_bytes": None}
    goal, reserve = int(fraction * available), int((1 - fraction) * available)
    started, chunks, touched = time.perf_counter(), [], 0
    while touched < goal and (memory_available() or 0) - chunk > reserve:
        block = np.empty(min(chunk, goal - touched), dtype=np.uint8)
        block[::PAGE] = 1
        chunks.append(block)
        touched += block.size
    del chunks
    return {"touched_bytes": touched, "seconds": time.perf_counter() - started, "available_bytes": available}
