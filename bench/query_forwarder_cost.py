"""The cost of the package's documented zelvar.query over the extension's own query, at
one element: batches of calls of each, interleaved round by round in alternating order,
with a second batch of the direct call as the noise floor (its difference from the first).

    .venv/bin/python bench/query_forwarder_cost.py [rounds]
"""

import statistics
import sys
import time

import numpy as np

import zelvar
from zelvar import _zelvar

CALLS = 20_000
a = np.ones(1)
b = np.ones(1)


def batch(query):
    """Nanoseconds per call of query("a*2+b", a=a, b=b) over one batch."""
    start = time.perf_counter_ns()
    for _ in range(CALLS):
        query("a*2+b", a=a, b=b)
    return (time.perf_counter_ns() - start) / CALLS


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 60
    engines = {"direct": _zelvar.query, "direct again": _zelvar.query, "zelvar.query": zelvar.query}
    for query in engines.values():
        batch(query)
    times = {name: [] for name in engines}
    for round_ in range(rounds):
        for name in list(engines)[:: 1 if round_ % 2 == 0 else -1]:
            times[name].append(batch(engines[name]))
    for name, values in times.items():
        print(f"{name:13s} median {statistics.median(values):7.1f} ns per call")
    for name in ("direct again", "zelvar.query"):
        differences = [x - y for x, y in zip(times[name], times["direct"])]
        low, median, high = statistics.quantiles(differences, n=4)
        print(f"{name} - direct: median {median:+6.1f} ns, quartiles {low:+.1f} to {high:+.1f}")


if __name__ == "__main__":
    main()
