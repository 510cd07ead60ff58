# Interval arithmetic over the integer values of a text in pandas' syntax. zelvar computes
# in double, pandas in the integer dtypes of the values: the two agree wherever every
# integer value lies within 2**53 and within the range of each dtype it may be computed in.
"""Bounds of the integer values that pandas computes exactly and zelvar in double.

The translation of a text gives ``Term`` trees: its integer computations, and the
integer leaves that a comparison or the result reads as integers. ``check`` bounds
every node of them from its leaves' least and greatest values and raises a ValueError
for the first (innermost) value that double might not give as pandas gives it.
"""

from collections.abc import Callable, Iterable
from dataclasses import dataclass
from typing import Literal, NamedTuple

# Every integer of at most this magnitude is exactly a double; 2**53 + 1 is not.
EXACT_LIMIT = 2**53

# Past this exponent an integer power of a base of magnitude 2 or more is far beyond
# EXACT_LIMIT; an exponent is cut down to it, its parity kept, so that no power grows large.
LARGEST_EXPONENT = 64

Operator = Literal["leaf", "literal", "truth", "+", "-", "*", "**", "//", "%", "neg", "pos", "~", "&", "|", "abs"]


class Interval(NamedTuple):
    low: int
    high: int


EXACT = Interval(-EXACT_LIMIT, EXACT_LIMIT)
TRUTH_VALUES = Interval(0, 1)


@dataclass(frozen=True)
class Term:
    """An integer value of the text: a leaf (value is its number), an integer literal (value
    is it), a truth value, or an operator on terms. ``**`` with one operand has the literal
    exponent value; with two, any exponent. text is pandas' spelling, for messages."""

    op: Operator
    text: str
    operands: tuple["Term", ...] = ()
    value: int = 0


TRUTH = Term("truth", "")


class LeafBounds(NamedTuple):
    """What a leaf holds: where it comes from ("column 'b'"), its least and greatest value,
    and the range of its integer dtype (None for a Python int, which takes its partner's)."""

    description: str
    values: Interval
    dtype_range: Interval | None


class _Bounds(NamedTuple):
    values: Interval | None  # None: no bound that can be stated
    dtype_range: Interval | None  # the hull of the ranges of the dtypes it is computed in


def check(terms: Iterable[Term], leaf_bounds: Callable[[int], LeafBounds]) -> None:
    """Nothing where every value of terms lies where double gives pandas' integers; else a
    ValueError naming the first that may not, innermost first. leaf_bounds gives a leaf's
    bounds by its number."""
    for term in terms:
        _bounds(term, leaf_bounds)


def _bounds(term: Term, leaf_bounds: Callable[[int], LeafBounds]) -> _Bounds:
    if term.op == "leaf":
        leaf = leaf_bounds(term.value)
        if not _within(leaf.values, EXACT):
            _refuse(f"{leaf.description} holds {_farthest(leaf.values)}, beyond 2**53 in magnitude")
        return _Bounds(leaf.values, leaf.dtype_range)
    if term.op == "literal":
        return _Bounds(Interval(term.value, term.value), None)
    if term.op == "truth":
        return _Bounds(TRUTH_VALUES, None)
    operands = [_bounds(operand, leaf_bounds) for operand in term.operands]
    dtype_range = _hull([operand.dtype_range for operand in operands])
    known = [operand.values for operand in operands if operand.values is not None]
    values = _RULES[term.op](known, term.value) if len(known) == len(operands) else None
    _check_node(term, values, dtype_range)
    return _Bounds(values, dtype_range)


def _check_node(term: Term, values: Interval | None, dtype_range: Interval | None) -> None:
    if values is None:
        _refuse(f"{term.text!r} computes integers whose magnitude zelvar cannot bound")
    elif not _within(values, EXACT):
        _refuse(f"{term.text!r} can reach {_farthest(values)}, beyond 2**53 in magnitude")
    elif dtype_range is not None and not _within(values, dtype_range):
        _refuse(
            f"{term.text!r} can reach {_farthest_outside(values, dtype_range)}, outside the range "
            f"[{dtype_range.low}, {dtype_range.high}] of its integer dtype, where pandas' integers wrap"
        )


def _refuse(what: str) -> None:
    raise ValueError(
        f"{what}: zelvar computes in double, exact for integers up to 2**53, where pandas computes in the "
        "values' integer dtypes (64-bit for int64). Convert the integer columns to float first "
        "(astype(float)) for double's values, or use DataFrame.eval or DataFrame.query for pandas' integers"
    )


