// The native function behind the Python name `query`: one expression evaluated element
// by element over keyword-named float64 arrays. module/ is the only place that knows
// pybind11; the engine and the runtime below it know nothing of Python.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace vorpex {

// The result type also fixes the signature text that pybind11 renders for `query`.
using Float64Array = py::array_t<double, py::array::forcecast>;

// Adds `query` to the module. It returns a new one-dimensional float64 array holding the
// value of expr for every element of the keyword arrays. Argument and compile errors are
// raised as RuntimeError holding their whole text, NUL bytes included; evaluation errors
// as RuntimeError; NumPy's own errors pass through as they are.
//
// `query` is a vectorcall builtin: the usual call (expr as one positional str, the
// variables as keywords) goes straight to the evaluation, without first copying the
// keywords into a dictionary as pybind11 does; every other call goes to the same work
// bound by pybind11, whose conversions and argument errors it keeps.
void add_query(py::module_& module);

}  // namespace vorpex
