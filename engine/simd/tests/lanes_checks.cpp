// The lane layer's checks for the tier this unit is compiled for: each operation of
// each vector width against the scalar operation, lane by lane, on the edge cases of
// its domain (signed zeros, NaN payloads, infinities, subnormals, the bounds of each
// conversion and shift, every mask pattern, every tail length), in each rounding mode
// where the operation rounds. Only C arrays and C library calls here: see lanes_checks.hpp.
#include "lanes_checks.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "simd/lanes.hpp"

namespace vorpex::ZELVAR_TIER_NAMESPACE {
namespace {

using namespace lanes;

constexpr double INF = std::numeric_limits<double>::infinity();

constexpr std::uint64_t pattern(double v) { return std::bit_cast<std::uint64_t>(v); }
constexpr double from_pattern(std::uint64_t b) { return std::bit_cast<double>(b); }

// The doubles every lane takes in turn. Constant expressions, as all data here: no code
// of this tier may run before the test has asked the processor.
constexpr double VALUES[] = {
    0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 3.0, 1.0 / 3, INF, -INF,
    from_pattern(0x7FF8000000000000), from_pattern(0xFFF8000000000000),
    from_pattern(0x7FF8000000000123),  // a quiet NaN with a payload
    from_pattern(0x7FF0000000000001),  // a signalling NaN
    from_pattern(0xFFF4000000000567),  // a negative signalling NaN with a payload
    std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
    from_pattern(0x000FFFFFFFFFFFFF),  // the largest subnormal
    std::numeric_limits<double>::min(), -std::numeric_limits<double>::min(),
    std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
    0x1p52, -0x1p52, 0x1p52 - 0.5, -(0x1p52 - 0.5), 0x1p52 + 1, 0x1p53, 0x1p53 + 2, 0.49999999999999994,
    -0.49999999999999994, 0x1p31, -0x1p31, 0x1p31 - 0.5, -0x1p31 + 0.5, 2147483647.0, 1e300, -1e300, 1e-300,
    // float32's edges: its largest, the tie above it (to infinity), its least subnormal
    // and the tie below it (to zero), a tie to even and one beside it
    from_pattern(0x47EFFFFFE0000000), from_pattern(0x47EFFFFFF0000000), from_pattern(0x36A0000000000000),
    from_pattern(0x3690000000000000), from_pattern(0x36A8000000000000), 1 + 0x1p-24, 1 + 3 * 0x1p-24,
    -(1 + 0x1p-24), 0x1p-126, 0x1.fffffep-127};
constexpr std::size_t VALUE_COUNT = std::size(VALUES);

// The 64-bit integers every lane takes in turn, besides the patterns of VALUES.
constexpr std::uint64_t INTEGERS[] = {0, 1, ~std::uint64_t{0}, std::uint64_t{1} << 63, (std::uint64_t{1} << 63) - 1,
                                  0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x100000000, 0x1FFFFFFFF, 0xFFFFFFFF00000000,
                                  0x80000000FFFFFFFF, 0x7FFFFFFF80000000, 0x00000001FFFFFFFF, 0xFFFFFFFE00000001,
                                  (std::uint64_t{1} << 53) + 1, (std::uint64_t{1} << 53) + 3,
                                  (std::uint64_t{1} << 54) + 2, (std::uint64_t{1} << 63) + 1, ~std::uint64_t{1},
                                  0x8000000000000400, 0xFFFFFFFFFFFFFC00, 0x20000000000001, 12345678901234567};

constexpr int ROUNDING_MODES[] = {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO};

// The comparison of got with expected, lane by lane; a NaN matches any quiet NaN where
// the reference's operand order is not the instruction's (commutative arithmetic).
class Checker {
  public:
    explicit Checker(simd::testing::ReportFailure report) : report_(report) {}

    void same(const char* check, unsigned lanes, std::uint64_t at, std::uint64_t got, std::uint64_t expected) {
        ++compared_;
        if (got != expected) report_({check, lanes, at, got, expected});
    }
    void same_or_quiet_nan(const char* check, unsigned lanes, std::uint64_t at, double got, double expected) {
        if (std::isnan(expected) && std::isnan(got) && (pattern(got) & 0x0008000000000000) != 0) {
            ++compared_;
            return;
        }
        same(check, lanes, at, pattern(got), pattern(expected));
    }
    std::uint64_t compared() const { return compared_; }

