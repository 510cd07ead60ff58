// SPDX-License-Identifier: BSD-3-Clause
// Four-lane helpers shared by the FMA translation units of the math kernels: bit views,
// named constants, range masks, table gathers and the loops that run a lane function over
// a column and hand the lanes it cannot finish to the C library. Included only by those
// units.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

// Every helper and lane function is inlined into its kernel's loop: a call per vector
// would pass the vectors through memory.
#define VECMATH_INLINE [[gnu::always_inline]] inline

namespace vorpex::vecmath::lanes {

using D = __m256d;
using I = __m256i;

VECMATH_INLINE I bits(D v) { return _mm256_castpd_si256(v); }
VECMATH_INLINE D from_bits(I v) { return _mm256_castsi256_pd(v); }
// An integer mask or count in every lane.
VECMATH_INLINE I splat_bits(std::uint64_t b) { return _mm256_set1_epi64x(static_cast<long long>(b)); }
// An exact literal (1.0, 0.5, 2^52, ...) in every lane.
VECMATH_INLINE D splat(double x) { return _mm256_set1_pd(x); }

// Every named constant of the kernels: a double given by its IEEE bit pattern, the form
// in which the methods publish them (a decimal would round). Only the big tables stay
// arrays of patterns. A constant expression, so no code runs before main: the module
// checks the processor before any AVX code runs.
struct Constant {
    std::uint64_t bits;
};

// c in every lane, as a double or, for the comparisons of bounds on bits, as its pattern.
VECMATH_INLINE D splat(Constant c) { return from_bits(splat_bits(c.bits)); }
VECMATH_INLINE I splat_bits(Constant c) { return splat_bits(c.bits); }

constexpr Constant SIGN_BIT{0x8000000000000000};  // -0.0

VECMATH_INLINE D magnitude(D v) { return _mm256_andnot_pd(splat(SIGN_BIT), v); }

// All bits set in the lanes whose bits, as signed 64-bit integers, lie in [lo, hi): for
// the non-negative bounds used, the lanes whose double lies in [lo, hi), or NaN beyond.
VECMATH_INLINE I in_range(I v, Constant lo, Constant hi) {
    const I above_lo = _mm256_cmpgt_epi64(v, _mm256_set1_epi64x(static_cast<std::int64_t>(lo.bits) - 1));
    const I below_hi = _mm256_cmpgt_epi64(splat_bits(hi), v);
    return _mm256_and_si256(above_lo, below_hi);
}

// (double)(int)(v >> 52), the shift arithmetic, for lanes whose v >> 52 fits an int.
// AVX2 has no 64-bit arithmetic shift: the high halves are shifted as 32-bit integers.
VECMATH_INLINE D exponent_field_to_double(I v) {
    const I high_halves = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(1, 3, 5, 7, 1, 3, 5, 7));
    return _mm256_cvtepi32_pd(_mm_srai_epi32(_mm256_castsi256_si128(high_halves), 20));
}

// c[0] v^(N-1) + ... + c[N-1] by Horner's rule, one fused step a coefficient (the
// library's order).
template <std::size_t N>
VECMATH_INLINE D horner(D v, const Constant (&c)[N]) {
    D p = splat(c[0]);
    for (std::size_t k = 1; k < N; ++k) p = _mm256_fmadd_pd(v, p, splat(c[k]));
    return p;
}

// The row indices of the four lanes, as integers. Table reads go through scalar loads:
// AVX2 gathers are slower than four loads on the processors this runs on.
VECMATH_INLINE void lane_indices(I index, std::uint64_t (&out)[4]) {
    _mm256_storeu_si256(reinterpret_cast<I*>(out), index);
}

// For a table of rows of two IEEE bit patterns, first and second of row index[k] in lane k.
VECMATH_INLINE void lookup_pairs(const std::uint64_t* table, I index, D& first, D& second) {
    std::uint64_t at[4];
    lane_indices(index, at);
    auto row = [table](std::uint64_t i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 2 * i)); };
    const I even = _mm256_set_m128i(row(at[2]), row(at[0]));
    const I odd = _mm256_set_m128i(row(at[3]), row(at[1]));
    first = from_bits(_mm256_unpacklo_epi64(even, odd));
    second = from_bits(_mm256_unpackhi_epi64(even, odd));
}

// The four doubles at each of rows[0..3] (one pointer a lane), transposed: first holds
// rows[k][0] in lane k, second rows[k][1], and so on.
VECMATH_INLINE void transpose_rows(const std::uint64_t* const (&rows)[4], D& first, D& second, D& third, D& fourth) {
    auto row = [](const std::uint64_t* p) { return _mm256_loadu_pd(reinterpret_cast<const double*>(p)); };
    const D r0 = row(rows[0]), r1 = row(rows[1]), r2 = row(rows[2]), r3 = row(rows[3]);
    const D low01 = _mm256_unpacklo_pd(r0, r1);   // r0[0] r1[0] r0[2] r1[2]
    const D high01 = _mm256_unpackhi_pd(r0, r1);  // r0[1] r1[1] r0[3] r1[3]
    const D low23 = _mm256_unpacklo_pd(r2, r3);
    const D high23 = _mm256_unpackhi_pd(r2, r3);
    first = _mm256_permute2f128_pd(low01, low23, 0x20);
    second = _mm256_permute2f128_pd(high01, high23, 0x20);
    third = _mm256_permute2f128_pd(low01, low23, 0x31);
    fourth = _mm256_permute2f128_pd(high01, high23, 0x31);
}

