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
import sys
from collections.abc import Callable, Iterator, Mapping
from types import FrameType
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt

try:
    import pandas as pd
except ImportError as _missing:
    raise ImportError("zelvar.pandas needs pandas: pip install pandas") from _missing

import zelvar
from zelvar import _pandas_syntax as syntax_
from zelvar._integer_bounds import Interval, LeafBounds, Term
from zelvar._integer_bounds import check as check_integers
from zelvar._keywords import checked_value, is_readable_dtype, refuse_options

__all__ = ["ZelvarFrameAccessor"]

# The options of DataFrame.eval and DataFrame.query that the accessor does not take: every
# keyword of its own is a variable. local_dict and global_dict it takes in pandas' syntax.
_PANDAS_OPTIONS = frozenset({"inplace", "engine", "parser", "resolvers", "level", "target"})
_SCOPES = ("local_dict", "global_dict")
_SYNTAXES = ("pandas", "zelvar")


class _Source(NamedTuple):
    """A variable's value: where it comes from ("column 'a'"), and how it is read, once."""

    description: str
    read: Callable[[], object]


class _Evaluation(NamedTuple):
    """One expression bound to a frame: zelvar's text, its variables for a value of pandas'
    NA, the kind of its result, and whether and/or combine truth values in it."""

    text: str
    variables: Callable[[float], "_FrameVariables"]
    kind: str
    combines: bool


