// The two-lane x86-64 vectors of the lane layer (lanes.hpp): D2, I2 and their mask M2,
// in xmm registers. Every tier of x86-64 has them. Written for SSE2, the baseline; where
// the tier's options enable a single instruction for an operation (SSE4.1's blends and
// rounding, SSE4.2's 64-bit compare, AVX-512's conversions) the target macros select it.
// Both forms give the same bits in every lane. Included by lanes.hpp only.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace vorpex::ZELVAR_TIER_NAMESPACE::lanes {

using D2 = __m128d;
using I2 = __m128i;
// All bits set in a lane that is on, none in a lane that is off.
struct M2 {
    __m128i v;
    static constexpr unsigned LANES = 2;
};

ZELVAR_LANES_INLINE I2 bits(D2 v) { return _mm_castpd_si128(v); }
ZELVAR_LANES_INLINE D2 from_bits(I2 v) { return _mm_castsi128_pd(v); }

ZELVAR_LANES_INLINE D2 load(const double* p, D2) { return _mm_loadu_pd(p); }
ZELVAR_LANES_INLINE void store(double* p, D2 v) { _mm_storeu_pd(p, v); }
ZELVAR_LANES_INLINE I2 load_bits(const void* p, I2) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
ZELVAR_LANES_INLINE void store_bits(void* p, I2 v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
ZELVAR_LANES_INLINE I2 broadcast_bits(std::uint64_t b, I2) { return _mm_set1_epi64x(static_cast<long long>(b)); }

ZELVAR_LANES_INLINE D2 add(D2 a, D2 b) { return _mm_add_pd(a, b); }
ZELVAR_LANES_INLINE D2 sub(D2 a, D2 b) { return _mm_sub_pd(a, b); }
ZELVAR_LANES_INLINE D2 mul(D2 a, D2 b) { return _mm_mul_pd(a, b); }
ZELVAR_LANES_INLINE D2 div(D2 a, D2 b) { return _mm_div_pd(a, b); }
ZELVAR_LANES_INLINE D2 sqrt(D2 v) { return _mm_sqrt_pd(v); }
#if defined(__FMA__)
ZELVAR_LANES_INLINE D2 fmadd(D2 a, D2 b, D2 c) { return _mm_fmadd_pd(a, b, c); }
ZELVAR_LANES_INLINE D2 fmsub(D2 a, D2 b, D2 c) { return _mm_fmsub_pd(a, b, c); }
ZELVAR_LANES_INLINE D2 fnmadd(D2 a, D2 b, D2 c) { return _mm_fnmadd_pd(a, b, c); }
#endif

ZELVAR_LANES_INLINE D2 bit_and(D2 a, D2 b) { return _mm_and_pd(a, b); }
ZELVAR_LANES_INLINE D2 bit_andnot(D2 a, D2 b) { return _mm_andnot_pd(a, b); }
ZELVAR_LANES_INLINE D2 bit_or(D2 a, D2 b) { return _mm_or_pd(a, b); }
ZELVAR_LANES_INLINE D2 bit_xor(D2 a, D2 b) { return _mm_xor_pd(a, b); }
ZELVAR_LANES_INLINE I2 bit_and(I2 a, I2 b) { return _mm_and_si128(a, b); }
ZELVAR_LANES_INLINE I2 bit_andnot(I2 a, I2 b) { return _mm_andnot_si128(a, b); }
ZELVAR_LANES_INLINE I2 bit_or(I2 a, I2 b) { return _mm_or_si128(a, b); }
ZELVAR_LANES_INLINE I2 bit_xor(I2 a, I2 b) { return _mm_xor_si128(a, b); }

ZELVAR_LANES_INLINE M2 bit_and(M2 a, M2 b) { return {_mm_and_si128(a.v, b.v)}; }
ZELVAR_LANES_INLINE M2 bit_andnot(M2 a, M2 b) { return {_mm_andnot_si128(a.v, b.v)}; }
ZELVAR_LANES_INLINE M2 bit_or(M2 a, M2 b) { return {_mm_or_si128(a.v, b.v)}; }
ZELVAR_LANES_INLINE M2 bit_xor(M2 a, M2 b) { return {_mm_xor_si128(a.v, b.v)}; }
ZELVAR_LANES_INLINE M2 bit_not(M2 m) { return {_mm_xor_si128(m.v, _mm_set1_epi32(-1))}; }
ZELVAR_LANES_INLINE unsigned mask_bits(M2 m) { return static_cast<unsigned>(_mm_movemask_pd(_mm_castsi128_pd(m.v))); }
ZELVAR_LANES_INLINE bool none(M2 m) { return mask_bits(m) == 0; }
// The lanes below count (at most 2) on.
ZELVAR_LANES_INLINE M2 lanes_below(std::size_t count, D2) {
    const __m128i index = _mm_set_epi32(1, 1, 0, 0);
    return {_mm_cmpgt_epi32(_mm_set1_epi32(static_cast<int>(count)), index)};
}

// mask ? b : a, lane by lane.
ZELVAR_LANES_INLINE I2 blend(I2 a, I2 b, M2 m) {
#if defined(__SSE4_1__)
    return _mm_blendv_epi8(a, b, m.v);
#else
    return _mm_or_si128(_mm_and_si128(m.v, b), _mm_andnot_si128(m.v, a));
#endif
}
ZELVAR_LANES_INLINE D2 blend(D2 a, D2 b, M2 m) {
#if defined(__SSE4_1__)
    return _mm_blendv_pd(a, b, _mm_castsi128_pd(m.v));
#else
    return from_bits(blend(bits(a), bits(b), m));
#endif
}
ZELVAR_LANES_INLINE M2 blend(M2 a, M2 b, M2 m) { return {blend(a.v, b.v, m)}; }
// v where the lane is on, +0.0 (all bits clear) elsewhere.
ZELVAR_LANES_INLINE D2 keep_where(M2 m, D2 v) { return _mm_and_pd(_mm_castsi128_pd(m.v), v); }
ZELVAR_LANES_INLINE I2 keep_where(M2 m, I2 v) { return _mm_and_si128(m.v, v); }

template <Compare C>
ZELVAR_LANES_INLINE M2 compare(D2 a, D2 b) {
    D2 m;
    if constexpr (C == Compare::Equal) m = _mm_cmpeq_pd(a, b);
    else if constexpr (C == Compare::NotEqual) m = _mm_cmpneq_pd(a, b);
    else if constexpr (C == Compare::Less) m = _mm_cmplt_pd(a, b);
    else if constexpr (C == Compare::LessEqual) m = _mm_cmple_pd(a, b);
    else if constexpr (C == Compare::Greater) m = _mm_cmpgt_pd(a, b);
    else if constexpr (C == Compare::GreaterEqual) m = _mm_cmpge_pd(a, b);
    else if constexpr (C == Compare::Unordered) m = _mm_cmpunord_pd(a, b);
    else m = _mm_cmpnle_pd(a, b);
    return {bits(m)};
}

ZELVAR_LANES_INLINE I2 add64(I2 a, I2 b) { return _mm_add_epi64(a, b); }
ZELVAR_LANES_INLINE I2 sub64(I2 a, I2 b) { return _mm_sub_epi64(a, b); }
ZELVAR_LANES_INLINE I2 shift_right(I2 v, int count) { return _mm_srli_epi64(v, count); }  // logical
ZELVAR_LANES_INLINE I2 shift_left(I2 v, int count) { return _mm_slli_epi64(v, count); }

ZELVAR_LANES_INLINE M2 equal64(I2 a, I2 b) {
#if defined(__SSE4_1__)
    return {_mm_cmpeq_epi64(a, b)};
#else
    const __m128i halves = _mm_cmpeq_epi32(a, b);
    return {_mm_and_si128(halves, _mm_shuffle_epi32(halves, 0xB1))};
#endif
}
// The lanes where a > b as signed 64-bit integers: by the high halves, signed, and where
// they are equal by the low halves, unsigned.
ZELVAR_LANES_INLINE M2 greater64(I2 a, I2 b) {
#if defined(__SSE4_2__)
    return {_mm_cmpgt_epi64(a, b)};
#else
    const __m128i low_sign = _mm_set_epi32(0, INT32_MIN, 0, INT32_MIN);
    const __m128i signed_greater = _mm_cmpgt_epi32(a, b);
    const __m128i unsigned_greater = _mm_cmpgt_epi32(_mm_xor_si128(a, low_sign), _mm_xor_si128(b, low_sign));
    const __m128i high_equal = _mm_cmpeq_epi32(a, b);
    const __m128i high = _mm_shuffle_epi32(signed_greater, 0xF5);
    const __m128i low = _mm_shuffle_epi32(unsigned_greater, 0xA0);
    return {_mm_or_si128(high, _mm_and_si128(_mm_shuffle_epi32(high_equal, 0xF5), low))};
#endif
}

// Of each 64-bit lane's two 32-bit halves, each taken apart: the signed maximum and
// the unsigned minimum.
ZELVAR_LANES_INLINE I2 max_i32(I2 a, I2 b) {
#if defined(__SSE4_1__)
    return _mm_max_epi32(a, b);
#else
    const __m128i a_greater = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(a_greater, a), _mm_andnot_si128(a_greater, b));
#endif
}
ZELVAR_LANES_INLINE I2 min_u32(I2 a, I2 b) {
#if defined(__SSE4_1__)
    return _mm_min_epu32(a, b);
#else
    const __m128i sign = _mm_set1_epi32(INT32_MIN);
    const __m128i a_greater = _mm_cmpgt_epi32(_mm_xor_si128(a, sign), _mm_xor_si128(b, sign));
    return _mm_or_si128(_mm_and_si128(a_greater, b), _mm_andnot_si128(a_greater, a));
#endif
}

