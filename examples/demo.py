"""zelvar demonstration: a few expressions over a million elements.

For each expression the script evaluates it with zelvar and with the plain NumPy
code one would write instead, checks that both give the same result bit for bit
(NaN where the other has NaN), and prints the first values, the median time of each
over several runs (zelvar's and NumPy's alternating, so that a passing disturbance
falls on both) and how many times faster (or slower) zelvar was. Medians, unlike
best times, do not swing with one lucky run. It exits with status 1 when a result
disagrees.

Run it with `make demo`, or directly: python examples/demo.py [--elements N] [--runs R]
"""

import argparse
import os
import statistics
import sys
import time

import numpy as np

try:
    from zelvar import query
except ImportError as error:
    sys.exit(f"zelvar is not installed in this Python ({error}); `make demo` builds and installs it.")

SEED = 20240611
HEAD = 4  # values shown per result


def numpy_min3(a, b, c):
    return np.minimum(np.minimum(a, b), c)


# (zelvar expression, the NumPy equivalent). The NumPy side does the same IEEE
# operations in the same order, so the two results must agree in every bit.
CASES = [
    ("a*2+b", lambda a, b, c: a * 2 + b),
    ("sqrt(a*a+b*b)", lambda a, b, c: np.sqrt(a * a + b * b)),
    ("sin(a)+cos(b)", lambda a, b, c: np.sin(a) + np.cos(b)),
    ("a > 0.5 ? a : -a", lambda a, b, c: np.where(a > 0.5, a, -a)),
    ("min(a, b, c)", numpy_min3),
    ("a < 0.25 || b > 0.75", lambda a, b, c: np.logical_or(a < 0.25, b > 0.75).astype(np.float64)),
]


def median_times(functions, runs):
    """Each function's result and its median wall-clock time over `runs` calls, after
    one untimed warm-up call each; the functions take turns within every run."""
    results = [function() for function in functions]
    times = [[] for _ in functions]
    for _ in range(runs):
        for function, samples in zip(functions, times):
            start = time.perf_counter()
            function()
            samples.append(time.perf_counter() - start)
    return results, [statistics.median(samples) for samples in times]


def same_bits(x, y):
    """True when x and y have the same shape and every element has the same bits,
    except that a NaN matches any NaN (payloads and signs of NaNs may differ)."""
    if x.shape != y.shape or x.dtype != np.float64 or y.dtype != np.float64:
        return False
    equal = x.view(np.uint64) == y.view(np.uint64)
    equal |= np.isnan(x) & np.isnan(y)
    return bool(equal.all())


def format_time(seconds):
    if seconds < 1e-3:
        return f"{seconds * 1e6:8.1f} us"
    return f"{seconds * 1e3:8.1f} ms"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--elements", type=int, default=1_000_000,
                        help="elements per array (default 1,000,000)")
    parser.add_argument("--runs", type=int, default=9,
                        help="timed runs per expression; the median counts (default 9)")
    args = parser.parse_args(argv)
    if args.elements < 1 or args.runs < 1:
        parser.error("--elements and --runs must be at least 1")

    rng = np.random.default_rng(SEED)
    arrays = {name: rng.random(args.elements) for name in ("a", "b", "c")}
    threads = os.environ.get("OMP_NUM_THREADS", f"OpenMP default, {os.cpu_count()} CPUs")
    print(f"zelvar demo: {args.elements:,} float64 elements per array (seed {SEED}), threads: {threads}")
    print(f"times are medians of {args.runs} runs after one warm-up run, zelvar and NumPy taking turns\n")

    failures = []
    for expression, numpy_version in CASES:
        (ours, theirs), (our_time, their_time) = median_times(
            [lambda: query(expression, **arrays), lambda: numpy_version(**arrays)], args.runs)
        agree = same_bits(ours, theirs)
        if not agree:
            failures.append(expression)

        head = np.array2string(ours[:HEAD], precision=6, separator=", ")
        print(f"{expression}")
        print(f"  first values  {head}{' ...' if ours.size > HEAD else ''}")
        print(f"  zelvar        {format_time(our_time)}")
        ratio = their_time / max(our_time, 1e-9)
        verdict = f"zelvar {ratio:.1f}x faster" if ratio >= 1 else f"zelvar {1 / ratio:.1f}x slower"
        print(f"  numpy         {format_time(their_time)}   {verdict}")
        print(f"  results       {'identical' if agree else 'DIFFERENT'}\n")

    if failures:
        print("results differ from NumPy for: " + ", ".join(failures))
        return 1
    print(f"all {len(CASES)} results are identical to NumPy's")
    return 0


if __name__ == "__main__":
    sys.exit(main())
