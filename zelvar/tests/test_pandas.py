# DataFrame.zelvar.eval and .query: pandas' strings against DataFrame.eval and query, rows
# and bits; columns, keywords and @names as variables (which name wins), which columns are
# read and how (in place, converted, refused by name, never touched when unused), values on
# the frame's index, NA rows, zelvar's own syntax, zelvar.evaluate's errors passing through, and
# integers that pandas computes exactly: refused beyond double's 2**53, pandas' values within.
import re
import subprocess
import sys
from decimal import Decimal

import numpy as np
import pytest

# pandas is the `pandas` extra, which every run of this suite installs: an install that
# fails to import fails these tests rather than skipping them.
import pandas as pd

import zelvar
import zelvar.pandas  # noqa: F401  (registers the accessor)

N = 5


@pytest.fixture
def frame():
    """Numbers of several dtypes, a NaN, a string column and a label that is not a string."""
    return pd.DataFrame(
        {
            "a": [0.25, -1.0, np.nan, 3.0, 2.0],
            "b": np.array([1, 2, 3, 2, 0], dtype=np.int16),
            "c": [0.5, 2.0, 1.0, 4.0, -2.0],
            "flag": [True, False, True, True, False],
            "name": ["v", "w", "x", "y", "z"],
            7: [1.0] * N,
        },
        index=pd.Index([10, 20, 30, 40, 50], name="id"),
    )


def test_columns_of_every_number_type_are_the_variables():
    columns = {
        "f64": np.linspace(-2.0, 2.0, N),
        "f32": np.array([0.1, 0.2, 0.3, 0.4, 0.5], dtype=np.float32),
        "i64": np.array([-3, 0, 7, 2**53 + 1, 5], dtype=np.int64),
        "u8": np.array([0, 1, 2, 254, 255], dtype=np.uint8),
        "flag": np.array([True, False, True, False, True]),
        "nullable": pd.array([1, None, 3, 4, None], dtype="Int64"),
        "maybe": pd.array([True, False, None, True, True], dtype="boolean"),
        "nullable_float": pd.array([0.5, 1.5, 2.5, None, 4.5], dtype="Float64"),
    }
    frame = pd.DataFrame(columns, index=list("vwxyz"))
    expr = "f64 * 2 + f32 + i64 - u8 * flag + nullable + maybe + nullable_float"
    result = frame.zelvar.eval(expr)

    expected = zelvar.evaluate(
        expr, {name: frame[name].to_numpy(dtype=np.float64, na_value=np.nan) for name in columns}
    )
    assert result.dtype == np.float64 and result.name is None
    assert list(result.index) == list("vwxyz")
    np.testing.assert_array_equal(result.to_numpy(), expected)
    assert result.isna().tolist() == [False, True, True, True, True]  # every missing value is NaN


@pytest.mark.parametrize(
    "column, dtype, in_place",
    [
        (np.arange(float(N)), np.float64, True),
        (np.arange(N, dtype=np.int32), np.int32, True),
        (np.arange(N) % 2 == 0, np.bool_, True),
        (np.arange(N, dtype=np.float16), np.float16, True),
        (pd.array([1, None, 3, 4, 5], dtype="Int64"), np.float64, False),
    ],
    ids=["float64", "int32", "bool", "float16", "Int64"],
)
def test_what_evaluate_is_handed_for_a_column(monkeypatch, column, dtype, in_place):
    frame = pd.DataFrame({"x": column, "other": np.ones(N)})
    handed = {}
    evaluate = zelvar.evaluate

    def spy(expr, local_dict, **options):
        handed["x"] = local_dict["x"]
        return evaluate(expr, local_dict, **options)

    monkeypatch.setattr(zelvar, "evaluate", spy)
    frame.zelvar.eval("x", syntax="zelvar")
    assert isinstance(handed["x"], np.ndarray) and handed["x"].dtype == dtype
    assert np.shares_memory(handed["x"], frame["x"].to_numpy()) == in_place