// (double)(int)(v >> 52), the shift arithmetic, for lanes whose v >> 52 fits an int:
// the high halves shifted as 32-bit integers.
ZELVAR_LANES_INLINE D2 exponent_field_to_double(I2 v) {
    return _mm_cvtepi32_pd(_mm_srai_epi32(_mm_shuffle_epi32(v, 0xDD), 20));
}

// v truncated to an integer, for lanes whose value fits an int.
ZELVAR_LANES_INLINE I2 truncate_small(D2 v) {
    const __m128i truncated = _mm_cvttpd_epi32(v);
    return _mm_unpacklo_epi32(truncated, _mm_srai_epi32(truncated, 31));
}

// The 64-bit integers of the lanes as doubles, each rounded once in the current
// rounding mode, as the scalar conversion rounds. Without AVX-512's conversion: the low
// 32 bits become 2^52 + low exactly, the high 32 bits (signed: 2^63 added) 2^84 + high *
// 2^32 exactly, the difference of the second and the sum of the offsets is exact, and
// the final sum is the one rounded step. That sum is zero for 0 alone, which rounding
// down makes -0.0: the mask of the non-zero sums turns it into +0.0.
ZELVAR_LANES_INLINE D2 from_offset_halves(I2 v, std::uint64_t high_offset, std::uint64_t offsets) {
    const __m128i low =
        _mm_or_si128(_mm_and_si128(v, _mm_set1_epi64x(0xFFFFFFFF)), _mm_set1_epi64x(0x4330000000000000));
    const __m128i high = _mm_xor_si128(_mm_srli_epi64(v, 32), _mm_set1_epi64x(static_cast<long long>(high_offset)));
    const D2 high_part = _mm_sub_pd(from_bits(high), from_bits(_mm_set1_epi64x(static_cast<long long>(offsets))));
    const D2 sum = _mm_add_pd(high_part, from_bits(low));
    return _mm_and_pd(sum, _mm_cmpneq_pd(sum, _mm_setzero_pd()));
}
ZELVAR_LANES_INLINE D2 from_int64(I2 v) {
#if defined(__AVX512DQ__) && defined(__AVX512VL__)
    return _mm_cvtepi64_pd(v);
#else
    return from_offset_halves(v, 0x4530000080000000, 0x4530000080100000);
#endif
}
ZELVAR_LANES_INLINE D2 from_uint64(I2 v) {
#if defined(__AVX512DQ__) && defined(__AVX512VL__)
    return _mm_cvtepu64_pd(v);
#else
    return from_offset_halves(v, 0x4530000000000000, 0x4530000000100000);
#endif
}

