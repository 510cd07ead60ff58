// The two-lane vectors of the lane layer (lanes.hpp) on aarch64's Advanced SIMD: D2
// (float64x2_t), I2 (uint64x2_t) and their mask M2, all bits set in a lane that is on.
// Four lanes are Pair<D2>, two vectors in flight (lanes_paired.hpp). Each operation has
// the meaning that the x86 two-lane type documents (lanes_x86_128.hpp). Included by
// lanes.hpp only.
#pragma once

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

namespace vorpex::ZELVAR_TIER_NAMESPACE::lanes {

using D2 = float64x2_t;
using I2 = uint64x2_t;
struct M2 {
    uint64x2_t v;
    static constexpr unsigned LANES = 2;
};

ZELVAR_LANES_INLINE I2 bits(D2 v) { return vreinterpretq_u64_f64(v); }
ZELVAR_LANES_INLINE D2 from_bits(I2 v) { return vreinterpretq_f64_u64(v); }

ZELVAR_LANES_INLINE D2 load(const double* p, D2) { return vld1q_f64(p); }
ZELVAR_LANES_INLINE void store(double* p, D2 v) { vst1q_f64(p, v); }
ZELVAR_LANES_INLINE I2 load_bits(const void* p, I2) { return vld1q_u64(static_cast<const std::uint64_t*>(p)); }
ZELVAR_LANES_INLINE void store_bits(void* p, I2 v) { vst1q_u64(static_cast<std::uint64_t*>(p), v); }
ZELVAR_LANES_INLINE I2 broadcast_bits(std::uint64_t b, I2) { return vdupq_n_u64(b); }

ZELVAR_LANES_INLINE D2 add(D2 a, D2 b) { return vaddq_f64(a, b); }
ZELVAR_LANES_INLINE D2 sub(D2 a, D2 b) { return vsubq_f64(a, b); }
ZELVAR_LANES_INLINE D2 mul(D2 a, D2 b) { return vmulq_f64(a, b); }
ZELVAR_LANES_INLINE D2 div(D2 a, D2 b) { return vdivq_f64(a, b); }
ZELVAR_LANES_INLINE D2 sqrt(D2 v) { return vsqrtq_f64(v); }
// a*b + c, a*b - c (as a*b + (-c), the negation exact) and c - a*b, each rounded once.
ZELVAR_LANES_INLINE D2 fmadd(D2 a, D2 b, D2 c) { return vfmaq_f64(c, a, b); }
ZELVAR_LANES_INLINE D2 fmsub(D2 a, D2 b, D2 c) { return vfmaq_f64(vnegq_f64(c), a, b); }
ZELVAR_LANES_INLINE D2 fnmadd(D2 a, D2 b, D2 c) { return vfmsq_f64(c, a, b); }

ZELVAR_LANES_INLINE I2 bit_and(I2 a, I2 b) { return vandq_u64(a, b); }
ZELVAR_LANES_INLINE I2 bit_andnot(I2 a, I2 b) { return vbicq_u64(b, a); }  // ~a & b
ZELVAR_LANES_INLINE I2 bit_or(I2 a, I2 b) { return vorrq_u64(a, b); }
ZELVAR_LANES_INLINE I2 bit_xor(I2 a, I2 b) { return veorq_u64(a, b); }
ZELVAR_LANES_INLINE D2 bit_and(D2 a, D2 b) { return from_bits(bit_and(bits(a), bits(b))); }
ZELVAR_LANES_INLINE D2 bit_andnot(D2 a, D2 b) { return from_bits(bit_andnot(bits(a), bits(b))); }
ZELVAR_LANES_INLINE D2 bit_or(D2 a, D2 b) { return from_bits(bit_or(bits(a), bits(b))); }
ZELVAR_LANES_INLINE D2 bit_xor(D2 a, D2 b) { return from_bits(bit_xor(bits(a), bits(b))); }

ZELVAR_LANES_INLINE M2 bit_and(M2 a, M2 b) { return {vandq_u64(a.v, b.v)}; }
ZELVAR_LANES_INLINE M2 bit_andnot(M2 a, M2 b) { return {vbicq_u64(b.v, a.v)}; }
ZELVAR_LANES_INLINE M2 bit_or(M2 a, M2 b) { return {vorrq_u64(a.v, b.v)}; }
ZELVAR_LANES_INLINE M2 bit_xor(M2 a, M2 b) { return {veorq_u64(a.v, b.v)}; }
ZELVAR_LANES_INLINE M2 bit_not(M2 m) { return {vreinterpretq_u64_u32(vmvnq_u32(vreinterpretq_u32_u64(m.v)))}; }
ZELVAR_LANES_INLINE unsigned mask_bits(M2 m) {
    return static_cast<unsigned>((vgetq_lane_u64(m.v, 0) & 1) | (vgetq_lane_u64(m.v, 1) & 1) << 1);
}
ZELVAR_LANES_INLINE bool none(M2 m) { return vmaxvq_u32(vreinterpretq_u32_u64(m.v)) == 0; }
// The lanes below count (at most 2) on.
ZELVAR_LANES_INLINE M2 lanes_below(std::size_t count, D2) {
    const uint64x2_t index = {0, 1};
    return {vcltq_u64(index, vdupq_n_u64(count))};
}

// mask ? b : a, lane by lane.
ZELVAR_LANES_INLINE D2 blend(D2 a, D2 b, M2 m) { return vbslq_f64(m.v, b, a); }
ZELVAR_LANES_INLINE I2 blend(I2 a, I2 b, M2 m) { return vbslq_u64(m.v, b, a); }
ZELVAR_LANES_INLINE M2 blend(M2 a, M2 b, M2 m) { return {vbslq_u64(m.v, b.v, a.v)}; }
// v where the lane is on, +0.0 (all bits clear) elsewhere.
ZELVAR_LANES_INLINE D2 keep_where(M2 m, D2 v) { return from_bits(vandq_u64(m.v, bits(v))); }
ZELVAR_LANES_INLINE I2 keep_where(M2 m, I2 v) { return vandq_u64(m.v, v); }

template <Compare C>
ZELVAR_LANES_INLINE M2 compare(D2 a, D2 b) {
    if constexpr (C == Compare::Equal) return {vceqq_f64(a, b)};
    else if constexpr (C == Compare::NotEqual) return bit_not(M2{vceqq_f64(a, b)});
    else if constexpr (C == Compare::Less) return {vcltq_f64(a, b)};
    else if constexpr (C == Compare::LessEqual) return {vcleq_f64(a, b)};
    else if constexpr (C == Compare::Greater) return {vcgtq_f64(a, b)};
    else if constexpr (C == Compare::GreaterEqual) return {vcgeq_f64(a, b)};
    else if constexpr (C == Compare::Unordered) return bit_not(M2{vandq_u64(vceqq_f64(a, a), vceqq_f64(b, b))});
    else return bit_not(M2{vcleq_f64(a, b)});
}

ZELVAR_LANES_INLINE I2 add64(I2 a, I2 b) { return vaddq_u64(a, b); }
ZELVAR_LANES_INLINE I2 sub64(I2 a, I2 b) { return vsubq_u64(a, b); }
// Logical shifts by count in [0, 64): a negative count of vshlq shifts right.
ZELVAR_LANES_INLINE I2 shift_right(I2 v, int count) { return vshlq_u64(v, vdupq_n_s64(-count)); }
ZELVAR_LANES_INLINE I2 shift_left(I2 v, int count) { return vshlq_u64(v, vdupq_n_s64(count)); }
ZELVAR_LANES_INLINE M2 greater64(I2 a, I2 b) { return {vcgtq_s64(vreinterpretq_s64_u64(a), vreinterpretq_s64_u64(b))}; }
ZELVAR_LANES_INLINE M2 equal64(I2 a, I2 b) { return {vceqq_u64(a, b)}; }

ZELVAR_LANES_INLINE I2 max_i32(I2 a, I2 b) {
    return vreinterpretq_u64_s32(vmaxq_s32(vreinterpretq_s32_u64(a), vreinterpretq_s32_u64(b)));
}
ZELVAR_LANES_INLINE I2 min_u32(I2 a, I2 b) {
    return vreinterpretq_u64_u32(vminq_u32(vreinterpretq_u32_u64(a), vreinterpretq_u32_u64(b)));
}

// (double)(int)(v >> 52), the shift arithmetic: exact for every v, whose v >> 52 is small.
ZELVAR_LANES_INLINE D2 exponent_field_to_double(I2 v) {
    return vcvtq_f64_s64(vshrq_n_s64(vreinterpretq_s64_u64(v), 52));
}
// v truncated to an integer, for lanes whose value fits an int.
ZELVAR_LANES_INLINE I2 truncate_small(D2 v) { return vreinterpretq_u64_s64(vcvtq_s64_f64(v)); }
// The 64-bit integers of the lanes as doubles, rounded once in the current rounding mode.
ZELVAR_LANES_INLINE D2 from_int64(I2 v) { return vcvtq_f64_s64(vreinterpretq_s64_u64(v)); }
ZELVAR_LANES_INLINE D2 from_uint64(I2 v) { return vcvtq_f64_u64(v); }

ZELVAR_LANES_INLINE D2 floor(D2 v) { return vrndmq_f64(v); }
ZELVAR_LANES_INLINE D2 ceil(D2 v) { return vrndpq_f64(v); }
ZELVAR_LANES_INLINE D2 trunc(D2 v) { return vrndq_f64(v); }

// The first count lanes (at most 2) from p, +0.0 beyond, which are not read; and their
// store, which writes nothing beyond.
ZELVAR_LANES_INLINE D2 load_first(const double* p, std::size_t count, D2) {
    if (count >= 2) return vld1q_f64(p);
    return count == 1 ? vld1q_lane_f64(p, vdupq_n_f64(0.0), 0) : vdupq_n_f64(0.0);
}
ZELVAR_LANES_INLINE void store_first(double* p, std::size_t count, D2 v) {
    if (count >= 2) vst1q_f64(p, v);
    else if (count == 1) vst1q_lane_f64(p, v, 0);
}

// The copies of a block larger than the cache: ordinary stores here, at p aligned to the
// vector's size, and of a and b each rounded once to float32, a's lanes first. Ordinary
// stores need no fence.
ZELVAR_LANES_INLINE void stream(double* p, D2 v) { vst1q_f64(p, v); }
ZELVAR_LANES_INLINE void stream_as_float32(float* p, D2 a, D2 b) {
    vst1q_f32(p, vcombine_f32(vcvt_f32_f64(a), vcvt_f32_f64(b)));
}
ZELVAR_LANES_INLINE void stream_fence() {}

ZELVAR_LANES_INLINE void lane_indices(I2 index, std::uint64_t (&out)[2]) { store_bits(out, index); }

// The indices of the lanes, each below 256, in out[0] and out[1]: as lane_indices.
ZELVAR_LANES_INLINE void small_lane_indices(I2 index, std::uint64_t* out) { store_bits(out, index); }

ZELVAR_LANES_INLINE void lookup_pairs(const std::uint64_t* table, const std::uint64_t* rows, D2& first, D2& second) {
    const D2 row0 = vld1q_f64(reinterpret_cast<const double*>(table + 2 * rows[0]));
    const D2 row1 = vld1q_f64(reinterpret_cast<const double*>(table + 2 * rows[1]));
    first = vzip1q_f64(row0, row1);
    second = vzip2q_f64(row0, row1);
}
ZELVAR_LANES_INLINE void lookup_pairs(const std::uint64_t* table, I2 index, D2& first, D2& second) {
    alignas(64) std::uint64_t at[2];
    lane_indices(index, at);
    lookup_pairs(table, at, first, second);
}

ZELVAR_LANES_INLINE void lookup_quads(const std::uint64_t* table, std::size_t stride, const std::uint64_t* rows,
                                      D2& first, D2& second, D2& third, D2& fourth) {
    const double* row0 = reinterpret_cast<const double*>(table + stride * rows[0]);
    const double* row1 = reinterpret_cast<const double*>(table + stride * rows[1]);
    const D2 a0 = vld1q_f64(row0), b0 = vld1q_f64(row0 + 2);
    const D2 a1 = vld1q_f64(row1), b1 = vld1q_f64(row1 + 2);
    first = vzip1q_f64(a0, a1);
    second = vzip2q_f64(a0, a1);
    third = vzip1q_f64(b0, b1);
    fourth = vzip2q_f64(b0, b1);
}
ZELVAR_LANES_INLINE void lookup_quads(const std::uint64_t* table, std::size_t stride, I2 index, D2& first, D2& second,
                                      D2& third, D2& fourth) {
    alignas(64) std::uint64_t at[2];
    lane_indices(index, at);
    lookup_quads(table, stride, at, first, second, third, fourth);
}

ZELVAR_LANES_INLINE D2 lookup_singles(const std::uint64_t* table, I2 index) {
    alignas(64) std::uint64_t at[2];
    lane_indices(index, at);
    return from_bits(vcombine_u64(vcreate_u64(table[at[0]]), vcreate_u64(table[at[1]])));
}

}  // namespace vorpex::ZELVAR_TIER_NAMESPACE::lanes
