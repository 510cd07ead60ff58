// SPDX-License-Identifier: BSD-3-Clause AND MIT AND SunPro
// SPDX-FileCopyrightText: 2018 Arm Limited (exp, log and pow: Arm's optimized-routines, MIT)
// SPDX-FileCopyrightText: 1993 Sun Microsystems, Inc. (log10: fdlibm's e_log10.c)
// SPDX-FileCopyrightText: 2026 the zelvar developers
// Developed at SunPro, a Sun Microsystems, Inc. business. Permission to use, copy, modify,
// and distribute this software is freely granted, provided that this notice is preserved.
// (Sun's notice, for log10's method and constants.) Arm's MIT licence: see NOTICE.
// exp, log, log10 and pow over any lane type: the C library's algorithms (a
// 128-entry table and a short polynomial each) with its operations in its order, fused
// exactly where its FMA build fuses. Compiled per tier with FMA; every fused step is an
// explicit fmadd or kin.
#include <cmath>
#include <cstdint>

#include "kernels.hpp"
#include "simd/lanes.hpp"

namespace vorpex::ZELVAR_TIER_NAMESPACE::vecmath {
#if ZELVAR_LANES_FMA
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
template <bool WithTail, class D>
ZELVAR_LANES_INLINE D exp_core(D x, D x_low) {
    using I = IntOf<D>;
    const D shift = splat<D>(EXP_SHIFT);
    const D shifted = fmadd(x, splat<D>(EXP_128_OVER_LN2), shift);
    const I k_bits = bits(shifted);  // k in the low bits
    const D k = sub(shifted, shift);
    D r = fmadd(k, splat<D>(EXP_MINUS_LN2_OVER_128_HIGH), x);
    r = fmadd(k, splat<D>(EXP_MINUS_LN2_OVER_128_LOW), r);
    if constexpr (WithTail) r = add(x_low, r);
    D scale_low, table_scale;
    lookup_small_pairs(EXP_TABLE, bit_and(k_bits, splat_bits<I>(127)), scale_low, table_scale);
    const I scale_bits = add64(bits(table_scale), shift_left(k_bits, 45));
    const D r2 = mul(r, r);
    const D p23 = fmadd(r, splat<D>(EXP_R3), splat<D>(EXP_R2));
    const D r_plus_low = add(r, scale_low);
    const D p45 = fmadd(r, splat<D>(EXP_R5), splat<D>(EXP_R4));
    const D low = fmadd(r2, p23, r_plus_low);
    const D r4 = mul(r2, r2);
    const D expm1_r = fmadd(r4, p45, low);
    const D scale = from_bits(scale_bits);
    return fmadd(scale, expm1_r, scale);
}

// Lanes whose |x| lies in [2^-54, 512), compared as bits: the C library's own fast path,
// which NaN, infinities, tiny and large arguments are not on.
template <class D>
ZELVAR_LANES_INLINE MaskOf<D> exp_fast_lanes(D x) {
    using I = IntOf<D>;
    const I abs_bits = bit_and(bits(x), splat_bits<I>(0x7FFFFFFFFFFFFFFF));
    return in_range(abs_bits, EXP_FAST_START, EXP_FAST_END);
}
// The lanes of within that are on exp's fast path.
template <class D>
ZELVAR_LANES_INLINE MaskOf<D> exp_fast_lanes(MaskOf<D> within, D x) {
    using I = IntOf<D>;
    const I abs_bits = bit_and(bits(x), splat_bits<I>(0x7FFFFFFFFFFFFFFF));
    return in_range(within, abs_bits, EXP_FAST_START, EXP_FAST_END);
}

template <class D>
ZELVAR_LANES_INLINE D exp_lane(D x, MaskOf<D>& slow) {
    slow = bit_not(exp_fast_lanes(x));
    return exp_core<false>(x, x);
}

// x = 2^k * z with z in [start, 2 * start), exact, and the row of z's table interval
// (128 intervals): the reduction of log and of pow's logarithm, for positive normal x.
template <class D>
struct Reduced {
    IntOf<D> row;
    D k, z;
};

template <class I>
ZELVAR_LANES_INLINE Reduced<DoubleOf<I>> reduce_to_table(I x_bits, Constant start) {
    const I from_start = sub64(x_bits, splat_bits<I>(start));
    return {bit_and(shift_right(from_start, 45), splat_bits<I>(127)), exponent_field_to_double(from_start),
            from_bits(sub64(x_bits, bit_and(from_start, splat_bits<I>(0xFFF0000000000000))))};
}

// The row of reduce_to_table for one input's bits, in a general register.
template <std::uint64_t Start>
constexpr std::uint64_t table_row(std::uint64_t x_bits) {
    return ((x_bits - Start) >> 45) & 127;
}

// log near 1, for x in [1 - 2^-4, 1 + 0x1.09p-4): r = x - 1, a polynomial of degree 11,
// whose r^2 term is summed in two parts: r's leading 26 bits squared, exact, and the rest.
template <class D>
ZELVAR_LANES_INLINE D log_near_one(D x) {
    const D half = splat<D>(NEAR_ONE_R2);  // the coefficient of r^2, -1/2
    const D r = sub(x, splat<D>(1.0));
    const D p12 = fmadd(r, splat<D>(NEAR_ONE_R4), splat<D>(NEAR_ONE_R3));
    const D p45 = fmadd(r, splat<D>(NEAR_ONE_R7), splat<D>(NEAR_ONE_R6));
    const D p78 = fmadd(r, splat<D>(NEAR_ONE_R10), splat<D>(NEAR_ONE_R9));
    const D r2 = mul(r, r);
    const D p123 = fmadd(r2, splat<D>(NEAR_ONE_R5), p12);
    const D p456 = fmadd(r2, splat<D>(NEAR_ONE_R8), p45);
    const D r3 = mul(r, r2);
    const D p789 = fmadd(r2, splat<D>(NEAR_ONE_R11), p78);
    const D p7_10 = fmadd(r3, splat<D>(NEAR_ONE_R12), p789);
    const D p4_10 = fmadd(p7_10, r3, p456);
    const D p = fmadd(p4_10, r3, p123);
    const D split = splat<D>(134217728.0);
    const D t = fmadd(r, split, r);
    const D r_head = fnmadd(split, r, t);
    const D r_head2 = mul(r_head, r_head);
    const D r_rest = sub(r, r_head);
    const D hi = fmadd(r_head2, half, r);
    const D lo = fmadd(r_head2, half, sub(r, hi));
    const D lo2 = fmadd(mul(half, r_rest), add(r, r_head), lo);
    const D y = fmadd(p, r3, lo2);
    return add(hi, y);
}

// log(x) = k*ln2 + log(c) + log1p(z/c - 1) for x = 2^k * z, z in [0x1.6p-1, 0x1.6p0) and
// c the table point of z's interval; for positive normal x outside the range near 1.
template <class D>
ZELVAR_LANES_INLINE D log_main(D x) {
    const auto [row, k, z] = reduce_to_table(bits(x), LOG_TABLE_START);
    D inv_c, log_c;
    lookup_pairs(LOG_TABLE, row, inv_c, log_c);
    const D r = fmadd(z, inv_c, splat<D>(-1.0));
    const D w = fmadd(k, splat<D>(LN2_HIGH), log_c);
    const D a12 = fmadd(r, splat<D>(LOG_R4), splat<D>(LOG_R3));
    const D hi = add(r, w);
    const D r2 = mul(r, r);
    const D lo = fmadd(k, splat<D>(LN2_LOW), add(sub(w, hi), r));
    const D r3 = mul(r, r2);
    const D a34 = fmadd(r, splat<D>(LOG_R6), splat<D>(LOG_R5));
    const D lo_a0 = fmadd(r2, splat<D>(LOG_R2), lo);
    const D q = fmadd(a34, r2, a12);
    const D y = fmadd(r3, q, lo_a0);
    return add(y, hi);
}

template <class D>
ZELVAR_LANES_INLINE D log_lane(D x, MaskOf<D>& slow) {
    using I = IntOf<D>;
    const I x_bits = bits(x);
    const MaskOf<D> near_one = in_range(x_bits, NEAR_ONE_START, NEAR_ONE_END);
    slow = bit_not(in_range(x_bits, SMALLEST_NORMAL, INFINITY_BITS));
    const D main = log_main(x);
    if (none(near_one)) return main;
    return blend(main, log_near_one(x), near_one);
}

// log10(x) = k*log10(2) + log(m)/ln(10) for x = 2^k * m, m in [1, 2), except that
// k < 0 takes m in [0.5, 1) and k + 1: the C library's log10 on top of its log. On
// x86-64 without fused steps (log10 has no FMA build); aarch64's C library is compiled
// with contraction and fuses both products of k into the sums, in the same order. (k
// times the high part of log10(2) is exact, so only the low part's fusion changes bits.)
// For positive normal x.
template <class D>
ZELVAR_LANES_INLINE D log10_lane(D x, MaskOf<D>& slow) {
    using I = IntOf<D>;
    const I x_bits = bits(x);
    slow = bit_not(in_range(x_bits, SMALLEST_NORMAL, INFINITY_BITS));
    const D two52 = splat<D>(0x1p52);
    const D biased = sub(from_bits(bit_or(shift_right(x_bits, 52), bits(two52))), two52);
    const D k = sub(biased, splat<D>(1023.0));
    const MaskOf<D> below_one = compare<Compare::Less>(k, zeros<D>());
    const D k_adjusted = sub(k, keep_where(below_one, splat<D>(-1.0)));
    const I exponent_one = blend(splat_bits<I>(EXPONENT_OF_ONE), splat_bits<I>(EXPONENT_OF_HALF), below_one);
    const D m = from_bits(bit_or(bit_and(x_bits, splat_bits<I>(0x000FFFFFFFFFFFFF)), exponent_one));
    MaskOf<D> unused;
    const D log_m = log_lane(m, unused);
#if defined(__aarch64__)
    const D sum = fmadd(k_adjusted, splat<D>(LOG10_OF_2_LOW), mul(log_m, splat<D>(ONE_OVER_LN10)));
    return fmadd(k_adjusted, splat<D>(LOG10_OF_2_HIGH), sum);
#else
    const D sum = add(mul(log_m, splat<D>(ONE_OVER_LN10)), mul(k_adjusted, splat<D>(LOG10_OF_2_LOW)));
    return add(sum, mul(k_adjusted, splat<D>(LOG10_OF_2_HIGH)));
#endif
}

// pow's logarithm: log(x) as hi + low with about 15 more bits than a double, for
// positive normal x, whose lanes lie at x_elements too; z/c - 1 is exact in one fused
// step. The table rows come from the elements in memory (lookup_quads_at): pow is
// bound by the vector unit, and the general registers are otherwise idle.
template <class D>
ZELVAR_LANES_INLINE D pow_log(D x, const double* x_elements, D& low) {
    const auto [unused_row, k, z] = reduce_to_table(bits(x), POW_LOG_TABLE_START);
    D inv_c, log_c, log_c_low, zero_padding;
    lookup_quads_at(POW_LOG_TABLE, 4, x_elements, table_row<POW_LOG_TABLE_START.bits>, inv_c, log_c, log_c_low,
                    zero_padding);
    const D k_log_c = fmadd(k, splat<D>(LN2_HIGH), log_c);
    const D low_k = fmadd(k, splat<D>(LN2_LOW), log_c_low);
    const D r = fmadd(z, inv_c, splat<D>(-1.0));
    const D minus_half_r = mul(r, splat<D>(POW_R2));
    const D a12 = fmadd(r, splat<D>(POW_R4), splat<D>(POW_R3));
    const D a34 = fmadd(r, splat<D>(POW_R6), splat<D>(POW_R5));
    const D hi_sum = add(r, k_log_c);
    const D minus_half_r2 = mul(r, minus_half_r);
    const D minus_half_r3 = mul(r, minus_half_r2);
    const D low_square = fmsub(minus_half_r, r, minus_half_r2);
    const D low_sum = add(sub(k_log_c, hi_sum), r);
    const D a56 = fmadd(r, splat<D>(POW_R8), splat<D>(POW_R7));
    const D hi = add(hi_sum, minus_half_r2);
    const D low_hi = add(sub(hi_sum, hi), minus_half_r2);
    const D q1 = fmadd(a56, minus_half_r2, a34);
    const D q = fmadd(minus_half_r2, q1, a12);
    D sum = add(low_k, low_sum);
    sum = add(sum, low_square);
    sum = add(sum, low_hi);
    const D lo = fmadd(minus_half_r3, q, sum);
    const D y = add(hi, lo);
    low = add(sub(hi, y), lo);
    return y;
}

// pow(x, y) = exp(y * log(x)) for positive normal x (whose lanes lie at x_elements too)
// and 2^-65 <= |y| < 2^63, where y * log(x) also stays on exp's fast path; every other
// lane is slow.
template <class D>
ZELVAR_LANES_INLINE D pow_lane(D x, D y, const double* x_elements, MaskOf<D>& slow) {
    using I = IntOf<D>;
    const I magnitude_mask = splat_bits<I>(0x7FFFFFFFFFFFFFFF);
    const MaskOf<D> y_moderate = in_range(bit_and(bits(y), magnitude_mask), POW_Y_START, POW_Y_END);
    const MaskOf<D> both_moderate = in_range(y_moderate, bits(x), SMALLEST_NORMAL, INFINITY_BITS);
    D log_low;
    const D log_hi = pow_log(x, x_elements, log_low);
    const D product_hi = mul(y, log_hi);
    const D product_lo = fmadd(y, log_low, fmsub(log_hi, y, product_hi));
    slow = bit_not(exp_fast_lanes(both_moderate, product_hi));
    return exp_core<true>(product_hi, product_lo);
}

}  // namespace

