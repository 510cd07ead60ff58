// The four-lane vectors of the lane layer (lanes.hpp): D4, I4 and their mask M4, in
// ymm registers, for the tiers with AVX2 and FMA. Masks are vectors, all bits set in a
// lane that is on. Included by lanes.hpp only.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace vorpex::ZELVAR_TIER_NAMESPACE::lanes {

using D4 = __m256d;
using I4 = __m256i;
struct M4 {
    __m256i v;
    static constexpr unsigned LANES = 4;
};

ZELVAR_LANES_INLINE I4 bits(D4 v) { return _mm256_castpd_si256(v); }
ZELVAR_LANES_INLINE D4 from_bits(I4 v) { return _mm256_castsi256_pd(v); }

ZELVAR_LANES_INLINE D4 load(const double* p, D4) { return _mm256_loadu_pd(p); }
ZELVAR_LANES_INLINE void store(double* p, D4 v) { _mm256_storeu_pd(p, v); }
ZELVAR_LANES_INLINE I4 load_bits(const void* p, I4) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
ZELVAR_LANES_INLINE void store_bits(void* p, I4 v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
ZELVAR_LANES_INLINE I4 broadcast_bits(std::uint64_t b, I4) { return _mm256_set1_epi64x(static_cast<long long>(b)); }

ZELVAR_LANES_INLINE D4 add(D4 a, D4 b) { return _mm256_add_pd(a, b); }
ZELVAR_LANES_INLINE D4 sub(D4 a, D4 b) { return _mm256_sub_pd(a, b); }
ZELVAR_LANES_INLINE D4 mul(D4 a, D4 b) { return _mm256_mul_pd(a, b); }
ZELVAR_LANES_INLINE D4 div(D4 a, D4 b) { return _mm256_div_pd(a, b); }
ZELVAR_LANES_INLINE D4 sqrt(D4 v) { return _mm256_sqrt_pd(v); }
// The fused steps: a*b + c, a*b - c and c - a*b, each rounded once.
ZELVAR_LANES_INLINE D4 fmadd(D4 a, D4 b, D4 c) { return _mm256_fmadd_pd(a, b, c); }
ZELVAR_LANES_INLINE D4 fmsub(D4 a, D4 b, D4 c) { return _mm256_fmsub_pd(a, b, c); }
ZELVAR_LANES_INLINE D4 fnmadd(D4 a, D4 b, D4 c) { return _mm256_fnmadd_pd(a, b, c); }

ZELVAR_LANES_INLINE D4 bit_and(D4 a, D4 b) { return _mm256_and_pd(a, b); }
ZELVAR_LANES_INLINE D4 bit_andnot(D4 a, D4 b) { return _mm256_andnot_pd(a, b); }  // ~a & b
ZELVAR_LANES_INLINE D4 bit_or(D4 a, D4 b) { return _mm256_or_pd(a, b); }
ZELVAR_LANES_INLINE D4 bit_xor(D4 a, D4 b) { return _mm256_xor_pd(a, b); }
ZELVAR_LANES_INLINE I4 bit_and(I4 a, I4 b) { return _mm256_and_si256(a, b); }
ZELVAR_LANES_INLINE I4 bit_andnot(I4 a, I4 b) { return _mm256_andnot_si256(a, b); }
ZELVAR_LANES_INLINE I4 bit_or(I4 a, I4 b) { return _mm256_or_si256(a, b); }
ZELVAR_LANES_INLINE I4 bit_xor(I4 a, I4 b) { return _mm256_xor_si256(a, b); }

ZELVAR_LANES_INLINE M4 bit_and(M4 a, M4 b) { return {_mm256_and_si256(a.v, b.v)}; }
ZELVAR_LANES_INLINE M4 bit_andnot(M4 a, M4 b) { return {_mm256_andnot_si256(a.v, b.v)}; }
ZELVAR_LANES_INLINE M4 bit_or(M4 a, M4 b) { return {_mm256_or_si256(a.v, b.v)}; }
ZELVAR_LANES_INLINE M4 bit_xor(M4 a, M4 b) { return {_mm256_xor_si256(a.v, b.v)}; }
ZELVAR_LANES_INLINE M4 bit_not(M4 m) { return {_mm256_xor_si256(m.v, _mm256_set1_epi32(-1))}; }
ZELVAR_LANES_INLINE unsigned mask_bits(M4 m) {
    return static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(m.v)));
}
ZELVAR_LANES_INLINE bool none(M4 m) { return _mm256_testz_si256(m.v, m.v) != 0; }
// The lanes below count (at most 4) on.
ZELVAR_LANES_INLINE M4 lanes_below(std::size_t count, D4) {
    return {_mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(count)), _mm256_setr_epi64x(0, 1, 2, 3))};
}