@pytest.mark.parametrize(
    "columns, expr, values, expected",
    [
        # An exact label wins; otherwise the first column equal without regard to case.
        ({"X": [1.0, 2.0], "x": [10.0, 20.0], "Sin": [0.0, 0.5]}, "x + SIN", {}, [10.0, 20.5]),
        ({"X": [1.0, 2.0], "Y": [10.0, 20.0], "y": [5.0, 5.0]}, "x + Y", {}, [11.0, 22.0]),
        ({"a": [1.0, 2.0]}, "a * k", {"k": 3}, [3.0, 6.0]),
        # A keyword takes precedence over a column of the same name, whatever its length.
        ({"a": [1.0, 2.0], "b": [5.0, 6.0]}, "a + b", {"b": np.array([0.5, 0.25])}, [1.5, 2.25]),
        ({"a": [1.0, 2.0], "b": [5.0, 6.0]}, "a + b", {"b": 100}, [101.0, 102.0]),
        ({"a": [1.0, 2.0]}, "a + expr", {"expr": 1.0}, [2.0, 3.0]),
        ({"expr": [1.0, 2.0]}, "expr * 2", {}, [2.0, 4.0]),
    ],
    ids=["exact label first", "case-insensitive, first column", "scalar keyword", "array keyword over a column",
         "scalar keyword over a column", "keyword named expr", "column named expr"],
)
def test_which_variable_a_name_is(columns, expr, values, expected):
    frame = pd.DataFrame(columns)
    np.testing.assert_array_equal(frame.zelvar.eval(expr, syntax="zelvar", **values).to_numpy(), expected)


@pytest.mark.parametrize(
    "columns, values", [({"x": [1.0, 2.0], "X": [10.0, 20.0]}, {}), ({"x": [1.0, 2.0]}, {"X": np.array([10.0, 20.0])})]
)
def test_two_spellings_of_one_name_that_find_two_values_are_refused(columns, values):
    frame = pd.DataFrame(columns)
    for method in (frame.zelvar.eval, frame.zelvar.query):
        with pytest.raises(ValueError, match="^The names 'x' and 'X' stand for different values"):
            method("x < X", syntax="zelvar", **values)


def test_names_are_case_sensitive_in_pandas_syntax():
    frame = pd.DataFrame({"x": [1.0, 20.0], "X": [10.0, 2.0]})
    pd.testing.assert_frame_equal(frame.zelvar.query("x < X"), frame.query("x < X"))
    with pytest.raises(NameError, match="^The name 'Y' is no column, index level or keyword"):
        frame.zelvar.eval("x + Y")


def test_a_repeated_label_is_its_first_column():
    repeated = pd.DataFrame([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], columns=["a", "b", "a"])
    np.testing.assert_array_equal(repeated.zelvar.eval("a + b", syntax="zelvar").to_numpy(), [3.0, 9.0])
    assert repeated.zelvar.query("a > 2", syntax="zelvar").columns.tolist() == ["a", "b", "a"]
    # pandas reads a repeated label as a DataFrame, never one value per row.
    assert repeated.zelvar.query("b > 2").index.tolist() == [1]
    with pytest.raises(ValueError, match="^The label 'a' names 2 columns of the frame"):
        repeated.zelvar.query("a > 2")


UNREADABLE_COLUMNS = {
    "strings": ["p", "q"],
    "decimals": [Decimal("1.5"), Decimal("2")],
    "datetime": pd.to_datetime(["2024-01-01", "2024-01-02"]),
    "timedelta": pd.to_timedelta([1, 2], unit="s"),
    "complex": np.array([1 + 2j, 3j]),  # numeric, but the imaginary part would be lost
    "categorical": pd.Categorical([1.0, 2.0]),
}


@pytest.mark.parametrize("column", UNREADABLE_COLUMNS.values(), ids=UNREADABLE_COLUMNS.keys())
def test_a_column_that_is_not_real_numbers_is_refused_by_name_only_when_used(column):
    frame = pd.DataFrame({"good": [1.0, 2.0], "bad": column})
    np.testing.assert_array_equal(frame.zelvar.eval("good * 2").to_numpy(), [2.0, 4.0])
    assert frame.zelvar.query("good > 1").index.tolist() == [1]
    for expr, syntax in (("good + BAD", "zelvar"), ("good + bad", "pandas")):
        with pytest.raises(TypeError) as error:
            frame.zelvar.eval(expr, syntax=syntax)
        assert str(error.value) == f"Column 'bad' has dtype {frame['bad'].dtype}, which zelvar cannot read as float64"


