// The _zelvar extension module: pybind11's declaration with multi-phase initialisation,
// which also refuses interpreters other than the minor version it was built for, behind
// an entry point that first refuses processors without AVX2 and BMI2. The module body
// adds `query` and nothing else. Compiled without AVX2, like processor_check.cpp.
#include <Python.h>

#include "processor_check.hpp"
#include "query.hpp"

// pybind11's entry point under another name; the exported PyInit__zelvar below calls it
// once the processor has passed. The name is pasted inside the macro, and the pasted
// token is replaced by this definition.
#define PyInit__zelvar pybind11_module_entry

// No GIL-free slot: the module relies on the interpreter lock around argument checks and
// compilation. Sub-interpreters are refused: NumPy's C interface is located once per
// process, and the type objects it holds belong to the interpreter that imported NumPy.
PYBIND11_MODULE(_zelvar, module, py::multiple_interpreters::not_supported()) {
    module.def("query", &vorpex::query, py::arg("expr"));
}

#undef PyInit__zelvar

// Nothing compiled for AVX2 runs before this test. What runs before it is the dynamic
// loader and the extension's static initialisers, which must stay free of AVX2 and BMI2
// instructions (zelvar/tests/test_module.py imports the module on emulated processors
// without them). pybind11's entry point checks the interpreter version after this.
extern "C" PYBIND11_EXPORT PyObject* PyInit__zelvar() {
    if (!vorpex::supports_avx2_and_bmi2(vorpex::this_processor())) {
        PyErr_SetString(PyExc_ImportError, "zelvar needs an x86-64 processor with AVX2 and BMI2");
        return nullptr;
    }
    return pybind11_module_entry();
}
