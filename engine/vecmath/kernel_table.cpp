// SPDX-License-Identifier: BSD-3-Clause
// The table of this tier's vector kernels (kernels.hpp), compiled once per tier: every
// row's kernel at each of the tier's widths and the one its column runs. The baseline's
// is empty: its widths are 0 and its kernels null.
#include "kernels.hpp"
#include "simd/tiered.hpp"

namespace vorpex::ZELVAR_TIER_NAMESPACE::vecmath {
namespace {

// The kernel of Lanes lanes, or none for 0; taken only where it exists.
template <std::size_t Lanes, auto Kernel>
constexpr auto kernel_or_none() {
    if constexpr (Lanes == 0) return decltype(Kernel){nullptr};
    else return Kernel;
}

constexpr bool built_width(std::size_t lanes) { return lanes == KERNEL_WIDTHS[0] || lanes == KERNEL_WIDTHS[1]; }

}  // namespace

#define VECMATH_ROW(name, lanes)                                                              \
    {kernel_or_none<KERNEL_WIDTHS[0], &name##_kernel<KERNEL_WIDTHS[0]>>(),                    \
     kernel_or_none<KERNEL_WIDTHS[1], &name##_kernel<KERNEL_WIDTHS[1]>>()},                   \
        kernel_or_none<VECMATH_TIER_LANES(lanes), &name##_kernel<VECMATH_TIER_LANES(lanes)>>(), \
        VECMATH_TIER_LANES(lanes),

constexpr vorpex::vecmath::TierKernels KERNELS = {
    {KERNEL_WIDTHS[0], KERNEL_WIDTHS[1]},
#define UNARY_FUNCTION(name, probes, lanes) VECMATH_ROW(name, lanes)
#define BINARY_FUNCTION(name, probes, lanes) VECMATH_ROW(name, lanes)
#include "functions.def"
#undef UNARY_FUNCTION
#undef BINARY_FUNCTION
};

#define UNARY_FUNCTION(name, probes, lanes)                                                     \
    static_assert(built_width(VECMATH_TIER_LANES(lanes)), #name "'s lanes at this tier are not a width it builds");
#define BINARY_FUNCTION UNARY_FUNCTION
#include "functions.def"
#undef UNARY_FUNCTION
#undef BINARY_FUNCTION

}  // namespace vorpex::ZELVAR_TIER_NAMESPACE::vecmath
