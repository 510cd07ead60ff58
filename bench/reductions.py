"""zelvar's reductions against NumPy, numexpr, math.fsum and a plain C read loop, in one
run: each target is a ratio of two engines timed in the same interleaved rounds
(timing.py), printed as one table with its goal and pass or fail, as conventions.py
prints its own.

    .venv/bin/python bench/reductions.py           # full run, about a minute
    .venv/bin/python bench/reductions.py --quick   # smaller sizes and fewer rounds

All cores, unless OMP_NUM_THREADS says otherwise; numexpr gets the same count. The
one-thread rows limit zelvar to one thread; NumPy's sums run on one anyway. Every
result is checked first: zelvar's sum against math.fsum of the same terms, the count
against NumPy's; the exit status is 1 when one disagrees.
"""

from __future__ import annotations

import argparse
import ctypes
import dataclasses
import math
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import conventions  # noqa: E402
import harness  # noqa: E402
import memory  # noqa: E402
import report  # noqa: E402
import suite  # noqa: E402
import timing  # noqa: E402
from conventions import Target  # noqa: E402

COUNT = "a > 0.5 && b < c"
NUMPY_COUNT = "(a > 0.5) & (b < c)"


@dataclasses.dataclass(frozen=True)
class Sizes:
    big: int  # sum(a*b) against the read loop, dot, numexpr
    large: int  # sum(a) against fsum; the count
    one_thread: int


MODES = {
    "full": (Sizes(10**8, 10**7, 10**6), timing.Schedule(rounds=11, target_ns=20_000_000, budget_ns=8_000_000_000)),
    "quick": (Sizes(10**7, 10**6, 10**5), timing.Schedule(rounds=5, target_ns=2_000_000, budget_ns=3_000_000_000)),
}


def targets(sizes: Sizes) -> tuple[Target, ...]:
    big, large, one = (report.format_size(n) for n in (sizes.big, sizes.large, sizes.one_thread))
    return (
        Target(1, '`sum("a*b")` / a C loop reading a and b (≥ 80% of its bandwidth)', big, "big", "zelvar",
               "C read loop", 1 / 0.8),
        Target(2, '`sum("a*b")` / `numpy.dot(a, b)`', big, "big", "zelvar", "numpy dot", 1.0),
        Target(2, '`sum("a*b")` / `numpy.sum(a*b)`', big, "big", "zelvar", "numpy sum", 0.3),
        Target(3, '`sum("a*b")` / numexpr\'s `evaluate("sum(a*b)")`', big, "big", "zelvar", "numexpr", 0.3),
        Target(4, '`sum("a")` / `math.fsum(a)` (≥ 100× faster)', large, "fsum", "zelvar", "fsum", 0.01),
        Target(5, f'`count("{COUNT}")` / `numpy.count_nonzero({NUMPY_COUNT})`', large, "count", "zelvar",
               "numpy", 0.5),
        Target(6, '`sum("a")` / `numpy.sum(a)`, one thread', one, "one thread", "zelvar", "numpy", 2.0),
        *(target for axis in (0, 1) for target in (
            Target(7, f'`sum("a*b", axis={axis})` / `numpy.sum(a*b, axis={axis})`, one thread', AXIS_SIZE, "axis",
                   f"zelvar axis {axis}, one thread", f"numpy axis {axis}", 1.5),
            Target(7, f'`sum("a*b", axis={axis})` / `numpy.sum(a*b, axis={axis})`, all cores', AXIS_SIZE, "axis",
                   f"zelvar axis {axis}", f"numpy axis {axis}", 1.0, strict=True))),
    )


AXIS_SHAPE = (10**4, 10**3)
AXIS_SIZE = "(10^4, 10^3)"


def one_thread(function):
    from threadpoolctl import threadpool_limits

    def limited():
        with threadpool_limits(1):
            return function()
    return limited


def measure_axis(schedule, problems) -> dict:
    """Sums along either axis of a (10^4, 10^3) product, zelvar on one thread and on all
    cores, NumPy on its one, in one set of interleaved rounds."""
    import numpy as np
    import zelvar

    n = AXIS_SHAPE[0] * AXIS_SHAPE[1]
    a, b = (x.reshape(AXIS_SHAPE) for x in suite.make_inputs(n, ("a", "b")).values())
    functions = {}
    for axis in (0, 1):
        terms = a * b
        wanted = [math.fsum(line) for line in (terms.T if axis == 0 else terms)]
        if zelvar.sum("a*b", axis=axis).tolist() != wanted:
            problems.append(f"axis {axis}: zelvar.sum and math.fsum disagree")
        zelvar_sum = (lambda axis: lambda: zelvar.sum("a*b", {"a": a, "b": b}, axis=axis))(axis)
        functions[f"zelvar axis {axis}"] = zelvar_sum
        functions[f"zelvar axis {axis}, one thread"] = one_thread(zelvar_sum)
        functions[f"numpy axis {axis}"] = (lambda axis: lambda: np.sum(a * b, axis=axis))(axis)
    return conventions.timed("axis", functions, {}, schedule, problems)


