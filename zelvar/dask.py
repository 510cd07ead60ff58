# zelvar over Dask arrays: query flattens its inputs and aligns them chunk by chunk;
# evaluate keeps their shapes, broadcasting them blockwise. Each chunk of a lazy result
# is one zelvar call. Needs the `dask` extra; `import zelvar` never imports this module.
"""Lazy evaluation of zelvar expressions over Dask arrays.

``evaluate(expr, dtype=None, **values)`` takes Dask arrays, NumPy arrays and scalars of
any dtype that ``zelvar.evaluate`` reads and returns a lazy Dask array of their
broadcast shape, chunked as Dask's element-wise operations chunk it; every chunk is one
``zelvar.evaluate`` call over the matching chunks of the inputs.

``query(expr, **arrays)`` takes Dask arrays and NumPy arrays of float64 and of one
element count and returns a one-dimensional float64 Dask array, the flat C-order result
of ``zelvar.query(expr, **arrays)``.

Nothing is computed when either is called:

- the argument checks run at once, on metadata (dtype, shape or element count);
- the expression is compiled at once, so a compile error is raised at call time;
- errors of the evaluation itself ("Division by zero", "Modulo by zero") are raised
  when the result is computed.

For ``query``, each input is flattened in C order (``ravel()``), and the flat inputs are
rechunked to common chunks as Dask's element-wise operations do. NumPy inputs enter as
one chunk, so they take the chunks of the Dask inputs; with NumPy inputs only, the result
has one chunk. Chunks are made C-contiguous before they are evaluated, so neither a
strided Dask array nor a strided NumPy array is refused. Every chunk task calls
``zelvar.query`` with the keyword names in call order, so all of them share one compiled
program per process.
"""

from functools import partial
import math
from typing import Any, Union

import numpy as np
import numpy.typing as npt

try:
    import dask.array as da
    # Dask's own, unlike NumPy's, takes the unknown (nan) sizes of a Dask array.
    from dask.array.core import broadcast_shapes
except ImportError as _missing:
    raise ImportError("zelvar.dask needs Dask: pip install 'dask[array]'") from _missing

import zelvar

__all__ = ["evaluate", "query"]

# What query takes for a variable. Written with Union: pyright reads the `|` form with
# dask's Array, a name that dask.array defines in two branches, as partly unknown.
_DaskOrNumPyArray = Union[da.Array, npt.NDArray[np.float64]]

# What evaluate takes for a variable: anything zelvar.evaluate takes, and Dask arrays.
_DaskOrArrayLike = Union[da.Array, npt.ArrayLike]

# The scalars that evaluate hands to every chunk as they are.
_Scalar = Union[bool, int, float, np.generic]

# The prefix of every compile error of zelvar.query; argument errors come unwrapped.
_COMPILE_ERROR_PREFIX = "Expression failed to compile: "


def evaluate(expr: str, /, dtype: npt.DTypeLike | None = None, **values: _DaskOrArrayLike) -> da.Array:
    """Evaluates ``expr`` over Dask arrays, NumPy arrays and scalars, lazily, chunk by chunk.

    Args:
        expr: The expression text, in the language of ``zelvar.query``.
        dtype: None or float64 for a float64 result, bool for the truth of each
            element (only zero is false; NaN is true).
        **values: One value per variable: Dask arrays and NumPy arrays of booleans,
            integers or float16/32/64, whose shapes broadcast together by NumPy's
            rules, and Python or NumPy scalars, which every chunk receives as they are.

    Returns:
        A lazy Dask array of the broadcast shape and of the requested dtype, equal to
        ``zelvar.evaluate(expr, values, dtype=dtype)`` over the whole arrays. Its chunks
        are those of Dask's element-wise operations over the same inputs: inputs are
        rechunked to common chunks, and a NumPy input enters as one chunk.

    Raises:
        TypeError: A value or ``dtype`` that ``zelvar.evaluate`` refuses, at once.
        ValueError: The shapes do not broadcast together, at once.
        RuntimeError: Compile errors of ``zelvar.evaluate``, at once; evaluation errors
            ("Division by zero", "Modulo by zero") are raised by ``compute()``.
    """
    names = tuple(values)
    inputs = [_as_input(value) for value in values.values()]
    ndim = _broadcast_ndim(names, inputs)
    # Empty stand-ins of the inputs' dtypes: zelvar.evaluate checks their dtypes and
    # compiles the expression, and evaluates no element, so 1/a passes here.
    stand_ins = {name: np.empty(0, dtype=_dtype_of(value)) for name, value in zip(names, inputs)}
    result_dtype = zelvar.evaluate(expr, stand_ins, dtype=dtype).dtype

    # NumPy's broadcasting in blockwise's terms, as Dask's element-wise operations put
    # it: axes are aligned from the last one, and a scalar has no axes (None).
    blockwise_args: list[object] = []
    for value in inputs:
        axes = tuple(range(value.ndim))[::-1] if isinstance(value, da.Array) else None
        blockwise_args += [value, axes]
    evaluate_block = partial(_evaluate_block, expr, names, dtype)
    return da.blockwise(
        evaluate_block,
        tuple(range(ndim))[::-1],
        *blockwise_args,
        dtype=result_dtype,
        meta=np.empty((0,) * ndim, dtype=result_dtype),
        token="zelvar-evaluate",
    )


def _as_input(value: _DaskOrArrayLike) -> Union[da.Array, _Scalar]:
    """A Python or NumPy scalar as it is, for every chunk to take as a constant; anything
    else as a Dask array, a NumPy array becoming one chunk."""
    if isinstance(value, (bool, int, float, np.generic)):
        return value
    return da.asarray(value)


