// SPDX-License-Identifier: BSD-3-Clause
// The vector types of the math kernels and the helpers written over them, shared by the
// FMA translation units: bit views, named constants, range masks, table reads and the
// loops that run a lane function over a column and hand the lanes it cannot finish to
// the C library. Each kernel is written once, as a template over its vector type D:
//   D4  on x86-64 one AVX2 vector, four lanes; on aarch64 two Advanced SIMD vectors (D2);
//   D8  two D4 carried side by side, eight lanes: every step is taken for both halves
//       before the next, so independent dependency chains are in flight.
// Masks are vectors too, all bits set in the lanes selected. Included only by the kernels.
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

#include <cstddef>
#include <cstdint>
#include <utility>

// Every helper and lane function is inlined into its kernel's loop: a call per vector
// would pass the vectors through memory. The lambdas that carry a lane function into a
// loop say so themselves: the kernels' flatten alone left the eight-lane ones out of line.
#define VECMATH_INLINE [[gnu::always_inline]] inline
#define VECMATH_LAMBDA_INLINE __attribute__((always_inline))

namespace vorpex::vecmath::lanes {

#if defined(__x86_64__)
using D4 = __m256d;
using I4 = __m256i;
#elif defined(__aarch64__)
using D2 = float64x2_t;
using I2 = uint64x2_t;

// Lanes 0 and 1 in lo, 2 and 3 in hi.
struct D4 {
    D2 lo, hi;
};
struct I4 {
    I2 lo, hi;
};
#endif

// Lanes 0 to 3 in lo, 4 to 7 in hi.
struct D8 {
    D4 lo, hi;
};
struct I8 {
    I4 lo, hi;
};

// The double vector of Lanes lanes.
template <std::size_t Lanes>
struct VectorOf;
template <>
struct VectorOf<4> {
    using type = D4;
};
template <>
struct VectorOf<8> {
    using type = D8;
};
template <std::size_t Lanes>
using Vector = typename VectorOf<Lanes>::type;

template <class D>
constexpr std::size_t WIDTH = sizeof(D) / sizeof(double);
// The mask_bits of a mask with every lane set.
template <class D>
constexpr unsigned ALL_LANES = (1u << WIDTH<D>) - 1;

// Every named constant of the kernels: a double given by its IEEE bit pattern, the form
// in which the methods publish them (a decimal would round). Only the big tables stay
// arrays of patterns. A constant expression, so no code runs before main: the module
// checks the processor before any AVX code runs.
struct Constant {
    std::uint64_t bits;
};

constexpr Constant SIGN_BIT{0x8000000000000000};  // -0.0

#if defined(__x86_64__)
// ---- Four lanes: the AVX2 operations themselves.

VECMATH_INLINE I4 bits(D4 v) { return _mm256_castpd_si256(v); }
VECMATH_INLINE D4 from_bits(I4 v) { return _mm256_castsi256_pd(v); }

VECMATH_INLINE D4 add(D4 a, D4 b) { return _mm256_add_pd(a, b); }
VECMATH_INLINE D4 sub(D4 a, D4 b) { return _mm256_sub_pd(a, b); }
VECMATH_INLINE D4 mul(D4 a, D4 b) { return _mm256_mul_pd(a, b); }
VECMATH_INLINE D4 div(D4 a, D4 b) { return _mm256_div_pd(a, b); }
// The fused steps: a*b + c, a*b - c and c - a*b, each rounded once.
VECMATH_INLINE D4 fmadd(D4 a, D4 b, D4 c) { return _mm256_fmadd_pd(a, b, c); }
VECMATH_INLINE D4 fmsub(D4 a, D4 b, D4 c) { return _mm256_fmsub_pd(a, b, c); }
VECMATH_INLINE D4 fnmadd(D4 a, D4 b, D4 c) { return _mm256_fnmadd_pd(a, b, c); }

VECMATH_INLINE D4 bit_and(D4 a, D4 b) { return _mm256_and_pd(a, b); }
VECMATH_INLINE D4 bit_andnot(D4 a, D4 b) { return _mm256_andnot_pd(a, b); }  // ~a & b
VECMATH_INLINE D4 bit_or(D4 a, D4 b) { return _mm256_or_pd(a, b); }
VECMATH_INLINE D4 bit_xor(D4 a, D4 b) { return _mm256_xor_pd(a, b); }
VECMATH_INLINE I4 bit_and(I4 a, I4 b) { return _mm256_and_si256(a, b); }
VECMATH_INLINE I4 bit_or(I4 a, I4 b) { return _mm256_or_si256(a, b); }
VECMATH_INLINE I4 bit_xor(I4 a, I4 b) { return _mm256_xor_si256(a, b); }

// mask ? b : a, lane by lane.
VECMATH_INLINE D4 blend(D4 a, D4 b, D4 mask) { return _mm256_blendv_pd(a, b, mask); }
VECMATH_INLINE I4 blend(I4 a, I4 b, I4 mask) { return _mm256_blendv_epi8(a, b, mask); }

// The mask of the lanes where a Predicate b (one of the _CMP_ predicates).
template <int Predicate>
VECMATH_INLINE D4 compare(D4 a, D4 b) {
    return _mm256_cmp_pd(a, b, Predicate);
}

VECMATH_INLINE I4 add64(I4 a, I4 b) { return _mm256_add_epi64(a, b); }
VECMATH_INLINE I4 sub64(I4 a, I4 b) { return _mm256_sub_epi64(a, b); }
VECMATH_INLINE I4 shift_right(I4 v, int count) { return _mm256_srli_epi64(v, count); }  // logical
VECMATH_INLINE I4 shift_left(I4 v, int count) { return _mm256_slli_epi64(v, count); }
// The masks of the lanes where a > b, as signed 64-bit integers, and where a == b.
VECMATH_INLINE I4 greater64(I4 a, I4 b) { return _mm256_cmpgt_epi64(a, b); }
VECMATH_INLINE I4 equal64(I4 a, I4 b) { return _mm256_cmpeq_epi64(a, b); }

// Bit k set for each lane k whose mask lane is set; whether no lane is.
VECMATH_INLINE unsigned mask_bits(D4 mask) { return static_cast<unsigned>(_mm256_movemask_pd(mask)); }
VECMATH_INLINE bool none(I4 mask) { return _mm256_testz_si256(mask, mask) != 0; }

// (double)(int)(v >> 52), the shift arithmetic, for lanes whose v >> 52 fits an int.
// AVX2 has no 64-bit arithmetic shift: the high halves are shifted as 32-bit integers.
VECMATH_INLINE D4 exponent_field_to_double(I4 v) {
    const I4 high_halves = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(1, 3, 5, 7, 1, 3, 5, 7));
    return _mm256_cvtepi32_pd(_mm_srai_epi32(_mm256_castsi256_si128(high_halves), 20));
}