def _within(values: Interval, limits: Interval) -> bool:
    return limits.low <= values.low and values.high <= limits.high


def _farthest(values: Interval) -> int:
    return values.low if -values.low > values.high else values.high


def _farthest_outside(values: Interval, limits: Interval) -> int:
    return values.high if values.high > limits.high else values.low


def _hull(ranges: list[Interval | None]) -> Interval | None:
    """The least interval holding every range: NumPy's promotion of integer dtypes gives one
    that holds each operand's range."""
    known = [each for each in ranges if each is not None]
    if not known:
        return None
    return Interval(min(each.low for each in known), max(each.high for each in known))


# --- what each operator can give, from its operands' intervals

def _add(operands: list[Interval], _: int) -> Interval:
    a, b = operands
    return Interval(a.low + b.low, a.high + b.high)


def _subtract(operands: list[Interval], _: int) -> Interval:
    a, b = operands
    return Interval(a.low - b.high, a.high - b.low)


def _multiply(operands: list[Interval], _: int) -> Interval:
    a, b = operands
    corners = [x * y for x in a for y in b]
    return Interval(min(corners), max(corners))


def _power(operands: list[Interval], exponent: int) -> Interval | None:
    """base ** exponent: with the literal exponent, or with one of the interval operands[1]."""
    base = operands[0]
    if len(operands) == 1:
        return _literal_power(base, exponent)
    exponents = operands[1]
    if exponents.low < 0:
        # NumPy refuses an integer to a negative power: there is no value to agree with.
        return None
    largest = _literal_power(Interval(0, max(1, _magnitude(base))), exponents.high).high
    return Interval(0 if base.low >= 0 else -largest, largest)


def _literal_power(base: Interval, exponent: int) -> Interval:
    if exponent > LARGEST_EXPONENT:
        exponent = LARGEST_EXPONENT + exponent % 2
    low, high = base.low**exponent, base.high**exponent
    if exponent % 2:
        return Interval(low, high)
    spans_zero = base.low <= 0 <= base.high
    return Interval(0 if spans_zero else min(low, high), max(low, high))


def _floor_divide(operands: list[Interval], _: int) -> Interval:
    """|a // b| <= |a| for every divisor but zero, which zelvar refuses."""
    a, b = operands
    if a.low >= 0 and b.low >= 0:
        return Interval(0, a.high)
    return Interval(-_magnitude(a), _magnitude(a))


def _remainder(operands: list[Interval], _: int) -> Interval:
    """The remainder has the divisor's sign and a smaller magnitude."""
    b = operands[1]
    return Interval(min(b.low, 0), max(b.high, 0))


def _negate(operands: list[Interval], _: int) -> Interval:
    return Interval(-operands[0].high, -operands[0].low)


def _keep(operands: list[Interval], _: int) -> Interval:
    return operands[0]


def _complement(operands: list[Interval], _: int) -> Interval:
    return Interval(-operands[0].high - 1, -operands[0].low - 1)


def _absolute(operands: list[Interval], _: int) -> Interval:
    a = operands[0]
    if a.low >= 0:
        return a
    if a.high <= 0:
        return Interval(-a.high, -a.low)
    return Interval(0, _magnitude(a))


def _bitwise_and(operands: list[Interval], _: int) -> Interval:
    a, b = operands
    if a.low >= 0 and b.low >= 0:
        return Interval(0, min(a.high, b.high))
    return _bitwise_span(operands)


def _bitwise_or(operands: list[Interval], _: int) -> Interval:
    if all(each.low >= 0 for each in operands):
        return Interval(0, _bitwise_span(operands).high)
    return _bitwise_span(operands)


def _bitwise_span(operands: list[Interval]) -> Interval:
    """Integers of magnitude below 2**k combine bitwise into [-2**k, 2**k - 1]."""
    bits = max(_magnitude(each) for each in operands).bit_length()
    return Interval(-(2**bits), 2**bits - 1)


def _magnitude(values: Interval) -> int:
    return max(-values.low, values.high)


_RULES: dict[str, Callable[[list[Interval], int], Interval | None]] = {
    "+": _add, "-": _subtract, "*": _multiply, "**": _power, "//": _floor_divide, "%": _remainder,
    "neg": _negate, "pos": _keep, "~": _complement, "&": _bitwise_and, "|": _bitwise_or, "abs": _absolute,
}
