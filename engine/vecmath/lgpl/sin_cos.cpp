// Four-lane sin and cos: the C library's algorithm (the IBM accurate library's: a table
// of sin and cos at i/128 and short corrections) for |x| < 105414350, with its operations
// in its order and fused where its FMA build fuses. Built with -mfma. Larger arguments
// (the library's multi-word reduction), infinities and NaN take the C library's call.
#include <cmath>
#include <cstdint>

#include "vecmath/kernels.hpp"
#include "vecmath/lanes.hpp"

namespace vorpex::vecmath {
namespace {

#include "sin_cos_table.inc"

using namespace lanes;

// A constant given by its bit pattern, broadcast where it is used: a constant expression,
// so no code runs before main (the module checks the processor before any AVX code).
struct Constant {
    std::uint64_t bits;
    operator D() const { return splat_of_bits(bits); }
};

// The library's constants.
constexpr Constant BIG{0x42C8000000000000};      // 1.5 * 2^45: rounds to a multiple of 1/128
constexpr Constant SN3{0xBFC5555555555515};      // sin's correction polynomial
constexpr Constant SN5{0x3F811110E829872F};
constexpr Constant CS2{0x3FE0000000000000};      // cos's correction polynomial
constexpr Constant CS4{0xBFA5555555555535};
constexpr Constant CS6{0x3F56C16BEDD9E239};
constexpr Constant S1{0xBFC5555555555555};       // the Taylor series below 0.126
constexpr Constant S2{0x3F81111111110ECE};
constexpr Constant S3{0xBF2A01A019DB08B8};
constexpr Constant S4{0x3EC71DE27B9A7ED9};
constexpr Constant S5{0xBE5ADDFFC2FCDF59};
constexpr Constant TAYLOR_BOUND{0x3FC020C49BA5E354};  // 0.126
constexpr Constant HP0{0x3FF921FB54442D18};      // pi/2, high and low parts
constexpr Constant HP1{0x3C91A62633145C07};
constexpr Constant TOINT{0x4338000000000000};    // 1.5 * 2^52
constexpr Constant HPINV{0x3FE45F306DC9C883};    // 2/pi
constexpr Constant MP1{0x3FF921FB58000000};      // pi/2 in four parts
constexpr Constant MP2{0xBE4DDE973C000000};
constexpr Constant PP3{0xBC8CB3B398000000};
constexpr Constant PP4{0xBACD747F23E32ED7};
constexpr Constant SIGN{0x8000000000000000};

// Bounds on |x|'s bits (the high word's bounds of the library, low word zero).
constexpr std::int64_t SIN_TINY = 0x3E50000000000000;  // 2^-26: sin(x) = x below
constexpr std::int64_t COS_TINY = 0x3E40000000000000;  // 2^-27: cos(x) = 1 below
constexpr std::int64_t FIRST_RANGE = 0x3FEB600000000000;   // 0.855469
constexpr std::int64_t SECOND_RANGE = 0x400368FD00000000;  // 2.426265
constexpr std::int64_t REDUCED_RANGE = 0x419921FB00000000;  // 105414350

VECMATH_INLINE D magnitude(D v) { return _mm256_andnot_pd(SIGN, v); }
VECMATH_INLINE D negate_where(D v, D mask) { return _mm256_xor_pd(v, _mm256_and_pd(mask, SIGN)); }

// The table row of |a| rounded to a multiple of 1/128, and |a| minus that multiple.
VECMATH_INLINE I table_row(D abs_a, D& rest) {
    const D u = _mm256_add_pd(abs_a, BIG);
    rest = _mm256_sub_pd(abs_a, _mm256_sub_pd(u, BIG));
    return _mm256_and_si256(bits(u), splat_bits(127));
}

// sin(a + da) in the lanes that are not odd, for |a| >= 0.126, and cos(a + da) in the odd
// lanes; |a| at most about 0.86. Both are the table value at |a| rounded to 1/128 plus a
// correction; the two corrections have one shape, fma(s, P, fma(c, Q, fma(s, R, S))), with
// the table's values (negated where fnmadd is the library's step) as P, Q, R and S, so one
// evaluation serves a vector that mixes both.
VECMATH_INLINE D by_table(D a, D da, D odd) {
    const D zero = _mm256_setzero_pd();
    const D a_negative = _mm256_blendv_pd(_mm256_cmp_pd(a, zero, _CMP_LE_OQ), _mm256_cmp_pd(a, zero, _CMP_LT_OQ), odd);
    da = negate_where(da, a_negative);
    D rest;
    const I row = table_row(magnitude(a), rest);
    const D x = _mm256_blendv_pd(rest, _mm256_add_pd(rest, da), odd);  // cos: rest + da
    D sn, ssn, cs, ccs;
    lookup_quads(SINCOS_TABLE, row, sn, ssn, cs, ccs);
    const D xx = _mm256_mul_pd(x, x);
    // sin: s = x + fma(x*xx, p, da), c = fma(x, da, xx*q); cos: s = fma(x*xx, p, x), c = xx*q.
    const D t = _mm256_fmadd_pd(_mm256_mul_pd(x, xx), _mm256_fmadd_pd(xx, SN5, SN3), _mm256_blendv_pd(da, x, odd));
    const D s = _mm256_add_pd(_mm256_blendv_pd(x, zero, odd), t);
    const D cos_poly = _mm256_mul_pd(xx, _mm256_fmadd_pd(xx, _mm256_fmadd_pd(xx, CS6, CS4), CS2));
    const D c = _mm256_fmadd_pd(x, _mm256_blendv_pd(da, zero, odd), cos_poly);
    const D minus_sn = _mm256_xor_pd(sn, SIGN);
    const D p = _mm256_blendv_pd(cs, minus_sn, odd);
    const D q = _mm256_blendv_pd(minus_sn, _mm256_xor_pd(cs, SIGN), odd);
    const D r = _mm256_blendv_pd(ccs, _mm256_xor_pd(ssn, SIGN), odd);
    const D first = _mm256_blendv_pd(ssn, ccs, odd);
    const D cor = _mm256_fmadd_pd(s, p, _mm256_fmadd_pd(c, q, _mm256_fmadd_pd(s, r, first)));
    const D result = _mm256_add_pd(_mm256_blendv_pd(sn, cs, odd), cor);
    // sin takes a's sign; cos's result is positive.
    const D with_sign = _mm256_or_pd(magnitude(result), _mm256_and_pd(a, SIGN));
    return _mm256_blendv_pd(with_sign, result, odd);
}

// sin(a + da) for |a| < 0.126: the Taylor series.
VECMATH_INLINE D sin_by_taylor(D a, D da) {
    const D xx = _mm256_mul_pd(a, a);
    D p = _mm256_fmadd_pd(xx, S5, S4);
    p = _mm256_fmadd_pd(xx, p, S3);
    p = _mm256_fmadd_pd(xx, p, S2);
    p = _mm256_fmadd_pd(xx, p, S1);
    const D t = _mm256_fmadd_pd(xx, _mm256_fmsub_pd(p, a, _mm256_mul_pd(da, CS2)), da);
    return _mm256_add_pd(t, a);
}

// x = n * pi/2 + (a + da), |a + da| <= pi/4, for |x| < 105414350; returns n's bits.
VECMATH_INLINE I reduce(D x, D& a, D& da) {
    const D t = _mm256_fmadd_pd(x, HPINV, TOINT);
    const D xn = _mm256_sub_pd(t, TOINT);
    const D y = _mm256_fnmadd_pd(xn, MP2, _mm256_fnmadd_pd(xn, MP1, x));
    const D t2 = _mm256_fnmadd_pd(xn, PP3, y);
    D db = _mm256_fnmadd_pd(PP3, xn, _mm256_sub_pd(y, t2));
    const D b = _mm256_fnmadd_pd(xn, PP4, t2);
    db = _mm256_add_pd(db, _mm256_fnmadd_pd(xn, PP4, _mm256_sub_pd(t2, b)));
    a = b;
    da = db;
    return bits(t);
}

// One of the library's evaluations per lane: cos(a + da) in the odd lanes, sin(a + da)
// in the others, negated in the lanes of negate. Lanes off every path must hold a = 0.
VECMATH_INLINE D evaluate(D a, D da, D odd, D negate) {
    const D taylor = _mm256_andnot_pd(odd, _mm256_cmp_pd(magnitude(a), TAYLOR_BOUND, _CMP_LT_OQ));
    const int taylor_lanes = _mm256_movemask_pd(taylor);
    // Both always: whether a vector holds a Taylor lane is as good as random, and a
    // mispredicted branch costs more than the series.
    D result = taylor_lanes == 0xF ? a : by_table(a, da, odd);
    result = _mm256_blendv_pd(result, sin_by_taylor(a, da), taylor);
    return negate_where(result, negate);
}

VECMATH_INLINE D lanes_of(I mask) { return from_bits(mask); }

// What the library computes for x, as the (a, da, odd, negate) of evaluate: for sin,
// first range (a, da) = (x, 0); second range cos(pi/2 - |x|) with x's sign; beyond,
// quadrant n of the reduction. For cos, first range cos(x, 0); second range sin of
// pi/2 - |x| in two parts; beyond, quadrant n + 1.
template <bool Cosine>
VECMATH_INLINE D sin_cos_lane(D x, D& slow) {
    const I abs_bits = bits(magnitude(x));
    const I first = in_range(abs_bits, Cosine ? COS_TINY : SIN_TINY, FIRST_RANGE);
    const I second = in_range(abs_bits, FIRST_RANGE, SECOND_RANGE);
    const I reduced = in_range(abs_bits, SECOND_RANGE, REDUCED_RANGE);
    const I tiny = _mm256_cmpgt_epi64(splat_bits(Cosine ? COS_TINY : SIN_TINY), abs_bits);
    slow = lanes_of(_mm256_xor_si256(_mm256_or_si256(_mm256_or_si256(first, second), _mm256_or_si256(reduced, tiny)),
                                     splat_bits(~std::uint64_t{0})));
    const D zero = _mm256_setzero_pd();
    D a = _mm256_and_pd(x, lanes_of(first));
    D da = zero;
    D odd = Cosine ? lanes_of(first) : zero;
    D negate = zero;
    {  // without a branch, for the same reason as evaluate's Taylor series
        const D y = _mm256_sub_pd(HP0, magnitude(x));
        D second_a, second_da;
        if constexpr (Cosine) {
            second_a = _mm256_add_pd(y, HP1);
            second_da = _mm256_add_pd(_mm256_sub_pd(y, second_a), HP1);
        } else {
            second_a = y;
            second_da = HP1;
            odd = _mm256_or_pd(odd, lanes_of(second));
            negate = _mm256_and_pd(lanes_of(second), _mm256_cmp_pd(x, zero, _CMP_LT_OQ));
        }
        a = _mm256_blendv_pd(a, second_a, lanes_of(second));
        da = _mm256_blendv_pd(da, second_da, lanes_of(second));
    }
    if (!_mm256_testz_si256(reduced, reduced)) {
        D reduced_a, reduced_da;
        I n = reduce(x, reduced_a, reduced_da);
        if constexpr (Cosine) n = _mm256_add_epi64(n, splat_bits(1));
        const D n_odd = lanes_of(_mm256_cmpeq_epi64(_mm256_and_si256(n, splat_bits(1)), splat_bits(1)));
        const D n_negate = lanes_of(_mm256_cmpeq_epi64(_mm256_and_si256(n, splat_bits(2)), splat_bits(2)));
        const D in_reduced = lanes_of(reduced);
        a = _mm256_blendv_pd(a, reduced_a, in_reduced);
        da = _mm256_blendv_pd(da, reduced_da, in_reduced);
        odd = _mm256_blendv_pd(odd, n_odd, in_reduced);
        negate = _mm256_blendv_pd(negate, n_negate, in_reduced);
    }
    const D result = evaluate(a, da, odd, negate);
    return _mm256_blendv_pd(result, Cosine ? splat(1.0) : x, lanes_of(tiny));
}

}  // namespace

// Each kernel is flattened: its lane function and loop become one body without calls.

[[gnu::flatten]] void sin_kernel(double* dst, const double* x, std::size_t n) {
    map_unary(dst, x, n, 0.5, [](D v, D& slow) { return sin_cos_lane<false>(v, slow); }, [](double v) { return std::sin(v); });
}

[[gnu::flatten]] void cos_kernel(double* dst, const double* x, std::size_t n) {
    map_unary(dst, x, n, 0.5, [](D v, D& slow) { return sin_cos_lane<true>(v, slow); }, [](double v) { return std::cos(v); });
}

}  // namespace vorpex::vecmath