// mask ? b : a, lane by lane.
ZELVAR_LANES_INLINE D4 blend(D4 a, D4 b, M4 m) { return _mm256_blendv_pd(a, b, _mm256_castsi256_pd(m.v)); }
ZELVAR_LANES_INLINE I4 blend(I4 a, I4 b, M4 m) { return _mm256_blendv_epi8(a, b, m.v); }
ZELVAR_LANES_INLINE M4 blend(M4 a, M4 b, M4 m) { return {_mm256_blendv_epi8(a.v, b.v, m.v)}; }
// v where the lane is on, +0.0 (all bits clear) elsewhere.
ZELVAR_LANES_INLINE D4 keep_where(M4 m, D4 v) { return _mm256_and_pd(_mm256_castsi256_pd(m.v), v); }
ZELVAR_LANES_INLINE I4 keep_where(M4 m, I4 v) { return _mm256_and_si256(m.v, v); }

template <Compare C>
ZELVAR_LANES_INLINE M4 compare(D4 a, D4 b) {
    return {bits(_mm256_cmp_pd(a, b, predicate_of(C)))};
}

ZELVAR_LANES_INLINE I4 add64(I4 a, I4 b) { return _mm256_add_epi64(a, b); }
ZELVAR_LANES_INLINE I4 sub64(I4 a, I4 b) { return _mm256_sub_epi64(a, b); }
ZELVAR_LANES_INLINE I4 shift_right(I4 v, int count) { return _mm256_srli_epi64(v, count); }  // logical
ZELVAR_LANES_INLINE I4 shift_left(I4 v, int count) { return _mm256_slli_epi64(v, count); }
// The lanes where a > b as signed 64-bit integers, and where a == b.
ZELVAR_LANES_INLINE M4 greater64(I4 a, I4 b) { return {_mm256_cmpgt_epi64(a, b)}; }
ZELVAR_LANES_INLINE M4 equal64(I4 a, I4 b) { return {_mm256_cmpeq_epi64(a, b)}; }

// Of each 64-bit lane's two 32-bit halves, each taken apart: the signed maximum and
// the unsigned minimum.
ZELVAR_LANES_INLINE I4 max_i32(I4 a, I4 b) { return _mm256_max_epi32(a, b); }
ZELVAR_LANES_INLINE I4 min_u32(I4 a, I4 b) { return _mm256_min_epu32(a, b); }

// (double)(int)(v >> 52), the shift arithmetic, for lanes whose v >> 52 fits an int.
// AVX2 has no 64-bit arithmetic shift: the high halves are shifted as 32-bit integers.
ZELVAR_LANES_INLINE D4 exponent_field_to_double(I4 v) {
    const I4 high_halves = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(1, 3, 5, 7, 1, 3, 5, 7));
    return _mm256_cvtepi32_pd(_mm_srai_epi32(_mm256_castsi256_si128(high_halves), 20));
}

// v truncated to an integer, for lanes whose value fits an int.
ZELVAR_LANES_INLINE I4 truncate_small(D4 v) { return _mm256_cvtepi32_epi64(_mm256_cvttpd_epi32(v)); }

// The 64-bit integers of the lanes as doubles, rounded once as the scalar conversion
// rounds (see the two-lane form for the method without AVX-512's conversion, and the
// sign of its zero).
ZELVAR_LANES_INLINE D4 from_offset_halves(I4 v, std::uint64_t high_offset, std::uint64_t offsets) {
    const I4 low = _mm256_blend_epi32(v, _mm256_set1_epi64x(0x4330000000000000), 0b10101010);
    const I4 high = _mm256_xor_si256(_mm256_srli_epi64(v, 32), _mm256_set1_epi64x(static_cast<long long>(high_offset)));
    const D4 high_part = _mm256_sub_pd(from_bits(high), from_bits(_mm256_set1_epi64x(static_cast<long long>(offsets))));
    const D4 sum = _mm256_add_pd(high_part, from_bits(low));
    return _mm256_and_pd(sum, _mm256_cmp_pd(sum, _mm256_setzero_pd(), _CMP_NEQ_UQ));
}
ZELVAR_LANES_INLINE D4 from_int64(I4 v) {
#if defined(__AVX512DQ__) && defined(__AVX512VL__)
    return _mm256_cvtepi64_pd(v);
#else
    return from_offset_halves(v, 0x4530000080000000, 0x4530000080100000);
#endif
}
ZELVAR_LANES_INLINE D4 from_uint64(I4 v) {
#if defined(__AVX512DQ__) && defined(__AVX512VL__)
    return _mm256_cvtepu64_pd(v);
#else
    return from_offset_halves(v, 0x4530000000000000, 0x4530000000100000);
#endif
}

