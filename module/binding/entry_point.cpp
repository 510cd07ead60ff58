// The exported entry point of an extension module, compiled once per extension
// (ZELVAR_EXTENSION names it) for the baseline x86-64 processor and free of pybind11.
// It settles the processor tier that the process runs at, refusing a ZELVAR_TIER that
// names no tier of this build, before anything compiled for a tier runs, then hands over
// to the module's pybind11 declaration, defined under the name pybind11_module_entry.
#include <Python.h>

#include <string>

#include "simd/tier.hpp"

extern "C" PyObject* pybind11_module_entry();

#define ZELVAR_PASTE(prefix, name) prefix##name
#define ZELVAR_ENTRY_NAME(name) ZELVAR_PASTE(PyInit_, name)

namespace {

// "baseline, avx2, avx512": the tiers of this build for this architecture.
std::string tiers_of_this_build() {
    std::string names;
#define ZELVAR_EACH_TIER(name) names += std::string(names.empty() ? "" : ", ") + #name;
#include "simd/each_tier.inc"
#undef ZELVAR_EACH_TIER
    return names;
}

}  // namespace

// What runs before this is the dynamic loader and the extension's static initialisers,
// which stay free of instructions beyond the baseline (zelvar/tests/test_module.py
// imports the modules on emulated processors without them, and a test of the built
// libraries finds any such instruction outside the tiers' own code). pybind11's entry
// point checks the interpreter version after it.
PyMODINIT_FUNC ZELVAR_ENTRY_NAME(ZELVAR_EXTENSION)() {
    if (const std::optional<std::string_view> unknown = vorpex::simd::unknown_tier_request()) {
        const std::string message = "ZELVAR_TIER=" + std::string(*unknown) +
                                    " names no processor tier of this build, whose tiers are " + tiers_of_this_build();
        PyErr_SetString(PyExc_ImportError, message.c_str());
        return nullptr;
    }
    if (!vorpex::simd::chosen_tier()) {
        PyErr_SetString(PyExc_ImportError, "zelvar needs a processor with Advanced SIMD");
        return nullptr;
    }
    return pybind11_module_entry();
}