def test_a_label_that_is_not_a_string_is_passed_over(frame):
    np.testing.assert_array_equal(frame.zelvar.eval("c * 2").to_numpy(), frame["c"].to_numpy() * 2)


# Expressions whose meaning the two languages share, NaN included: a comparison with
# NaN is false in both.
SHARED_FILTERS = ["a > 0.5", "a > 0 and b < 3", "not (b == 2) or c <= a", "a * 2 + b >= c", "flag and c > 0"]


@pytest.mark.parametrize("expr", SHARED_FILTERS)
def test_query_keeps_the_rows_that_dataframe_query_keeps(frame, expr):
    pd.testing.assert_frame_equal(frame.zelvar.query(expr), frame.query(expr, engine="python"))


def test_query_with_keyword_values_keeps_the_rows_of_dataframe_query(frame):
    pd.testing.assert_frame_equal(
        frame.zelvar.query("c > low and c < high", low=0, high=np.float32(3.5)),
        frame.query("c > @low and c < @high", local_dict={"low": 0, "high": 3.5}, engine="python"),
    )


@pytest.mark.parametrize(
    "expr, kept",
    [("a - 3", [10, 20, 30, 50]), ("a == a", [10, 20, 40, 50]), ("1", [10, 20, 30, 40, 50]), ("0", [])],
    ids=["NaN is true", "NaN is not equal to itself", "every row", "no row"],
)
def test_query_keeps_the_rows_where_the_value_is_not_zero(frame, expr, kept):
    result = frame.zelvar.query(expr, syntax="zelvar")
    assert result.index.tolist() == kept
    pd.testing.assert_series_equal(result.dtypes, frame.dtypes)


@pytest.fixture
def nullable():
    """pandas' NA in a boolean and a Float64 column, in rows 1 and 3, where a differs."""
    return pd.DataFrame(
        {
            "b": pd.array([True, None, False, None, True], dtype="boolean"),
            "x": pd.array([1.0, None, 0.5, None, 2.0], dtype="Float64"),
            "a": [2.0, 2.0, 2.0, 0.0, 0.0],
        }
    )


# Both columns hold NA in the same rows, so that no row is decided by the other column.
NA_FILTERS = [
    "b", "not b", "b == b", "x != 1", "x > 0", "x * 0 == 0", "b & (a > 1)", "b and a > 1", "b | (a > 5)",
    "(1 / x > 2) and a > 1",  # reading NA as 0 fails there; reading it as 1 decides the rows
]


@pytest.mark.parametrize("expr", NA_FILTERS)
def test_query_leaves_out_rows_with_na_as_dataframe_query_does(nullable, expr):
    expected = nullable.query(expr, engine="python")
    assert expected.index.tolist() != nullable.index.tolist()
    pd.testing.assert_frame_equal(nullable.zelvar.query(expr), expected)


def test_na_of_a_series_keyword_leaves_its_rows_out(nullable):
    mask = nullable["b"].rename("m")
    pd.testing.assert_frame_equal(nullable.zelvar.query("m", m=mask), nullable.query("@mask", engine="python"))
    # NaN in a NumPy column is a number, not NA: it compares unequal and keeps its row.
    frame = pd.DataFrame({"f": [1.0, np.nan]})
    assert frame.zelvar.query("f != 1").index.tolist() == frame.query("f != 1").index.tolist() == [1]


@pytest.mark.parametrize(
    "expr, syntax",
    [("b | (a > 1)", "pandas"), ("not ((x != 0.5) & (a > 1))", "pandas"), ("a > 1 ? 1 : b", "zelvar")],
)
def test_a_row_with_na_that_and_or_may_keep_is_refused(nullable, expr, syntax):
    with pytest.raises(ValueError, match=r"^Row [13] holds NA in column '(b|x)', and the expression's and/or/\?: may keep"):
        nullable.zelvar.query(expr, syntax=syntax)


