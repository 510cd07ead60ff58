# zelvar.dask.query and zelvar.dask.evaluate: lazy results equal to one zelvar call over
# the whole arrays, bit for bit, across chunkings, shapes and schedulers (threads,
# processes, a local cluster); evaluate's broadcast shapes and element-wise chunks; and
# when each kind of error is raised: compile and argument errors at call time,
# evaluation errors at compute time.
import functools
import importlib.machinery
import operator
import os
import re
import subprocess
import sys

import numpy as np
import pytest

# Dask and distributed are the `dask` extra, which every run of this suite installs: an
# install that fails to import fails these tests rather than skipping them.
import dask
import dask.array as da
import distributed

import zelvar  # noqa: E402
import zelvar.dask  # noqa: E402
from zelvar.dask import evaluate as dask_evaluate  # noqa: E402
from zelvar.dask import query  # noqa: E402

# 30000 elements: the whole arrays, and most chunks below, are large enough for helpers
# from zelvar's worker pool to join the task's thread.
SHAPE = (6, 5000)
N = SHAPE[0] * SHAPE[1]

rng = np.random.default_rng(20240917)
A = rng.uniform(-1.0, 1.0, SHAPE)
B = rng.uniform(0.5, 2.0, N)
C = rng.uniform(-5.0, 5.0, (N // 6, 6))

EXPR = "sqrt(b) * sin(a) - c % b + (a > c ? a : c) * 3"


@pytest.fixture(scope="module", autouse=True)
def children_import_the_installed_package():
    """Keeps the checkout off the import path that spawned processes inherit.

    pytest puts the checkout on sys.path, and a process started by the processes
    scheduler or by a cluster's nanny copies sys.path: it would import the source tree,
    which has no extension, in place of the installed package.
    """

    def shadows(entry):
        package = os.path.join(os.path.abspath(entry or os.getcwd()), "zelvar")
        extensions = [os.path.join(package, "_zelvar" + suffix) for suffix in importlib.machinery.EXTENSION_SUFFIXES]
        return os.path.exists(os.path.join(package, "__init__.py")) and not any(map(os.path.exists, extensions))

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(sys, "path", [entry for entry in sys.path if not shadows(entry)])
        yield


def assert_same_bits(actual, expected):
    assert actual.dtype == np.float64 and actual.shape == expected.shape
    np.testing.assert_array_equal(actual.view(np.uint64), expected.view(np.uint64))


def chunks_of_elementwise(values):
    """The chunks Dask itself gives an element-wise operation over the flat inputs."""
    return functools.reduce(operator.add, [da.asanyarray(value).ravel() for value in values]).chunks


INPUTS = {
    "equal 1-D chunks": lambda: dict(
        a=da.from_array(A.ravel(), chunks=10000), b=da.from_array(B, chunks=10000), c=da.from_array(C.ravel(), chunks=10000)
    ),
    "unequal 1-D chunks": lambda: dict(
        a=da.from_array(A.ravel(), chunks=((7000, 13000, 10000),)),
        b=da.from_array(B, chunks=9000),
        c=da.from_array(C.ravel(), chunks=((1, 29998, 1),)),
    ),
    "multi-dimensional chunks": lambda: dict(
        a=da.from_array(A, chunks=(2, 2500)), b=da.from_array(B.reshape(3, 10000), chunks=(1, 4000)), c=da.from_array(C, chunks=(1200, 3))
    ),
    "Dask and NumPy": lambda: dict(a=da.from_array(A, chunks=(1, 5000)), b=B, c=C),
    "NumPy only": lambda: dict(a=A, b=B, c=C),
    # A transposed NumPy array, a Fortran-ordered Dask array, a strided Dask view.
    "strided inputs": lambda: dict(
        a=np.ascontiguousarray(A.T).T,
        b=da.from_array(np.asfortranarray(B.reshape(100, 300)), chunks=(40, 300)),
        c=da.from_array(np.repeat(C, 2, axis=0), chunks=(2000, 6))[::2],
    ),
    "byte-swapped float64": lambda: dict(a=da.from_array(A.astype(">f8"), chunks=(3, 1000)), b=B.astype(">f8"), c=C),
}


@pytest.mark.parametrize("inputs", INPUTS.values(), ids=INPUTS.keys())
def test_results_equal_one_query_over_the_whole_arrays(inputs):
    arrays = inputs()
    result = query(EXPR, **arrays)
    assert isinstance(result, da.Array) and result.ndim == 1 and result.dtype == np.float64
    assert result.chunks == chunks_of_elementwise(arrays.values())
    whole = {name: np.ascontiguousarray(np.asarray(value)) for name, value in arrays.items()}
    assert_same_bits(result.compute(scheduler="threads"), zelvar.query(EXPR, **whole))


@pytest.mark.parametrize(
    "expr, arrays, expected",
    [
        # Names differing in case resolve to the first keyword: the order must be kept.
        ("X - 2 * x", dict(x=da.arange(5.0, chunks=2), X=da.ones(5, chunks=3)), [0.0, -1.0, -2.0, -3.0, -4.0]),
        ("1 + 2", {}, [3.0]),
        ("a * 2", dict(a=da.from_array(np.array(4.0))), [8.0]),
        ("1 / a", dict(a=da.zeros((0, 3), chunks=(1, 2)), b=np.zeros((3, 0))), []),
    ],
    ids=["names in call order", "no variables", "zero-dimensional", "empty"],
)
def test_edge_shapes_and_names(expr, arrays, expected):
    assert_same_bits(query(expr, **arrays).compute(), np.array(expected, dtype=np.float64))


def test_processes_scheduler():
    arrays = INPUTS["Dask and NumPy"]()
    result = query(EXPR, **arrays).compute(scheduler="processes", num_workers=2)
    assert_same_bits(result, zelvar.query(EXPR, a=A, b=B, c=C))
    grid = dask_evaluate(EXPR, a=da.from_array(A, chunks=(2, 2500)), b=B[:5000], c=2.5)
    assert_same_bits(grid.compute(scheduler="processes", num_workers=2), zelvar.evaluate(EXPR, dict(a=A, b=B[:5000], c=2.5)))


@pytest.fixture(scope="module")
def client(children_import_the_installed_package):
    with dask.config.set({"distributed.comm.timeouts.connect": "30s"}):
        with distributed.LocalCluster(
            n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1", dashboard_address=":0", death_timeout=60
        ) as cluster, distributed.Client(cluster, timeout=30) as client:
            yield client


def test_local_cluster_with_two_worker_processes(client):
    result = query(EXPR, **INPUTS["multi-dimensional chunks"]())
    assert_same_bits(client.compute(result).result(timeout=60), zelvar.query(EXPR, a=A, b=B, c=C))

    divisor = da.from_array(np.array([1.0, 2.0, 0.0, 4.0]), chunks=2)
    with pytest.raises(RuntimeError, match="^Division by zero$"):
        client.compute(query("1 / d", d=divisor)).result(timeout=60)


def explode(chunk):
    raise AssertionError("an input chunk was computed")


def lazy(array):
    """array as a Dask array that fails if any chunk of it is ever computed."""
    return da.from_array(array, chunks=2).map_blocks(explode, dtype=array.dtype)


def test_the_call_computes_nothing():
    result = query("a / b", a=lazy(np.ones(6)), b=lazy(np.zeros((2, 3))))
    with pytest.raises(AssertionError, match="computed"):
        result.compute(scheduler="sync")


# Each case is also given to zelvar.query as NumPy arrays: the messages must match.
ARGUMENT_ERRORS = [
    ("a", dict(a=np.zeros(4, dtype=np.float32)), "Variable 'a' must be float64 (got float32)"),
    ("a + b", dict(a=np.zeros(4), b=np.zeros(4, dtype=np.int64)), "Variable 'b' must be float64 (got int64)"),
    ("a + b", dict(a=np.zeros(4), b=2.0), "Variable 'b' is not a numpy array"),
    ("a + b", dict(a=np.zeros(4), b=[1.0, 2.0, 3.0, 4.0]), "Variable 'b' is not a numpy array"),
    ("a", dict(a=np.zeros(5), b=np.zeros(5), c=np.zeros(3)), "Array size mismatch: 'a' has 5 elements but 'c' has 3"),
    # Every variable is checked before the counts, and the counts before compiling.
    ("a", dict(a=np.zeros(5), b=np.zeros(3), c=np.zeros(5, np.float16)), "Variable 'c' must be float64 (got float16)"),
    ("a +", dict(a=np.zeros(5), b=np.zeros(3)), "Array size mismatch: 'a' has 5 elements but 'b' has 3"),
    ("a +", dict(a=np.zeros(5, dtype=np.complex64)), "Variable 'a' must be float64 (got complex64)"),
    # A keyword the text does not use is a variable all the same.
    ("a", dict(a=np.zeros(4), local_dict={"a": np.ones(4)}), "Variable 'local_dict' is not a numpy array"),
]


@pytest.mark.parametrize("expr, arrays, message", ARGUMENT_ERRORS)
def test_argument_errors_at_call_time(expr, arrays, message):
    with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
        zelvar.query(expr, **arrays)
    with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
        query(expr, **{name: lazy(value) if isinstance(value, np.ndarray) else value for name, value in arrays.items()})
    with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
        query(expr, **arrays)


def test_unknown_chunk_sizes_are_refused():
    x = da.arange(10.0, chunks=4)
    with pytest.raises(ValueError, match="'b' has unknown chunk sizes"):
        query("a + b", a=x, b=x[x > 3])


@pytest.mark.parametrize(
    "expr, message",
    [("a +", "Parse error"), ("a + 1 / (2 - 2)", "Division by zero"), ("a + 1 % 0", "Modulo by zero"), ("a + q", "Unknown id/variable")],
)
def test_compile_errors_at_call_time(expr, message):
    # The text alone: pytest's match would see the error's notes too.
    with pytest.raises(RuntimeError) as error:
        query(expr, a=lazy(np.ones(4)))
    assert str(error.value) == f"Expression failed to compile: {expr} — {message}"


@pytest.mark.parametrize(
    "expr, message", [("1 / a", "Division by zero"), ("b % a", "Modulo by zero"), ("b / (2 - 2)", "Division by zero")]
)
def test_evaluation_errors_at_compute_time(expr, message):
    # Zeros everywhere: the call itself must not evaluate anything.
    result = query(expr, a=da.zeros(20000, chunks=7000), b=np.ones((2, 10000)))
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        result.compute()


# evaluate: a small analogue of a (4000, 2500) grid in 2-D chunks.
GRID = rng.uniform(-2.0, 2.0, (40, 25))
ROW = rng.uniform(0.5, 1.5, 25)
COLUMN = rng.uniform(-1.0, 1.0, (40, 1))

EVALUATE_INPUTS = {
    "2-D chunks": lambda: dict(a=da.from_array(GRID, chunks=(10, 10)), b=da.from_array(GRID.T.copy().T, chunks=(15, 25))),
    "column against row": lambda: dict(a=da.from_array(COLUMN, chunks=(16, 1)), b=da.from_array(ROW, chunks=10)),
    "NumPy row against Dask": lambda: dict(a=da.from_array(GRID, chunks=(8, 25)), b=ROW),
    "three dimensions": lambda: dict(a=da.from_array(GRID.reshape(4, 10, 25), chunks=(1, 5, 25)), b=COLUMN[:10]),
    "scalars": lambda: dict(a=da.from_array(GRID, chunks=(10, 10)), b=2, c=np.float32(0.5), d=True),
    "every dtype": lambda: dict(
        a=da.from_array(GRID > 0, chunks=(20, 5)),
        b=da.from_array((GRID * 10).astype(np.int8), chunks=(10, 25)),
        c=(ROW * 100).astype(np.uint16),
        d=da.from_array(GRID.astype(np.float16), chunks=(40, 10)),
        e=da.from_array(COLUMN.astype(np.float32), chunks=(7, 1)),
        f=da.from_array(GRID.astype(np.int64), chunks=(10, 10)),
    ),
    "NumPy only": lambda: dict(a=GRID, b=ROW),
    "scalars only": lambda: dict(a=1.5, b=np.int16(3)),
}


def evaluate_case(values):
    """An expression that uses every one of values, and zelvar.evaluate's result over the whole arrays."""
    expr = " + ".join(f"sin({name}) * {index + 1}" for index, name in enumerate(values)) + " - 0.5"
    whole = {name: value.compute() if isinstance(value, da.Array) else value for name, value in values.items()}
    return expr, whole


@pytest.mark.parametrize("dtype", [None, np.float32, bool], ids=["float64", "float32", "bool"])
@pytest.mark.parametrize("inputs", EVALUATE_INPUTS.values(), ids=EVALUATE_INPUTS.keys())
def test_evaluate_keeps_shapes_and_takes_the_chunks_of_elementwise_operations(inputs, dtype):
    values = inputs()
    expr, whole = evaluate_case(values)
    expected = zelvar.evaluate(expr, whole, dtype=dtype)
    result = dask_evaluate(expr, dtype=dtype, **values)

    arrays = [da.asarray(value) for value in values.values() if isinstance(value, (da.Array, np.ndarray))]
    elementwise = functools.reduce(operator.add, arrays, da.asarray(0.0))
    assert result.shape == expected.shape and result.chunks == elementwise.chunks
    assert result.dtype == expected.dtype == np.dtype(dtype if dtype is not None else np.float64)
    computed = result.compute(scheduler="threads")
    assert computed.dtype == expected.dtype
    np.testing.assert_array_equal(computed, expected, strict=True)


def test_evaluate_gives_nan_the_truth_of_the_language():
    values = da.from_array(np.array([0.0, np.nan, -0.0, 2.0]), chunks=2)
    np.testing.assert_array_equal(dask_evaluate("v", dtype=bool, v=values).compute(), [False, True, False, True])


def test_evaluate_computes_nothing_at_call_time():
    result = dask_evaluate("a / b", a=lazy(np.ones(6)), b=lazy(np.zeros((3, 6))))
    with pytest.raises(AssertionError, match="computed"):
        result.compute(scheduler="sync")


@pytest.mark.parametrize(
    "expr, values, dtype, error, message",
    [
        ("a +", dict(a=lazy(np.ones(4))), None, RuntimeError, "Expression failed to compile: a + — Parse error"),
        ("a + q", dict(a=lazy(np.ones(4))), None, RuntimeError, "Expression failed to compile: a + q — Unknown id/variable"),
        ("a + 1 % 0", dict(a=lazy(np.ones(4))), bool, RuntimeError, "Expression failed to compile: a + 1 % 0 — Modulo by zero"),
        ("a", dict(a=lazy(np.ones(4, dtype=np.complex128))), None, TypeError, "'a'"),
        ("a + b", dict(a=lazy(np.ones(4)), b=1j), None, TypeError, "'b'"),
        ("a", dict(a=lazy(np.ones(4))), int, TypeError, None),  # no message is fixed for a dtype
        ("a + b", dict(a=lazy(np.ones((4, 3))), b=np.ones(4)), None, ValueError,
         "The shapes of the variables do not broadcast together: 'a' (4, 3), 'b' (4,)"),
        ("x - X", dict(x=lazy(np.ones(4)), X=lazy(np.full(4, 10.0))), None, ValueError,
         "The names 'x' and 'X' stand for different values"),
    ],
    ids=["parse error", "unknown variable", "constant modulo by zero", "complex array", "complex scalar", "int result",
         "shapes", "two spellings"],
)
def test_evaluate_raises_argument_and_compile_errors_at_call_time(expr, values, dtype, error, message):
    with pytest.raises(error, match=None if message is None else re.escape(message)):
        dask_evaluate(expr, dtype=dtype, **values)


@pytest.mark.parametrize(
    "entry, option, value",
    [
        ("evaluate", "local_dict", {"a": 1.0}),
        ("evaluate", "global_dict", {}),
        ("evaluate", "out", np.empty(4)),
        ("sum", "local_dict", {}),
        ("count", "axis", 0),
        ("all", "keepdims", True),
        ("max", "global_dict", None),
    ],
)
def test_zelvar_s_options_are_refused_by_name(entry, option, value):
    with pytest.raises(TypeError, match=f"^zelvar.dask.{entry} does not take zelvar.{entry}'s keyword '{option}'"):
        getattr(zelvar.dask, entry)("a", a=lazy(np.ones(4)), **{option: value})


NOT_VARIABLES = {
    "dict": ({"k": 1.0}, "a value of type dict"),
    "str": ("c", "a value of type str"),
    "None": (None, "a value of type NoneType"),
    "dtype": (bool, "a value of type type"),
    "strings": (np.array(["p", "q"]), "an array of dtype <U1"),
    "Dask strings": (da.from_array(np.array(["p", "q"])), "a Dask array of dtype <U1"),
}


@pytest.mark.parametrize("entry", ["evaluate", "sum", "all"])
@pytest.mark.parametrize("value, what", NOT_VARIABLES.values(), ids=NOT_VARIABLES.keys())
def test_a_keyword_that_cannot_be_a_variable_is_refused_though_unused(entry, value, what):
    message = f"Keyword 'k' cannot be a variable's value: it is {what}, and zelvar reads bool, integers"
    with pytest.raises(TypeError, match=f"^{re.escape(message)}"):
        getattr(zelvar.dask, entry)("a", a=lazy(np.ones(4)), k=value)


@pytest.mark.parametrize("expr, message", [("1 / a", "Division by zero"), ("b % a", "Modulo by zero")])
def test_evaluate_raises_evaluation_errors_at_compute_time(expr, message):
    result = dask_evaluate(expr, a=da.zeros((40, 25), chunks=(10, 10)), b=ROW)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        result.compute()


def test_zelvar_without_dask(tmp_path):
    """With Dask missing, zelvar still imports and zelvar.dask names the extra to install."""
    script = """
import sys
sys.modules["dask"] = None
import zelvar
assert "zelvar.dask" not in sys.modules
try:
    import zelvar.dask
except ImportError as error:
    print(error)
"""
    # Outside the checkout, so that the installed package is imported.
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd=tmp_path, check=True)
    assert run.stdout.strip() == "zelvar.dask needs Dask: pip install 'dask[array]'"
