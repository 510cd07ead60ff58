// The choice among the tiers' runtime kernels, built for the baseline: it only hands out
// tables, and a new tier of tiers.def that lacks its kernels fails to link.
#include "runtime_kernels.hpp"

namespace vorpex {

const RuntimeKernels& runtime_kernels_of(simd::Tier tier) {
    switch (tier) {
#define ZELVAR_EACH_TIER(name) \
    case simd::Tier::name: return tier_##name::runtime_kernels;
#include "simd/each_tier.inc"
#undef ZELVAR_EACH_TIER
    }
    __builtin_unreachable();
}

const RuntimeKernels& runtime_kernels() {
    static const RuntimeKernels& kernels = runtime_kernels_of(simd::active_tier());
    return kernels;
}

}  // namespace vorpex
