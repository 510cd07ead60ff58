# Types and documentation of the native extension, whose function carries only its
# signature line: what type checkers, IDEs and the package's help() show for query.
"""The native extension of zelvar: the function ``query`` and nothing else."""

import numpy
import numpy.typing

def query(expr: str, **kwargs: numpy.typing.NDArray[numpy.float64]) -> numpy.typing.NDArray[numpy.float64]:
    """Evaluates ``expr`` for every element of the keyword arrays.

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
