// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2001-2022 Free Software Foundation, Inc. (the IBM Accurate
// Mathematical Library, written by International Business Machines Corp., in glibc 2.36)
// SPDX-FileCopyrightText: 2026 the zelvar developers
// The LGPL's text: COPYING.LGPL, beside this file.
// sin and cos over any lane type: the C library's algorithm (the IBM accurate library's: a table
// of sin and cos at i/128 and short corrections) for |x| < 105414350, with its operations
// in its order and fused where its FMA build fuses. Compiled per tier with FMA. Larger arguments
// (reduced with many words of pi), infinities and NaN take the C library's call.
#include <cmath>
#include <cstdint>

#include "vecmath/kernels.hpp"
#include "simd/lanes.hpp"
#include "half_pi.hpp"

namespace vorpex::ZELVAR_TIER_NAMESPACE::vecmath {
#if ZELVAR_LANES_FMA
namespace {

using namespace lanes;

#include "sin_cos_table.inc"

// The constants of the method.
constexpr Constant ROUND_TO_128THS{0x42C8000000000000}; // 1.5 * 2^45: rounds to a multiple of 1/128
constexpr Constant SIN_CORRECTION_X3{0xBFC5555555555515}; // sin's correction polynomial
constexpr Constant SIN_CORRECTION_X5{0x3F811110E829872F};
constexpr Constant COS_CORRECTION_X2{0x3FE0000000000000}; // cos's correction polynomial
constexpr Constant COS_CORRECTION_X4{0xBFA5555555555535};
constexpr Constant COS_CORRECTION_X6{0x3F56C16BEDD9E239};
constexpr Constant TAYLOR_X3{0xBFC5555555555555}; // the Taylor series below 0.126
constexpr Constant TAYLOR_X5{0x3F81111111110ECE};
constexpr Constant TAYLOR_X7{0xBF2A01A019DB08B8};
constexpr Constant TAYLOR_X9{0x3EC71DE27B9A7ED9};
constexpr Constant TAYLOR_X11{0xBE5ADDFFC2FCDF59};
constexpr Constant TAYLOR_BOUND{0x3FC020C49BA5E354}; // 0.126

// Bounds on the bits of |x|, each with a zero low word.
constexpr Constant SIN_TINY{0x3E50000000000000};  // 2^-26: sin(x) = x below
constexpr Constant COS_TINY{0x3E40000000000000};  // 2^-27: cos(x) = 1 below
constexpr Constant FIRST_RANGE{0x3FEB600000000000};   // 0.855469
constexpr Constant SECOND_RANGE{0x400368FD00000000};  // 2.426265
constexpr Constant REDUCED_RANGE{0x419921FB00000000};  // 105414350

template <class D>
ZELVAR_LANES_INLINE D negate_where(D v, MaskOf<D> mask) { return bit_xor(v, keep_where(mask, splat<D>(SIGN_BIT))); }

// The table row of |hi| rounded to a multiple of 1/128, and |hi| minus that multiple.
template <class D>
ZELVAR_LANES_INLINE IntOf<D> table_row(D abs_hi, D& rest) {
    using I = IntOf<D>;
    const D u = add(abs_hi, splat<D>(ROUND_TO_128THS));
    rest = sub(abs_hi, sub(u, splat<D>(ROUND_TO_128THS)));
    return bit_and(bits(u), splat_bits<I>(127));
}

// sin(hi + lo) in the lanes that are not odd, for |hi| >= 0.126, and cos(hi + lo) in the odd
// lanes; |hi| at most about 0.86. Both are the table value at |hi| rounded to 1/128 plus a
// correction; the two corrections have one shape, fma(s, P, fma(c, Q, fma(s, R, S))), with
// the table's values (negated where the C library subtracts in a fused step) as P, Q,
// R and S, so one
// evaluation serves a vector that mixes both.
template <class D>
ZELVAR_LANES_INLINE D by_table(D hi, D lo, MaskOf<D> odd) {
    using I = IntOf<D>;
    const D zero = zeros<D>();
    const MaskOf<D> hi_negative = blend(compare<Compare::LessEqual>(hi, zero), compare<Compare::Less>(hi, zero), odd);
    lo = negate_where(lo, hi_negative);
    D rest;
    const I row = table_row(magnitude(hi), rest);
    const D x = blend(rest, add(rest, lo), odd);  // cos: rest + lo
    D sin_head, sin_low, cos_head, cos_low;
    lookup_quads(SINCOS_TABLE, 4, row, sin_head, sin_low, cos_head, cos_low);
    const D x2 = mul(x, x);
    // sin: s = x + fma(x*x2, p, lo), c = fma(x, lo, x2*q); cos: s = fma(x*x2, p, x), c = x2*q.
    const D t =
        fmadd(mul(x, x2), fmadd(x2, splat<D>(SIN_CORRECTION_X5), splat<D>(SIN_CORRECTION_X3)), blend(lo, x, odd));
    const D s = add(blend(x, zero, odd), t);
    const D cos_poly = mul(
        x2, fmadd(x2, fmadd(x2, splat<D>(COS_CORRECTION_X6), splat<D>(COS_CORRECTION_X4)), splat<D>(COS_CORRECTION_X2)));
    const D c = fmadd(x, blend(lo, zero, odd), cos_poly);
    const D minus_sn = bit_xor(sin_head, splat<D>(SIGN_BIT));
    const D p = blend(cos_head, minus_sn, odd);
    const D q = blend(minus_sn, bit_xor(cos_head, splat<D>(SIGN_BIT)), odd);
    const D r = blend(cos_low, bit_xor(sin_low, splat<D>(SIGN_BIT)), odd);
    const D first = blend(sin_low, cos_low, odd);
    const D correction = fmadd(s, p, fmadd(c, q, fmadd(s, r, first)));
    const D result = add(blend(sin_head, cos_head, odd), correction);
    // sin takes hi's sign; cos's result is positive.
    const D with_sign = bit_or(magnitude(result), bit_and(hi, splat<D>(SIGN_BIT)));
    return blend(with_sign, result, odd);
}

// sin(hi + lo) for |hi| < 0.126: the Taylor series.
template <class D>
ZELVAR_LANES_INLINE D sin_by_taylor(D hi, D lo) {
    const D x2 = mul(hi, hi);
    D p = fmadd(x2, splat<D>(TAYLOR_X11), splat<D>(TAYLOR_X9));
    p = fmadd(x2, p, splat<D>(TAYLOR_X7));
    p = fmadd(x2, p, splat<D>(TAYLOR_X5));
    p = fmadd(x2, p, splat<D>(TAYLOR_X3));
    const D t = fmadd(x2, fmsub(p, hi, mul(lo, splat<D>(COS_CORRECTION_X2))), lo);
    return add(t, hi);
}

// x = n * pi/2 + (hi + lo), |hi + lo| <= pi/4, for |x| < 105414350; returns n's bits.
template <class D>
ZELVAR_LANES_INLINE IntOf<D> reduce(D x, D& hi, D& lo) {
    const auto m = half_pi::nearest_multiple(x);
    half_pi::subtract_parts_3_and_4(m, hi, lo);
    return bits(m.shifted);
}

// One evaluation per lane: cos(hi + lo) in the odd lanes, sin(hi + lo)
// in the others, negated in the lanes of negate. Lanes off every path must hold hi = 0.
template <class D>
ZELVAR_LANES_INLINE D evaluate(D hi, D lo, MaskOf<D> odd, MaskOf<D> negate) {
    const MaskOf<D> taylor = bit_andnot(odd, compare<Compare::Less>(magnitude(hi), splat<D>(TAYLOR_BOUND)));
    const unsigned taylor_lanes = mask_bits(taylor);
    // Both always: whether a vector holds a Taylor lane is as good as random, and a
    // mispredicted branch costs more than the series.
    D result = taylor_lanes == ALL_LANES<D> ? hi : by_table(hi, lo, odd);
    result = blend(result, sin_by_taylor(hi, lo), taylor);
    return negate_where(result, negate);
}

// What the C library computes for x, as the (hi, lo, odd, negate) of evaluate: for sin,
// first range (hi, lo) = (x, 0); second range cos(pi/2 - |x|) with x's sign; beyond,
// quadrant n of the reduction. For cos, first range cos(x, 0); second range sin of
// pi/2 - |x| in two parts; beyond, quadrant n + 1.
template <bool Cosine, class D>
ZELVAR_LANES_INLINE D sin_cos_lane(D x, MaskOf<D>& slow) {
    using I = IntOf<D>;
    using M = MaskOf<D>;
    const I abs_bits = bits(magnitude(x));
    const M first = in_range(abs_bits, Cosine ? COS_TINY : SIN_TINY, FIRST_RANGE);
    const M second = in_range(abs_bits, FIRST_RANGE, SECOND_RANGE);
    const M reduced = in_range(abs_bits, SECOND_RANGE, REDUCED_RANGE);
    const M tiny = greater64(splat_bits<I>(Cosine ? COS_TINY : SIN_TINY), abs_bits);
    slow = bit_not(bit_or(bit_or(first, second), bit_or(reduced, tiny)));
    const D zero = zeros<D>();
    D hi = keep_where(first, x);
    D lo = zero;
    M odd = Cosine ? first : no_lanes<D>();
    M negate = no_lanes<D>();
    {  // without a branch, for the same reason as evaluate's Taylor series
        const D y = sub(splat<D>(half_pi::HIGH), magnitude(x));
        D second_hi, second_lo;
        if constexpr (Cosine) {
            second_hi = add(y, splat<D>(half_pi::LOW));
            second_lo = add(sub(y, second_hi), splat<D>(half_pi::LOW));
        } else {
            second_hi = y;
            second_lo = splat<D>(half_pi::LOW);
            odd = bit_or(odd, second);
            negate = bit_and(second, compare<Compare::Less>(x, zero));
        }
        hi = blend(hi, second_hi, second);
        lo = blend(lo, second_lo, second);
    }
    if (!none(reduced)) {
        D reduced_hi, reduced_lo;
        I n = reduce(x, reduced_hi, reduced_lo);
        if constexpr (Cosine) n = add64(n, splat_bits<I>(1));
        const M n_odd = equal64(bit_and(n, splat_bits<I>(1)), splat_bits<I>(1));
        const M n_negate = equal64(bit_and(n, splat_bits<I>(2)), splat_bits<I>(2));
        hi = blend(hi, reduced_hi, reduced);
        lo = blend(lo, reduced_lo, reduced);
        odd = blend(odd, n_odd, reduced);
        negate = blend(negate, n_negate, reduced);
    }
    const D result = evaluate(hi, lo, odd, negate);
    return blend(result, Cosine ? splat<D>(1.0) : x, tiny);
}

}  // namespace

// Each kernel is flattened: its lane function and loop become one body without calls.

template <std::size_t Lanes>
[[gnu::flatten]] void sin_kernel(double* dst, const double* x, std::size_t n) {
    using D = Vector<Lanes>;
    using M = MaskOf<D>;
    map_unary<D>(dst, x, n, 0.5, [](D v, M& slow) ZELVAR_LANES_LAMBDA_INLINE { return sin_cos_lane<false>(v, slow); },
                 [](double v) { return std::sin(v); });
}

template <std::size_t Lanes>
[[gnu::flatten]] void cos_kernel(double* dst, const double* x, std::size_t n) {
    using D = Vector<Lanes>;
    using M = MaskOf<D>;
    map_unary<D>(dst, x, n, 0.5, [](D v, M& slow) ZELVAR_LANES_LAMBDA_INLINE { return sin_cos_lane<true>(v, slow); },
                 [](double v) { return std::cos(v); });
}

VECMATH_UNARY_KERNEL_WIDTHS(sin)
VECMATH_UNARY_KERNEL_WIDTHS(cos)

#endif
}  // namespace vorpex::ZELVAR_TIER_NAMESPACE::vecmath
