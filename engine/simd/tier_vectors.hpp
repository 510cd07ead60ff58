// The vector types of the interpreter's and the runtime's tiered kernels, at the tier the
// including source is compiled for (tiered.hpp): Xmm, two doubles; Ymm, four (tiers with
// AVX2); Quad, four doubles as one Ymm or, at the baseline, as a pair of Xmm. Where SSE2
// lacks an instruction (rounding, 64-bit and unsigned compares, masked loads), the
// baseline composes SSE2 ones that give the same bits, so every operation has one
// result at every tier. Every function is a member of a type of the tier's namespace.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "tiered.hpp"

namespace vorpex::ZELVAR_TIER_NAMESPACE::vectors {

// The three directed roundings to an integer of round().
enum class Rounding { Down, Up, TowardZero };

// 128-bit vectors, two doubles an instruction.
struct Xmm {
    using D = __m128d;
    using I = __m128i;
    static constexpr std::size_t LANES = 2;

    static D load(const double* p) { return _mm_loadu_pd(p); }
    static void store(double* p, D v) { _mm_storeu_pd(p, v); }
    // The first `count` lanes from p (any count), zeros beyond; only those are read.
    static D load_first(const double* p, std::size_t count) {
        return count >= 2 ? _mm_loadu_pd(p) : count == 1 ? _mm_load_sd(p) : _mm_setzero_pd();
    }
    // Writes the first `count` lanes of v (any count) to p, nothing beyond.
    static void store_first(double* p, std::size_t count, D v) {
        if (count >= 2) _mm_storeu_pd(p, v);
        else if (count == 1) _mm_store_sd(p, v);
    }
    // A non-temporal store to p, aligned to the vector's size.
    static void stream(double* p, D v) { _mm_stream_pd(p, v); }
    static I load_bits(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
    static void store_bits(void* p, I v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

    static D splat(double x) { return _mm_set1_pd(x); }
    static I splat_bits(long long x) { return _mm_set1_epi64x(x); }
    static D zero() { return _mm_setzero_pd(); }
    static D bit_or(D a, D b) { return _mm_or_pd(a, b); }
    static D bit_and(D a, D b) { return _mm_and_pd(a, b); }
    static D and_not(D a, D b) { return _mm_andnot_pd(a, b); }  // ~a & b
    // The lane masks of a == b, a < b (false with a NaN) and a != b (true with a NaN).
    // SSE2's less raises the invalid flag for a quiet NaN too; the result is the same.
#if defined(__AVX__)
    static D equal(D a, D b) { return _mm_cmp_pd(a, b, _CMP_EQ_OQ); }
    static D less(D a, D b) { return _mm_cmp_pd(a, b, _CMP_LT_OQ); }
    static D not_equal(D a, D b) { return _mm_cmp_pd(a, b, _CMP_NEQ_UQ); }
#else
    static D equal(D a, D b) { return _mm_cmpeq_pd(a, b); }
    static D less(D a, D b) { return _mm_cmplt_pd(a, b); }
    static D not_equal(D a, D b) { return _mm_cmpneq_pd(a, b); }
#endif
    static int signs(D v) { return _mm_movemask_pd(v); }
    static D sqrt(D v) { return _mm_sqrt_pd(v); }
    static D add(D a, D b) { return _mm_add_pd(a, b); }
    static D sub(D a, D b) { return _mm_sub_pd(a, b); }

    // v rounded to an integer in direction R, whatever the rounding mode, with the sign
    // of v; a NaN comes back quiet, as the rounding instruction returns it.
    template <Rounding R>
    static D round(D v) {
#if defined(__SSE4_1__)
        constexpr int MODE = R == Rounding::Down ? _MM_FROUND_TO_NEG_INF
                             : R == Rounding::Up ? _MM_FROUND_TO_POS_INF
                                                 : _MM_FROUND_TO_ZERO;
        return _mm_round_pd(v, MODE | _MM_FROUND_NO_EXC);
#else
        // Below 2^52, |v| + 2^52 lies where doubles are 1 apart, so in any rounding mode
        // it rounds to an integer neighbour of it, and taking 2^52 away again is exact:
        // r is floor(|v|) or one more. From 2^52 on (and for infinities and NaN) v is
        // its own rounding; adding zero quiets a NaN and changes nothing else.
        const D sign = _mm_set1_pd(-0.0);
        const D one = _mm_set1_pd(1.0);
        const D magnitude = _mm_andnot_pd(sign, v);
        const D two52 = _mm_set1_pd(0x1p52);
        const D r = _mm_sub_pd(_mm_add_pd(magnitude, two52), two52);
        const D whole = _mm_sub_pd(r, _mm_and_pd(_mm_cmpgt_pd(r, magnitude), one));
        D t = _mm_or_pd(_mm_andnot_pd(sign, whole), _mm_and_pd(sign, v));  // trunc(v)
        // The step of floor and ceil is selected, not added as zero: -0 + 0 is +0.
        if constexpr (R == Rounding::Down) t = select(_mm_cmpgt_pd(t, v), t, _mm_sub_pd(t, one));
        if constexpr (R == Rounding::Up) t = select(_mm_cmplt_pd(t, v), t, _mm_add_pd(t, one));
        return select(_mm_cmplt_pd(magnitude, two52), _mm_add_pd(v, _mm_setzero_pd()), t);
#endif
    }

    // mask ? b : a, for masks whose lanes are all ones or all zeros.
    static D select(D mask, D a, D b) { return _mm_or_pd(_mm_and_pd(mask, b), _mm_andnot_pd(mask, a)); }

    static I bits(D v) { return _mm_castpd_si128(v); }
    static D from_bits(I v) { return _mm_castsi128_pd(v); }
    static I zero_bits() { return _mm_setzero_si128(); }
    static I add_bits(I a, I b) { return _mm_add_epi64(a, b); }
    static I sub_bits(I a, I b) { return _mm_sub_epi64(a, b); }
    static I and_bits(I a, I b) { return _mm_and_si128(a, b); }
    static I or_bits(I a, I b) { return _mm_or_si128(a, b); }
    static I xor_bits(I a, I b) { return _mm_xor_si128(a, b); }
    static I shift_right_bits(I v, int count) { return _mm_srli_epi64(v, count); }  // logical, per 64-bit lane
    // mask ? b : a, for masks whose lanes are all ones or all zeros.
    static I select_bits(I mask, I a, I b) { return _mm_or_si128(_mm_and_si128(mask, b), _mm_andnot_si128(mask, a)); }
    // Whether no bit is set.
    static bool none(I v) { return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) == 0xFFFF; }

    // Per 32-bit lane: the signed maximum and the unsigned minimum.
    static I max_i32(I a, I b) {
#if defined(__SSE4_1__)
        return _mm_max_epi32(a, b);
#else
        const I greater = _mm_cmpgt_epi32(a, b);
        return _mm_or_si128(_mm_and_si128(greater, a), _mm_andnot_si128(greater, b));
#endif
    }
    static I min_u32(I a, I b) {
#if defined(__SSE4_1__)
        return _mm_min_epu32(a, b);
#else
        const I bias = _mm_set1_epi32(static_cast<int>(0x80000000u));
        const I greater = _mm_cmpgt_epi32(_mm_xor_si128(a, bias), _mm_xor_si128(b, bias));
        return _mm_or_si128(_mm_and_si128(greater, b), _mm_andnot_si128(greater, a));
#endif
    }
    // The lane masks of a > b, as signed 64-bit integers. Without SSE4.2: the high
    // halves decide unless they are equal, and then the low halves, unsigned.
    static I greater_i64(I a, I b) {
#if defined(__SSE4_2__)
        return _mm_cmpgt_epi64(a, b);
#else
        const I bias = _mm_set1_epi32(static_cast<int>(0x80000000u));
        const I high_greater = _mm_cmpgt_epi32(a, b);
        const I high_equal = _mm_cmpeq_epi32(a, b);
        const I low_greater = _mm_cmpgt_epi32(_mm_xor_si128(a, bias), _mm_xor_si128(b, bias));
        const I low_to_high = _mm_shuffle_epi32(low_greater, _MM_SHUFFLE(2, 2, 0, 0));
        const I greater = _mm_or_si128(high_greater, _mm_and_si128(high_equal, low_to_high));
        return _mm_shuffle_epi32(greater, _MM_SHUFFLE(3, 3, 1, 1));
#endif
    }

    // Eight floats at p, aligned to 32 bytes, from the lanes of four vectors rounded in
    // the current rounding mode, with non-temporal stores.
    static void stream_floats(float* p, D a, D b, D c, D d) {
        _mm_stream_ps(p, _mm_movelh_ps(_mm_cvtpd_ps(a), _mm_cvtpd_ps(b)));
        _mm_stream_ps(p + 4, _mm_movelh_ps(_mm_cvtpd_ps(c), _mm_cvtpd_ps(d)));
    }
};

// Two vectors of type H side by side, as one of twice the lanes: each operation is H's
// on both halves, low lanes in lo.
template <class H>
struct Pair {
    struct D {
        typename H::D lo, hi;
    };
    struct I {
        typename H::I lo, hi;
    };
    static constexpr std::size_t LANES = 2 * H::LANES;

