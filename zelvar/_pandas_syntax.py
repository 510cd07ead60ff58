# SPDX-License-Identifier: BSD-3-Clause
# Floor division and remainder follow NumPy's npy_divmod (BSD-3-Clause, NOTICE entry 10).
# pandas' syntax for DataFrame.zelvar: the strings of DataFrame.eval and DataFrame.query, parsed by Python's
# own parser and translated into zelvar's language with pandas' meaning, every operation in parentheses.
"""Translation of pandas' expression syntax into zelvar's language.

``parse`` reads a text once: its tree and its leaves, the values that only the frame
and the caller can give (names, backticked labels, ``@locals``, and what pandas itself
computes: attributes, methods, the functions zelvar lacks). ``translate`` takes the
text with the kind of each leaf (bool, int, float or other, scalar or not, nullable or
not) and gives zelvar's text over generated names ``_v0``, ``_v1``, ..., which never
merge by letter case, with what each name stands for, and the integer values that
pandas computes exactly (``Translation.integers``), for zelvar to bound before it
computes them in double. Both are cached per text.
"""

import ast
import math
import re
from dataclasses import dataclass
from functools import lru_cache
from typing import Literal, NamedTuple

from zelvar._integer_bounds import TRUTH, Operator, Term

# How many texts (and, for translate, kinds of their leaves) each cache keeps.
CACHE_SIZE = 512

Kind = Literal["bool", "int", "float", "other"]

LOCAL_PREFIX = "__zelvar_local_"
LABEL_PREFIX = "__zelvar_label_"

# pandas' functions that zelvar computes, under zelvar's name, with the same C library
# results as pandas' default engine (numexpr).
ZELVAR_FUNCTIONS = {
    "sin": "sin", "cos": "cos", "tan": "tan", "arcsin": "asin", "arccos": "acos", "arctan": "atan",
    "exp": "exp", "log": "log", "log10": "log10", "sqrt": "sqrt", "abs": "abs", "floor": "floor", "ceil": "ceil",
}

# The names pandas reads as infinity before any column.
INFINITY_NAMES = frozenset({"inf", "Inf"})

COMPARISONS = {ast.Eq: "==", ast.NotEq: "!=", ast.Lt: "<", ast.LtE: "<=", ast.Gt: ">", ast.GtE: ">="}

# The arithmetic operators, each as the integer operator of its term where its operands are integers.
ARITHMETIC: dict[type[ast.operator], Operator | None] = {
    ast.Add: "+", ast.Sub: "-", ast.Mult: "*", ast.Div: None, ast.Pow: "**", ast.Mod: "%", ast.FloorDiv: "//",
}


class Leaf(NamedTuple):
    """A value of the text given by the frame or the caller: a name or backticked label
    ("name"), an @local ("local"), or a part of the text that pandas computes ("pandas")."""

    kind: Literal["name", "local", "pandas"]
    key: str

    def __str__(self) -> str:
        return {"name": f"{self.key!r}", "local": f"@{self.key}", "pandas": f"{self.key!r}"}[self.kind]


class LeafType(NamedTuple):
    """What the translation needs to know of a leaf's value."""

    kind: Kind
    scalar: bool
    nullable: bool


@dataclass(frozen=True)
class Parsed:
    tree: ast.expr
    labels: tuple[str, ...]  # the backticked labels, by the number of their placeholder
    leaves: tuple[Leaf, ...]  # in the order of the text
    locals: tuple[str, ...]  # every @name, also those inside what pandas computes


@dataclass(frozen=True)
class Input:
    """What a generated name stands for: a leaf (its number), a constant, or a comparison
    that pandas computes (its text in pandas' syntax)."""

    name: str
    leaf: int | None = None
    constant: float | None = None
    pandas: str | None = None


@dataclass(frozen=True)
class Translation:
    text: str
    inputs: tuple[Input, ...]
    kind: Kind
    combines: bool  # whether and/or combine truth values, which can decide a row with NA
    # The integer computations and the integer leaves read as integers, whose values
    # double gives as pandas' integers only within bounds.
    integers: tuple[Term, ...]


