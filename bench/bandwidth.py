"""Streaming-bandwidth probe: the triad out = a + 3.0*b over warm arrays.

Bytes moved are counted as 3 x 8 per element: two inputs read, one output written.
That is the STREAM convention and the same count used for the engines' bandwidth
(inputs plus output). An ordinary store first reads the line it writes into
(write-allocate), so the memory bus actually carries 4 x 8 bytes per element; the
report gives that figure too.

The variants run interleaved at the same thread count:
  c-openmp     triad.c, a plain C loop on an OpenMP team, compiled here with the C
               compiler (cc, or $CC) into a preallocated, warm output; skipped when
               there is no compiler;
  numexpr-out  numexpr.evaluate("a + 3.0*b", out=out), preallocated, warm output;
  numpy-chunks NumPy ufuncs into a preallocated output, the range split among a
               pool of Python threads (ufuncs release the GIL), each thread working
               through cache-sized chunks with its own temporary;
  numexpr-new  numexpr without out=: a fresh output each call, as every engine in the
               suite has to allocate. The gap to numexpr-out is the cost of a new
               output array (page faults and zeroing of fresh pages).
The streaming limit is the fastest of the preallocated variants.
"""

from __future__ import annotations

import ctypes
import os
import shutil
import subprocess
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import timing

SCALE = 3.0
BYTES_PER_ELEMENT = 3 * 8
WRITE_ALLOCATE_BYTES_PER_ELEMENT = 4 * 8
CHUNK = 131_072  # elements per ufunc call in numpy-chunks: 1 MiB per operand
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "triad.c")
PREALLOCATED = ("c-openmp", "numexpr-out", "numpy-chunks")


def build_c_triad(directory: str):
    """Compile triad.c into `directory`; the loaded function, or None with the reason."""
    compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        return None, "no C compiler"
    library = os.path.join(directory, "triad.so")
    command = [compiler, "-O3", "-march=native", "-fopenmp", "-ffp-contract=off", "-shared", "-fPIC",
               SOURCE, "-o", library]
    built = subprocess.run(command, capture_output=True, text=True)
    if built.returncode != 0:
        return None, f"{' '.join(command)} failed: {built.stderr.strip()[:300]}"
    function = ctypes.CDLL(library).triad  # ctypes releases the GIL during the call
    function.restype = None
    function.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_double, ctypes.c_ssize_t]
    return function, None


class ChunkedTriad:
    """out = a + SCALE*b with NumPy, split over `threads` Python threads."""

    def __init__(self, a: np.ndarray, b: np.ndarray, out: np.ndarray, threads: int, chunk: int = CHUNK):
        self.a, self.b, self.out, self.chunk = a, b, out, chunk
        n = a.size
        bounds = np.linspace(0, n, threads + 1).astype(np.int64)
        self.ranges = [(int(lo), int(hi)) for lo, hi in zip(bounds[:-1], bounds[1:]) if hi > lo]
        self.pool = ThreadPoolExecutor(max_workers=threads) if threads > 1 else None
        self.scratch = [np.empty(chunk) for _ in self.ranges]

    def _part(self, index: int) -> None:
        lo, hi = self.ranges[index]
        tmp = self.scratch[index]
        a, b, out, chunk = self.a, self.b, self.out, self.chunk
        for start in range(lo, hi, chunk):
            stop = min(start + chunk, hi)
            t = tmp[: stop - start]
            np.multiply(b[start:stop], SCALE, out=t)
            np.add(a[start:stop], t, out=out[start:stop])

    def __call__(self) -> None:
        if self.pool is None:
            self._part(0)
        else:
            list(self.pool.map(self._part, range(len(self.ranges))))

    def close(self) -> None:
        if self.pool is not None:
            self.pool.shutdown()


def probe(numexpr, a: np.ndarray, b: np.ndarray, threads: int, schedule: timing.Schedule,
          build_directory: str) -> dict:
    """Time the triad variants; bandwidths in bytes per second (3 x 8 per element)."""
    n = a.size
    outputs = {name: np.empty(n) for name in PREALLOCATED}
    local = {"a": a, "b": b}
    chunked = ChunkedTriad(a, b, outputs["numpy-chunks"], threads)
    c_triad, c_skipped = build_c_triad(build_directory)
    functions = {}
    if c_triad is not None:
        pointers = (outputs["c-openmp"].ctypes.data, a.ctypes.data, b.ctypes.data)
        functions["c-openmp"] = lambda: c_triad(*pointers, SCALE, n)
    functions["numexpr-out"] = lambda: numexpr.evaluate("a + 3.0*b", local_dict=local, out=outputs["numexpr-out"])
    functions["numpy-chunks"] = chunked
    functions["numexpr-new"] = lambda: numexpr.evaluate("a + 3.0*b", local_dict=local)
    try:
        # Touch the outputs once so that no page fault is timed for them.
        for function in functions.values():
            function()
        want = a + SCALE * b
        checks = {name: bool(np.array_equal(outputs[name], want)) for name in functions if name in outputs}
        checks["numexpr-new"] = bool(np.array_equal(functions["numexpr-new"](), want))
        stats = timing.interleaved(functions, schedule)
    finally:
        chunked.close()
    variants = {}
    for name, entry in stats.items():
        seconds = entry["median_ns"] * 1e-9
        variants[name] = dict(entry, bandwidth=BYTES_PER_ELEMENT * n / seconds,
                              correct=checks[name])
    best = max((name for name in PREALLOCATED if name in variants), key=lambda name: variants[name]["bandwidth"])
    return {
        "n": n,
        "skipped": {"c-openmp": c_skipped} if c_skipped else {},
        "threads": threads,
        "bytes_per_element": BYTES_PER_ELEMENT,
        "variants": variants,
        "limit_variant": best,
        "limit_bandwidth": variants[best]["bandwidth"],
        "limit_bandwidth_write_allocate":
            variants[best]["bandwidth"] * WRITE_ALLOCATE_BYTES_PER_ELEMENT / BYTES_PER_ELEMENT,
    }
