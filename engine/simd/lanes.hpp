// The lane layer: the vector types of the tier a source is compiled for, and the
// operations that every vector kernel (the math kernels, the column loops, the
// runtime's sums, conversions and copies) is written against, so that one kernel
// source is right on every tier. Included only by tiered sources, inside whose tier
// namespace everything here lives (vorpex::tier_avx2::lanes, ...): no function of one
// tier shares a name with another's.
//
// Per tier, the double vectors Vector<Lanes> (the types in brackets):
//   baseline  2 (D2, xmm, SSE2)
//   avx2      2 (D2), 4 (D4, ymm), 8 (Pair<D4>: two ymm in flight)
//   avx512    2 (D2), 4 (D4), 8 (D8, zmm), 16 (Pair<D8>: two zmm in flight)
//   neon      2 (D2, float64x2_t), 4 (Pair<D2>: two in flight)
// Each double vector D has an integer vector of its width, IntOf<D>, for bit patterns
// (64-bit lanes), and a mask type, MaskOf<D>, which its compares give and its selects
// take: a vector with all bits set in the lanes that are on (xmm, ymm, NEON), or a mask
// register with a bit a lane (zmm). Masks are only ever made by compares and combined
// with the bit_ operations, so a kernel never depends on which it is.
//
// Every operation gives each lane the bits that the scalar operation gives, in every
// rounding mode, unless its comment says otherwise. The fused multiply-adds exist where
// the tier has them (ZELVAR_LANES_FMA); the baseline has none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "tiered.hpp"

// The vector types as template arguments (Pair<__m256d>, WIDTH<__m512d>) keep their
// vector width; GCC notes that their alignment and aliasing attributes do not take part
// in the template's identity, which nothing here relies on.
#pragma GCC diagnostic ignored "-Wignored-attributes"

// Every helper and lane function is inlined into its kernel's loop: a call per vector
// would pass the vectors through memory, and an out-of-line copy would be a function
// of this tier that the linker could hand to another. The lambdas that carry a lane
// function into a loop say so themselves (flatten alone left the wide ones out of line).
#define ZELVAR_LANES_INLINE [[gnu::always_inline]] inline
#define ZELVAR_LANES_LAMBDA_INLINE __attribute__((always_inline))

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vorpex::ZELVAR_TIER_NAMESPACE::lanes {

// The comparisons of doubles: each false where either operand is NaN, except NotEqual
// and NotLessEqual, which are true there (as C's != and !(a <= b)); Unordered is true
// exactly there. On x86-64 none raises an exception for a quiet NaN.
enum class Compare { Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual, Unordered, NotLessEqual };

#if defined(__x86_64__)
// The predicate immediate of the AVX compare instructions for c.
constexpr int predicate_of(Compare c) {
    switch (c) {
        case Compare::Equal: return _CMP_EQ_OQ;
        case Compare::NotEqual: return _CMP_NEQ_UQ;
        case Compare::Less: return _CMP_LT_OQ;
        case Compare::LessEqual: return _CMP_LE_OQ;
        case Compare::Greater: return _CMP_GT_OQ;
        case Compare::GreaterEqual: return _CMP_GE_OQ;
        case Compare::Unordered: return _CMP_UNORD_Q;
        case Compare::NotLessEqual: return _CMP_NLE_UQ;
    }
    return _CMP_EQ_OQ;
}
#endif

// A double given by its IEEE bit pattern, the form in which the kernels' methods publish
// their constants (a decimal would round). A constant expression, so no code runs
// before the tier is chosen.
struct Constant {
    std::uint64_t bits;
};

constexpr Constant SIGN_BIT{0x8000000000000000};  // -0.0

}  // namespace vorpex::ZELVAR_TIER_NAMESPACE::lanes