class Typed(NamedTuple):
    text: str
    kind: Kind
    scalar: bool
    term: Term | None = None  # for an integer, its value as interval arithmetic sees it


@lru_cache(maxsize=CACHE_SIZE)
def parse(text: str) -> Parsed:
    """The tree and leaves of text; SyntaxError where Python's parser refuses it, ValueError
    for an assignment, which the accessor does not make."""
    source, labels = _placeholders(text)
    try:
        module = ast.parse(source.strip(), mode="exec")
    except SyntaxError as error:
        raise SyntaxError(f"{text!r} is not an expression of pandas' syntax: {error.msg}") from None
    if len(module.body) != 1 or not isinstance(module.body[0], ast.Expr):
        raise ValueError(
            f"{text!r} is not one expression: DataFrame.zelvar evaluates no assignment or statement; "
            "assign its result with DataFrame.assign"
        )
    tree = module.body[0].value
    leaves: list[Leaf] = []
    _collect_leaves(tree, labels, leaves)
    local_names = {node.id[len(LOCAL_PREFIX):] for node in ast.walk(tree) if isinstance(node, ast.Name)
                   and node.id.startswith(LOCAL_PREFIX)}
    return Parsed(tree, labels, tuple(dict.fromkeys(leaves)), tuple(sorted(local_names)))


@lru_cache(maxsize=CACHE_SIZE)
def translate(text: str, leaf_types: tuple[LeafType, ...]) -> Translation:
    """zelvar's text for text, whose leaves have leaf_types; TypeError or ValueError for
    what pandas refuses or zelvar cannot give with pandas' value."""
    parsed = parse(text)
    translator = _Translator(parsed, leaf_types)
    result = translator.visit(parsed.tree)
    translator.read_as_integer(result.term)
    return Translation(
        result.text, tuple(translator.inputs.values()), result.kind, translator.combines,
        tuple(dict.fromkeys(translator.integers)),
    )


def pandas_text(node: ast.AST, labels: tuple[str, ...]) -> str:
    """node written back in pandas' syntax, with its @names and backticked labels."""
    text = ast.unparse(node)
    text = re.sub(rf"\b{LOCAL_PREFIX}(\w+)", r"@\1", text)
    return re.sub(rf"\b{LABEL_PREFIX}(\d+)", lambda match: _backticked(labels[int(match[1])]), text)


def _backticked(label: str) -> str:
    return "`" + label.replace("`", "``") + "`"


def _placeholders(text: str) -> tuple[str, tuple[str, ...]]:
    """text with each @name and backticked label made a Python name, and the labels.
    Quoted strings are copied as they are."""
    out: list[str] = []
    labels: list[str] = []
    position = 0
    while position < len(text):
        char = text[position]
        if char in "'\"":
            end = _string_end(text, position)
            out.append(text[position:end])
            position = end
        elif char == "`":
            label, position = _label(text, position)
            out.append(f"{LABEL_PREFIX}{len(labels)}")
            labels.append(label)
        elif char == "@":
            out.append(LOCAL_PREFIX)
            position += 1
        else:
            out.append(char)
            position += 1
    return "".join(out), tuple(labels)


def _string_end(text: str, start: int) -> int:
    """The position after the quoted string that starts at start (or the text's end)."""
    quote = text[start]
    position = start + 1
    while position < len(text) and text[position] != quote:
        position += 2 if text[position] == "\\" else 1
    return min(position + 1, len(text))


def _label(text: str, start: int) -> tuple[str, int]:
    """The backticked label at start, a doubled backtick being one, and the position after it."""
    chars: list[str] = []
    position = start + 1
    while position < len(text):
        if text[position] == "`":
            if text[position + 1:position + 2] != "`":
                return "".join(chars), position + 1
            position += 1
        chars.append(text[position])
        position += 1
    raise SyntaxError(f"{text!r} has a backtick that is never closed")


def _collect_leaves(node: ast.AST, labels: tuple[str, ...], leaves: list[Leaf]) -> None:
    if isinstance(node, ast.Name):
        leaf = _name_leaf(node.id, labels)
        if leaf is not None:
            leaves.append(leaf)
    elif _is_computed_by_pandas(node):
        leaves.append(Leaf("pandas", pandas_text(node, labels)))
    else:
        # A function's name is no leaf: only its arguments are.
        children = node.args if isinstance(node, ast.Call) else ast.iter_child_nodes(node)
        for child in children:
            _collect_leaves(child, labels, leaves)