  private:
    simd::testing::ReportFailure report_;
    std::uint64_t compared_ = 0;
};

template <class D>
constexpr unsigned W = static_cast<unsigned>(WIDTH<D>);

// A vector of the doubles VALUES[(start + k * step) % VALUE_COUNT] in lane k.
template <class D>
D values_from(std::size_t start, std::size_t step, double (&lanes)[WIDTH<D>]) {
    for (std::size_t k = 0; k < W<D>; ++k) lanes[k] = VALUES[(start + k * step) % VALUE_COUNT];
    return load(lanes, D{});
}

template <class D>
void lanes_of(D v, double (&out)[WIDTH<D>]) {
    store(out, v);
}
template <class I>
void bits_of(I v, std::uint64_t (&out)[WIDTH<I>]) {
    store_bits(out, v);
}

// The mask of D whose mask_bits are p.
template <class D>
MaskOf<D> mask_of(unsigned p) {
    alignas(64) double on[WIDTH<D>];
    for (std::size_t k = 0; k < W<D>; ++k) on[k] = (p >> k) & 1 ? 1.0 : 0.0;
    return compare<Compare::Equal>(load(on, D{}), splat<D>(1.0));
}

template <class D, class Vector, class Scalar>
void check_unary(Checker& c, const char* name, Vector vector, Scalar scalar, bool exact_nan) {
    for (std::size_t s = 0; s < VALUE_COUNT; ++s) {
        alignas(64) double x[WIDTH<D>], got[WIDTH<D>];
        lanes_of(vector(values_from<D>(s, 1, x)), got);
        for (std::size_t k = 0; k < W<D>; ++k) {
            if (exact_nan) c.same(name, W<D>, s, pattern(got[k]), pattern(scalar(x[k])));
            else c.same_or_quiet_nan(name, W<D>, s, got[k], scalar(x[k]));
        }
    }
}

// Every pair of values meets in every lane: lane k of a and b takes values i + k and j + k.
template <class D, class Vector, class Scalar>
void check_binary(Checker& c, const char* name, Vector vector, Scalar scalar, bool exact_nan) {
    for (std::size_t i = 0; i < VALUE_COUNT; ++i)
        for (std::size_t j = 0; j < VALUE_COUNT; ++j) {
            alignas(64) double a[WIDTH<D>], b[WIDTH<D>], got[WIDTH<D>];
            const D va = values_from<D>(i, 1, a);
            lanes_of(vector(va, values_from<D>(j, 1, b)), got);
            for (std::size_t k = 0; k < W<D>; ++k) {
                if (exact_nan) c.same(name, W<D>, i * VALUE_COUNT + j, pattern(got[k]), pattern(scalar(a[k], b[k])));
                else c.same_or_quiet_nan(name, W<D>, i * VALUE_COUNT + j, got[k], scalar(a[k], b[k]));
            }
        }
}

template <class D, Compare C, class Scalar>
void check_compare(Checker& c, const char* name, Scalar scalar) {
    for (std::size_t i = 0; i < VALUE_COUNT; ++i)
        for (std::size_t j = 0; j < VALUE_COUNT; ++j) {
            alignas(64) double a[WIDTH<D>], b[WIDTH<D>];
            const D va = values_from<D>(i, 1, a);
            const unsigned got = mask_bits(compare<C>(va, values_from<D>(j, 1, b)));
            unsigned expected = 0;
            for (std::size_t k = 0; k < W<D>; ++k) expected |= unsigned{scalar(a[k], b[k])} << k;
            c.same(name, W<D>, i * VALUE_COUNT + j, got, expected);
        }
}

template <class D>
void check_arithmetic(Checker& c) {
    check_binary<D>(c, "add", [](D a, D b) { return add(a, b); }, [](double a, double b) { return a + b; }, false);
    check_binary<D>(c, "sub", [](D a, D b) { return sub(a, b); }, [](double a, double b) { return a - b; }, false);
    check_binary<D>(c, "mul", [](D a, D b) { return mul(a, b); }, [](double a, double b) { return a * b; }, false);
    check_binary<D>(c, "div", [](D a, D b) { return div(a, b); }, [](double a, double b) { return a / b; }, false);
    check_unary<D>(c, "sqrt", [](D v) { return sqrt(v); }, [](double v) { return std::sqrt(v); }, false);
    check_unary<D>(c, "magnitude", [](D v) { return magnitude(v); }, [](double v) { return std::fabs(v); }, true);
#if ZELVAR_LANES_FMA
    // The third operand: the values in another order, so that every triple differs.
    for (std::size_t t : {std::size_t{0}, std::size_t{5}, std::size_t{17}}) {
        auto third = [t](std::size_t k) { return VALUES[(t + 3 * k) % VALUE_COUNT]; };
        check_binary<D>(
            c, "fmadd", [&](D a, D b) { double z[WIDTH<D>]; return fmadd(a, b, values_from<D>(t, 3, z)); },
            [&, k = std::size_t{0}](double a, double b) mutable { return std::fma(a, b, third(k++ % W<D>)); }, false);
        check_binary<D>(
            c, "fmsub", [&](D a, D b) { double z[WIDTH<D>]; return fmsub(a, b, values_from<D>(t, 3, z)); },
            [&, k = std::size_t{0}](double a, double b) mutable { return std::fma(a, b, -third(k++ % W<D>)); }, false);
        check_binary<D>(
            c, "fnmadd", [&](D a, D b) { double z[WIDTH<D>]; return fnmadd(a, b, values_from<D>(t, 3, z)); },
            [&, k = std::size_t{0}](double a, double b) mutable { return std::fma(-a, b, third(k++ % W<D>)); }, false);
    }
#endif
}

// The C library's own functions, called: the compiler's inline forms of them are not
// the references.
double (*volatile c_floor)(double) = std::floor;
double (*volatile c_ceil)(double) = std::ceil;
double (*volatile c_trunc)(double) = std::trunc;

// f(v), or v quieted (its payload kept) where it is NaN, as the rounding instructions give.
template <double (*volatile& F)(double)>
double quieting(double v) {
    return std::isnan(v) ? from_pattern(pattern(v) | 0x0008000000000000) : F(v);
}

template <class D>
void check_rounding(Checker& c) {
    for (int mode : ROUNDING_MODES) {
        std::fesetround(mode);
        check_unary<D>(c, "floor", [](D v) { return floor(v); }, quieting<c_floor>, true);
        check_unary<D>(c, "ceil", [](D v) { return ceil(v); }, quieting<c_ceil>, true);
        check_unary<D>(c, "trunc", [](D v) { return trunc(v); }, quieting<c_trunc>, true);
    }
    std::fesetround(FE_TONEAREST);
}

template <class D>
void check_bitwise_doubles(Checker& c) {
    auto as = [](auto f) { return [f](double a, double b) { return from_pattern(f(pattern(a), pattern(b))); }; };
    check_binary<D>(c, "bit_and", [](D a, D b) { return bit_and(a, b); }, as([](auto a, auto b) { return a & b; }), true);
    check_binary<D>(c, "bit_andnot", [](D a, D b) { return bit_andnot(a, b); }, as([](auto a, auto b) { return ~a & b; }),
                    true);
    check_binary<D>(c, "bit_or", [](D a, D b) { return bit_or(a, b); }, as([](auto a, auto b) { return a | b; }), true);
    check_binary<D>(c, "bit_xor", [](D a, D b) { return bit_xor(a, b); }, as([](auto a, auto b) { return a ^ b; }), true);
    check_compare<D, Compare::Equal>(c, "Equal", [](double a, double b) { return a == b; });
    check_compare<D, Compare::NotEqual>(c, "NotEqual", [](double a, double b) { return a != b; });
    check_compare<D, Compare::Less>(c, "Less", [](double a, double b) { return a < b; });
    check_compare<D, Compare::LessEqual>(c, "LessEqual", [](double a, double b) { return a <= b; });
    check_compare<D, Compare::Greater>(c, "Greater", [](double a, double b) { return a > b; });
    check_compare<D, Compare::GreaterEqual>(c, "GreaterEqual", [](double a, double b) { return a >= b; });
    check_compare<D, Compare::Unordered>(c, "Unordered", [](double a, double b) { return std::isunordered(a, b); });
    check_compare<D, Compare::NotLessEqual>(c, "NotLessEqual", [](double a, double b) { return !(a <= b); });
}

// The integers of the integer checks: INTEGERS, then the patterns of VALUES.
constexpr std::size_t INTEGER_COUNT = std::size(INTEGERS) + VALUE_COUNT;
std::uint64_t integer(std::size_t i) {
    i %= INTEGER_COUNT;
    return i < std::size(INTEGERS) ? INTEGERS[i] : pattern(VALUES[i - std::size(INTEGERS)]);
}

template <class I>
I integers_from(std::size_t start, std::uint64_t (&lanes)[WIDTH<I>]) {
    for (std::size_t k = 0; k < WIDTH<I>; ++k) lanes[k] = integer(start + k);
    return load_bits(lanes, I{});
}

// Every pair of integers in every lane; vector gives an integer vector or a mask.
template <class I, class Vector, class Scalar>
void check_integers(Checker& c, const char* name, Vector vector, Scalar scalar) {
    constexpr unsigned L = static_cast<unsigned>(WIDTH<I>);
    for (std::size_t i = 0; i < INTEGER_COUNT; ++i)
        for (std::size_t j = 0; j < INTEGER_COUNT; ++j) {
            alignas(64) std::uint64_t a[L], b[L];
            const I va = integers_from<I>(i, a);
            const auto got = vector(va, integers_from<I>(j, b));
            if constexpr (std::is_same_v<decltype(got), const I>) {
                alignas(64) std::uint64_t out[L];
                bits_of(got, out);
                for (std::size_t k = 0; k < L; ++k) c.same(name, L, i * INTEGER_COUNT + j, out[k], scalar(a[k], b[k]));
            } else {
                unsigned expected = 0;
                for (std::size_t k = 0; k < L; ++k) expected |= unsigned{scalar(a[k], b[k])} << k;
                c.same(name, L, i * INTEGER_COUNT + j, mask_bits(got), expected);
            }
        }
}

// Each 32-bit half of a and b apart.
template <class F>
std::uint64_t by_halves(std::uint64_t a, std::uint64_t b, F f) {
    const std::uint64_t low = f(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b));
    const std::uint64_t high = f(static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(b >> 32));
    return high << 32 | low;
}

template <class D>
void check_integer_operations(Checker& c) {
    using I = IntOf<D>;
    check_integers<I>(c, "add64", [](I a, I b) { return add64(a, b); }, [](auto a, auto b) { return a + b; });
    check_integers<I>(c, "sub64", [](I a, I b) { return sub64(a, b); }, [](auto a, auto b) { return a - b; });
    check_integers<I>(c, "bit_and(I)", [](I a, I b) { return bit_and(a, b); }, [](auto a, auto b) { return a & b; });
    check_integers<I>(c, "bit_andnot(I)", [](I a, I b) { return bit_andnot(a, b); }, [](auto a, auto b) { return ~a & b; });
    check_integers<I>(c, "bit_or(I)", [](I a, I b) { return bit_or(a, b); }, [](auto a, auto b) { return a | b; });
    check_integers<I>(c, "bit_xor(I)", [](I a, I b) { return bit_xor(a, b); }, [](auto a, auto b) { return a ^ b; });
    check_integers<I>(c, "greater64", [](I a, I b) { return greater64(a, b); },
                      [](auto a, auto b) { return static_cast<std::int64_t>(a) > static_cast<std::int64_t>(b); });
    check_integers<I>(c, "equal64", [](I a, I b) { return equal64(a, b); }, [](auto a, auto b) { return a == b; });
    check_integers<I>(c, "max_i32", [](I a, I b) { return max_i32(a, b); }, [](auto a, auto b) {
        return by_halves(a, b, [](std::uint32_t x, std::uint32_t y) {
            return static_cast<std::int32_t>(x) > static_cast<std::int32_t>(y) ? x : y;
        });
    });
    check_integers<I>(c, "min_u32", [](I a, I b) { return min_u32(a, b); },
                      [](auto a, auto b) { return by_halves(a, b, [](std::uint32_t x, std::uint32_t y) { return x < y ? x : y; }); });
    for (int count = 0; count < 64; ++count) {
        for (std::size_t i = 0; i < INTEGER_COUNT; ++i) {
            alignas(64) std::uint64_t a[WIDTH<I>], left[WIDTH<I>], right[WIDTH<I>];
            const I v = integers_from<I>(i, a);
            bits_of(shift_left(v, count), left);
            bits_of(shift_right(v, count), right);
            for (std::size_t k = 0; k < WIDTH<I>; ++k) {
                c.same("shift_left", W<D>, i * 64 + count, left[k], a[k] << count);
                c.same("shift_right", W<D>, i * 64 + count, right[k], a[k] >> count);
            }
        }
    }
    for (std::size_t i = 0; i < INTEGER_COUNT; ++i) {
        alignas(64) std::uint64_t a[WIDTH<I>];
        alignas(64) double got[WIDTH<D>];
        lanes_of(exponent_field_to_double(integers_from<I>(i, a)), got);
        for (std::size_t k = 0; k < W<D>; ++k)
            c.same("exponent_field_to_double", W<D>, i, pattern(got[k]),
                   pattern(static_cast<double>(static_cast<int>(static_cast<std::int64_t>(a[k]) >> 52))));
    }
    for (int mode : ROUNDING_MODES) {
        std::fesetround(mode);
        for (std::size_t i = 0; i < INTEGER_COUNT; ++i) {
            alignas(64) std::uint64_t a[WIDTH<I>];
            alignas(64) double from_signed[WIDTH<D>], from_unsigned[WIDTH<D>];
            const I v = integers_from<I>(i, a);
            lanes_of(from_int64(v), from_signed);
            lanes_of(from_uint64(v), from_unsigned);
            for (std::size_t k = 0; k < W<D>; ++k) {
                c.same("from_int64", W<D>, i, pattern(from_signed[k]),
                       pattern(static_cast<double>(static_cast<std::int64_t>(a[k]))));
                c.same("from_uint64", W<D>, i, pattern(from_unsigned[k]), pattern(static_cast<double>(a[k])));
            }
        }
    }
    std::fesetround(FE_TONEAREST);
    // truncate_small: the values that truncate into an int.
    for (std::size_t s = 0; s < VALUE_COUNT; ++s) {
        alignas(64) double x[WIDTH<D>];
        for (std::size_t k = 0, at = s; k < W<D>; ++at) {
            const double v = VALUES[at % VALUE_COUNT];
            if (std::fabs(v) < 0x1p31 + 1 && std::trunc(v) >= -0x1p31 && std::trunc(v) < 0x1p31) x[k++] = v;
        }
        alignas(64) std::uint64_t got[WIDTH<D>];
        bits_of(truncate_small(load(x, D{})), got);
        for (std::size_t k = 0; k < W<D>; ++k)
            c.same("truncate_small", W<D>, s, got[k], static_cast<std::uint64_t>(static_cast<std::int64_t>(x[k])));
    }
}

// in_range between every two integers as bounds (lo <= hi as signed), on every integer,
// alone and within a mask that leaves some lanes off: the bounds themselves, their
// neighbours, the sign bit's wrap-around and NaN patterns among them.
template <class D>
void check_ranges(Checker& c) {
    using I = IntOf<D>;
    constexpr unsigned ALL = ALL_LANES<D>;
    const auto within = mask_of<D>(0x5A5A & ALL);
    for (std::size_t l = 0; l < INTEGER_COUNT; ++l)
        for (std::size_t h = 0; h < INTEGER_COUNT; ++h) {
            const std::uint64_t lo = integer(l), hi = integer(h);
            if (static_cast<std::int64_t>(lo) > static_cast<std::int64_t>(hi)) continue;
            for (std::size_t i = 0; i < INTEGER_COUNT; i += W<D>) {
                alignas(64) std::uint64_t a[WIDTH<I>];
                const I v = integers_from<I>(i, a);
                unsigned expected = 0;
                for (std::size_t k = 0; k < W<D>; ++k) {
                    const auto x = static_cast<std::int64_t>(a[k]);
                    expected |= unsigned{static_cast<std::int64_t>(lo) <= x && x < static_cast<std::int64_t>(hi)} << k;
                }
                const std::uint64_t at = (l * INTEGER_COUNT + h) * INTEGER_COUNT + i;
                c.same("in_range", W<D>, at, mask_bits(in_range(v, Constant{lo}, Constant{hi})), expected);
                c.same("in_range(within)", W<D>, at, mask_bits(in_range(within, v, Constant{lo}, Constant{hi})),
                       expected & 0x5A5A & ALL);
            }
        }
}

// Every mask pattern: its bits, its complement, none, the selects; with a second pattern
// (all of them up to eight lanes, a spread of them beyond), the four combinations.
template <class D>
void check_masks(Checker& c) {
    using I = IntOf<D>;
    constexpr unsigned ALL = ALL_LANES<D>;
    alignas(64) double a[WIDTH<D>], b[WIDTH<D>];
    const D va = values_from<D>(3, 1, a), vb = values_from<D>(11, 5, b);
    const I ia = bits(va), ib = bits(vb);
    for (unsigned p = 0; p <= ALL; ++p) {
        const MaskOf<D> m = mask_of<D>(p);
        c.same("mask_bits", W<D>, p, mask_bits(m), p);
        c.same("bit_not(M)", W<D>, p, mask_bits(bit_not(m)), ~p & ALL);
        c.same("none", W<D>, p, none(m), p == 0);
        alignas(64) double selected[WIDTH<D>], kept[WIDTH<D>];
        alignas(64) std::uint64_t selected_bits[WIDTH<D>], kept_bits[WIDTH<D>];
        lanes_of(blend(va, vb, m), selected);
        lanes_of(keep_where(m, va), kept);
        bits_of(blend(ia, ib, m), selected_bits);
        bits_of(keep_where(m, ib), kept_bits);
        for (std::size_t k = 0; k < W<D>; ++k) {
            const bool on = (p >> k) & 1;
            c.same("blend", W<D>, p, pattern(selected[k]), pattern(on ? b[k] : a[k]));
            c.same("blend(I)", W<D>, p, selected_bits[k], pattern(on ? b[k] : a[k]));
            c.same("keep_where", W<D>, p, pattern(kept[k]), on ? pattern(a[k]) : 0);
            c.same("keep_where(I)", W<D>, p, kept_bits[k], on ? pattern(b[k]) : 0);
        }
        const unsigned step = ALL < 256 ? 1 : 257;
        for (unsigned q = 0; q <= ALL; q += step) {
            const MaskOf<D> n = mask_of<D>(q);
            c.same("bit_and(M)", W<D>, p, mask_bits(bit_and(m, n)), p & q);
            c.same("bit_andnot(M)", W<D>, p, mask_bits(bit_andnot(m, n)), ~p & q & ALL);
            c.same("bit_or(M)", W<D>, p, mask_bits(bit_or(m, n)), p | q);
            c.same("bit_xor(M)", W<D>, p, mask_bits(bit_xor(m, n)), p ^ q);
            c.same("blend(M)", W<D>, p, mask_bits(blend(m, n, mask_of<D>(p ^ q))), (p & ~(p ^ q)) | (q & (p ^ q)));
        }
    }
    c.same("no_lanes", W<D>, 0, mask_bits(no_lanes<D>()), 0);
    for (std::size_t count = 0; count <= W<D>; ++count)
        c.same("lanes_below", W<D>, count, mask_bits(lanes_below(count, D{})), (1u << count) - 1);
}

// Loads and stores of every length of tail, at the end of a page whose next page is
// unmapped: a read or write past the count faults.
template <class D>
void check_tails(Checker& c) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* memory = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return c.same("mmap", W<D>, 0, 1, 0);
    mprotect(static_cast<char*>(memory) + page, page, PROT_NONE);
    double* const page_end = reinterpret_cast<double*>(static_cast<char*>(memory) + page);
    for (std::size_t count = 0; count <= W<D>; ++count) {
        double* at = page_end - count;
        for (std::size_t k = 0; k < count; ++k) at[k] = VALUES[k + 7];
        alignas(64) double got[WIDTH<D>];
        lanes_of(load_first(at, count, D{}), got);
        for (std::size_t k = 0; k < W<D>; ++k)
            c.same("load_first", W<D>, count, pattern(got[k]), k < count ? pattern(VALUES[k + 7]) : 0);
        alignas(64) double x[WIDTH<D>];
        const D v = values_from<D>(count, 1, x);
        page_end[-1 - static_cast<std::ptrdiff_t>(count)] = 42.0;  // just before: untouched
        store_first(at, count, v);
        for (std::size_t k = 0; k < count; ++k) c.same("store_first", W<D>, count, pattern(at[k]), pattern(x[k]));
        if (count < page / sizeof(double)) c.same("store_first before", W<D>, count, pattern(at[-1]), pattern(42.0));
    }
    munmap(memory, 2 * page);
}

