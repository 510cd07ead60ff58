// The elementwise loops of the column interpreters: one kernel per operation over a
// block of n elements, free of branches so that they compile to vector code where the
// operation allows it (the C library calls and the integer conversions cannot). A tiered
// header: its code is compiled once per processor tier, in the tier's namespace. Every
// kernel is inlined into its caller, so the caller's tier and target options choose the
// width of the loops that the compiler vectorises; the explicitly vectorised kernels
// take the width as a parameter, a double vector of the lane layer (simd/lanes.hpp).
// Every width gives every lane the scalar value.
#pragma once

#include <cstring>

#include "../program/scalar_operations.hpp"
#include "../vecmath/vecmath.hpp"
#include "simd/lanes.hpp"

#define ZELVAR_KERNEL [[gnu::always_inline]] inline

namespace vorpex::ZELVAR_TIER_NAMESPACE::columns {

// The widths of the explicitly vectorised kernels: Wide, the tier's widest vector, for
// programs that do not call the C library; Narrow, two lanes, for those that do, since on
// processors that lower their clock after wider arithmetic the C library's scalar code
// between the loops would run at the lower clock. Scalar tails run on one lane of Narrow.
#if defined(__AVX512F__)
using Wide = lanes::Vector<8>;
#elif defined(__AVX2__)
using Wide = lanes::Vector<4>;
#else
using Wide = lanes::Vector<2>;
#endif
using Narrow = lanes::Vector<2>;
// The entry points of the narrow paths keep the loops that the compiler vectorises at 128
// bits too; aarch64's vectors are all of that width.
#if defined(__x86_64__)
#define ZELVAR_NARROW_LOOPS [[gnu::target("prefer-vector-width=128")]]
#else
#define ZELVAR_NARROW_LOOPS
#endif

// The directed roundings to an integer of the floor and ceil columns.
enum class Rounding { Down, Up };

template <Rounding R, class V>
ZELVAR_KERNEL V round_lanes(V v) {
    if constexpr (R == Rounding::Down) return lanes::floor(v);
    else return lanes::ceil(v);
}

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
    const V zero = lanes::zeros<V>();
    lanes::MaskOf<V> found = lanes::no_lanes<V>();
    std::size_t i = 0;
    for (; i + lanes::WIDTH<V> <= n; i += lanes::WIDTH<V>)
        found = lanes::bit_or(found, lanes::compare<lanes::Compare::Equal>(lanes::load(x + i, V{}), zero));
    bool tail = false;
    for (; i < n; ++i) tail |= x[i] == 0.0;
    return tail || !lanes::none(found);
}

template <class V>
ZELVAR_KERNEL void sqrt_column(double* dst, const double* x, std::size_t n) {
    std::size_t i = 0;
    for (; i + lanes::WIDTH<V> <= n; i += lanes::WIDTH<V>) lanes::store(dst + i, lanes::sqrt(lanes::load(x + i, V{})));
    for (; i < n; ++i) lanes::store_first(dst + i, 1, lanes::sqrt(lanes::load_first(x + i, 1, Narrow{})));
}

template <class V, Rounding R>
ZELVAR_KERNEL void round_column(double* dst, const double* x, std::size_t n) {
    std::size_t i = 0;
    for (; i + lanes::WIDTH<V> <= n; i += lanes::WIDTH<V>) lanes::store(dst + i, round_lanes<R>(lanes::load(x + i, V{})));
    for (; i < n; ++i) lanes::store_first(dst + i, 1, round_lanes<R>(lanes::load_first(x + i, 1, Narrow{})));
}

// trunc(x + copysign(JUST_BELOW_HALF, x)) of a vector of lanes.
template <class V>
ZELVAR_KERNEL V round_half_away_lanes(V v) {
    const V offset = lanes::bit_or(lanes::bit_and(v, lanes::splat<V>(lanes::SIGN_BIT)), lanes::splat<V>(JUST_BELOW_HALF));
    return lanes::trunc(lanes::add(v, offset));
}

