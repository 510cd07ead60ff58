// SPDX-License-Identifier: BSD-3-Clause
// The math functions of the column path, those of functions.def. Each fills
// dst[i] = f(x[i]) for i < n (pow: x the base, y the exponent) with the exact bits of
// the C library's own function: through the function's vector kernel of the width
// functions.def gives it once that kernel has passed its self-check against the loaded
// C library, one C library call per element otherwise. dst may be x's column (pow: the base's), no other input's.
#pragma once

#include <cstddef>

#include "../program/program.hpp"

namespace vorpex::vecmath {

#define UNARY_FUNCTION(name, probes, lanes) void name##_column(double* dst, const double* x, std::size_t n);
#define BINARY_FUNCTION(name, probes, lanes) \
    void name##_column(double* dst, const double* x, const double* y, std::size_t n);
#include "functions.def"
#undef UNARY_FUNCTION
#undef BINARY_FUNCTION

// Whether the column of a C library built-in (a LIBRARY row of builtins.def, which each
// row of functions.def names by its key) runs its vector kernel on this thread: the
// process's tier has kernels, the function's passed its self-check, which this decides
// if it is undecided, and the thread computes in the default floating-point mode (a
// call's workers take its caller's). False for every other built-in.
bool column_runs_kernel(BuiltinFunction id);

}  // namespace vorpex::vecmath
