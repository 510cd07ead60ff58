# zelvar.query over Dask arrays: the inputs are flattened and aligned chunk by chunk,
# and each chunk of the lazy result is one zelvar.query call. Needs the `dask` extra;
# `import zelvar` never imports this module.
"""Lazy evaluation of zelvar expressions over Dask arrays.

``query(expr, **arrays)`` takes Dask arrays and NumPy arrays of one element count and
returns a one-dimensional float64 Dask array, the flat C-order result of
``zelvar.query(expr, **arrays)``. Nothing is computed when it is called:

- the argument checks run at once, on metadata (dtype, element count), with the
  messages of ``zelvar.query``;
- the expression is compiled at once, so a compile error is raised at call time;
- errors of the evaluation itself ("Division by zero", "Modulo by zero") are raised
  when the result is computed.

Each input is flattened in C order (``ravel()``), and the flat inputs are rechunked to
common chunks as Dask's element-wise operations do. NumPy inputs enter as one chunk, so
they take the chunks of the Dask inputs; with NumPy inputs only, the result has one
chunk. Chunks are made C-contiguous before they are evaluated, so neither a strided Dask
array nor a strided NumPy array is refused. Every chunk task calls ``zelvar.query`` with
the keyword names in call order, so all of them share one compiled program per process.
"""

from functools import partial
import math
from typing import Any, Union

import numpy as np
import numpy.typing as npt

try:
    import dask.array as da
except ImportError as _missing:
    raise ImportError("zelvar.dask needs Dask: pip install 'dask[array]'") from _missing

import zelvar

__all__ = ["query"]

# What query takes for a variable. Written with Union: pyright reads the `|` form with
# dask's Array, a name that dask.array defines in two branches, as partly unknown.
_DaskOrNumPyArray = Union[da.Array, npt.NDArray[np.float64]]

# The prefix of every compile error of zelvar.query; argument errors come unwrapped.
_COMPILE_ERROR_PREFIX = "Expression failed to compile: "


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
