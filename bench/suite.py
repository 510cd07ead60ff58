"""The benchmark suite: each expression in zelvar, NumPy and numexpr form, the inputs,
and the check that zelvar's result is the value NumPy computes.

Every case names the variables it reads, so each engine gets exactly those arrays.
The NumPy side is the code a NumPy user would write for the same computation; for
arithmetic, square roots, comparisons, selections and minima it performs the same
IEEE operations in the same order as zelvar, so the two results must agree in every
bit. NumPy computes exp and pow with its own vectorised routines rather than the C
library that zelvar calls, and those differ from the C library by an ulp on some
elements. For such cases (`libm` set) an element where NumPy and zelvar disagree is
accepted only when zelvar's value is bit for bit the C library's (Python's math
module calls the same C library functions).
"""

from __future__ import annotations

import functools
import math
from dataclasses import dataclass
from typing import Callable

import numpy as np

SEED = 20240611
LOW, HIGH = 0.01, 1.0  # inputs are uniform in [LOW, HIGH): positive, below 1, no zeros
VARIABLES = ("a", "b", "c", "d")

# Differing elements whose C-library value is recomputed in Python, at most.
LIBM_CHECK_LIMIT = 50_000
# numexpr evaluates the transcendental functions its own way too; its result is
# only checked against NumPy's with this tolerance, to catch a wrong translation.
NUMEXPR_ULP_TOLERANCE = 4


@dataclass(frozen=True)
class Case:
    expr: str  # zelvar text, also the case's label
    group: str  # memory, compute, division, comparison, minimum, conditional
    inputs: tuple[str, ...]
    numpy_source: str  # the NumPy code, an expression over the inputs and np
    numexpr: str | None  # None: numexpr cannot express it
    libm: Callable[..., float] | None = None  # scalar C-library reference, see above

    @property
    def bytes_per_element(self) -> int:
        """Bytes each element reads from the inputs and writes to the output."""
        return 8 * (len(self.inputs) + 1)

    @functools.cached_property
    def numpy(self) -> Callable[..., np.ndarray]:
        """The NumPy code as a function: keyword arrays -> float64 result."""
        return eval(f"lambda {', '.join(self.inputs)}: {self.numpy_source}", {"np": np})


CASES: tuple[Case, ...] = (
    Case("a*2+b", "memory", ("a", "b"), "a * 2 + b", "a*2+b"),
    Case("a+b+c+d", "memory", ("a", "b", "c", "d"), "a + b + c + d", "a+b+c+d"),
    Case("sin(a)+cos(b)", "compute", ("a", "b"), "np.sin(a) + np.cos(b)", "sin(a)+cos(b)",
         libm=lambda a, b: math.sin(a) + math.cos(b)),
    Case("sqrt(a*a+b*b)", "compute", ("a", "b"), "np.sqrt(a * a + b * b)", "sqrt(a*a+b*b)"),
    Case("exp(-a*a)", "compute", ("a",), "np.exp(-a * a)", "exp(-a*a)",
         libm=lambda a: math.exp(-a * a)),
    # numexpr's optimiser turns a**2.5 into a*a*sqrt(a): faster, and within a few ulp.
    Case("pow(a, 2.5)", "compute", ("a",), "a ** 2.5", "a**2.5",
         libm=lambda a: math.pow(a, 2.5)),
    Case("a/(b+1)", "division", ("a", "b"), "a / (b + 1)", "a/(b+1)"),
    Case("(a < b) & (b < c)", "comparison", ("a", "b", "c"),
         "((a < b) & (b < c)).astype(np.float64)", "where((a < b) & (b < c), 1.0, 0.0)"),
    Case("min(a, b, c)", "minimum", ("a", "b", "c"), "np.minimum(np.minimum(a, b), c)", None),
    Case("a > 0.5 ? a : -a", "conditional", ("a",), "np.where(a > 0.5, a, -a)", "where(a > 0.5, a, -a)"),
    Case("a > b && b > c", "conditional", ("a", "b", "c"),
         "((a > b) & (b > c)).astype(np.float64)", "where((a > b) & (b > c), 1.0, 0.0)"),
)

MEMORY_BOUND = tuple(case for case in CASES if case.group == "memory")


