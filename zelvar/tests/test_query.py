# End-to-end behaviour of zelvar.query: values against NumPy and the C library, the
# checks of every keyword argument with their messages, the element count, and the
# compile and evaluation errors as Python sees them.
import math
import os

import numpy as np
import pytest
from numpy._core.multiarray import get_handler_name
from platform_facts import not_under_qemu_user
from threadpoolctl import threadpool_limits

from zelvar import query

# Five blocks of 4096 elements with a short last one: the calling thread and helpers from
# zelvar's worker pool share them.
N = 4 * 4096 + 1617

rng = np.random.default_rng(20240611)
X = rng.uniform(-10.0, 10.0, N)
Y = rng.uniform(0.5, 4.0, N)
Z = rng.uniform(-1.0, 1.0, N)
I = rng.integers(-1000, 1000, N).astype(np.float64)
J = rng.integers(-1000, 1000, N).astype(np.float64)


def assert_same_bits(actual, expected):
    expected = np.asarray(expected, dtype=np.float64)
    assert type(actual) is np.ndarray
    assert actual.dtype == np.float64 and actual.dtype.isnative
    assert actual.shape == expected.shape
    np.testing.assert_array_equal(actual.view(np.uint64), expected.view(np.uint64))


def libm(function, *columns):
    """function of the C library, applied element by element (math calls libm)."""
    return np.array([function(*values) for values in zip(*columns)], dtype=np.float64)


def as_int(column):
    return column.astype(np.int64)


VALUES = [
    ("x * 2 + y", lambda: X * 2 + Y),
    ("(x - y) / (x + y) * z", lambda: (X - Y) / (X + Y) * Z),
    ("x % y - -x % y", lambda: np.fmod(X, Y) - np.fmod(-X, Y)),
    ("sqrt(abs(x)) - floor(z) + ceil(y)", lambda: np.sqrt(np.abs(X)) - np.floor(Z) + np.ceil(Y)),
    ("max(x, y, z) - min(z, y, x)", lambda: np.maximum(np.maximum(X, Y), Z) - np.minimum(np.minimum(Z, Y), X)),
    ("x < y || z >= 0", lambda: ((X < Y) | (Z >= 0)).astype(np.float64)),
    ("x > 0 and not (z < 0) == 1", lambda: ((X > 0) & ((Z < 0) != 1)).astype(np.float64)),
    ("x > 0 ? x * y : z", lambda: np.where(X > 0, X * Y, Z)),
    ("z < 0 ? (x < 0 ? 1 : 2) : y", lambda: np.where(Z < 0, np.where(X < 0, 1.0, 2.0), Y)),
    ("sin(x) * cos(z) + atan(y)", lambda: libm(lambda x, z, y: math.sin(x) * math.cos(z) + math.atan(y), X, Z, Y)),
    ("tan(z) - asin(z) + acos(z)", lambda: libm(lambda z: math.tan(z) - math.asin(z) + math.acos(z), Z)),
    (
        "pow(y, z) + exp(z) - log(y) * log10(y)",
        lambda: libm(lambda y, z: math.pow(y, z) + math.exp(z) - math.log(y) * math.log10(y), Y, Z),
    ),
    ("SIN(X) + Cos(x)", lambda: libm(lambda x: math.sin(x) + math.cos(x), X)),
    ("i & 255 | j << 3 ^ ~i", lambda: (as_int(I) & 255 | (as_int(J) << 3) ^ ~as_int(I)).astype(np.float64)),
    ("i >> 2", lambda: (as_int(I) >> 2).astype(np.float64)),
]


@pytest.mark.parametrize("expr, expected", VALUES, ids=[case[0] for case in VALUES])
def test_values_match_numpy_and_the_c_library(expr, expected):
    assert_same_bits(query(expr, x=X, y=Y, z=Z, i=I, j=J), expected())


@pytest.mark.parametrize(
    "expr, inputs, expected",
    [
        ("a * 2 + b", {"a": [1.0, 2.0, 3.0], "b": [10.0, 20.0, 30.0]}, [12.0, 24.0, 36.0]),
        ("round(a)", {"a": [2.5, -2.5, 0.49999999999999994, -0.5, 1.5, -0.0]}, [3.0, -3.0, 0.0, -1.0, 2.0, -0.0]),
        ("abs(a)", {"a": [-0.0, -2.0]}, [0.0, 2.0]),
        ("-a", {"a": [0.0, -2.0]}, [-0.0, 2.0]),
        ("a && 1", {"a": [0.0, -0.0, math.nan, 2.0]}, [0.0, 0.0, 1.0, 1.0]),
        ("a ? 1 : 2", {"a": [0.0, -0.0, math.nan, 2.0]}, [2.0, 2.0, 1.0, 1.0]),
    ],
)
def test_hand_computed_values(expr, inputs, expected):
    arrays = {name: np.array(values) for name, values in inputs.items()}
    assert_same_bits(query(expr, **arrays), expected)


