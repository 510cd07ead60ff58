// The eight-lane vectors of the lane layer (lanes.hpp): D8, I8 and their mask M8, in
// zmm registers, for the AVX-512 tier (F, DQ, VL, BW). The mask lives in a mask register,
// one bit a lane, so that a compare and a select are one instruction each. Included by
// lanes.hpp only.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace vorpex::ZELVAR_TIER_NAMESPACE::lanes {

using D8 = __m512d;
using I8 = __m512i;
// Bit k for lane k.
struct M8 {
    __mmask8 k;
    static constexpr unsigned LANES = 8;
};

ZELVAR_LANES_INLINE I8 bits(D8 v) { return _mm512_castpd_si512(v); }
ZELVAR_LANES_INLINE D8 from_bits(I8 v) { return _mm512_castsi512_pd(v); }

ZELVAR_LANES_INLINE D8 load(const double* p, D8) { return _mm512_loadu_pd(p); }
ZELVAR_LANES_INLINE void store(double* p, D8 v) { _mm512_storeu_pd(p, v); }
ZELVAR_LANES_INLINE I8 load_bits(const void* p, I8) { return _mm512_loadu_si512(p); }
ZELVAR_LANES_INLINE void store_bits(void* p, I8 v) { _mm512_storeu_si512(p, v); }
ZELVAR_LANES_INLINE I8 broadcast_bits(std::uint64_t b, I8) { return _mm512_set1_epi64(static_cast<long long>(b)); }

ZELVAR_LANES_INLINE D8 add(D8 a, D8 b) { return _mm512_add_pd(a, b); }
ZELVAR_LANES_INLINE D8 sub(D8 a, D8 b) { return _mm512_sub_pd(a, b); }
ZELVAR_LANES_INLINE D8 mul(D8 a, D8 b) { return _mm512_mul_pd(a, b); }
ZELVAR_LANES_INLINE D8 div(D8 a, D8 b) { return _mm512_div_pd(a, b); }
ZELVAR_LANES_INLINE D8 sqrt(D8 v) { return _mm512_sqrt_pd(v); }
ZELVAR_LANES_INLINE D8 fmadd(D8 a, D8 b, D8 c) { return _mm512_fmadd_pd(a, b, c); }
ZELVAR_LANES_INLINE D8 fmsub(D8 a, D8 b, D8 c) { return _mm512_fmsub_pd(a, b, c); }
ZELVAR_LANES_INLINE D8 fnmadd(D8 a, D8 b, D8 c) { return _mm512_fnmadd_pd(a, b, c); }

ZELVAR_LANES_INLINE D8 bit_and(D8 a, D8 b) { return _mm512_and_pd(a, b); }
ZELVAR_LANES_INLINE D8 bit_andnot(D8 a, D8 b) { return _mm512_andnot_pd(a, b); }  // ~a & b
ZELVAR_LANES_INLINE D8 bit_or(D8 a, D8 b) { return _mm512_or_pd(a, b); }
ZELVAR_LANES_INLINE D8 bit_xor(D8 a, D8 b) { return _mm512_xor_pd(a, b); }
ZELVAR_LANES_INLINE I8 bit_and(I8 a, I8 b) { return _mm512_and_si512(a, b); }
ZELVAR_LANES_INLINE I8 bit_andnot(I8 a, I8 b) { return _mm512_andnot_si512(a, b); }
ZELVAR_LANES_INLINE I8 bit_or(I8 a, I8 b) { return _mm512_or_si512(a, b); }
ZELVAR_LANES_INLINE I8 bit_xor(I8 a, I8 b) { return _mm512_xor_si512(a, b); }

ZELVAR_LANES_INLINE M8 bit_and(M8 a, M8 b) { return {_kand_mask8(a.k, b.k)}; }
ZELVAR_LANES_INLINE M8 bit_andnot(M8 a, M8 b) { return {_kandn_mask8(a.k, b.k)}; }
ZELVAR_LANES_INLINE M8 bit_or(M8 a, M8 b) { return {_kor_mask8(a.k, b.k)}; }
ZELVAR_LANES_INLINE M8 bit_xor(M8 a, M8 b) { return {_kxor_mask8(a.k, b.k)}; }
ZELVAR_LANES_INLINE M8 bit_not(M8 m) { return {_knot_mask8(m.k)}; }
// Through kmovb itself: GCC 12 may spill a __mmask8 with a one-byte store and reload
// it with a four-byte load, whose upper bytes are whatever the stack held.
ZELVAR_LANES_INLINE unsigned mask_bits(M8 m) {
    unsigned b;
    asm("kmovb %1, %0" : "=r"(b) : "k"(m.k));
    return b;
}
ZELVAR_LANES_INLINE bool none(M8 m) { return m.k == 0; }
// The lanes below count (at most 8) on.
ZELVAR_LANES_INLINE M8 lanes_below(std::size_t count, D8) {
    return {static_cast<__mmask8>(_bzhi_u32(0xFF, static_cast<unsigned>(count)))};
}