@pytest.mark.parametrize("expr", ["a / (b - 1)", "a +", "nope", "1 % 0"])
def test_errors_of_evaluate_pass_through_unchanged(expr):
    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [0.0, 1.0, 2.0]})
    with pytest.raises(RuntimeError) as direct:
        zelvar.evaluate(expr, {"a": frame["a"].to_numpy(), "b": frame["b"].to_numpy()})
    for method in (frame.zelvar.eval, frame.zelvar.query):
        with pytest.raises(RuntimeError) as through:
            method(expr, syntax="zelvar")
        assert str(through.value) == str(direct.value)


def test_a_result_that_is_not_one_value_per_row_is_refused(frame):
    with pytest.raises(ValueError, match=r"^The result has shape \(2,\), which does not broadcast to the frame's 5 rows$"):
        frame.zelvar.eval("v * 2", v=np.ones(2))
    with pytest.raises(ValueError):
        frame.zelvar.query("v + a > 0", v=np.ones(2))


PANDAS_OPTIONS = ["inplace", "engine", "parser", "resolvers", "level", "target"]


@pytest.mark.parametrize("method", ["eval", "query"])
@pytest.mark.parametrize("option", PANDAS_OPTIONS)
def test_pandas_options_are_refused_by_name(frame, method, option):
    value = {"inplace": True, "level": 0}.get(option, "python")
    message = f"^DataFrame.zelvar.{method} does not take DataFrame.{method}'s keyword '{option}'"
    with pytest.raises(TypeError, match=message):
        getattr(frame.zelvar, method)("a > 0", **{option: value})


@pytest.mark.parametrize("method", ["eval", "query"])
@pytest.mark.parametrize("option", ["local_dict", "global_dict"])
def test_zelvar_syntax_refuses_the_scopes_of_at_names(frame, method, option):
    message = f"^DataFrame.zelvar.{method} with syntax='zelvar' does not take DataFrame.{method}'s keyword '{option}'"
    with pytest.raises(TypeError, match=message):
        getattr(frame.zelvar, method)("a > 0", syntax="zelvar", **{option: {}})


NOT_VARIABLES = {
    "dict": ({"k": 1.0}, "a value of type dict"),
    "str": ("c", "a value of type str"),
    "None": (None, "a value of type NoneType"),
    "complex": (1j, "a value of type complex"),
    "strings": (np.array(["p", "q"]), "an array of dtype <U1"),
    "object list": ([object()] * N, "a value of type list"),
    "int beyond 64 bits": (2**70, "a value of type int"),
}


@pytest.mark.parametrize("method", ["eval", "query"])
@pytest.mark.parametrize("value, what", NOT_VARIABLES.values(), ids=NOT_VARIABLES.keys())
def test_a_keyword_that_cannot_be_a_variable_is_refused_though_unused(frame, method, value, what):
    message = f"Keyword 'k' cannot be a variable's value: it is {what}, and zelvar reads bool, integers"
    with pytest.raises(TypeError, match=f"^{re.escape(message)}"):
        getattr(frame.zelvar, method)("a > 0", j=1.0, k=value)


def test_a_series_keyword_on_the_frame_s_index_is_read_by_position(frame):
    shifted = pd.Series(pd.array([1, None, 2, 3, 4], dtype="Int64"), index=frame.index[::-1].sort_values())
    expected = frame.eval("c + @shifted", engine="python").astype(np.float64)
    pd.testing.assert_series_equal(frame.zelvar.eval("c + s", s=shifted), expected, check_names=False)


@pytest.mark.parametrize(
    "index",
    [[20, 30, 40, 50, 60], [50, 40, 30, 20, 10], [10, 20, 30, 40]],
    ids=["shifted", "reordered", "shorter"],
)
def test_a_series_keyword_on_another_index_is_refused(frame, index):
    series = pd.Series(np.arange(float(len(index))), index=index)
    for method in (frame.zelvar.eval, frame.zelvar.query):
        with pytest.raises(ValueError, match="^Keyword 's' is a Series on another index than the frame's"):
            method("c", s=series)