@pd.api.extensions.register_dataframe_accessor("zelvar")
class ZelvarFrameAccessor:
    """``frame.zelvar``: zelvar's evaluation over the columns of a DataFrame.

    By default the text is in pandas' syntax, with the meaning that DataFrame.eval and
    DataFrame.query give it: Python's operators and precedence, ``and``/``or``/``not``
    and ``&``/``|``/``~`` as logical operators on truth values (bitwise on integers),
    chained comparisons, ``**``, ``in`` and ``not in``, ``@name`` for a variable of the
    caller (or of ``local_dict``, then ``global_dict``), backticked labels, ``index``
    and the index's level names, ``True``/``False`` and ``inf``. ``%`` and ``//`` give
    NumPy's bits (the remainder has the divisor's sign). Names are case-sensitive, as in
    pandas. Comparisons of values that are no numbers (``name == "x"``, ``name in
    ["x", "y"]``), attributes, methods and the functions zelvar lacks (``sinh``,
    ``arctan2``) are computed by pandas and passed in as variables. What zelvar cannot
    give with pandas' value raises: among it, an integer value that pandas computes
    exactly in its integer dtype and that can leave ±2**53 (zelvar computes in double),
    bounded from the least and greatest values of the integer columns it reads.

    ``syntax="zelvar"`` reads zelvar's own language instead: ``&&``, ``?:``, names
    without regard to letter case. Its variables are the keyword values, then the
    frame's columns whose labels are strings. ``zelvar.evaluate`` looks up only the
    names the text uses, exactly first, else without regard to letter case (keywords
    before columns, columns in frame order); a label repeated in the frame refers to
    its first column.

    In either syntax, keyword values are variables named by their keywords, before the
    columns. Every keyword value is checked at once, used or not: a number, an array of
    numbers, or a Series on the frame's own index, read by position as a column
    (DataFrame.eval would align a Series on another index by label, so that one is
    refused). pandas' options that the accessor cannot honour (``inplace``, ``engine``,
    ``level``, ...) are refused by name.

    Columns of NumPy's booleans, integers and float16/32/64 are read where they lie
    (evaluate converts them block by block), other real-number columns, pandas'
    nullable types among them, become float64 with NaN for a missing value, and a
    column of any other dtype (strings, objects, dates, complex numbers,
    categoricals) is refused with a TypeError that names it, when the expression
    reads it as numbers.

    ``query`` never keeps a row where a column (or Series) that the expression reads
    holds pandas' NA: DataFrame.query's three-valued logic carries NA through every
    operation to the mask, which leaves the row out. Only and/or can decide a row with
    NA (NA | True is True): in an expression with and/or (or zelvar's ``?:``), a row
    with NA is left out when reading its NA as 0, or as 1, makes it false, and
    refused with a ValueError otherwise.
    """

    def __init__(self, frame: pd.DataFrame) -> None:
        self._frame = frame

    def eval(
        self,
        expr: str,
        /,
        *,
        syntax: str = "pandas",
        local_dict: Mapping[str, object] | None = None,
        global_dict: Mapping[str, object] | None = None,
        **values: npt.ArrayLike,
    ) -> pd.Series:
        """Evaluates ``expr`` on every row of the frame.

        Args:
            expr: The expression text, in pandas' syntax, or with ``syntax="zelvar"``
                in the language of ``zelvar.query``.
            syntax: ``"pandas"`` or ``"zelvar"``.
            local_dict, global_dict: Where ``@name`` is looked up, as DataFrame.eval
                takes them; by default the caller's local and global variables.
            **values: Variables that are not columns: scalars, arrays that broadcast
                to one value per row, or Series on the frame's index. A keyword takes
                precedence over a column of the same name.

        Returns:
            A Series on the frame's index, without a name: of booleans for a truth
            value in pandas' syntax (``boolean`` with NA where a value read holds NA),
            else of float64 (NaN where a value read holds NA). A result without rows
            of its own (an expression of scalars only) is given to every row.

        Raises:
            SyntaxError: pandas' syntax that Python's parser refuses.
            NameError: A name that is no column, index level or keyword, or an @name
                that is no variable.
            TypeError: A value the expression reads as numbers is none, a keyword value
                is not a variable's value, a keyword is one of pandas' options, or
                pandas' operators refuse the operands' types; the message names it.
            ValueError: Syntax that pandas' expressions do not have; a repeated label;
                a Series keyword's index differs from the frame's; the result does not
                broadcast to one value per row, or the values do not broadcast together;
                in pandas' syntax, an integer value that pandas computes exactly and
                double might not give (beyond 2**53, or its dtype's range).
            zelvar.ExpressionError: A text that does not compile.
            RuntimeError: The evaluation errors of ``zelvar.evaluate``.
        """
        evaluation = self._evaluation("eval", expr, syntax, local_dict, global_dict, values, sys._getframe(1))
        variables = evaluation.variables(np.nan)
        as_bool = evaluation.kind == "bool"
        result = self._one_per_row(zelvar.evaluate(evaluation.text, variables, dtype=bool if as_bool else None))
        if variables.missing_by_source():
            missing = np.logical_or.reduce(list(variables.missing_by_source().values()))
            result = pd.array(result, dtype="boolean") if as_bool else result.copy()
            result[missing] = pd.NA if as_bool else np.nan
        return pd.Series(result, index=self._frame.index, copy=False)

    def query(
        self,
        expr: str,
        /,
        *,
        syntax: str = "pandas",
        local_dict: Mapping[str, object] | None = None,
        global_dict: Mapping[str, object] | None = None,
        **values: npt.ArrayLike,
    ) -> pd.DataFrame:
        """The rows of the frame where ``expr`` is true, as ``DataFrame.query`` gives them.

        Only zero is false: a row where the expression is NaN is kept. A row where a
        value that it reads holds pandas' NA is not, as DataFrame.query leaves it out.

        Args:
            expr, syntax, local_dict, global_dict, **values: As for ``eval``.

        Returns:
            The frame filtered by the expression, with its index, columns and dtypes.
            An expression of scalars only keeps every row or none.

        Raises:
            SyntaxError, NameError, TypeError, RuntimeError: As for ``eval``.
            ValueError: As for ``eval``; and a row that holds NA where and/or might
                keep it by pandas' three-valued logic.
        """
        evaluation = self._evaluation("query", expr, syntax, local_dict, global_dict, values, sys._getframe(1))
        variables = evaluation.variables(np.nan)
        mask = self._mask(evaluation.text, variables)
        if variables.missing_by_source():
            missing = np.logical_or.reduce(list(variables.missing_by_source().values()))
            if evaluation.combines:
                self._refuse_undecided(evaluation, variables, missing)
            mask &= ~missing
        return self._frame.loc[mask]

    def _evaluation(
        self,
        method: str,
        expr: str,
        syntax: str,
        local_dict: Mapping[str, object] | None,
        global_dict: Mapping[str, object] | None,
        values: Mapping[str, object],
        caller: FrameType,
    ) -> _Evaluation:
        """expr bound to the frame in syntax, after the keyword checks."""
        if syntax not in _SYNTAXES:
            raise ValueError(f"syntax is 'pandas' or 'zelvar', not {syntax!r}")
        if syntax == "zelvar":
            given = [name for name, scope in zip(_SCOPES, (local_dict, global_dict)) if scope is not None]
            refuse_options(f"DataFrame.zelvar.{method} with syntax='zelvar'", given, frozenset(_SCOPES), f"DataFrame.{method}")
        keywords = self._checked_keywords(method, values)
        if syntax == "zelvar":
            sources = self._zelvar_sources(keywords)
            return _Evaluation(expr, lambda na: _FrameVariables(sources, na), "float", _combines_conditions(expr))
        scope = _Scope(local_dict, global_dict, caller)
        return _PandasBinding(self._frame, keywords, scope).evaluation(method, expr)

    def _checked_keywords(self, method: str, values: Mapping[str, object]) -> dict[str, object]:
        """The keyword values as evaluate is to read them; TypeError or ValueError naming
        the first keyword that is one of pandas' options or no variable's value."""
        refuse_options(f"DataFrame.zelvar.{method}", values, _PANDAS_OPTIONS, f"DataFrame.{method}")
        index = self._frame.index
        return {
            name: _checked_series(f"Keyword {name!r}", value, index) if isinstance(value, pd.Series)
            else checked_value(name, value)
            for name, value in values.items()
        }

    def _zelvar_sources(self, keywords: Mapping[str, object]) -> dict[str, _Source]:
        """The variables of zelvar's syntax, in lookup order: the keywords, then the first
        column of each string label."""
        sources = {name: _Source(f"keyword {name!r}", lambda value=value: value) for name, value in keywords.items()}
        frame = self._frame
        for position, label in enumerate(frame.columns):
            if isinstance(label, str) and label not in sources:
                sources[label] = _Source(f"column {label!r}", lambda position=position: frame.iloc[:, position])
        return sources

    def _mask(self, text: str, variables: "_FrameVariables") -> npt.NDArray[np.bool_]:
        """The truth of text on every row, a new array."""
        mask = zelvar.evaluate(text, variables, dtype=bool)
        return self._one_per_row(mask)

    def _refuse_undecided(
        self, evaluation: _Evaluation, variables: "_FrameVariables", missing: npt.NDArray[np.bool_]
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
                undecided &= self._mask(evaluation.text, evaluation.variables(fill))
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


class _Scope:
    """Where @name is found: local_dict, then global_dict, each by default the caller's."""

    def __init__(self, local_dict: Mapping[str, object] | None, global_dict: Mapping[str, object] | None,
                 caller: FrameType) -> None:
        self._maps = (
            local_dict if local_dict is not None else caller.f_locals,
            global_dict if global_dict is not None else caller.f_globals,
        )

    def __getitem__(self, name: str) -> object:
        for names in self._maps:
            if name in names:
                return names[name]
        raise NameError(f"The local variable '@{name}' is not defined")


class _PandasBinding:
    """The leaves of a text in pandas' syntax, found in the frame, the keywords and the
    scope, and the translation for their kinds."""

    def __init__(self, frame: pd.DataFrame, keywords: Mapping[str, object], scope: _Scope) -> None:
        self._frame = frame
        self._keywords = keywords
        self._scope = scope

    def evaluation(self, method: str, expr: str) -> _Evaluation:
        """expr for eval or query: a TypeError for a query of numbers, and a ValueError where
        double might not give pandas' integers."""
        parsed = syntax_.parse(expr)
        self._locals = {name: self._scope[name] for name in parsed.locals}
        leaves = [self._leaf(leaf) for leaf in parsed.leaves]
        translation = syntax_.translate(expr, tuple(_leaf_type(value) for _, value in leaves))
        if method == "query" and translation.kind != "bool":
            raise TypeError(
                f"{expr!r} gives numbers, not truth values: DataFrame.query would select the rows labelled by them; "
                "compare them (!= 0) for a mask"
            )
        if translation.integers:
            _check_integers(translation.integers, leaves)
        sources = {item.name: self._source(item, leaves) for item in translation.inputs}
        return _Evaluation(
            translation.text, lambda na: _FrameVariables(sources, na), translation.kind, translation.combines
        )

    def _leaf(self, leaf: syntax_.Leaf) -> tuple[str, object]:
        """Where the leaf's value comes from ("column 'a'"), and the value."""
        if leaf.kind == "local":
            return f"@{leaf.key}", self._locals[leaf.key]
        if leaf.kind == "pandas":
            return f"pandas' value of {leaf.key!r}", self._computed_by_pandas(leaf.key)
        return self._named(leaf.key)

    def _named(self, name: str) -> tuple[str, object]:
        """Where a name's value comes from, and the value, as DataFrame.eval resolves it,
        a keyword first."""
        if name in self._keywords:
            return f"keyword {name!r}", self._keywords[name]
        frame = self._frame
        positions = [position for position, label in enumerate(frame.columns) if isinstance(label, str) and label == name]
        if len(positions) > 1:
            raise ValueError(f"The label {name!r} names {len(positions)} columns of the frame: rename or drop the repeats")
        if positions:
            return f"column {name!r}", frame.iloc[:, positions[0]]
        index = frame.index
        if name == "index" and not isinstance(index, pd.MultiIndex):
            return "the index", index.to_series()
        for level, level_name in enumerate(index.names):
            if name == (level_name if level_name is not None else f"ilevel_{level}"):
                return f"index level {name!r}", pd.Series(index.get_level_values(level), index=index)
        raise NameError(
            f"The name {name!r} is no column, index level or keyword; a variable of the caller is written @{name}"
        )

    def _computed_by_pandas(self, text: str) -> object:
        """text as DataFrame.eval computes it, with this binding's @names and keywords, by
        NumPy's operations (pandas' python engine), which every dtype takes."""
        return self._frame.eval(text, engine="python", local_dict=self._locals, global_dict={}, resolvers=[self._keywords])

    def _source(self, item: syntax_.Input, leaves: list[tuple[str, object]]) -> _Source:
        if item.constant is not None:
            return _Source("a constant", lambda: item.constant)
        if item.pandas is not None:
            text = item.pandas
            description = f"pandas' value of {text!r}"
            return _Source(description, lambda: self._readable(description, self._computed_by_pandas(text)))
        assert item.leaf is not None
        description, value = leaves[item.leaf]
        return _Source(description, lambda: self._readable(description, value))

    def _readable(self, description: str, value: object) -> object:
        """value as a variable: a Series on the frame's index, or a number or array."""
        if isinstance(value, pd.Series) and not value.index.equals(self._frame.index):
            raise ValueError(
                f"{description} is a Series on another index than the frame's; DataFrame.eval would align it by "
                "label: reindex it to the frame's index first"
            )
        if isinstance(value, pd.Series):
            return value
        if isinstance(value, pd.DataFrame):
            raise TypeError(f"{description} is a DataFrame, not one value per row")
        return checked_value(description, value, role="The value of")


def _check_integers(terms: tuple[Term, ...], leaves: list[tuple[str, object]]) -> None:
    """The integer values of terms bounded from their leaves, each leaf's least and greatest
    value found once in this call; a ValueError for one that double may not give as pandas."""
    found: dict[int, LeafBounds] = {}

    def leaf_bounds(number: int) -> LeafBounds:
        if number not in found:
            found[number] = _leaf_bounds(*leaves[number])
        return found[number]

    check_integers(terms, leaf_bounds)


def _leaf_bounds(description: str, value: object) -> LeafBounds:
    """An integer leaf's least and greatest value (0 for none: no rows, or every one NA), and
    its dtype's range; a Python int has none, since NumPy computes it in its partner's dtype."""
    if isinstance(value, int):
        return LeafBounds(description, Interval(value, value), None)
    values = value if isinstance(value, pd.Series) else np.asarray(value)
    low, high = (values.min(), values.max()) if values.size else (0, 0)
    if pd.isna(low):
        low = high = 0
    limits = np.iinfo(getattr(values.dtype, "numpy_dtype", values.dtype))
    return LeafBounds(description, Interval(int(low), int(high)), Interval(int(limits.min), int(limits.max)))


def _leaf_type(value: object) -> syntax_.LeafType:
    """The kind of value that the translation reads: bool, int, float or other."""
    if isinstance(value, (pd.Series, pd.Index)):
        dtype = value.dtype
        nullable = _has_na(dtype)
        scalar = False
    else:
        try:
            array = np.asarray(value)
        except (TypeError, ValueError):
            return syntax_.LeafType("other", True, False)
        dtype, scalar, nullable = array.dtype, array.ndim == 0, False
    types = pd.api.types
    if types.is_bool_dtype(dtype):
        kind = "bool"
    elif types.is_integer_dtype(dtype):
        kind = "int"
    elif types.is_float_dtype(dtype):
        kind = "float"
    else:
        kind = "other"
    return syntax_.LeafType(kind, scalar, nullable)


class _FrameVariables(Mapping[str, object]):
    """The local_dict of one evaluation: each source read when its name is first looked up,
    once, a Series with na_value for pandas' NA."""

    def __init__(self, sources: Mapping[str, _Source], na_value: float = np.nan) -> None:
        self._sources = sources
        self._na_value = na_value
        # What each name looked up gave, so that a second lookup gives the same object.
        self._read: dict[str, object] = {}
        # For each Series read that holds NA ("column 'b'"), the rows that hold it.
        self._missing: dict[str, npt.NDArray[np.bool_]] = {}

    def __getitem__(self, name: str) -> object:
        if name not in self._read:
            source = self._sources[name]
            value = source.read()
            self._read[name] = self._series_values(source.description, value) if isinstance(value, pd.Series) else value
        return self._read[name]

    def __contains__(self, name: object) -> bool:
        return name in self._sources

    def __iter__(self) -> Iterator[str]:
        return iter(self._sources)

    def __len__(self) -> int:
        return len(self._sources)

    def missing_by_source(self) -> Mapping[str, npt.NDArray[np.bool_]]:
        """For each Series read so far that holds NA, the rows that hold it."""
        return self._missing

    def _series_values(self, source: str, series: pd.Series) -> npt.NDArray[Any]:
        """series as _column_values reads it, noting its NA rows under source."""
        values = _column_values(source, series, self._na_value)
        if _has_na(series.dtype):
            na = series.isna().to_numpy()
            if na.any():
                self._missing[source] = na
        return values


def _checked_series(description: str, series: pd.Series, index: pd.Index) -> pd.Series:
    """series, a keyword's or another value, when it is on index and of numbers; else a
    ValueError or TypeError naming it. Read by position, it must be on the frame's own
    index, where pandas' alignment by label would give the same rows."""
    if not series.index.equals(index):
        raise ValueError(
            f"{description} is a Series on another index than the frame's; zelvar reads it by position, where "
            "DataFrame.eval aligns it by label: reindex it to the frame's index first"
        )
    if not _is_real_number_dtype(series.dtype):
        raise TypeError(f"{description} is a Series of dtype {series.dtype}, which zelvar cannot read as float64")
    return series


def _column_values(source: str, column: pd.Series, na_value: float) -> npt.NDArray[Any]:
    """The column as a NumPy array that zelvar.evaluate reads: its own memory when its
    dtype is one evaluate converts itself, else a float64 copy with na_value for a missing value."""
    dtype = column.dtype
    if _is_read_in_place(dtype):
        return column.to_numpy()
    if not _is_real_number_dtype(dtype):
        raise TypeError(f"{source[0].upper()}{source[1:]} has dtype {dtype}, which zelvar cannot read as float64")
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
