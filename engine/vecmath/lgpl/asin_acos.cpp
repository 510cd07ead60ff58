// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2001-2022 Free Software Foundation, Inc. (the IBM Accurate
// Mathematical Library, written by International Business Machines Corp., in glibc 2.36)
// SPDX-FileCopyrightText: 2026 the zelvar developers
// The LGPL's text: COPYING.LGPL, beside this file.
// Four-lane asin and acos: the C library's algorithms (the IBM accurate library's, glibc
// 2.36) with their operations in its order, fused where its FMA build fuses. Built with
// -mfma. By |x|: a constant or x itself for tiny x; an odd polynomial below 0.125; a
// table of intervals, each with its own polynomial in |x| - c, below 0.96875; through
// asin(sqrt((1 - |x|)/2)) below 1; exact values at 1. Beyond 1 and NaN take the C
// library's call.
#include <cmath>
#include <cstdint>

#include "vecmath/kernels.hpp"
#include "vecmath/lanes.hpp"
#include "half_pi.hpp"

namespace vorpex::vecmath {
namespace {

using namespace lanes;

#include "asin_acos_tables.inc"

// Bounds on the bits of |x|, each with a zero low word.
constexpr Constant TINY{0x3E50000000000000};         // 2^-26: asin(x) = x below
constexpr Constant ACOS_TINY{0x3C88000000000000};    // 2^-55: acos(x) = pi/2 below
constexpr Constant POLYNOMIAL_END{0x3FC0000000000000};  // 0.125
constexpr Constant QUARTER{0x3FD0000000000000};      // rows of 1/32 of a binade below
constexpr Constant HALF{0x3FE0000000000000};         // of 1/64 below, of 1/128 above
constexpr Constant TABLE_END{0x3FEF000000000000};    // 0.96875
constexpr Constant ONE{0x3FF0000000000000};
// The odd polynomial's coefficients, from x^13 down to x^3; also used near 1.
constexpr Constant POLY[6] = {{0x3F9292D80F453C72}, {0x3F96E442C822D419}, {0x3F9F1C7E04F4AD99},
                              {0x3FA6DB6DAE42C0E4}, {0x3FB333333336127D}, {0x3FC55555555554F9}};
// 1/sqrt's correction polynomial near 1.
constexpr Constant ROOT[4] = {{0x3FD4006318D1DAB9}, {0x3FD800496769C91A}, {0x3FDFFFFFFF757304}, {0x3FEFFFFFFFECC1DD}};
constexpr Constant PI{0x400921FB54442D18};

VECMATH_INLINE D odd_polynomial(D v2) { return horner(v2, POLY); }

VECMATH_INLINE D lanes_of(I mask) { return from_bits(mask); }

// asin(u) = q + last for u in [0.125, 0.96875), from the table row of u's interval.
struct TableParts {
    D q, last;
};

VECMATH_INLINE TableParts by_table(D u, I abs_bits) {
    const I quarter_rows = _mm256_cmpgt_epi64(splat_bits(QUARTER), abs_bits);
    const I half_rows = _mm256_cmpgt_epi64(splat_bits(HALF), abs_bits);
    const I row32 = _mm256_and_si256(_mm256_srli_epi64(abs_bits, 47), splat_bits(31));
    const I row64 = _mm256_add_epi64(_mm256_and_si256(_mm256_srli_epi64(abs_bits, 46), splat_bits(63)), splat_bits(32));
    const I row128 = _mm256_add_epi64(_mm256_and_si256(_mm256_srli_epi64(abs_bits, 45), splat_bits(127)), splat_bits(96));
    I row = _mm256_blendv_epi8(row128, row64, half_rows);
    row = _mm256_blendv_epi8(row, row32, quarter_rows);
    // Lanes outside the table read row 0.
    row = _mm256_and_si256(row, in_range(abs_bits, POLYNOMIAL_END, TABLE_END));
    std::uint64_t at[4];
    lane_indices(row, at);
    auto part = [&](int offset, D& a, D& b, D& c, D& d) {
        const std::uint64_t* const rows[4] = {ASIN_TABLE + 16 * at[0] + offset, ASIN_TABLE + 16 * at[1] + offset,
                                              ASIN_TABLE + 16 * at[2] + offset, ASIN_TABLE + 16 * at[3] + offset};
        transpose_rows(rows, a, b, c, d);
    };
    D center, linear, after_square, last, q[12];
    part(0, center, linear, after_square, last);
    part(4, q[0], q[1], q[2], q[3]);
    part(8, q[4], q[5], q[6], q[7]);
    part(12, q[8], q[9], q[10], q[11]);
    const D z = _mm256_sub_pd(u, center);
    D p = q[0];
    for (int k = 1; k < 9; ++k) p = _mm256_fmadd_pd(z, p, q[k]);
    const D z2 = _mm256_mul_pd(z, z);
    return {_mm256_fmadd_pd(z, linear, _mm256_fmadd_pd(z2, p, after_square)), last};
}

// sqrt(t) for t = (1 - u)/2, u in [0.96875, 1): root from a table value of 1/sqrt and a
// polynomial step, with that 1/sqrt in inverse_root. Lanes outside the range hold u = 0
// here, t = 1/2, whose rows are in range.
VECMATH_INLINE D root_estimate(D t, D& inverse_root) {
    const I t_bits = bits(t);
    const I power_row = _mm256_sub_epi64(splat_bits(0x1FF), _mm256_srli_epi64(t_bits, 53));
    const I root_row = _mm256_and_si256(_mm256_srli_epi64(t_bits, 46), splat_bits(127));
    std::uint64_t powers[4], roots[4];
    lane_indices(power_row, powers);
    lane_indices(root_row, roots);
    auto pick = [](const std::uint64_t* table, const std::uint64_t (&at)[4]) {
        return from_bits(_mm256_setr_epi64x(static_cast<long long>(table[at[0]]), static_cast<long long>(table[at[1]]),
                                            static_cast<long long>(table[at[2]]), static_cast<long long>(table[at[3]])));
    };
    const D y = _mm256_mul_pd(pick(INVERSE_ROOTS, roots), pick(POWERS_OF_TWO, powers));
    const D residual = _mm256_fnmadd_pd(_mm256_mul_pd(y, y), t, splat(1.0));
    inverse_root = _mm256_mul_pd(horner(residual, ROOT), y);
    return _mm256_mul_pd(t, inverse_root);
}

// hi + root_low = sqrt(t) from the estimate: hi is root with its low bits cleared (by split),
// root_low = (t - hi^2) / (hi + root * h), one Newton step.
VECMATH_INLINE D root_correction(D t, D root, D inverse_root, D hi) {
    const D h = _mm256_fnmadd_pd(_mm256_mul_pd(inverse_root, splat(0.5)), root, splat(1.5));
    return _mm256_div_pd(_mm256_fnmadd_pd(hi, hi, t), _mm256_fmadd_pd(h, root, hi));
}

// asin(u) = pi/2 - 2 asin(sqrt(t)) for u in [0.96875, 1), t = (1 - u)/2.
VECMATH_INLINE D asin_near_one(D u) {
    const D t = _mm256_mul_pd(_mm256_sub_pd(splat(1.0), u), splat(0.5));
    D inverse_root;
    const D root = root_estimate(t, inverse_root);
    const D split = splat(16777216.0);
    const D hi = _mm256_sub_pd(_mm256_add_pd(root, split), split);
    const D root_low = root_correction(t, root, inverse_root, hi);
    const D t_poly = _mm256_mul_pd(odd_polynomial(t), t);
    const D two = splat(2.0);
    const D s = _mm256_add_pd(hi, root_low);
    const D low = _mm256_fnmadd_pd(root_low, two, splat(half_pi::LOW));
    const D high = _mm256_fnmadd_pd(hi, two, splat(half_pi::HIGH));
    const D r = _mm256_fnmadd_pd(_mm256_add_pd(s, s), t_poly, low);
    return _mm256_add_pd(r, high);
}

// acos(x) = 2 asin(sqrt(t)) for x in [0.96875, 1), pi - that for x in (-1, -0.96875].
VECMATH_INLINE D acos_near_one(D u, D negative) {
    const D t = _mm256_mul_pd(_mm256_sub_pd(splat(1.0), u), splat(0.5));
    D inverse_root;
    const D root = root_estimate(t, inverse_root);
    const D split = splat(134217728.0);
    const D hi = _mm256_fnmadd_pd(split, root, _mm256_fmadd_pd(root, split, root));
    const D root_low = root_correction(t, root, inverse_root, hi);
    const D m = _mm256_mul_pd(_mm256_mul_pd(odd_polynomial(t), t), _mm256_add_pd(hi, root_low));
    const D positive_half = _mm256_add_pd(_mm256_add_pd(root_low, m), hi);
    const D negative_half = _mm256_add_pd(_mm256_sub_pd(_mm256_sub_pd(splat(half_pi::LOW), root_low), m),
                                          _mm256_sub_pd(splat(half_pi::HIGH), hi));
    const D half = _mm256_blendv_pd(positive_half, negative_half, negative);
    return _mm256_add_pd(half, half);
}

VECMATH_INLINE D asin_lane(D x, D& slow) {
    const D sign = splat(SIGN_BIT);
    const D u = magnitude(x);
    const I abs_bits = bits(u);
    const I tiny = _mm256_cmpgt_epi64(splat_bits(TINY), abs_bits);
    const I polynomial = in_range(abs_bits, TINY, POLYNOMIAL_END);
    const I table = in_range(abs_bits, POLYNOMIAL_END, TABLE_END);
    const I close = in_range(abs_bits, TABLE_END, ONE);
    slow = lanes_of(_mm256_cmpgt_epi64(abs_bits, splat_bits(ONE)));

    const D x2 = _mm256_mul_pd(x, x);
    const D by_polynomial = _mm256_fmadd_pd(odd_polynomial(x2), _mm256_mul_pd(x, x2), x);
    D abs_asin = splat(half_pi::HIGH);  // |x| = 1
    if (!_mm256_testz_si256(table, table)) {
        const TableParts parts = by_table(u, abs_bits);
        abs_asin = _mm256_blendv_pd(abs_asin, _mm256_add_pd(parts.q, parts.last), lanes_of(table));
    }
    if (!_mm256_testz_si256(close, close))
        abs_asin = _mm256_blendv_pd(abs_asin, asin_near_one(_mm256_and_pd(u, lanes_of(close))), lanes_of(close));
    const D with_sign = _mm256_or_pd(abs_asin, _mm256_and_pd(x, sign));
    const D result = _mm256_blendv_pd(with_sign, by_polynomial, lanes_of(polynomial));
    return _mm256_blendv_pd(result, x, lanes_of(tiny));
}

VECMATH_INLINE D acos_lane(D x, D& slow) {
    const D u = magnitude(x);
    const I abs_bits = bits(u);
    const D negative = _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_LT_OQ);
    const I tiny = _mm256_cmpgt_epi64(splat_bits(ACOS_TINY), abs_bits);
    const I polynomial = in_range(abs_bits, ACOS_TINY, POLYNOMIAL_END);
    const I table = in_range(abs_bits, POLYNOMIAL_END, TABLE_END);
    const I close = in_range(abs_bits, TABLE_END, ONE);
    slow = lanes_of(_mm256_cmpgt_epi64(abs_bits, splat_bits(ONE)));
    const D half_pi_high = splat(half_pi::HIGH);
    const D half_pi_low = splat(half_pi::LOW);

