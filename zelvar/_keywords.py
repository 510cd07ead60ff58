# The keyword checks of zelvar.pandas and zelvar.dask, whose entries take every keyword as
# a variable: an option of the entry they stand in for, or a value that no variable can
# hold, is refused by name at once, never kept as a variable that the text does not use.
from collections.abc import Iterable, Set
from typing import Any

import numpy as np

# What zelvar.evaluate reads, in the words of its own TypeError.
READABLE_DTYPES = "bool, integers, float16, float32 and float64"


def refuse_options(entry: str, names: Iterable[str], options: Set[str], owner: str) -> None:
    """A TypeError for the first of names that is one of options, the keywords of owner
    that entry does not take: passed to entry, it would be a variable, silently unused."""
    for name in names:
        if name in options:
            raise TypeError(
                f"{entry} does not take {owner}'s keyword {name!r}: its keywords are the expression's variables"
            )


def is_readable_dtype(dtype: np.dtype[Any]) -> bool:
    """Whether zelvar.evaluate reads values of dtype: bool, any integer, float16/32/64."""
    return dtype.kind in "biuf" and dtype.itemsize <= 8


def checked_value(name: str, value: object, role: str = "Keyword") -> object:
    """value as zelvar.evaluate reads the variable of name, a keyword or another role: a
    number or an array as it is, anything else as numpy.asarray makes it; a TypeError naming
    it when that is no real number or array of them (a dict, a str, None, a complex number, ...)."""
    array = value if isinstance(value, np.ndarray) else np.asarray(value)
    if is_readable_dtype(array.dtype):
        return value if isinstance(value, (bool, int, float, np.generic, np.ndarray)) else array
    if isinstance(value, np.ndarray):
        what = f"an array of dtype {array.dtype}"
    else:
        what = f"a value of type {type(value).__name__}"
    raise TypeError(f"{role} {name!r} cannot be a variable's value: it is {what}, and zelvar reads {READABLE_DTYPES}")
