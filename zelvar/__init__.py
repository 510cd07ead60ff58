"""Fast exact evaluation of arithmetic and logical expressions over NumPy arrays.

``query(expr, **arrays)`` compiles the expression once per (text, names) pair and
evaluates it element by element; importing this package does not import NumPy.
"""

from zelvar._zelvar import query

__all__ = ["query"]
