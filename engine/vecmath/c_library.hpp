// SPDX-License-Identifier: BSD-3-Clause
// The loaded C library's math functions as plain functions, the references the vector
// kernels are checked against (their addresses go into the self-checks' switches): the
// wrappers that the builtin rows name as their kernels.
#pragma once

#include "../program/scalar_operations.hpp"

namespace vorpex::vecmath {

#define UNARY_FUNCTION(name, probes, lanes) using vorpex::c_##name;
#define BINARY_FUNCTION(name, probes, lanes) using vorpex::c_##name;
#include "functions.def"
#undef UNARY_FUNCTION
#undef BINARY_FUNCTION

}  // namespace vorpex::vecmath