@pytest.mark.parametrize("n", [1, 4096, 5000, 8191, 8192, 3 * 4096 + 7])
def test_every_element_is_written_once_whatever_the_element_count(n):
    index = np.arange(n, dtype=np.float64)
    assert_same_bits(query("i * 3 + 1", i=index), index * 3 + 1)
    assert_same_bits(query("i > 2 ? i : -i", i=index), np.where(index > 2, index, -index))


LARGE = 1 << 17  # elements whose result is 1 MiB, from where results reuse released buffers


@pytest.mark.parametrize("n", [LARGE - 1, LARGE, 3 * LARGE + 5])
def test_large_results_own_their_buffer_and_reuse_released_ones(n):
    index = np.arange(n, dtype=np.float64)
    first = query("i * 3 + 1", i=index)
    assert first.flags.owndata and first.base is None and first.flags.writeable
    assert get_handler_name(first) == ("zelvar_result_buffers" if n >= LARGE else "default_allocator")
    assert_same_bits(first, index * 3 + 1)
    address = first.ctypes.data
    del first
    second = query("i - 1", i=index)
    assert_same_bits(second, index - 1)  # a reused buffer holds the new values only
    if n >= LARGE:
        assert second.ctypes.data == address
    second.resize(2 * n, refcheck=False)  # NumPy reallocates through the same handler
    assert_same_bits(second[:n], index - 1)
    assert_same_bits(second[n:], np.zeros(n))


def test_live_results_never_share_a_buffer():
    index = np.arange(2 * LARGE, dtype=np.float64)
    results = [query("i + k", i=index, k=np.full(index.size, float(k))) for k in range(4)]
    for k, result in enumerate(results):
        assert_same_bits(result, index + k)
    assert len({result.ctypes.data for result in results}) == len(results)


def asks_for_huge_pages(array):
    """Whether the mapping that holds the array's data was advised to use huge pages:
    the flag "hg" of its entry in /proc/self/smaps."""
    address, inside = array.ctypes.data, False
    with open("/proc/self/smaps") as smaps:
        for line in smaps:
            head = line.split(maxsplit=1)[0]
            if "-" in head and not head.endswith(":"):
                low, high = (int(part, 16) for part in head.split("-"))
                inside = low <= address < high
            elif inside and head == "VmFlags:":
                return "hg" in line.split()[1:]
    raise AssertionError("no mapping holds the array")


@pytest.mark.skipif(not os.path.exists("/sys/kernel/mm/transparent_hugepage"), reason="no transparent huge pages")
@not_under_qemu_user("madvise's advice is dropped, so no mapping asks for huge pages")
@pytest.mark.parametrize("threads, huge", [(1, True), (16, False)])
def test_a_new_8_mb_result_has_huge_pages_only_when_few_threads_may_write_it(threads, huge):
    index = np.arange(10**6, dtype=np.float64)
    with threadpool_limits(threads):
        # The pool keeps at most four released buffers, so the fifth result is a new one.
        results = [query("i + 1", i=index) for _ in range(5)]
    assert asks_for_huge_pages(results[-1]) == huge
    assert_same_bits(results[-1], index + 1)


def test_no_keywords_evaluate_one_element():
    assert_same_bits(query("1+2"), [3.0])
    assert_same_bits(query(expr="max(4, 2) / 8"), [0.5])


def test_zero_elements_give_an_empty_result_without_evaluating():
    empty = np.empty(0)
    assert_same_bits(query("a * 2", a=empty), [])
    # The interpreter never runs, so a zero divisor cannot fail.
    assert_same_bits(query("a / (a - a)", a=empty, b=np.empty((0, 3))), [])


def test_a_zero_dimensional_array_is_one_element():
    assert_same_bits(query("a + b", a=np.array(2.5), b=np.array([1.0])), [3.5])


def test_equal_element_counts_of_different_shapes_pair_in_flat_c_order():
    a = np.arange(6.0).reshape(2, 3)
    b = np.arange(6.0) * 10
    result = query("a - b", a=a, b=b)
    assert result.shape == (6,)
    assert_same_bits(result, [0.0, -9.0, -18.0, -27.0, -36.0, -45.0])


