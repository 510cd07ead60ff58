// The loaded C library's math functions as plain functions, the references the vector
// kernels are checked against (their addresses go into the self-checks' switches): the
// wrappers that the builtin rows name as their kernels.
#pragma once

#include "../program/kernels.hpp"

namespace vorpex::vecmath {

using vorpex::c_acos;
using vorpex::c_asin;
using vorpex::c_atan;
using vorpex::c_cos;
using vorpex::c_exp;
using vorpex::c_log;
using vorpex::c_log10;
using vorpex::c_pow;
using vorpex::c_sin;
using vorpex::c_tan;

}  // namespace vorpex::vecmath