// mask ? b : a, lane by lane.
ZELVAR_LANES_INLINE D8 blend(D8 a, D8 b, M8 m) { return _mm512_mask_blend_pd(m.k, a, b); }
ZELVAR_LANES_INLINE I8 blend(I8 a, I8 b, M8 m) { return _mm512_mask_blend_epi64(m.k, a, b); }
ZELVAR_LANES_INLINE M8 blend(M8 a, M8 b, M8 m) { return {_kor_mask8(_kand_mask8(m.k, b.k), _kandn_mask8(m.k, a.k))}; }
// v where the lane is on, +0.0 (all bits clear) elsewhere.
ZELVAR_LANES_INLINE D8 keep_where(M8 m, D8 v) { return _mm512_maskz_mov_pd(m.k, v); }
ZELVAR_LANES_INLINE I8 keep_where(M8 m, I8 v) { return _mm512_maskz_mov_epi64(m.k, v); }

template <Compare C>
ZELVAR_LANES_INLINE M8 compare(D8 a, D8 b) {
    return {_mm512_cmp_pd_mask(a, b, predicate_of(C))};
}

ZELVAR_LANES_INLINE I8 add64(I8 a, I8 b) { return _mm512_add_epi64(a, b); }
ZELVAR_LANES_INLINE I8 sub64(I8 a, I8 b) { return _mm512_sub_epi64(a, b); }
ZELVAR_LANES_INLINE I8 shift_right(I8 v, int count) { return _mm512_srli_epi64(v, static_cast<unsigned>(count)); }
ZELVAR_LANES_INLINE I8 shift_left(I8 v, int count) { return _mm512_slli_epi64(v, static_cast<unsigned>(count)); }
ZELVAR_LANES_INLINE M8 greater64(I8 a, I8 b) { return {_mm512_cmpgt_epi64_mask(a, b)}; }
// a < b as unsigned 64-bit integers: one compare, where signed compares need two for a
// range (in_range, lanes.hpp).
ZELVAR_LANES_INLINE M8 below_unsigned64(I8 a, I8 b) { return {_mm512_cmplt_epu64_mask(a, b)}; }
// The lanes of within where a < b, unsigned: the compare and the and of masks in one.
ZELVAR_LANES_INLINE M8 below_unsigned64(M8 within, I8 a, I8 b) {
    return {_mm512_mask_cmplt_epu64_mask(within.k, a, b)};
}
ZELVAR_LANES_INLINE M8 equal64(I8 a, I8 b) { return {_mm512_cmpeq_epi64_mask(a, b)}; }

ZELVAR_LANES_INLINE I8 max_i32(I8 a, I8 b) { return _mm512_max_epi32(a, b); }
ZELVAR_LANES_INLINE I8 min_u32(I8 a, I8 b) { return _mm512_min_epu32(a, b); }

// (double)(int)(v >> 52), the shift arithmetic, for lanes whose v >> 52 fits an int:
// AVX-512 shifts and converts 64-bit lanes directly, with the same result there.
ZELVAR_LANES_INLINE D8 exponent_field_to_double(I8 v) { return _mm512_cvtepi64_pd(_mm512_srai_epi64(v, 52)); }

// v truncated to an integer, for lanes whose value fits an int.
ZELVAR_LANES_INLINE I8 truncate_small(D8 v) { return _mm512_cvttpd_epi64(v); }

// The 64-bit integers of the lanes as doubles, rounded once in the current rounding mode.
ZELVAR_LANES_INLINE D8 from_int64(I8 v) { return _mm512_cvtepi64_pd(v); }
ZELVAR_LANES_INLINE D8 from_uint64(I8 v) { return _mm512_cvtepu64_pd(v); }

ZELVAR_LANES_INLINE D8 floor(D8 v) { return _mm512_roundscale_pd(v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
ZELVAR_LANES_INLINE D8 ceil(D8 v) { return _mm512_roundscale_pd(v, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC); }
ZELVAR_LANES_INLINE D8 trunc(D8 v) { return _mm512_roundscale_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }

// The first count lanes (at most 8) from p, +0.0 beyond, which are not read; and their
// store, which writes nothing beyond.
ZELVAR_LANES_INLINE D8 load_first(const double* p, std::size_t count, D8) {
    return _mm512_maskz_loadu_pd(lanes_below(count, D8{}).k, p);
}
ZELVAR_LANES_INLINE void store_first(double* p, std::size_t count, D8 v) {
    _mm512_mask_storeu_pd(p, lanes_below(count, D8{}).k, v);
}

// Non-temporal stores, at p aligned to the vector's size: the doubles, and of a and b
// each rounded once to float32 in the current rounding mode, a's lanes first.
ZELVAR_LANES_INLINE void stream(double* p, D8 v) { _mm512_stream_pd(p, v); }
ZELVAR_LANES_INLINE void stream_as_float32(float* p, D8 a, D8 b) {
    const __m512 both = _mm512_insertf32x8(_mm512_zextps256_ps512(_mm512_cvtpd_ps(a)), _mm512_cvtpd_ps(b), 1);
    _mm512_stream_ps(p, both);
}

ZELVAR_LANES_INLINE void lane_indices(I8 index, std::uint64_t (&out)[8]) { store_bits(out, index); }

// The indices of the lanes, each below 256, in out[0] to out[7]: packed to bytes in the
// vector and moved out in one transfer, then unpacked in general registers. Cheaper
// than lane_indices' eight transfers, which take the vector unit's shuffle ports that
// the table reads need too (and a store of the vector with reloads waits on the store).
ZELVAR_LANES_INLINE void small_lane_indices(I8 index, std::uint64_t* out) {
    const auto packed = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm512_cvtepi64_epi8(index)));
    for (int k = 0; k < 8; ++k) out[k] = (packed >> (8 * k)) & 0xFF;
}