template <class V>
ZELVAR_KERNEL void round_half_away_column(double* dst, const double* x, std::size_t n) {
    std::size_t i = 0;
    for (; i + lanes::WIDTH<V> <= n; i += lanes::WIDTH<V>) lanes::store(dst + i, round_half_away_lanes(lanes::load(x + i, V{})));
    for (; i < n; ++i) lanes::store_first(dst + i, 1, round_half_away_lanes(lanes::load_first(x + i, 1, Narrow{})));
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

// A C library function's column, vecmath's: of one argument or of two.
ZELVAR_KERNEL void library_column(void (*column)(double*, const double*, std::size_t), double* dst,
                                  const double* const* args, std::size_t n) {
    column(dst, args[0], n);
}
ZELVAR_KERNEL void library_column(void (*column)(double*, const double*, const double*, std::size_t), double* dst,
                                  const double* const* args, std::size_t n) {
    column(dst, args[0], args[1], n);
}

// The column of each row of builtins.def: a LIBRARY row's is the vector math function
// of its name, which functions.def must have; each of the others is a case here.
template <class V>
ZELVAR_KERNEL void call_column(BuiltinFunction id, double* dst, const double* const* args, std::uint32_t argc,
                               std::size_t n) {
    const double* x = args[0];
    switch (id) {
#define LIBRARY(enumerator, name, args_, message, ns_per_element) \
    case BuiltinFunction::enumerator: return library_column(vecmath::name##_column, dst, args, n);
#define BUILTIN(enumerator, name, min_args, max_args, message, kernel, ns_per_element)
#include "../program/builtins.def"
#undef BUILTIN
#undef LIBRARY
        case BuiltinFunction::Sqrt: return sqrt_column<V>(dst, x, n);
        case BuiltinFunction::Abs: return map_unary(dst, x, n, [](double v) { return abs_value(v); });
        case BuiltinFunction::Floor: return round_column<V, Rounding::Down>(dst, x, n);
        case BuiltinFunction::Ceil: return round_column<V, Rounding::Up>(dst, x, n);
        case BuiltinFunction::Round: return round_half_away_column<V>(dst, x, n);
        case BuiltinFunction::Min:
            return fold_columns(dst, args, argc, n, [](double c, double a) { return min_step(c, a); });
        case BuiltinFunction::Max:
            return fold_columns(dst, args, argc, n, [](double c, double a) { return max_step(c, a); });
    }
}

// Whether call_column may call the C library: for every element, or (engine/vecmath)
// for the elements off a vector kernel's fast path and wherever its self-check failed;
// the LIBRARY rows of builtins.def.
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

template <kernels::BitOp Op, class I>
ZELVAR_KERNEL I combine_bits(I a, I b) {
    if constexpr (Op == kernels::BitOp::And) return lanes::bit_and(a, b);
    else if constexpr (Op == kernels::BitOp::Or) return lanes::bit_or(a, b);
    else return lanes::bit_xor(a, b);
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
    using D = V;
    constexpr std::size_t LANES = lanes::WIDTH<D>;
    constexpr auto scalar = [](double a, double b) {
        if constexpr (UnsignedRight) return K::apply_unsigned_right(a, b);
        else return K::apply(a, b);
    };
    const D offset = lanes::splat<D>(6755399441055744.0);
    const lanes::IntOf<D> offset_bits = lanes::bits(offset);
    const D limit = lanes::splat<D>(2251799813685248.0);
    auto load = [](Operand o, std::size_t i) {
        return o.column == nullptr ? lanes::splat<D>(o.value) : lanes::load(o.column + i, D{});
    };
    auto scalar_at = [](Operand o, std::size_t i) { return o.column == nullptr ? o.value : o.column[i]; };
    auto to_integer = [&](D x) { return lanes::sub64(lanes::bits(lanes::add(lanes::trunc(x), offset)), offset_bits); };
    auto within = [&](D x) { return lanes::compare<lanes::Compare::Less>(lanes::magnitude(x), limit); };
    std::size_t i = 0;
    for (; i + LANES <= n; i += LANES) {
        const D a = load(l, i);
        const D b = load(r, i);
        if (lanes::mask_bits(lanes::bit_and(within(a), within(b))) == lanes::ALL_LANES<D>) {
            const lanes::IntOf<D> bits = combine_bits<K::OP>(to_integer(a), to_integer(b));
            const D value = lanes::sub(lanes::from_bits(lanes::add64(bits, offset_bits)), offset);
            lanes::store(dst + i, lanes::keep_where(lanes::compare<lanes::Compare::NotEqual>(value, lanes::zeros<D>()), value));
        } else {
            for (std::size_t k = i; k < i + LANES; ++k) dst[k] = scalar(scalar_at(l, k), scalar_at(r, k));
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

}  // namespace vorpex::ZELVAR_TIER_NAMESPACE::columns

#undef ZELVAR_KERNEL
