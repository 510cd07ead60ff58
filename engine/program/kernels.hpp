// The value of every operation on doubles, written once and shared by constant
// folding, the scalar interpreter and the column loops, so that the three cannot
// drift apart. Every function is defined for every double, NaN and infinities included.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "program.hpp"

namespace vorpex {

// Truncation toward zero; NaN, infinities and values outside [-2^63, 2^63) give
// -2^63. The processor's truncating conversion yields exactly that pattern, which
// a plain cast would leave undefined.
inline std::int64_t to_signed64(double x) { return _mm_cvttsd_si64(_mm_set_sd(x)); }

// For 2^63 <= x < 2^64 the unsigned truncation, for x >= 2^64 zero, otherwise the
// pattern of to_signed64. x - 2^63 is exact in that range, so the conversion is too.
inline std::uint64_t to_unsigned64(double x) {
    constexpr double two63 = 9223372036854775808.0;
    constexpr double two64 = 18446744073709551616.0;
    if (x >= two63) {
        if (x >= two64) return 0;
        return static_cast<std::uint64_t>(to_signed64(x - two63)) ^ 0x8000000000000000ull;
    }
    return static_cast<std::uint64_t>(to_signed64(x));
}

// Bit patterns are read as signed and rounded to the nearest double.
inline double from_bits64(std::uint64_t bits) { return static_cast<double>(static_cast<std::int64_t>(bits)); }

inline double bit_and(std::uint64_t l, std::uint64_t r) { return from_bits64(l & r); }
inline double bit_or(std::uint64_t l, std::uint64_t r) { return from_bits64(l | r); }
inline double bit_xor(std::uint64_t l, std::uint64_t r) { return from_bits64(l ^ r); }
inline double shift_left(std::uint64_t l, std::uint64_t r) { return from_bits64(l << (r & 63)); }
inline double shift_right(std::uint64_t l, std::uint64_t r) {
    return static_cast<double>(static_cast<std::int64_t>(l) >> (r & 63));
}
inline double bit_not(double x) { return from_bits64(~static_cast<std::uint64_t>(to_signed64(x))); }

inline double truth(bool b) { return b ? 1.0 : 0.0; }
inline bool is_zero(double x) { return x == 0.0; }
inline double logical_not(double x) { return truth(x == 0.0); }

// Largest double below one half: x + copysign(it, x) truncates to round-half-away
// without the double rounding that adding 0.5 would cause.
inline constexpr double JUST_BELOW_HALF = 0.49999999999999994;
inline double round_half_away(double x) { return std::trunc(x + std::copysign(JUST_BELOW_HALF, x)); }

inline double abs_value(double x) { return std::fabs(x); }

// Strict comparisons keep the current value on ties and skip a later NaN.
inline double min_step(double current, double a) { return a < current ? a : current; }
inline double max_step(double current, double a) { return a > current ? a : current; }

// The value of a built-in over argc >= 1 arguments; arity was checked by the parser.
inline double call_builtin(BuiltinFunction id, const double* a, std::uint32_t argc) {
    switch (id) {
        case BuiltinFunction::Sin: return std::sin(a[0]);
        case BuiltinFunction::Cos: return std::cos(a[0]);
        case BuiltinFunction::Tan: return std::tan(a[0]);
        case BuiltinFunction::Asin: return std::asin(a[0]);
        case BuiltinFunction::Acos: return std::acos(a[0]);
        case BuiltinFunction::Atan: return std::atan(a[0]);
        case BuiltinFunction::Sqrt: return std::sqrt(a[0]);
        case BuiltinFunction::Pow: return std::pow(a[0], a[1]);
        case BuiltinFunction::Log: return std::log(a[0]);
        case BuiltinFunction::Log10: return std::log10(a[0]);
        case BuiltinFunction::Exp: return std::exp(a[0]);
        case BuiltinFunction::Abs: return abs_value(a[0]);
        case BuiltinFunction::Floor: return std::floor(a[0]);
        case BuiltinFunction::Ceil: return std::ceil(a[0]);
        case BuiltinFunction::Round: return round_half_away(a[0]);
        case BuiltinFunction::Min: {
            double m = a[0];
            for (std::uint32_t k = 1; k < argc; ++k) m = min_step(m, a[k]);
            return m;
        }
        case BuiltinFunction::Max: {
            double m = a[0];
            for (std::uint32_t k = 1; k < argc; ++k) m = max_step(m, a[k]);
            return m;
        }
    }
    return 0.0;
}

}  // namespace vorpex
