// Four-lane helpers shared by the FMA translation units of the math kernels: bit views,
// range masks, table gathers and the loops that run a lane function over a column and
// hand the lanes it cannot finish to the C library. Included only by those units.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace vorpex::vecmath::lanes {

using D = __m256d;
using I = __m256i;

inline I bits(D v) { return _mm256_castpd_si256(v); }
inline D from_bits(I v) { return _mm256_castsi256_pd(v); }
inline I splat_bits(std::uint64_t b) { return _mm256_set1_epi64x(static_cast<long long>(b)); }
inline D splat(double x) { return _mm256_set1_pd(x); }
inline D splat_of_bits(std::uint64_t b) { return from_bits(splat_bits(b)); }

// All bits set in the lanes whose bits, as signed 64-bit integers, lie in [lo, hi).
inline I in_range(I v, std::int64_t lo, std::int64_t hi) {
    const I above_lo = _mm256_cmpgt_epi64(v, _mm256_set1_epi64x(lo - 1));
    const I below_hi = _mm256_cmpgt_epi64(_mm256_set1_epi64x(hi), v);
    return _mm256_and_si256(above_lo, below_hi);
}

// (double)(int)(v >> 52), the shift arithmetic, for lanes whose v >> 52 fits an int.
// AVX2 has no 64-bit arithmetic shift: the high halves are shifted as 32-bit integers.
inline D exponent_field_to_double(I v) {
    const I high_halves = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(1, 3, 5, 7, 1, 3, 5, 7));
    return _mm256_cvtepi32_pd(_mm_srai_epi32(_mm256_castsi256_si128(high_halves), 20));
}

// The row indices of the four lanes, as integers. Table reads go through scalar loads:
// AVX2 gathers are slower than four loads on the processors this runs on.
inline void lane_indices(I index, std::uint64_t (&out)[4]) {
    _mm256_storeu_si256(reinterpret_cast<I*>(out), index);
}

// For a table of rows of two IEEE bit patterns, first and second of row index[k] in lane k.
inline void lookup_pairs(const std::uint64_t* table, I index, D& first, D& second) {
    std::uint64_t at[4];
    lane_indices(index, at);
    auto row = [table](std::uint64_t i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 2 * i)); };
    const I even = _mm256_set_m128i(row(at[2]), row(at[0]));
    const I odd = _mm256_set_m128i(row(at[3]), row(at[1]));
    first = from_bits(_mm256_unpacklo_epi64(even, odd));
    second = from_bits(_mm256_unpackhi_epi64(even, odd));
}

// For a table of rows of four IEEE bit patterns, the first three of row index[k] in lane k.
inline void lookup_triples(const std::uint64_t* table, I index, D& first, D& second, D& third) {
    std::uint64_t at[4];
    lane_indices(index, at);
    auto row = [table](std::uint64_t i) { return _mm256_loadu_pd(reinterpret_cast<const double*>(table + 4 * i)); };
    const D r0 = row(at[0]), r1 = row(at[1]), r2 = row(at[2]), r3 = row(at[3]);
    const D low01 = _mm256_unpacklo_pd(r0, r1);   // r0[0] r1[0] r0[2] r1[2]
    const D high01 = _mm256_unpackhi_pd(r0, r1);  // r0[1] r1[1] r0[3] r1[3]
    const D low23 = _mm256_unpacklo_pd(r2, r3);
    const D high23 = _mm256_unpackhi_pd(r2, r3);
    first = _mm256_permute2f128_pd(low01, low23, 0x20);
    second = _mm256_permute2f128_pd(high01, high23, 0x20);
    third = _mm256_permute2f128_pd(low01, low23, 0x31);
}

