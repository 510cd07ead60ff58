// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2001-2022 Free Software Foundation, Inc. (the IBM Accurate
// Mathematical Library, written by International Business Machines Corp., in glibc 2.36)
// SPDX-FileCopyrightText: 2026 the zelvar developers
// The LGPL's text: COPYING.LGPL, beside this file.
// Four-lane atan: the C library's algorithm (the IBM accurate library's, glibc 2.36) with
// its operations in its order, fused where its FMA build fuses. Built with -mfma. By
// |x|: x itself below 1.29e-8; an odd polynomial below 1/16; a table of 241 points with a
// polynomial in |x| - c below 1; the same in 1/|x| below 16 and a polynomial in 1/|x|
// below 5.8e15, both from pi/2; +-pi/2 beyond. Only NaN takes the C library's call.
#include <cmath>
#include <cstdint>

#include "vecmath/kernels.hpp"
#include "vecmath/lanes.hpp"
#include "half_pi.hpp"

namespace vorpex::vecmath {
namespace {

using namespace lanes;

#include "atan_table.inc"

constexpr Constant TINY{0x3E4BB67A00000000};            // 0x1.bb67ap-27, 1.29e-8: atan(x) = x below
constexpr Constant TABLE_START{0x3FB0000000000000};     // 1/16
constexpr Constant INVERSE_POLYNOMIAL{0x4030000000000000};  // 16
constexpr Constant HALF_PI_LIMIT{0x43349FF200000000};   // 0x1.49ff2p52, 5.8e15: atan(x) = +-pi/2 from here
// The odd polynomial's coefficients, from x^13 down to x^3.
constexpr Constant POLY[6] = {{0x3FB375F08B31CBCE}, {0xBFB7458022B13C25}, {0x3FBC71C6E5129A3B},
                              {0xBFC24924923F7603}, {0x3FC99999999997FD}, {0xBFD5555555555555}};

VECMATH_INLINE D odd_polynomial(D v2) { return horner(v2, POLY); }

VECMATH_INLINE D atan_lane(D x, D& slow) {
    const D sign = splat(SIGN_BIT);
    const D u = magnitude(x);
    const D one = splat(1.0);
    const D half_pi_high = splat(half_pi::HIGH);
    const D half_pi_low = splat(half_pi::LOW);
    auto below = [u](Constant bound) { return _mm256_cmp_pd(u, splat(bound), _CMP_LT_OQ); };
    slow = _mm256_cmp_pd(x, x, _CMP_UNORD_Q);
    const D inverse = _mm256_cmp_pd(u, one, _CMP_GE_OQ);
    const D tiny = below(TINY);
    const D polynomial = _mm256_andnot_pd(tiny, below(TABLE_START));
    const D table = _mm256_andnot_pd(below(TABLE_START), below(INVERSE_POLYNOMIAL));
    const D inverse_polynomial = _mm256_andnot_pd(below(INVERSE_POLYNOMIAL), below(HALF_PI_LIMIT));
    const D beyond = _mm256_cmp_pd(u, splat(HALF_PI_LIMIT), _CMP_GE_OQ);

    // w = 1/u with its residual r = (1 - u*w) exactly rounded in two steps, for u >= 1.
    const D w = _mm256_div_pd(one, _mm256_blendv_pd(one, u, inverse));
    const D uw = _mm256_mul_pd(u, w);
    const D uw_error = _mm256_fmsub_pd(u, w, uw);
    const D r = _mm256_sub_pd(_mm256_sub_pd(one, uw), uw_error);

    // The table, at v = u below 1 and v = 1/u above; other lanes read row 0.
    const D v = _mm256_blendv_pd(u, w, inverse);
    const D shift = splat(0x1p52);
    const I rounded = bits(_mm256_fmadd_pd(v, splat(256.0), shift));
    const I row = _mm256_and_si256(_mm256_sub_epi64(_mm256_and_si256(rounded, splat_bits(0xFFFFFFFF)), splat_bits(16)),
                                   bits(table));
    std::uint64_t at[4];
    lane_indices(row, at);
    const std::uint64_t* const heads[4] = {ATAN_TABLE + 8 * at[0], ATAN_TABLE + 8 * at[1], ATAN_TABLE + 8 * at[2],
                                           ATAN_TABLE + 8 * at[3]};
    const std::uint64_t* const tails[4] = {heads[0] + 4, heads[1] + 4, heads[2] + 4, heads[3] + 4};
    D c0, c1, c2, c3, c4, c5, c6, pad;
    transpose_rows(heads, c0, c1, c2, c3);
    transpose_rows(tails, c4, c5, c6, pad);
    const D z0 = _mm256_sub_pd(v, c0);
    const D z = _mm256_blendv_pd(z0, _mm256_fmadd_pd(r, w, z0), inverse);
    D p = _mm256_fmadd_pd(z, c6, c5);
    p = _mm256_fmadd_pd(z, p, c4);
    p = _mm256_fmadd_pd(z, p, c3);
    p = _mm256_fmadd_pd(z, p, c2);
    const D by_table = _mm256_fmadd_pd(p, z, c1);
    const D by_inverse_table = _mm256_add_pd(_mm256_sub_pd(half_pi_high, c1), _mm256_fnmadd_pd(p, z, half_pi_low));

    // The odd polynomial, at x below 1/16 and at 1/u above 16.
    const D x2 = _mm256_mul_pd(x, x);
    const D w2 = _mm256_mul_pd(w, w);
    const D q = odd_polynomial(_mm256_blendv_pd(x2, w2, inverse));
    const D by_polynomial = _mm256_fmadd_pd(_mm256_mul_pd(x, x2), q, x);
    const D half_pi_minus_w = _mm256_sub_pd(half_pi_high, w);
    D by_inverse = _mm256_sub_pd(_mm256_sub_pd(half_pi_high, half_pi_minus_w), w);
    by_inverse = _mm256_add_pd(by_inverse, half_pi_low);
    by_inverse = _mm256_sub_pd(by_inverse, _mm256_mul_pd(r, w));
    by_inverse = _mm256_sub_pd(by_inverse, _mm256_mul_pd(_mm256_mul_pd(w, w2), q));
    by_inverse = _mm256_add_pd(by_inverse, half_pi_minus_w);

    D abs_atan = _mm256_blendv_pd(by_table, by_inverse_table, inverse);
    abs_atan = _mm256_blendv_pd(abs_atan, by_inverse, inverse_polynomial);
    abs_atan = _mm256_blendv_pd(abs_atan, half_pi_high, beyond);
    const D with_sign = _mm256_or_pd(magnitude(abs_atan), _mm256_and_pd(x, sign));
    D result = _mm256_blendv_pd(with_sign, by_polynomial, polynomial);
    return _mm256_blendv_pd(result, x, tiny);
}

}  // namespace

// Flattened: the lane function and the loop become one body without calls.
[[gnu::flatten]] void atan_kernel(double* dst, const double* x, std::size_t n) {
    map_unary(dst, x, n, 0.5, [](D v, D& slow) { return atan_lane(v, slow); }, [](double v) { return std::atan(v); });
}

}  // namespace vorpex::vecmath