// floor, ceil and trunc, exact in every rounding mode, NaN quieted as by the
// instruction. SSE2 has no rounding instruction: below 2^52, |v| + 2^52 - 2^52 is an
// integer next to |v| (whichever way the mode rounds), exact, and a step of 1 where it
// lies beyond corrects it; v's sign goes back on, so that trunc(-0.5) is -0.0. The steps
// are selected, not added as 0 or 1, which would turn -0.0 into +0.0.
template <int Mode>
ZELVAR_LANES_INLINE D2 round_to_integer(D2 v) {
#if defined(__SSE4_1__)
    return _mm_round_pd(v, Mode | _MM_FROUND_NO_EXC);
#else
    const D2 sign = _mm_set1_pd(-0.0);
    const D2 one = _mm_set1_pd(1.0);
    const D2 two52 = _mm_set1_pd(0x1p52);
    const D2 a = _mm_andnot_pd(sign, v);
    const D2 near = _mm_sub_pd(_mm_add_pd(a, two52), two52);
    const D2 toward_zero = blend(near, _mm_sub_pd(near, one), M2{bits(_mm_cmpgt_pd(near, a))});
    const D2 t = _mm_or_pd(_mm_andnot_pd(sign, toward_zero), _mm_and_pd(v, sign));
    D2 r = t;
    if constexpr (Mode == _MM_FROUND_TO_NEG_INF) r = blend(t, _mm_sub_pd(t, one), M2{bits(_mm_cmpgt_pd(t, v))});
    if constexpr (Mode == _MM_FROUND_TO_POS_INF) r = blend(t, _mm_add_pd(t, one), M2{bits(_mm_cmplt_pd(t, v))});
    return blend(_mm_add_pd(v, _mm_setzero_pd()), r, M2{bits(_mm_cmplt_pd(a, two52))});
#endif
}
ZELVAR_LANES_INLINE D2 floor(D2 v) { return round_to_integer<_MM_FROUND_TO_NEG_INF>(v); }
ZELVAR_LANES_INLINE D2 ceil(D2 v) { return round_to_integer<_MM_FROUND_TO_POS_INF>(v); }
ZELVAR_LANES_INLINE D2 trunc(D2 v) { return round_to_integer<_MM_FROUND_TO_ZERO>(v); }

