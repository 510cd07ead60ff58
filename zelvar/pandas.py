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

import re
from collections.abc import Iterator, Mapping
from typing import Any

import numpy as np
import numpy.typing as npt

try:
    import pandas as pd
except ImportError as _missing:
    raise ImportError("zelvar.pandas needs pandas: pip install pandas") from _missing

import zelvar
from zelvar._keywords import checked_value, is_readable_dtype, refuse_options

__all__ = ["ZelvarFrameAccessor"]

# The options of DataFrame.eval and DataFrame.query. The accessor takes none of them: every
# keyword of its own is a variable.
_PANDAS_OPTIONS = frozenset(
    {"inplace", "local_dict", "global_dict", "engine", "parser", "resolvers", "level", "target"}
)


@pd.api.extensions.register_dataframe_accessor("zelvar")
class ZelvarFrameAccessor:
    """``frame.zelvar``: zelvar's evaluation over the columns of a DataFrame.

    The variables of an expression are the keyword values, then the frame's columns
    whose labels are strings. ``zelvar.evaluate`` looks up only the names the text
    uses, exactly first, else without regard to letter case (keywords before columns,
    columns in frame order); only the columns it looks up are read. A label repeated
    in the frame refers to its first column. Labels that are not strings are never
    variables.

    Every keyword value is checked at once, used or not: a number, an array of
    numbers, or a Series on the frame's own index, read by position as a column
    (DataFrame.eval would align a Series on another index by label, so that one is
    refused). pandas' options of DataFrame.eval and query (``inplace``,
    ``local_dict``, ``engine``, ...) are refused by name.

    Columns of NumPy's booleans, integers and float16/32/64 are read where they lie
    (evaluate converts them block by block), other real-number columns, pandas'
    nullable types among them, become float64 with NaN for a missing value, and a
    column of any other dtype (strings, objects, dates, complex numbers,
    categoricals) is refused with a TypeError that names it, when the expression
    uses it.

    ``query`` never keeps a row where a column (or Series) that the expression reads
    holds pandas' NA: DataFrame.query's three-valued logic carries NA through every
    operation to the mask, which leaves the row out. Only and/or can decide a row with
    NA (NA | True is True): in an expression with and/or (or zelvar's ``?:``), a row
    with NA is left out when reading its NA as 0, or as 1, makes it false, and
    refused with a ValueError otherwise.
    """

    def __init__(self, frame: pd.DataFrame) -> None:
        self._frame = frame

    def eval(self, expr: str, /, **values: npt.ArrayLike) -> pd.Series:
        """Evaluates ``expr`` on every row of the frame.

        Args:
            expr: The expression text, in the language of ``zelvar.query``.
            **values: Variables that are not columns: scalars, arrays that broadcast
                to one value per row, or Series on the frame's index. A keyword takes
                precedence over a column of the same name.

        Returns:
            A float64 Series on the frame's index, without a name. A result without
            rows of its own (an expression of scalars only) is given to every row.

        Raises:
            TypeError: A column the expression uses cannot be read as numbers, a
                keyword value is not a variable's value, or a keyword is one of
                pandas' options; the message names it.
            ValueError: A Series keyword's index differs from the frame's; the result
                does not broadcast to one value per row, or the values do not
                broadcast together.
            RuntimeError: The compile and evaluation errors of ``zelvar.evaluate``.
        """
        keywords = self._checked_keywords("eval", values)
        result = zelvar.evaluate(expr, _FrameVariables(self._frame, keywords))
        return pd.Series(self._one_per_row(result), index=self._frame.index, copy=False)

    def query(self, expr: str, /, **values: npt.ArrayLike) -> pd.DataFrame:
        """The rows of the frame where ``expr`` is true, as ``DataFrame.query`` gives them.

        Only zero is false: a row where the expression is NaN is kept. A row where a
        column that it reads holds pandas' NA is not, as DataFrame.query leaves it
        out. This method used to return the expression's values, which ``eval`` gives
        now.

        Args:
            expr: The expression text, in the language of ``zelvar.query``.
            **values: Variables that are not columns, as for ``eval``.

        Returns:
            The frame filtered by the expression, with its index, columns and dtypes.
            An expression of scalars only keeps every row or none.

        Raises:
            TypeError, RuntimeError: As for ``eval``.
            ValueError: As for ``eval``; and a row that holds NA where and/or might
                keep it by pandas' three-valued logic.
        """
        keywords = self._checked_keywords("query", values)
        variables = _FrameVariables(self._frame, keywords)
        mask = self._mask(expr, variables)
        if variables.missing_by_source():
            missing = np.logical_or.reduce(list(variables.missing_by_source().values()))
            if _combines_conditions(expr):
                self._refuse_undecided(expr, keywords, variables, missing)
            mask &= ~missing
        return self._frame.loc[mask]

    def _checked_keywords(self, method: str, values: Mapping[str, object]) -> dict[str, object]:
        """The keyword values as evaluate is to read them; TypeError or ValueError naming
        the first keyword that is one of pandas' options or no variable's value."""
        refuse_options(f"DataFrame.zelvar.{method}", values, _PANDAS_OPTIONS, f"DataFrame.{method}")
        index = self._frame.index
        return {
            name: _checked_series(name, value, index) if isinstance(value, pd.Series) else checked_value(name, value)
            for name, value in values.items()
        }

    def _mask(self, expr: str, variables: "_FrameVariables") -> npt.NDArray[np.bool_]:
        """The truth of expr on every row, a new array."""
        mask = zelvar.evaluate(expr, variables, dtype=bool)
        return self._one_per_row(mask)

    def _refuse_undecided(
        self, expr: str, keywords: Mapping[str, object], variables: "_FrameVariables", missing: npt.NDArray[np.bool_]
    ) -> None:
        """A ValueError for the first row with NA that and/or might keep.

        Three-valued logic keeps a row only if its mask is true for every value that
        the missing ones could take; a row is surely left out when one completion,
        all NA read as 0 or all as 1, makes it false. A completion whose evaluation
        fails (a division by the 0) decides no row.
        """
        undecided = missing.copy()
        for fill in (0.0, 1.0):
            try:
                undecided &= self._mask(expr, _FrameVariables(self._frame, keywords, na_value=fill))
            except RuntimeError:
                continue
        if not undecided.any():
            return
        row = int(np.flatnonzero(undecided)[0])
        sources = " and ".join(source for source, na in variables.missing_by_source().items() if na[row])
        raise ValueError(
            f"Row {self._frame.index[row]!r} holds NA in {sources}, and the expression's and/or/?: may keep such a "
            "row by pandas' three-valued logic, which zelvar does not follow: fill the missing values "
            "(fillna) or drop their rows (dropna) first"
        )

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
    under their string labels, a column or Series being read only when it is looked up,
    once, with na_value for pandas' NA."""

    def __init__(self, frame: pd.DataFrame, values: Mapping[str, object], na_value: float = np.nan) -> None:
        self._frame = frame
        self._values = values
        self._na_value = na_value
        # The first position of each string label: looking a column up by position
        # finds exactly one column, also for a repeated label.
        self._positions: dict[str, int] = {}
        for position, label in enumerate(frame.columns):
            if isinstance(label, str):
                self._positions.setdefault(label, position)
        # Every name once, in lookup order: the order evaluate searches for a name
        # that matches without regard to case.
        self._names = list(dict.fromkeys([*values, *self._positions]))
        # What each name looked up gave, so that a second lookup gives the same object.
        self._read: dict[str, object] = {}
        # For each Series read that holds NA ("column 'b'"), the rows that hold it.
        self._missing: dict[str, npt.NDArray[np.bool_]] = {}

    def __getitem__(self, name: str) -> object:
        if name not in self._read:
            self._read[name] = self._value_of(name)
        return self._read[name]

    def __contains__(self, name: object) -> bool:
        return name in self._values or name in self._positions

    def __iter__(self) -> Iterator[str]:
        return iter(self._names)

    def __len__(self) -> int:
        return len(self._names)

    def missing_by_source(self) -> Mapping[str, npt.NDArray[np.bool_]]:
        """For each Series read so far that holds NA, the rows that hold it."""
        return self._missing

    def _value_of(self, name: str) -> object:
        if name in self._values:
            value = self._values[name]
            return self._series_values(f"keyword {name!r}", name, value) if isinstance(value, pd.Series) else value
        return self._series_values(f"column {name!r}", name, self._frame.iloc[:, self._positions[name]])

    def _series_values(self, source: str, label: str, series: pd.Series) -> npt.NDArray[Any]:
        """series as _column_values reads it, noting its NA rows under source."""
        values = _column_values(label, series, self._na_value)
        if _has_na(series.dtype):
            na = series.isna().to_numpy()
            if na.any():
                self._missing[source] = na
        return values


