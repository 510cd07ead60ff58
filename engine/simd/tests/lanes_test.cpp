// The lane layer's checks (lanes_checks.cpp) on each tier of this architecture that the
// processor runs; a tier it lacks is skipped, visibly.
#include <gtest/gtest.h>

#include "lanes_checks.hpp"

namespace vorpex::simd {
namespace {

void report(const testing::LaneFailure& f) {
    ADD_FAILURE() << f.check << " at " << f.lanes << " lanes, case " << f.at << ": got 0x" << std::hex << f.got
                  << ", expected 0x" << f.expected;
}

bool processor_runs(Tier tier) {
    const std::optional<Tier> highest = highest_tier(this_processor());
    return highest && *highest >= tier;
}

#define ZELVAR_EACH_TIER(name)                                                                        \
    TEST(Lanes, EveryOperationGivesTheScalarBitsOn_##name) {                                          \
        if (!processor_runs(Tier::name))                                                              \
            GTEST_SKIP() << "this processor lacks the " << tier_description(Tier::name) << " tier";   \
        EXPECT_GT(tier_##name::check_lanes(&report), 0u);                                             \
    }
#include "simd/each_tier.inc"
#undef ZELVAR_EACH_TIER

}  // namespace
}  // namespace vorpex::simd
