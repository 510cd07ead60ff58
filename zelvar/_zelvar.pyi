# Types of the native extension, which carries no docstrings or annotations of its own.
# Every keyword is a variable of the expression: a C-contiguous float64 array, all of
# one element count; the result is a new one-dimensional float64 array.
import numpy
import numpy.typing

def query(expr: str, **kwargs: numpy.ndarray) -> numpy.typing.NDArray[numpy.float64]: ...