def test_a_series_keyword_that_is_not_numbers_is_refused_though_unused(frame):
    with pytest.raises(TypeError, match="^Keyword 's' is a Series of dtype (object|str)"):
        frame.zelvar.eval("c", s=frame["name"])


def test_frames_without_rows_or_columns():
    empty_rows = pd.DataFrame({"a": np.empty(0)})
    result = empty_rows.zelvar.eval("a + 1")
    assert result.dtype == np.float64 and len(result) == 0
    assert len(empty_rows.zelvar.query("a + 1 > 0")) == 0
    # With no columns the expression has one value, given to every row.
    no_columns = pd.DataFrame(index=pd.RangeIndex(3, 6))
    result = no_columns.zelvar.eval("2 * k", k=3)
    assert list(result.index) == [3, 4, 5]
    np.testing.assert_array_equal(result.to_numpy(), [6.0, 6.0, 6.0])
    assert no_columns.zelvar.query("k > 0", k=0.0).empty


def test_importing_zelvar_pandas_without_pandas_names_the_package(tmp_path):
    # A pandas that cannot be imported, placed first on the path.
    (tmp_path / "pandas.py").write_text("raise ImportError('no pandas here')\n")
    completed = subprocess.run(
        [sys.executable, "-c", "import zelvar.pandas"], cwd=tmp_path, capture_output=True, text=True, timeout=120
    )
    assert completed.stderr.strip().splitlines()[-1] == (
        "ImportError: zelvar.pandas needs pandas: pip install pandas"
    )


@pytest.fixture
def mixed():
    """Numbers with NaN, signed zeros and negatives, integers, truth values, strings, a
    label that needs backticks, and a named index."""
    return pd.DataFrame(
        {
            "a": [0.25, -1.0, np.nan, 3.0, 2.0, -0.0, 7.5],
            "b": np.array([1, 2, 3, -2, 0, 5, -7], dtype=np.int64),
            "flag": [True, False, True, True, False, True, False],
            "s": ["x", "y", "x", "z", "w", "y", "x"],
            "a b": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0],
        },
        index=pd.Index([10, 20, 30, 40, 50, 60, 70], name="id"),
    )


# pandas' documented idioms of DataFrame.query, each against pandas' own rows.
QUERIES = [
    "~(a > 2)", "1 < a < 4", "not a == 1", "a > 1 or b == 2 and flag", "(a > 0) & (b < 3) | flag",
    "flag", "not flag", "~flag & (a < 3)", "True & (a > 1)", "a > @limit", "b < @limit < 3", "`a b` > 3",
    "a in [1, 2, 3]", "b not in [1, -2]", "b == [1, 5]", "b != [1, 5]", "a in []", "b in @members",
    "index > 20", "id <= 40", "s == 'x'", "'y' != s", "s in ['x', 'y']", "s not in ('x',) and b > 0",
    "a ** 2 > 4", "-a ** 2 < -1", "b % 3 == 1", "b // 2 == -1", "b & flag", "a < inf", "a >= -Inf",
    "a >= @array", "a < @series", "abs(a - 2) < 1", "sqrt(abs(b)) > 1", "sinh(a) > 1", "s.str.startswith('x')",
    "a == a", "a != a",
]


@pytest.mark.parametrize("expr", QUERIES)
def test_query_keeps_the_rows_of_dataframe_query(mixed, expr):
    limit, members = 2, [1, 5, 9]  # noqa: F841  (read through @names)
    array, series = np.linspace(-1.0, 5.0, 7), pd.Series(np.arange(7.0), index=mixed.index)  # noqa: F841
    pd.testing.assert_frame_equal(mixed.zelvar.query(expr), mixed.query(expr, engine="python"))