// v rounded to float32 in the current rounding mode by the scalar conversion instruction:
// a C++ cast of a value beyond float's range is undefined.
float to_float32(double v) {
#if defined(__x86_64__)
    return _mm_cvtss_f32(_mm_cvtsd_ss(_mm_setzero_ps(), _mm_set_sd(v)));
#elif defined(__aarch64__)
    return vget_lane_f32(vcvt_f32_f64(vdupq_n_f64(v)), 0);
#endif
}

template <class D>
void check_streams(Checker& c) {
    alignas(64) double doubles[WIDTH<D>];
    alignas(64) float floats[2 * WIDTH<D>];
    for (int mode : ROUNDING_MODES) {
        std::fesetround(mode);
        for (std::size_t s = 0; s < VALUE_COUNT; ++s) {
            alignas(64) double a[WIDTH<D>], b[WIDTH<D>];
            const D va = values_from<D>(s, 1, a), vb = values_from<D>(s + W<D>, 1, b);
            stream(doubles, va);
            stream_as_float32(floats, va, vb);
            stream_fence();
            for (std::size_t k = 0; k < W<D>; ++k) {
                c.same("stream", W<D>, s, pattern(doubles[k]), pattern(a[k]));
                c.same("stream_as_float32", W<D>, s, std::bit_cast<std::uint32_t>(floats[k]),
                       std::bit_cast<std::uint32_t>(to_float32(a[k])));
                c.same("stream_as_float32", W<D>, s, std::bit_cast<std::uint32_t>(floats[W<D> + k]),
                       std::bit_cast<std::uint32_t>(to_float32(b[k])));
            }
        }
    }
    std::fesetround(FE_TONEAREST);
}

