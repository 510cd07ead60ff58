# zelvar.evaluate against NumPy: every input dtype and layout, scalars and lists,
# broadcasting, out= (aliased, overlapping, of the wrong kind), boolean results, where
# the names come from, and the errors, whose texts are query's for compilation and
# evaluation.
import ast
import inspect
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from platform_facts import DIRECTED_ROUNDING

import zelvar
from zelvar import evaluate, query

# Enough elements for several blocks of 4096, so that helpers take part and the
# conversion crosses block boundaries inside rows.
ROWS, COLUMNS = 150, 131

rng = np.random.default_rng(20261219)


BITS = {np.dtype(np.float64): np.uint64, np.dtype(np.float32): np.uint32}


def assert_same(actual, expected):
    """Same dtype, shape and values, bit for bit for float64 and float32 (NaN included)."""
    expected = np.asarray(expected)
    assert type(actual) is np.ndarray
    assert actual.dtype == expected.dtype and actual.shape == expected.shape
    if actual.dtype in BITS:
        np.testing.assert_array_equal(actual.view(BITS[actual.dtype]), expected.view(BITS[actual.dtype]))
    else:
        np.testing.assert_array_equal(actual, expected)


def values_of(dtype, shape):
    """Values that exercise the conversion: extremes and NaN where the dtype has them."""
    dtype = np.dtype(dtype)
    if dtype.kind == "b":
        return rng.integers(0, 2, shape).astype(dtype)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        values = rng.integers(info.min, info.max, shape, dtype=dtype.newbyteorder("="), endpoint=True)
        values.flat[:2] = [info.min, info.max]
        return values.astype(dtype)
    values = rng.uniform(-1e4, 1e4, shape).astype(dtype)
    values.flat[:4] = [np.nan, np.inf, -0.0, np.finfo(dtype).smallest_subnormal]
    return values


DTYPES = ["?", "i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8", "f2", "f4", "f8", ">f8", ">i4", ">f2", "<u8"]

