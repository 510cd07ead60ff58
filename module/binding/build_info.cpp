// zelvar.build_info: the processor tier of the vector code, the tiers the processor
// offers, and, for each vector math kernel, its width and the outcome of its self-check
// against the loaded C library.
#include "build_info.hpp"

#include "simd/tier.hpp"
#include "vecmath/switches.hpp"

namespace vorpex {

namespace {

// The instruction set whose vectors the tier's code uses.
const char* vector_isa(simd::Tier tier) {
    switch (tier) {
#if defined(__x86_64__)
        case simd::Tier::baseline: return "sse2";
        case simd::Tier::avx2: return "avx2";
        case simd::Tier::avx512: return "avx512";
#elif defined(__aarch64__)
        case simd::Tier::neon: return "neon";
#endif
    }
    __builtin_unreachable();
}

// The names of the tiers the processor runs, lowest first.
py::list processor_tiers() {
    py::list names;
    const std::optional<simd::Tier> highest = simd::highest_tier(simd::this_processor());
#define ZELVAR_EACH_TIER(name) \
    if (highest && simd::Tier::name <= *highest) names.append(#name);
#include "simd/each_tier.inc"
#undef ZELVAR_EACH_TIER
    return names;
}

}  // namespace

py::dict build_info() {
    py::dict kernels;
    for (const vecmath::KernelStatus& status : vecmath::kernel_statuses()) {
        py::dict entry;
        entry["lanes"] = status.lanes;
        entry["self_check_passed"] = status.self_check_passed;
        kernels[status.function] = entry;
    }
    py::dict info;
    info["tier"] = simd::tier_name(simd::active_tier());
    info["vector_isa"] = vector_isa(simd::active_tier());
    info["processor_tiers"] = processor_tiers();
    info["math_kernels"] = kernels;
    return info;
}

}  // namespace vorpex
