// The math functions of the column path. Each fills dst[i] = f(x[i]) for i < n with the
// exact bits of the C library's own function: four lanes at a time once the function's
// vector kernel has passed its self-check against the loaded C library, one C library
// call per element otherwise. dst may be x's column (pow: the base's), no other input's.
#pragma once

#include <cstddef>

namespace vorpex::vecmath {

void exp_column(double* dst, const double* x, std::size_t n);
void log_column(double* dst, const double* x, std::size_t n);
void log10_column(double* dst, const double* x, std::size_t n);
void pow_column(double* dst, const double* base, const double* exponent, std::size_t n);
void sin_column(double* dst, const double* x, std::size_t n);
void cos_column(double* dst, const double* x, std::size_t n);
void tan_column(double* dst, const double* x, std::size_t n);
void atan_column(double* dst, const double* x, std::size_t n);
void asin_column(double* dst, const double* x, std::size_t n);
void acos_column(double* dst, const double* x, std::size_t n);

}  // namespace vorpex::vecmath
