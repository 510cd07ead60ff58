// The lane layer's checks, compiled once per tier (lanes_checks.cpp) without the test
// framework, whose inline code a tiered unit must not emit, and run by lanes_test.cpp,
// built for the baseline, on each tier the processor runs.
#pragma once

#include <cstdint>

#include "simd/tier.hpp"

namespace vorpex::simd::testing {

// One lane whose result differs from the scalar reference's, as bit patterns.
struct LaneFailure {
    const char* check;
    unsigned lanes;         // the width of the vector checked
    std::uint64_t at;       // which case of the check
    std::uint64_t got, expected;
};
using ReportFailure = void (*)(const LaneFailure& failure);

}  // namespace vorpex::simd::testing

// Each tier's checks: every operation of every vector width of the tier on its edge
// cases; each failure goes to report. Returns the number of lanes compared.
#define ZELVAR_EACH_TIER(name) \
    namespace vorpex::tier_##name { std::uint64_t check_lanes(simd::testing::ReportFailure report); }
#include "simd/each_tier.inc"
#undef ZELVAR_EACH_TIER
