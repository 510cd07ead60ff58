# Child process of the memory test: makes many query calls of every outcome (results,
# compile, evaluation and argument errors) and prints, as JSON, the resident set size at
# checkpoints and the reference counts of the objects the calls were handed.
import ctypes
import json
import os
import sys

import numpy as np

from zelvar import query

PAGE = os.sysconf("SC_PAGE_SIZE")


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                      "fsmblks", "uordblks", "fordblks", "keepcost")]


LIBC = ctypes.CDLL(None)
LIBC.mallinfo2.restype = MallInfo2


def malloc_in_use_bytes():
    """Bytes handed out by the C library's malloc and not freed (C++ new included)."""
    info = LIBC.mallinfo2()
    return info.uordblks + info.hblkhd


class ArrayRefused:
    def __array__(self, *args, **kwargs):
        raise ValueError("no array")


a = np.linspace(-3.0, 3.0, 16)
b = np.linspace(1.0, 2.0, 16)
zero = np.ones(16)
zero[7] = 0.0
p = np.linspace(-3.0, 3.0, 8192)  # from this element count on helpers from the worker pool may join
q = np.linspace(1.0, 2.0, 8192)
q_zero = q.copy()
q_zero[5000] = 0.0
single = np.ones(16, dtype=np.float32)
strided = np.ones(32)[::2]
short = np.ones(15)
huge = np.lib.stride_tricks.as_strided(np.zeros(1), shape=(1 << 40,), strides=(8,))
refused = ArrayRefused()
watched = {"a": a, "b": b, "p": p, "q": q, "single": single, "refused": refused}

# Each call with the outcome it must have. Only the successful ones are cached, and the
# cache keeps every distinct key, so their (expression, names) pairs are a fixed set;
# the texts of failing compilations vary from call to call.
CALLS = [
    ("result", lambda i: query("a * b + 1", a=a, b=b)),
    ("result", lambda i: query("a > b ? a : sqrt(b)", a=a, b=b)),
    ("result", lambda i: query("max(p, q) - min(p, q)", p=p, q=q)),
    ("result", lambda i: query("p < 0 ? p / q : -p", p=p, q=q)),
    ("result", lambda i: query("1 + 2")),
    ("result", lambda i: query(b"a - b", a=a, b=b)),
    ("result", lambda i: query(expr="a + b", a=a, b=b)),
    ("RuntimeError", lambda i: query("a + " + str(i) + " *", a=a)),
    ("RuntimeError", lambda i: query("unknown_" + str(i % 977) + "(a)", a=a)),
    ("RuntimeError", lambda i: query("a\0+" + str(i), a=a)),
    ("RuntimeError", lambda i: query(b"a + \xff", a=a)),
    ("RuntimeError", lambda i: query("a / z", a=a, z=zero)),
    ("RuntimeError", lambda i: query("p / q", p=p, q=q_zero)),
    ("RuntimeError", lambda i: query("a", a=[1.0, 2.0])),
    ("RuntimeError", lambda i: query("a", a=refused)),
    ("RuntimeError", lambda i: query(expr="a", a=refused)),
    ("RuntimeError", lambda i: query("a", a=single)),
    ("RuntimeError", lambda i: query("a", a=strided)),
    ("RuntimeError", lambda i: query("a + b", a=a, b=short)),
    ("UnicodeEncodeError", lambda i: query("a", **{"a\ud800": a})),
    ("TypeError", lambda i: query(None)),
    ("MemoryError", lambda i: query("h + 1", h=huge)),
]


def main():
    total = int(sys.argv[1])
    checkpoints = {int(arg) for arg in sys.argv[2:]}
    before = {name: sys.getrefcount(value) for name, value in watched.items()}
    unexpected = {}
    rss = {}
    heap = {}
    for i in range(total):
        expected, call = CALLS[i % len(CALLS)]
        try:
            call(i)
            outcome = "result"
        except Exception as error:  # every outcome is compared, none is kept
            outcome = type(error).__name__
        if outcome != expected:
            unexpected[f"call {i % len(CALLS)}"] = outcome
        if i + 1 in checkpoints:
            rss[i + 1] = resident_bytes()
            heap[i + 1] = malloc_in_use_bytes()
    after = {name: sys.getrefcount(value) for name, value in watched.items()}
    print(json.dumps({"rss": rss, "heap": heap, "unexpected": unexpected, "refcounts": {"before": before, "after": after}}))


if __name__ == "__main__":
    main()
