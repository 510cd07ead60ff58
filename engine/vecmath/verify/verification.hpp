// SPDX-License-Identifier: BSD-3-Clause
// The proof of equality of the vector kernels: each kernel against the loaded C library on
// a stream of inputs (random bit patterns, random values over the ranges people use,
// log-uniform magnitudes, every power of two with its neighbours, special values and the
// library's named thresholds). Used by the vecmath_verify program and the test suite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorpex::vecmath {

struct Difference {
    double x, y;  // y is pow's exponent, 0 for the one-argument functions
    double kernel, library;
};

struct VerificationReport {
    std::string function;
    std::size_t lanes = 0;
    std::uint64_t compared = 0;
    std::uint64_t differences = 0;
    std::vector<Difference> first;  // at most a few, in the order of the input stream
};

// The names of the functions that have a vector kernel, the rows of functions.def in its
// order.
std::vector<std::string> verified_functions();

// Compares the named function's kernel of the given width (one of KERNEL_WIDTHS) with the
// C library on count inputs of the stream that seed selects, on at most threads threads.
// The inputs, and so the report, do not depend on the number of threads or the width.
// Throws std::invalid_argument for an unknown name or width.
VerificationReport verify_function(const std::string& name, std::size_t lanes, std::uint64_t count, int threads,
                                   std::uint64_t seed = 1);

}  // namespace vorpex::vecmath
