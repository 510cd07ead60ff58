// SPDX-License-Identifier: BSD-3-Clause
// The raw four-lane kernels of the C library's math functions, equal bit for bit to
// glibc 2.36's FMA builds (log10, which has none, to its plain build on its FMA log).
// Each fills dst[i] = f(x[i]) for i < n and hands the lanes off its fast path to the C
// library. dst may be x's column (pow: the base's), never another input's. They need
// FMA: call them through the switches of vecmath.hpp.
#pragma once

#include <cstddef>

namespace vorpex::vecmath {

using UnaryKernel = void (*)(double* dst, const double* x, std::size_t n);
using BinaryKernel = void (*)(double* dst, const double* x, const double* y, std::size_t n);

#define UNARY_FUNCTION(name, probes) void name##_kernel(double* dst, const double* x, std::size_t n);
#define BINARY_FUNCTION(name, probes) \
    void name##_kernel(double* dst, const double* x, const double* y, std::size_t n);
#include "functions.def"
#undef UNARY_FUNCTION
#undef BINARY_FUNCTION

}  // namespace vorpex::vecmath
