"""The translator from zelvar expressions to numba loop bodies: its source for each
construct, and the compiled loops' values against zelvar's on edge values."""

import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import numba_loops  # noqa: E402
import suite  # noqa: E402


@pytest.mark.parametrize("expr, body", [
    ("a*2+b", "((v_a[i] * 2.0) + v_b[i])"),
    ("-a*b", "((-v_a[i]) * v_b[i])"),  # prefix binds tighter than *
    ("a > 0.5 ? a : -a", "(v_a[i] if (1.0 if v_a[i] > 0.5 else 0.0) != 0.0 else (-v_a[i]))"),
    ("a && b", "(1.0 if v_a[i] != 0.0 and v_b[i] != 0.0 else 0.0)"),
    ("A % 2", "np.fmod(v_a[i], 2.0)"),
    ("min(a, b, c)", "_min2(_min2(v_a[i], v_b[i]), v_c[i])"),
    ("a & b == c", "float(_int(v_a[i]) & _int((1.0 if v_b[i] == v_c[i] else 0.0)))"),
    ("1 << 3 + 1", "float(_int(1.0) << (_int((3.0 + 1.0)) & 63))"),
    ("not a", "(1.0 if v_a[i] == 0.0 else 0.0)"),
])
def test_translation(expr, body):
    assert numba_loops.translate(expr).body == body


def test_variables_and_error_marks():
    translation = numba_loops.translate("b*A + a % c")
    assert translation.variables == ("b", "a", "c") and not translation.exact_errors
    assert numba_loops.translate("a/b").exact_errors


@pytest.mark.parametrize("expr", ["foo(a)", "pow(a)", "a +", "a ** 2", "(a"])
def test_untranslatable(expr):
    with pytest.raises(numba_loops.TranslationError):
        numba_loops.translate(expr)


EDGE_EXPRESSIONS = [case.expr for case in suite.CASES] + [
    "round(a*10-5)", "max(a, b, c)", "min(b, a)", "a % 0.3", "!a || b < 0.5", "(a*8) | 3", "~a ^ (b*100)",
    "floor(-a) + ceil(a)", "abs(a - 0.5)", "a >= b == 1", "(a*16) >> 2", "a ? b : c",
]


@pytest.mark.parametrize("expr", EDGE_EXPRESSIONS)
def test_loops_agree_with_zelvar_bit_for_bit(expr):
    from zelvar import query
    inputs = suite.make_inputs(64)
    # NaN (true, and the first argument of min), signed zeros, halves, out-of-range values
    inputs["a"][:7] = [np.nan, -0.0, 0.0, 0.25, -2.5, 1e30, -np.inf]
    inputs["b"][:3] = [0.0, np.nan, 0.5]
    loops = numba_loops.loops(expr)
    arrays = {name: inputs[name] for name in loops.variables}
    want = query(expr, **arrays)
    for loop in (loops.serial, loops.parallel):
        got = loop(*arrays.values())
        assert suite.differing(got, want).size == 0, (expr, got[:8], want[:8])


def test_division_by_zero_raises_as_in_zelvar():
    loops = numba_loops.loops("a/b")
    with pytest.raises(ZeroDivisionError):
        loops.serial(np.ones(3), np.array([1.0, 0.0, 1.0]))
