// Included by the sources that the build compiles once per tier (zelvar_tiered_objects in
// CMakeLists.txt), each time with that tier's compiler options and ZELVAR_TIER set to its
// name. Their code lives in the tier's own namespace, vorpex::ZELVAR_TIER_NAMESPACE
// (vorpex::tier_avx2, ...), so that no function compiled for one tier shares a name with
// another tier's, and the linker cannot hand a lower tier's caller a higher tier's copy.
#pragma once

#include "tier.hpp"

#ifndef ZELVAR_TIER
#error "a tiered source is compiled once per tier, with ZELVAR_TIER naming the tier"
#endif

#define ZELVAR_TIER_PASTE(prefix, name) prefix##name
#define ZELVAR_TIER_NAMESPACE_OF(name) ZELVAR_TIER_PASTE(tier_, name)
#define ZELVAR_TIER_NAMESPACE ZELVAR_TIER_NAMESPACE_OF(ZELVAR_TIER)

namespace vorpex::ZELVAR_TIER_NAMESPACE {
// The tier this translation unit is compiled for.
inline constexpr simd::Tier THIS_TIER = simd::Tier::ZELVAR_TIER;
}  // namespace vorpex::ZELVAR_TIER_NAMESPACE
