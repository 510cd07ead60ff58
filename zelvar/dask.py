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

``sum(expr, **values)``, ``min``, ``max``, ``count``, ``any`` and ``all`` take the values
of ``evaluate`` and return a lazy ``Delayed`` whose ``compute()`` gives the value of the
zelvar reduction over the whole arrays, bit for bit, for any chunking: each block
reduces to a partial result (the sum's is zelvar's exact accumulator), and the partials
merge in a tree.

Nothing is computed when any of them is called:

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

import builtins
from functools import partial
import math
from typing import Any, Union, cast

import numpy as np
import numpy.typing as npt

try:
    import dask.array as da
    # Dask's own, unlike NumPy's, takes the unknown (nan) sizes of a Dask array.
    from dask.array.core import broadcast_shapes
except ImportError as _missing:
    raise ImportError("zelvar.dask needs Dask: pip install 'dask[array]'") from _missing

from dask.delayed import Delayed, delayed

import zelvar
from zelvar import _zelvar_arrays
from zelvar._keywords import READABLE_DTYPES, checked_value, is_readable_dtype, refuse_options

__all__ = ["evaluate", "query"]

# What query takes for a variable. Written with Union: pyright reads the `|` form with
# dask's Array, a name that dask.array defines in two branches, as partly unknown.
_DaskOrNumPyArray = Union[da.Array, npt.NDArray[np.float64]]

# What evaluate takes for a variable: anything zelvar.evaluate takes, and Dask arrays.
_DaskOrArrayLike = Union[da.Array, npt.ArrayLike]

# The scalars that evaluate hands to every chunk as they are.
_Scalar = Union[bool, int, float, np.generic]

# The options of zelvar.evaluate and of zelvar's reductions that their Dask forms do not
# take: every keyword of those is a variable.
_EVALUATE_OPTIONS = frozenset({"local_dict", "global_dict", "out"})
_REDUCTION_OPTIONS = frozenset({"local_dict", "global_dict", "axis", "keepdims"})


def evaluate(expr: str, /, dtype: npt.DTypeLike | None = None, **values: _DaskOrArrayLike) -> da.Array:
    """Evaluates ``expr`` over Dask arrays, NumPy arrays and scalars, lazily, chunk by chunk.

    Args:
        expr: The expression text, in the language of ``zelvar.query``.
        dtype: None or float64 for a float64 result, float32 for the float64 values
            each rounded once to float32, bool for the truth of each element (only
            zero is false; NaN is true).
        **values: One value per variable: Dask arrays and NumPy arrays of booleans,
            integers or float16/32/64, whose shapes broadcast together by NumPy's
            rules, and Python or NumPy scalars, which every chunk receives as they are.
            Each is checked, whether the text uses it or not.

    Returns:
        A lazy Dask array of the broadcast shape and of the requested dtype, equal to
        ``zelvar.evaluate(expr, values, dtype=dtype)`` over the whole arrays. Its chunks
        are those of Dask's element-wise operations over the same inputs: inputs are
        rechunked to common chunks, and a NumPy input enters as one chunk.

    Raises:
        TypeError: A value or ``dtype`` that ``zelvar.evaluate`` refuses, at once; a
            keyword that is one of ``zelvar.evaluate``'s options (``local_dict``,
            ``global_dict``, ``out``).
        ValueError: The shapes do not broadcast together, at once.
        zelvar.ExpressionError: A text that does not compile, at once.
        RuntimeError: Evaluation errors
            ("Division by zero", "Modulo by zero") are raised by ``compute()``.
    """
    names, inputs, ndim = _inputs_of("zelvar.dask.evaluate", "zelvar.evaluate", _EVALUATE_OPTIONS, values)
    # Empty stand-ins of the inputs' dtypes: zelvar.evaluate checks their dtypes and
    # compiles the expression, and evaluates no element, so 1/a passes here.
    result_dtype = zelvar.evaluate(expr, _stand_ins(names, inputs), dtype=dtype).dtype
    return da.blockwise(
        partial(_evaluate_block, expr, names, dtype),
        tuple(range(ndim))[::-1],
        *_blockwise_arguments(inputs),
        dtype=result_dtype,
        meta=np.empty((0,) * ndim, dtype=result_dtype),
        token="zelvar-evaluate",
    )