ZELVAR_LANES_INLINE D4 floor(D4 v) { return _mm256_round_pd(v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
ZELVAR_LANES_INLINE D4 ceil(D4 v) { return _mm256_round_pd(v, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC); }
ZELVAR_LANES_INLINE D4 trunc(D4 v) { return _mm256_round_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }

// The first count lanes (at most 4) from p, +0.0 beyond, which are not read; and their
// store, which writes nothing beyond.
ZELVAR_LANES_INLINE D4 load_first(const double* p, std::size_t count, D4) {
    return _mm256_maskload_pd(p, lanes_below(count, D4{}).v);
}
ZELVAR_LANES_INLINE void store_first(double* p, std::size_t count, D4 v) {
    _mm256_maskstore_pd(p, lanes_below(count, D4{}).v, v);
}

// Non-temporal stores, at p aligned to the vector's size: the doubles, and of a and b
// each rounded once to float32 in the current rounding mode, a's lanes first.
ZELVAR_LANES_INLINE void stream(double* p, D4 v) { _mm256_stream_pd(p, v); }
ZELVAR_LANES_INLINE void stream_as_float32(float* p, D4 a, D4 b) {
    _mm256_stream_ps(p, _mm256_set_m128(_mm256_cvtpd_ps(b), _mm256_cvtpd_ps(a)));
}

// The row indices of the four lanes, as integers. Table reads go through scalar loads:
// AVX2 gathers are slower than four loads on the processors this runs on.
ZELVAR_LANES_INLINE void lane_indices(I4 index, std::uint64_t (&out)[4]) { store_bits(out, index); }

// The indices of the lanes, each below 256, in out[0] to out[3]: as lane_indices.
ZELVAR_LANES_INLINE void small_lane_indices(I4 index, std::uint64_t* out) { store_bits(out, index); }

// For a table of rows of two IEEE bit patterns, first and second of row rows[k] in lane k.
ZELVAR_LANES_INLINE void lookup_pairs(const std::uint64_t* table, const std::uint64_t* rows, D4& first, D4& second) {
    auto row = [table](std::uint64_t i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 2 * i)); };
    const I4 even = _mm256_set_m128i(row(rows[2]), row(rows[0]));
    const I4 odd = _mm256_set_m128i(row(rows[3]), row(rows[1]));
    first = from_bits(_mm256_unpacklo_epi64(even, odd));
    second = from_bits(_mm256_unpackhi_epi64(even, odd));
}
ZELVAR_LANES_INLINE void lookup_pairs(const std::uint64_t* table, I4 index, D4& first, D4& second) {
    alignas(64) std::uint64_t at[4];
    lane_indices(index, at);
    lookup_pairs(table, at, first, second);
}

// The four patterns at table + stride * rows[k], transposed: first holds the first of
// them in lane k, second the second, and so on.
ZELVAR_LANES_INLINE void lookup_quads(const std::uint64_t* table, std::size_t stride, const std::uint64_t* rows,
                                      D4& first, D4& second, D4& third, D4& fourth) {
    auto row = [&](int k) { return _mm256_loadu_pd(reinterpret_cast<const double*>(table + stride * rows[k])); };
    const D4 r0 = row(0), r1 = row(1), r2 = row(2), r3 = row(3);
    const D4 low01 = _mm256_unpacklo_pd(r0, r1);   // r0[0] r1[0] r0[2] r1[2]
    const D4 high01 = _mm256_unpackhi_pd(r0, r1);  // r0[1] r1[1] r0[3] r1[3]
    const D4 low23 = _mm256_unpacklo_pd(r2, r3);
    const D4 high23 = _mm256_unpackhi_pd(r2, r3);
    first = _mm256_permute2f128_pd(low01, low23, 0x20);
    second = _mm256_permute2f128_pd(high01, high23, 0x20);
    third = _mm256_permute2f128_pd(low01, low23, 0x31);
    fourth = _mm256_permute2f128_pd(high01, high23, 0x31);
}
ZELVAR_LANES_INLINE void lookup_quads(const std::uint64_t* table, std::size_t stride, I4 index, D4& first, D4& second,
                                      D4& third, D4& fourth) {
    alignas(64) std::uint64_t at[4];
    lane_indices(index, at);
    lookup_quads(table, stride, at, first, second, third, fourth);
}

// The pattern table[index[k]] in lane k.
ZELVAR_LANES_INLINE D4 lookup_singles(const std::uint64_t* table, I4 index) {
    alignas(64) std::uint64_t at[4];
    lane_indices(index, at);
    return from_bits(_mm256_setr_epi64x(static_cast<long long>(table[at[0]]), static_cast<long long>(table[at[1]]),
                                        static_cast<long long>(table[at[2]]), static_cast<long long>(table[at[3]])));
}

}  // namespace vorpex::ZELVAR_TIER_NAMESPACE::lanes
