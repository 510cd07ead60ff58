// SPDX-License-Identifier: BSD-3-Clause
// The raw vector kernels of the C library's math functions, equal bit for bit to glibc
// 2.36's FMA builds (log10, which has none, to its plain build on its FMA log). Each
// fills dst[i] = f(x[i]) for i < n and hands the lanes off its fast path to the C
// library. dst may be x's column (pow: the base's), never another input's.
//
// Every kernel is one template over its lane type (simd/lanes.hpp), compiled once per
// processor tier that has FMA, in that tier's namespace, at the two widths the tier
// builds: one vector at a time and two in flight. The baseline tier builds none. Run
// them through the switches of vecmath.hpp; the tables here serve the switches, the
// tests, the verification and the benchmarks.
#pragma once

#include <cstddef>

#include "simd/tier.hpp"

namespace vorpex::vecmath {

using UnaryKernel = void (*)(double* dst, const double* x, std::size_t n);
using BinaryKernel = void (*)(double* dst, const double* x, const double* y, std::size_t n);

// The widths each tier builds its kernels at, and the width a row's lanes column
// (avx2, avx512, neon) gives each tier's column; 0 for the baseline, which has none.
#define VECMATH_WIDTHS_baseline 0, 0
#define VECMATH_WIDTHS_avx2 4, 8
#define VECMATH_WIDTHS_avx512 8, 16
#define VECMATH_WIDTHS_neon 2, 4
#define VECMATH_LANES_AT_baseline(avx2, avx512, neon) 0
#define VECMATH_LANES_AT_avx2(avx2, avx512, neon) avx2
#define VECMATH_LANES_AT_avx512(avx2, avx512, neon) avx512
#define VECMATH_LANES_AT_neon(avx2, avx512, neon) neon
constexpr std::size_t WIDTHS_PER_TIER = 2;

// A tier's kernels: each row's at both of the tier's widths (null at the baseline), and
// the one its column runs, of the row's width for the tier.
struct TierKernels {
    std::size_t widths[WIDTHS_PER_TIER];
#define UNARY_FUNCTION(name, probes, lanes) \
    UnaryKernel name[WIDTHS_PER_TIER];      \
    UnaryKernel name##_column;              \
    std::size_t name##_lanes;
#define BINARY_FUNCTION(name, probes, lanes) \
    BinaryKernel name[WIDTHS_PER_TIER];      \
    BinaryKernel name##_column;              \
    std::size_t name##_lanes;
#include "functions.def"
#undef UNARY_FUNCTION
#undef BINARY_FUNCTION
};

// The kernels built for tier. Only a tier the processor runs may run them.
const TierKernels& kernels_of(simd::Tier tier);

}  // namespace vorpex::vecmath

// Each tier's table, defined by kernel_table.cpp compiled for the tier.
#define ZELVAR_EACH_TIER(name)                         \
    namespace vorpex::tier_##name::vecmath {           \
    extern const vorpex::vecmath::TierKernels KERNELS; \
    }
#include "simd/each_tier.inc"
#undef ZELVAR_EACH_TIER

#ifdef ZELVAR_TIER
// For the kernels' own sources, compiled per tier: the templates and the tier's widths.
#include "simd/tiered.hpp"

#define VECMATH_PASTE(a, b) a##b
#define VECMATH_EXPANDED_PASTE(a, b) VECMATH_PASTE(a, b)
#define VECMATH_TIER_LANES(lanes) VECMATH_EXPANDED_PASTE(VECMATH_LANES_AT_, ZELVAR_TIER) lanes

namespace vorpex::ZELVAR_TIER_NAMESPACE::vecmath {

using vorpex::vecmath::BinaryKernel;
using vorpex::vecmath::UnaryKernel;
using vorpex::vecmath::WIDTHS_PER_TIER;

constexpr std::size_t KERNEL_WIDTHS[WIDTHS_PER_TIER] = {VECMATH_EXPANDED_PASTE(VECMATH_WIDTHS_, ZELVAR_TIER)};

#define UNARY_FUNCTION(name, probes, lanes)                          \
    template <std::size_t Lanes>                                     \
    void name##_kernel(double* dst, const double* x, std::size_t n);
#define BINARY_FUNCTION(name, probes, lanes)                                          \
    template <std::size_t Lanes>                                                      \
    void name##_kernel(double* dst, const double* x, const double* y, std::size_t n);
#include "functions.def"
#undef UNARY_FUNCTION
#undef BINARY_FUNCTION

}  // namespace vorpex::ZELVAR_TIER_NAMESPACE::vecmath

// A row's kernel at both of the tier's widths, written after the kernel's template in
// its own translation unit.
#define VECMATH_UNARY_KERNEL_WIDTHS(name)                                                        \
    template void name##_kernel<KERNEL_WIDTHS[0]>(double* dst, const double* x, std::size_t n); \
    template void name##_kernel<KERNEL_WIDTHS[1]>(double* dst, const double* x, std::size_t n);
#define VECMATH_BINARY_KERNEL_WIDTHS(name)                                                                       \
    template void name##_kernel<KERNEL_WIDTHS[0]>(double* dst, const double* x, const double* y, std::size_t n); \
    template void name##_kernel<KERNEL_WIDTHS[1]>(double* dst, const double* x, const double* y, std::size_t n);
#endif
