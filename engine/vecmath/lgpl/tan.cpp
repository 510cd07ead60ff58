// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2001-2022 Free Software Foundation, Inc. (the IBM Accurate
// Mathematical Library, written by International Business Machines Corp., in glibc 2.36)
// SPDX-FileCopyrightText: 2026 the zelvar developers
// The LGPL's text: COPYING.LGPL, beside this file.
// tan over any lane type: the C library's algorithm (the IBM accurate library's, glibc 2.36) with
// its operations in its order, fused where its FMA build fuses. Compiled per tier with FMA. By |x|:
// x itself below 1.259e-8; an odd polynomial below 0.0608; a table of 186 points with a
// rational correction below 0.787; beyond, x reduced by multiples of pi/2 (in three parts
// below 25, in four with a renormalisation below 1e8) and the same two methods on the
// remainder, as tan or as -cot by the quadrant. Larger |x|, infinities and NaN take the
// C library's call.
#include <cmath>
#include <cstdint>

#include "vecmath/kernels.hpp"
#include "simd/lanes.hpp"
#include "half_pi.hpp"

namespace vorpex::ZELVAR_TIER_NAMESPACE::vecmath {
#if ZELVAR_LANES_FMA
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

template <class D>
ZELVAR_LANES_INLINE D odd_polynomial(D v2) { return horner(v2, POLY); }

// The rounding error e of s = a + b, so that s + e = a + b exactly: the smaller magnitude
// added to the larger minus s.
template <class D>
ZELVAR_LANES_INLINE D sum_error(D a, D b, D s) {
    const MaskOf<D> a_larger = compare<Compare::Greater>(magnitude(a), magnitude(b));
    const D big = blend(b, a, a_larger);
    const D small = blend(a, b, a_larger);
    return add(sub(big, s), small);
}

// -1/(b + db) in double-length arithmetic, rounded as the C library rounds it.
template <class D>
ZELVAR_LANES_INLINE D minus_reciprocal(D b, D db) {
    const D one = splat<D>(1.0);
    const D q = div(one, b);
    const D product = mul(q, b);
    const D product_error = fmsub(q, b, product);
    const D numerator = add(sub(sub(one, product), product_error), zeros<D>());
    const D q_low = div(fnmadd(db, q, numerator), b);
    const D sum = add(q, q_low);
    const D sum_low = add(sub(q, sum), q_low);
    return bit_xor(add(sum_low, sum), splat<D>(SIGN_BIT));
}

template <class D>
ZELVAR_LANES_INLINE D tan_lane(D x, MaskOf<D>& slow) {
    using I = IntOf<D>;
    const D zero = zeros<D>();
    const D one = splat<D>(1.0);
    const D w = magnitude(x);
    auto at_most = [w](Constant bound) { return compare<Compare::LessEqual>(w, splat<D>(bound)); };
    slow = compare<Compare::NotLessEqual>(w, splat<D>(FOUR_PARTS));  // also NaN
    const MaskOf<D> tiny = at_most(IDENTITY_LIMIT);
    const MaskOf<D> small = bit_andnot(tiny, at_most(POLYNOMIAL_LIMIT));
    const MaskOf<D> reduced = bit_andnot(at_most(TABLE_LIMIT), at_most(FOUR_PARTS));

    // The reduction x = n pi/2 + (a + lo), in three parts up to 25, in four above, where
    // hi + lo is renormalised.
    const auto m = half_pi::nearest_multiple(x);
    D hi3, lo3, hi4_sum, lo4;
    half_pi::subtract_tail(m, hi3, lo3);
    half_pi::subtract_parts_3_and_4(m, hi4_sum, lo4);
    const D hi4 = add(hi4_sum, lo4);
    lo4 = sum_error(hi4_sum, lo4, hi4);
    const MaskOf<D> three_parts = at_most(THREE_PARTS);
    const D reduced_hi = blend(hi4, hi3, three_parts);
    const D reduced_lo = blend(lo4, lo3, three_parts);
    const MaskOf<D> odd = equal64(bit_and(bits(m.shifted), splat_bits<I>(1)), splat_bits<I>(1));  // n odd

    // Below 0.787, a = x, lo = 0 and n = 0: the table's method with the sign of x.
    const D a = blend(x, reduced_hi, reduced);
    const D lo = keep_where(reduced, reduced_lo);
    const MaskOf<D> cot = bit_and(odd, reduced);
    const MaskOf<D> negative = compare<Compare::Greater>(zero, a);
    const D hi_magnitude = magnitude(a);
    const D lo_signed = blend(lo, bit_xor(lo, splat<D>(SIGN_BIT)), negative);
    const D sign_factor = blend(one, splat<D>(-1.0), negative);

    // The polynomial: |x| below 0.0608, and reduced remainders below it.
    const D x2 = mul(x, x);
    const D by_polynomial = fmadd(mul(x, x2), odd_polynomial(x2), x);
    const D a2 = mul(a, a);
    const D poly_part = fmadd(mul(a, a2), odd_polynomial(a2), lo);
    const D y = add(a, poly_part);
    const D reduced_polynomial = blend(y, minus_reciprocal(y, sum_error(a, poly_part, y)), cot);

    // The table, at hi_magnitude between 0.0608 and 0.787; other lanes read row 0.
    const MaskOf<D> in_table = bit_andnot(compare<Compare::LessEqual>(hi_magnitude, splat<D>(POLYNOMIAL_LIMIT)),
                                  compare<Compare::LessEqual>(hi_magnitude, splat<D>(TABLE_LIMIT)));
    const I rows = keep_where(in_table, truncate_small(fmadd(hi_magnitude, splat<D>(256.0), splat<D>(-15.5))));
    D point, tan_point, cot_point, tan_point_low;
    lookup_quads(TAN_TABLE, 4, rows, point, tan_point, cot_point, tan_point_low);
    const D z = add(sub(hi_magnitude, point), lo_signed);
    const D z2 = mul(z, z);
    const D tan_offset = fmadd(mul(z, z2), fmadd(z2, splat<D>(TABLE_CORRECTION_X5), splat<D>(TABLE_CORRECTION_X3)), z);
    const D numerator = mul(add(tan_point, cot_point), tan_offset);
    const D by_tan = mul(add(div(numerator, sub(cot_point, tan_offset)), tan_point), sign_factor);
    const D by_cot = mul(sub(cot_point, div(numerator, add(tan_offset, tan_point))),
                                   bit_xor(sign_factor, splat<D>(SIGN_BIT)));
    const D by_table = blend(by_tan, by_cot, cot);

    D result = blend(by_table, reduced_polynomial, bit_andnot(in_table, reduced));
    result = blend(result, by_polynomial, small);
    return blend(result, x, tiny);
}

}  // namespace

// Flattened: the lane function and the loop become one body without calls.
template <std::size_t Lanes>
[[gnu::flatten]] void tan_kernel(double* dst, const double* x, std::size_t n) {
    using D = Vector<Lanes>;
    using M = MaskOf<D>;
    map_unary<D>(dst, x, n, 0.5, [](D v, M& slow) ZELVAR_LANES_LAMBDA_INLINE { return tan_lane(v, slow); },
                 [](double v) { return std::tan(v); });
}

VECMATH_UNARY_KERNEL_WIDTHS(tan)

#endif
}  // namespace vorpex::ZELVAR_TIER_NAMESPACE::vecmath
