// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2001-2022 Free Software Foundation, Inc. (the IBM Accurate
// Mathematical Library, written by International Business Machines Corp., in glibc 2.36)
// SPDX-FileCopyrightText: 2026 the zelvar developers
// The LGPL's text: COPYING.LGPL, beside this file.
// Four-lane tan: the C library's algorithm (the IBM accurate library's, glibc 2.36) with
// its operations in its order, fused where its FMA build fuses. Built with -mfma. By |x|:
// x itself below 1.259e-8; an odd polynomial below 0.0608; a table of 186 points with a
// rational correction below 0.787; beyond, x reduced by multiples of pi/2 (in three parts
// below 25, in four with a renormalisation below 1e8) and the same two methods on the
// remainder, as tan or as -cot by the quadrant. Larger |x|, infinities and NaN take the
// C library's call.
#include <cmath>
#include <cstdint>

#include "vecmath/kernels.hpp"
#include "vecmath/lanes.hpp"
#include "half_pi.hpp"

namespace vorpex::vecmath {
namespace {

using namespace lanes;

#include "tan_table.inc"

constexpr Constant IDENTITY_LIMIT{0x3E4B096C00000000};    // 0x1.b096cp-27, 1.259e-8: tan(x) = x up to here
constexpr Constant POLYNOMIAL_LIMIT{0x3FAF212D00000000};  // 0x1.f212dp-5, 0.0608: the polynomial up to here
constexpr Constant TABLE_LIMIT{0x3FE92F1A00000000};       // 0x1.92f1ap-1, 0.787: the table up to here
constexpr Constant THREE_PARTS{0x4039000000000000};       // 25: the reduction in three parts up to here
constexpr Constant FOUR_PARTS{0x4197D78400000000};        // 1e8: in four parts up to here
// The odd polynomial's coefficients, from x^11 down to x^3, and the
// table method's correction coefficients of z^3 and z^5.
constexpr Constant POLY[5] = {{0x3F82385A3CF2E4EA}, {0x3F9664ED49CFC666}, {0x3FABA1BA1CDB8745}, {0x3FC11111111107C6},
                              {0x3FD5555555555555}};
constexpr Constant TABLE_CORRECTION_X3{0x3FD5555555554DBD};
constexpr Constant TABLE_CORRECTION_X5{0x3FC11112E0A6B45F};

VECMATH_INLINE D odd_polynomial(D v2) { return horner(v2, POLY); }

// The rounding error e of s = a + b, so that s + e = a + b exactly: the smaller magnitude
// added to the larger minus s.
VECMATH_INLINE D sum_error(D a, D b, D s) {
    const D a_larger = _mm256_cmp_pd(magnitude(a), magnitude(b), _CMP_GT_OQ);
    const D big = _mm256_blendv_pd(b, a, a_larger);
    const D small = _mm256_blendv_pd(a, b, a_larger);
    return _mm256_add_pd(_mm256_sub_pd(big, s), small);
}

// -1/(b + db) in double-length arithmetic, rounded as the C library rounds it.
VECMATH_INLINE D minus_reciprocal(D b, D db) {
    const D one = splat(1.0);
    const D q = _mm256_div_pd(one, b);
    const D product = _mm256_mul_pd(q, b);
    const D product_error = _mm256_fmsub_pd(q, b, product);
    const D numerator = _mm256_add_pd(_mm256_sub_pd(_mm256_sub_pd(one, product), product_error), _mm256_setzero_pd());
    const D q_low = _mm256_div_pd(_mm256_fnmadd_pd(db, q, numerator), b);
    const D sum = _mm256_add_pd(q, q_low);
    const D sum_low = _mm256_add_pd(_mm256_sub_pd(q, sum), q_low);
    return _mm256_xor_pd(_mm256_add_pd(sum_low, sum), splat(SIGN_BIT));
}

VECMATH_INLINE D tan_lane(D x, D& slow) {
    const D zero = _mm256_setzero_pd();
    const D one = splat(1.0);
    const D w = magnitude(x);
    auto at_most = [w](Constant bound) { return _mm256_cmp_pd(w, splat(bound), _CMP_LE_OQ); };
    slow = _mm256_cmp_pd(w, splat(FOUR_PARTS), _CMP_NLE_UQ);  // also NaN
    const D tiny = at_most(IDENTITY_LIMIT);
    const D small = _mm256_andnot_pd(tiny, at_most(POLYNOMIAL_LIMIT));
    const D reduced = _mm256_andnot_pd(at_most(TABLE_LIMIT), at_most(FOUR_PARTS));

    // The reduction x = n pi/2 + (a + lo), in three parts up to 25, in four above, where
    // hi + lo is renormalised.
    const half_pi::Multiple m = half_pi::nearest_multiple(x);
    D hi3, lo3, hi4_sum, lo4;
    half_pi::subtract_tail(m, hi3, lo3);
    half_pi::subtract_parts_3_and_4(m, hi4_sum, lo4);
    const D hi4 = _mm256_add_pd(hi4_sum, lo4);
    lo4 = sum_error(hi4_sum, lo4, hi4);
    const D three_parts = at_most(THREE_PARTS);
    const D reduced_hi = _mm256_blendv_pd(hi4, hi3, three_parts);
    const D reduced_lo = _mm256_blendv_pd(lo4, lo3, three_parts);
    const D odd = from_bits(_mm256_slli_epi64(bits(m.shifted), 63));  // sign bit set where n is odd

    // Below 0.787, a = x, lo = 0 and n = 0: the table's method with the sign of x.
    const D a = _mm256_blendv_pd(x, reduced_hi, reduced);
    const D lo = _mm256_and_pd(reduced_lo, reduced);
    const D cot = _mm256_and_pd(odd, reduced);
    const D negative = _mm256_cmp_pd(zero, a, _CMP_GT_OQ);
    const D hi_magnitude = magnitude(a);
    const D lo_signed = _mm256_blendv_pd(lo, _mm256_xor_pd(lo, splat(SIGN_BIT)), negative);
    const D sign_factor = _mm256_blendv_pd(one, splat(-1.0), negative);

    // The polynomial: |x| below 0.0608, and reduced remainders below it.
    const D x2 = _mm256_mul_pd(x, x);
    const D by_polynomial = _mm256_fmadd_pd(_mm256_mul_pd(x, x2), odd_polynomial(x2), x);
    const D a2 = _mm256_mul_pd(a, a);
    const D poly_part = _mm256_fmadd_pd(_mm256_mul_pd(a, a2), odd_polynomial(a2), lo);
    const D y = _mm256_add_pd(a, poly_part);
    const D reduced_polynomial = _mm256_blendv_pd(y, minus_reciprocal(y, sum_error(a, poly_part, y)), cot);

    // The table, at hi_magnitude between 0.0608 and 0.787; other lanes read row 0.
    const D in_table = _mm256_andnot_pd(_mm256_cmp_pd(hi_magnitude, splat(POLYNOMIAL_LIMIT), _CMP_LE_OQ), _mm256_cmp_pd(hi_magnitude, splat(TABLE_LIMIT), _CMP_LE_OQ));
    const __m128i row32 = _mm256_cvttpd_epi32(_mm256_fmadd_pd(hi_magnitude, splat(256.0), splat(-15.5)));
    const I rows = _mm256_and_si256(_mm256_cvtepi32_epi64(row32), bits(in_table));
    D point, tan_point, cot_point, tan_point_low;
    lookup_quads(TAN_TABLE, rows, point, tan_point, cot_point, tan_point_low);
    const D z = _mm256_add_pd(_mm256_sub_pd(hi_magnitude, point), lo_signed);
    const D z2 = _mm256_mul_pd(z, z);
    const D tan_offset = _mm256_fmadd_pd(_mm256_mul_pd(z, z2), _mm256_fmadd_pd(z2, splat(TABLE_CORRECTION_X5), splat(TABLE_CORRECTION_X3)), z);
    const D numerator = _mm256_mul_pd(_mm256_add_pd(tan_point, cot_point), tan_offset);
    const D by_tan = _mm256_mul_pd(_mm256_add_pd(_mm256_div_pd(numerator, _mm256_sub_pd(cot_point, tan_offset)), tan_point), sign_factor);
    const D by_cot = _mm256_mul_pd(_mm256_sub_pd(cot_point, _mm256_div_pd(numerator, _mm256_add_pd(tan_offset, tan_point))),
                                   _mm256_xor_pd(sign_factor, splat(SIGN_BIT)));
    const D by_table = _mm256_blendv_pd(by_tan, by_cot, cot);

    D result = _mm256_blendv_pd(by_table, reduced_polynomial, _mm256_andnot_pd(in_table, reduced));
    result = _mm256_blendv_pd(result, by_polynomial, small);
    return _mm256_blendv_pd(result, x, tiny);
}

}  // namespace

// Flattened: the lane function and the loop become one body without calls.
[[gnu::flatten]] void tan_kernel(double* dst, const double* x, std::size_t n) {
    map_unary(dst, x, n, 0.5, [](D v, D& slow) { return tan_lane(v, slow); }, [](double v) { return std::tan(v); });
}

}  // namespace vorpex::vecmath