def test_the_other_byte_order_is_read_as_its_values():
    swapped = np.arange(5.0).astype(np.dtype(np.float64).newbyteorder())
    assert not swapped.dtype.isnative
    assert_same_bits(query("a * b", a=swapped, b=np.full(5, 2.0)), np.arange(5.0) * 2)


def test_inputs_are_only_read():
    a = np.arange(4.0)
    a.flags.writeable = False
    b = np.ones(4)
    assert_same_bits(query("a + b", a=a, b=b), [1.0, 2.0, 3.0, 4.0])
    assert_same_bits(b, np.ones(4))


def test_a_subclass_is_read_as_its_base_array():
    class Tagged(np.ndarray):
        pass

    result = query("a * 2", a=np.arange(3.0).view(Tagged))
    assert_same_bits(result, [0.0, 2.0, 4.0])


def test_strided_views_of_at_most_one_element_are_contiguous():
    base = np.arange(4.0)
    assert_same_bits(query("a + 1", a=base[:1:2]), [1.0])
    assert_same_bits(query("a + 1", a=base[:0:2]), [])


def test_keyword_order_does_not_change_the_values():
    assert_same_bits(query("x - y / z", x=X, y=Y, z=Z), query("x - y / z", z=Z, x=X, y=Y))


def test_names_differing_only_in_case_resolve_to_the_first_in_call_order():
    upper, lower = np.array([1.0, 2.0]), np.array([10.0, 20.0])
    assert_same_bits(query("x", X=upper, x=lower), upper)
    assert_same_bits(query("X", x=lower, X=upper), lower)


def test_a_variable_the_expression_does_not_use_still_sets_the_element_count():
    assert_same_bits(query("7", unused=np.zeros(3)), [7.0, 7.0, 7.0])


@pytest.mark.parametrize(
    "value, message",
    [
        (np.float64(1.0), "Variable 'v' is not a numpy array"),
        ([1.0, 2.0], "Variable 'v' is not a numpy array"),
        (1.0, "Variable 'v' is not a numpy array"),
        (memoryview(np.ones(2)), "Variable 'v' is not a numpy array"),
        (np.ones(3, dtype=np.float32), "Variable 'v' must be float64 (got float32)"),
        (np.ones(3, dtype=np.int64), "Variable 'v' must be float64 (got int64)"),
        (np.ones(3, dtype=np.complex64), "Variable 'v' must be float64 (got complex64)"),
        (np.ones(3, dtype=np.longdouble), "Variable 'v' must be float64 (got float128)"),
        (np.ones(3, dtype=np.float16)[::2], "Variable 'v' must be float64 (got float16)"),
        (np.ones(6)[::2], "Variable 'v' must be C-contiguous"),
        (np.ones((2, 3), order="F"), "Variable 'v' must be C-contiguous"),
        (np.ones((3, 4))[:, 1:], "Variable 'v' must be C-contiguous"),
    ],
)
def test_argument_checks(value, message):
    with pytest.raises(RuntimeError) as error:
        query("v", v=value)
    assert str(error.value) == message


def test_checks_run_keyword_by_keyword_before_sizes_and_compilation():
    with pytest.raises(RuntimeError, match=r"^Variable 'b' is not a numpy array$"):
        query("broken +", a=np.ones(3), b=[1.0], c=np.ones(3, dtype=np.float32))
    with pytest.raises(RuntimeError, match=r"^Variable 'c' must be C-contiguous$"):
        query("broken +", a=np.ones(2), c=np.ones(4)[::2], b=[1.0])
    with pytest.raises(RuntimeError, match=r"^Variable 'x' is not a numpy array$"):
        query("x", X=np.ones(3), x=3.0)
    with pytest.raises(RuntimeError, match=r"^Array size mismatch: "):
        query("broken +", a=np.ones(3), b=np.ones(2))


@pytest.mark.parametrize(
    "sizes, message",
    [
        ({"a": 5, "b": 5, "c": 3}, "Array size mismatch: 'a' has 5 elements but 'c' has 3"),
        ({"a": 5, "b": 4, "c": 3}, "Array size mismatch: 'a' has 5 elements but 'b' has 4"),
        ({"b": 2, "a": 2, "c": 2, "d": 20}, "Array size mismatch: 'b' has 2 elements but 'd' has 20"),
        ({"a": 0, "b": 1}, "Array size mismatch: 'a' has 0 elements but 'b' has 1"),
    ],
)
def test_element_counts_are_compared_with_the_first_variable(sizes, message):
    arrays = {name: np.ones(size) for name, size in sizes.items()}
    with pytest.raises(RuntimeError) as error:
        query("a", **arrays)
    assert str(error.value) == message


