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
