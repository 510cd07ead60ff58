# Types and documentation of the extension behind zelvar.evaluate and the reductions:
# what type checkers, IDEs and help() show for them.
"""The native extension of zelvar.evaluate, of the reductions zelvar.sum, min, max,
count, any and all, and of the package's documented query."""

import builtins

# zelvar.query: _zelvar's, with its documentation.
from zelvar._zelvar import query as query

from collections.abc import Iterable, Mapping
from typing import Literal, SupportsIndex, overload

import numpy
import numpy.typing

# The dtypes that ask for a boolean result, a float32 one, and those that keep it
# float64; any other dtype is refused at run time.
_BoolDType = type[bool] | type[numpy.bool_] | numpy.dtype[numpy.bool_]
_Float32DType = type[numpy.float32] | numpy.dtype[numpy.float32]
_FloatDType = None | type[float] | type[numpy.float64] | numpy.dtype[numpy.float64]

class ExpressionError(RuntimeError):
    """An expression text that does not compile, as zelvar.evaluate, the reductions and
    the pandas and Dask forms raise it: "Expression failed to compile: <expr> — <message>",
    with notes on where the text failed. A RuntimeError, which zelvar.query raises for
    the same text."""

@overload
def evaluate(
    expr: str | bytes,
    local_dict: Mapping[str, object] | None = None,
    global_dict: Mapping[str, object] | None = None,
    *,
    out: numpy.typing.NDArray[numpy.float64] | None = None,
    dtype: _FloatDType = None,
) -> numpy.typing.NDArray[numpy.float64]:
    """Evaluates an expression over NumPy arrays and numbers, by NumPy's conventions.

    Args:
        expr: The expression text, in the language of ``zelvar.query``: numbers,
            variables, the operators ``?: || or && and | ^ & == != < <= > >= << >> + - *
            / %`` and prefix ``+ - ~ ! not``, and the functions ``sin cos tan asin acos
            atan sqrt pow log log10 exp abs floor ceil round min max``. Only zero is
            false; ``^`` is exclusive or on 64-bit integers (use ``pow`` for powers).
        local_dict: A mapping of names to values. Without one, the variables are looked
            up in the caller's locals, then its globals.
        global_dict: Looked up after local_dict, or after the caller's locals in place of
            its globals.
        out: A writable array of the result's shape and dtype (float64; float32 with
            ``dtype=numpy.float32``; bool with ``dtype=bool``), with any strides and
            either byte order; the result is written into it and it is returned. It
            may be one of the inputs. After an evaluation error it holds whatever
            blocks were written.
        dtype: None or float64 for float64 results; float32 for each value computed
            in double and rounded once to float32 as it is stored, the bits of
            ``astype(numpy.float32)`` of the float64 result in the caller's rounding
            mode; bool for a mask by the truth rule (only zero is false, NaN is true).
            Neither is written through a float64 array.

    Only the names the text uses (identifiers not followed by "(") are looked up, in
    any letter case; spellings that differ only in case (``x`` and ``X``) are one
    variable, and finding two different values for them is a ValueError. Values may be NumPy arrays of bool, signed or unsigned integers,
    float16, float32 or float64, in either byte order, with any strides and number of
    dimensions; Python and NumPy scalars; or anything ``numpy.asarray`` turns into one of
    these. They are converted as ``astype(float64)`` converts them, block by block,
    without copying whole arrays, and broadcast together by NumPy's rules.

    Returns:
        A new C-order array of the broadcast shape (0-d when every value is a scalar),
        float64, float32 or bool; or out.

    Raises:
        ExpressionError: A text that does not compile, with ``zelvar.query``'s message
            ("Expression failed to compile: ...") and notes.
        RuntimeError: The evaluation errors of ``zelvar.query``, with the same texts
            ("Division by zero", "Modulo by zero").
        TypeError: A value of another dtype (complex, object, str, datetime, ...); an out
            that is no array or has another dtype than the result's; a dtype other than
            float64, float32 or bool.
        ValueError: Shapes that do not broadcast; an out of another shape, or read-only.
    """