# (text, engine): values against pandas', bit for bit. % and // follow NumPy (pandas'
# python engine), with int64's zero for integers; the C library's functions are those of
# numexpr, pandas' default; what pandas computes (arctan2, .str) is NumPy's.
EVALS = [
    ("a % -3", "python"), ("-a % 3", "python"), ("b % -3", "python"), ("a % 0.75", "python"),
    ("b // -2", "python"), ("a // 0.5", "python"), ("-a // 4", "python"),
    ("a ** 2", "python"), ("2.0 ** b", "python"), ("b ** 2 * -1", "python"), ("-b * 0.5", "python"), ("-a ** 2 + a * 3 - b / 4", "python"), ("2 ** 3 ** a", "python"),
    ("b & b", "python"), ("~b", "python"), ("b | b * 2", "python"), ("b + flag", "python"), ("flag + flag", "python"),
    ("flag * ~flag", "python"), ("a > 1", "python"), ("1 < a < 4", "python"), ("s == 'x'", "python"),
    ("sin(a) + cos(b)", "numexpr"), ("exp(a) - log(`a b`)", "numexpr"), ("arcsin(a / 10) * arctan(b)", "numexpr"),
    ("floor(a) + ceil(-a) + log10(`a b`)", "numexpr"), ("arctan2(a, b)", "python"), ("s.str.len() * a", "python"),
]


@pytest.mark.parametrize("expr, engine", EVALS, ids=[expr for expr, _ in EVALS])
def test_eval_gives_the_values_of_dataframe_eval(mixed, expr, engine):
    expected = mixed.eval(expr, engine=engine)
    result = mixed.zelvar.eval(expr)
    assert result.index.equals(mixed.index) and result.name is None
    if expected.dtype == bool:
        assert result.dtype == bool
        np.testing.assert_array_equal(result.to_numpy(), expected.to_numpy())
    else:
        assert result.dtype == np.float64
        # Equal bits, signed zeros included; NaN is NaN whatever its payload.
        want = expected.to_numpy(dtype=np.float64)
        got = result.to_numpy()
        assert (np.isnan(got) == np.isnan(want)).all()
        assert (got.view(np.int64) == want.view(np.int64))[~np.isnan(want)].all()


def test_remainder_and_floor_division_give_numpy_s_bits_on_edge_values():
    edge = [0.0, -0.0, 0.5, -1.0, 3.0, -7.5, 5e-324, -1e-300, 1e300, 2.0**53, np.inf, -np.inf, np.nan, 1 / 3]
    a, b = (np.array(pair) for pair in zip(*[(x, y) for x in edge for y in edge if y != 0]))
    frame = pd.DataFrame({"a": a, "b": b})
    for expr, numpy_op in (("a % b", np.remainder), ("a // b", np.floor_divide)):
        with np.errstate(all="ignore"):
            expected = numpy_op(a, b)
        np.testing.assert_array_equal(frame.zelvar.eval(expr).to_numpy().view(np.int64), expected.view(np.int64))


def test_at_names_come_from_local_dict_then_global_dict_else_the_caller(mixed):
    limit = 1.0  # noqa: F841  (read through @limit)
    for scopes in ({}, {"local_dict": {"limit": 2.5}}, {"global_dict": {"limit": 0.0}},
                   {"local_dict": {}, "global_dict": {"limit": 0.0}}, {"local_dict": {"limit": 3}, "global_dict": {"limit": 0}}):
        pd.testing.assert_frame_equal(mixed.zelvar.query("a > @limit", **scopes), mixed.query("a > @limit", **scopes))
    with pytest.raises(NameError, match=r"^The local variable '@missing' is not defined"):
        mixed.zelvar.query("a > @missing")
    # A keyword is a variable named without @, before a column of its name.
    assert mixed.zelvar.query("a > b", b=2.5).index.tolist() == [40, 70]


ERRORS = [
    ("a & a", TypeError, "pandas combines with & | and or only truth values and integers"),
    ("b & 1", TypeError, "pandas combines a scalar with & | and or only when both are truth values"),
    ("~a", TypeError, "pandas complements only truth values and integers"),
    ("flag - flag", TypeError, "pandas does not subtract truth values"),
    ("-flag", TypeError, "a sign of a truth value"),
    ("a ^ b", ValueError, "pandas' syntax has no operator BitXor"),
    ("b << 1", ValueError, "pandas' syntax has no operator LShift"),
    ("a is b", ValueError, "pandas' syntax has no comparison Is"),
    ("a if flag else b", ValueError, "(IfExp) is not part of pandas' expression syntax"),
    ("c = a + 1", ValueError, "is not one expression"),
    ("a +", SyntaxError, "is not an expression of pandas' syntax"),
    ("`a b > 1", SyntaxError, "has a backtick that is never closed"),
    ("nope > 1", NameError, "The name 'nope' is no column, index level or keyword"),
    ("a - 1", TypeError, "gives numbers, not truth values"),
    ("a / (b - 1) > 0", RuntimeError, "Division by zero"),
]