def _checked_series(name: str, series: pd.Series, index: pd.Index) -> pd.Series:
    """series, a keyword value, when it is on index and of numbers; else a ValueError or
    TypeError naming it. Read by position, it must be on the frame's own index, where
    pandas' alignment by label would give the same rows."""
    if not series.index.equals(index):
        raise ValueError(
            f"Keyword {name!r} is a Series on another index than the frame's; zelvar reads it by position, where "
            "DataFrame.eval aligns it by label: reindex it to the frame's index first"
        )
    if not _is_real_number_dtype(series.dtype):
        raise TypeError(f"Keyword {name!r} is a Series of dtype {series.dtype}, which zelvar cannot read as float64")
    return series


def _column_values(label: str, column: pd.Series, na_value: float) -> npt.NDArray[Any]:
    """The column as a NumPy array that zelvar.evaluate reads: its own memory when its
    dtype is one evaluate converts itself, else a float64 copy with na_value for a missing value."""
    dtype = column.dtype
    if _is_read_in_place(dtype):
        return column.to_numpy()
    if not _is_real_number_dtype(dtype):
        raise TypeError(f"Column {label!r} has dtype {dtype}, which zelvar cannot read as float64")
    return column.to_numpy(dtype=np.float64, na_value=na_value)


def _has_na(dtype: object) -> bool:
    """Whether a column of dtype marks a missing value with pandas' NA, which three-valued
    logic carries, rather than with a NaN that compares as a number."""
    return getattr(dtype, "na_value", None) is pd.NA


