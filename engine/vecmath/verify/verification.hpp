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

#include "simd/tier.hpp"

namespace vorpex::vecmath {

struct Difference {
    double x, y;  // y is pow's exponent, 0 for the one-argument functions
    double kernel, library;
};

struct VerificationReport {
    std::string function;
    simd::Tier tier{};
    std::size_t lanes = 0;  // 0: the tier has no kernels, and its column's per-element calls were compared
    std::uint64_t compared = 0;
    std::uint64_t differences = 0;
    std::vector<Difference> first;  // at most a few, in the order of the input stream
    double seconds = 0;             // the wall-clock time of the comparison
};

// The names of the functions that have a vector kernel, the rows of functions.def in its
// order.
std::vector<std::string> verified_functions();

// Compares the named function's kernel of the given tier and width (one of the tier's,
// kernels.hpp; 0 for a tier without kernels, whose columns call the C library per
// element) with the C library on count inputs of the stream that seed selects, on at most
// threads threads. The inputs, and so the report, do not depend on the number of threads,
// the tier or the width. The processor must run the tier. Throws std::invalid_argument for
// an unknown name or width.
VerificationReport verify_function(const std::string& name, simd::Tier tier, std::size_t lanes, std::uint64_t count,
                                   int threads, std::uint64_t seed = 1);

// The widths the tier builds its kernels at, or {0} for a tier without kernels.
std::vector<std::size_t> widths_of(simd::Tier tier);

// The tiers of this architecture that the processor runs, lowest first.
std::vector<simd::Tier> tiers_this_processor_runs();

}  // namespace vorpex::vecmath