def _dtype_of(value: Union[da.Array, _Scalar]) -> np.dtype[Any]:
    """The dtype that zelvar.evaluate sees for an input: a scalar's as NumPy converts it."""
    return value.dtype if isinstance(value, da.Array) else np.asarray(value).dtype


def _broadcast_ndim(names: tuple[str, ...], inputs: list[Union[da.Array, _Scalar]]) -> int:
    """The dimension count of the inputs' broadcast shape; a ValueError naming every
    variable and its shape when the shapes do not broadcast together."""
    shapes = [value.shape if isinstance(value, da.Array) else () for value in inputs]
    try:
        return len(broadcast_shapes(*shapes))
    except ValueError:
        listing = ", ".join(f"'{name}' {shape}" for name, shape in zip(names, shapes))
        raise ValueError(f"The shapes of the variables do not broadcast together: {listing}") from None


def _evaluate_block(
    expr: str, names: tuple[str, ...], dtype: npt.DTypeLike | None, *blocks: object
) -> npt.NDArray[Any]:
    """One chunk of evaluate's result: zelvar.evaluate over the matching chunks (and the
    scalars) of the inputs, under their names in call order."""
    return zelvar.evaluate(expr, dict(zip(names, blocks)), dtype=dtype)


def query(expr: str, **arrays: _DaskOrNumPyArray) -> da.Array:
    """Evaluates ``expr`` over Dask and NumPy arrays, lazily, chunk by chunk.

    Args:
        expr: The expression text, in the language of ``zelvar.query``.
        **arrays: One Dask or NumPy array of float64 per variable, all with the same
            number of elements; their shapes, chunks and layouts may differ.

    Returns:
        A lazy one-dimensional float64 Dask array, equal bit for bit to
        ``zelvar.query(expr, **arrays)`` over the whole flattened arrays.

    Raises:
        RuntimeError: The argument and compile errors of ``zelvar.query``, at once.
            Evaluation errors ("Division by zero", "Modulo by zero") are raised by
            ``compute()``.
        ValueError: A Dask array's chunk sizes are unknown.
    """
    names = list(arrays)
    values = list(arrays.values())

    # zelvar.query checks each variable in call order, then the element counts, then
    # compiles. Zero-element stand-ins of the same dtype let it check the variables and
    # compile the expression without evaluating anything, so an expression that would
    # fail on some element (1/a) is still accepted here.
    stand_ins = {name: _stand_in(value) for name, value in arrays.items()}
    compile_error = None
    try:
        zelvar.query(expr, **stand_ins)
    except RuntimeError as error:
        if not str(error).startswith(_COMPILE_ERROR_PREFIX):
            raise
        compile_error = error
    _check_sizes(names, values)
    if compile_error is not None:
        raise compile_error

    evaluate = partial(_evaluate_chunk, expr, tuple(names))
    meta = np.empty(0, dtype=np.float64)
    if not values:
        # Without variables the result is the expression's single value.
        return da.blockwise(evaluate, "i", new_axes={"i": 1}, dtype=np.float64, meta=meta, token="zelvar-query")
    flat = [_flatten(value) for value in values]
    blockwise_args = [argument for array in flat for argument in (array, "i")]
    return da.blockwise(evaluate, "i", *blockwise_args, dtype=np.float64, meta=meta, token="zelvar-query")


def _stand_in(value: object) -> Any:
    """What zelvar.query sees of value at call time: an empty array of its dtype.

    Any value that is not an array passes unchanged, for zelvar.query to refuse.
    """
    if isinstance(value, da.Array):
        # A Dask array of something other than NumPy chunks is refused like a non-array.
        if not isinstance(value._meta, np.ndarray):
            return value._meta
        return np.empty(0, dtype=value.dtype)
    if isinstance(value, np.ndarray):
        return np.empty(0, dtype=value.dtype)
    return value


def _check_sizes(names: list[str], values: list[_DaskOrNumPyArray]) -> None:
    """The element-count check of zelvar.query, on the arrays' metadata."""
    sizes = [value.size for value in values]
    for name, size in zip(names, sizes):
        if math.isnan(size):
            raise ValueError(f"Variable '{name}' has unknown chunk sizes: call compute_chunk_sizes() on it first")
    for name, size in zip(names[1:], sizes[1:]):
        if size != sizes[0]:
            raise RuntimeError(
                f"Array size mismatch: '{names[0]}' has {sizes[0]} elements but '{name}' has {size}"
            )


def _flatten(value: _DaskOrNumPyArray) -> da.Array:
    """value as a one-dimensional Dask array in flat C order."""
    if value.size == 0:
        # Dask cannot reshape every empty shape (0, 3) to (0,); there is no data to keep.
        return da.asanyarray(np.empty(0, dtype=value.dtype))
    # A NumPy array becomes one chunk, as Dask's element-wise operations wrap it.
    array = value if isinstance(value, da.Array) else da.asanyarray(value)
    return da.ravel(array)


def _evaluate_chunk(expr: str, names: tuple[str, ...], *chunks: npt.NDArray[Any]) -> npt.NDArray[np.float64]:
    """One chunk of the result: zelvar.query over the matching chunks of the inputs."""
    # ascontiguousarray keeps the dtype: only the layout changes, and only if needed.
    return zelvar.query(expr, **{name: np.ascontiguousarray(chunk) for name, chunk in zip(names, chunks)})
