# zelvar.sum, min, max, count, any and all: the sum against math.fsum and exact
# fractions on adversarial data, the same bits on any thread count, the special values;
# the other reductions against NumPy; their errors; the reductions along axes (each
# output's sum against math.fsum, shapes, dtypes and values against NumPy, NumPy's axis
# errors); and the lazy Dask forms, equal to the one-call results for any chunking.
import inspect
import math
import struct
import subprocess
import sys
from fractions import Fraction

import numpy as np
import pytest
from platform_facts import DIRECTED_ROUNDING
from threadpoolctl import threadpool_limits

import zelvar

rng = np.random.default_rng(20261219)
TINY = 5e-324  # the smallest subnormal
MAX = 1.7976931348623157e308  # the largest double, 2**1024 - 2**971


def spread_over_all_exponents(n, seed):
    """n doubles of random signs and mantissas, with exponents all over the range."""
    generator = np.random.default_rng(seed)
    mantissas = generator.uniform(1.0, 2.0, n) * generator.choice([-1.0, 1.0], n)
    return np.ldexp(mantissas, generator.integers(-1074, 1000, n))


def cancelling(n, seed):
    """Pairs x and -x at every scale with small values between them: the exact sum is
    the small values', which a float sum in any order loses."""
    generator = np.random.default_rng(seed)
    large = np.ldexp(generator.uniform(1, 2, n // 2), generator.integers(0, 1000, n // 2))
    values = np.concatenate([large, -large, generator.uniform(-1, 1, 7)])
    generator.shuffle(values)
    return values


ADVERSARIAL = {
    "huge cancellation": [1e308, 1.0, -1e308],
    "cancellation at both ends": [1e308, 1e-308, -1e308, 5e-324],
    "powers of two": [2.0**k * (-1) ** k for k in range(-1074, 1024, 3)],
    "subnormals": [TINY * k for k in range(1, 2000)] + [-TINY * 3],
    "subnormal result": [2.0**-1022, -(2.0**-1022) + TINY, TINY],
    "tie to even, down": [1.0, 2.0**-53],
    "tie to even, up": [1.0 + 2.0**-52, 2.0**-53],
    "just above a tie": [1.0, 2.0**-53, 2.0**-150],
    "just below a tie": [1.0, 2.0**-53, -(2.0**-150)],
    "tie far apart": [2.0**1000, 2.0**947, 2.0**-1000],
    "largest finite": [1.7976931348623157e308, -1e292, 1e292],
    "exact zero": [0.1, 0.2, -0.3, -0.1, -0.2, 0.3],
    "negative zeros": [-0.0, -0.0],
    "mixed zeros": [-0.0, 0.0],
    "one negative zero": [-0.0],
    "empty": [],
    **{f"all exponents, seed {seed}": spread_over_all_exponents(5000, seed) for seed in range(6)},
    **{f"cancelling, seed {seed}": cancelling(20000, seed) for seed in range(6)},
    "random products": list(rng.random(100_000) * rng.random(100_000)),
}


def bits(value):
    return struct.pack("<d", value).hex()


@pytest.mark.parametrize("values", ADVERSARIAL.values(), ids=ADVERSARIAL.keys())
def test_sum_is_math_fsum_bit_for_bit(values):
    a = np.array(values, dtype=np.float64)
    assert bits(zelvar.sum("a")) == bits(math.fsum(values))


@pytest.mark.parametrize("seed", range(40))
def test_small_sums_are_the_exact_fraction_rounded_once(seed):
    generator = np.random.default_rng(seed)
    values = np.ldexp(generator.uniform(-2, 2, 9), generator.integers(-60, 60, 9))
    exact = sum(map(Fraction, values), Fraction(0))
    assert zelvar.sum("a", {"a": values}) == float(exact)  # float(Fraction) rounds to nearest, ties to even


def test_the_sum_is_exact_over_the_computed_values_of_any_layout_and_dtype():
    a = rng.uniform(-1, 1, (300, 700))
    b = rng.integers(-(2**40), 2**40, 700)
    # The terms are computed as evaluate computes them, then summed exactly.
    terms = zelvar.evaluate("a*b + 1/3", {"a": a.T.T[:, ::-1], "b": b})
    assert zelvar.sum("a*b + 1/3", {"a": a.T.T[:, ::-1], "b": b}) == math.fsum(terms.ravel())
    assert zelvar.sum("x", {"x": a.astype(np.float32)}) == math.fsum(a.astype(np.float32).astype(np.float64).ravel())


def test_the_same_bits_on_any_thread_count():
    values = np.concatenate([cancelling(300_000, 1), spread_over_all_exponents(300_000, 2), rng.random(400_000)])
    rng.shuffle(values)
    wanted = bits(math.fsum(values))
    for threads in (1, 2, 7, 16):
        with threadpool_limits(threads):
            assert bits(zelvar.sum("v", {"v": values})) == wanted, threads
            assert bits(zelvar.sum("v * 3 - 1", {"v": values})) == bits(math.fsum(values * 3 - 1)), threads


ROUNDING_CHILD = """
import ctypes, math, sys
import numpy as np
import zelvar
libm = ctypes.CDLL("libm.so.6")
rng = np.random.default_rng(3)
values = [rng.random(100_000) * rng.random(100_000),
          np.ldexp(rng.uniform(1, 2, 50_000) * rng.choice([-1, 1], 50_000), rng.integers(-1074, 1000, 50_000))]
for mode in MODES:  # upward, downward, toward zero
    assert libm.fesetround(mode) == 0, mode
    sums = [zelvar.sum("v", {"v": v}) for v in values]
    kept = libm.fegetround()
    libm.fesetround(0)
    assert sums == [math.fsum(v) for v in values], (mode, sums)
    assert kept == mode, kept
print("ok")
"""


def test_the_sum_is_exact_in_every_rounding_mode(tmp_path):
    # The terms are the caller's (here the values themselves); their sum is exact and
    # correctly rounded to nearest whatever mode the caller set, which it keeps.
    program = f"MODES = {DIRECTED_ROUNDING!r}\n" + ROUNDING_CHILD
    child = subprocess.run([sys.executable, "-c", program], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert child.returncode == 0 and child.stdout.strip() == "ok", child.stderr


@pytest.mark.parametrize(
    "values, expected",
    [
        ([1.0, np.nan, 2.0], "nan"),
        ([np.inf, -np.inf], "nan"),
        ([np.inf, 1.0, np.inf], "inf"),
        ([-np.inf, 1e308], "-inf"),
        ([np.inf, np.nan], "nan"),
        ([1.7976931348623157e308, 1e292], "inf"),  # math.fsum raises OverflowError here
        ([-1.7976931348623157e308, -1e308, 1e307], "-inf"),
        ([MAX, 2.0**970], "inf"),  # half an ulp above MAX: the tie rounds to the even 2**1024
        ([MAX, 2.0**970 - 2.0**918], "1.7976931348623157e+308"),  # just below the tie
    ],
)
def test_sum_of_special_values(values, expected):
    assert repr(zelvar.sum("a", {"a": np.array(values)})) == expected


def test_sum_overflows_where_fsum_raises():
    with pytest.raises(OverflowError):
        math.fsum([1.7976931348623157e308, 1e292])


A = np.array([[3.0, -0.0, 0.5], [-2.5, 0.0, 7.0]])
WITH_NAN = np.array([1.0, np.nan, -3.0])
ZEROS = np.array([0.0, -0.0, 0.0])


@pytest.mark.parametrize(
    "expr, values",
    [
        ("a", {"a": A}),
        ("a * k", {"a": A, "k": -1}),
        ("a + b", {"a": A, "b": np.array([[1], [2]], dtype=np.int16)}),
        ("a", {"a": WITH_NAN}),
        ("a > 0", {"a": WITH_NAN}),
        ("a", {"a": np.arange(12, dtype=np.uint8).reshape(3, 4).T}),
        ("a", {"a": np.array(2.5)}),
        ("a - 0.5", {"a": np.array([True, False, True])}),
        ("2", {}),
    ],
)
def test_min_max_count_any_all_agree_with_numpy(expr, values):
    terms = zelvar.evaluate(expr, values)
    for reduction, numpy_reduction in [("min", np.min), ("max", np.max)]:
        got = getattr(zelvar, reduction)(expr, values)
        assert type(got) is float and repr(got) == repr(float(numpy_reduction(terms))), reduction
    truth = terms != 0
    assert (zelvar.count(expr, values), zelvar.any(expr, values), zelvar.all(expr, values)) == (
        int(np.count_nonzero(truth)),
        bool(truth.any()),
        bool(truth.all()),
    )


def test_min_and_max_order_the_zeros_and_ignore_the_order_of_elements():
    for order in (ZEROS, ZEROS[::-1]):
        assert bits(zelvar.min("z", {"z": order})) == bits(-0.0)
        assert bits(zelvar.max("z", {"z": order})) == bits(0.0)
    assert math.isnan(zelvar.max("a", {"a": np.concatenate([[np.nan], np.arange(10000.0)])}))


def test_reductions_of_no_elements():
    empty = {"a": np.empty((0, 3))}
    assert (zelvar.sum("a", empty), zelvar.count("a", empty), zelvar.any("a", empty), zelvar.all("a", empty)) == (
        0.0,
        0,
        False,
        True,
    )
    for reduction, operation in (("min", "minimum"), ("max", "maximum")):
        with pytest.raises(ValueError, match=f"^zero-size array to reduction operation {operation} which has no identity$"):
            getattr(zelvar, reduction)("a", empty)


@pytest.mark.parametrize("reduction", ["sum", "min", "max", "count", "any", "all"])
def test_errors(reduction):
    function = getattr(zelvar, reduction)
    a = np.ones(100_000)
    a[77_777] = 0.0
    with pytest.raises(RuntimeError, match="^Division by zero$"):
        function("1 / a")
    with pytest.raises(RuntimeError, match="Expression failed to compile"):
        function("a +")
    with pytest.raises(TypeError, match="'s'"):
        function("s", {"s": np.array(["x"])})
    with pytest.raises(ValueError, match="broadcast"):
        function("a + b", {"a": np.ones(3), "b": np.ones(4)})
    with pytest.raises(ValueError, match="'X' and 'x' stand for different values"):
        function("X - x", {"x": a, "X": a + 1})
    huge = {"a": np.broadcast_to(np.ones(1), (2**32, 1)), "b": np.broadcast_to(np.ones(1), (2**32,))}
    with pytest.raises(ValueError, match="broadcast dimensions too large"):
        function("a * b == 0", huge)


def test_the_caller_frame_and_the_documentation():
    total = 0.25
    assert zelvar.sum("total * 4") == 1.0
    assert str(inspect.signature(zelvar.sum)) == "(expr, local_dict=None, global_dict=None, *, axis=None, keepdims=False)"
    assert "math.fsum" in inspect.getdoc(zelvar.sum)
    assert zelvar.sum.__module__ == "zelvar._zelvar_arrays"


def fsum_along(values, axis):
    """math.fsum of each output element's values, in NumPy's result shape for axis."""
    axes = sorted({d % values.ndim for d in np.atleast_1d(axis).tolist()})
    kept = [d for d in range(values.ndim) if d not in axes]
    outputs = [values.shape[d] for d in kept]
    rows = np.transpose(values, kept + axes).reshape(math.prod(outputs), math.prod(values.shape[d] for d in axes))
    return np.array([math.fsum(row) for row in rows]).reshape(outputs)


def mixed_scales(shape, seed):
    """Values of one scale, and in the first half of the elements also values of every
    exponent, so that some tiles of a reduction share one extraction and others not."""
    generator = np.random.default_rng(seed)
    values = generator.uniform(-1, 1, shape)
    flat = values.reshape(-1)
    spots = generator.choice(flat.size // 2, size=max(1, flat.size // 50), replace=False)
    flat[spots] = spread_over_all_exponents(spots.size, seed)
    return values


# Innermost dimension reduced (each output's values consecutive) and kept (one value of
# each output per row), outputs in one tile and in several, rows in one task and in many.
AXIS_SUMS = [
    ((300, 700), 0),
    ((300, 700), 1),
    ((3000, 1500), 0),
    ((1500, 3000), -1),
    ((40, 50, 60), (0, 2)),
    ((40, 50, 60), 1),
    ((5, 200_000), 0),
    ((200_000, 5), 1),
    ((3, 70_000, 2), (0, 1)),
]


@pytest.mark.parametrize("shape, axis", AXIS_SUMS)
def test_axis_sums_are_math_fsum_per_output_on_any_thread_count(shape, axis):
    values = mixed_scales(shape, seed=len(shape) + shape[0])
    wanted = fsum_along(values, axis)
    for threads in (1, 16):
        with threadpool_limits(threads):
            got = zelvar.sum("v", {"v": values}, axis=axis)
            computed = zelvar.sum("v * 3 - 1", {"v": values}, axis=axis)
        assert got.dtype == np.float64 and np.array_equal(got.view(np.int64), wanted.view(np.int64)), threads
        assert np.array_equal(computed, fsum_along(zelvar.evaluate("v * 3 - 1", {"v": values}), axis)), threads


def test_axis_sums_of_broadcast_and_strided_inputs():
    column, row = rng.uniform(-1, 1, (1000, 1)), rng.uniform(-1e10, 1e10, 3000)
    terms = column * row + 1 / 3
    for axis in (0, 1):
        assert np.array_equal(zelvar.sum("c*r + 1/3", {"c": column, "r": row}, axis=axis), fsum_along(terms, axis))
    strided = rng.uniform(-1, 1, (900, 1200)).astype(np.float32)[::3, ::-2]
    assert np.array_equal(zelvar.sum("s", {"s": strided}, axis=0), fsum_along(strided.astype(np.float64), 0))


# Shapes with dimensions of size 0 and 1, negative axes, tuples and a 0-d call; the
# values are exact in any order of summation, and NumPy's min and max do not order the
# zeros (zelvar's do: the test after this one).
AXIS_SHAPES = [
    ((4, 5), 0, False),
    ((4, 5), -1, True),
    ((4, 5), (0, 1), True),
    ((4, 5), (), False),
    ((4, 5), None, True),
    ((2, 3, 4), (-1, 0), False),
    ((2, 3, 4), (2, 1), True),
    ((1, 6), 1, False),
    ((6, 1), 1, False),
    ((1, 1), (0,), True),
    ((0, 3), 1, False),
    ((3, 0), 1, True),
    ((0, 3), 0, False),
    ((7,), 0, False),
    ((), 0, False),
    ((), (), True),
]


@pytest.mark.parametrize("shape, axis, keepdims", AXIS_SHAPES)
def test_axis_shapes_dtypes_and_values_agree_with_numpy(shape, axis, keepdims):
    values = rng.choice([-2.0, -0.0, 0.0, 1.5, 3.0, np.nan, np.inf], size=shape, p=[0.3, 0.2, 0.2, 0.1, 0.1, 0.05, 0.05])
    options = {"axis": axis, "keepdims": keepdims}
    reductions = [("sum", np.sum), ("count", np.count_nonzero), ("any", np.any), ("all", np.all),
                  ("min", np.min), ("max", np.max)]
    for reduction, numpy_reduction in reductions:
        try:
            wanted = numpy_reduction(values, **options)
        except ValueError as error:  # min and max of no elements
            with pytest.raises(ValueError, match=f"^{error}$"):
                getattr(zelvar, reduction)("v", {"v": values}, **options)
            continue
        got = getattr(zelvar, reduction)("v", {"v": values}, **options)
        if np.ndim(wanted) == 0:
            assert type(got) is type(wanted.item()) and repr(got) == repr(wanted.item()), reduction
        else:
            assert got.shape == wanted.shape and got.dtype == wanted.dtype, reduction
            assert np.array_equal(got, wanted, equal_nan=True), reduction


def test_axis_min_max_order_the_zeros_and_nan_wins_per_output():
    values = np.array([[0.0, -0.0, 1.0], [-0.0, 0.0, np.nan], [0.0, 0.0, 2.0]] * 3000)
    for axis, tile in ((0, values), (1, values.T)):
        least, most = zelvar.min("v", {"v": tile}, axis=axis), zelvar.max("v", {"v": tile}, axis=axis)
        assert np.array_equal(np.signbit(least), [True, True, False]) and np.isnan(least[2]), axis
        assert np.array_equal(np.signbit(most), [False, False, False]) and np.isnan(most[2]), axis


def test_axis_reductions_of_no_elements():
    empty = {"a": np.empty((4, 0, 3))}
    assert np.array_equal(zelvar.sum("a", empty, axis=1), np.zeros((4, 3)))
    assert zelvar.count("a", empty, axis=(1, 2)).tolist() == [0] * 4
    assert not zelvar.any("a", empty, axis=1).any() and zelvar.all("a", empty, axis=1).all()
    for reduction, operation in (("min", "minimum"), ("max", "maximum")):
        with pytest.raises(ValueError, match=f"^zero-size array to reduction operation {operation} which has no identity$"):
            getattr(zelvar, reduction)("a", empty, axis=(0, 1))
        assert getattr(zelvar, reduction)("a", empty, axis=2).shape == (4, 0)


@pytest.mark.parametrize(
    "axis, error, message",
    [
        (2, np.exceptions.AxisError, "axis 2 is out of bounds for array of dimension 2"),
        (-3, np.exceptions.AxisError, "axis -3 is out of bounds for array of dimension 2"),
        ((0, 5), np.exceptions.AxisError, "axis 5 is out of bounds for array of dimension 2"),
        ((1, -1), ValueError, "duplicate value in 'axis'"),
        (1.0, TypeError, "'float' object cannot be interpreted as an integer"),
        ([0], TypeError, "'list' object cannot be interpreted as an integer"),
        (True, TypeError, "an integer is required"),
        ((np.True_,), TypeError, "an integer is required"),
    ],
)
def test_axis_errors_are_numpy_s(axis, error, message):
    a = np.ones((2, 3))
    with pytest.raises(error) as numpy_error:
        np.sum(a, axis=axis)
    assert str(numpy_error.value) == message
    for reduction in ("sum", "min", "max", "count", "any", "all"):
        with pytest.raises(error) as raised:
            getattr(zelvar, reduction)("a", axis=axis)
        assert type(raised.value) is type(numpy_error.value) and str(raised.value) == message, reduction


def test_axis_evaluation_errors_are_the_same_on_any_thread_count():
    a = np.ones((3000, 800))
    a[2999, 3], a[17, 700] = 0.0, 0.0
    b = np.ones(800)
    b[5] = 0.0
    for axis in (0, 1):
        for threads in (1, 16):
            with threadpool_limits(threads), pytest.raises(RuntimeError, match="^Division by zero$"):
                zelvar.sum("1 / a", axis=axis)
            with threadpool_limits(threads), pytest.raises(RuntimeError, match="^Modulo by zero$"):
                zelvar.count("a % b + 1 / a", axis=axis)


@pytest.mark.parametrize("axis", [0, 1])
def test_axis_evaluation_errors_are_those_of_the_first_failing_block_in_element_order(axis):
    x, m, d = np.ones((3, 8192)), np.ones((3, 8192)), np.ones((3, 8192))
    m[0, 2000] = 0.0  # element 2000: the first block of 4096 fails the remainder alone
    d[1, 0] = 0.0  # element 8192: the tile of the first columns meets the division first
    for threads in (1, 16):
        with threadpool_limits(threads), pytest.raises(RuntimeError, match="^Modulo by zero$"):
            zelvar.sum("x / d + x % m", {"x": x, "m": m, "d": d}, axis=axis)


class TestDask:
    import dask.array as da  # the `dask` extra, which every run of this suite installs

    VALUES = spread_over_all_exponents(60_000, 9).reshape(200, 300)
    COLUMN = rng.uniform(-1, 1, (200, 1))

    @pytest.mark.parametrize("chunks", [(200, 300), (7, 300), (33, 17)])
    def test_equal_to_one_call_bit_for_bit_for_any_chunking(self, chunks):
        import zelvar.dask

        lazy = {"a": self.da.from_array(self.VALUES, chunks=chunks), "c": self.COLUMN, "k": 3}
        whole = {"a": self.VALUES, "c": self.COLUMN, "k": 3}
        expr = "a * k + c"
        for reduction in ("sum", "min", "max", "count", "any", "all"):
            got = getattr(zelvar.dask, reduction)(expr, **lazy).compute()
            wanted = getattr(zelvar, reduction)(expr, whole)
            assert type(got) is type(wanted) and repr(got) == repr(wanted), reduction

    def test_errors_at_call_time_and_at_compute_time(self):
        import zelvar.dask

        a = self.da.from_array(np.arange(10.0), chunks=3)
        with pytest.raises(RuntimeError, match="Expression failed to compile"):
            zelvar.dask.sum("a +", a=a)
        lazy = zelvar.dask.sum("1 / a", a=a)
        with pytest.raises(RuntimeError, match="^Division by zero$"):
            lazy.compute()
        with pytest.raises(ValueError, match="zero-size array to reduction operation min"):
            zelvar.dask.min("a", a=self.da.zeros((0, 4), chunks=2)).compute()
        assert zelvar.dask.sum("a", a=self.da.zeros((0, 4), chunks=2)).compute() == 0.0
