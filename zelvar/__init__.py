"""Fast, exact evaluation of arithmetic and logical expressions over NumPy arrays.

``query(expr, **arrays)`` evaluates the expression text ``expr`` for every element
of the keyword arrays and returns a new one-dimensional float64 array::

    >>> import numpy
    >>> from zelvar import query
    >>> query("x == 0 ? 0 : 1/x", x=numpy.array([0.0, 1.0, 4.0]))
    array([0.  , 1.  , 0.25])

The language, in short:

- numbers are decimal literals (``2``, ``.5``, ``1e-3``); every other identifier is a
  variable, one of the keyword arguments; names ignore letter case;
- operators, loosest first: ``?:``; ``||`` ``or``; ``&&`` ``and``; ``|``; ``^``
  (exclusive or, not a power); ``&``; ``==`` ``!=``; ``<`` ``<=`` ``>`` ``>=``;
  ``<<`` ``>>``; ``+`` ``-``; ``*`` ``/`` ``%``; prefix ``+`` ``-`` ``~`` ``!``
  ``not``; the bitwise operators work on 64-bit integers;
- functions: ``sin cos tan asin acos atan sqrt pow log log10 exp abs floor ceil
  round``, and ``min``/``max`` of 1 to 8 arguments;
- values are IEEE doubles, rounded one operation at a time; comparisons and logical
  operators give 1.0 or 0.0; only zero is false (NaN is true); ``&&``, ``||`` and
  ``?:`` evaluate only the side they need;
- a division or ``%`` by zero is an error, not infinity.

Every keyword value is a C-contiguous NumPy array of float64, all of one element
count. Errors are RuntimeErrors: "Expression failed to compile: <expr> — <message>"
for a broken expression, "Variable 'x' ..." or "Array size mismatch ..." for the
arguments, "Division by zero" and "Modulo by zero" from the evaluation.

``zelvar.dask`` evaluates over Dask arrays and ``zelvar.pandas`` adds
``DataFrame.zelvar.query``; neither is imported by ``import zelvar``, which does not
import NumPy either.
"""

try:
    from zelvar._zelvar import query as _native_query
except ModuleNotFoundError as _missing:
    if _missing.name != "zelvar._zelvar":
        raise
    # The usual cause: Python started inside a checkout, whose zelvar/ folder has the
    # Python files but not the extension that a build installs beside them.
    raise ImportError(
        f"zelvar's compiled extension is missing from {__path__[0]}: this looks like zelvar's "
        "source tree, which holds no built extension. Install zelvar with `pip install .` "
        "in the checkout, and run Python from outside the checkout, so that it imports "
        "the installed package."
    ) from None
from zelvar._version import __version__ as __version__

# The extension's query carries only its signature line, and a builtin's __doc__ cannot
# be set, so help() and Jupyter's `query?` read the documentation from a forwarder. A
# partial with nothing bound passes each call's positional and keyword arguments on as
# they are, by vectorcall: it adds about 50 ns to a call, where a Python function that
# collects and forwards **kwargs adds about 750 ns to the 1.5 us of a one-element call.
# _functools is the C module that functools.partial comes from; importing functools
# itself would add about 5 ms to `import zelvar`. Type checkers see the stub's query,
# whose docstring this one repeats (a test keeps the two equal).
TYPE_CHECKING = False
if TYPE_CHECKING:
    from zelvar._zelvar import query as query
else:
    from _functools import partial as _partial

    class _DocumentedQuery(_partial):
        """zelvar.query: the extension's query with its documentation."""

        __slots__ = ()

        def __repr__(self):
            return "<function zelvar.query>"

        def __reduce__(self):
            return "query"

    query = _DocumentedQuery(_native_query)
    query.__name__ = query.__qualname__ = "query"
    query.__module__ = __name__
    query.__doc__ = """Evaluates ``expr`` for every element of the keyword arrays.

    Args:
        expr: The expression text. Decimal number literals; variables, each the name
            of a keyword argument (names ignore letter case; of two keywords that
            differ only in case, the first in call order wins); the operators, loosest
            first, ``?:``, ``||``/``or``, ``&&``/``and``, ``|``, ``^`` (exclusive or),
            ``&``, ``==`` ``!=``, ``<`` ``<=`` ``>`` ``>=``, ``<<`` ``>>``, ``+`` ``-``,
            ``*`` ``/`` ``%`` and the prefix ``+`` ``-`` ``~`` ``!`` ``not``; the
            functions ``sin cos tan asin acos atan sqrt pow log log10 exp abs floor
            ceil round`` and ``min``/``max`` of 1 to 8 arguments. Values are IEEE
            doubles; comparisons and logical operators give 1.0 or 0.0; only zero is
            false; ``&&``, ``||`` and ``?:`` evaluate only the side they need; the
            bitwise operators work on 64-bit integers. The compiled expression is
            cached under the text and the keyword names.
        **kwargs: One NumPy array per variable: float64 (either byte order),
            C-contiguous, all with the same number of elements; their shapes may
            differ. Arrays the expression does not use are checked all the same.

    Returns:
        A new one-dimensional float64 array, one value per element in flat C order
        (one value when there are no keywords).

    Raises:
        RuntimeError: "Variable 'x' is not a numpy array", "Variable 'x' must be
            float64 (got ...)", "Variable 'x' must be C-contiguous", "Array size
            mismatch: ..." for the arguments, checked in call order before the
            expression; "Expression failed to compile: <expr> — <message>" for an
            expression that does not compile (unknown variable or function, parse
            error, constant division by zero, limits); "Division by zero" or
            "Modulo by zero" when an element divides by zero.
        MemoryError: The result could not be allocated.
        TypeError: ``expr`` is missing or given twice, there is a second positional
            argument, or ``expr`` cannot be converted to a string.
    """
del TYPE_CHECKING

__all__ = ["query"]
