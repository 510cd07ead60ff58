// The native function behind zelvar.build_info: how this build computes, as a small dict.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace vorpex {

// {"tier": "avx2", "vector_isa": "avx2", "processor_tiers": ["baseline", "avx2"],
// "math_kernels": {name: {"lanes": n, "self_check_passed": b}}}, one kernel entry per
// function with a vector kernel, in the order of its table. Deciding a self-check that
// no call has made yet makes it.
py::dict build_info();

}  // namespace vorpex
