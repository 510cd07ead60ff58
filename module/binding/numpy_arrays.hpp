// What the query entry takes from NumPy's C interface directly, on its hot path: the
// test for an input that can be read as it lies, and the allocation of results. Large
// results take their buffer from the result buffer pool through a NumPy memory handler,
// so the array owns its data like any other and hands the buffer back when it dies.
#pragma once

#include "query.hpp"

namespace vorpex {

// Whether value is a base-class ndarray of native-order float64, C-contiguous: an input
// that every check passes and that is read where it lies. Anything else, and the case
// that NumPy cannot be located, answers false and is left to the full checks.
bool is_native_float64_array(py::handle value);

// A new uninitialised one-dimensional float64 array of n elements, owning its buffer.
// NumPy's errors (MemoryError) propagate as pybind11's error_already_set.
Float64Array allocate_result(py::ssize_t n);

}  // namespace vorpex