// Each kernel is flattened: its lane function and loop become one body without calls.

template <std::size_t Lanes>
[[gnu::flatten]] void exp_kernel(double* dst, const double* x, std::size_t n) {
    using D = Vector<Lanes>;
    using M = MaskOf<D>;
    map_unary<D>(dst, x, n, 1.0, [](D v, M& slow) ZELVAR_LANES_LAMBDA_INLINE { return exp_lane(v, slow); },
                 [](double v) { return std::exp(v); });
}

template <std::size_t Lanes>
[[gnu::flatten]] void log_kernel(double* dst, const double* x, std::size_t n) {
    using D = Vector<Lanes>;
    using M = MaskOf<D>;
    map_unary<D>(dst, x, n, 2.0, [](D v, M& slow) ZELVAR_LANES_LAMBDA_INLINE { return log_lane(v, slow); },
                 [](double v) { return std::log(v); });
}

template <std::size_t Lanes>
[[gnu::flatten]] void log10_kernel(double* dst, const double* x, std::size_t n) {
    using D = Vector<Lanes>;
    using M = MaskOf<D>;
    map_unary<D>(dst, x, n, 2.0, [](D v, M& slow) ZELVAR_LANES_LAMBDA_INLINE { return log10_lane(v, slow); },
                 [](double v) { return std::log10(v); });
}

template <std::size_t Lanes>
[[gnu::flatten]] void pow_kernel(double* dst, const double* x, const double* y, std::size_t n) {
    using D = Vector<Lanes>;
    using M = MaskOf<D>;
    map_binary<D>(
        dst, x, y, n, 2.0, 2.0,
        [](D a, D b, const double* a_elements, M& slow)
            ZELVAR_LANES_LAMBDA_INLINE { return pow_lane(a, b, a_elements, slow); },
        [](double a, double b) { return std::pow(a, b); });
}

VECMATH_UNARY_KERNEL_WIDTHS(exp)
VECMATH_UNARY_KERNEL_WIDTHS(log)
VECMATH_UNARY_KERNEL_WIDTHS(log10)
VECMATH_BINARY_KERNEL_WIDTHS(pow)

#endif
}  // namespace vorpex::ZELVAR_TIER_NAMESPACE::vecmath