// The first count lanes (at most 2) from p, +0.0 beyond: p[count] and on are not read.
ZELVAR_LANES_INLINE D2 load_first(const double* p, std::size_t count, D2) {
    if (count >= 2) return _mm_loadu_pd(p);
    return count == 1 ? _mm_load_sd(p) : _mm_setzero_pd();
}
// p[k] = v[k] for k < count (at most 2); nothing at p[count] and on is written.
ZELVAR_LANES_INLINE void store_first(double* p, std::size_t count, D2 v) {
    if (count >= 2) _mm_storeu_pd(p, v);
    else if (count == 1) _mm_store_sd(p, v);
}

// Non-temporal stores, at p aligned to the vector's size: the doubles, and of a and b
// each rounded once to float32 in the current rounding mode, a's lanes first.
ZELVAR_LANES_INLINE void stream(double* p, D2 v) { _mm_stream_pd(p, v); }
ZELVAR_LANES_INLINE void stream_as_float32(float* p, D2 a, D2 b) {
    _mm_stream_ps(p, _mm_movelh_ps(_mm_cvtpd_ps(a), _mm_cvtpd_ps(b)));
}
// Orders the non-temporal stores before every later store, as ordinary stores are
// ordered: after the last of a block, before the block counts as written.
ZELVAR_LANES_INLINE void stream_fence() { _mm_sfence(); }

// The row indices of the lanes, as integers. Table reads go through scalar loads.
ZELVAR_LANES_INLINE void lane_indices(I2 index, std::uint64_t (&out)[2]) { store_bits(out, index); }

// The indices of the lanes, each below 256, in out[0] and out[1]: as lane_indices.
ZELVAR_LANES_INLINE void small_lane_indices(I2 index, std::uint64_t* out) { store_bits(out, index); }

// For a table of rows of two IEEE bit patterns, first and second of row rows[k] in lane k.
ZELVAR_LANES_INLINE void lookup_pairs(const std::uint64_t* table, const std::uint64_t* rows, D2& first, D2& second) {
    const D2 row0 = _mm_loadu_pd(reinterpret_cast<const double*>(table + 2 * rows[0]));
    const D2 row1 = _mm_loadu_pd(reinterpret_cast<const double*>(table + 2 * rows[1]));
    first = _mm_unpacklo_pd(row0, row1);
    second = _mm_unpackhi_pd(row0, row1);
}
ZELVAR_LANES_INLINE void lookup_pairs(const std::uint64_t* table, I2 index, D2& first, D2& second) {
    alignas(64) std::uint64_t at[2];
    lane_indices(index, at);
    lookup_pairs(table, at, first, second);
}

// The four patterns at table + stride * rows[k], transposed: first holds the first of
// them in lane k, second the second, and so on.
ZELVAR_LANES_INLINE void lookup_quads(const std::uint64_t* table, std::size_t stride, const std::uint64_t* rows,
                                      D2& first, D2& second, D2& third, D2& fourth) {
    const double* row0 = reinterpret_cast<const double*>(table + stride * rows[0]);
    const double* row1 = reinterpret_cast<const double*>(table + stride * rows[1]);
    const D2 a0 = _mm_loadu_pd(row0), b0 = _mm_loadu_pd(row0 + 2);
    const D2 a1 = _mm_loadu_pd(row1), b1 = _mm_loadu_pd(row1 + 2);
    first = _mm_unpacklo_pd(a0, a1);
    second = _mm_unpackhi_pd(a0, a1);
    third = _mm_unpacklo_pd(b0, b1);
    fourth = _mm_unpackhi_pd(b0, b1);
}
ZELVAR_LANES_INLINE void lookup_quads(const std::uint64_t* table, std::size_t stride, I2 index, D2& first, D2& second,
                                      D2& third, D2& fourth) {
    alignas(64) std::uint64_t at[2];
    lane_indices(index, at);
    lookup_quads(table, stride, at, first, second, third, fourth);
}

// The pattern table[index[k]] in lane k.
ZELVAR_LANES_INLINE D2 lookup_singles(const std::uint64_t* table, I2 index) {
    alignas(64) std::uint64_t at[2];
    lane_indices(index, at);
    return from_bits(_mm_set_epi64x(static_cast<long long>(table[at[1]]), static_cast<long long>(table[at[0]])));
}

}  // namespace vorpex::ZELVAR_TIER_NAMESPACE::lanes
