// The exported entry point of an extension module, compiled once per extension
// (ZELVAR_EXTENSION names it) for the baseline x86-64 processor and free of pybind11.
// It refuses processors without AVX2 and BMI2 before anything compiled for them runs,
// then hands over to the module's pybind11 declaration, which the extension's AVX2 code
// defines under the name pybind11_module_entry.
#include <Python.h>

#include "simd/tier.hpp"

extern "C" PyObject* pybind11_module_entry();

#define ZELVAR_PASTE(prefix, name) prefix##name
#define ZELVAR_ENTRY_NAME(name) ZELVAR_PASTE(PyInit_, name)

// What runs before this test is the dynamic loader and the extension's static
// initialisers, which must stay free of AVX2 and BMI2 instructions
// (zelvar/tests/test_module.py imports the modules on emulated processors without them).
// pybind11's entry point checks the interpreter version after it.
PyMODINIT_FUNC ZELVAR_ENTRY_NAME(ZELVAR_EXTENSION)() {
    if (vorpex::simd::highest_tier(vorpex::simd::this_processor()) < vorpex::simd::Tier::avx2) {
        PyErr_SetString(PyExc_ImportError, "zelvar needs an x86-64 processor with AVX2 and BMI2");
        return nullptr;
    }
    return pybind11_module_entry();
}