def _name_leaf(name: str, labels: tuple[str, ...]) -> Leaf | None:
    if name.startswith(LOCAL_PREFIX):
        return Leaf("local", name[len(LOCAL_PREFIX):])
    if name.startswith(LABEL_PREFIX):
        return Leaf("name", labels[int(name[len(LABEL_PREFIX):])])
    return None if name in INFINITY_NAMES else Leaf("name", name)


def _is_computed_by_pandas(node: ast.AST) -> bool:
    """Whether pandas computes node: an attribute, an index, a method, or a function
    zelvar lacks (sinh, arctan2, ...)."""
    if isinstance(node, (ast.Attribute, ast.Subscript)):
        return True
    if isinstance(node, ast.Call):
        return not (isinstance(node.func, ast.Name) and node.func.id in ZELVAR_FUNCTIONS and not node.keywords)
    return False


class _Translator(ast.NodeVisitor):
    """One translation: each visit gives a node's zelvar text, kind and scalarness."""

    def __init__(self, parsed: Parsed, leaf_types: tuple[LeafType, ...]) -> None:
        self.parsed = parsed
        self.leaf_types = dict(zip(parsed.leaves, leaf_types, strict=True))
        self.inputs: dict[object, Input] = {}
        self.combines = False
        self.integers: list[Term] = []

    def generic_visit(self, node: ast.AST) -> Typed:
        raise ValueError(f"{ast.unparse(node)!r} ({type(node).__name__}) is not part of pandas' expression syntax")

    # --- leaves

    def _input(self, key: object, **what: object) -> str:
        if key not in self.inputs:
            self.inputs[key] = Input(f"_v{len(self.inputs)}", **what)
        return self.inputs[key].name

    def _leaf(self, leaf: Leaf) -> Typed:
        kind, scalar, _ = self.leaf_types[leaf]
        number = self.parsed.leaves.index(leaf)
        term = Term("leaf", str(leaf), value=number) if kind == "int" else None
        return Typed(self._input(leaf, leaf=number), kind, scalar, term)

    def visit_Name(self, node: ast.Name) -> Typed:
        leaf = _name_leaf(node.id, self.parsed.labels)
        if leaf is None:
            return Typed(self._input(("constant", math.inf), constant=math.inf), "float", True)
        return self._leaf(leaf)

    def visit_Constant(self, node: ast.Constant) -> Typed:
        value = node.value
        if isinstance(value, bool):
            return Typed("1" if value else "0", "bool", True)
        if not isinstance(value, (int, float)):
            raise TypeError(f"{ast.unparse(node)} is no number: only a comparison may use it")
        if isinstance(value, int):
            _refuse_inexact_literal(value)
            return Typed(str(value), "int", True, Term("literal", str(value), value=value))
        if not math.isfinite(value):
            return Typed(self._input(("constant", value), constant=value), "float", True)
        return Typed(repr(value), "float", True)

    def _pandas(self, node: ast.AST) -> Typed:
        text = pandas_text(node, self.parsed.labels)
        return Typed(self._input(("pandas", text), pandas=text), "bool", False)

    def visit_Attribute(self, node: ast.AST) -> Typed:
        return self._leaf(Leaf("pandas", pandas_text(node, self.parsed.labels)))

    visit_Subscript = visit_Attribute

    # --- operators

    def visit_UnaryOp(self, node: ast.UnaryOp) -> Typed:
        operand = self.visit(node.operand)
        if isinstance(node.op, (ast.Not, ast.Invert)):
            return self._complement(node, operand)
        if operand.kind == "bool":
            raise TypeError(f"{ast.unparse(node)!r}: a sign of a truth value has no agreed meaning in pandas")
        negative = isinstance(node.op, ast.USub)
        term = self._integer(node, "neg" if negative else "pos", operand) if operand.kind == "int" else None
        text = _signed_zero(f"({'-' if negative else '+'}{operand.text})", operand.kind)
        return Typed(text, operand.kind, operand.scalar, term)

    def _complement(self, node: ast.AST, operand: Typed) -> Typed:
        """not and ~, which pandas both reads as ~: logical for truth values, bitwise for integers."""
        if operand.kind == "bool":
            return Typed(f"(!{operand.text})", "bool", operand.scalar)
        if operand.kind == "int":
            return Typed(f"(~{operand.text})", "int", operand.scalar, self._integer(node, "~", operand))
        raise TypeError(f"{ast.unparse(node)!r}: pandas complements only truth values and integers")

    def visit_BoolOp(self, node: ast.BoolOp) -> Typed:
        operator = ast.BitAnd() if isinstance(node.op, ast.And) else ast.BitOr()
        result = self.visit(node.values[0])
        for value in node.values[1:]:
            result = self._logical(node, operator, result, self.visit(value))
        return result

    def visit_BinOp(self, node: ast.BinOp) -> Typed:
        left, right = self.visit(node.left), self.visit(node.right)
        op = node.op
        if isinstance(op, (ast.BitAnd, ast.BitOr)):
            return self._logical(node, op, left, right)
        if left.kind == right.kind == "bool" and isinstance(op, (ast.Add, ast.Mult)):
            # NumPy adds truth values as "or" and multiplies them as "and".
            return self._logical(node, ast.BitOr() if isinstance(op, ast.Add) else ast.BitAnd(), left, right)
        if left.kind == right.kind == "bool" and isinstance(op, ast.Sub):
            raise TypeError(f"{ast.unparse(node)!r}: pandas does not subtract truth values")
        if type(op) not in ARITHMETIC:
            raise ValueError(f"{ast.unparse(node)!r}: pandas' syntax has no operator {type(op).__name__}")
        operator = ARITHMETIC[type(op)]
        kind: Kind = "float" if "float" in (left.kind, right.kind) or operator is None else "int"
        scalar = left.scalar and right.scalar
        term = self._arithmetic(node, operator, left, right) if operator is not None and kind == "int" else None
        if kind == "float":
            self._read_as_double(left, right)
        if isinstance(op, (ast.Add, ast.Sub, ast.Div)):
            symbol = {ast.Add: "+", ast.Sub: "-", ast.Div: "/"}[type(op)]
            return Typed(f"({left.text} {symbol} {right.text})", kind, scalar, term)
        if isinstance(op, ast.Mult):
            return Typed(_signed_zero(f"({left.text} * {right.text})", kind), kind, scalar, term)
        if isinstance(op, ast.Pow):
            return Typed(f"pow({left.text}, {right.text})", kind, scalar, term)
        if isinstance(op, ast.Mod):
            return Typed(_signed_zero(_remainder(left.text, right.text), kind), kind, scalar, term)
        return Typed(_signed_zero(_floor_divide(left.text, right.text), kind), kind, scalar, term)

    def _logical(self, node: ast.AST, op: ast.operator, left: Typed, right: Typed) -> Typed:
        """& and | (and/or), as pandas gives them: logical on truth values, bitwise on
        integers, the truth of the bitwise result for an integer with a truth value."""
        logical, bitwise = ("&&", "&") if isinstance(op, ast.BitAnd) else ("||", "|")
        operator: Operator = bitwise
        scalar = left.scalar and right.scalar
        if left.kind == right.kind == "bool":
            self.combines = True
            return Typed(f"({left.text} {logical} {right.text})", "bool", scalar)
        if left.scalar or right.scalar:
            raise TypeError(f"{ast.unparse(node)!r}: pandas combines a scalar with & | and or only when both are truth values")
        if {left.kind, right.kind} == {"int"}:
            return Typed(f"({left.text} {bitwise} {right.text})", "int", False, self._integer(node, operator, left, right))
        if {left.kind, right.kind} == {"int", "bool"}:
            self.read_as_integer(self._integer(node, operator, left, right))
            return Typed(f"(({left.text} {bitwise} {right.text}) != 0)", "bool", False)
        raise TypeError(f"{ast.unparse(node)!r}: pandas combines with & | and or only truth values and integers")

    # --- comparisons

    def visit_Compare(self, node: ast.Compare) -> Typed:
        """A comparison, or a chain of them joined by and; pandas computes one of values
        that are no numbers, and a membership test that zelvar cannot spell."""
        operands = [node.left, *node.comparators]
        if not all(self._is_numeric(operand) for operand in operands if not _is_list(operand)):
            return self._pandas(node)
        terms = [self._comparison(node, left, op, right) for left, op, right in zip(operands, node.ops, operands[1:])]
        if any(term is None for term in terms):
            return self._pandas(node)
        if len(terms) == 1:
            return terms[0]
        # A chain is an and of its comparisons, each NA where a value is: never true with an NA.
        return Typed("(" + " && ".join(term.text for term in terms) + ")", "bool", all(term.scalar for term in terms))

    def _is_numeric(self, node: ast.AST) -> bool:
        """Whether node is a value zelvar reads: no string, None, list, nor a leaf of other values."""
        for child in ast.walk(node):
            if isinstance(child, ast.Constant) and not isinstance(child.value, (bool, int, float)):
                return False
            if isinstance(child, (ast.List, ast.Tuple, ast.Set, ast.Dict)):
                return False
        leaves: list[Leaf] = []
        _collect_leaves(node, self.parsed.labels, leaves)
        return all(self.leaf_types[leaf].kind != "other" for leaf in leaves)

    def _comparison(self, node: ast.Compare, left: ast.AST, op: ast.cmpop, right: ast.AST) -> Typed | None:
        """One comparison; None for one that pandas computes."""
        if isinstance(op, (ast.In, ast.NotIn)):
            return self._membership(left, right, negated=isinstance(op, ast.NotIn))
        if isinstance(op, (ast.Eq, ast.NotEq)) and (_is_list(left) or _is_list(right)):
            # pandas reads == and != with a list as in and not in.
            element, values = (right, left) if _is_list(left) else (left, right)
            return self._membership(element, values, negated=isinstance(op, ast.NotEq))
        if type(op) not in COMPARISONS:
            raise ValueError(f"{ast.unparse(node)!r}: pandas' syntax has no comparison {type(op).__name__}")
        left_value, right_value = self.visit(left), self.visit(right)
        if "float" in (left_value.kind, right_value.kind):
            self._read_as_double(left_value, right_value)
        else:
            self.read_as_integer(left_value.term)
            self.read_as_integer(right_value.term)
        text = f"({left_value.text} {COMPARISONS[type(op)]} {right_value.text})"
        return Typed(text, "bool", left_value.scalar and right_value.scalar)

    def _membership(self, element: ast.AST, values: ast.AST, negated: bool) -> Typed | None:
        """element in a list of numbers as a chain of ==, as isin gives it for numbers that
        hold no pandas NA; None where pandas is to compute it."""
        if not _is_list(values) or not all(_is_number(value) for value in values.elts):
            return None
        if _is_list(element) or self._reads_nullable(element):
            return None
        value = self.visit(element)
        if value.kind == "bool":
            return None
        self.read_as_integer(value.term)
        if not values.elts:
            return Typed("1" if negated else "0", "bool", value.scalar)
        tests = " || ".join(f"({value.text} == {self.visit(number).text})" for number in values.elts)
        return Typed(f"(!({tests}))" if negated else f"({tests})", "bool", value.scalar)

    def _reads_nullable(self, node: ast.AST) -> bool:
        leaves: list[Leaf] = []
        _collect_leaves(node, self.parsed.labels, leaves)
        return any(self.leaf_types[leaf].nullable for leaf in leaves)

    # --- functions

    def visit_Call(self, node: ast.Call) -> Typed:
        if _is_computed_by_pandas(node):
            return self._leaf(Leaf("pandas", pandas_text(node, self.parsed.labels)))
        name = node.func.id
        if len(node.args) != 1 or any(isinstance(arg, ast.Starred) for arg in node.args):
            raise TypeError(f"{ast.unparse(node)!r}: {name} takes one argument")
        argument = self.visit(node.args[0])
        text = f"{ZELVAR_FUNCTIONS[name]}({argument.text})"
        if name == "abs" and argument.kind == "int":
            return Typed(text, "int", argument.scalar, self._integer(node, "abs", argument))
        self._read_as_double(argument)
        return Typed(text, argument.kind if name == "abs" else "float", argument.scalar)

    # --- integers

    def read_as_integer(self, term: Term | None) -> None:
        """Notes an integer that pandas reads exactly: by a comparison of integers, a
        membership test, a bitwise operator, or as the result."""
        if term is not None and term.op != "literal":
            self.integers.append(term)

    def _read_as_double(self, *values: Typed) -> None:
        """Notes the integer computations among values, which pandas computes exactly before
        it converts them to double; an integer leaf converts as zelvar converts it."""
        for value in values:
            if value.term is not None and value.term.op not in ("leaf", "literal"):
                self.integers.append(value.term)

    def _integer(self, node: ast.AST, op: Operator, *operands: Typed, exponent: int = 0) -> Term:
        """The term of an integer operator on operands, integers or truth values."""
        terms = tuple(operand.term or TRUTH for operand in operands)
        return Term(op, pandas_text(node, self.parsed.labels), terms, exponent)

    def _arithmetic(self, node: ast.BinOp, operator: Operator, left: Typed, right: Typed) -> Term:
        """The term of an operator on integers; a power by a literal natural number bounds as one."""
        exponent = node.right
        if operator == "**" and isinstance(exponent, ast.Constant) and type(exponent.value) is int:
            return self._integer(node, "**", left, exponent=exponent.value)
        return self._integer(node, operator, left, right)


