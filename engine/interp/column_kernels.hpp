// The elementwise loops of the column interpreters: one kernel per operation over a
// block of n elements, free of branches so that they compile to vector code where the
// operation allows it (the C library calls and the integer conversions cannot). Every
// kernel is inlined into its caller, so the caller's target options choose the width of
// the loops that the compiler vectorises; the explicitly vectorised kernels take the
// width as a parameter (Ymm or Xmm on x86-64, Neon on aarch64). Every width gives every
// lane the scalar value.
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

#include <cstring>

#include "../program/kernels.hpp"
#include "../vecmath/vecmath.hpp"

#define ZELVAR_KERNEL [[gnu::always_inline]] inline

namespace vorpex::columns {

// The directions of the widths' round<Mode>.
#if defined(__x86_64__)
enum Rounding : int { DOWN = _MM_FROUND_TO_NEG_INF, UP = _MM_FROUND_TO_POS_INF, TOWARD_ZERO = _MM_FROUND_TO_ZERO };
#else
enum Rounding : int { DOWN, UP, TOWARD_ZERO };
#endif

#if defined(__x86_64__)
// 256-bit vectors, four doubles an instruction.
struct Ymm {
    using D = __m256d;
    using I = __m256i;
    static constexpr std::size_t LANES = 4;
    static D load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, D v) { _mm256_storeu_pd(p, v); }
    static D splat(double x) { return _mm256_set1_pd(x); }
    static I splat_bits(long long x) { return _mm256_set1_epi64x(x); }
    static D zero() { return _mm256_setzero_pd(); }
    static D bit_or(D a, D b) { return _mm256_or_pd(a, b); }
    static D bit_and(D a, D b) { return _mm256_and_pd(a, b); }
    static D and_not(D a, D b) { return _mm256_andnot_pd(a, b); }
    static D equal(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    static D less(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    static int signs(D v) { return _mm256_movemask_pd(v); }
    static D sqrt(D v) { return _mm256_sqrt_pd(v); }
    template <int Mode>
    static D round(D v) { return _mm256_round_pd(v, Mode | _MM_FROUND_NO_EXC); }
    static D add(D a, D b) { return _mm256_add_pd(a, b); }
    static D sub(D a, D b) { return _mm256_sub_pd(a, b); }
    static I bits(D v) { return _mm256_castpd_si256(v); }
    static D from_bits(I v) { return _mm256_castsi256_pd(v); }
    static I add_bits(I a, I b) { return _mm256_add_epi64(a, b); }
    static I sub_bits(I a, I b) { return _mm256_sub_epi64(a, b); }
    static I and_bits(I a, I b) { return _mm256_and_si256(a, b); }
    static I or_bits(I a, I b) { return _mm256_or_si256(a, b); }
    static I xor_bits(I a, I b) { return _mm256_xor_si256(a, b); }
};

// 128-bit vectors, two doubles an instruction, for programs that call the C library:
// on processors that lower their clock after 256-bit arithmetic, the C library's
// scalar code between such loops would run at the lower clock.
struct Xmm {
    using D = __m128d;
    using I = __m128i;
    static constexpr std::size_t LANES = 2;
    static D load(const double* p) { return _mm_loadu_pd(p); }
    static void store(double* p, D v) { _mm_storeu_pd(p, v); }
    static D splat(double x) { return _mm_set1_pd(x); }
    static I splat_bits(long long x) { return _mm_set1_epi64x(x); }
    static D zero() { return _mm_setzero_pd(); }
    static D bit_or(D a, D b) { return _mm_or_pd(a, b); }
    static D bit_and(D a, D b) { return _mm_and_pd(a, b); }
    static D and_not(D a, D b) { return _mm_andnot_pd(a, b); }
    static D equal(D a, D b) { return _mm_cmp_pd(a, b, _CMP_EQ_OQ); }
    static D less(D a, D b) { return _mm_cmp_pd(a, b, _CMP_LT_OQ); }
    static int signs(D v) { return _mm_movemask_pd(v); }
    static D sqrt(D v) { return _mm_sqrt_pd(v); }
    template <int Mode>
    static D round(D v) { return _mm_round_pd(v, Mode | _MM_FROUND_NO_EXC); }
    static D add(D a, D b) { return _mm_add_pd(a, b); }
    static D sub(D a, D b) { return _mm_sub_pd(a, b); }
    static I bits(D v) { return _mm_castpd_si128(v); }
    static D from_bits(I v) { return _mm_castsi128_pd(v); }
    static I add_bits(I a, I b) { return _mm_add_epi64(a, b); }
    static I sub_bits(I a, I b) { return _mm_sub_epi64(a, b); }
    static I and_bits(I a, I b) { return _mm_and_si128(a, b); }
    static I or_bits(I a, I b) { return _mm_or_si128(a, b); }
    static I xor_bits(I a, I b) { return _mm_xor_si128(a, b); }
};

// The square root and the roundings of one element, for the tails of the loops.
ZELVAR_KERNEL double sqrt_element(double x) { return _mm_cvtsd_f64(_mm_sqrt_sd(_mm_setzero_pd(), _mm_set_sd(x))); }
template <int Mode>
ZELVAR_KERNEL double round_element(double x) {
    const __m128d v = _mm_set_sd(x);
    return _mm_cvtsd_f64(_mm_round_sd(v, v, Mode | _MM_FROUND_NO_EXC));
}

// The widths of the two kinds of program: programs that call the C library run at 128
// bits (straight_line_128.cpp says why), the others at 256.
using WideVectors = Ymm;
using NarrowVectors = Xmm;
#define ZELVAR_NARROW_VECTORS [[gnu::target("prefer-vector-width=128")]]

#elif defined(__aarch64__)
// Advanced SIMD's 128-bit vectors, two doubles an instruction. Masks are all bits set in
// the lanes where a comparison holds, as on x86-64.
struct Neon {
    using D = float64x2_t;
    using I = uint64x2_t;
    static constexpr std::size_t LANES = 2;
    static D load(const double* p) { return vld1q_f64(p); }
    static void store(double* p, D v) { vst1q_f64(p, v); }
    static D splat(double x) { return vdupq_n_f64(x); }
    static I splat_bits(long long x) { return vdupq_n_u64(static_cast<std::uint64_t>(x)); }
    static D zero() { return vdupq_n_f64(0.0); }
    static D bit_or(D a, D b) { return from_bits(vorrq_u64(bits(a), bits(b))); }
    static D bit_and(D a, D b) { return from_bits(vandq_u64(bits(a), bits(b))); }
    static D and_not(D a, D b) { return from_bits(vbicq_u64(bits(b), bits(a))); }  // ~a & b
    static D equal(D a, D b) { return from_bits(vceqq_f64(a, b)); }
    static D less(D a, D b) { return from_bits(vcltq_f64(a, b)); }
    // Bit k set for each lane k whose sign bit is set.
    static int signs(D v) {
        const I high = vshrq_n_u64(bits(v), 63);
        return static_cast<int>(vgetq_lane_u64(high, 0) | vgetq_lane_u64(high, 1) << 1);
    }
    static D sqrt(D v) { return vsqrtq_f64(v); }
    template <int Mode>
    static D round(D v) {
        if constexpr (Mode == DOWN) return vrndmq_f64(v);
        else if constexpr (Mode == UP) return vrndpq_f64(v);
        else return vrndq_f64(v);
    }
    static D add(D a, D b) { return vaddq_f64(a, b); }
    static D sub(D a, D b) { return vsubq_f64(a, b); }
    static I bits(D v) { return vreinterpretq_u64_f64(v); }
    static D from_bits(I v) { return vreinterpretq_f64_u64(v); }
    static I add_bits(I a, I b) { return vaddq_u64(a, b); }
    static I sub_bits(I a, I b) { return vsubq_u64(a, b); }
    static I and_bits(I a, I b) { return vandq_u64(a, b); }
    static I or_bits(I a, I b) { return vorrq_u64(a, b); }
    static I xor_bits(I a, I b) { return veorq_u64(a, b); }
};

ZELVAR_KERNEL double sqrt_element(double x) { return vgetq_lane_f64(vsqrtq_f64(vdupq_n_f64(x)), 0); }
template <int Mode>
ZELVAR_KERNEL double round_element(double x) {
    return vgetq_lane_f64(Neon::round<Mode>(vdupq_n_f64(x)), 0);
}

// One width for every program: Advanced SIMD has no wider vectors, and no clock to lower.
using WideVectors = Neon;
using NarrowVectors = Neon;
#define ZELVAR_NARROW_VECTORS
#endif

// The elementwise loops. A destination may be its left operand's column (in place,
// element for element) but never overlaps any other operand, so iterations are
// independent and ivdep lets them vectorise without alias checks.
template <class F>
ZELVAR_KERNEL void map_binary(double* dst, const double* l, const double* r, std::size_t n, F f) {
#pragma GCC ivdep
    for (std::size_t i = 0; i < n; ++i) dst[i] = f(l[i], r[i]);
}

template <class F>
ZELVAR_KERNEL void map_unary(double* dst, const double* x, std::size_t n, F f) {
#pragma GCC ivdep
    for (std::size_t i = 0; i < n; ++i) dst[i] = f(x[i]);
}

// A separate pass, so that the arithmetic loop after it has no branch.
template <class V>
ZELVAR_KERNEL bool any_zero(const double* x, std::size_t n) {
    const typename V::D zero = V::zero();
    typename V::D found = zero;
    std::size_t i = 0;
    for (; i + V::LANES <= n; i += V::LANES) found = V::bit_or(found, V::equal(V::load(x + i), zero));
    bool tail = false;
    for (; i < n; ++i) tail |= x[i] == 0.0;
    return tail || V::signs(found) != 0;
}

template <class V>
ZELVAR_KERNEL void sqrt_column(double* dst, const double* x, std::size_t n) {
    std::size_t i = 0;
    for (; i + V::LANES <= n; i += V::LANES) V::store(dst + i, V::sqrt(V::load(x + i)));
    for (; i < n; ++i) dst[i] = sqrt_element(x[i]);
}

template <class V, int Mode>
ZELVAR_KERNEL void round_column(double* dst, const double* x, std::size_t n) {
    std::size_t i = 0;
    for (; i + V::LANES <= n; i += V::LANES) V::store(dst + i, V::template round<Mode>(V::load(x + i)));
    for (; i < n; ++i) dst[i] = round_element<Mode>(x[i]);
}

// trunc(x + copysign(JUST_BELOW_HALF, x)), a vector of lanes at a time.
template <class V>
ZELVAR_KERNEL void round_half_away_column(double* dst, const double* x, std::size_t n) {
    const typename V::D sign_mask = V::splat(-0.0);
    const typename V::D below_half = V::splat(JUST_BELOW_HALF);
    std::size_t i = 0;
    for (; i + V::LANES <= n; i += V::LANES) {
        const typename V::D v = V::load(x + i);
        const typename V::D offset = V::bit_or(V::bit_and(v, sign_mask), below_half);
        V::store(dst + i, V::template round<TOWARD_ZERO>(V::add(v, offset)));
    }
    for (; i < n; ++i) dst[i] = round_half_away(x[i]);
}

template <class Step>
ZELVAR_KERNEL void fold_columns(double* dst, const double* const* args, std::uint32_t argc, std::size_t n, Step step) {
    if (argc == 1) {
        std::memmove(dst, args[0], n * sizeof(double));
        return;
    }
    map_binary(dst, args[0], args[1], n, step);
    for (std::uint32_t k = 2; k < argc; ++k) map_binary(dst, dst, args[k], n, step);
}

template <class V>
ZELVAR_KERNEL void call_column(BuiltinFunction id, double* dst, const double* const* args, std::uint32_t argc,
                               std::size_t n) {
    const double* x = args[0];
    switch (id) {
        case BuiltinFunction::Sin: return vecmath::sin_column(dst, x, n);
        case BuiltinFunction::Cos: return vecmath::cos_column(dst, x, n);
        case BuiltinFunction::Tan: return vecmath::tan_column(dst, x, n);
        case BuiltinFunction::Asin: return vecmath::asin_column(dst, x, n);
        case BuiltinFunction::Acos: return vecmath::acos_column(dst, x, n);
        case BuiltinFunction::Atan: return vecmath::atan_column(dst, x, n);
        case BuiltinFunction::Log: return vecmath::log_column(dst, x, n);
        case BuiltinFunction::Log10: return vecmath::log10_column(dst, x, n);
        case BuiltinFunction::Exp: return vecmath::exp_column(dst, x, n);
        case BuiltinFunction::Pow: return vecmath::pow_column(dst, x, args[1], n);
        case BuiltinFunction::Sqrt: return sqrt_column<V>(dst, x, n);
        case BuiltinFunction::Abs: return map_unary(dst, x, n, abs_value);
        case BuiltinFunction::Floor: return round_column<V, DOWN>(dst, x, n);
        case BuiltinFunction::Ceil: return round_column<V, UP>(dst, x, n);
        case BuiltinFunction::Round: return round_half_away_column<V>(dst, x, n);
        case BuiltinFunction::Min: return fold_columns(dst, args, argc, n, min_step);
        case BuiltinFunction::Max: return fold_columns(dst, args, argc, n, max_step);
    }
}

// Whether call_column may call the C library: for every element, or (engine/vecmath)
// for the elements off a vector kernel's fast path and wherever its self-check failed;
// the calls_c_library column of builtins.def.
using vorpex::calls_c_library;

// A column-stack entry: an input or scratch column, or a constant not yet broadcast
// (column == nullptr), which the loops read as a scalar instead of a filled column.
struct Operand {
    const double* column;
    double value;
};

ZELVAR_KERNEL void fill(double* dst, std::size_t n, double value) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = value;
}

template <class F>
ZELVAR_KERNEL void apply_binary(double* dst, Operand l, Operand r, std::size_t n, F f) {
    if (l.column != nullptr && r.column != nullptr) {
        map_binary(dst, l.column, r.column, n, f);
    } else if (l.column != nullptr) {
        const double c = r.value;
        map_unary(dst, l.column, n, [f, c](double a) { return f(a, c); });
    } else if (r.column != nullptr) {
        const double c = l.value;
        map_unary(dst, r.column, n, [f, c](double b) { return f(c, b); });
    } else {
        fill(dst, n, f(l.value, r.value));
    }
}

// How a loop reads an operand: a column element by element, or a constant.
struct ColumnReader {
    const double* column;
    ZELVAR_KERNEL double operator()(std::size_t i) const { return column[i]; }
};
struct ConstantReader {
    double value;
    ZELVAR_KERNEL double operator()(std::size_t) const { return value; }
};

template <class Then>
ZELVAR_KERNEL void with_reader(Operand o, Then then) {
    if (o.column != nullptr) then(ColumnReader{o.column});
    else then(ConstantReader{o.value});
}

// Three operands, each a column or a constant: one loop for each of the eight mixes,
// every operand read in every iteration. dst may be a's column (in place).
template <class F>
ZELVAR_KERNEL void apply_ternary(double* dst, Operand a, Operand b, Operand c, std::size_t n, F f) {
    with_reader(a, [&](auto ra) __attribute__((always_inline)) {
        with_reader(b, [&](auto rb) __attribute__((always_inline)) {
            with_reader(c, [&](auto rc) __attribute__((always_inline)) {
#pragma GCC ivdep
                for (std::size_t i = 0; i < n; ++i) dst[i] = f(ra(i), rb(i), rc(i));
            });
        });
    });
}

template <class V, kernels::BitOp Op>
ZELVAR_KERNEL typename V::I combine_bits(typename V::I a, typename V::I b) {
    if constexpr (Op == kernels::BitOp::And) return V::and_bits(a, b);
    else if constexpr (Op == kernels::BitOp::Or) return V::or_bits(a, b);
    else return V::xor_bits(a, b);
}

// &, | and ^ a vector of lanes at a time where both operands lie within +-2^51, the
// common case of flags and small integers. There truncation, the 64-bit conversion and
// the way back are exact with the 2^52 + 2^51 offset, and every result stays in range;
// so do the results of both conversion rules, which agree below 2^63; a zero result is
// +0.0, which the subtraction gives as -0.0 when rounding down. Any other group
// of lanes goes through the kernel K, by the scalar interpreter's rule where
// UnsignedRight is set (to_unsigned64 for the right operand), by to_signed64 otherwise.
template <class V, class K, bool UnsignedRight>
ZELVAR_KERNEL void bitwise_columns(double* dst, Operand l, Operand r, std::size_t n) {
    using D = typename V::D;
    constexpr auto scalar = [](double a, double b) {
        if constexpr (UnsignedRight) return K::apply_unsigned_right(a, b);
        else return K::apply(a, b);
    };
    const D offset = V::splat(6755399441055744.0);
    const typename V::I offset_bits = V::bits(offset);
    const D limit = V::splat(2251799813685248.0);
    const D magnitude = V::from_bits(V::splat_bits(0x7FFFFFFFFFFFFFFF));
    constexpr int ALL_LANES = (1 << V::LANES) - 1;
    auto load = [](Operand o, std::size_t i) { return o.column == nullptr ? V::splat(o.value) : V::load(o.column + i); };
    auto scalar_at = [](Operand o, std::size_t i) { return o.column == nullptr ? o.value : o.column[i]; };
    auto to_integer = [&](D x) { return V::sub_bits(V::bits(V::add(V::template round<TOWARD_ZERO>(x), offset)), offset_bits); };
    std::size_t i = 0;
    for (; i + V::LANES <= n; i += V::LANES) {
        const D a = load(l, i);
        const D b = load(r, i);
        const D in_range = V::bit_and(V::less(V::bit_and(a, magnitude), limit), V::less(V::bit_and(b, magnitude), limit));
        if (V::signs(in_range) == ALL_LANES) {
            const typename V::I bits = combine_bits<V, K::OP>(to_integer(a), to_integer(b));
            const D value = V::sub(V::from_bits(V::add_bits(bits, offset_bits)), offset);
            V::store(dst + i, V::and_not(V::equal(value, V::zero()), value));
        } else {
            for (std::size_t k = i; k < i + V::LANES; ++k) dst[k] = scalar(scalar_at(l, k), scalar_at(r, k));
        }
    }
    for (; i < n; ++i) dst[i] = scalar(scalar_at(l, i), scalar_at(r, i));
}

// Lane masks: all bits set for a lane that is on, zero for one that is off. A null
// mask stands for every lane on.
using Lanes = std::uint64_t;
inline constexpr Lanes ON = ~Lanes{0};

inline Lanes lane_of(bool on) { return on ? ON : 0; }

// Whether a zero divisor occurs in a lane that is on.
template <class V>
ZELVAR_KERNEL bool divisor_has_zero(Operand r, const Lanes* on, std::size_t n) {
    if (r.column == nullptr) return is_zero(r.value);
    if (on == nullptr) return any_zero<V>(r.column, n);
    Lanes found = 0;
    for (std::size_t i = 0; i < n; ++i) found |= on[i] & lane_of(r.column[i] == 0.0);
    return found != 0;
}

enum class Coverage { None, Some, All };

// Which lanes a mask has on, from the OR and the AND of all its lanes.
inline Coverage coverage_of(Lanes any, Lanes all) {
    return all != 0 ? Coverage::All : any != 0 ? Coverage::Some : Coverage::None;
}

struct SplitCoverage {
    Coverage taken;
    Coverage kept;
};

// Splits the lanes that are on by a condition: taken where it is zero, kept elsewhere.
// kept may be the same array as on.
ZELVAR_KERNEL SplitCoverage split_lanes(const Lanes* on, Operand condition, std::size_t n, Lanes* taken, Lanes* kept) {
    Lanes taken_any = 0, taken_all = ON, kept_any = 0, kept_all = ON;
    for (std::size_t i = 0; i < n; ++i) {
        const Lanes before = on == nullptr ? ON : on[i];
        const Lanes zero = lane_of(condition.column == nullptr ? is_zero(condition.value) : condition.column[i] == 0.0);
        taken[i] = before & zero;
        kept[i] = before & ~zero;
        taken_any |= taken[i];
        taken_all &= taken[i];
        kept_any |= kept[i];
        kept_all &= kept[i];
    }
    return {coverage_of(taken_any, taken_all), coverage_of(kept_any, kept_all)};
}

// Adds from's lanes to into's and tells which lanes the union has on.
ZELVAR_KERNEL Coverage unite_lanes(Lanes* into, const Lanes* from, std::size_t n) {
    Lanes any = 0, all = ON;
    for (std::size_t i = 0; i < n; ++i) {
        into[i] |= from[i];
        any |= into[i];
        all &= into[i];
    }
    return coverage_of(any, all);
}

// dst = value where the lane is on, current elsewhere; dst may be current's column.
ZELVAR_KERNEL void blend(double* dst, const Lanes* on, Operand value, Operand current, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const double v = value.column == nullptr ? value.value : value.column[i];
        const double c = current.column == nullptr ? current.value : current.column[i];
        dst[i] = on[i] != 0 ? v : c;
    }
}

}  // namespace vorpex::columns

#undef ZELVAR_KERNEL
