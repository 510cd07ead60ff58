// The table of every tier's column paths, built for the baseline: it only hands out
// addresses, and a new tier of tiers.def that lacks its paths fails to link.
#include "column_paths.hpp"

namespace vorpex {

ColumnPaths column_paths_of(simd::Tier tier) {
    switch (tier) {
#define ZELVAR_EACH_TIER(name)                                                               \
    case simd::Tier::name:                                                                   \
        return {&tier_##name::run_straight_line_wide, &tier_##name::run_straight_line_narrow, \
                &tier_##name::run_branching_wide, &tier_##name::run_branching_narrow};
#include "simd/each_tier.inc"
#undef ZELVAR_EACH_TIER
    }
    __builtin_unreachable();
}

}  // namespace vorpex