@overload
def evaluate(
    expr: str | bytes,
    local_dict: Mapping[str, object] | None = None,
    global_dict: Mapping[str, object] | None = None,
    *,
    out: numpy.typing.NDArray[numpy.bool_] | None = None,
    dtype: _BoolDType,
) -> numpy.typing.NDArray[numpy.bool_]: ...
@overload
def evaluate(
    expr: str | bytes,
    local_dict: Mapping[str, object] | None = None,
    global_dict: Mapping[str, object] | None = None,
    *,
    out: numpy.typing.NDArray[numpy.float32] | None = None,
    dtype: _Float32DType,
) -> numpy.typing.NDArray[numpy.float32]: ...
@overload
def evaluate(
    expr: str | bytes,
    local_dict: Mapping[str, object] | None = None,
    global_dict: Mapping[str, object] | None = None,
    *,
    out: numpy.typing.NDArray[numpy.float64]
    | numpy.typing.NDArray[numpy.float32]
    | numpy.typing.NDArray[numpy.bool_]
    | None = None,
    dtype: numpy.typing.DTypeLike | None = None,
) -> numpy.typing.NDArray[numpy.float64] | numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.bool_]: ...

# The reductions share their arguments: evaluate's names and values, without out and
# dtype, and NumPy's axis and keepdims. Over every element (axis None, no keepdims) the
# result is a Python number; along axes an array of NumPy's result shape, or the
# Python number when that shape has no dimensions.
_Axis = SupportsIndex | tuple[SupportsIndex, ...]

@overload
def sum(
    expr: str | bytes,
    local_dict: Mapping[str, object] | None = None,
    global_dict: Mapping[str, object] | None = None,
    *,
    axis: None = None,
    keepdims: Literal[False] = False,
) -> float:
    """The correctly rounded sum of an expression's values over every element.

    The result is the double nearest to the exact sum of the values (ties to even), as
    ``math.fsum`` gives it, so it has the same bits on any number of threads and in any
    order of the elements. The expression is evaluated block by block, with no array of
    its values; names, values, dtypes, layouts and broadcasting are ``evaluate``'s.

    A NaN anywhere gives NaN, as do +inf and -inf together; one infinity alone gives
    itself. Where the exact sum is finite but rounds beyond the largest double, the
    result is ±inf (``math.fsum`` raises OverflowError there). The sum of no elements is
    0.0.

    With ``axis`` (an integer, negative from the end, or a tuple of them) and
    ``keepdims``, as NumPy takes them, the reduction runs along those axes: an array of
    NumPy's result shape, float64, each element the correctly rounded sum of its values
    with the same bits on any thread count, or the Python float when that shape has no
    dimensions. ``axis=None`` is every axis.

    Raises:
        ExpressionError: A text that does not compile, as ``evaluate`` raises it.
        RuntimeError: The evaluation errors of ``zelvar.query``.
        TypeError, ValueError: The errors of ``evaluate`` for values and shapes; an axis
            that is no integer (TypeError) or repeated (ValueError).
        numpy.exceptions.AxisError: An axis out of range, with NumPy's text.
    """
@overload
def sum(
    expr: str | bytes,
    local_dict: Mapping[str, object] | None = None,
    global_dict: Mapping[str, object] | None = None,
    *,
    axis: _Axis | None = None,
    keepdims: builtins.bool = False,
) -> float | numpy.typing.NDArray[numpy.float64]: ...
@overload
def min(
    expr: str | bytes,
    local_dict: Mapping[str, object] | None = None,
    global_dict: Mapping[str, object] | None = None,
    *,
    axis: None = None,
    keepdims: Literal[False] = False,
) -> float:
    """The smallest of an expression's values over every element, as ``numpy.min``.

    A NaN anywhere gives NaN, and -0.0 counts as smaller than 0.0. Names, values and
    broadcasting are ``evaluate``'s.

    With ``axis`` (an integer, negative from the end, or a tuple of them) and
    ``keepdims``, as NumPy takes them, the reduction runs along those axes: an array of
    NumPy's result shape, float64, each element reduced by the rules above, or the
    Python float when that shape has no dimensions. ``axis=None`` is every axis.

    Raises:
        ValueError: No elements to reduce ("zero-size array to reduction operation
            minimum which has no identity", as NumPy); a repeated axis; the errors of
            ``evaluate``.
        TypeError: An axis that is no integer; the errors of ``evaluate``.
        numpy.exceptions.AxisError: An axis out of range, with NumPy's text.
        ExpressionError: A text that does not compile, as ``evaluate`` raises it.
        RuntimeError: The evaluation errors of ``zelvar.query``.
    """