// The table reads, on a table whose every entry is its own position.
template <class D>
void check_lookups(Checker& c) {
    using I = IntOf<D>;
    constexpr std::size_t ROWS = 64, STRIDE = 5;
    alignas(64) std::uint64_t table[ROWS * STRIDE + 4];
    for (std::size_t i = 0; i < std::size(table); ++i) table[i] = 0x4000000000000000 + i;
    for (std::size_t s = 0; s < ROWS; ++s) {
        alignas(64) std::uint64_t rows[WIDTH<D>];
        for (std::size_t k = 0; k < W<D>; ++k) rows[k] = (s * 37 + k * 11) % ROWS;
        const I index = load_bits(rows, I{});
        D first, second, q[4];
        lookup_pairs(table, index, first, second);
        lookup_quads(table, STRIDE, index, q[0], q[1], q[2], q[3]);
        alignas(64) std::uint64_t got[6][WIDTH<D>];
        bits_of(bits(first), got[0]);
        bits_of(bits(second), got[1]);
        for (int j = 0; j < 4; ++j) bits_of(bits(q[j]), got[2 + j]);
        alignas(64) std::uint64_t singles[WIDTH<D>];
        bits_of(bits(lookup_singles(table, index)), singles);
        // Rows that follow from doubles in memory: here their low six bits.
        alignas(64) double inputs[WIDTH<D>];
        for (std::size_t k = 0; k < W<D>; ++k) inputs[k] = from_pattern(0x3FF0000000000000 + rows[k] + 64 * k);
        D from_memory[4];
        lookup_quads_at(table, STRIDE, inputs, [](std::uint64_t b) { return b & (ROWS - 1); }, from_memory[0],
                        from_memory[1], from_memory[2], from_memory[3]);
        alignas(64) std::uint64_t got_at[4][WIDTH<D>];
        for (int j = 0; j < 4; ++j) bits_of(bits(from_memory[j]), got_at[j]);
        for (std::size_t k = 0; k < W<D>; ++k) {
            for (std::size_t j = 0; j < 4; ++j)
                c.same("lookup_quads_at", W<D>, s, got_at[j][k], table[STRIDE * rows[k] + j]);
            c.same("lookup_pairs", W<D>, s, got[0][k], table[2 * rows[k]]);
            c.same("lookup_pairs", W<D>, s, got[1][k], table[2 * rows[k] + 1]);
            for (std::size_t j = 0; j < 4; ++j) c.same("lookup_quads", W<D>, s, got[2 + j][k], table[STRIDE * rows[k] + j]);
            c.same("lookup_singles", W<D>, s, singles[k], table[rows[k]]);
        }
    }
}

