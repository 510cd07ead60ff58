// The _zelvar extension module's pybind11 declaration, with multi-phase initialisation,
// which also refuses interpreters other than the minor version it was built for. The
// module body adds `query` and nothing else. Its entry point (entry_point.cpp) calls the
// declaration only once the processor has passed.
#include "query.hpp"

// pybind11's entry point under the name entry_point.cpp calls. The name is pasted
// inside the macro, and the pasted token is replaced by this definition.
#define PyInit__zelvar pybind11_module_entry

// No GIL-free slot: the module relies on the interpreter lock around argument checks and
// compilation. Sub-interpreters are refused: NumPy's C interface is located once per
// process, and the type objects it holds belong to the interpreter that imported NumPy.
PYBIND11_MODULE(_zelvar, module, py::multiple_interpreters::not_supported()) {
    vorpex::add_query(module);
}

#undef PyInit__zelvar