@overload
def min(
    expr: str | bytes,
    local_dict: Mapping[str, object] | None = None,
    global_dict: Mapping[str, object] | None = None,
    *,
    axis: _Axis | None = None,
    keepdims: builtins.bool = False,
) -> float | numpy.typing.NDArray[numpy.float64]: ...
@overload
def max(
    expr: str | bytes,
    local_dict: Mapping[str, object] | None = None,
    global_dict: Mapping[str, object] | None = None,
    *,
    axis: None = None,
    keepdims: Literal[False] = False,
) -> float:
    """The largest of an expression's values over every element, as ``numpy.max``.

    A NaN anywhere gives NaN, and 0.0 counts as larger than -0.0. Names, values and
    broadcasting are ``evaluate``'s.

    With ``axis`` (an integer, negative from the end, or a tuple of them) and
    ``keepdims``, as NumPy takes them, the reduction runs along those axes: an array of
    NumPy's result shape, float64, each element reduced by the rules above, or the
    Python float when that shape has no dimensions. ``axis=None`` is every axis.

    Raises:
        ValueError: No elements to reduce ("zero-size array to reduction operation
            maximum which has no identity", as NumPy); a repeated axis; the errors of
            ``evaluate``.
        TypeError: An axis that is no integer; the errors of ``evaluate``.
        numpy.exceptions.AxisError: An axis out of range, with NumPy's text.
        ExpressionError: A text that does not compile, as ``evaluate`` raises it.
        RuntimeError: The evaluation errors of ``zelvar.query``.
    """
@overload
def max(
    expr: str | bytes,
    local_dict: Mapping[str, object] | None = None,
    global_dict: Mapping[str, object] | None = None,
    *,
    axis: _Axis | None = None,
    keepdims: builtins.bool = False,
) -> float | numpy.typing.NDArray[numpy.float64]: ...
@overload
def count(
    expr: str | bytes,
    local_dict: Mapping[str, object] | None = None,
    global_dict: Mapping[str, object] | None = None,
    *,
    axis: None = None,
    keepdims: Literal[False] = False,
) -> int:
    """How many elements the expression holds for, by the truth rule: every value but
    zero is true, NaN included. Names, values and broadcasting are ``evaluate``'s.

    With ``axis`` (an integer, negative from the end, or a tuple of them) and
    ``keepdims``, as NumPy takes them, the reduction runs along those axes: an array of
    NumPy's result shape, int64 as ``numpy.count_nonzero`` gives it, each element
    reduced by the rules above, or the Python int when that shape has no dimensions.
    ``axis=None`` is every axis.

    Raises:
        ExpressionError: A text that does not compile, as ``evaluate`` raises it.
        RuntimeError: The evaluation errors of ``zelvar.query``.
        TypeError, ValueError: The errors of ``evaluate``; an axis that is no integer
            (TypeError) or repeated (ValueError).
        numpy.exceptions.AxisError: An axis out of range, with NumPy's text.
    """
