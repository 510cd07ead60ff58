// What the query entry takes from NumPy's C interface directly, on its hot path: the
// test for an input that can be read as it lies, and the allocation of results. Large
// results take their buffer from the result buffer pool through a NumPy memory handler,
// so the array owns its data like any other and hands the buffer back when it dies.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "runtime/array_evaluation.hpp"
#include "query.hpp"

namespace vorpex {

// Whether value is a base-class ndarray of native-order float64, C-contiguous: an input
// that every check passes and that is read where it lies. Anything else, and the case
// that NumPy cannot be located, answers false and is left to the full checks.
bool is_native_float64_array(py::handle value);

// A new uninitialised one-dimensional float64 array of n elements, owning its buffer.
// NumPy's errors (MemoryError) propagate as pybind11's error_already_set.
Float64Array allocate_result(py::ssize_t n);

// A new uninitialised C-order array of the shape and the result's dtype, owning its buffer.
py::array allocate_array(std::span<const py::ssize_t> shape, ResultType type);

// A value of evaluate as the runtime reads it. array keeps its memory alive; a Python
// number has no array, and its value is in number, read as a 0-d float64.
struct ValueView {
    py::object array;
    double number = 0.0;
    ElementType type = ElementType::Float64;
    bool byte_swapped = false;
    const std::byte* data = nullptr;  // null for a Python number: &number, once it stays put
    std::vector<py::ssize_t> shape;
    std::vector<py::ssize_t> strides;  // bytes
};

// value as evaluate reads variable name: a Python bool, int or float as itself;
// anything else through numpy.asarray. Raises TypeError naming the variable for a dtype
// other than bool, an integer, float16, float32 or float64.
ValueView view_of_value(py::handle value, const std::string& name);

// The data of out as evaluate writes its result: a writable ndarray of the result's
// dtype (either byte order) and shape. Raises TypeError for another kind of object or
// dtype, ValueError for another shape or a read-only array.
ValueView view_of_out(py::handle out, ResultType type, std::span<const py::ssize_t> shape);

// The result that dtype (any object numpy.dtype accepts) asks for: float64 for None and
// float64, float32, or bool. Raises TypeError for any other dtype.
ResultType result_type_of(py::handle dtype);

// "(3,)", "(2, 3)", "()": a shape as Python writes the tuple.
std::string shape_text(std::span<const py::ssize_t> shape);

}  // namespace vorpex
