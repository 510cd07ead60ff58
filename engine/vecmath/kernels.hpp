// SPDX-License-Identifier: BSD-3-Clause
// The raw vector kernels of the C library's math functions, equal bit for bit to glibc
// 2.36's FMA builds (log10, which has none, to its plain build on its FMA log). Each
// fills dst[i] = f(x[i]) for i < n and hands the lanes off its fast path to the C
// library. dst may be x's column (pow: the base's), never another input's. Every kernel
// is built at each width of KERNEL_WIDTHS, from one template over its vector type
// (lanes.hpp): Lanes = 4 is one AVX2 vector at a time, Lanes = 8 two of them in flight.
// They need FMA: call them through the switches of vecmath.hpp.
#pragma once

#include <cstddef>
#include <iterator>

namespace vorpex::vecmath {

using UnaryKernel = void (*)(double* dst, const double* x, std::size_t n);
using BinaryKernel = void (*)(double* dst, const double* x, const double* y, std::size_t n);

constexpr std::size_t KERNEL_WIDTHS[] = {4, 8};
constexpr std::size_t WIDTH_COUNT = std::size(KERNEL_WIDTHS);

#define UNARY_FUNCTION(name, probes, lanes)                          \
    template <std::size_t Lanes>                                     \
    void name##_kernel(double* dst, const double* x, std::size_t n);
#define BINARY_FUNCTION(name, probes, lanes)                                          \
    template <std::size_t Lanes>                                                      \
    void name##_kernel(double* dst, const double* x, const double* y, std::size_t n);
#include "functions.def"
#undef UNARY_FUNCTION
#undef BINARY_FUNCTION

// A row's kernels at every width, in the order of KERNEL_WIDTHS, and their definitions,
// written after the kernel's template in its own translation unit: the three places
// that list the widths.
#define VECMATH_KERNEL_AT_EVERY_WIDTH(name) {name##_kernel<4>, name##_kernel<8>}
#define VECMATH_UNARY_KERNEL_WIDTHS(name)                                        \
    template void name##_kernel<4>(double* dst, const double* x, std::size_t n); \
    template void name##_kernel<8>(double* dst, const double* x, std::size_t n);
#define VECMATH_BINARY_KERNEL_WIDTHS(name)                                                        \
    template void name##_kernel<4>(double* dst, const double* x, const double* y, std::size_t n); \
    template void name##_kernel<8>(double* dst, const double* x, const double* y, std::size_t n);

}  // namespace vorpex::vecmath
