// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2001-2022 Free Software Foundation, Inc. (the IBM Accurate
// Mathematical Library, written by International Business Machines Corp., in glibc 2.36)
// SPDX-FileCopyrightText: 2026 the zelvar developers
// The LGPL's text: COPYING.LGPL, beside this file.
// pi/2 in the splits the C library's kernels use, and the reduction x = n pi/2 + r that its
// sin, cos and tan share (the IBM accurate library's, glibc 2.36). Included by the FMA units
// of lgpl/.
#pragma once

#include "vecmath/lanes.hpp"

namespace vorpex::vecmath::half_pi {

using lanes::Constant;
using lanes::D;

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
struct Multiple {
    D shifted;  // x * 2/pi + 1.5 * 2^52, in one fused step: n in the low bits of its pattern
    D n;        // n as a double
    D rest;     // x - n PART1 - n PART2, one fused step each
};

VECMATH_INLINE Multiple nearest_multiple(D x) {
    const D shifted = _mm256_fmadd_pd(x, lanes::splat(TWO_OVER_PI), lanes::splat(ROUND_TO_INTEGER));
    const D n = _mm256_sub_pd(shifted, lanes::splat(ROUND_TO_INTEGER));
    const D rest = _mm256_fnmadd_pd(n, lanes::splat(PART2), _mm256_fnmadd_pd(n, lanes::splat(PART1), x));
    return {shifted, n, rest};
}

// hi + lo = rest - n PART3 - n PART4: the four-part reduction of sin and cos below
// 105414350 and of tan below 1e8 (tan renormalises hi + lo after). lo collects the
// rounding errors of both steps.
VECMATH_INLINE void subtract_parts_3_and_4(const Multiple& m, D& hi, D& lo) {
    const D part3 = lanes::splat(PART3);
    const D part4 = lanes::splat(PART4);
    const D after_three = _mm256_fnmadd_pd(m.n, part3, m.rest);
    const D lo_three = _mm256_fnmadd_pd(part3, m.n, _mm256_sub_pd(m.rest, after_three));
    hi = _mm256_fnmadd_pd(m.n, part4, after_three);
    lo = _mm256_add_pd(lo_three, _mm256_fnmadd_pd(m.n, part4, _mm256_sub_pd(after_three, hi)));
}

// hi + lo = rest - n TAIL, lo the step's rounding error: tan's three-part reduction below 25.
VECMATH_INLINE void subtract_tail(const Multiple& m, D& hi, D& lo) {
    const D tail = lanes::splat(TAIL);
    hi = _mm256_fnmadd_pd(m.n, tail, m.rest);
    lo = _mm256_fnmadd_pd(m.n, tail, _mm256_sub_pd(m.rest, hi));
}

}  // namespace vorpex::vecmath::half_pi