// For a table of rows of four IEEE bit patterns, all four of row index[k] in lane k.
inline void lookup_quads(const std::uint64_t* table, I index, D& first, D& second, D& third, D& fourth) {
    std::uint64_t at[4];
    lane_indices(index, at);
    auto row = [table](std::uint64_t i) { return _mm256_loadu_pd(reinterpret_cast<const double*>(table + 4 * i)); };
    const D r0 = row(at[0]), r1 = row(at[1]), r2 = row(at[2]), r3 = row(at[3]);
    const D low01 = _mm256_unpacklo_pd(r0, r1);   // r0[0] r1[0] r0[2] r1[2]
    const D high01 = _mm256_unpackhi_pd(r0, r1);  // r0[1] r1[1] r0[3] r1[3]
    const D low23 = _mm256_unpacklo_pd(r2, r3);
    const D high23 = _mm256_unpackhi_pd(r2, r3);
    first = _mm256_permute2f128_pd(low01, low23, 0x20);
    second = _mm256_permute2f128_pd(high01, high23, 0x20);
    third = _mm256_permute2f128_pd(low01, low23, 0x31);
    fourth = _mm256_permute2f128_pd(high01, high23, 0x31);
}

// dst[i] = f(x[i]). lane(v, slow) returns the four results and sets slow to all bits in
// the lanes it could not finish, which take scalar(x) instead. The tail of n % 4 elements
// runs through lane too, padded with filler, an input that stays on the fast path.
template <class Lane, class Scalar>
[[gnu::always_inline]] inline void map_unary(double* dst, const double* x, std::size_t n, double filler, Lane lane,
                                             Scalar scalar) {
    auto finish = [&](double* out, D v) {
        D slow;
        const D result = lane(v, slow);
        const int mask = _mm256_movemask_pd(slow);
        if (mask == 0) {
            _mm256_storeu_pd(out, result);
            return;
        }
        alignas(32) double in[4];
        _mm256_store_pd(in, v);  // out may be x's column: keep the inputs
        _mm256_storeu_pd(out, result);
        for (int k = 0; k < 4; ++k)
            if ((mask >> k) & 1) out[k] = scalar(in[k]);
    };
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) finish(dst + i, _mm256_loadu_pd(x + i));
    if (i < n) {
        double padded[4] = {filler, filler, filler, filler};
        for (std::size_t k = i; k < n; ++k) padded[k - i] = x[k];
        finish(padded, _mm256_loadu_pd(padded));
        for (std::size_t k = i; k < n; ++k) dst[k] = padded[k - i];
    }
}

// dst[i] = f(x[i], y[i]), as map_unary with two inputs.
template <class Lane, class Scalar>
[[gnu::always_inline]] inline void map_binary(double* dst, const double* x, const double* y, std::size_t n,
                                              double x_filler, double y_filler, Lane lane, Scalar scalar) {
    auto finish = [&](double* out, D a, D b) {
        D slow;
        const D result = lane(a, b, slow);
        const int mask = _mm256_movemask_pd(slow);
        if (mask == 0) {
            _mm256_storeu_pd(out, result);
            return;
        }
        alignas(32) double in_a[4], in_b[4];
        _mm256_store_pd(in_a, a);
        _mm256_store_pd(in_b, b);
        _mm256_storeu_pd(out, result);
        for (int k = 0; k < 4; ++k)
            if ((mask >> k) & 1) out[k] = scalar(in_a[k], in_b[k]);
    };
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) finish(dst + i, _mm256_loadu_pd(x + i), _mm256_loadu_pd(y + i));
    if (i < n) {
        double pa[4] = {x_filler, x_filler, x_filler, x_filler};
        double pb[4] = {y_filler, y_filler, y_filler, y_filler};
        for (std::size_t k = i; k < n; ++k) {
            pa[k - i] = x[k];
            pb[k - i] = y[k];
        }
        finish(pa, _mm256_loadu_pd(pa), _mm256_loadu_pd(pb));
        for (std::size_t k = i; k < n; ++k) dst[k] = pa[k - i];
    }
}

}  // namespace vorpex::vecmath::lanes
