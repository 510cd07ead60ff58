// The two-lane vectors of the lane layer (lanes.hpp) on aarch64's Advanced SIMD: D2
// (float64x2_t), I2 (uint64x2_t) and their mask M2, all bits set in a lane that is on.
// Four lanes are Pair<D2>, two vectors in flight (lanes_paired.hpp). Included by
// lanes.hpp only.
//
// The operations are not written yet. Each of these, with the meaning that the x86
// two-lane type (lanes_x86_128.hpp) documents, makes the layer complete for this tier:
//   bits, from_bits, load, store, load_bits, store_bits, broadcast_bits;
//   add, sub, mul, div, sqrt, fmadd, fmsub, fnmadd (vfmaq_f64 and kin: one rounding);
//   bit_and, bit_andnot (~a & b), bit_or, bit_xor on D2, I2 and M2; bit_not, mask_bits,
//   none on M2; lanes_below(count, D2); blend(a, b, m) on D2 and I2 (vbslq); keep_where;
//   compare<C> for every Compare (vceqq_f64, vcltq_f64, ...; NotEqual and NotLessEqual
//   as the complements of Equal and LessEqual, Unordered as the complement of both
//   operands equal to themselves);
//   add64, sub64, shift_right (logical), shift_left, greater64 (signed), equal64;
//   max_i32, min_u32 (on the 32-bit halves); exponent_field_to_double,
//   truncate_small, from_int64, from_uint64 (vcvtq_f64_s64/u64: one rounding);
//   floor, ceil, trunc (vrndmq, vrndpq, vrndq); load_first, store_first (count <= 2);
//   stream, stream_as_float32 (ordinary stores; vcvt_f32_f64), stream_fence;
//   lane_indices, lookup_pairs, lookup_quads, lookup_singles.
#pragma once

#include <arm_neon.h>

namespace vorpex::ZELVAR_TIER_NAMESPACE::lanes {

using D2 = float64x2_t;
using I2 = uint64x2_t;
struct M2 {
    uint64x2_t v;
    static constexpr unsigned LANES = 2;
};

}  // namespace vorpex::ZELVAR_TIER_NAMESPACE::lanes
