# DataFrame.zelvar.query: one zelvar.query over a frame's columns, registered through
# pandas' extension-accessor hook. Needs the `pandas` extra; `import zelvar` never
# imports this module, and importing it is what registers the accessor.
"""The ``zelvar`` accessor of pandas DataFrames.

After ``import zelvar.pandas``, ``frame.zelvar.query(expr)`` evaluates ``expr`` with
the frame's columns as its variables::

    >>> import pandas as pd
    >>> import zelvar.pandas
    >>> frame = pd.DataFrame({"a": [1.0, 2.0], "b": [10, 20]})
    >>> frame.zelvar.query("a*2 + b")
    0    12.0
    1    24.0
    dtype: float64
"""

from typing import Any

import numpy as np
import numpy.typing as npt

try:
    import pandas as pd
except ImportError as _missing:
    raise ImportError("zelvar.pandas needs pandas: pip install pandas") from _missing

import zelvar

__all__ = ["ZelvarFrameAccessor"]


def _is_real_number_dtype(dtype: Any) -> bool:
    """Whether a column of dtype converts to float64 without losing a part: booleans,
    integers and real floating numbers, NumPy's and pandas' own (nullable) alike."""
    types = pd.api.types
    return types.is_bool_dtype(dtype) or types.is_integer_dtype(dtype) or types.is_float_dtype(dtype)


@pd.api.extensions.register_dataframe_accessor("zelvar")
class ZelvarFrameAccessor:
    """``frame.zelvar``: zelvar's evaluation over the columns of a DataFrame."""

    def __init__(self, frame: pd.DataFrame) -> None:
        self._frame = frame

    def query(self, expr: str) -> pd.Series:
        """Evaluates ``expr`` for every row, with the frame's columns as its variables.

        Args:
            expr: The expression text, in the language of ``zelvar.query``. Each
                column is a variable named by its label; names are matched as
                ``zelvar.query`` matches them, without regard to letter case, the
                first column in order winning.

        Returns:
            A float64 Series on the frame's index. A frame without columns gives the
            expression's one value on every row.

        Raises:
            TypeError: A column's label is not a string, or its dtype is not a
                boolean, integer or real floating type; the message names the column.
            RuntimeError: The errors of ``zelvar.query``, unchanged.

        float64 columns are read where they lie, without a copy; other number columns
        are converted to float64 (missing values of pandas' nullable types become NaN).
        """
        # Columns in frame order: zelvar.query resolves a name to its first match in
        # keyword order. A label repeated exactly keeps its first column, as a keyword
        # can appear once; every column is still checked.
        variables: dict[str, npt.NDArray[np.float64]] = {}
        for label, column in self._frame.items():
            if not isinstance(label, str):
                raise TypeError(f"Column {label!r} cannot be a variable: its label is not a string")
            values = _column_values(label, column)
            variables.setdefault(label, values)
        result = zelvar.query(expr, **variables)
        if not variables:
            result = np.full(len(self._frame.index), result[0])
        return pd.Series(result, index=self._frame.index, copy=False)


def _column_values(label: str, column: pd.Series) -> npt.NDArray[np.float64]:
    """The column as a C-contiguous float64 array: its own memory when it is float64."""
    dtype = column.dtype
    if dtype == np.dtype(np.float64):
        # A view of the frame's data; ascontiguousarray copies only a strided column.
        return np.ascontiguousarray(column.to_numpy())
    if not _is_real_number_dtype(dtype):
        raise TypeError(f"Column {label!r} has dtype {dtype}, which zelvar cannot read as float64")
    return column.to_numpy(dtype=np.float64, na_value=np.nan)
