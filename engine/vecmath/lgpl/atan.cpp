// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2001-2022 Free Software Foundation, Inc. (the IBM Accurate
// Mathematical Library, written by International Business Machines Corp., in glibc 2.36)
// SPDX-FileCopyrightText: 2026 the zelvar developers
// The LGPL's text: COPYING.LGPL, beside this file.
// atan over any lane type: the C library's algorithm (the IBM accurate library's, glibc 2.36) with
// its operations in its order, fused where its FMA build fuses. Compiled per tier with FMA. By
// |x|: x itself below 1.29e-8; an odd polynomial below 1/16; a table of 241 points with a
// polynomial in |x| - c below 1; the same in 1/|x| below 16 and a polynomial in 1/|x|
// below 5.8e15, both from pi/2; +-pi/2 beyond. Only NaN takes the C library's call.
#include <cmath>
#include <cstdint>

#include "vecmath/kernels.hpp"
#include "simd/lanes.hpp"
#include "half_pi.hpp"

namespace vorpex::ZELVAR_TIER_NAMESPACE::vecmath {
#if ZELVAR_LANES_FMA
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

template <class D>
ZELVAR_LANES_INLINE D odd_polynomial(D v2) { return horner(v2, POLY); }

template <class D>
ZELVAR_LANES_INLINE D atan_lane(D x, MaskOf<D>& slow) {
    using I = IntOf<D>;
    const D sign = splat<D>(SIGN_BIT);
    const D u = magnitude(x);
    const D one = splat<D>(1.0);
    const D half_pi_high = splat<D>(half_pi::HIGH);
    const D half_pi_low = splat<D>(half_pi::LOW);
    auto below = [u](Constant bound) { return compare<Compare::Less>(u, splat<D>(bound)); };
    slow = compare<Compare::Unordered>(x, x);
    const MaskOf<D> inverse = compare<Compare::GreaterEqual>(u, one);
    const MaskOf<D> tiny = below(TINY);
    const MaskOf<D> polynomial = bit_andnot(tiny, below(TABLE_START));
    const MaskOf<D> table = bit_andnot(below(TABLE_START), below(INVERSE_POLYNOMIAL));
    const MaskOf<D> inverse_polynomial = bit_andnot(below(INVERSE_POLYNOMIAL), below(HALF_PI_LIMIT));
    const MaskOf<D> beyond = compare<Compare::GreaterEqual>(u, splat<D>(HALF_PI_LIMIT));

    // w = 1/u with its residual r = (1 - u*w) exactly rounded in two steps, for u >= 1.
    const D w = div(one, blend(one, u, inverse));
    const D uw = mul(u, w);
    const D uw_error = fmsub(u, w, uw);
    const D r = sub(sub(one, uw), uw_error);

    // The table, at v = u below 1 and v = 1/u above; other lanes read row 0.
    const D v = blend(u, w, inverse);
    const D shift = splat<D>(0x1p52);
    const I rounded = bits(fmadd(v, splat<D>(256.0), shift));
    const I row = keep_where(table, sub64(bit_and(rounded, splat_bits<I>(0xFFFFFFFF)), splat_bits<I>(16)));
    D c0, c1, c2, c3, c4, c5, c6, pad;
    lookup_quads(ATAN_TABLE, 8, row, c0, c1, c2, c3);
    lookup_quads(ATAN_TABLE + 4, 8, row, c4, c5, c6, pad);
    const D z0 = sub(v, c0);
    const D z = blend(z0, fmadd(r, w, z0), inverse);
    D p = fmadd(z, c6, c5);
    p = fmadd(z, p, c4);
    p = fmadd(z, p, c3);
    p = fmadd(z, p, c2);
    const D by_table = fmadd(p, z, c1);
    const D by_inverse_table = add(sub(half_pi_high, c1), fnmadd(p, z, half_pi_low));

    // The odd polynomial, at x below 1/16 and at 1/u above 16.
    const D x2 = mul(x, x);
    const D w2 = mul(w, w);
    const D q = odd_polynomial(blend(x2, w2, inverse));
    const D by_polynomial = fmadd(mul(x, x2), q, x);
    const D half_pi_minus_w = sub(half_pi_high, w);
    D by_inverse = sub(sub(half_pi_high, half_pi_minus_w), w);
    by_inverse = add(by_inverse, half_pi_low);
    by_inverse = sub(by_inverse, mul(r, w));
    by_inverse = sub(by_inverse, mul(mul(w, w2), q));
    by_inverse = add(by_inverse, half_pi_minus_w);

    D abs_atan = blend(by_table, by_inverse_table, inverse);
    abs_atan = blend(abs_atan, by_inverse, inverse_polynomial);
    abs_atan = blend(abs_atan, half_pi_high, beyond);
    const D with_sign = bit_or(magnitude(abs_atan), bit_and(x, sign));
    D result = blend(with_sign, by_polynomial, polynomial);
    return blend(result, x, tiny);
}

}  // namespace

// Flattened: the lane function and the loop become one body without calls.
template <std::size_t Lanes>
[[gnu::flatten]] void atan_kernel(double* dst, const double* x, std::size_t n) {
    using D = Vector<Lanes>;
    using M = MaskOf<D>;
    map_unary<D>(dst, x, n, 0.5, [](D v, M& slow) ZELVAR_LANES_LAMBDA_INLINE { return atan_lane(v, slow); },
                 [](double v) { return std::atan(v); });
}

VECMATH_UNARY_KERNEL_WIDTHS(atan)

#endif
}  // namespace vorpex::ZELVAR_TIER_NAMESPACE::vecmath
