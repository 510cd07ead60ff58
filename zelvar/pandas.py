# DataFrame.zelvar: zelvar.evaluate over a frame's columns, registered through pandas'
# extension-accessor hook; eval gives values, query gives rows. Needs the `pandas` extra;
# `import zelvar` never imports this module, and importing it is what registers the accessor.
"""The ``zelvar`` accessor of pandas DataFrames.

After ``import zelvar.pandas``, a frame's columns are the variables of an expression,
as with pandas' own ``DataFrame.eval`` and ``DataFrame.query``: ``frame.zelvar.eval``
gives the expression's value on every row, ``frame.zelvar.query`` the rows where it is
true::

    >>> import pandas as pd
    >>> import zelvar.pandas
    >>> frame = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [10, 20, 30]})
    >>> frame.zelvar.eval("a*2 + b")
    0    12.0
    1    24.0
    2    36.0
    dtype: float64
    >>> frame.zelvar.query("b > limit", limit=15)
         a   b
    1  2.0  20
    2  3.0  30

``frame.zelvar.query`` used to return the expression's values; ``eval`` returns them
now, and ``query`` filters rows as ``DataFrame.query`` does.
"""

from collections.abc import Iterator, Mapping
from typing import Any

import numpy as np
import numpy.typing as npt

try:
    import pandas as pd
except ImportError as _missing:
    raise ImportError("zelvar.pandas needs pandas: pip install pandas") from _missing

import zelvar

__all__ = ["ZelvarFrameAccessor"]


@pd.api.extensions.register_dataframe_accessor("zelvar")
class ZelvarFrameAccessor:
    """``frame.zelvar``: zelvar's evaluation over the columns of a DataFrame.

    The variables of an expression are the keyword values, then the frame's columns
    whose labels are strings. ``zelvar.evaluate`` looks up only the names the text
    uses, exactly first, else without regard to letter case (keywords before columns,
    columns in frame order); only the columns it looks up are read. A label repeated
    in the frame refers to its first column. Labels that are not strings are never
    variables.

    Columns of NumPy's booleans, integers and float16/32/64 are read where they lie
    (evaluate converts them block by block), other real-number columns, pandas'
    nullable types among them, become float64 with NaN for a missing value, and a
    column of any other dtype (strings, objects, dates, complex numbers,
    categoricals) is refused with a TypeError that names it, when the expression
    uses it.
    """

    def __init__(self, frame: pd.DataFrame) -> None:
        self._frame = frame

    def eval(self, expr: str, /, **values: npt.ArrayLike) -> pd.Series:
        """Evaluates ``expr`` on every row of the frame.

        Args:
            expr: The expression text, in the language of ``zelvar.query``.
            **values: Variables that are not columns: scalars, or arrays that
                broadcast to one value per row. A keyword takes precedence over a
                column of the same name.

        Returns:
            A float64 Series on the frame's index, without a name. A result without
            rows of its own (an expression of scalars only) is given to every row.

        Raises:
            TypeError: A column the expression uses cannot be read as numbers; the
                message names it. The TypeErrors of ``zelvar.evaluate`` for values.
            ValueError: The result does not broadcast to one value per row, or the
                values do not broadcast together.
            RuntimeError: The compile and evaluation errors of ``zelvar.evaluate``.
        """
        result = zelvar.evaluate(expr, _FrameVariables(self._frame, values))
        return pd.Series(self._one_per_row(result), index=self._frame.index, copy=False)

    def query(self, expr: str, /, **values: npt.ArrayLike) -> pd.DataFrame:
        """The rows of the frame where ``expr`` is true, as ``DataFrame.query`` gives them.

        Only zero is false: a row where the expression is NaN is kept. This method
        used to return the expression's values, which ``eval`` gives now.

        Args:
            expr: The expression text, in the language of ``zelvar.query``.
            **values: Variables that are not columns, as for ``eval``.

        Returns:
            The frame filtered by the expression, with its index, columns and dtypes.
            An expression of scalars only keeps every row or none.

        Raises:
            TypeError, ValueError, RuntimeError: As for ``eval``.
        """
        mask = zelvar.evaluate(expr, _FrameVariables(self._frame, values), dtype=bool)
        return self._frame.loc[self._one_per_row(mask)]

    def _one_per_row(self, result: npt.NDArray[Any]) -> npt.NDArray[Any]:
        """result with one element per row of the frame: itself, or a broadcast copy."""
        rows = len(self._frame.index)
        if result.shape == (rows,):
            return result
        try:
            return np.broadcast_to(result, (rows,)).copy()
        except ValueError:
            message = f"The result has shape {result.shape}, which does not broadcast to the frame's {rows} rows"
            raise ValueError(message) from None


class _FrameVariables(Mapping[str, object]):
    """The local_dict of one evaluation: the keyword values, then the frame's columns
    under their string labels, a column being read only when it is looked up."""

    def __init__(self, frame: pd.DataFrame, values: Mapping[str, object]) -> None:
        self._frame = frame
        self._values = values
        # The first position of each string label: looking a column up by position
        # finds exactly one column, also for a repeated label.
        self._positions: dict[str, int] = {}
        for position, label in enumerate(frame.columns):
            if isinstance(label, str):
                self._positions.setdefault(label, position)
        # Every name once, in lookup order: the order evaluate searches for a name
        # that matches without regard to case.
        self._names = list(dict.fromkeys([*values, *self._positions]))

    def __getitem__(self, name: str) -> object:
        if name in self._values:
            return self._values[name]
        return _column_values(name, self._frame.iloc[:, self._positions[name]])

    def __contains__(self, name: object) -> bool:
        return name in self._values or name in self._positions

    def __iter__(self) -> Iterator[str]:
        return iter(self._names)

    def __len__(self) -> int:
        return len(self._names)


def _column_values(label: str, column: pd.Series) -> npt.NDArray[Any]:
    """The column as a NumPy array that zelvar.evaluate reads: its own memory when its
    dtype is one evaluate converts itself, else a float64 copy with NaN for a missing value."""
    dtype = column.dtype
    if _is_read_in_place(dtype):
        return column.to_numpy()
    if not _is_real_number_dtype(dtype):
        raise TypeError(f"Column {label!r} has dtype {dtype}, which zelvar cannot read as float64")
    return column.to_numpy(dtype=np.float64, na_value=np.nan)


def _is_read_in_place(dtype: object) -> bool:
    """Whether dtype is a NumPy dtype that zelvar.evaluate reads: bool, any integer, and
    float16/32/64 (longer floats are not)."""
    return isinstance(dtype, np.dtype) and dtype.kind in "biuf" and dtype.itemsize <= 8


def _is_real_number_dtype(dtype: object) -> bool:
    """Whether a column of dtype converts to float64 without losing a part: booleans,
    integers and real floating numbers, NumPy's and pandas' own (nullable) alike."""
    types = pd.api.types
    return types.is_bool_dtype(dtype) or types.is_integer_dtype(dtype) or types.is_float_dtype(dtype)