LAYOUTS = {
    "contiguous": lambda a: a,
    "every other row": lambda a: a[::2],
    "reversed columns": lambda a: a[:, ::-1],
    "transposed": lambda a: a.T,
    "fortran": lambda a: np.asfortranarray(a),
    "one column": lambda a: a[:, 3],
    "0-d": lambda a: np.asarray(a[1, 2]),
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dtype", DTYPES)
def test_every_dtype_and_layout_reads_as_astype_float64(dtype, layout):
    a = LAYOUTS[layout](values_of(dtype, (ROWS, COLUMNS)))
    b = rng.uniform(-1.0, 1.0, a.shape)
    assert_same(evaluate("a * 2 + b"), a.astype(np.float64) * 2 + b)
    assert_same(evaluate("a"), a.astype(np.float64))


@pytest.mark.parametrize(
    "k, expected_k",
    [
        (2.5, 2.5),
        (3, 3.0),
        (True, 1.0),
        (-(2**63), -(2.0**63)),
        (2**64 - 1, float(np.uint64(2**64 - 1))),
        (np.float32(0.1), float(np.float32(0.1))),
        (np.int16(-7), -7.0),
        (np.asarray(4.0), 4.0),
        ([1.0, 2.0, 3.0], np.array([1.0, 2.0, 3.0])),
    ],
)
def test_numbers_scalars_and_lists_broadcast_as_their_float64_values(k, expected_k):
    a = rng.uniform(size=(4, 3))
    assert_same(evaluate("a * k + 1"), a * np.asarray(expected_k, dtype=np.float64) + 1)


def test_only_numbers_give_a_0d_result():
    assert_same(evaluate("x + 1", {"x": 2}), np.array(3.0))
    assert_same(evaluate("1 / 4"), np.array(0.25))


@pytest.mark.parametrize(
    "x_shape, y_shape",
    [((3000, 1), (1, 3000)), ((7, 1, 5), (4, 1)), ((5,), (2, 5)), ((0,), (1,)), ((2, 0), (2, 1)), ((), (3,))],
)
def test_shapes_broadcast_by_numpy_rules(x_shape, y_shape):
    x = rng.uniform(size=x_shape)
    y = rng.integers(-5, 5, y_shape)
    assert_same(evaluate("x * 10 + y"), x * 10 + y)


def test_shapes_that_do_not_broadcast_name_the_variables():
    a, b = np.zeros(3), np.zeros((2, 4))
    with pytest.raises(ValueError, match=r"'a' \(3,\), 'b' \(2, 4\)"):
        evaluate("a + b")


def test_out_receives_the_result_in_any_layout_and_byte_order():
    a = rng.uniform(size=(ROWS, COLUMNS))
    for out in (np.empty_like(a), np.empty((COLUMNS, ROWS)).T, np.empty((ROWS, 2 * COLUMNS))[:, ::2], np.empty(a.shape, ">f8")):
        assert evaluate("a * 3 - 1", out=out) is out
        np.testing.assert_array_equal(out, a * 3 - 1)


@pytest.mark.parametrize("view", [lambda a: a, lambda a: a[:, ::3], lambda a: a.T])
def test_out_may_be_an_input_for_in_place_work(view):
    base = rng.uniform(size=(ROWS, COLUMNS))
    a = view(base.copy())
    expected = view(base) * 2 + view(base)
    assert evaluate("a * 2 + a", out=a) is a
    assert_same(a, expected)


def test_out_overlapping_an_input_otherwise_sees_the_input_as_it_was():
    base = np.arange(3 * 4096, dtype=np.float64)
    expected = base[:-1] + base[1:]
    # Each element is written where the next one's b was.
    evaluate("a + b", {"a": base[:-1], "b": base[1:]}, out=base[1:])
    np.testing.assert_array_equal(base[1:], expected)
    shifted = np.arange(10.0)
    evaluate("x * 1", {"x": shifted[::-1]}, out=shifted)
    np.testing.assert_array_equal(shifted, np.arange(10.0)[::-1])


@pytest.mark.parametrize(
    "out, dtype, error, message",
    [
        ([0.0, 0.0], None, TypeError, r"out must be a numpy array of float64 \(got list\)"),
        (np.zeros(2, np.float32), None, TypeError,
         r"out must have dtype float64 \(got float32\); pass dtype=numpy.float32 for a float32 result"),
        (np.zeros(2, bool), None, TypeError, r"out must have dtype float64 \(got bool\); pass dtype=bool"),
        (np.zeros(2), bool, TypeError, r"out must have dtype bool \(got float64\)$"),
        (np.zeros(2), np.float32, TypeError, r"out must have dtype float32 \(got float64\)$"),
        ([0.0, 0.0], np.float32, TypeError, r"out must be a numpy array of float32 \(got list\)"),
        (np.zeros(3), None, ValueError, r"out has shape \(3,\), but the result has shape \(2,\)"),
        (np.zeros((1, 2)), None, ValueError, r"out has shape \(1, 2\), but the result has shape \(2,\)"),
        (np.broadcast_to(np.zeros(1), (2,)), None, ValueError, "out is read-only"),
    ],
)
def test_an_out_of_the_wrong_kind_says_what_is_expected(out, dtype, error, message):
    with pytest.raises(error, match=message):
        evaluate("a + 1", {"a": np.zeros(2)}, out=out, dtype=dtype)


def test_a_boolean_result_follows_the_truth_rule():
    a = np.array([0.0, -0.0, np.nan, 1.0, -2.5, np.inf])
    assert_same(evaluate("a", dtype=bool), np.array([False, False, True, True, True, True]))
    b = rng.uniform(size=(ROWS, COLUMNS))
    c = rng.uniform(size=COLUMNS)
    assert_same(evaluate("(b > 0.5) && (c < b)", dtype=np.bool_), (b > 0.5) & (c < b))
    out = np.zeros((ROWS, 2 * COLUMNS), bool)[:, 1::2]
    assert evaluate("b < c", dtype="bool", out=out) is out
    assert_same(out, b < c)
    assert_same(evaluate("b * 2", dtype=np.float64), b * 2)


# Doubles on both sides of float32's ties, beyond its range, in its subnormals and below
# them, and NaN; the products of float32 inputs, which float32 arithmetic would round
# differently.
def float32_edge_values(shape):
    values = rng.uniform(-1e4, 1e4, shape)
    ties = (1 + np.arange(-3, 4) * 2.0**-26 + 2.0**-24) * 2.0 ** rng.integers(-140, 120, 7)
    values.flat[: 7 + 6] = [*ties, 3.5e38, -1e39, 1e-45, 7e-46, -1e-50, np.nan]
    return values


RESULT_LAYOUTS = {
    "fresh": lambda shape: None,
    "contiguous": lambda shape: np.empty(shape, np.float32),
    "every other column": lambda shape: np.empty((shape[0], 2 * shape[1]), np.float32)[:, ::2],
    "fortran": lambda shape: np.empty(shape, np.float32, order="F"),
    "big-endian": lambda shape: np.empty(shape, ">f4"),
    "big-endian reversed": lambda shape: np.empty(shape, ">f4")[::-1],
}


@pytest.mark.parametrize("layout", RESULT_LAYOUTS)
def test_a_float32_result_is_the_float64_result_rounded_once(layout):
    a = float32_edge_values((ROWS, COLUMNS))
    x, y = (rng.uniform(-2, 2, (ROWS, COLUMNS)).astype(np.float32) for _ in range(2))
    z = rng.uniform(-2, 2, COLUMNS).astype(np.float32)
    for text in ("a", "a * 3", "x * y + z", "sqrt(x*x + y*y) / 3"):
        out = RESULT_LAYOUTS[layout]((ROWS, COLUMNS))
        result = evaluate(text, dtype=np.float32, out=out)
        assert out is None or result is out
        with np.errstate(over="ignore"):  # beyond float32's range: inf, as zelvar gives it without a warning
            expected = evaluate(text).astype(np.float32)
        assert_same(result.astype(np.float32), expected)
    # In float32 arithmetic, some of these products would round twice.
    assert not np.array_equal(evaluate("x * y + z", dtype=np.float32), x * y + z)


@pytest.mark.parametrize("view", [lambda a: a, lambda a: a[:, ::3], lambda a: a.T, lambda a: a.astype(">f4")])
def test_a_float32_out_may_be_an_input_for_in_place_work(view):
    a = view(rng.uniform(size=(ROWS, COLUMNS)).astype(np.float32))
    expected = (a.astype(np.float64) * 3 + 1 / 3).astype(np.float32)
    assert evaluate("a * 3 + 1/3", out=a, dtype="float32") is a
    assert_same(a.astype(np.float32), expected)


FLOAT32_ROUNDING_CHILD = """
import ctypes
import numpy as np
from zelvar import evaluate
libm = ctypes.CDLL("libm.so.6")
a = np.random.default_rng(5).uniform(-1, 1, 100_000)
nearest = evaluate("a / 3", dtype=np.float32)
for mode in MODES:  # upward, downward, toward zero
    assert libm.fesetround(mode) == 0, mode
    result = evaluate("a / 3", dtype=np.float32)
    expected = evaluate("a / 3").astype(np.float32)
    libm.fesetround(0)
    assert np.array_equal(result.view(np.uint32), expected.view(np.uint32)), mode
    assert not np.array_equal(result, nearest), mode
print("ok")
"""


def test_a_float32_result_rounds_in_the_callers_mode_as_astype_does(tmp_path):
    program = f"MODES = {DIRECTED_ROUNDING!r}\n" + FLOAT32_ROUNDING_CHILD
    child = subprocess.run([sys.executable, "-c", program], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert child.returncode == 0 and child.stdout.strip() == "ok", child.stderr


@pytest.mark.parametrize("dtype", [np.int32, np.float16, ">f4", ">f8", "complex128"])
def test_other_result_dtypes_are_refused(dtype):
    with pytest.raises(TypeError, match=r"dtype must be float64, float32 or bool \(got"):
        evaluate("1", dtype=dtype)


@pytest.mark.parametrize(
    "value, dtype_text",
    [
        (np.array([1 + 2j]), "complex128"),
        (np.array(["x"]), "<U1"),
        (np.array([None]), "object"),
        (np.array(["2020-01-01"], "datetime64[D]"), "datetime64[D]"),
        (np.zeros(1, [("f", "f8")]), "[('f', '<f8')]"),
        (2**70, "object"),
        (np.zeros(1, np.longdouble), "float128"),
    ],
)
def test_dtypes_that_are_not_real_numbers_are_refused_by_name(value, dtype_text):
    with pytest.raises(TypeError, match=r"^Variable 'v' has dtype " + re.escape(dtype_text)):
        evaluate("v + 1", {"v": value})


GLOBAL_G = np.array([10.0, 20.0])


def test_names_come_from_the_callers_frame_or_the_dictionaries():
    a = np.array([1.0, 2.0])
    unused_bad = np.array(["never looked up"])  # noqa: F841
    assert_same(evaluate("a + global_g"), a + GLOBAL_G)  # locals, then globals
    assert_same(evaluate("a + global_g", global_dict={"global_g": 1}), a + 1)
    assert_same(evaluate("a + b", {"a": 5.0, "b": a}), 5.0 + a)  # local_dict alone
    assert_same(evaluate("A + Global_G"), a + GLOBAL_G)  # names ignore case
    assert_same(evaluate("sin(a)", {"a": a}), np.sin(a))  # a called name is no variable
    with pytest.raises(RuntimeError, match="Unknown id/variable"):
        evaluate("a + b", {"a": a})  # local_dict does not fall back on the frame


def test_spellings_of_one_name_must_not_find_two_values():
    x, X = np.ones(3), np.full(3, 10.0)  # noqa: N806
    A, a = 1.0, 2.0  # noqa: N806
    for text, scope in [("x - X", None), ("A + a", None), ("x + X", {"X": X, "x": x}), ("(X > 0) + x", {"x": x, "X": X})]:
        with pytest.raises(ValueError, match="^The names '([xXaA])' and '([xXaA])' stand for different values"):
            evaluate(text, scope)
    # One value for every spelling: found once under either, or the same object twice.
    for scope in ({"x": x}, {"X": x}, {"x": x, "X": x}):
        assert_same(evaluate("x - X + x", scope), x)


@pytest.mark.parametrize(
    "shapes",
    [[(2**32, 1), (2**32,)], [(2**21, 1, 1), (2**21, 1), (2**22,)], [(2**31 + 1, 1), (2**32 + 1,)]],
)
def test_broadcasts_beyond_an_arrays_element_count_are_refused(shapes):
    names = "abc"[: len(shapes)]
    scope = {name: np.broadcast_to(np.ones(1), shape) for name, shape in zip(names, shapes)}
    listing = ", ".join(f"'{name}' {shape}" for name, shape in zip(names, shapes))
    with pytest.raises(ValueError, match=re.escape(f"broadcast dimensions too large: {listing}")):
        evaluate("*".join(names), scope)


@pytest.mark.parametrize("scopes", [([("x", 1)], None), ({"x": 1}, [("x", 2)]), ("x", None)])
def test_scopes_that_are_not_mappings_are_type_errors(scopes):
    local_dict, global_dict = scopes
    argument = "local_dict" if not isinstance(local_dict, dict) else "global_dict"
    with pytest.raises(TypeError, match=f"^{argument} must be a mapping"):
        evaluate("x", local_dict, global_dict)


def test_compile_and_evaluation_errors_are_querys():
    a = np.array([1.0, 0.0])
    for expr in ("a +", "a + c", "sinn(a)", "a ** 2", "1 / 0"):
        with pytest.raises(RuntimeError) as from_query:
            query(expr, a=a)
        with pytest.raises(RuntimeError) as from_evaluate:
            evaluate(expr)
        assert str(from_evaluate.value) == str(from_query.value)
    with pytest.raises(RuntimeError, match="^Division by zero$"):
        evaluate("1 / a")
    with pytest.raises(RuntimeError, match="^Modulo by zero$"):
        evaluate("a % a", {"a": np.zeros((3, 3), np.int8)})


def test_an_evaluation_error_leaves_out_with_the_blocks_before_it():
    a = np.ones(5 * 4096)
    a[-1] = 0.0
    out = np.full_like(a, -1.0)
    with pytest.raises(RuntimeError, match="Division by zero"):
        evaluate("1 / a", out=out)
    assert np.all((out == 1.0) | (out == -1.0))


SCALAR_LOOP_CHILD = """
import numpy as np
from zelvar import evaluate

def resident_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))

a = np.arange(5.0)
for k in range(2000):
    evaluate("a * k + 1")
before = resident_kib()
for k in range(100_000):
    evaluate("a * k + 1")
print(resident_kib() - before)
"""


def test_a_loop_over_the_values_of_a_scalar_adds_no_memory(tmp_path):
    # One program serves every value: a cache entry per value would add tens of MiB.
    child = subprocess.run(
        [sys.executable, "-c", SCALAR_LOOP_CHILD], cwd=tmp_path, capture_output=True, text=True, timeout=300
    )
    assert child.returncode == 0, child.stderr
    assert int(child.stdout) < 1024


# The child's first call, on 10^6 elements and eight threads: what it adds to the
# resident memory, and its peak over the memory before it, in KiB.
FIRST_CALL_CHILD = """
import sys
import numpy as np
from zelvar import evaluate

def status_kib(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field + ":"))

a = np.linspace(0.1, 1.0, 10**6)
b = np.linspace(1.0, 2.0, 10**6)
try:
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")  # the peak restarts from the resident size
except OSError:
    pass  # the peak may then be an earlier one, which can only overstate the growth
before = status_kib("VmRSS")
result = evaluate(sys.argv[1])
print(status_kib("VmRSS") - before, status_kib("VmHWM") - before)
"""


@pytest.mark.parametrize("text", ["a*2+b", "sin(a)+cos(b)"])
def test_the_first_call_adds_little_more_than_its_result_to_the_resident_memory(tmp_path, text):
    # Each evaluating thread's scratch holds the columns the program needs (two here),
    # not a column for every value the stack could hold: 8 MiB a thread before.
    child = subprocess.run([sys.executable, "-c", FIRST_CALL_CHILD, text], cwd=tmp_path, capture_output=True,
                           text=True, timeout=300, env={**os.environ, "OMP_NUM_THREADS": "8"})
    assert child.returncode == 0, child.stderr
    resident, peak = (int(kib) for kib in child.stdout.split())
    allowed = 10**6 * 8 // 1024 + 16 * 1024
    assert resident <= allowed and peak <= allowed, (resident, peak)


def test_evaluate_shows_its_signature_and_the_stubs_documentation():
    assert str(inspect.signature(evaluate)) == "(expr, local_dict=None, global_dict=None, *, out=None, dtype=None)"
    stub = ast.parse((Path(zelvar.__file__).parent / "_zelvar_arrays.pyi").read_text())
    documented = [ast.get_docstring(node) for node in stub.body if isinstance(node, ast.FunctionDef)]
    assert inspect.getdoc(evaluate) == documented[0]
    for term in ("local_dict", "global_dict", "out", "dtype", "broadcast", "Raises"):
        assert term in documented[0]
