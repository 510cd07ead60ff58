// The loaded C library's math functions as plain functions, the references the vector
// kernels are checked against (their addresses go into the self-checks' switches).
#pragma once

#include <cmath>

namespace vorpex::vecmath {

inline double c_exp(double x) { return std::exp(x); }
inline double c_log(double x) { return std::log(x); }
inline double c_log10(double x) { return std::log10(x); }
inline double c_pow(double x, double y) { return std::pow(x, y); }
inline double c_sin(double x) { return std::sin(x); }
inline double c_cos(double x) { return std::cos(x); }
inline double c_tan(double x) { return std::tan(x); }
inline double c_atan(double x) { return std::atan(x); }
inline double c_asin(double x) { return std::asin(x); }
inline double c_acos(double x) { return std::acos(x); }

}  // namespace vorpex::vecmath
