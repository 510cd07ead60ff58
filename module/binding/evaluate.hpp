// The native function behind zelvar.evaluate: the language of query with the calling
// conventions of NumPy and numexpr.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace vorpex {

// zelvar.ExpressionError, a subclass of RuntimeError made when the module is
// initialised: what evaluate and the reductions raise for a text that does not compile,
// with query's message and notes. query itself keeps raising RuntimeError.
extern PyObject* expression_error;

// The value of expr over the variables it names, looked up in local_dict (and
// global_dict), or in the caller's locals and globals: a new float64 or bool array of
// the broadcast shape, or out, written. Compile errors are ExpressionErrors and
// evaluation errors query's RuntimeErrors; TypeError and ValueError for values, shapes,
// out and dtype that do not fit.
py::object evaluate(py::object expr, py::object local_dict, py::object global_dict, py::object out,
                    py::object dtype);

}  // namespace vorpex
