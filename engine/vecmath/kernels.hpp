// The raw four-lane kernels of the C library's math functions, bit for bit equal to the
// FMA builds of glibc 2.36 (its ifunc choice on AVX2 processors with FMA; log10, which
// has none, is its plain build on top of the FMA log). Each kernel
// fills dst[i] = f(x[i]) for i < n; the lanes outside a kernel's fast path get the C
// library's own call. dst may be x's column (or pow's base column), never another input.
// Only the switched kernels of vecmath.hpp should call these: they run on FMA processors.
#pragma once

#include <cstddef>

namespace vorpex::vecmath {

using UnaryKernel = void (*)(double* dst, const double* x, std::size_t n);
using BinaryKernel = void (*)(double* dst, const double* x, const double* y, std::size_t n);

void exp_kernel(double* dst, const double* x, std::size_t n);
void log_kernel(double* dst, const double* x, std::size_t n);
void log10_kernel(double* dst, const double* x, std::size_t n);
void pow_kernel(double* dst, const double* x, const double* y, std::size_t n);
void sin_kernel(double* dst, const double* x, std::size_t n);
void cos_kernel(double* dst, const double* x, std::size_t n);
void tan_kernel(double* dst, const double* x, std::size_t n);
void atan_kernel(double* dst, const double* x, std::size_t n);
void asin_kernel(double* dst, const double* x, std::size_t n);
void acos_kernel(double* dst, const double* x, std::size_t n);

}  // namespace vorpex::vecmath
