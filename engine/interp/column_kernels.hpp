// The elementwise loops of the column interpreters: one kernel per operation over a
// block of n elements, free of branches so that they compile to AVX2 vector code where
// the operation allows it (the C library calls and the integer conversions cannot).
#pragma once

#include <immintrin.h>

#include <cstring>

#include "../compiler/kernels.hpp"

namespace vorpex::columns {

// The elementwise loops. A destination may be its left operand's column (in place,
// element for element) but never overlaps any other operand, so iterations are
// independent and ivdep lets them vectorise without alias checks.
template <class F>
inline void map_binary(double* dst, const double* l, const double* r, std::size_t n, F f) {
#pragma GCC ivdep
    for (std::size_t i = 0; i < n; ++i) dst[i] = f(l[i], r[i]);
}

template <class F>
inline void map_unary(double* dst, const double* x, std::size_t n, F f) {
#pragma GCC ivdep
    for (std::size_t i = 0; i < n; ++i) dst[i] = f(x[i]);
}

// A separate pass, so that the arithmetic loop after it has no branch.
inline bool any_zero(const double* x, std::size_t n) {
    const __m256d zero = _mm256_setzero_pd();
    __m256d found = zero;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) found = _mm256_or_pd(found, _mm256_cmp_pd(_mm256_loadu_pd(x + i), zero, _CMP_EQ_OQ));
    bool tail = false;
    for (; i < n; ++i) tail |= x[i] == 0.0;
    return tail || _mm256_movemask_pd(found) != 0;
}

inline void sqrt_column(double* dst, const double* x, std::size_t n) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) _mm256_storeu_pd(dst + i, _mm256_sqrt_pd(_mm256_loadu_pd(x + i)));
    for (; i < n; ++i) _mm_store_sd(dst + i, _mm_sqrt_sd(_mm_setzero_pd(), _mm_load_sd(x + i)));
}

template <int Mode>
inline void round_column(double* dst, const double* x, std::size_t n) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        _mm256_storeu_pd(dst + i, _mm256_round_pd(_mm256_loadu_pd(x + i), Mode | _MM_FROUND_NO_EXC));
    for (; i < n; ++i) {
        const __m128d v = _mm_load_sd(x + i);
        _mm_store_sd(dst + i, _mm_round_sd(v, v, Mode | _MM_FROUND_NO_EXC));
    }
}

// trunc(x + copysign(JUST_BELOW_HALF, x)), four lanes at a time.
inline void round_half_away_column(double* dst, const double* x, std::size_t n) {
    const __m256d sign_mask = _mm256_set1_pd(-0.0);
    const __m256d below_half = _mm256_set1_pd(JUST_BELOW_HALF);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d v = _mm256_loadu_pd(x + i);
        const __m256d offset = _mm256_or_pd(_mm256_and_pd(v, sign_mask), below_half);
        _mm256_storeu_pd(dst + i, _mm256_round_pd(_mm256_add_pd(v, offset), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
    }
    for (; i < n; ++i) dst[i] = round_half_away(x[i]);
}

template <class Step>
inline void fold_columns(double* dst, const double* const* args, std::uint32_t argc, std::size_t n, Step step) {
    if (argc == 1) {
        std::memmove(dst, args[0], n * sizeof(double));
        return;
    }
    map_binary(dst, args[0], args[1], n, step);
    for (std::uint32_t k = 2; k < argc; ++k) map_binary(dst, dst, args[k], n, step);
}

template <double (*F)(double)>
inline void libm_column(double* dst, const double* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = F(x[i]);
}

inline double c_sin(double x) { return std::sin(x); }
inline double c_cos(double x) { return std::cos(x); }
inline double c_tan(double x) { return std::tan(x); }
inline double c_asin(double x) { return std::asin(x); }
inline double c_acos(double x) { return std::acos(x); }
inline double c_atan(double x) { return std::atan(x); }
inline double c_log(double x) { return std::log(x); }
inline double c_log10(double x) { return std::log10(x); }
inline double c_exp(double x) { return std::exp(x); }

inline void call_column(BuiltinFunction id, double* dst, const double* const* args, std::uint32_t argc, std::size_t n) {
    const double* x = args[0];
    switch (id) {
        case BuiltinFunction::Sin: return libm_column<c_sin>(dst, x, n);
        case BuiltinFunction::Cos: return libm_column<c_cos>(dst, x, n);
        case BuiltinFunction::Tan: return libm_column<c_tan>(dst, x, n);
        case BuiltinFunction::Asin: return libm_column<c_asin>(dst, x, n);
        case BuiltinFunction::Acos: return libm_column<c_acos>(dst, x, n);
        case BuiltinFunction::Atan: return libm_column<c_atan>(dst, x, n);
        case BuiltinFunction::Log: return libm_column<c_log>(dst, x, n);
        case BuiltinFunction::Log10: return libm_column<c_log10>(dst, x, n);
        case BuiltinFunction::Exp: return libm_column<c_exp>(dst, x, n);
        case BuiltinFunction::Pow:
            for (std::size_t i = 0; i < n; ++i) dst[i] = std::pow(x[i], args[1][i]);
            return;
        case BuiltinFunction::Sqrt: return sqrt_column(dst, x, n);
        case BuiltinFunction::Abs: return map_unary(dst, x, n, abs_value);
        case BuiltinFunction::Floor: return round_column<_MM_FROUND_TO_NEG_INF>(dst, x, n);
        case BuiltinFunction::Ceil: return round_column<_MM_FROUND_TO_POS_INF>(dst, x, n);
        case BuiltinFunction::Round: return round_half_away_column(dst, x, n);
        case BuiltinFunction::Min: return fold_columns(dst, args, argc, n, min_step);
        case BuiltinFunction::Max: return fold_columns(dst, args, argc, n, max_step);
    }
}

// A column-stack entry: an input or scratch column, or a constant not yet broadcast
// (column == nullptr), which the loops read as a scalar instead of a filled column.
struct Operand {
    const double* column;
    double value;
};

inline void fill(double* dst, std::size_t n, double value) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = value;
}