# The spellings that can decide a row whatever its missing values are: "&", "&&", "|",
# "||", the words "and" and "or" in any letter case, and the "?" of zelvar's own "?:".
# Numbers are scanned as the lexer scans them, so that "1e5or" reads as 1e5 then "or".
_TOKEN = re.compile(r"(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d*)?|[A-Za-z_][A-Za-z0-9_]*|[&|?]")
_DECIDING = frozenset({"&", "|", "?", "and", "or"})


def _combines_conditions(expr: str) -> bool:
    """Whether expr holds a spelling that can decide a row with NA (and, or, ?:)."""
    return any(token.lower() in _DECIDING for token in _TOKEN.findall(expr))


def _is_read_in_place(dtype: object) -> bool:
    """Whether dtype is a NumPy dtype that zelvar.evaluate reads: bool, any integer, and
    float16/32/64 (longer floats are not)."""
    return isinstance(dtype, np.dtype) and is_readable_dtype(dtype)


def _is_real_number_dtype(dtype: object) -> bool:
    """Whether a column of dtype converts to float64 without losing a part: booleans,
    integers and real floating numbers, NumPy's and pandas' own (nullable) alike."""
    types = pd.api.types
    return types.is_bool_dtype(dtype) or types.is_integer_dtype(dtype) or types.is_float_dtype(dtype)
