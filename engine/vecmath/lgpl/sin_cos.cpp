// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2001-2022 Free Software Foundation, Inc. (the IBM Accurate
// Mathematical Library, written by International Business Machines Corp., in glibc 2.36)
// SPDX-FileCopyrightText: 2026 the zelvar developers
// The LGPL's text: COPYING.LGPL, beside this file.
// Four-lane sin and cos: the C library's algorithm (the IBM accurate library's: a table
// of sin and cos at i/128 and short corrections) for |x| < 105414350, with its operations
// in its order and fused where its FMA build fuses. Built with -mfma. Larger arguments
// (reduced with many words of pi), infinities and NaN take the C library's call.
#include <cmath>
#include <cstdint>

#include "vecmath/kernels.hpp"
#include "vecmath/lanes.hpp"
#include "half_pi.hpp"

namespace vorpex::vecmath {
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

VECMATH_INLINE D negate_where(D v, D mask) { return _mm256_xor_pd(v, _mm256_and_pd(mask, splat(SIGN_BIT))); }

// The table row of |hi| rounded to a multiple of 1/128, and |hi| minus that multiple.
VECMATH_INLINE I table_row(D abs_hi, D& rest) {
    const D u = _mm256_add_pd(abs_hi, splat(ROUND_TO_128THS));
    rest = _mm256_sub_pd(abs_hi, _mm256_sub_pd(u, splat(ROUND_TO_128THS)));
    return _mm256_and_si256(bits(u), splat_bits(127));
}

// sin(hi + lo) in the lanes that are not odd, for |hi| >= 0.126, and cos(hi + lo) in the odd
// lanes; |hi| at most about 0.86. Both are the table value at |hi| rounded to 1/128 plus a
// correction; the two corrections have one shape, fma(s, P, fma(c, Q, fma(s, R, S))), with
// the table's values (negated where the C library subtracts in a fused step) as P, Q,
// R and S, so one
// evaluation serves a vector that mixes both.
VECMATH_INLINE D by_table(D hi, D lo, D odd) {
    const D zero = _mm256_setzero_pd();
    const D hi_negative = _mm256_blendv_pd(_mm256_cmp_pd(hi, zero, _CMP_LE_OQ), _mm256_cmp_pd(hi, zero, _CMP_LT_OQ), odd);
    lo = negate_where(lo, hi_negative);
    D rest;
    const I row = table_row(magnitude(hi), rest);
    const D x = _mm256_blendv_pd(rest, _mm256_add_pd(rest, lo), odd);  // cos: rest + lo
    D sin_head, sin_low, cos_head, cos_low;
    lookup_quads(SINCOS_TABLE, row, sin_head, sin_low, cos_head, cos_low);
    const D x2 = _mm256_mul_pd(x, x);
    // sin: s = x + fma(x*x2, p, lo), c = fma(x, lo, x2*q); cos: s = fma(x*x2, p, x), c = x2*q.
    const D t = _mm256_fmadd_pd(_mm256_mul_pd(x, x2), _mm256_fmadd_pd(x2, splat(SIN_CORRECTION_X5), splat(SIN_CORRECTION_X3)), _mm256_blendv_pd(lo, x, odd));
    const D s = _mm256_add_pd(_mm256_blendv_pd(x, zero, odd), t);
    const D cos_poly = _mm256_mul_pd(x2, _mm256_fmadd_pd(x2, _mm256_fmadd_pd(x2, splat(COS_CORRECTION_X6), splat(COS_CORRECTION_X4)), splat(COS_CORRECTION_X2)));
    const D c = _mm256_fmadd_pd(x, _mm256_blendv_pd(lo, zero, odd), cos_poly);
    const D minus_sn = _mm256_xor_pd(sin_head, splat(SIGN_BIT));
    const D p = _mm256_blendv_pd(cos_head, minus_sn, odd);
    const D q = _mm256_blendv_pd(minus_sn, _mm256_xor_pd(cos_head, splat(SIGN_BIT)), odd);
    const D r = _mm256_blendv_pd(cos_low, _mm256_xor_pd(sin_low, splat(SIGN_BIT)), odd);
    const D first = _mm256_blendv_pd(sin_low, cos_low, odd);
    const D correction = _mm256_fmadd_pd(s, p, _mm256_fmadd_pd(c, q, _mm256_fmadd_pd(s, r, first)));
    const D result = _mm256_add_pd(_mm256_blendv_pd(sin_head, cos_head, odd), correction);
    // sin takes hi's sign; cos's result is positive.
    const D with_sign = _mm256_or_pd(magnitude(result), _mm256_and_pd(hi, splat(SIGN_BIT)));
    return _mm256_blendv_pd(with_sign, result, odd);
}

// sin(hi + lo) for |hi| < 0.126: the Taylor series.
VECMATH_INLINE D sin_by_taylor(D hi, D lo) {
    const D x2 = _mm256_mul_pd(hi, hi);
    D p = _mm256_fmadd_pd(x2, splat(TAYLOR_X11), splat(TAYLOR_X9));
    p = _mm256_fmadd_pd(x2, p, splat(TAYLOR_X7));
    p = _mm256_fmadd_pd(x2, p, splat(TAYLOR_X5));
    p = _mm256_fmadd_pd(x2, p, splat(TAYLOR_X3));
    const D t = _mm256_fmadd_pd(x2, _mm256_fmsub_pd(p, hi, _mm256_mul_pd(lo, splat(COS_CORRECTION_X2))), lo);
    return _mm256_add_pd(t, hi);
}

// x = n * pi/2 + (hi + lo), |hi + lo| <= pi/4, for |x| < 105414350; returns n's bits.
VECMATH_INLINE I reduce(D x, D& hi, D& lo) {
    const half_pi::Multiple m = half_pi::nearest_multiple(x);
    half_pi::subtract_parts_3_and_4(m, hi, lo);
    return bits(m.shifted);
}

// One evaluation per lane: cos(hi + lo) in the odd lanes, sin(hi + lo)
// in the others, negated in the lanes of negate. Lanes off every path must hold hi = 0.
VECMATH_INLINE D evaluate(D hi, D lo, D odd, D negate) {
    const D taylor = _mm256_andnot_pd(odd, _mm256_cmp_pd(magnitude(hi), splat(TAYLOR_BOUND), _CMP_LT_OQ));
    const int taylor_lanes = _mm256_movemask_pd(taylor);
    // Both always: whether a vector holds a Taylor lane is as good as random, and a
    // mispredicted branch costs more than the series.
    D result = taylor_lanes == 0xF ? hi : by_table(hi, lo, odd);
    result = _mm256_blendv_pd(result, sin_by_taylor(hi, lo), taylor);
    return negate_where(result, negate);
}

VECMATH_INLINE D lanes_of(I mask) { return from_bits(mask); }

// What the C library computes for x, as the (hi, lo, odd, negate) of evaluate: for sin,
// first range (hi, lo) = (x, 0); second range cos(pi/2 - |x|) with x's sign; beyond,
// quadrant n of the reduction. For cos, first range cos(x, 0); second range sin of
// pi/2 - |x| in two parts; beyond, quadrant n + 1.
template <bool Cosine>
VECMATH_INLINE D sin_cos_lane(D x, D& slow) {
    const I abs_bits = bits(magnitude(x));
    const I first = in_range(abs_bits, Cosine ? COS_TINY : SIN_TINY, FIRST_RANGE);
    const I second = in_range(abs_bits, FIRST_RANGE, SECOND_RANGE);
    const I reduced = in_range(abs_bits, SECOND_RANGE, REDUCED_RANGE);
    const I tiny = _mm256_cmpgt_epi64(splat_bits(Cosine ? COS_TINY : SIN_TINY), abs_bits);
    slow = lanes_of(_mm256_xor_si256(_mm256_or_si256(_mm256_or_si256(first, second), _mm256_or_si256(reduced, tiny)),
                                     splat_bits(~std::uint64_t{0})));
    const D zero = _mm256_setzero_pd();
    D hi = _mm256_and_pd(x, lanes_of(first));
    D lo = zero;
    D odd = Cosine ? lanes_of(first) : zero;
    D negate = zero;
    {  // without a branch, for the same reason as evaluate's Taylor series
        const D y = _mm256_sub_pd(splat(half_pi::HIGH), magnitude(x));
        D second_hi, second_lo;
        if constexpr (Cosine) {
            second_hi = _mm256_add_pd(y, splat(half_pi::LOW));
            second_lo = _mm256_add_pd(_mm256_sub_pd(y, second_hi), splat(half_pi::LOW));
        } else {
            second_hi = y;
            second_lo = splat(half_pi::LOW);
            odd = _mm256_or_pd(odd, lanes_of(second));
            negate = _mm256_and_pd(lanes_of(second), _mm256_cmp_pd(x, zero, _CMP_LT_OQ));
        }
        hi = _mm256_blendv_pd(hi, second_hi, lanes_of(second));
        lo = _mm256_blendv_pd(lo, second_lo, lanes_of(second));
    }
    if (!_mm256_testz_si256(reduced, reduced)) {
        D reduced_hi, reduced_lo;
        I n = reduce(x, reduced_hi, reduced_lo);
        if constexpr (Cosine) n = _mm256_add_epi64(n, splat_bits(1));
        const D n_odd = lanes_of(_mm256_cmpeq_epi64(_mm256_and_si256(n, splat_bits(1)), splat_bits(1)));
        const D n_negate = lanes_of(_mm256_cmpeq_epi64(_mm256_and_si256(n, splat_bits(2)), splat_bits(2)));
        const D in_reduced = lanes_of(reduced);
        hi = _mm256_blendv_pd(hi, reduced_hi, in_reduced);
        lo = _mm256_blendv_pd(lo, reduced_lo, in_reduced);
        odd = _mm256_blendv_pd(odd, n_odd, in_reduced);
        negate = _mm256_blendv_pd(negate, n_negate, in_reduced);
    }
    const D result = evaluate(hi, lo, odd, negate);
    return _mm256_blendv_pd(result, Cosine ? splat(1.0) : x, lanes_of(tiny));
}

}  // namespace

// Each kernel is flattened: its lane function and loop become one body without calls.

[[gnu::flatten]] void sin_kernel(double* dst, const double* x, std::size_t n) {
    map_unary(dst, x, n, 0.5, [](D v, D& slow) { return sin_cos_lane<false>(v, slow); }, [](double v) { return std::sin(v); });
}

[[gnu::flatten]] void cos_kernel(double* dst, const double* x, std::size_t n) {
    map_unary(dst, x, n, 0.5, [](D v, D& slow) { return sin_cos_lane<true>(v, slow); }, [](double v) { return std::cos(v); });
}

}  // namespace vorpex::vecmath