@pytest.mark.parametrize("expr, error, message", ERRORS, ids=[expr for expr, _, _ in ERRORS])
def test_what_cannot_be_given_with_pandas_meaning_raises(mixed, expr, error, message):
    with pytest.raises(error, match=re.escape(message)):
        mixed.zelvar.query(expr)


@pytest.mark.parametrize(
    "expr", ["x not in [1.0]", "x in [1.0, 2.0]", "s == 'p'", "s != 'p'", "(s == 'p') & (x > 0)", "x * 2 > 1"]
)
def test_na_rows_of_pandas_syntax_are_those_dataframe_query_keeps(expr):
    frame = pd.DataFrame(
        {"x": pd.array([1.0, None, 2.0, None], dtype="Float64"), "s": pd.array(["p", "q", None, "p"], dtype="string")}
    )
    pd.testing.assert_frame_equal(frame.zelvar.query(expr), frame.query(expr, engine="python"))


def test_an_unknown_syntax_is_refused(mixed):
    with pytest.raises(ValueError, match="^syntax is 'pandas' or 'zelvar', not 'python'$"):
        mixed.zelvar.eval("a", syntax="python")


@pytest.fixture
def integers():
    """Integer columns about 2**53 (exactly a double) and just past it (not one), of about
    10**9 (whose products pass it), small ones, unsigned, int8 and nullable."""
    return pd.DataFrame(
        {
            "edge": np.array([2**53, -3, 7, 0], dtype=np.int64),
            "past": np.array([2**53 + 1, 1, -5, 2], dtype=np.int64),
            "giga": np.array([10**9, -3 * 10**9, 7, 1], dtype=np.int64),
            "small": np.array([1, 2, -3, 4], dtype=np.int64),
            "u": np.array([0, 5, 9, 1], dtype=np.uint64),
            "i8": np.array([100, -3, 5, 0], dtype=np.int8),
            "past_na": pd.array([2**53 + 1, None, 1, 2], dtype="Int64"),
            "m": pd.array([1, None, -3, 4], dtype="Int64"),
            "f": [0.5, -1.5, 2.0, 3.0],
        }
    )


# Texts whose integers pandas computes exactly and double would not give: each raises,
# naming the value (the innermost first) and the way out.
INTEGERS_BEYOND_DOUBLE = [
    ("past", "column 'past' holds 9007199254740993, beyond 2**53 in magnitude"),
    ("past == 9007199254740992", "column 'past' holds 9007199254740993"),
    ("past // 3", "column 'past' holds 9007199254740993"),
    ("past & small", "column 'past' holds 9007199254740993"),
    ("past in [1, 2]", "column 'past' holds 9007199254740993"),
    ("past_na + 1", "column 'past_na' holds 9007199254740993"),
    ("edge + 1", "'edge + 1' can reach 9007199254740993, beyond 2**53 in magnitude"),
    ("-edge - 1", "'-edge - 1' can reach -9007199254740993"),
    ("9007199254740992 - edge", "'9007199254740992 - edge' can reach 9007199254740995"),
    ("abs(edge) + small", "'abs(edge) + small' can reach 9007199254740996"),
    ("giga * giga", "'giga * giga' can reach 9000000000000000000"),
    ("(giga * giga) * 0.5", "'giga * giga' can reach 9000000000000000000"),
    ("giga ** 2 > 0.5", "'giga ** 2' can reach 9000000000000000000"),
    ("small * @huge", "'small * @huge' can reach 18014398509481984"),
    ("small < @beyond", "@beyond holds 9007199254740993"),
    ("2 ** 60 + f", "'2 ** 60' can reach 1152921504606846976"),
    ("small ** giga", "'small ** giga' computes integers whose magnitude zelvar cannot bound"),
    ("small ** -1", "'small ** (-1)' computes integers whose magnitude zelvar cannot bound"),
    ("u - 1", "'u - 1' can reach -1, outside the range [0, 18446744073709551615] of its integer dtype"),
    ("-u", "'-u' can reach -9, outside the range [0, 18446744073709551615]"),
    ("i8 * i8", "'i8 * i8' can reach 10000, outside the range [-128, 127]"),
    ("f < 9007199254740993", "The integer 9007199254740993 is no double"),
    ("small == 18446744073709551617", "The integer 18446744073709551617 is no double"),
]