    static D load(const double* p) { return {H::load(p), H::load(p + H::LANES)}; }
    static void store(double* p, D v) {
        H::store(p, v.lo);
        H::store(p + H::LANES, v.hi);
    }
    static D load_first(const double* p, std::size_t count) {
        return {H::load_first(p, count), H::load_first(p + H::LANES, count > H::LANES ? count - H::LANES : 0)};
    }
    static void store_first(double* p, std::size_t count, D v) {
        H::store_first(p, count, v.lo);
        H::store_first(p + H::LANES, count > H::LANES ? count - H::LANES : 0, v.hi);
    }
    static void stream(double* p, D v) {
        H::stream(p, v.lo);
        H::stream(p + H::LANES, v.hi);
    }
    static I load_bits(const void* p) {
        return {H::load_bits(p), H::load_bits(static_cast<const double*>(p) + H::LANES)};
    }
    static void store_bits(void* p, I v) {
        H::store_bits(p, v.lo);
        H::store_bits(static_cast<double*>(p) + H::LANES, v.hi);
    }
    static D splat(double x) { return {H::splat(x), H::splat(x)}; }
    static I splat_bits(long long x) { return {H::splat_bits(x), H::splat_bits(x)}; }
    static D zero() { return {H::zero(), H::zero()}; }
    static I zero_bits() { return {H::zero_bits(), H::zero_bits()}; }
    static int signs(D v) { return H::signs(v.lo) | H::signs(v.hi) << H::LANES; }
    static bool none(I v) { return H::none(H::or_bits(v.lo, v.hi)); }
    static I bits(D v) { return {H::bits(v.lo), H::bits(v.hi)}; }
    static D from_bits(I v) { return {H::from_bits(v.lo), H::from_bits(v.hi)}; }
    static D sqrt(D v) { return {H::sqrt(v.lo), H::sqrt(v.hi)}; }
    template <Rounding R>
    static D round(D v) {
        return {H::template round<R>(v.lo), H::template round<R>(v.hi)};
    }
    static I shift_right_bits(I v, int count) { return {H::shift_right_bits(v.lo, count), H::shift_right_bits(v.hi, count)}; }
    static I select_bits(I mask, I a, I b) { return {H::select_bits(mask.lo, a.lo, b.lo), H::select_bits(mask.hi, a.hi, b.hi)}; }
    static void stream_floats(float* p, D a, D b) { H::stream_floats(p, a.lo, a.hi, b.lo, b.hi); }

#define ZELVAR_PAIR_OF(type, name) \
    static type name(type a, type b) { return {H::name(a.lo, b.lo), H::name(a.hi, b.hi)}; }
    ZELVAR_PAIR_OF(D, bit_or)
    ZELVAR_PAIR_OF(D, bit_and)
    ZELVAR_PAIR_OF(D, and_not)
    ZELVAR_PAIR_OF(D, equal)
    ZELVAR_PAIR_OF(D, less)
    ZELVAR_PAIR_OF(D, not_equal)
    ZELVAR_PAIR_OF(D, add)
    ZELVAR_PAIR_OF(D, sub)
    ZELVAR_PAIR_OF(I, add_bits)
    ZELVAR_PAIR_OF(I, sub_bits)
    ZELVAR_PAIR_OF(I, and_bits)
    ZELVAR_PAIR_OF(I, or_bits)
    ZELVAR_PAIR_OF(I, xor_bits)
    ZELVAR_PAIR_OF(I, max_i32)
    ZELVAR_PAIR_OF(I, min_u32)
    ZELVAR_PAIR_OF(I, greater_i64)
#undef ZELVAR_PAIR_OF
};

#if defined(__AVX2__)
// 256-bit vectors, four doubles an instruction.
struct Ymm {
    using D = __m256d;
    using I = __m256i;
    static constexpr std::size_t LANES = 4;