@pytest.mark.parametrize(
    "expr, inputs, reason",
    [
        ("a +", {"a": 3}, "Parse error"),
        ("", {}, "Parse error"),
        ("b", {"a": 3}, "Unknown id/variable"),
        ("a", {}, "Unknown id/variable"),
        ("foo(a)", {"a": 3}, "Unknown func"),
        ("a $ 1", {"a": 3}, "Lexer error: Unknown character"),
        ("é + a", {"a": 3}, "Lexer error: Unknown character"),
        ("a + 1e400", {"a": 3}, "Lexer error: Invalid number format"),
        ("a * (1/0)", {"a": 3}, "Division by zero"),
        ("pow(a)", {"a": 3}, "pow expects 2 arguments"),
        ("a + broken(", {"a": 0}, "Parse error"),
    ],
)
def test_compile_errors_name_the_expression_every_time(expr, inputs, reason):
    arrays = {name: np.ones(size) for name, size in inputs.items()}
    message = "Expression failed to compile: " + expr + " \u2014 " + reason
    for _ in range(2):
        with pytest.raises(RuntimeError) as error:
            query(expr, **arrays)
        assert str(error.value) == message


@pytest.mark.parametrize(
    "expr, reason",
    [
        ("x / z + x % y", "Division by zero"),  # straight-line code: the first instruction that fails
        ("x > -1 ? x / z + x % y : 0", "Modulo by zero"),  # with jumps: the first element that fails
    ],
)
def test_within_a_block_the_error_is_the_paths_own(expr, reason):
    x, y, z = np.array([1.0, 1.0]), np.array([0.0, 1.0]), np.array([1.0, 0.0])
    with pytest.raises(RuntimeError, match=f"^{reason}$"):
        query(expr, x=x, y=y, z=z)


@pytest.mark.parametrize("n", [10, 8191, 8192, 5 * 4096 + 3])
@pytest.mark.parametrize("at", ["first", "last"])
@pytest.mark.parametrize("expr, reason", [("a / b", "Division by zero"), ("a % b", "Modulo by zero")])
def test_evaluation_errors(n, at, expr, reason):
    a = np.ones(n)
    b = np.full(n, 2.0)
    zero = 0 if at == "first" else n - 1
    b[zero] = -0.0
    with pytest.raises(RuntimeError) as error:
        query(expr, a=a, b=b)
    assert str(error.value) == reason
    # The cached Program stays usable after a failed evaluation.
    b[zero] = 2.0
    assert_same_bits(query(expr, a=a, b=b), np.full(n, 0.5 if expr == "a / b" else 1.0))


@pytest.mark.parametrize(
    "call",
    [
        lambda: query(),
        lambda: query("a", np.ones(1)),
        lambda: query("a", expr="b"),
        lambda: query(1),
        lambda: query(a=np.ones(1)),
    ],
    ids=["missing", "second positional", "expr twice", "not a str", "keywords only"],
)
def test_the_binding_rejects_bad_calls_with_type_error(call):
    with pytest.raises(TypeError):
        call()


def outcome(call):
    try:
        return call().tobytes()
    except Exception as error:  # compared as type and text
        return type(error), str(error)


@pytest.mark.parametrize(
    "expr, variables",
    [
        ("a * 2 + b", {"a": X, "b": Y}),
        ("b / (a - a)", {"a": X, "b": Y}),
        ("a +", {"a": X}),
        ("a", {"a": [1.0]}),
        ("a", {"a": X.astype(np.float32)}),
        ("a + b", {"a": X, "b": Y[:-1]}),
        ("a", {"a\ud800": X}),
    ],
    ids=["result", "evaluation error", "compile error", "not an array", "not float64", "sizes", "surrogate name"],
)
def test_expr_by_position_keyword_or_bytes_meets_the_same_checks(expr, variables):
    # A positional str takes the vectorcall path; the other forms go through pybind11's
    # keyword dictionary, and must end the same way.
    by_position = outcome(lambda: query(expr, **variables))
    assert outcome(lambda: query(expr=expr, **variables)) == by_position
    assert outcome(lambda: query(expr.encode(), **variables)) == by_position