def make_inputs(n: int, names: tuple[str, ...] = VARIABLES) -> dict[str, np.ndarray]:
    """Fresh arrays of n elements named `names` (a, b, c, d, or the first few of them);
    the same values for the same n and name in every run."""
    rng = np.random.default_rng([SEED, n])
    return {name: rng.uniform(LOW, HIGH, n) for name in names}


def differing(x: np.ndarray, y: np.ndarray) -> np.ndarray:
    """Indices where x and y differ in their bits; a NaN matches any NaN, so NaN
    payloads and signs do not count, but +0.0 and -0.0 do."""
    same = x.view(np.uint64) == y.view(np.uint64)
    same |= np.isnan(x) & np.isnan(y)
    return np.flatnonzero(~same)


def ulp_distance(x: np.ndarray, y: np.ndarray) -> np.ndarray:
    """Steps between x and y along the ordered doubles, element by element, as
    uint64: -0.0 and +0.0 are one step apart (meaningless where either is NaN)."""
    def ordered(v):
        bits = v.view(np.int64)
        # Negative doubles count downwards from -1 (which is -0.0).
        return (bits ^ ((bits >> 63) & np.int64(0x7FFF_FFFF_FFFF_FFFF))).view(np.uint64)
    delta = ordered(x) - ordered(y)  # modulo 2**64
    return np.minimum(delta, np.uint64(0) - delta)


def _describe(index: int, got: float, want: float) -> str:
    return f"element {index}: {got!r} != {want!r}"


def check_zelvar(case: Case, inputs: dict[str, np.ndarray], got: np.ndarray, want: np.ndarray) -> dict:
    """Verdict on zelvar's result `got` against NumPy's `want`.

    status "bitwise": the same bits (NaN matches NaN). "libm": only elements where
    NumPy's own exp/pow differ, and zelvar has the C library's value there.
    "MISMATCH": anything else, with the first offending element described.
    """
    if got.shape != want.shape or got.dtype != np.float64 or want.dtype != np.float64:
        return {"status": "MISMATCH",
                "detail": f"shape/dtype {got.shape} {got.dtype} vs {want.shape} {want.dtype}"}
    bad = differing(got, want)
    if bad.size == 0:
        return {"status": "bitwise"}
    if case.libm is None:
        first = int(bad[0])
        return {"status": "MISMATCH", "differing": int(bad.size),
                "detail": _describe(first, float(got[first]), float(want[first]))}
    checked = bad
    if bad.size > LIBM_CHECK_LIMIT:
        checked = bad[np.linspace(0, bad.size - 1, LIBM_CHECK_LIMIT).astype(np.intp)]
    columns = [inputs[name][checked].tolist() for name in case.inputs]
    reference = np.array([case.libm(*values) for values in zip(*columns)], dtype=np.float64)
    wrong = differing(got[checked], reference)
    if wrong.size:
        first = int(checked[wrong[0]])
        return {"status": "MISMATCH", "differing": int(bad.size),
                "detail": _describe(first, float(got[first]), float(reference[wrong[0]])) + " (C library value)"}
    return {"status": "libm", "differing": int(bad.size), "fraction": bad.size / got.size,
            "numpy_max_ulp": int(ulp_distance(got[bad], want[bad]).max()), "libm_checked": int(checked.size)}


def check_numexpr(got: np.ndarray, want: np.ndarray) -> dict:
    """numexpr's result against NumPy's: equal up to NUMEXPR_ULP_TOLERANCE ulp."""
    if got.shape != want.shape or got.dtype != np.float64:
        return {"status": "MISMATCH", "detail": f"shape/dtype {got.shape} {got.dtype}"}
    bad = differing(got, want)
    if bad.size == 0:
        return {"status": "bitwise"}
    ulps = ulp_distance(got[bad], want[bad])
    nan_disagrees = np.isnan(got[bad]) != np.isnan(want[bad])
    worst = int(ulps.max())
    if nan_disagrees.any() or worst > NUMEXPR_ULP_TOLERANCE:
        first = int(bad[np.argmax(ulps)])
        return {"status": "MISMATCH", "differing": int(bad.size),
                "detail": _describe(first, float(got[first]), float(want[first]))}
    return {"status": "close", "differing": int(bad.size), "max_ulp": worst}