template <class F>
inline void apply_binary(double* dst, Operand l, Operand r, std::size_t n, F f) {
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

// Both operands of every integer code convert with to_signed64 on this path.
template <double (*F)(std::uint64_t, std::uint64_t)>
double signed_operands(double a, double b) {
    return F(static_cast<std::uint64_t>(to_signed64(a)), static_cast<std::uint64_t>(to_signed64(b)));
}

// &, | and ^ four lanes at a time where both operands lie within +-2^51, the common
// case of flags and small integers. There truncation, the 64-bit conversion and the
// way back are exact with the 2^52 + 2^51 offset, and every result stays in range;
// so do the results of both conversion rules, which agree below 2^63. Any other
// group of four goes through scalar, the kernel of the path's rule.
template <class VectorOp, class Scalar>
inline void bitwise_columns(double* dst, Operand l, Operand r, std::size_t n, VectorOp vector_op, Scalar scalar) {
    const __m256d offset = _mm256_set1_pd(6755399441055744.0);
    const __m256i offset_bits = _mm256_castpd_si256(offset);
    const __m256d limit = _mm256_set1_pd(2251799813685248.0);
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
    auto load = [](Operand o, std::size_t i) {
        return o.column == nullptr ? _mm256_set1_pd(o.value) : _mm256_loadu_pd(o.column + i);
    };
    auto scalar_at = [](Operand o, std::size_t i) { return o.column == nullptr ? o.value : o.column[i]; };
    auto to_integer = [&](__m256d x) {
        const __m256d t = _mm256_round_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        return _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(t, offset)), offset_bits);
    };
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d a = load(l, i);
        const __m256d b = load(r, i);
        const __m256d in_range = _mm256_and_pd(_mm256_cmp_pd(_mm256_and_pd(a, magnitude), limit, _CMP_LT_OQ),
                                               _mm256_cmp_pd(_mm256_and_pd(b, magnitude), limit, _CMP_LT_OQ));
        if (_mm256_movemask_pd(in_range) == 0xF) {
            const __m256i bits = vector_op(to_integer(a), to_integer(b));
            _mm256_storeu_pd(dst + i, _mm256_sub_pd(_mm256_castsi256_pd(_mm256_add_epi64(bits, offset_bits)), offset));
        } else {
            for (std::size_t k = i; k < i + 4; ++k) dst[k] = scalar(scalar_at(l, k), scalar_at(r, k));
        }
    }
    for (; i < n; ++i) dst[i] = scalar(scalar_at(l, i), scalar_at(r, i));
}

inline __m256i and_lanes(__m256i a, __m256i b) { return _mm256_and_si256(a, b); }
inline __m256i or_lanes(__m256i a, __m256i b) { return _mm256_or_si256(a, b); }
inline __m256i xor_lanes(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }

// The scalar interpreter's rule: the right operand converts with to_unsigned64.
template <double (*F)(std::uint64_t, std::uint64_t)>
double unsigned_right_operand(double a, double b) {
    return F(static_cast<std::uint64_t>(to_signed64(a)), to_unsigned64(b));
}

// Lane masks: all bits set for a lane that is on, zero for one that is off. A null
// mask stands for every lane on.
using Lanes = std::uint64_t;
inline constexpr Lanes ON = ~Lanes{0};

inline Lanes lane_of(bool on) { return on ? ON : 0; }

// Whether a zero divisor occurs in a lane that is on.
inline bool divisor_has_zero(Operand r, const Lanes* on, std::size_t n) {
    if (r.column == nullptr) return is_zero(r.value);
    if (on == nullptr) return any_zero(r.column, n);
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
inline SplitCoverage split_lanes(const Lanes* on, Operand condition, std::size_t n, Lanes* taken, Lanes* kept) {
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
inline Coverage unite_lanes(Lanes* into, const Lanes* from, std::size_t n) {
    Lanes any = 0, all = ON;
    for (std::size_t i = 0; i < n; ++i) {
        into[i] |= from[i];
        any |= into[i];
        all &= into[i];
    }
    return coverage_of(any, all);
}

// dst = value where the lane is on, current elsewhere; dst may be current's column.
inline void blend(double* dst, const Lanes* on, Operand value, Operand current, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const double v = value.column == nullptr ? value.value : value.column[i];
        const double c = current.column == nullptr ? current.value : current.column[i];
        dst[i] = on[i] != 0 ? v : c;
    }
}


}  // namespace vorpex::columns
