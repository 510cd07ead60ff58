// The _zelvar extension module: pybind11's declaration with multi-phase initialisation,
// which also refuses interpreters other than the minor version it was built for. The
// module body adds `query` and nothing else.
#include "query.hpp"

// No GIL-free slot: the module relies on the interpreter lock around argument checks and
// compilation. Sub-interpreters are refused: NumPy's C interface is located once per
// process, and the type objects it holds belong to the interpreter that imported NumPy.
PYBIND11_MODULE(_zelvar, module, py::multiple_interpreters::not_supported()) {
    module.def("query", &vorpex::query, py::arg("expr"));
}