// v truncated to an integer, for lanes whose value fits an int.
VECMATH_INLINE I4 truncate_small(D4 v) { return _mm256_cvtepi32_epi64(_mm256_cvttpd_epi32(v)); }

VECMATH_INLINE D4 load(const double* p, D4) { return _mm256_loadu_pd(p); }
VECMATH_INLINE void store(double* p, D4 v) { _mm256_storeu_pd(p, v); }

// v in every lane: a vector's broadcast of one 64-bit pattern.
template <class V>
VECMATH_INLINE V broadcast(std::uint64_t b);
template <>
VECMATH_INLINE I4 broadcast<I4>(std::uint64_t b) {
    return _mm256_set1_epi64x(static_cast<long long>(b));
}
template <>
VECMATH_INLINE D4 broadcast<D4>(std::uint64_t b) {
    return from_bits(broadcast<I4>(b));
}

// The row indices of the four lanes, as integers. Table reads go through scalar loads:
// AVX2 gathers are slower than four loads on the processors this runs on.
VECMATH_INLINE void lane_indices(I4 index, std::uint64_t (&out)[4]) {
    _mm256_storeu_si256(reinterpret_cast<I4*>(out), index);
}

// For a table of rows of two IEEE bit patterns, first and second of row index[k] in lane k.
VECMATH_INLINE void lookup_pairs(const std::uint64_t* table, I4 index, D4& first, D4& second) {
    std::uint64_t at[4];
    lane_indices(index, at);
    auto row = [table](std::uint64_t i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 2 * i)); };
    const I4 even = _mm256_set_m128i(row(at[2]), row(at[0]));
    const I4 odd = _mm256_set_m128i(row(at[3]), row(at[1]));
    first = from_bits(_mm256_unpacklo_epi64(even, odd));
    second = from_bits(_mm256_unpackhi_epi64(even, odd));
}

