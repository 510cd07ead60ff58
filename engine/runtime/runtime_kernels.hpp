// The runtime's vector kernels (runtime_kernels.def), compiled once per processor tier
// in the tier's namespace (runtime_kernels.cpp), the records they exchange with the
// runtime's baseline code, and the tables through which that code reaches them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "simd/tier.hpp"

namespace vorpex {

// Bounds of a block's magnitudes by the high 32 bits of their patterns: the largest's,
// and at most the smallest non-zero one's, or 2^32 - 1 if all are zero.
struct MagnitudeBounds {
    std::uint32_t largest;
    std::uint32_t smallest_non_zero;
};

// A level's sums of d in two halves: every value goes into one of them.
struct LevelSums {
    std::int64_t halves[2];
};

// Two levels of the exact sum's extraction over a block (exact_sum.hpp).
struct TwoLevels {
    LevelSums high;  // in units of 2^(k - 52)
    LevelSums low;   // in units of 2^(k_low - 52)
    bool remainder_left;
};

// Each of up to eight columns' Σd per level, as extract_two_levels gives a block's.
struct ColumnLevels {
    std::int64_t high[8];
    std::int64_t low[8];
};

// The extreme ordered key of the values seen, and whether a NaN was among them.
struct Extreme {
    std::int64_t key;
    bool saw_nan;
};

// Negative words get all bits but the sign flipped. The map is its own inverse: it
// takes a double's bits to its ordered key and the key back to the bits. Inlined
// wherever it is used, tiered code included, so no tier's copy stands for another's.
[[gnu::always_inline]] inline std::int64_t flip_negative(std::int64_t word) {
    return word >= 0 ? word : word ^ std::numeric_limits<std::int64_t>::max();
}

// A double's place in the total order -inf < ... < -0 < +0 < ... < +inf as a signed
// integer: positive doubles keep their bits, negative ones flip all but the sign, so
// that a larger magnitude gives a smaller key. NaNs get keys too, but are never asked
// for: a NaN anywhere makes the result NaN.
[[gnu::always_inline]] inline std::int64_t ordered_key(double value) {
    return flip_negative(std::bit_cast<std::int64_t>(value));
}

// The kernels of runtime_kernels.def, as one tier has them.
struct RuntimeKernels {
#define RUNTIME_KERNEL(result, name, parameters) result(*name) parameters;
#include "runtime_kernels.def"
#undef RUNTIME_KERNEL
};

// Each tier's kernels (runtime_kernels.cpp, compiled once per tier).
#define ZELVAR_EACH_TIER(name) \
    namespace tier_##name {    \
    extern const RuntimeKernels runtime_kernels;   \
    }
#include "simd/each_tier.inc"
#undef ZELVAR_EACH_TIER

// The kernels of the tier the process runs at.
const RuntimeKernels& runtime_kernels();

// The kernels compiled for tier; run them only on a processor that has it.
const RuntimeKernels& runtime_kernels_of(simd::Tier tier);

}  // namespace vorpex