@overload
def count(
    expr: str | bytes,
    local_dict: Mapping[str, object] | None = None,
    global_dict: Mapping[str, object] | None = None,
    *,
    axis: _Axis | None = None,
    keepdims: builtins.bool = False,
) -> int | numpy.typing.NDArray[numpy.int64]: ...
@overload
def any(
    expr: str | bytes,
    local_dict: Mapping[str, object] | None = None,
    global_dict: Mapping[str, object] | None = None,
    *,
    axis: None = None,
    keepdims: Literal[False] = False,
) -> builtins.bool:
    """Whether the expression holds for some element, by the truth rule (NaN is true);
    False for no elements. Names, values and broadcasting are ``evaluate``'s.

    With ``axis`` (an integer, negative from the end, or a tuple of them) and
    ``keepdims``, as NumPy takes them, the reduction runs along those axes: an array of
    NumPy's result shape, bool, each element reduced by the rules above, or the
    Python bool when that shape has no dimensions. ``axis=None`` is every axis.

    Raises:
        ExpressionError: A text that does not compile, as ``evaluate`` raises it.
        RuntimeError: The evaluation errors of ``zelvar.query``.
        TypeError, ValueError: The errors of ``evaluate``; an axis that is no integer
            (TypeError) or repeated (ValueError).
        numpy.exceptions.AxisError: An axis out of range, with NumPy's text.
    """
@overload
def any(
    expr: str | bytes,
    local_dict: Mapping[str, object] | None = None,
    global_dict: Mapping[str, object] | None = None,
    *,
    axis: _Axis | None = None,
    keepdims: builtins.bool = False,
) -> builtins.bool | numpy.typing.NDArray[numpy.bool_]: ...
@overload
def all(
    expr: str | bytes,
    local_dict: Mapping[str, object] | None = None,
    global_dict: Mapping[str, object] | None = None,
    *,
    axis: None = None,
    keepdims: Literal[False] = False,
) -> builtins.bool:
    """Whether the expression holds for every element, by the truth rule (NaN is true);
    True for no elements. Names, values and broadcasting are ``evaluate``'s.

    With ``axis`` (an integer, negative from the end, or a tuple of them) and
    ``keepdims``, as NumPy takes them, the reduction runs along those axes: an array of
    NumPy's result shape, bool, each element reduced by the rules above, or the
    Python bool when that shape has no dimensions. ``axis=None`` is every axis.

    Raises:
        ExpressionError: A text that does not compile, as ``evaluate`` raises it.
        RuntimeError: The evaluation errors of ``zelvar.query``.
        TypeError, ValueError: The errors of ``evaluate``; an axis that is no integer
            (TypeError) or repeated (ValueError).
        numpy.exceptions.AxisError: An axis out of range, with NumPy's text.
    """
@overload
def all(
    expr: str | bytes,
    local_dict: Mapping[str, object] | None = None,
    global_dict: Mapping[str, object] | None = None,
    *,
    axis: _Axis | None = None,
    keepdims: builtins.bool = False,
) -> builtins.bool | numpy.typing.NDArray[numpy.bool_]: ...
def build_info() -> dict[str, object]:
    """How this build computes. ``"tier"`` names the processor tier its vector code runs
    at, chosen at import: the highest this processor offers (``"processor_tiers"``, lowest
    first, such as ``["baseline", "avx2", "avx512"]``), or a lower one that the environment
    variable ``ZELVAR_TIER`` names; every tier gives the same results. ``"vector_isa"``
    names the instruction set of that tier's vectors: ``"sse2"``, ``"avx2"``,
    ``"avx512"`` or ``"neon"``. ``"math_kernels"`` maps each math function that has a
    vector kernel (``"exp"``, ``"log"``, ..., ``"acos"``) to ``{"lanes": n, "self_check_passed": b}``:
    the kernel works on n elements at a time (the tier's width for it: 2 to 16, one
    vector or two in flight), and b says whether it gave the loaded C library's bits on
    every probe of its self-check. Where b is False, or n is 0 (the baseline tier, which
    has no fused multiply-add), the function computes one element at a time with the C
    library, with the same results. Asking decides the self-checks not yet made.
    """

# zelvar.dask's sums in parts: the exact accumulator of a sum as bytes, merged, rounded.
def _sum_partial(expr: str | bytes, local_dict: Mapping[str, object], /) -> bytes: ...
def _merged_sums(partials: Iterable[bytes], /) -> bytes: ...
def _rounded_sum(partial: bytes, /) -> float: ...
