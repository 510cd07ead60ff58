"""Fast, exact evaluation of arithmetic and logical expressions over NumPy arrays.

``evaluate(expr)`` evaluates the expression text ``expr`` for every element of the
variables it names, found in the caller's frame (or a ``local_dict``): arrays of any
real dtype, layout and shape, broadcast together, and numbers. It returns an array of
the broadcast shape, float64 (float32 with ``dtype=numpy.float32``) or, with
``dtype=bool``, a mask, or writes into ``out``.
``query(expr, **arrays)`` is the strict form: C-contiguous float64 keyword arrays of
one element count, and a new one-dimensional float64 result::

    >>> import numpy
    >>> from zelvar import evaluate, query
    >>> x, k = numpy.array([[0.0, 1.0], [4.0, 8.0]]), 2
    >>> evaluate("x == 0 ? 0 : k/x")
    array([[0.  , 2.  ],
           [0.5 , 0.25]])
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

Every keyword value of ``query`` is a C-contiguous NumPy array of float64, all of one
element count. Errors are RuntimeErrors: "Expression failed to compile: <expr> — <message>"
for a broken expression (``zelvar.ExpressionError``, a subclass, from ``evaluate``, the
reductions, and the pandas and Dask forms), "Variable 'x' ..." or "Array size
mismatch ..." for the arguments, "Division by zero" and "Modulo by zero" from the
evaluation.

``sum``, ``min``, ``max``, ``count``, ``any`` and ``all`` reduce an expression's values
over every element, or along axes (NumPy's ``axis`` and ``keepdims``), with
``evaluate``'s names and values and without an array of the values; each sum is
correctly rounded, as ``math.fsum`` rounds it, on any thread count::

    >>> import zelvar
    >>> a = numpy.array([1e16, 1.0, -1e16])
    >>> zelvar.sum("a"), float(numpy.sum(a))
    (1.0, 0.0)

``zelvar.dask`` evaluates and reduces over Dask arrays and ``zelvar.pandas`` adds
``DataFrame.zelvar.eval`` (values) and ``DataFrame.zelvar.query`` (rows); neither is
imported by ``import zelvar``, which does not import NumPy either.
"""

try:
    # _zelvar.query is the strict contract, without documentation; the package's query
    # calls it on the same arguments, documented.
    from zelvar._zelvar_arrays import ExpressionError as ExpressionError, build_info as build_info, evaluate, query
    # The reductions keep NumPy's names; being no part of __all__, they never shadow the
    # builtins of a module that imports * from zelvar.
    from zelvar._zelvar_arrays import all as all, any as any, count as count, max as max, min as min, sum as sum
except ModuleNotFoundError as _missing:
    if _missing.name not in ("zelvar._zelvar", "zelvar._zelvar_arrays"):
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

__all__ = ["ExpressionError", "build_info", "evaluate", "query"]
