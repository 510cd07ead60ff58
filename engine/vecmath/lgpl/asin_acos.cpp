// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2001-2022 Free Software Foundation, Inc. (the IBM Accurate
// Mathematical Library, written by International Business Machines Corp., in glibc 2.36)
// SPDX-FileCopyrightText: 2026 the zelvar developers
// The LGPL's text: COPYING.LGPL, beside this file.
// asin and acos over any lane type: the C library's algorithms (the IBM accurate library's, glibc
// 2.36) with their operations in its order, fused where its FMA build fuses. Compiled
// per tier with FMA. By |x|: a constant or x itself for tiny x; an odd polynomial below 0.125; a
// table of intervals, each with its own polynomial in |x| - c, below 0.96875; through
// asin(sqrt((1 - |x|)/2)) below 1; exact values at 1. Beyond 1 and NaN take the C
// library's call.
#include <cmath>
#include <cstdint>

#include "vecmath/kernels.hpp"
#include "simd/lanes.hpp"
#include "half_pi.hpp"

namespace vorpex::ZELVAR_TIER_NAMESPACE::vecmath {
#if ZELVAR_LANES_FMA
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

template <class D>
ZELVAR_LANES_INLINE D odd_polynomial(D v2) { return horner(v2, POLY); }

// asin(u) = q + last for u in [0.125, 0.96875), from the table row of u's interval.
template <class D>
struct TableParts {
    D q, last;
};

template <class D>
ZELVAR_LANES_INLINE TableParts<D> by_table(D u, IntOf<D> abs_bits) {
    using I = IntOf<D>;
    const MaskOf<D> quarter_rows = greater64(splat_bits<I>(QUARTER), abs_bits);
    const MaskOf<D> half_rows = greater64(splat_bits<I>(HALF), abs_bits);
    const I row32 = bit_and(shift_right(abs_bits, 47), splat_bits<I>(31));
    const I row64 = add64(bit_and(shift_right(abs_bits, 46), splat_bits<I>(63)), splat_bits<I>(32));
    const I row128 = add64(bit_and(shift_right(abs_bits, 45), splat_bits<I>(127)), splat_bits<I>(96));
    I row = blend(row128, row64, half_rows);
    row = blend(row, row32, quarter_rows);
    // Lanes outside the table read row 0.
    row = keep_where(in_range(abs_bits, POLYNOMIAL_END, TABLE_END), row);
    auto part = [&](int offset, D& a, D& b, D& c, D& d) { lookup_quads(ASIN_TABLE + offset, 16, row, a, b, c, d); };
    D center, linear, after_square, last, q[12];
    part(0, center, linear, after_square, last);
    part(4, q[0], q[1], q[2], q[3]);
    part(8, q[4], q[5], q[6], q[7]);
    part(12, q[8], q[9], q[10], q[11]);
    const D z = sub(u, center);
    D p = q[0];
    for (int k = 1; k < 9; ++k) p = fmadd(z, p, q[k]);
    const D z2 = mul(z, z);
    return {fmadd(z, linear, fmadd(z2, p, after_square)), last};
}

// sqrt(t) for t = (1 - u)/2, u in [0.96875, 1): root from a table value of 1/sqrt and a
// polynomial step, with that 1/sqrt in inverse_root. Lanes outside the range hold u = 0
// here, t = 1/2, whose rows are in range.
template <class D>
ZELVAR_LANES_INLINE D root_estimate(D t, D& inverse_root) {
    using I = IntOf<D>;
    const I t_bits = bits(t);
    const I power_row = sub64(splat_bits<I>(0x1FF), shift_right(t_bits, 53));
    const I root_row = bit_and(shift_right(t_bits, 46), splat_bits<I>(127));
    const D y = mul(lookup_singles(INVERSE_ROOTS, root_row), lookup_singles(POWERS_OF_TWO, power_row));
    const D residual = fnmadd(mul(y, y), t, splat<D>(1.0));
    inverse_root = mul(horner(residual, ROOT), y);
    return mul(t, inverse_root);
}

// hi + root_low = sqrt(t) from the estimate: hi is root with its low bits cleared (by split),
// root_low = (t - hi^2) / (hi + root * h), one Newton step.
template <class D>
ZELVAR_LANES_INLINE D root_correction(D t, D root, D inverse_root, D hi) {
    const D h = fnmadd(mul(inverse_root, splat<D>(0.5)), root, splat<D>(1.5));
    return div(fnmadd(hi, hi, t), fmadd(h, root, hi));
}

// asin(u) = pi/2 - 2 asin(sqrt(t)) for u in [0.96875, 1), t = (1 - u)/2.
template <class D>
ZELVAR_LANES_INLINE D asin_near_one(D u) {
    const D t = mul(sub(splat<D>(1.0), u), splat<D>(0.5));
    D inverse_root;
    const D root = root_estimate(t, inverse_root);
    const D split = splat<D>(16777216.0);
    const D hi = sub(add(root, split), split);
    const D root_low = root_correction(t, root, inverse_root, hi);
    const D t_poly = mul(odd_polynomial(t), t);
    const D two = splat<D>(2.0);
    const D s = add(hi, root_low);
    const D low = fnmadd(root_low, two, splat<D>(half_pi::LOW));
    const D high = fnmadd(hi, two, splat<D>(half_pi::HIGH));
    const D r = fnmadd(add(s, s), t_poly, low);
    return add(r, high);
}

// acos(x) = 2 asin(sqrt(t)) for x in [0.96875, 1), pi - that for x in (-1, -0.96875].
template <class D>
ZELVAR_LANES_INLINE D acos_near_one(D u, MaskOf<D> negative) {
    const D t = mul(sub(splat<D>(1.0), u), splat<D>(0.5));
    D inverse_root;
    const D root = root_estimate(t, inverse_root);
    const D split = splat<D>(134217728.0);
    const D hi = fnmadd(split, root, fmadd(root, split, root));
    const D root_low = root_correction(t, root, inverse_root, hi);
    const D m = mul(mul(odd_polynomial(t), t), add(hi, root_low));
    const D positive_half = add(add(root_low, m), hi);
    const D negative_half = add(sub(sub(splat<D>(half_pi::LOW), root_low), m),
                                          sub(splat<D>(half_pi::HIGH), hi));
    const D half = blend(positive_half, negative_half, negative);
    return add(half, half);
}

template <class D>
ZELVAR_LANES_INLINE D asin_lane(D x, MaskOf<D>& slow) {
    using I = IntOf<D>;
    const D sign = splat<D>(SIGN_BIT);
    const D u = magnitude(x);
    const I abs_bits = bits(u);
    using M = MaskOf<D>;
    const M tiny = greater64(splat_bits<I>(TINY), abs_bits);
    const M polynomial = in_range(abs_bits, TINY, POLYNOMIAL_END);
    const M table = in_range(abs_bits, POLYNOMIAL_END, TABLE_END);
    const M close = in_range(abs_bits, TABLE_END, ONE);
    slow = greater64(abs_bits, splat_bits<I>(ONE));

    const D x2 = mul(x, x);
    const D by_polynomial = fmadd(odd_polynomial(x2), mul(x, x2), x);
    D abs_asin = splat<D>(half_pi::HIGH);  // |x| = 1
    if (!none(table)) {
        const auto parts = by_table(u, abs_bits);
        abs_asin = blend(abs_asin, add(parts.q, parts.last), table);
    }
    if (!none(close)) abs_asin = blend(abs_asin, asin_near_one(keep_where(close, u)), close);
    const D with_sign = bit_or(abs_asin, bit_and(x, sign));
    const D result = blend(with_sign, by_polynomial, polynomial);
    return blend(result, x, tiny);
}

template <class D>
ZELVAR_LANES_INLINE D acos_lane(D x, MaskOf<D>& slow) {
    using I = IntOf<D>;
    const D u = magnitude(x);
    const I abs_bits = bits(u);
    using M = MaskOf<D>;
    const M negative = compare<Compare::Less>(x, zeros<D>());
    const M tiny = greater64(splat_bits<I>(ACOS_TINY), abs_bits);
    const M polynomial = in_range(abs_bits, ACOS_TINY, POLYNOMIAL_END);
    const M table = in_range(abs_bits, POLYNOMIAL_END, TABLE_END);
    const M close = in_range(abs_bits, TABLE_END, ONE);
    slow = greater64(abs_bits, splat_bits<I>(ONE));
    const D half_pi_high = splat<D>(half_pi::HIGH);
    const D half_pi_low = splat<D>(half_pi::LOW);

    // pi/2 - x - x^3 p(x^2), with pi/2 in two parts.
    const D x2 = mul(x, x);
    const D r = sub(half_pi_high, x);
    const D t = add(sub(sub(half_pi_high, r), x), half_pi_low);
    const D by_polynomial = add(r, fnmadd(odd_polynomial(x2), mul(x, x2), t));
    // x = 1 gives +0, x = -1 gives pi.
    D result = blend(zeros<D>(), splat<D>(PI), negative);
    if (!none(table)) {
        const auto parts = by_table(u, abs_bits);
        const D positive_x = add(sub(half_pi_low, parts.q), sub(half_pi_high, parts.last));
        const D negative_x = add(add(parts.q, half_pi_low), add(parts.last, half_pi_high));
        result = blend(result, blend(positive_x, negative_x, negative), table);
    }
    if (!none(close)) result = blend(result, acos_near_one(keep_where(close, u), negative), close);
    result = blend(result, by_polynomial, polynomial);
    return blend(result, half_pi_high, tiny);
}

}  // namespace

// Flattened: the lane function and the loop become one body without calls.
template <std::size_t Lanes>
[[gnu::flatten]] void asin_kernel(double* dst, const double* x, std::size_t n) {
    using D = Vector<Lanes>;
    using M = MaskOf<D>;
    map_unary<D>(dst, x, n, 0.5, [](D v, M& slow) ZELVAR_LANES_LAMBDA_INLINE { return asin_lane(v, slow); },
                 [](double v) { return std::asin(v); });
}

template <std::size_t Lanes>
[[gnu::flatten]] void acos_kernel(double* dst, const double* x, std::size_t n) {
    using D = Vector<Lanes>;
    using M = MaskOf<D>;
    map_unary<D>(dst, x, n, 0.5, [](D v, M& slow) ZELVAR_LANES_LAMBDA_INLINE { return acos_lane(v, slow); },
                 [](double v) { return std::acos(v); });
}

VECMATH_UNARY_KERNEL_WIDTHS(asin)
VECMATH_UNARY_KERNEL_WIDTHS(acos)

#endif
}  // namespace vorpex::ZELVAR_TIER_NAMESPACE::vecmath
