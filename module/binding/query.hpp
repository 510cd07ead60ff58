// The native function behind the Python name `query`: one expression evaluated element
// by element over keyword-named float64 arrays. module/ is the only place that knows
// pybind11; the engine and the runtime below it know nothing of Python.
#pragma once

#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace vorpex {

// The result type also fixes the signature text that pybind11 renders for `query`.
using Float64Array = py::array_t<double, py::array::forcecast>;

// A new one-dimensional float64 array holding the value of expr for every element of the
// keyword arrays. Argument and compile errors are raised as RuntimeError holding their
// whole text, NUL bytes included; evaluation errors are std::runtime_error, which pybind11
// raises as RuntimeError; NumPy's own errors pass through as they are.
Float64Array query(std::string expr, py::kwargs kwargs);

}  // namespace vorpex
