// SPDX-License-Identifier: BSD-3-Clause AND MIT AND SunPro
// SPDX-FileCopyrightText: 2018 Arm Limited (exp, log and pow: Arm's optimized-routines, MIT)
// SPDX-FileCopyrightText: 1993 Sun Microsystems, Inc. (log10: fdlibm's e_log10.c)
// SPDX-FileCopyrightText: 2026 the zelvar developers
// Developed at SunPro, a Sun Microsystems, Inc. business. Permission to use, copy, modify,
// and distribute this software is freely granted, provided that this notice is preserved.
// (Sun's notice, for log10's method and constants.) Arm's MIT licence: see NOTICE.
// Four-lane exp, log, log10 and pow: the C library's algorithms (a 128-entry table and a short
// polynomial each) with its operations in its order, fused exactly where its FMA build
// fuses. Built with -mfma; every fused step is an explicit _mm256_fmadd_pd or kin.
#include <cmath>
#include <cstdint>

#include "kernels.hpp"
#include "lanes.hpp"

namespace vorpex::vecmath {
namespace {

using namespace lanes;

#include "exp_log_pow_tables.inc"

// Bounds on the bits of x or |x|, each with a zero low word.
constexpr Constant EXP_FAST_START{0x3C90000000000000};  // 2^-54
constexpr Constant EXP_FAST_END{0x4080000000000000};    // 512
constexpr Constant NEAR_ONE_START{0x3FEE000000000000};  // 1 - 2^-4
constexpr Constant NEAR_ONE_END{0x3FF1090000000000};    // 1 + 0x1.09p-4
constexpr Constant SMALLEST_NORMAL{0x0010000000000000};
constexpr Constant INFINITY_BITS{0x7FF0000000000000};
constexpr Constant POW_Y_START{0x3BE0000000000000};     // 2^-65
constexpr Constant POW_Y_END{0x43E0000000000000};       // 2^63
// Where the intervals of the log tables start: 0x1.6p-1 for log, 0x1.6955p-1 for pow.
constexpr Constant LOG_TABLE_START{0x3FE6000000000000};
constexpr Constant POW_LOG_TABLE_START{0x3FE6955500000000};
// log10's constants (fdlibm's): 1/ln(10) and log10(2) in two parts; the exponent
// fields of 1 and of 1/2.
constexpr Constant ONE_OVER_LN10{0x3FDBCB7B1526E50E};
constexpr Constant LOG10_OF_2_HIGH{0x3FD34413509F6000};
constexpr Constant LOG10_OF_2_LOW{0x3D59FEF311F12B36};
constexpr Constant EXPONENT_OF_ONE{0x3FF0000000000000};
constexpr Constant EXPONENT_OF_HALF{0x3FE0000000000000};

// exp(x + x_low) = 2^(k/128) * exp(r): k = round(x * 128/ln2), r = x - k*ln2/128 in two
// fused steps (plus x_low for pow), 2^(k/128) = scale * (1 + scale_low) from the table.
// Valid for the lanes whose |x| lies in [2^-54, 512), where the result needs no rescaling.
template <bool WithTail>
VECMATH_INLINE D exp_core(D x, D x_low) {
    const D shift = splat(EXP_SHIFT);
    const D shifted = _mm256_fmadd_pd(x, splat(EXP_128_OVER_LN2), shift);
    const I k_bits = bits(shifted);  // k in the low bits
    const D k = _mm256_sub_pd(shifted, shift);
    D r = _mm256_fmadd_pd(k, splat(EXP_MINUS_LN2_OVER_128_HIGH), x);
    r = _mm256_fmadd_pd(k, splat(EXP_MINUS_LN2_OVER_128_LOW), r);
    if constexpr (WithTail) r = _mm256_add_pd(x_low, r);
    D scale_low, table_scale;
    lookup_pairs(EXP_TABLE, _mm256_and_si256(k_bits, splat_bits(127)), scale_low, table_scale);
    const I scale_bits = _mm256_add_epi64(bits(table_scale), _mm256_slli_epi64(k_bits, 45));
    const D r2 = _mm256_mul_pd(r, r);
    const D p23 = _mm256_fmadd_pd(r, splat(EXP_R3), splat(EXP_R2));
    const D r_plus_low = _mm256_add_pd(r, scale_low);
    const D p45 = _mm256_fmadd_pd(r, splat(EXP_R5), splat(EXP_R4));
    const D low = _mm256_fmadd_pd(r2, p23, r_plus_low);
    const D r4 = _mm256_mul_pd(r2, r2);
    const D expm1_r = _mm256_fmadd_pd(r4, p45, low);
    const D scale = from_bits(scale_bits);
    return _mm256_fmadd_pd(scale, expm1_r, scale);
}

// Lanes whose |x| lies outside [2^-54, 512), compared as bits: outside the C library's
// own fast path. NaN, infinities, tiny and large arguments are among them.
VECMATH_INLINE D exp_slow_lanes(D x) {
    const I abs_bits = _mm256_and_si256(bits(x), splat_bits(0x7FFFFFFFFFFFFFFF));
    const I fast = in_range(abs_bits, EXP_FAST_START, EXP_FAST_END);
    return from_bits(_mm256_xor_si256(fast, splat_bits(~std::uint64_t{0})));
}

VECMATH_INLINE D exp_lane(D x, D& slow) {
    slow = exp_slow_lanes(x);
    return exp_core<false>(x, x);
}

// x = 2^k * z with z in [start, 2 * start), exact, and the row of z's table interval
// (128 intervals): the reduction of log and of pow's logarithm, for positive normal x.
struct Reduced {
    I row;
    D k, z;
};

VECMATH_INLINE Reduced reduce_to_table(I x_bits, Constant start) {
    const I from_start = _mm256_sub_epi64(x_bits, splat_bits(start));
    return {_mm256_and_si256(_mm256_srli_epi64(from_start, 45), splat_bits(127)), exponent_field_to_double(from_start),
            from_bits(_mm256_sub_epi64(x_bits, _mm256_and_si256(from_start, splat_bits(0xFFF0000000000000))))};
}

// log near 1, for x in [1 - 2^-4, 1 + 0x1.09p-4): r = x - 1, a polynomial of degree 11,
// whose r^2 term is summed in two parts: r's leading 26 bits squared, exact, and the rest.
VECMATH_INLINE D log_near_one(D x) {
    const D half = splat(NEAR_ONE_R2);  // the coefficient of r^2, -1/2
    const D r = _mm256_sub_pd(x, splat(1.0));
    const D p12 = _mm256_fmadd_pd(r, splat(NEAR_ONE_R4), splat(NEAR_ONE_R3));
    const D p45 = _mm256_fmadd_pd(r, splat(NEAR_ONE_R7), splat(NEAR_ONE_R6));
    const D p78 = _mm256_fmadd_pd(r, splat(NEAR_ONE_R10), splat(NEAR_ONE_R9));
    const D r2 = _mm256_mul_pd(r, r);
    const D p123 = _mm256_fmadd_pd(r2, splat(NEAR_ONE_R5), p12);
    const D p456 = _mm256_fmadd_pd(r2, splat(NEAR_ONE_R8), p45);
    const D r3 = _mm256_mul_pd(r, r2);
    const D p789 = _mm256_fmadd_pd(r2, splat(NEAR_ONE_R11), p78);
    const D p7_10 = _mm256_fmadd_pd(r3, splat(NEAR_ONE_R12), p789);
    const D p4_10 = _mm256_fmadd_pd(p7_10, r3, p456);
    const D p = _mm256_fmadd_pd(p4_10, r3, p123);
    const D split = splat(134217728.0);
    const D t = _mm256_fmadd_pd(r, split, r);
    const D r_head = _mm256_fnmadd_pd(split, r, t);
    const D r_head2 = _mm256_mul_pd(r_head, r_head);
    const D r_rest = _mm256_sub_pd(r, r_head);
    const D hi = _mm256_fmadd_pd(r_head2, half, r);
    const D lo = _mm256_fmadd_pd(r_head2, half, _mm256_sub_pd(r, hi));
    const D lo2 = _mm256_fmadd_pd(_mm256_mul_pd(half, r_rest), _mm256_add_pd(r, r_head), lo);
    const D y = _mm256_fmadd_pd(p, r3, lo2);
    return _mm256_add_pd(hi, y);
}

// log(x) = k*ln2 + log(c) + log1p(z/c - 1) for x = 2^k * z, z in [0x1.6p-1, 0x1.6p0) and
// c the table point of z's interval; for positive normal x outside the range near 1.
VECMATH_INLINE D log_main(D x) {
    const auto [row, k, z] = reduce_to_table(bits(x), LOG_TABLE_START);
    D inv_c, log_c;
    lookup_pairs(LOG_TABLE, row, inv_c, log_c);
    const D r = _mm256_fmadd_pd(z, inv_c, splat(-1.0));
    const D w = _mm256_fmadd_pd(k, splat(LN2_HIGH), log_c);
    const D a12 = _mm256_fmadd_pd(r, splat(LOG_R4), splat(LOG_R3));
    const D hi = _mm256_add_pd(r, w);
    const D r2 = _mm256_mul_pd(r, r);
    const D lo = _mm256_fmadd_pd(k, splat(LN2_LOW), _mm256_add_pd(_mm256_sub_pd(w, hi), r));
    const D r3 = _mm256_mul_pd(r, r2);
    const D a34 = _mm256_fmadd_pd(r, splat(LOG_R6), splat(LOG_R5));
    const D lo_a0 = _mm256_fmadd_pd(r2, splat(LOG_R2), lo);
    const D q = _mm256_fmadd_pd(a34, r2, a12);
    const D y = _mm256_fmadd_pd(r3, q, lo_a0);
    return _mm256_add_pd(y, hi);
}

VECMATH_INLINE D log_lane(D x, D& slow) {
    const I x_bits = bits(x);
    const I near_one = in_range(x_bits, NEAR_ONE_START, NEAR_ONE_END);
    const I normal = in_range(x_bits, SMALLEST_NORMAL, INFINITY_BITS);
    slow = from_bits(_mm256_xor_si256(normal, splat_bits(~std::uint64_t{0})));
    const D main = log_main(x);
    if (_mm256_testz_si256(near_one, near_one)) return main;
    return _mm256_blendv_pd(main, log_near_one(x), from_bits(near_one));
}

// log10(x) = k*log10(2) + log(m)/ln(10) for x = 2^k * m, m in [1, 2), except that
// k < 0 takes m in [0.5, 1) and k + 1: the C library's log10 on top of its log, without
// fused steps (log10 has no FMA build). For positive normal x.
VECMATH_INLINE D log10_lane(D x, D& slow) {
    const I x_bits = bits(x);
    slow = from_bits(_mm256_xor_si256(in_range(x_bits, SMALLEST_NORMAL, INFINITY_BITS), splat_bits(~std::uint64_t{0})));
    const D two52 = splat(0x1p52);
    const D biased = _mm256_sub_pd(from_bits(_mm256_or_si256(_mm256_srli_epi64(x_bits, 52), bits(two52))), two52);
    const D k = _mm256_sub_pd(biased, splat(1023.0));
    const D below_one = _mm256_cmp_pd(k, _mm256_setzero_pd(), _CMP_LT_OQ);
    const D k_adjusted = _mm256_sub_pd(k, _mm256_and_pd(below_one, splat(-1.0)));
    const I exponent_one = _mm256_blendv_epi8(splat_bits(EXPONENT_OF_ONE), splat_bits(EXPONENT_OF_HALF), bits(below_one));
    const D m = from_bits(_mm256_or_si256(_mm256_and_si256(x_bits, splat_bits(0x000FFFFFFFFFFFFF)), exponent_one));
    D unused;
    const D log_m = log_lane(m, unused);
    const D sum = _mm256_add_pd(_mm256_mul_pd(log_m, splat(ONE_OVER_LN10)), _mm256_mul_pd(k_adjusted, splat(LOG10_OF_2_LOW)));
    return _mm256_add_pd(sum, _mm256_mul_pd(k_adjusted, splat(LOG10_OF_2_HIGH)));
}

// pow's logarithm: log(x) as hi + low with about 15 more bits than a double, for
// positive normal x; z/c - 1 is exact in one fused step.
VECMATH_INLINE D pow_log(D x, D& low) {
    const auto [row, k, z] = reduce_to_table(bits(x), POW_LOG_TABLE_START);
    D inv_c, log_c, log_c_low, zero_padding;
    lookup_quads(POW_LOG_TABLE, row, inv_c, log_c, log_c_low, zero_padding);
    const D k_log_c = _mm256_fmadd_pd(k, splat(LN2_HIGH), log_c);
    const D low_k = _mm256_fmadd_pd(k, splat(LN2_LOW), log_c_low);
    const D r = _mm256_fmadd_pd(z, inv_c, splat(-1.0));
    const D minus_half_r = _mm256_mul_pd(r, splat(POW_R2));
    const D a12 = _mm256_fmadd_pd(r, splat(POW_R4), splat(POW_R3));
    const D a34 = _mm256_fmadd_pd(r, splat(POW_R6), splat(POW_R5));
    const D hi_sum = _mm256_add_pd(r, k_log_c);
    const D minus_half_r2 = _mm256_mul_pd(r, minus_half_r);
    const D minus_half_r3 = _mm256_mul_pd(r, minus_half_r2);
    const D low_square = _mm256_fmsub_pd(minus_half_r, r, minus_half_r2);
    const D low_sum = _mm256_add_pd(_mm256_sub_pd(k_log_c, hi_sum), r);
    const D a56 = _mm256_fmadd_pd(r, splat(POW_R8), splat(POW_R7));
    const D hi = _mm256_add_pd(hi_sum, minus_half_r2);
    const D low_hi = _mm256_add_pd(_mm256_sub_pd(hi_sum, hi), minus_half_r2);
    const D q1 = _mm256_fmadd_pd(a56, minus_half_r2, a34);
    const D q = _mm256_fmadd_pd(minus_half_r2, q1, a12);
    D sum = _mm256_add_pd(low_k, low_sum);
    sum = _mm256_add_pd(sum, low_square);
    sum = _mm256_add_pd(sum, low_hi);
    const D lo = _mm256_fmadd_pd(minus_half_r3, q, sum);
    const D y = _mm256_add_pd(hi, lo);
    low = _mm256_add_pd(_mm256_sub_pd(hi, y), lo);
    return y;
}

// pow(x, y) = exp(y * log(x)) for positive normal x and 2^-65 <= |y| < 2^63, where
// y * log(x) also stays on exp's fast path; every other lane is slow.
VECMATH_INLINE D pow_lane(D x, D y, D& slow) {
    const I magnitude_mask = splat_bits(0x7FFFFFFFFFFFFFFF);
    const I x_normal = in_range(bits(x), SMALLEST_NORMAL, INFINITY_BITS);
    const I y_moderate = in_range(_mm256_and_si256(bits(y), magnitude_mask), POW_Y_START, POW_Y_END);
    D log_low;
    const D log_hi = pow_log(x, log_low);
    const D product_hi = _mm256_mul_pd(y, log_hi);
    const D product_lo = _mm256_fmadd_pd(y, log_low, _mm256_fmsub_pd(log_hi, y, product_hi));
    const I fast = _mm256_and_si256(_mm256_and_si256(x_normal, y_moderate), _mm256_xor_si256(bits(exp_slow_lanes(product_hi)), splat_bits(~std::uint64_t{0})));
    slow = from_bits(_mm256_xor_si256(fast, splat_bits(~std::uint64_t{0})));
    return exp_core<true>(product_hi, product_lo);
}

}  // namespace

// Each kernel is flattened: its lane function and loop become one body without calls.

[[gnu::flatten]] void exp_kernel(double* dst, const double* x, std::size_t n) {
    map_unary(dst, x, n, 1.0, [](D v, D& slow) { return exp_lane(v, slow); }, [](double v) { return std::exp(v); });
}

[[gnu::flatten]] void log_kernel(double* dst, const double* x, std::size_t n) {
    map_unary(dst, x, n, 2.0, [](D v, D& slow) { return log_lane(v, slow); }, [](double v) { return std::log(v); });
}

[[gnu::flatten]] void log10_kernel(double* dst, const double* x, std::size_t n) {
    map_unary(dst, x, n, 2.0, [](D v, D& slow) { return log10_lane(v, slow); }, [](double v) { return std::log10(v); });
}

[[gnu::flatten]] void pow_kernel(double* dst, const double* x, const double* y, std::size_t n) {
    map_binary(dst, x, y, n, 2.0, 2.0, [](D a, D b, D& slow) { return pow_lane(a, b, slow); }, [](double a, double b) { return std::pow(a, b); });
}

}  // namespace vorpex::vecmath