// For a table of rows of two IEEE bit patterns, first and second of row rows[k] in lane
// k: each row a 128-bit load broadcast into its place under a mask, which the load
// unit and a blend take, no shuffle; then one unpack each. (Gathers made every kernel
// slower on the AVX-512 EPYC they were measured on.)
ZELVAR_LANES_INLINE void lookup_pairs(const std::uint64_t* table, const std::uint64_t* rows, D8& first, D8& second) {
    auto row = [&](int k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 2 * rows[k])); };
    // The rows of lanes k, k + 2, k + 4 and k + 6, in 128-bit parts 0 to 3 (mask bits of
    // 32-bit elements).
    auto four_rows = [&](int k) {
        __m512i v = _mm512_zextsi128_si512(row(k));
        v = _mm512_mask_broadcast_i32x4(v, 0x00F0, row(k + 2));
        v = _mm512_mask_broadcast_i32x4(v, 0x0F00, row(k + 4));
        return _mm512_mask_broadcast_i32x4(v, 0xF000, row(k + 6));
    };
    const I8 even = four_rows(0);  // rows of lanes 0, 2, 4, 6
    const I8 odd = four_rows(1);
    first = from_bits(_mm512_unpacklo_epi64(even, odd));
    second = from_bits(_mm512_unpackhi_epi64(even, odd));
}
ZELVAR_LANES_INLINE void lookup_pairs(const std::uint64_t* table, I8 index, D8& first, D8& second) {
    alignas(64) std::uint64_t at[8];
    lane_indices(index, at);
    lookup_pairs(table, at, first, second);
}

// The four patterns at table + stride * rows[k], transposed: first holds the first of
// them in lane k, second the second, and so on.
ZELVAR_LANES_INLINE void lookup_quads(const std::uint64_t* table, std::size_t stride, const std::uint64_t* rows,
                                      D8& first, D8& second, D8& third, D8& fourth) {
    auto row = [&](int k) { return _mm256_loadu_pd(reinterpret_cast<const double*>(table + stride * rows[k])); };
    // z_k: the rows of lanes k and k + 4.
    auto pair_of_rows = [&](int k) { return _mm512_insertf64x4(_mm512_zextpd256_pd512(row(k)), row(k + 4), 1); };
    const D8 z0 = pair_of_rows(0), z1 = pair_of_rows(1), z2 = pair_of_rows(2), z3 = pair_of_rows(3);
    const D8 low01 = _mm512_unpacklo_pd(z0, z1);   // r0[0] r1[0] r0[2] r1[2] r4[0] r5[0] r4[2] r5[2]
    const D8 high01 = _mm512_unpackhi_pd(z0, z1);  // the same of [1] and [3]
    const D8 low23 = _mm512_unpacklo_pd(z2, z3);
    const D8 high23 = _mm512_unpackhi_pd(z2, z3);
    const I8 even = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13);
    const I8 odd = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
    first = _mm512_permutex2var_pd(low01, even, low23);
    second = _mm512_permutex2var_pd(high01, even, high23);
    third = _mm512_permutex2var_pd(low01, odd, low23);
    fourth = _mm512_permutex2var_pd(high01, odd, high23);
}
ZELVAR_LANES_INLINE void lookup_quads(const std::uint64_t* table, std::size_t stride, I8 index, D8& first, D8& second,
                                      D8& third, D8& fourth) {
    alignas(64) std::uint64_t at[8];
    lane_indices(index, at);
    lookup_quads(table, stride, at, first, second, third, fourth);
}

// The pattern table[index[k]] in lane k.
ZELVAR_LANES_INLINE D8 lookup_singles(const std::uint64_t* table, I8 index) {
    alignas(64) std::uint64_t at[8];
    lane_indices(index, at);
    auto at_row = [&](int k) { return static_cast<long long>(table[at[k]]); };
    return from_bits(_mm512_setr_epi64(at_row(0), at_row(1), at_row(2), at_row(3), at_row(4), at_row(5), at_row(6),
                                       at_row(7)));
}

}  // namespace vorpex::ZELVAR_TIER_NAMESPACE::lanes