#if defined(__x86_64__)
#include "lanes_x86_128.hpp"
#if defined(__AVX2__) && defined(__FMA__)
#include "lanes_x86_256.hpp"
#endif
#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512VL__) && defined(__AVX512BW__)
#include "lanes_x86_512.hpp"
#endif
#if defined(__FMA__)
#define ZELVAR_LANES_FMA 1
#else
#define ZELVAR_LANES_FMA 0
#endif
#elif defined(__aarch64__)
#include "lanes_neon.hpp"
#define ZELVAR_LANES_FMA 1
#endif

namespace vorpex::ZELVAR_TIER_NAMESPACE::lanes {

// The lanes of a double or integer vector (64-bit lanes), Pair included.
template <class V>
constexpr std::size_t WIDTH = sizeof(V) / sizeof(double);

// The integer vector of D's width, the double vector of I's, and D's mask.
template <class D>
using IntOf = decltype(bits(std::declval<D>()));
template <class I>
using DoubleOf = decltype(from_bits(std::declval<I>()));
template <class D>
using MaskOf = decltype(compare<Compare::Equal>(std::declval<D>(), std::declval<D>()));

// The mask_bits of a mask of D with every lane on.
template <class D>
constexpr unsigned ALL_LANES = (1u << WIDTH<D>) - 1;

// A 64-bit pattern in every lane of the integer vector I: an integer mask or count, or
// a constant's pattern for comparisons of bounds on bits.
template <class I>
ZELVAR_LANES_INLINE I splat_bits(std::uint64_t b) {
    return broadcast_bits(b, I{});
}
template <class I>
ZELVAR_LANES_INLINE I splat_bits(Constant c) {
    return broadcast_bits(c.bits, I{});
}
// An exact literal (1.0, 0.5, 2^52, ...) or a named constant in every lane, as a double.
template <class D>
ZELVAR_LANES_INLINE D splat(double x) {
    return from_bits(splat_bits<IntOf<D>>(__builtin_bit_cast(std::uint64_t, x)));
}
template <class D>
ZELVAR_LANES_INLINE D splat(Constant c) {
    return from_bits(splat_bits<IntOf<D>>(c.bits));
}
template <class D>
ZELVAR_LANES_INLINE D zeros() {
    return splat<D>(0.0);
}

}  // namespace vorpex::ZELVAR_TIER_NAMESPACE::lanes

#include "lanes_paired.hpp"

