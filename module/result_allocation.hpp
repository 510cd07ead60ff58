// Allocation of query results. Large results take their buffer from the result buffer
// pool through a NumPy memory handler, so the array owns its data like any other and
// hands the buffer back to the pool when it dies.
#pragma once

#include "query.hpp"

namespace vorpex {

// A new uninitialised one-dimensional float64 array of n elements, owning its buffer.
// NumPy's errors (MemoryError) propagate as pybind11's error_already_set.
Float64Array allocate_result(py::ssize_t n);

}  // namespace vorpex