// The four patterns at table + stride * index[k], transposed: first holds the first of
// them in lane k, second the second, and so on.
VECMATH_INLINE void lookup_quads(const std::uint64_t* table, std::size_t stride, I4 index, D4& first, D4& second,
                                 D4& third, D4& fourth) {
    std::uint64_t at[4];
    lane_indices(index, at);
    auto row = [&](int k) { return _mm256_loadu_pd(reinterpret_cast<const double*>(table + stride * at[k])); };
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

// The pattern table[index[k]] in lane k.
VECMATH_INLINE D4 lookup_singles(const std::uint64_t* table, I4 index) {
    std::uint64_t at[4];
    lane_indices(index, at);
    return from_bits(_mm256_setr_epi64x(static_cast<long long>(table[at[0]]), static_cast<long long>(table[at[1]]),
                                        static_cast<long long>(table[at[2]]), static_cast<long long>(table[at[3]])));
}

#elif defined(__aarch64__)
// ---- Two lanes: the Advanced SIMD operations themselves. Each gives what the AVX2
// operation of the same name gives in every lane, so the kernels need no second text.

// The predicates of compare, named as x86-64's comparison immediates, which the kernels
// use; on aarch64 they only select the comparison below.
#define _CMP_UNORD_Q 0x03
#define _CMP_LT_OQ 0x11
#define _CMP_LE_OQ 0x12
#define _CMP_NLE_UQ 0x16
#define _CMP_GE_OQ 0x1D
#define _CMP_GT_OQ 0x1E

VECMATH_INLINE I2 bits(D2 v) { return vreinterpretq_u64_f64(v); }
VECMATH_INLINE D2 from_bits(I2 v) { return vreinterpretq_f64_u64(v); }

VECMATH_INLINE D2 add(D2 a, D2 b) { return vaddq_f64(a, b); }
VECMATH_INLINE D2 sub(D2 a, D2 b) { return vsubq_f64(a, b); }
VECMATH_INLINE D2 mul(D2 a, D2 b) { return vmulq_f64(a, b); }
VECMATH_INLINE D2 div(D2 a, D2 b) { return vdivq_f64(a, b); }
// The fused steps: a*b + c, a*b - c (as a*b + -c) and c - a*b, each rounded once.
VECMATH_INLINE D2 fmadd(D2 a, D2 b, D2 c) { return vfmaq_f64(c, a, b); }
VECMATH_INLINE D2 fmsub(D2 a, D2 b, D2 c) { return vfmaq_f64(vnegq_f64(c), a, b); }
VECMATH_INLINE D2 fnmadd(D2 a, D2 b, D2 c) { return vfmsq_f64(c, a, b); }

VECMATH_INLINE D2 bit_and(D2 a, D2 b) { return from_bits(vandq_u64(bits(a), bits(b))); }
VECMATH_INLINE D2 bit_andnot(D2 a, D2 b) { return from_bits(vbicq_u64(bits(b), bits(a))); }  // ~a & b
VECMATH_INLINE D2 bit_or(D2 a, D2 b) { return from_bits(vorrq_u64(bits(a), bits(b))); }
VECMATH_INLINE D2 bit_xor(D2 a, D2 b) { return from_bits(veorq_u64(bits(a), bits(b))); }
VECMATH_INLINE I2 bit_and(I2 a, I2 b) { return vandq_u64(a, b); }
VECMATH_INLINE I2 bit_or(I2 a, I2 b) { return vorrq_u64(a, b); }
VECMATH_INLINE I2 bit_xor(I2 a, I2 b) { return veorq_u64(a, b); }

// mask ? b : a, lane by lane, by the sign bit of the mask's lane as AVX2's blends
// select (a kernel may pass a sign bit alone as its mask).
VECMATH_INLINE I2 blend(I2 a, I2 b, I2 mask) {
    return vbslq_u64(vreinterpretq_u64_s64(vshrq_n_s64(vreinterpretq_s64_u64(mask), 63)), b, a);
}
VECMATH_INLINE D2 blend(D2 a, D2 b, D2 mask) { return from_bits(blend(bits(a), bits(b), bits(mask))); }

VECMATH_INLINE I2 complement(I2 v) { return vreinterpretq_u64_u8(vmvnq_u8(vreinterpretq_u8_u64(v))); }

// The mask of the lanes where a Predicate b. An ordered predicate holds for no NaN, an
// unordered one for every NaN.
template <int Predicate>
VECMATH_INLINE D2 compare(D2 a, D2 b) {
    if constexpr (Predicate == _CMP_LT_OQ) return from_bits(vcltq_f64(a, b));
    else if constexpr (Predicate == _CMP_LE_OQ) return from_bits(vcleq_f64(a, b));
    else if constexpr (Predicate == _CMP_GT_OQ) return from_bits(vcgtq_f64(a, b));
    else if constexpr (Predicate == _CMP_GE_OQ) return from_bits(vcgeq_f64(a, b));
    else if constexpr (Predicate == _CMP_NLE_UQ) return from_bits(complement(vcleq_f64(a, b)));
    else {
        static_assert(Predicate == _CMP_UNORD_Q, "a predicate the kernels do not use");
        return from_bits(complement(vandq_u64(vceqq_f64(a, a), vceqq_f64(b, b))));
    }
}

VECMATH_INLINE I2 add64(I2 a, I2 b) { return vaddq_u64(a, b); }
VECMATH_INLINE I2 sub64(I2 a, I2 b) { return vsubq_u64(a, b); }
VECMATH_INLINE I2 shift_right(I2 v, int count) { return vshlq_u64(v, vdupq_n_s64(-count)); }  // logical
VECMATH_INLINE I2 shift_left(I2 v, int count) { return vshlq_u64(v, vdupq_n_s64(count)); }
// The masks of the lanes where a > b, as signed 64-bit integers, and where a == b.
VECMATH_INLINE I2 greater64(I2 a, I2 b) { return vcgtq_s64(vreinterpretq_s64_u64(a), vreinterpretq_s64_u64(b)); }
VECMATH_INLINE I2 equal64(I2 a, I2 b) { return vceqq_u64(a, b); }

// Bit k set for each lane k whose mask lane is set (its sign bit, as AVX2 reads it);
// whether no lane is.
VECMATH_INLINE unsigned mask_bits(D2 mask) {
    const I2 signs = vshrq_n_u64(bits(mask), 63);
    return static_cast<unsigned>(vgetq_lane_u64(signs, 0) | vgetq_lane_u64(signs, 1) << 1);
}
VECMATH_INLINE bool none(I2 mask) { return (vgetq_lane_u64(mask, 0) | vgetq_lane_u64(mask, 1)) == 0; }

// (double)(int)(v >> 52), the shift arithmetic, for lanes whose v >> 52 fits an int.
VECMATH_INLINE D2 exponent_field_to_double(I2 v) {
    return vcvtq_f64_s64(vshrq_n_s64(vreinterpretq_s64_u64(v), 52));
}

// v truncated to an integer, for lanes whose value fits an int.
VECMATH_INLINE I2 truncate_small(D2 v) { return vreinterpretq_u64_s64(vcvtq_s64_f64(v)); }

VECMATH_INLINE D2 load(const double* p, D2) { return vld1q_f64(p); }
VECMATH_INLINE void store(double* p, D2 v) { vst1q_f64(p, v); }

template <class V>
VECMATH_INLINE V broadcast(std::uint64_t b);
template <>
VECMATH_INLINE I2 broadcast<I2>(std::uint64_t b) {
    return vdupq_n_u64(b);
}
template <>
VECMATH_INLINE D2 broadcast<D2>(std::uint64_t b) {
    return from_bits(broadcast<I2>(b));
}

// For a table of rows of two IEEE bit patterns, first and second of row index[k] in lane k.
VECMATH_INLINE void lookup_pairs(const std::uint64_t* table, I2 index, D2& first, D2& second) {
    const I2 row0 = vld1q_u64(table + 2 * vgetq_lane_u64(index, 0));
    const I2 row1 = vld1q_u64(table + 2 * vgetq_lane_u64(index, 1));
    first = from_bits(vzip1q_u64(row0, row1));
    second = from_bits(vzip2q_u64(row0, row1));
}

// The four patterns at table + stride * index[k], transposed: first holds the first of
// them in lane k, second the second, and so on.
VECMATH_INLINE void lookup_quads(const std::uint64_t* table, std::size_t stride, I2 index, D2& first, D2& second,
                                 D2& third, D2& fourth) {
    const std::uint64_t* row0 = table + stride * vgetq_lane_u64(index, 0);
    const std::uint64_t* row1 = table + stride * vgetq_lane_u64(index, 1);
    const I2 low0 = vld1q_u64(row0), high0 = vld1q_u64(row0 + 2);
    const I2 low1 = vld1q_u64(row1), high1 = vld1q_u64(row1 + 2);
    first = from_bits(vzip1q_u64(low0, low1));
    second = from_bits(vzip2q_u64(low0, low1));
    third = from_bits(vzip1q_u64(high0, high1));
    fourth = from_bits(vzip2q_u64(high0, high1));
}

// The pattern table[index[k]] in lane k.
VECMATH_INLINE D2 lookup_singles(const std::uint64_t* table, I2 index) {
    return from_bits(vcombine_u64(vcreate_u64(table[vgetq_lane_u64(index, 0)]),
                                  vcreate_u64(table[vgetq_lane_u64(index, 1)])));
}
#endif

// ---- Pairs of vectors (D8, and D4 on aarch64): each operation on both halves, the low
// one first.

template <class V>
concept Paired = requires(V v) {
    v.lo;
    v.hi;
};
VECMATH_INLINE D8 paired(D4 lo, D4 hi) { return {lo, hi}; }
VECMATH_INLINE I8 paired(I4 lo, I4 hi) { return {lo, hi}; }
#if defined(__aarch64__)
VECMATH_INLINE D4 paired(D2 lo, D2 hi) { return {lo, hi}; }
VECMATH_INLINE I4 paired(I2 lo, I2 hi) { return {lo, hi}; }
#endif

#define VECMATH_PAIRWISE(name)                       \
    template <Paired... V>                           \
    VECMATH_INLINE auto name(V... v) {               \
        return paired(name(v.lo...), name(v.hi...)); \
    }
VECMATH_PAIRWISE(bits)
VECMATH_PAIRWISE(from_bits)
VECMATH_PAIRWISE(add)
VECMATH_PAIRWISE(sub)
VECMATH_PAIRWISE(mul)
VECMATH_PAIRWISE(div)
VECMATH_PAIRWISE(fmadd)
VECMATH_PAIRWISE(fmsub)
VECMATH_PAIRWISE(fnmadd)
VECMATH_PAIRWISE(bit_and)
VECMATH_PAIRWISE(bit_andnot)
VECMATH_PAIRWISE(bit_or)
VECMATH_PAIRWISE(bit_xor)
VECMATH_PAIRWISE(blend)
VECMATH_PAIRWISE(add64)
VECMATH_PAIRWISE(sub64)
VECMATH_PAIRWISE(greater64)
VECMATH_PAIRWISE(equal64)
VECMATH_PAIRWISE(exponent_field_to_double)
VECMATH_PAIRWISE(truncate_small)
#undef VECMATH_PAIRWISE

// The lanes of either half of a pair.
template <Paired V>
constexpr std::size_t HALF_WIDTH = WIDTH<V> / 2;

template <int Predicate, Paired D>
VECMATH_INLINE D compare(D a, D b) {
    return {compare<Predicate>(a.lo, b.lo), compare<Predicate>(a.hi, b.hi)};
}
template <Paired I>
VECMATH_INLINE I shift_right(I v, int count) {
    return {shift_right(v.lo, count), shift_right(v.hi, count)};
}
template <Paired I>
VECMATH_INLINE I shift_left(I v, int count) {
    return {shift_left(v.lo, count), shift_left(v.hi, count)};
}
template <Paired D>
VECMATH_INLINE unsigned mask_bits(D mask) {
    return mask_bits(mask.lo) | mask_bits(mask.hi) << HALF_WIDTH<D>;
}
template <Paired I>
VECMATH_INLINE bool none(I mask) {
    return none(bit_or(mask.lo, mask.hi));
}
template <Paired D>
VECMATH_INLINE D load(const double* p, D) {
    return {load(p, decltype(D::lo){}), load(p + HALF_WIDTH<D>, decltype(D::hi){})};
}
template <Paired D>
VECMATH_INLINE void store(double* p, D v) {
    store(p, v.lo);
    store(p + HALF_WIDTH<D>, v.hi);
}
#if defined(__aarch64__)
template <>
VECMATH_INLINE I4 broadcast<I4>(std::uint64_t b) {
    const I2 half = broadcast<I2>(b);
    return {half, half};
}
template <>
VECMATH_INLINE D4 broadcast<D4>(std::uint64_t b) {
    const D2 half = broadcast<D2>(b);
    return {half, half};
}
#endif
template <>
VECMATH_INLINE I8 broadcast<I8>(std::uint64_t b) {
    const I4 half = broadcast<I4>(b);
    return {half, half};
}
template <>
VECMATH_INLINE D8 broadcast<D8>(std::uint64_t b) {
    const D4 half = broadcast<D4>(b);
    return {half, half};
}
template <Paired I, Paired D>
VECMATH_INLINE void lookup_pairs(const std::uint64_t* table, I index, D& first, D& second) {
    lookup_pairs(table, index.lo, first.lo, second.lo);
    lookup_pairs(table, index.hi, first.hi, second.hi);
}
template <Paired I, Paired D>
VECMATH_INLINE void lookup_quads(const std::uint64_t* table, std::size_t stride, I index, D& first, D& second,
                                 D& third, D& fourth) {
    lookup_quads(table, stride, index.lo, first.lo, second.lo, third.lo, fourth.lo);
    lookup_quads(table, stride, index.hi, first.hi, second.hi, third.hi, fourth.hi);
}
template <Paired I>
VECMATH_INLINE auto lookup_singles(const std::uint64_t* table, I index) {
    return paired(lookup_singles(table, index.lo), lookup_singles(table, index.hi));
}

// ---- Over any width.

// The integer vector of D's width.
template <class D>
using IntOf = decltype(bits(std::declval<D>()));
// The double vector of I's width.
template <class I>
using DoubleOf = decltype(from_bits(std::declval<I>()));

// An exact literal (1.0, 0.5, 2^52, ...) or a named constant in every lane, as a double.
template <class D>
VECMATH_INLINE D splat(double x) {
    return broadcast<D>(__builtin_bit_cast(std::uint64_t, x));
}
template <class D>
VECMATH_INLINE D splat(Constant c) {
    return broadcast<D>(c.bits);
}
// An integer mask or count, or a constant's pattern for comparisons of bounds on bits,
// in every lane of the integer vector I.
template <class I>
VECMATH_INLINE I splat_bits(std::uint64_t b) {
    return broadcast<I>(b);
}
template <class I>
VECMATH_INLINE I splat_bits(Constant c) {
    return broadcast<I>(c.bits);
}
template <class D>
VECMATH_INLINE D zeros() {
    return broadcast<D>(0);
}

template <class D>
VECMATH_INLINE D magnitude(D v) {
    return bit_andnot(splat<D>(SIGN_BIT), v);
}

// The complement of a mask.
template <class I>
VECMATH_INLINE I bit_not(I mask) {
    return bit_xor(mask, splat_bits<I>(~std::uint64_t{0}));
}

// All bits set in the lanes whose bits, as signed 64-bit integers, lie in [lo, hi): for
// the non-negative bounds used, the lanes whose double lies in [lo, hi), or NaN beyond.
template <class I>
VECMATH_INLINE I in_range(I v, Constant lo, Constant hi) {
    const I above_lo = greater64(v, splat_bits<I>(lo.bits - 1));
    const I below_hi = greater64(splat_bits<I>(hi), v);
    return bit_and(above_lo, below_hi);
}

// c[0] v^(N-1) + ... + c[N-1] by Horner's rule, one fused step a coefficient (the
// library's order).
template <class D, std::size_t N>
VECMATH_INLINE D horner(D v, const Constant (&c)[N]) {
    D p = splat<D>(c[0]);
    for (std::size_t k = 1; k < N; ++k) p = fmadd(v, p, splat<D>(c[k]));
    return p;
}

// Elements are taken in spans; the lanes a lane function cannot finish are noted with
// their inputs (dst may be an input's column) and get the C library's call after the
// span's vector loop, which so keeps its constants in registers across no call.
constexpr std::size_t SPAN = 512;

// dst[i] = f(x[i]). lane(v, slow) returns the results of a vector and sets slow to all
// bits in the lanes it could not finish, which take scalar(x) instead. The tail of
// n % WIDTH elements runs through lane too, padded with filler, an input that stays on
// the fast path.
template <class D, class Lane, class Scalar>
VECMATH_INLINE void map_unary(double* dst, const double* x, std::size_t n, double filler, Lane lane, Scalar scalar) {
    constexpr std::size_t W = WIDTH<D>;
    for (std::size_t base = 0; base < n; base += SPAN) {
        const std::size_t end = n - base < SPAN ? n : base + SPAN;
        std::size_t where[SPAN];
        double saved[SPAN];
        std::size_t pending = 0;
        auto run = [&](double* out, D v, std::size_t first) VECMATH_LAMBDA_INLINE {
            D slow;
            store(out, lane(v, slow));
            const unsigned mask = mask_bits(slow);
            if (mask == 0) [[likely]] return;
            double in[W];
            store(in, v);
            for (std::size_t k = 0; k < W; ++k)
                if ((mask >> k) & 1) {
                    where[pending] = first + k;
                    saved[pending++] = in[k];
                }
        };
        std::size_t i = base;
        for (; i + W <= end; i += W) run(dst + i, load(x + i, D{}), i);
        if (i < end) {
            double padded[W];
            for (std::size_t k = 0; k < W; ++k) padded[k] = i + k < end ? x[i + k] : filler;
            double out[W];
            run(out, load(padded, D{}), i);
            for (std::size_t k = i; k < end; ++k) dst[k] = out[k - i];
        }
        for (std::size_t p = 0; p < pending; ++p) dst[where[p]] = scalar(saved[p]);
    }
}

// dst[i] = f(x[i], y[i]), as map_unary with two inputs.
template <class D, class Lane, class Scalar>
VECMATH_INLINE void map_binary(double* dst, const double* x, const double* y, std::size_t n, double x_filler,
                               double y_filler, Lane lane, Scalar scalar) {
    constexpr std::size_t W = WIDTH<D>;
    for (std::size_t base = 0; base < n; base += SPAN) {
        const std::size_t end = n - base < SPAN ? n : base + SPAN;
        std::size_t where[SPAN];
        double saved_x[SPAN], saved_y[SPAN];
        std::size_t pending = 0;
        auto run = [&](double* out, D a, D b, std::size_t first) VECMATH_LAMBDA_INLINE {
            D slow;
            store(out, lane(a, b, slow));
            const unsigned mask = mask_bits(slow);
            if (mask == 0) [[likely]] return;
            double in_a[W], in_b[W];
            store(in_a, a);
            store(in_b, b);
            for (std::size_t k = 0; k < W; ++k)
                if ((mask >> k) & 1) {
                    where[pending] = first + k;
                    saved_x[pending] = in_a[k];
                    saved_y[pending++] = in_b[k];
                }
        };
        std::size_t i = base;
        for (; i + W <= end; i += W) run(dst + i, load(x + i, D{}), load(y + i, D{}), i);
        if (i < end) {
            double pa[W], pb[W];
            for (std::size_t k = 0; k < W; ++k) {
                pa[k] = i + k < end ? x[i + k] : x_filler;
                pb[k] = i + k < end ? y[i + k] : y_filler;
            }
            double out[W];
            run(out, load(pa, D{}), load(pb, D{}), i);
            for (std::size_t k = i; k < end; ++k) dst[k] = out[k - i];
        }
        for (std::size_t p = 0; p < pending; ++p) dst[where[p]] = scalar(saved_x[p], saved_y[p]);
    }
}

}  // namespace vorpex::vecmath::lanes