def sum(expr: str, /, **values: _DaskOrArrayLike) -> Delayed:
    """The correctly rounded sum of ``expr`` over Dask arrays, NumPy arrays and scalars,
    lazily: ``compute()`` gives ``zelvar.sum(expr, values)`` over the whole arrays, bit
    for bit, for any chunking.

    Each chunk reduces to zelvar's exact accumulator, and Dask's graph merges the
    accumulators in a tree, so the sum is rounded once, at the end. Values, chunks and
    errors are as for ``evaluate``: argument and compile errors at once, evaluation
    errors from ``compute()``. The options of ``zelvar.sum`` (``local_dict``,
    ``global_dict``, ``axis``, ``keepdims``) are refused with a TypeError.
    """
    return _reduction("sum", expr, values)


def min(expr: str, /, **values: _DaskOrArrayLike) -> Delayed:
    """``zelvar.min(expr, values)`` over Dask arrays, lazily; as ``sum``. ``compute()``
    raises ValueError when there are no elements."""
    return _reduction("min", expr, values)


def max(expr: str, /, **values: _DaskOrArrayLike) -> Delayed:
    """``zelvar.max(expr, values)`` over Dask arrays, lazily; as ``sum``. ``compute()``
    raises ValueError when there are no elements."""
    return _reduction("max", expr, values)


def count(expr: str, /, **values: _DaskOrArrayLike) -> Delayed:
    """``zelvar.count(expr, values)`` over Dask arrays, lazily; as ``sum``."""
    return _reduction("count", expr, values)


def any(expr: str, /, **values: _DaskOrArrayLike) -> Delayed:
    """``zelvar.any(expr, values)`` over Dask arrays, lazily; as ``sum``."""
    return _reduction("any", expr, values)


def all(expr: str, /, **values: _DaskOrArrayLike) -> Delayed:
    """``zelvar.all(expr, values)`` over Dask arrays, lazily; as ``sum``."""
    return _reduction("all", expr, values)


# How many partial results one task of the tree merges.
_MERGE_FAN_IN = 8


def _reduction(reduction: str, expr: str, values: dict[str, _DaskOrArrayLike]) -> Delayed:
    """A chunk task per block of the broadcast shape, each giving the block's partial
    result (_partial_of_block), then a tree of merges and the value."""
    names, inputs, ndim = _inputs_of(f"zelvar.dask.{reduction}", f"zelvar.{reduction}", _REDUCTION_OPTIONS, values)
    zelvar.evaluate(expr, _stand_ins(names, inputs))  # the argument and compile errors, now
    partials = da.blockwise(
        partial(_partial_of_block, reduction, expr, names),
        tuple(range(ndim))[::-1],
        *_blockwise_arguments(inputs),
        adjust_chunks={axis: 1 for axis in range(ndim)},
        dtype=object,
        meta=np.empty((0,) * ndim, dtype=object),
        token=f"zelvar-{reduction}-partial",
    )
    level: list[Any] = list(partials.to_delayed().ravel())
    merge = delayed(partial(_merged, reduction), pure=True)
    while len(level) > 1:
        level = [merge(*level[i : i + _MERGE_FAN_IN]) for i in range(0, len(level), _MERGE_FAN_IN)]
    return delayed(partial(_value_of, reduction), pure=True)(level[0])


# A block's partial result: for sum, the image of zelvar's exact accumulator (bytes);
# for min and max, the value, or None for no elements; for count, any and all, the
# number of true elements and of all elements.
_Partial = Union[bytes, float, None, tuple[int, int]]


def _partial_of_block(reduction: str, expr: str, names: tuple[str, ...], *blocks: npt.ArrayLike) -> npt.NDArray[np.object_]:
    """The partial result of one block, in a one-element object array of the block's
    dimension count."""
    local_dict = dict(zip(names, blocks))
    shape = np.broadcast_shapes(*(np.shape(block) for block in blocks))
    found: _Partial
    if reduction == "sum":
        found = _zelvar_arrays._sum_partial(expr, local_dict)
    elif reduction in ("min", "max"):
        found = getattr(zelvar, reduction)(expr, local_dict) if math.prod(shape) else None
    else:
        found = (zelvar.count(expr, local_dict), math.prod(shape))
    holder = np.empty((1,) * len(shape), dtype=object)
    holder.flat[0] = found
    return holder


