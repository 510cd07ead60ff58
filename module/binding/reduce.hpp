// The native functions behind zelvar.sum, min, max, count, any and all: a reduction of
// an expression's values over every element of the broadcast shape or along its axes,
// with the names and values of zelvar.evaluate.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace vorpex {

// The reductions as Python sees them; any and all follow from the count.
enum class PythonReduction { Sum, Min, Max, Count, Any, All };

// "sum", "min", ...: the function's name in Python.
const char* name_of(PythonReduction reduction);

// The reduced value over every element for axis None without keepdims: a float (sum,
// min, max), an int (count) or a bool (any, all). Along axes (an integer or a tuple of
// them, as NumPy takes them), an array of NumPy's result shape: float64, int64 (count)
// or bool (any, all), or the Python number when it has no dimensions. Errors as
// evaluate's; ValueError for min or max of no elements, NumPy's AxisError, ValueError
// and TypeError for an axis.
py::object reduce(PythonReduction reduction, py::handle expr, py::handle local_dict, py::handle global_dict,
                  py::handle axis, bool keepdims);

// A sum in parts, for zelvar.dask: the exact accumulator of the sum over the variables of
// local_dict, as bytes; the accumulator of the sums of a sequence of such bytes; and the
// rounded sum of one. ValueError for bytes that are no accumulator's.
py::bytes sum_partial(py::handle expr, py::handle local_dict);
py::bytes merged_sums(py::handle partials);
py::float_ rounded_sum(py::handle partial);

}  // namespace vorpex