    // pi/2 - x - x^3 p(x^2), with pi/2 in two parts.
    const D x2 = _mm256_mul_pd(x, x);
    const D r = _mm256_sub_pd(half_pi_high, x);
    const D t = _mm256_add_pd(_mm256_sub_pd(_mm256_sub_pd(half_pi_high, r), x), half_pi_low);
    const D by_polynomial = _mm256_add_pd(r, _mm256_fnmadd_pd(odd_polynomial(x2), _mm256_mul_pd(x, x2), t));
    // x = 1 gives +0, x = -1 gives pi.
    D result = _mm256_blendv_pd(_mm256_setzero_pd(), splat(PI), negative);
    if (!_mm256_testz_si256(table, table)) {
        const TableParts parts = by_table(u, abs_bits);
        const D positive_x = _mm256_add_pd(_mm256_sub_pd(half_pi_low, parts.q), _mm256_sub_pd(half_pi_high, parts.last));
        const D negative_x = _mm256_add_pd(_mm256_add_pd(parts.q, half_pi_low), _mm256_add_pd(parts.last, half_pi_high));
        result = _mm256_blendv_pd(result, _mm256_blendv_pd(positive_x, negative_x, negative), lanes_of(table));
    }
    if (!_mm256_testz_si256(close, close))
        result = _mm256_blendv_pd(result, acos_near_one(_mm256_and_pd(u, lanes_of(close)), negative), lanes_of(close));
    result = _mm256_blendv_pd(result, by_polynomial, lanes_of(polynomial));
    return _mm256_blendv_pd(result, half_pi_high, lanes_of(tiny));
}

}  // namespace

// Flattened: the lane function and the loop become one body without calls.
[[gnu::flatten]] void asin_kernel(double* dst, const double* x, std::size_t n) {
    map_unary(dst, x, n, 0.5, [](D v, D& slow) { return asin_lane(v, slow); }, [](double v) { return std::asin(v); });
}

[[gnu::flatten]] void acos_kernel(double* dst, const double* x, std::size_t n) {
    map_unary(dst, x, n, 0.5, [](D v, D& slow) { return acos_lane(v, slow); }, [](double v) { return std::acos(v); });
}

}  // namespace vorpex::vecmath