def build_read_loop(directory: str):
    compiler = os.environ.get("CC") or "cc"
    library = os.path.join(directory, "read_two.so")
    subprocess.run([compiler, "-O3", "-march=native", "-fopenmp", "-shared", "-fPIC",
                    os.path.join(HERE, "read_two.c"), "-o", library], check=True)
    function = ctypes.CDLL(library).read_two  # ctypes releases the GIL during the call
    function.restype = ctypes.c_uint64
    function.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ssize_t]
    return function


def check_sum(group: str, got: float, terms, problems: list[str]) -> None:
    wanted = math.fsum(terms)
    if got != wanted:
        problems.append(f"{group}: zelvar.sum gave {got!r}, math.fsum {wanted!r}")


def measure_big(n: int, numexpr, read_loop, schedule, problems) -> dict:
    import numpy as np
    import zelvar

    a, b = suite.make_inputs(n, ("a", "b")).values()
    check_sum("big", zelvar.sum("a*b"), a * b, problems)
    functions = {
        "zelvar": lambda: zelvar.sum("a*b", {"a": a, "b": b}),
        "C read loop": lambda: read_loop(a.ctypes.data, b.ctypes.data, n),
        "numpy dot": lambda: np.dot(a, b),
        "numpy sum": lambda: np.sum(a * b),
        "numexpr": lambda: numexpr.evaluate("sum(a*b)", local_dict={"a": a, "b": b}),
    }
    return conventions.timed("big", functions, {}, schedule, problems)


def measure_fsum(n: int, schedule, problems) -> dict:
    import zelvar

    (a,) = suite.make_inputs(n, ("a",)).values()
    check_sum("fsum", zelvar.sum("a"), a, problems)
    functions = {"zelvar": lambda: zelvar.sum("a", {"a": a}), "fsum": lambda: math.fsum(a)}
    return conventions.timed("fsum", functions, {}, dataclasses.replace(schedule, min_rounds=3), problems)


def measure_count(n: int, schedule, problems) -> dict:
    import numpy as np
    import zelvar

    a, b, c = suite.make_inputs(n, ("a", "b", "c")).values()
    values = {"a": a, "b": b, "c": c}
    if zelvar.count(COUNT, values) != np.count_nonzero((a > 0.5) & (b < c)):
        problems.append("count: zelvar and NumPy disagree")
    functions = {"zelvar": lambda: zelvar.count(COUNT, values), "numpy": lambda: np.count_nonzero((a > 0.5) & (b < c))}
    return conventions.timed("count", functions, {}, schedule, problems)


def measure_one_thread(n: int, schedule, problems) -> dict:
    import numpy as np
    from threadpoolctl import threadpool_limits
    import zelvar

    (a,) = suite.make_inputs(n, ("a",)).values()
    check_sum("one thread", zelvar.sum("a"), a, problems)
    with threadpool_limits(1):
        functions = {"zelvar": lambda: zelvar.sum("a", {"a": a}), "numpy": lambda: np.sum(a)}
        return conventions.timed("one thread", functions, {}, schedule, problems)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="smaller sizes and fewer rounds, for a smoke run")
    args = parser.parse_args(argv)
    import numexpr
    import numpy

    sizes, schedule = MODES["quick" if args.quick else "full"]
    if harness.cores() > 1:
        schedule = dataclasses.replace(schedule, pause_s=harness.PAUSE_S)
    numexpr.set_num_threads(harness.cores())
    touch = memory.touch_free_memory()
    problems: list[str] = []
    with tempfile.TemporaryDirectory() as directory:
        read_loop = build_read_loop(directory)
        measured = {
            "big": measure_big(sizes.big, numexpr, read_loop, schedule, problems),
            "fsum": measure_fsum(sizes.large, schedule, problems),
            "count": measure_count(sizes.large, schedule, problems),
            "one thread": measure_one_thread(sizes.one_thread, schedule, problems),
            "axis": measure_axis(schedule, problems),
        }
    text, missed = conventions.table(measured, targets(sizes))
    print("\n".join([
        "# zelvar's reductions against NumPy, numexpr, math.fsum and a C read loop", "",
        f"- {harness.cpu_model()}, {harness.cores()} cores; commit {harness.git_commit()}; NumPy "
        f"{numpy.__version__}, numexpr {numexpr.__version__}; threads {harness.cores()}.",
        f"- Medians of up to {schedule.rounds} interleaved rounds, batches of at least "
        f"{schedule.target_ns / 1e6:g} ms. Below 1, zelvar's side is the faster.",
        report.touch_note({"memory_touch": touch}).replace("the harness", "the benchmark"), "", text]))
    return conventions.verdict(missed, problems)


if __name__ == "__main__":
    sys.exit(main())
