// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2001-2022 Free Software Foundation, Inc. (the IBM Accurate
// Mathematical Library, written by International Business Machines Corp., in glibc 2.36)
// SPDX-FileCopyrightText: 2026 the zelvar developers
// The LGPL's text: COPYING.LGPL, beside this file.
// pi/2 in the splits the C library's kernels use, and the reduction x = n pi/2 + r that its
// sin, cos and tan share (the IBM accurate library's, glibc 2.36). Included by the kernels
// of lgpl/, in their tier's namespace.
#pragma once

#include "simd/lanes.hpp"

#if ZELVAR_LANES_FMA
namespace vorpex::ZELVAR_TIER_NAMESPACE::vecmath::half_pi {

using namespace lanes;

// pi/2 as the double nearest it plus that double's error, rounded: the two-part pi/2 of
// sin's and cos's second range, atan, asin and acos.
constexpr Constant HIGH{0x3FF921FB54442D18};
constexpr Constant LOW{0x3C91A62633145C07};

// The reduction's pi/2 = PART1 + PART2 + PART3 + PART4, the first three cut to at most 27
// significant bits; TAIL is PART3 + PART4 rounded, tan's third part below 25.
constexpr Constant PART1{0x3FF921FB58000000};
constexpr Constant PART2{0xBE4DDE973C000000};
constexpr Constant PART3{0xBC8CB3B398000000};
constexpr Constant PART4{0xBACD747F23E32ED7};
constexpr Constant TAIL{0xBC8CB3B399D747F2};

constexpr Constant TWO_OVER_PI{0x3FE45F306DC9C883};
constexpr Constant ROUND_TO_INTEGER{0x4338000000000000};  // 1.5 * 2^52

// x less the first two parts of n pi/2, n = round(x * 2/pi).
template <class D>
struct Multiple {
    D shifted;  // x * 2/pi + 1.5 * 2^52, in one fused step: n in the low bits of its pattern
    D n;        // n as a double
    D rest;     // x - n PART1 - n PART2, one fused step each
};

template <class D>
ZELVAR_LANES_INLINE Multiple<D> nearest_multiple(D x) {
    const D shifted = fmadd(x, splat<D>(TWO_OVER_PI), splat<D>(ROUND_TO_INTEGER));
    const D n = sub(shifted, splat<D>(ROUND_TO_INTEGER));
    const D rest = fnmadd(n, splat<D>(PART2), fnmadd(n, splat<D>(PART1), x));
    return {shifted, n, rest};
}

// hi + lo = rest - n PART3 - n PART4: the four-part reduction of sin and cos below
// 105414350 and of tan below 1e8 (tan renormalises hi + lo after). lo collects the
// rounding errors of both steps.
template <class D>
ZELVAR_LANES_INLINE void subtract_parts_3_and_4(const Multiple<D>& m, D& hi, D& lo) {
    const D part3 = splat<D>(PART3);
    const D part4 = splat<D>(PART4);
    const D after_three = fnmadd(m.n, part3, m.rest);
    const D lo_three = fnmadd(part3, m.n, sub(m.rest, after_three));
    hi = fnmadd(m.n, part4, after_three);
    lo = add(lo_three, fnmadd(m.n, part4, sub(after_three, hi)));
}

// hi + lo = rest - n TAIL, lo the step's rounding error: tan's three-part reduction below 25.
template <class D>
ZELVAR_LANES_INLINE void subtract_tail(const Multiple<D>& m, D& hi, D& lo) {
    const D tail = splat<D>(TAIL);
    hi = fnmadd(m.n, tail, m.rest);
    lo = fnmadd(m.n, tail, sub(m.rest, hi));
}

}  // namespace vorpex::ZELVAR_TIER_NAMESPACE::vecmath::half_pi
#endif