def _signed_zero(text: str, kind: Kind) -> str:
    """text, for an integer result with the zero that NumPy's integers have: a product, a
    negation, a remainder or a floor division that is -0.0 in double is 0 in int64."""
    return f"({text} + 0)" if kind == "int" else text


def _refuse_inexact_literal(value: int) -> None:
    """A ValueError for an integer literal that no double equals."""
    if _is_double(value):
        return
    raise ValueError(
        f"The integer {value} is no double: zelvar computes in double, where pandas computes in 64-bit "
        "integers. Write it as the float it rounds to, or use DataFrame.eval or DataFrame.query for pandas' integers"
    )


def _is_double(value: int) -> bool:
    try:
        return int(float(value)) == value
    except OverflowError:
        return False


def _is_list(node: ast.AST) -> bool:
    return isinstance(node, (ast.List, ast.Tuple))


def _is_number(node: ast.AST) -> bool:
    """Whether node is a literal int or float (not a truth value), signed or not."""
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, (ast.USub, ast.UAdd)):
        node = node.operand
    return isinstance(node, ast.Constant) and isinstance(node.value, (int, float)) and not isinstance(node.value, bool)


# Floor division and remainder follow NumPy's npy_divmod (numpy/_core/src/npymath, BSD-3-Clause):
#   mod = fmod(a, b); div = (a - mod) / b
#   if mod != 0 and (b < 0) != (mod < 0): mod += b, div -= 1
#   if mod == 0: mod = copysign(0, b)
#   floordiv = div != 0 ? floor(div) (+1 where div - floor(div) > 0.5) : copysign(0, a / b)
# zelvar's % is fmod, and its ?: and && take NaN as true, as C's if does, so the results
# are NumPy's bits. A zero's sign is read from pow(x, -1), which is -inf for -0.


def _remainder(a: str, b: str) -> str:
    mod = f"({a} % {b})"
    return f"({mod} ? ((({b} < 0) != ({mod} < 0)) ? ({mod} + {b}) : {mod}) : (({b} < 0) ? -0 : 0))"


def _floor_divide(a: str, b: str) -> str:
    mod = f"({a} % {b})"
    exact = f"(({a} - {mod}) / {b})"
    div = f"(({mod} && (({b} < 0) != ({mod} < 0))) ? ({exact} - 1) : {exact})"
    floor = f"floor({div})"
    rounded = f"((({div} - {floor}) > 0.5) ? ({floor} + 1) : {floor})"
    zero = f"(((pow({a}, -1) < 0) != ({b} < 0)) ? -0 : 0)"
    return f"({div} ? {rounded} : {zero})"