    // The lane masks of the lanes below count, for the masked loads and stores.
    static I lanes_below(std::size_t count) {
        return _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(std::min<std::size_t>(count, LANES))),
                                  _mm256_setr_epi64x(0, 1, 2, 3));
    }

    static D load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, D v) { _mm256_storeu_pd(p, v); }
    static D load_first(const double* p, std::size_t count) { return _mm256_maskload_pd(p, lanes_below(count)); }
    static void store_first(double* p, std::size_t count, D v) { _mm256_maskstore_pd(p, lanes_below(count), v); }
    static void stream(double* p, D v) { _mm256_stream_pd(p, v); }
    static I load_bits(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
    static void store_bits(void* p, I v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }

    static D splat(double x) { return _mm256_set1_pd(x); }
    static I splat_bits(long long x) { return _mm256_set1_epi64x(x); }
    static D zero() { return _mm256_setzero_pd(); }
    static I zero_bits() { return _mm256_setzero_si256(); }
    static D bit_or(D a, D b) { return _mm256_or_pd(a, b); }
    static D bit_and(D a, D b) { return _mm256_and_pd(a, b); }
    static D and_not(D a, D b) { return _mm256_andnot_pd(a, b); }
    static D equal(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    static D less(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    static D not_equal(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_NEQ_UQ); }
    static int signs(D v) { return _mm256_movemask_pd(v); }
    static D sqrt(D v) { return _mm256_sqrt_pd(v); }
    template <Rounding R>
    static D round(D v) {
        constexpr int MODE = R == Rounding::Down ? _MM_FROUND_TO_NEG_INF
                             : R == Rounding::Up ? _MM_FROUND_TO_POS_INF
                                                 : _MM_FROUND_TO_ZERO;
        return _mm256_round_pd(v, MODE | _MM_FROUND_NO_EXC);
    }
    static D add(D a, D b) { return _mm256_add_pd(a, b); }
    static D sub(D a, D b) { return _mm256_sub_pd(a, b); }

    static I bits(D v) { return _mm256_castpd_si256(v); }
    static D from_bits(I v) { return _mm256_castsi256_pd(v); }
    static I add_bits(I a, I b) { return _mm256_add_epi64(a, b); }
    static I sub_bits(I a, I b) { return _mm256_sub_epi64(a, b); }
    static I and_bits(I a, I b) { return _mm256_and_si256(a, b); }
    static I or_bits(I a, I b) { return _mm256_or_si256(a, b); }
    static I xor_bits(I a, I b) { return _mm256_xor_si256(a, b); }
    static I shift_right_bits(I v, int count) { return _mm256_srli_epi64(v, count); }
    static I select_bits(I mask, I a, I b) { return _mm256_blendv_epi8(a, b, mask); }
    static bool none(I v) { return _mm256_testz_si256(v, v) != 0; }
    static I max_i32(I a, I b) { return _mm256_max_epi32(a, b); }
    static I min_u32(I a, I b) { return _mm256_min_epu32(a, b); }
    static I greater_i64(I a, I b) { return _mm256_cmpgt_epi64(a, b); }
    static void stream_floats(float* p, D a, D b) {
        _mm256_stream_ps(p, _mm256_set_m128(_mm256_cvtpd_ps(b), _mm256_cvtpd_ps(a)));
    }
};

using Quad = Ymm;
// The width of the interpreter's explicitly vectorised kernels, where no C library call
// runs between them.
using Wide = Ymm;
#else
using Quad = Pair<Xmm>;
using Wide = Xmm;
#endif

// The width for programs that call the C library: on processors that lower their clock
// after wider arithmetic, the C library's scalar code between the loops would run at the
// lower clock.
using Narrow = Xmm;

static_assert(Quad::LANES == 4);

}  // namespace vorpex::ZELVAR_TIER_NAMESPACE::vectors