@pytest.mark.parametrize("expr, message", INTEGERS_BEYOND_DOUBLE, ids=[expr for expr, _ in INTEGERS_BEYOND_DOUBLE])
def test_integers_that_double_may_not_give_as_pandas_raise(integers, expr, message):
    huge, beyond = 2**52, 2**53 + 1  # noqa: F841  (read through @names)
    with pytest.raises(ValueError, match=re.escape(message)) as raised:
        integers.zelvar.eval(expr)
    assert "zelvar computes in double" in str(raised.value) and "DataFrame.eval or DataFrame.query" in str(raised.value)


# Texts whose integers stay where double is exact (2**53 itself included), or that pandas
# converts to double too: pandas' values, on both of its engines.
INTEGERS_WITHIN_DOUBLE = [
    "edge", "edge - 1", "-edge", "9007199254740989 - edge", "edge // 3", "edge % -7", "abs(edge) - 3",
    "giga * small", "small * small * small", "small ** 3", "small ** u", "~small", "small & giga", "i8 + small",
    "u + 1", "u // 2", "u % 3", "u * i8 * 0 + 127", "m * m", "small + (f > 1)",
    "past * 0.5", "past / 3", "sin(past)", "f * 9007199254740994",
    "past > 0.5", "past == 9007199254740992.0", "edge == 9007199254740992", "edge > small", "small in [1, 4]",
    "giga * small > 0", "m * m > 3",
]


# pandas' own fallback for its nullable dtypes.
@pytest.mark.filterwarnings("ignore:Engine has switched to 'python'")
@pytest.mark.parametrize("engine", ["numexpr", "python"])
@pytest.mark.parametrize("expr", INTEGERS_WITHIN_DOUBLE)
def test_integers_within_double_give_pandas_values(integers, expr, engine):
    expected = integers.eval(expr, engine=engine)
    result = integers.zelvar.eval(expr)
    if pd.api.types.is_bool_dtype(expected.dtype):
        pd.testing.assert_frame_equal(integers.zelvar.query(expr), integers.query(expr, engine=engine))
        return
    want = expected.to_numpy(dtype=object, na_value=None)
    got = [None if np.isnan(value) else value for value in result.to_numpy()]
    if pd.api.types.is_integer_dtype(expected.dtype):
        assert got == [None if value is None else float(value) for value in want]
        assert [None if value is None else int(value) for value in got] == list(want)  # exactly, as integers
    else:
        assert np.array_equal(np.array(got, dtype=np.float64).view(np.int64), expected.to_numpy().view(np.int64))


@pytest.mark.parametrize(
    "expr, bounded",
    [
        ("f * 2 > 1", []), ("past > 0.5", []), ("past * 0.5 + sin(past) - past / 3", []),
        ("small * small + small == small", ["column 'small'"]), ("(small * giga) / 2", ["column 'small'", "column 'giga'"]),
    ],
)
def test_only_integers_read_as_integers_are_bounded_each_once(monkeypatch, integers, expr, bounded):
    found = []
    leaf_bounds = zelvar.pandas._leaf_bounds

    def spy(description, value):
        found.append(description)
        return leaf_bounds(description, value)

    monkeypatch.setattr(zelvar.pandas, "_leaf_bounds", spy)
    integers.zelvar.eval(expr)
    assert found == bounded


def test_zelvar_syntax_converts_integers_to_double_unbounded(integers):
    result = integers.zelvar.eval("past + 1", syntax="zelvar")
    assert result.tolist() == [2.0**53, 2.0, -4.0, 3.0]  # 2**53 + 1 is no double: it rounds to 2**53