// lookup_small_pairs over all 256 rows it allows, each row in every lane: a row index
// that lost a bit on its way out of the vector reads another row.
template <class D>
void check_small_lookups(Checker& c) {
    using I = IntOf<D>;
    constexpr std::size_t ROWS = 256;
    alignas(64) static std::uint64_t table[2 * ROWS];
    for (std::size_t i = 0; i < std::size(table); ++i) table[i] = 0x4000000000000000 + i;
    for (std::size_t s = 0; s < ROWS; ++s) {
        alignas(64) std::uint64_t rows[WIDTH<D>];
        for (std::size_t k = 0; k < W<D>; ++k) rows[k] = (s + k * 97) % ROWS;
        D first, second;
        lookup_small_pairs(table, load_bits(rows, I{}), first, second);
        alignas(64) std::uint64_t got[2][WIDTH<D>];
        bits_of(bits(first), got[0]);
        bits_of(bits(second), got[1]);
        for (std::size_t k = 0; k < W<D>; ++k) {
            c.same("lookup_small_pairs", W<D>, s, got[0][k], table[2 * rows[k]]);
            c.same("lookup_small_pairs", W<D>, s, got[1][k], table[2 * rows[k] + 1]);
        }
    }
}

// map_unary and map_binary at every length of tail around a vector and a span, in place
// and not: a lane function that doubles and hands the negative lanes to the scalar side,
// which triples them.
template <class D>
void check_maps(Checker& c) {
    constexpr std::size_t MOST = SPAN + 3 * WIDTH<D>;
    static double x[MOST], y[MOST], out[MOST];
    auto lengths_checked = [&](std::size_t n, bool in_place) {
        for (std::size_t i = 0; i < n; ++i) {
            x[i] = (i % 3 == 1 ? -1.0 : 1.0) * static_cast<double>(i + 1);
            y[i] = 0.25 * static_cast<double>(i);
        }
        double* dst = in_place ? x : out;
        double expected_unary[MOST], expected_binary[MOST];
        for (std::size_t i = 0; i < n; ++i) {
            expected_unary[i] = x[i] < 0 ? 3 * x[i] : 2 * x[i];
            expected_binary[i] = x[i] < 0 ? 3 * x[i] + y[i] : 2 * x[i] + y[i];
        }
        double saved[MOST];
        std::memcpy(saved, x, n * sizeof(double));
        map_unary<D>(
            dst, x, n, 1.0,
            [](D v, MaskOf<D>& slow) { slow = compare<Compare::Less>(v, zeros<D>()); return add(v, v); },
            [](double v) { return 3 * v; });
        for (std::size_t i = 0; i < n; ++i) c.same("map_unary", W<D>, n, pattern(dst[i]), pattern(expected_unary[i]));
        std::memcpy(x, saved, n * sizeof(double));
        map_binary<D>(
            dst, x, y, n, 1.0, 1.0,
            [](D a, D b, MaskOf<D>& slow) { slow = compare<Compare::Less>(a, zeros<D>()); return add(add(a, a), b); },
            [](double a, double b) { return 3 * a + b; });
        for (std::size_t i = 0; i < n; ++i) c.same("map_binary", W<D>, n, pattern(dst[i]), pattern(expected_binary[i]));
        // A lane function that takes its x elements' address: any lane whose element
        // there is not its own goes to the scalar side, which adds a third x.
        std::memcpy(x, saved, n * sizeof(double));
        map_binary<D>(
            dst, x, y, n, 1.0, 1.0,
            [](D a, D b, const double* a_elements, MaskOf<D>& slow) {
                slow = bit_or(compare<Compare::Less>(a, zeros<D>()),
                              compare<Compare::NotEqual>(load(a_elements, D{}), a));
                return add(add(a, a), b);
            },
            [](double a, double b) { return 3 * a + b; });
        for (std::size_t i = 0; i < n; ++i)
            c.same("map_binary(x_elements)", W<D>, n, pattern(dst[i]), pattern(expected_binary[i]));
    };
    for (bool in_place : {false, true}) {
        for (std::size_t n = 0; n <= 3 * WIDTH<D>; ++n) lengths_checked(n, in_place);
        for (std::size_t n = SPAN - WIDTH<D>; n <= MOST; ++n) lengths_checked(n, in_place);
    }
}

template <class D>
void check_width(Checker& c) {
    check_arithmetic<D>(c);
    check_rounding<D>(c);
    check_bitwise_doubles<D>(c);
    check_integer_operations<D>(c);
    check_ranges<D>(c);
    check_masks<D>(c);
    check_tails<D>(c);
    check_streams<D>(c);
    check_lookups<D>(c);
    check_small_lookups<D>(c);
    check_maps<D>(c);
}

}  // namespace

std::uint64_t check_lanes(simd::testing::ReportFailure report) {
    Checker checker(report);
    check_width<Vector<2>>(checker);
#if defined(__AVX2__) && defined(__FMA__)
    check_width<Vector<4>>(checker);
    check_width<Vector<8>>(checker);
#endif
#if defined(__AVX512F__)
    check_width<Vector<16>>(checker);
#endif
#if defined(__aarch64__)
    check_width<Vector<4>>(checker);
#endif
    return checker.compared();
}

}  // namespace vorpex::ZELVAR_TIER_NAMESPACE
