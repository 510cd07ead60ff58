# The notes (PEP 678) of a failed compilation as Python shows them: the message stays
# exactly as it was, and the notes place the error, name what was unknown and give hints.
import re

import numpy as np
import pytest

import zelvar
from zelvar import evaluate, query

FUNCTIONS = "sin, cos, tan, asin, acos, atan, sqrt, pow, log, log10, exp, abs, floor, ceil, round, min, max"
POWER = "write a power as pow(a, b)"


@pytest.mark.parametrize(
    "expr, names, message, notes",
    [
        ("a ** 2", "a", "Parse error", ["    a ** 2", "       ^", "'**' is no operator; " + POWER]),
        ("sinn(a)", "a", "Unknown func", ["    sinn(a)", "    ^^^^", "unknown function 'sinn'; functions: " + FUNCTIONS]),
        ("a + c", "ab", "Unknown id/variable", ["    a + c", "        ^", "unknown variable 'c'; variables: a, b"]),
        (
            "a = 1",
            "a",
            "Lexer error: Single '=' not supported, use '=='",
            ["    a = 1", "      ^", "there is no assignment; write '==' to compare"],
        ),
        (
            "a ^ 2 + c",
            "a",
            "Unknown id/variable",
            [
                "    a ^ 2 + c",
                "            ^",
                "unknown variable 'c'; variables: a",
                "'^' is exclusive or of 64-bit integers, not a power; " + POWER,
            ],
        ),
        ("a + (1 2)", "a", "Parse error", ["    a + (1 2)", "           ^"]),
        ("a +\t$b", "ab", "Lexer error: Unknown character", ["    a +\t$b", "       \t^"]),
        # Bytes that are not UTF-8 show as escapes in the message and the notes alike.
        (b"a + \xff", "a", "Lexer error: Unknown character", ["    a + \\xff", "        ^^^^"]),
        ("a * (1/0)", "a", "Division by zero", None),
    ],
)
def test_compile_error_notes(expr, names, message, notes):
    arrays = {name: np.ones(3) for name in names}
    with pytest.raises(RuntimeError) as error:
        query(expr, **arrays)
    assert type(error.value) is RuntimeError
    shown = expr.decode(errors="backslashreplace") if isinstance(expr, bytes) else expr
    assert str(error.value) == "Expression failed to compile: " + shown + " \u2014 " + message
    assert getattr(error.value, "__notes__", None) == notes


# numexpr's and NumPy's spellings fail as any unknown function does, with the same
# message on both entries; the last note says what zelvar writes instead.
@pytest.mark.parametrize(
    "expr, hint",
    [
        ("sum(a*b)", "'sum' is a reduction, not a function of the language: zelvar.sum(\"a*b\") reduces the "
                     "expression over every element"),
        ("where(a > 0, b, 1)", "write where(c, x, y) as c ? x : y: (a > 0) ? b : 1"),
        ("arcsin(a) + b", "'arcsin' is asin here: asin(a)"),
        ("sinh(a)", "zelvar lacks 'sinh': no function of the language computes it"),
    ],
)
def test_other_tools_function_names_get_a_hint_in_the_notes(expr, hint):
    arrays = {"a": np.ones(3), "b": np.ones(3)}
    for call in (lambda: query(expr, **arrays), lambda: evaluate(expr, arrays)):
        with pytest.raises(RuntimeError) as error:
            call()
        assert str(error.value) == "Expression failed to compile: " + expr + " \u2014 Unknown func"
        assert error.value.__notes__[-2].startswith("unknown function ")
        assert error.value.__notes__[-1] == hint


# Every entry of the package but query raises ExpressionError for a text that does not
# compile, with query's message and notes; query, and its Dask form, keep RuntimeError
# itself. An argument error of the Dask query still comes first, as query's does.
def test_every_entry_but_query_raises_expression_error():
    import dask.array as da
    import pandas as pd

    import zelvar
    import zelvar.dask
    import zelvar.pandas  # noqa: F401

    a = np.ones(3)
    frame = pd.DataFrame({"a": a})
    entries = {
        "evaluate": lambda text: evaluate(text, {"a": a}),
        "sum": lambda text: zelvar.sum(text, {"a": a}),
        "count along an axis": lambda text: zelvar.count(text, {"a": a.reshape(3, 1)}, axis=0),
        "DataFrame.zelvar.eval": lambda text: frame.zelvar.eval(text, syntax="zelvar"),
        "DataFrame.zelvar.query": lambda text: frame.zelvar.query(text, syntax="zelvar"),
        "zelvar.dask.evaluate": lambda text: zelvar.dask.evaluate(text, a=da.from_array(a)),
        "zelvar.dask.sum": lambda text: zelvar.dask.sum(text, a=da.from_array(a)),
    }
    with pytest.raises(RuntimeError) as strict:
        query("a +", a=a)
    for name, entry in entries.items():
        with pytest.raises(zelvar.ExpressionError) as error:
            entry("a +")
        assert str(error.value) == str(strict.value), name
        assert error.value.__notes__ == strict.value.__notes__, name
    for name, call in {"query": lambda: query("a +", a=a),
                       "zelvar.dask.query": lambda: zelvar.dask.query("a +", a=da.from_array(a))}.items():
        with pytest.raises(RuntimeError) as error:
            call()
        assert type(error.value) is RuntimeError, name
    with pytest.raises(RuntimeError, match="is not a numpy array"):
        zelvar.dask.query("a +", a=[1.0, 2.0, 3.0])
    assert issubclass(zelvar.ExpressionError, RuntimeError) and "ExpressionError" in zelvar.__all__


# The functions that the package's documentation lists, in the order of the engine's
# table, which the note of an unknown function lists: a row added to the table fails
# here until the docstrings name it.
def table_functions():
    with pytest.raises(RuntimeError) as error:
        query("nosuch(a)", a=np.zeros(1))
    return error.value.__notes__[-1].split("; functions: ")[1].split(", ")


def listed_functions(doc):
    sentence = re.search(r"functions:? (.*?)(?:;|\.\s)", doc, re.DOTALL).group(1)
    return [name for quoted in re.findall(r"``([^`]*)``", sentence) for name in quoted.split()]


@pytest.mark.parametrize("where", ["zelvar", "zelvar.query", "zelvar.evaluate"])
def test_docstrings_list_every_function_of_the_table(where):
    doc = {"zelvar": zelvar.__doc__, "zelvar.query": zelvar.query.__doc__, "zelvar.evaluate": zelvar.evaluate.__doc__}
    assert listed_functions(doc[where]) == table_functions()
