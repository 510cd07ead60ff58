# DataFrame.zelvar.query: columns as variables (names as zelvar.query matches them),
# which dtypes are read, converted or refused, the result on the frame's index, and
# zelvar.query's errors passing through unchanged.
import subprocess
import sys
from decimal import Decimal

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
import zelvar  # noqa: E402
import zelvar.pandas  # noqa: E402, F401  (registers the accessor)

N = 5


def test_columns_of_every_number_type_are_the_variables():
    columns = {
        "f64": np.linspace(-2.0, 2.0, N),
        "f32": np.array([0.1, 0.2, 0.3, 0.4, 0.5], dtype=np.float32),
        "i64": np.array([-3, 0, 7, 2**53 + 1, 5], dtype=np.int64),
        "u8": np.array([0, 1, 2, 254, 255], dtype=np.uint8),
        "flag": np.array([True, False, True, False, True]),
        "nullable": pd.array([1, None, 3, 4, None], dtype="Int64"),
    }
    frame = pd.DataFrame(columns, index=list("vwxyz"))
    expr = "f64 * 2 + f32 + i64 - u8 * flag + nullable"
    result = frame.zelvar.query(expr)

    expected = zelvar.query(
        expr,
        **{name: frame[name].to_numpy(dtype=np.float64, na_value=np.nan) for name in columns},
    )
    assert result.dtype == np.float64
    assert list(result.index) == list("vwxyz")
    np.testing.assert_array_equal(result.to_numpy(), expected)
    assert np.isnan(result["w"]) and np.isnan(result["z"])  # missing values are NaN


def test_float64_columns_are_read_without_a_copy(monkeypatch):
    frame = pd.DataFrame({"a": np.arange(float(N)), "b": np.ones(N), "c": np.arange(N)})
    seen = {}
    query = zelvar.query

    def spy(expr, **arrays):
        seen.update(arrays)
        return query(expr, **arrays)

    monkeypatch.setattr(zelvar, "query", spy)
    frame.zelvar.query("a + b + c")
    assert np.shares_memory(seen["a"], frame["a"].to_numpy())
    assert np.shares_memory(seen["b"], frame["b"].to_numpy())
    assert seen["c"].dtype == np.float64


def test_names_match_as_in_query_the_first_column_winning():
    frame = pd.DataFrame({"X": [1.0, 2.0], "x": [10.0, 20.0], "Sin": [0.0, 0.5]})
    np.testing.assert_array_equal(frame.zelvar.query("x + SIN").to_numpy(), [1.0, 2.5])
    # A label repeated exactly also resolves to its first column.
    repeated = pd.DataFrame([[1.0, 2.0], [3.0, 4.0]], columns=["a", "a"])
    np.testing.assert_array_equal(repeated.zelvar.query("a").to_numpy(), [1.0, 3.0])


@pytest.mark.parametrize(
    "column",
    [
        ["p", "q"],  # str (object before pandas 3)
        [Decimal("1.5"), Decimal("2")],  # object
        pd.to_datetime(["2024-01-01", "2024-01-02"]),
        pd.to_timedelta([1, 2], unit="s"),
        np.array([1 + 2j, 3j]),  # numeric, but the imaginary part would be lost
        pd.Categorical([1.0, 2.0]),
    ],
    ids=["strings", "decimals", "datetime", "timedelta", "complex", "categorical"],
)
def test_columns_that_are_not_real_numbers_are_refused_by_name(column):
    frame = pd.DataFrame({"good": [1.0, 2.0], "bad col": column})
    dtype = frame["bad col"].dtype
    with pytest.raises(TypeError) as error:
        frame.zelvar.query("good")
    assert str(error.value) == f"Column 'bad col' has dtype {dtype}, which zelvar cannot read as float64"


def test_a_label_that_is_not_a_string_is_refused():
    frame = pd.DataFrame({"a": [1.0], 7: [2.0]})
    with pytest.raises(TypeError, match=r"^Column 7 cannot be a variable: its label is not a string$"):
        frame.zelvar.query("a")


@pytest.mark.parametrize(
    ("expr", "error_type"),
    [
        ("a / (b - 1)", RuntimeError),  # evaluation: b holds a 1
        ("a +", RuntimeError),  # compilation
        ("nope", RuntimeError),  # unknown variable
        ("1 % 0", RuntimeError),  # folded at compile time
    ],
)
def test_errors_of_query_pass_through_unchanged(expr, error_type):
    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [0.0, 1.0, 2.0]})
    with pytest.raises(error_type) as direct:
        zelvar.query(expr, a=frame["a"].to_numpy(), b=frame["b"].to_numpy())
    with pytest.raises(error_type) as through:
        frame.zelvar.query(expr)
    assert str(through.value) == str(direct.value)


def test_a_column_named_expr_fails_as_in_query():
    frame = pd.DataFrame({"expr": [1.0]})
    with pytest.raises(TypeError) as through:
        frame.zelvar.query("1")
    with pytest.raises(TypeError) as direct:
        zelvar.query("1", **{"expr": np.ones(1)})
    assert str(through.value) == str(direct.value)


def test_frames_without_rows_or_columns():
    empty_rows = pd.DataFrame({"a": np.empty(0)})
    result = empty_rows.zelvar.query("a + 1")
    assert result.dtype == np.float64 and len(result) == 0
    # With no columns the expression has one value, given to every row.
    no_columns = pd.DataFrame(index=pd.RangeIndex(3, 6))
    result = no_columns.zelvar.query("2 * 3")
    assert list(result.index) == [3, 4, 5]
    np.testing.assert_array_equal(result.to_numpy(), [6.0, 6.0, 6.0])


def test_importing_zelvar_pandas_without_pandas_names_the_package(tmp_path):
    # A pandas that cannot be imported, placed first on the path.
    (tmp_path / "pandas.py").write_text("raise ImportError('no pandas here')\n")
    completed = subprocess.run(
        [sys.executable, "-c", "import zelvar.pandas"], cwd=tmp_path, capture_output=True, text=True, timeout=120
    )
    assert completed.stderr.strip().splitlines()[-1] == (
        "ImportError: zelvar.pandas needs pandas: pip install pandas"
    )
