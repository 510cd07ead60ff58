// The value of every operation on doubles, written once and shared by constant
// folding, the scalar interpreter and the column loops, so that the three cannot
// drift apart. Every function is defined for every double, NaN and infinities included.
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cmath>
#include <concepts>
#include <cstdint>

#include "messages.hpp"
#include "program.hpp"

namespace vorpex {

// Truncation toward zero; NaN, infinities and values outside [-2^63, 2^63) give
// -2^63, on every processor. x86-64's truncating conversion yields exactly that pattern,
// which a plain cast would leave undefined; aarch64's saturates instead and gives 0 for
// NaN, so there the range is tested first (NaN fails both comparisons).
inline std::int64_t to_signed64(double x) {
#if defined(__x86_64__)
    return _mm_cvttsd_si64(_mm_set_sd(x));
#else
    constexpr double two63 = 9223372036854775808.0;
    return x >= -two63 && x < two63 ? static_cast<std::int64_t>(x) : INT64_MIN;
#endif
}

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

inline std::uint64_t signed_bits(double x) { return static_cast<std::uint64_t>(to_signed64(x)); }

// Bit patterns are read as signed and rounded to the nearest double.
inline double from_bits64(std::uint64_t bits) { return static_cast<double>(static_cast<std::int64_t>(bits)); }

inline double truth(bool b) { return b ? 1.0 : 0.0; }
inline bool is_zero(double x) { return x == 0.0; }

// The kernels of the KERNEL rows of opcodes.def, one type per row: apply(l, r) for a
// binary code, apply(x) for a unary one, apply(c, x, y) for one of three operands
// (the deepest first). A kernel whose right operand must not be zero
// names the message as ZERO_DIVISOR; the check is the caller's, made before apply.
namespace kernels {

struct add {
    static double apply(double l, double r) { return l + r; }
};
struct subtract {
    static double apply(double l, double r) { return l - r; }
};
struct multiply {
    static double apply(double l, double r) { return l * r; }
};
struct divide {
    static constexpr const char* ZERO_DIVISOR = messages::DIVISION_BY_ZERO;
    static double apply(double l, double r) { return l / r; }
};
struct modulo {
    static constexpr const char* ZERO_DIVISOR = messages::MODULO_BY_ZERO;
    static double apply(double l, double r) { return std::fmod(l, r); }
};

enum class BitOp { And, Or, Xor };

// &, | and ^. apply converts both operands with to_signed64, as constant folding and
// code without jumps do; apply_unsigned_right converts the right one with
// to_unsigned64, as the scalar interpreter does (the two differ from 2^63 on).
template <BitOp Op>
struct bitwise {
    static constexpr BitOp OP = Op;
    static std::uint64_t combine(std::uint64_t l, std::uint64_t r) {
        if constexpr (Op == BitOp::And) return l & r;
        else if constexpr (Op == BitOp::Or) return l | r;
        else return l ^ r;
    }
    static double apply(double l, double r) { return from_bits64(combine(signed_bits(l), signed_bits(r))); }
    static double apply_unsigned_right(double l, double r) {
        return from_bits64(combine(signed_bits(l), to_unsigned64(r)));
    }
};
using bit_and = bitwise<BitOp::And>;
using bit_or = bitwise<BitOp::Or>;
using bit_xor = bitwise<BitOp::Xor>;

// The count is the right operand's low six bits, the same under either conversion.
struct shift_left {
    static double apply(double l, double r) { return from_bits64(signed_bits(l) << (signed_bits(r) & 63)); }
};
struct shift_right {
    static double apply(double l, double r) {
        return static_cast<double>(to_signed64(l) >> (signed_bits(r) & 63));
    }
};

struct equal {
    static double apply(double l, double r) { return truth(l == r); }
};
struct not_equal {
    static double apply(double l, double r) { return truth(l != r); }
};
struct less {
    static double apply(double l, double r) { return truth(l < r); }
};
struct less_equal {
    static double apply(double l, double r) { return truth(l <= r); }
};
struct greater {
    static double apply(double l, double r) { return truth(l > r); }
};
struct greater_equal {
    static double apply(double l, double r) { return truth(l >= r); }
};

struct logical_not {
    static double apply(double x) { return truth(is_zero(x)); }
};
struct bit_not {
    static double apply(double x) { return from_bits64(~signed_bits(x)); }
};

// The branch-free forms of "&&", "||" and "?:" (see the code generator). They test
// their operands as JumpIfZero does: only +-0 is false, NaN is true. select returns x
// or y itself, bit for bit; the logical ones give exactly 1.0 or +0.0, as the forms
// with jumps do. Every operand is read, so the loops have no branch.
struct logical_and {
    static double apply(double l, double r) { return truth(!is_zero(l) & !is_zero(r)); }
};
struct logical_or {
    static double apply(double l, double r) { return truth(!is_zero(l) | !is_zero(r)); }
};
struct select {
    static double apply(double c, double x, double y) { return is_zero(c) ? y : x; }
};

template <class K>
concept Binary = requires(double x) {
    { K::apply(x, x) } -> std::same_as<double>;
};
template <class K>
concept Unary = requires(double x) {
    { K::apply(x) } -> std::same_as<double>;
};
template <class K>
concept Ternary = requires(double x) {
    { K::apply(x, x, x) } -> std::same_as<double>;
};
template <class K>
concept ChecksDivisor = requires {
    { K::ZERO_DIVISOR } -> std::convertible_to<const char*>;
};
template <class K>
concept Bitwise = requires { K::OP; };

}  // namespace kernels

// The kernels of the built-in functions (builtins.def). Each C library function is
// wrapped, c_sin to c_exp, so that it has one signature and an address: of one argument
// or two, as its row's args.
#define BUILTIN_LIBRARY_WRAPPER_1(name) \
    inline double c_##name(double x) { return std::name(x); }
#define BUILTIN_LIBRARY_WRAPPER_2(name) \
    inline double c_##name(double x, double y) { return std::name(x, y); }
#define LIBRARY(enumerator, name, args, message, ns_per_element) BUILTIN_LIBRARY_WRAPPER_##args(name)
#define BUILTIN(enumerator, name, min_args, max_args, message, kernel, ns_per_element)
#include "builtins.def"
#undef BUILTIN
#undef LIBRARY
#undef BUILTIN_LIBRARY_WRAPPER_1
#undef BUILTIN_LIBRARY_WRAPPER_2

// sqrt is correctly rounded in IEEE arithmetic, so the C library's, the vector
// instruction of the column loops and the compiled loop's agree.
inline double square_root(double x) { return std::sqrt(x); }

// floor and ceil as the rounding instruction of the column loops gives them, in every
// rounding mode: a NaN comes back quiet, and floor(+0) is +0 when rounding down (the
// compiler's inline forms for the baseline processor return a signalling NaN unchanged
// and subtract a zero, which gives -0 there). Below 2^52 the truncating conversion is
// exact and the step of one is only taken where it leaves a non-zero integer.
inline double truncated(double x) { return std::copysign(static_cast<double>(static_cast<std::int64_t>(x)), x); }
inline double floor_value(double x) {
    if (std::isnan(x)) return x + x;
    if (!(std::fabs(x) < 0x1p52)) return x;
    const double t = truncated(x);
    return t > x ? t - 1.0 : t;
}
inline double ceil_value(double x) {
    if (std::isnan(x)) return x + x;
    if (!(std::fabs(x) < 0x1p52)) return x;
    const double t = truncated(x);
    return t < x ? t + 1.0 : t;
}

inline double abs_value(double x) { return std::fabs(x); }

// Largest double below one half: x + copysign(it, x) truncates to round-half-away
// without the double rounding that adding 0.5 would cause.
inline constexpr double JUST_BELOW_HALF = 0.49999999999999994;
inline double round_half_away(double x) { return std::trunc(x + std::copysign(JUST_BELOW_HALF, x)); }

// Strict comparisons keep the current value on ties and skip a later NaN.
inline double min_step(double current, double a) { return a < current ? a : current; }
inline double max_step(double current, double a) { return a > current ? a : current; }

// The arguments folded from the left with Step, starting from the first.
template <double (*Step)(double, double)>
double left_fold(const double* a, std::uint32_t argc) {
    double m = a[0];
    for (std::uint32_t k = 1; k < argc; ++k) m = Step(m, a[k]);
    return m;
}

// A built-in's kernel applied to its arguments, whichever of the three shapes it has.
inline double apply_builtin(double (*f)(double), const double* a, std::uint32_t) { return f(a[0]); }
inline double apply_builtin(double (*f)(double, double), const double* a, std::uint32_t) { return f(a[0], a[1]); }
inline double apply_builtin(double (*f)(const double*, std::uint32_t), const double* a, std::uint32_t argc) {
    return f(a, argc);
}

// The value of a built-in over argc >= 1 arguments; arity was checked by the parser.
inline double call_builtin(BuiltinFunction id, const double* a, std::uint32_t argc) {
    switch (id) {
#define BUILTIN(enumerator, name, min_args, max_args, message, kernel, ns_per_element) \
    case BuiltinFunction::enumerator: return apply_builtin(kernel, a, argc);
#include "builtins.def"
#undef BUILTIN
    }
    __builtin_unreachable();
}

}  // namespace vorpex