namespace vorpex::ZELVAR_TIER_NAMESPACE::lanes {

// The double vector of Lanes lanes, of those this tier has.
template <std::size_t Lanes>
struct VectorOf;
template <>
struct VectorOf<2> {
    using type = D2;
};
#if defined(__x86_64__) && defined(__AVX2__) && defined(__FMA__)
template <>
struct VectorOf<4> {
    using type = D4;
};
#if defined(__AVX512F__)
template <>
struct VectorOf<8> {
    using type = D8;
};
template <>
struct VectorOf<16> {
    using type = Pair<D8>;
};
#else
template <>
struct VectorOf<8> {
    using type = Pair<D4>;
};
#endif
#elif defined(__aarch64__)
template <>
struct VectorOf<4> {
    using type = Pair<D2>;
};
#endif
template <std::size_t Lanes>
using Vector = typename VectorOf<Lanes>::type;

// The mask of D with no lane on.
template <class D>
ZELVAR_LANES_INLINE MaskOf<D> no_lanes() {
    return lanes_below(0, D{});
}

template <class D>
ZELVAR_LANES_INLINE D magnitude(D v) {
    return bit_andnot(splat<D>(SIGN_BIT), v);
}

// The lanes whose bits, as signed 64-bit integers, lie in [lo, hi), for any lo <= hi: for
// non-negative bounds, the lanes whose double lies in [lo, hi), or NaN beyond hi's. Where
// the tier compares unsigned integers, as v - lo below hi - lo, both taken modulo 2^64:
// the same test, in one compare.
template <class I>
ZELVAR_LANES_INLINE auto in_range(I v, Constant lo, Constant hi) {
    if constexpr (requires(I a) { below_unsigned64(a, a); })
        return below_unsigned64(sub64(v, splat_bits<I>(lo)), splat_bits<I>(hi.bits - lo.bits));
    else if (lo.bits != 0x8000000000000000)  // the test the kernels were measured with
        return bit_and(greater64(v, splat_bits<I>(lo.bits - 1)), greater64(splat_bits<I>(hi), v));
    else
        return bit_andnot(greater64(splat_bits<I>(lo), v), greater64(splat_bits<I>(hi), v));
}
// The lanes of within whose bits lie in [lo, hi), as above.
template <class M, class I>
ZELVAR_LANES_INLINE M in_range(M within, I v, Constant lo, Constant hi) {
    if constexpr (requires(I a) { below_unsigned64(a, a); })
        return below_unsigned64(within, sub64(v, splat_bits<I>(lo)), splat_bits<I>(hi.bits - lo.bits));
    else
        return bit_and(within, in_range(v, lo, hi));
}

// The table row of each of the WIDTH<D> doubles at p, row_of(its bits), in rows: computed
// in general registers from the doubles in memory, for a lookup whose rows follow from an
// input, so that no index has to leave a vector register. (The empty asm keeps each
// element apart: vectorised, the rows would be moved out of a vector register after all.)
template <class D, class RowOf>
ZELVAR_LANES_INLINE void rows_from_memory(const double* p, RowOf row_of, std::uint64_t* rows) {
    for (std::size_t k = 0; k < WIDTH<D>; ++k) {
        auto element_bits = __builtin_bit_cast(std::uint64_t, p[k]);
        asm("" : "+r"(element_bits));
        rows[k] = row_of(element_bits);
    }
}

// The lookups below take a pair's vectors one after the other, so that only one
// vector's rows occupy the general registers at a time (sixteen would spill).

// lookup_pairs for a table of at most 256 rows: the indices leave the vector register in
// one transfer where the tier packs them (small_lane_indices).
template <class I, class D>
ZELVAR_LANES_INLINE void lookup_small_pairs(const std::uint64_t* table, I index, D& first, D& second) {
    if constexpr (Paired<D>) {
        lookup_small_pairs(table, index.lo, first.lo, second.lo);
        lookup_small_pairs(table, index.hi, first.hi, second.hi);
    } else {
        alignas(64) std::uint64_t rows[WIDTH<D>];
        small_lane_indices(index, rows);
        lookup_pairs(table, rows, first, second);
    }
}

// lookup_quads of the rows row_of gives the doubles at p, lane k's from p[k]
// (rows_from_memory).
template <class D, class RowOf>
ZELVAR_LANES_INLINE void lookup_quads_at(const std::uint64_t* table, std::size_t stride, const double* p,
                                         RowOf row_of, D& first, D& second, D& third, D& fourth) {
    if constexpr (Paired<D>) {
        lookup_quads_at(table, stride, p, row_of, first.lo, second.lo, third.lo, fourth.lo);
        lookup_quads_at(table, stride, p + WIDTH<decltype(first.lo)>, row_of, first.hi, second.hi, third.hi,
                        fourth.hi);
    } else {
        alignas(64) std::uint64_t rows[WIDTH<D>];
        rows_from_memory<D>(p, row_of, rows);
        lookup_quads(table, stride, rows, first, second, third, fourth);
    }
}

#if ZELVAR_LANES_FMA
// c[0] v^(N-1) + ... + c[N-1] by Horner's rule, one fused step a coefficient.
template <class D, std::size_t N>
ZELVAR_LANES_INLINE D horner(D v, const Constant (&c)[N]) {
    D p = splat<D>(c[0]);
    for (std::size_t k = 1; k < N; ++k) p = fmadd(v, p, splat<D>(c[k]));
    return p;
}
#endif

// The arrays below that vectors are loaded from or stored to are aligned explicitly:
// AddressSanitizer's frames keep an alignment asked for, not one that the compiler chose
// for such an array and then relied on in an aligned load.
//
// Elements are taken in spans; the lanes a lane function cannot finish are noted with
// their inputs (dst may be an input's column) and get the scalar call after the span's
// vector loop, which so keeps its constants in registers across no call.
constexpr std::size_t SPAN = 512;

// dst[i] = f(x[i]). lane(v, slow) returns the results of a vector and sets slow to the
// lanes it could not finish, which take scalar(x) instead. The tail of n % WIDTH
// elements runs through lane too, padded with filler, an input that stays on the fast
// path.
template <class D, class Lane, class Scalar>
ZELVAR_LANES_INLINE void map_unary(double* dst, const double* x, std::size_t n, double filler, Lane lane,
                                   Scalar scalar) {
    constexpr std::size_t W = WIDTH<D>;
    for (std::size_t base = 0; base < n; base += SPAN) {
        const std::size_t end = n - base < SPAN ? n : base + SPAN;
        std::size_t where[SPAN];
        double saved[SPAN];
        std::size_t pending = 0;
        auto run = [&](double* out, D v, std::size_t first) ZELVAR_LANES_LAMBDA_INLINE {
            MaskOf<D> slow;
            store(out, lane(v, slow));
            const unsigned mask = mask_bits(slow);
            if (mask == 0) [[likely]] return;
            alignas(64) double in[W];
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
            alignas(64) double padded[W];
            for (std::size_t k = 0; k < W; ++k) padded[k] = i + k < end ? x[i + k] : filler;
            alignas(64) double out[W];
            run(out, load(padded, D{}), i);
            for (std::size_t k = i; k < end; ++k) dst[k] = out[k - i];
        }
        for (std::size_t p = 0; p < pending; ++p) dst[where[p]] = scalar(saved[p]);
    }
}

// dst[i] = f(x[i], y[i]), as map_unary with two inputs. A lane function may take the
// address of its x elements too, lane(a, b, x_elements, slow), where they lie in memory
// as a's lanes (rows_from_memory reads them there).
template <class D, class Lane, class Scalar>
ZELVAR_LANES_INLINE void map_binary(double* dst, const double* x, const double* y, std::size_t n, double x_filler,
                                    double y_filler, Lane lane, Scalar scalar) {
    constexpr std::size_t W = WIDTH<D>;
    for (std::size_t base = 0; base < n; base += SPAN) {
        const std::size_t end = n - base < SPAN ? n : base + SPAN;
        std::size_t where[SPAN];
        double saved_x[SPAN], saved_y[SPAN];
        std::size_t pending = 0;
        auto run = [&](double* out, const double* x_elements, D a, D b, std::size_t first) ZELVAR_LANES_LAMBDA_INLINE {
            MaskOf<D> slow;
            if constexpr (std::is_invocable_v<Lane&, D, D, const double*, MaskOf<D>&>)
                store(out, lane(a, b, x_elements, slow));
            else
                store(out, lane(a, b, slow));
            const unsigned mask = mask_bits(slow);
            if (mask == 0) [[likely]] return;
            alignas(64) double in_a[W], in_b[W];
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
        for (; i + W <= end; i += W) run(dst + i, x + i, load(x + i, D{}), load(y + i, D{}), i);
        if (i < end) {
            alignas(64) double pa[W], pb[W];
            for (std::size_t k = 0; k < W; ++k) {
                pa[k] = i + k < end ? x[i + k] : x_filler;
                pb[k] = i + k < end ? y[i + k] : y_filler;
            }
            alignas(64) double out[W];
            run(out, pa, load(pa, D{}), load(pb, D{}), i);
            for (std::size_t k = i; k < end; ++k) dst[k] = out[k - i];
        }
        for (std::size_t p = 0; p < pending; ++p) dst[where[p]] = scalar(saved_x[p], saved_y[p]);
    }
}

}  // namespace vorpex::ZELVAR_TIER_NAMESPACE::lanes