// For a table of rows of four IEEE bit patterns, all four of row index[k] in lane k.
VECMATH_INLINE void lookup_quads(const std::uint64_t* table, I index, D& first, D& second, D& third, D& fourth) {
    std::uint64_t at[4];
    lane_indices(index, at);
    const std::uint64_t* const rows[4] = {table + 4 * at[0], table + 4 * at[1], table + 4 * at[2], table + 4 * at[3]};
    transpose_rows(rows, first, second, third, fourth);
}

// Elements are taken in spans; the lanes a lane function cannot finish are noted with
// their inputs (dst may be an input's column) and get the C library's call after the
// span's vector loop, which so keeps its constants in registers across no call.
constexpr std::size_t SPAN = 512;

// dst[i] = f(x[i]). lane(v, slow) returns the four results and sets slow to all bits in
// the lanes it could not finish, which take scalar(x) instead. The tail of n % 4 elements
// runs through lane too, padded with filler, an input that stays on the fast path.
template <class Lane, class Scalar>
VECMATH_INLINE void map_unary(double* dst, const double* x, std::size_t n, double filler, Lane lane, Scalar scalar) {
    for (std::size_t base = 0; base < n; base += SPAN) {
        const std::size_t end = n - base < SPAN ? n : base + SPAN;
        std::size_t where[SPAN];
        double saved[SPAN];
        std::size_t pending = 0;
        auto run = [&](double* out, D v, std::size_t first) {
            D slow;
            _mm256_storeu_pd(out, lane(v, slow));
            const int mask = _mm256_movemask_pd(slow);
            if (mask == 0) [[likely]] return;
            alignas(32) double in[4];
            _mm256_store_pd(in, v);
            for (int k = 0; k < 4; ++k)
                if ((mask >> k) & 1) {
                    where[pending] = first + k;
                    saved[pending++] = in[k];
                }
        };
        std::size_t i = base;
        for (; i + 4 <= end; i += 4) run(dst + i, _mm256_loadu_pd(x + i), i);
        if (i < end) {
            double padded[4] = {filler, filler, filler, filler};
            for (std::size_t k = i; k < end; ++k) padded[k - i] = x[k];
            double out[4];
            run(out, _mm256_loadu_pd(padded), i);
            for (std::size_t k = i; k < end; ++k) dst[k] = out[k - i];
        }
        for (std::size_t p = 0; p < pending; ++p)
            dst[where[p]] = scalar(saved[p]);
    }
}

// dst[i] = f(x[i], y[i]), as map_unary with two inputs.
template <class Lane, class Scalar>
VECMATH_INLINE void map_binary(double* dst, const double* x, const double* y, std::size_t n, double x_filler,
                               double y_filler, Lane lane, Scalar scalar) {
    for (std::size_t base = 0; base < n; base += SPAN) {
        const std::size_t end = n - base < SPAN ? n : base + SPAN;
        std::size_t where[SPAN];
        double saved_x[SPAN], saved_y[SPAN];
        std::size_t pending = 0;
        auto run = [&](double* out, D a, D b, std::size_t first) {
            D slow;
            _mm256_storeu_pd(out, lane(a, b, slow));
            const int mask = _mm256_movemask_pd(slow);
            if (mask == 0) [[likely]] return;
            alignas(32) double in_a[4], in_b[4];
            _mm256_store_pd(in_a, a);
            _mm256_store_pd(in_b, b);
            for (int k = 0; k < 4; ++k)
                if ((mask >> k) & 1) {
                    where[pending] = first + k;
                    saved_x[pending] = in_a[k];
                    saved_y[pending++] = in_b[k];
                }
        };
        std::size_t i = base;
        for (; i + 4 <= end; i += 4) run(dst + i, _mm256_loadu_pd(x + i), _mm256_loadu_pd(y + i), i);
        if (i < end) {
            double pa[4] = {x_filler, x_filler, x_filler, x_filler};
            double pb[4] = {y_filler, y_filler, y_filler, y_filler};
            for (std::size_t k = i; k < end; ++k) {
                pa[k - i] = x[k];
                pb[k - i] = y[k];
            }
            double out[4];
            run(out, _mm256_loadu_pd(pa), _mm256_loadu_pd(pb), i);
            for (std::size_t k = i; k < end; ++k) dst[k] = out[k - i];
        }
        for (std::size_t p = 0; p < pending; ++p)
            dst[where[p]] = scalar(saved_x[p], saved_y[p]);
    }
}

}  // namespace vorpex::vecmath::lanes
