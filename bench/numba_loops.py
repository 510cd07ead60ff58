"""numba loops generated from zelvar expressions, for the harness's optional numba engine.

translate() turns a zelvar expression into the body of an element loop in Python
source, with zelvar's semantics where Python's differ:

  comparisons, !, &&, ||   1.0 or 0.0 (conditional expressions; && and || short-circuit)
  c ? x : y                x if c != 0.0 else y (a NaN condition is true, as in zelvar)
  %                        np.fmod (numba has no math.fmod)
  & | ^ ~ << >>            on int64 conversions: truncation, with NaN, the infinities and
                           values out of range giving -2^63; shift counts modulo 64
  min, max                 running left to right, strict comparisons
  round                    halves away from zero
  functions                math.* (floor and ceil through NumPy, which keep a double)

Division keeps numba's default error model, which raises ZeroDivisionError on a zero
divisor, as zelvar raises "Division by zero". np.fmod has no such check, so an
expression with % is translated but marked (Loops.exact_errors is False): a zero right
operand gives NaN instead of zelvar's "Modulo by zero". Of the bitwise operators'
details, the unsigned conversion of a right operand of 2^63 or more in expressions
with jumps (see docs/language.md) is not reproduced.

loops() compiles the serial loop (@njit(fastmath=False)) and the parallel one
(@njit(parallel=True, fastmath=False) over prange); each call allocates its result.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from pathlib import Path
from typing import Callable


class TranslationError(ValueError):
    """The expression uses something the translator does not know."""


TOKEN = re.compile(r"\s*(?:(?P<number>(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d*)?)|(?P<name>[A-Za-z_]\w*)"
                   r"|(?P<op>\|\||&&|==|!=|<=|>=|<<|>>|[-+*/%<>!~&|^?:(),]))")
ROOT = Path(__file__).resolve().parents[1]


def table_rows(path: Path, macros: tuple[str, ...], row: str) -> list[re.Match]:
    """The rows of one of the engine's tables, each matched by row: the table is read
    where the bench runs, the source tree of the installed package, so that the
    translator knows the operators and functions the engine does."""
    rows = []
    for line in path.read_text().splitlines():
        if line.startswith(tuple(macro + "(" for macro in macros)):
            match = re.fullmatch(row, line)
            if not match:
                raise ValueError(f"{path.name}: a row the translator cannot read: {line}")
            rows.append(match)
    return rows


QUOTED = r'"([^"]*)"'
OPERATORS = table_rows(ROOT / "engine/front/token_kinds.def", ("TOKEN_KIND",),
                       rf"TOKEN_KIND\((\w+), *{QUOTED}, *{QUOTED}, *(\d+), *(\w+), *(\w+)\)")
# Infix operators by binding level, loosest first (the conditional is level 1), and the
# prefix operators, which bind tighter than every infix one; spellings and words alike.
LEVELS = {text: int(row[4]) for row in OPERATORS if int(row[4]) > 0 for text in (row[2], row[3]) if text}
PREFIX = {text for row in OPERATORS if row[6] != "None" for text in (row[2], row[3]) if text}
WORDS = {row[3] for row in OPERATORS if row[3]}
PREFIX_LEVEL = max(LEVELS.values()) + 1
# The functions and their argument counts; those without a translation of their own
# below are the math module's.
ARITY = {row[3]: (int(row[4]), int(row[5] or row[4])) for row in table_rows(
    ROOT / "engine/program/builtins.def", ("LIBRARY", "BUILTIN"),
    r"(LIBRARY|BUILTIN)\((\w+), *(\w+), *(\d+), *(?:(\d+), *)?\w+, *.*\)")}
OWN_TRANSLATIONS = {"floor", "ceil", "abs", "round", "min", "max"}


def tokens(text: str) -> list[tuple[str, str]]:
    found, position = [], 0
    text = text.rstrip()
    while position < len(text):
        match = TOKEN.match(text, position)
        if not match:
            raise TranslationError(f"cannot read {text[position:]!r}")
        kind = match.lastgroup
        value = match.group(kind)
        if kind == "name" and value.lower() in WORDS:
            kind, value = "op", value.lower()
        found.append((kind, value))
        position = match.end()
    return found


class Parser:
    def __init__(self, text: str):
        self.tokens = tokens(text)
        self.position = 0
        self.variables: list[str] = []  # in order of first use, lower case
        self.modulo = False

    def peek(self) -> tuple[str, str] | None:
        return self.tokens[self.position] if self.position < len(self.tokens) else None

    def take(self, value: str | None = None) -> tuple[str, str]:
        token = self.peek()
        if token is None or (value is not None and token[1] != value):
            raise TranslationError(f"expected {value or 'more'} at token {self.position}")
        self.position += 1
        return token

    def expression(self) -> str:
        condition = self.infix(2)
        if self.peek() == ("op", "?"):
            self.take("?")
            then = self.expression()
            self.take(":")
            otherwise = self.expression()
            return f"({then} if {condition} != 0.0 else {otherwise})"
        return condition

    def infix(self, least: int) -> str:
        left = self.prefix()
        while True:
            token = self.peek()
            level = LEVELS.get(token[1]) if token and token[0] == "op" else None
            if level is None or level < least:
                return left
            self.take()
            right = self.infix(level + 1)
            left = combine(token[1], left, right)
            if token[1] == "%":
                self.modulo = True

    def prefix(self) -> str:
        kind, value = self.take()
        if kind == "op" and value in PREFIX:
            operand = self.infix(PREFIX_LEVEL)
            return {"-": f"(-{operand})", "+": operand, "~": f"float(~_int({operand}))"}.get(
                value, f"(1.0 if {operand} == 0.0 else 0.0)")
        if kind == "number":
            return repr(float(value.rstrip("eE+-") if value[-1] in "eE+-" else value))
        if kind == "op" and value == "(":
            inner = self.expression()
            self.take(")")
            return inner
        if kind == "name":
            name = value.lower()
            if self.peek() == ("op", "("):
                return self.call(name)
            if name not in self.variables:
                self.variables.append(name)
            return f"v_{name}[i]"
        raise TranslationError(f"unexpected {value!r}")

    def call(self, name: str) -> str:
        if name not in ARITY:
            raise TranslationError(f"unknown function {name}")
        self.take("(")
        arguments = [self.expression()]
        while self.peek() == ("op", ","):
            self.take(",")
            arguments.append(self.expression())
        self.take(")")
        fewest, most = ARITY[name]
        if not fewest <= len(arguments) <= most:
            raise TranslationError(f"{name} takes {fewest} to {most} arguments, not {len(arguments)}")
        if name not in OWN_TRANSLATIONS:
            return f"math.{name}({', '.join(arguments)})"
        if name in ("floor", "ceil"):
            return f"np.{name}({arguments[0]})"
        if name in ("abs", "round"):
            return f"_{name}({arguments[0]})"
        result = arguments[0]
        for argument in arguments[1:]:
            result = f"_{name}2({result}, {argument})"
        return result


def combine(operator: str, left: str, right: str) -> str:
    if operator in ("+", "-", "*", "/"):
        return f"({left} {operator} {right})"
    if operator == "%":
        return f"np.fmod({left}, {right})"
    if operator in ("<", "<=", ">", ">=", "==", "!="):
        return f"(1.0 if {left} {operator} {right} else 0.0)"
    if operator in ("&&", "and"):
        return f"(1.0 if {left} != 0.0 and {right} != 0.0 else 0.0)"
    if operator in ("||", "or"):
        return f"(1.0 if {left} != 0.0 or {right} != 0.0 else 0.0)"
    if operator in ("<<", ">>"):
        return f"float(_int({left}) {operator} (_int({right}) & 63))"
    return f"float(_int({left}) {operator} _int({right}))"  # & | ^


@dataclass(frozen=True)
class Translation:
    body: str  # the element's value, reading v_<name>[i]
    variables: tuple[str, ...]  # lower case, in order of first use
    exact_errors: bool  # False: a zero right operand of % gives NaN instead of an error


def translate(expr: str) -> Translation:
    parser = Parser(expr)
    body = parser.expression()
    if parser.peek() is not None:
        raise TranslationError(f"unexpected {parser.peek()[1]!r} after the expression")
    return Translation(body, tuple(parser.variables), not parser.modulo)


def loop_source(translation: Translation, parallel: bool) -> str:
    names = [f"v_{name}" for name in translation.variables]
    first = names[0] if names else None
    size = f"{first}.shape[0]" if first else "1"
    loop = "prange" if parallel else "range"
    return (f"def loop({', '.join(names)}):\n"
            f"    out = np.empty({size})\n"
            f"    for i in {loop}(out.shape[0]):\n"
            f"        out[i] = {translation.body}\n"
            f"    return out\n")


_HELPERS = None


def helpers() -> dict:
    """The compiled helpers the loops call, and the names their source uses."""
    global _HELPERS
    if _HELPERS is None:
        import math

        import numba
        import numpy as np

        jit = numba.njit(fastmath=False, inline="always")

        @jit
        def _int(x):
            if -9.223372036854775808e18 <= x < 9.223372036854775808e18:
                return np.int64(x)
            return np.int64(-9223372036854775807 - 1)

        @jit
        def _abs(x):
            return math.fabs(x)

        @jit
        def _round(x):
            whole = np.floor(math.fabs(x))
            if math.fabs(x) - whole >= 0.5:
                whole += 1.0
            return math.copysign(whole, x)

        @jit
        def _min2(x, y):
            return y if y < x else x

        @jit
        def _max2(x, y):
            return y if y > x else x

        _HELPERS = {"math": math, "np": np, "prange": numba.prange, "_int": _int, "_abs": _abs,
                    "_round": _round, "_min2": _min2, "_max2": _max2}
    return _HELPERS


@dataclass
class Loops:
    variables: tuple[str, ...]
    exact_errors: bool
    serial: Callable
    parallel: Callable
    source: str


def loops(expr: str) -> Loops:
    """The serial and the parallel loop of expr, compiled lazily by numba on their first
    call (the caller warms them up before timing)."""
    import numba

    translation = translate(expr)
    compiled = {}
    for parallel in (False, True):
        namespace = dict(helpers())
        source = loop_source(translation, parallel)
        exec(compile(source, f"<numba loop of {expr}>", "exec"), namespace)
        options = {"parallel": True} if parallel else {}
        compiled[parallel] = numba.njit(fastmath=False, **options)(namespace["loop"])
    return Loops(translation.variables, translation.exact_errors, compiled[False], compiled[True],
                 loop_source(translation, False))