def _merged(reduction: str, *parts: object) -> _Partial:
    """The partial result of the elements of several partials, each a partial or a
    chunk task's one-element array of one."""
    found = [part.flat[0] if isinstance(part, np.ndarray) else part for part in parts]
    if reduction == "sum":
        return _zelvar_arrays._merged_sums([cast(bytes, part) for part in found])
    if reduction in ("min", "max"):
        present = [value for value in found if value is not None]
        if not present:
            return None
        # The partials go through zelvar's own reduction, for its NaN and signed-zero rules.
        return getattr(zelvar, reduction)("v", {"v": np.array(present)})
    counts = [cast(tuple[int, int], part) for part in found]
    return (builtins.sum(true for true, _ in counts), builtins.sum(elements for _, elements in counts))


def _value_of(reduction: str, part: object) -> Union[float, int, bool]:
    """The reduction's value from the partial result of all elements."""
    merged = _merged(reduction, part)
    if reduction == "sum":
        return _zelvar_arrays._rounded_sum(cast(bytes, merged))
    if reduction in ("min", "max"):
        if merged is None:
            raise ValueError(f"zero-size array to reduction operation {reduction} which has no identity")
        return cast(float, merged)
    true, elements = cast(tuple[int, int], merged)
    return {"count": true, "any": true > 0, "all": true == elements}[reduction]


def _inputs_of(
    entry: str, owner: str, options: frozenset[str], values: dict[str, _DaskOrArrayLike]
) -> tuple[tuple[str, ...], list[Union[da.Array, _Scalar]], int]:
    """The names, the values as blockwise inputs, and the broadcast dimension count; a
    TypeError naming the first keyword that is one of owner's options, which entry does
    not take, or that holds no variable's value."""
    refuse_options(entry, values, options, owner)
    names = tuple(values)
    inputs = [_as_input(name, value) for name, value in values.items()]
    return names, inputs, _broadcast_ndim(names, inputs)


def _stand_ins(names: tuple[str, ...], inputs: list[Union[da.Array, _Scalar]]) -> dict[str, npt.NDArray[Any]]:
    """Empty arrays of the inputs' dtypes, for checks and compilation at call time."""
    return {name: np.empty(0, dtype=_dtype_of(value)) for name, value in zip(names, inputs)}


def _blockwise_arguments(inputs: list[Union[da.Array, _Scalar]]) -> list[object]:
    """NumPy's broadcasting in blockwise's terms, as Dask's element-wise operations put
    it: axes are aligned from the last one, and a scalar has no axes (None)."""
    arguments: list[object] = []
    for value in inputs:
        axes = tuple(range(value.ndim))[::-1] if isinstance(value, da.Array) else None
        arguments += [value, axes]
    return arguments


def _as_input(name: str, value: _DaskOrArrayLike) -> Union[da.Array, _Scalar]:
    """A Python or NumPy scalar as it is, for every chunk to take as a constant; anything
    else as a Dask array, a NumPy array becoming one chunk. A TypeError naming the
    keyword for a value that zelvar.evaluate would not read."""
    if isinstance(value, da.Array):
        if not is_readable_dtype(value.dtype):
            raise TypeError(
                f"Keyword {name!r} cannot be a variable's value: it is a Dask array of dtype {value.dtype}, "
                f"and zelvar reads {READABLE_DTYPES}"
            )
        return value
    checked = checked_value(name, value)
    if isinstance(checked, (bool, int, float, np.generic)):
        return checked
    return da.asarray(checked)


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


def _is_compile_error(error: RuntimeError, expr: str, stand_ins: dict[str, Any]) -> bool:
    """Whether error, raised by zelvar.query on the stand-ins, is its compile error.

    zelvar.query checks its arguments before it compiles, and zelvar.evaluate compiles
    the text against the same names and raises ExpressionError, with query's message,
    for exactly the texts that do not compile: the error is a compile error when
    evaluate raises that error too, and an argument error otherwise.
    """
    try:
        zelvar.evaluate(expr, stand_ins)
    except zelvar.ExpressionError as compile_error:
        return str(compile_error) == str(error)
    except Exception:
        return False
    return False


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
        if not _is_compile_error(error, expr, stand_ins):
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
