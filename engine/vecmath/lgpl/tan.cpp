// Four-lane tan: the C library's algorithm (the IBM accurate library's, glibc 2.36) with
// its operations in its order, fused where its FMA build fuses. Built with -mfma. By |x|:
// x itself below 1.259e-8; an odd polynomial below 0.0608; a table of 186 points with a
// rational correction below 0.787; beyond, x reduced by multiples of pi/2 (in three parts
// below 25, in four with a renormalisation below 1e8) and the same two methods on the
// remainder, as tan or as -cot by the quadrant. Larger |x|, infinities and NaN take the
// C library's call.
#include <cmath>
#include <cstdint>

#include "vecmath/kernels.hpp"
#include "vecmath/lanes.hpp"

namespace vorpex::vecmath {
namespace {

#include "tan_table.inc"

using namespace lanes;

constexpr double G1 = 0x1.b096cp-27;    // 1.259e-8: tan(x) = x up to here
constexpr double G2 = 0x1.f212dp-5;     // 0.0608: the polynomial up to here
constexpr double G3 = 0x1.92f1ap-1;     // 0.787: the table up to here
constexpr double THREE_PARTS = 25.0;    // the reduction in three parts up to here
constexpr double FOUR_PARTS = 1e8;      // in four parts up to here
// The odd polynomial's coefficients, from x^11 down to x^3, and the table's e0, e1.
constexpr std::uint64_t POLY[5] = {0x3F82385A3CF2E4EA, 0x3F9664ED49CFC666, 0x3FABA1BA1CDB8745, 0x3FC11111111107C6,
                                   0x3FD5555555555555};
constexpr std::uint64_t E0 = 0x3FD5555555554DBD;
constexpr std::uint64_t E1 = 0x3FC11112E0A6B45F;
// 2/pi, the rounding shift, and pi/2 in parts: mp1 + mp2 + mp3 for the three-part
// reduction, mp1 + mp2 + pp3 + pp4 for the four-part one.
constexpr std::uint64_t HPINV = 0x3FE45F306DC9C883;
constexpr std::uint64_t TOINT = 0x4338000000000000;
constexpr std::uint64_t MP1 = 0x3FF921FB58000000;
constexpr std::uint64_t MP2 = 0xBE4DDE973C000000;
constexpr std::uint64_t MP3 = 0xBC8CB3B399D747F2;
constexpr std::uint64_t PP3 = 0xBC8CB3B398000000;
constexpr std::uint64_t PP4 = 0xBACD747F23E32ED7;

VECMATH_INLINE D odd_polynomial(D v2) { return horner(v2, POLY); }

VECMATH_INLINE D magnitude(D v) { return _mm256_andnot_pd(splat(-0.0), v); }

// s + e = a + b exactly (the library's EADD: the larger magnitude first).
VECMATH_INLINE D sum_error(D a, D b, D s) {
    const D a_larger = _mm256_cmp_pd(magnitude(a), magnitude(b), _CMP_GT_OQ);
    const D big = _mm256_blendv_pd(b, a, a_larger);
    const D small = _mm256_blendv_pd(a, b, a_larger);
    return _mm256_add_pd(_mm256_sub_pd(big, s), small);
}

// -1/(b + db) as the library's double-length division rounds it.
VECMATH_INLINE D minus_reciprocal(D b, D db) {
    const D one = splat(1.0);
    const D c = _mm256_div_pd(one, b);
    const D u = _mm256_mul_pd(c, b);
    const D uu = _mm256_fmsub_pd(c, b, u);
    const D numerator = _mm256_add_pd(_mm256_sub_pd(_mm256_sub_pd(one, u), uu), _mm256_setzero_pd());
    const D cc = _mm256_div_pd(_mm256_fnmadd_pd(db, c, numerator), b);
    const D z = _mm256_add_pd(c, cc);
    const D zz = _mm256_add_pd(_mm256_sub_pd(c, z), cc);
    return _mm256_xor_pd(_mm256_add_pd(zz, z), splat(-0.0));
}

VECMATH_INLINE D tan_lane(D x, D& slow) {
    const D zero = _mm256_setzero_pd();
    const D one = splat(1.0);
    const D w = magnitude(x);
    auto at_most = [w](double bound) { return _mm256_cmp_pd(w, splat(bound), _CMP_LE_OQ); };
    slow = _mm256_cmp_pd(w, splat(FOUR_PARTS), _CMP_NLE_UQ);  // also NaN
    const D tiny = at_most(G1);
    const D small = _mm256_andnot_pd(tiny, at_most(G2));
    const D reduced = _mm256_andnot_pd(at_most(G3), at_most(FOUR_PARTS));

    // The reduction x = n pi/2 + (a + da), in three parts up to 25, in four above.
    const D shift = splat_of_bits(TOINT);
    const D t = _mm256_fmadd_pd(x, splat_of_bits(HPINV), shift);
    const D xn = _mm256_sub_pd(t, shift);
    const D t1 = _mm256_fnmadd_pd(xn, splat_of_bits(MP2), _mm256_fnmadd_pd(xn, splat_of_bits(MP1), x));
    const D mp3 = splat_of_bits(MP3);
    const D a3 = _mm256_fnmadd_pd(xn, mp3, t1);
    const D da3 = _mm256_fnmadd_pd(xn, mp3, _mm256_sub_pd(t1, a3));
    const D pp3 = splat_of_bits(PP3);
    const D pp4 = splat_of_bits(PP4);
    const D t3 = _mm256_fnmadd_pd(xn, pp3, t1);
    D da4 = _mm256_fnmadd_pd(pp3, xn, _mm256_sub_pd(t1, t3));
    const D a4_raw = _mm256_fnmadd_pd(xn, pp4, t3);
    da4 = _mm256_add_pd(da4, _mm256_fnmadd_pd(xn, pp4, _mm256_sub_pd(t3, a4_raw)));
    const D a4 = _mm256_add_pd(a4_raw, da4);
    da4 = sum_error(a4_raw, da4, a4);
    const D three_parts = at_most(THREE_PARTS);
    const D ra = _mm256_blendv_pd(a4, a3, three_parts);
    const D rda = _mm256_blendv_pd(da4, da3, three_parts);
    const D odd = from_bits(_mm256_slli_epi64(bits(t), 63));  // sign bit set where n is odd

    // Below 0.787, a = x, da = 0 and n = 0: the table's method with the sign of x.
    const D a = _mm256_blendv_pd(x, ra, reduced);
    const D da = _mm256_and_pd(rda, reduced);
    const D cot = _mm256_and_pd(odd, reduced);
    const D negative = _mm256_cmp_pd(zero, a, _CMP_GT_OQ);
    const D ya = magnitude(a);
    const D yya = _mm256_blendv_pd(da, _mm256_xor_pd(da, splat(-0.0)), negative);
    const D sy = _mm256_blendv_pd(one, splat(-1.0), negative);

    // The polynomial: |x| below 0.0608, and reduced remainders below it.
    const D x2 = _mm256_mul_pd(x, x);
    const D by_polynomial = _mm256_fmadd_pd(_mm256_mul_pd(x, x2), odd_polynomial(x2), x);
    const D a2 = _mm256_mul_pd(a, a);
    const D t2 = _mm256_fmadd_pd(_mm256_mul_pd(a, a2), odd_polynomial(a2), da);
    const D y = _mm256_add_pd(a, t2);
    const D reduced_polynomial = _mm256_blendv_pd(y, minus_reciprocal(y, sum_error(a, t2, y)), cot);

    // The table, at ya between 0.0608 and 0.787; other lanes read row 0.
    const D in_table = _mm256_andnot_pd(_mm256_cmp_pd(ya, splat(G2), _CMP_LE_OQ), _mm256_cmp_pd(ya, splat(G3), _CMP_LE_OQ));
    const __m128i row32 = _mm256_cvttpd_epi32(_mm256_fmadd_pd(ya, splat(256.0), splat(-15.5)));
    const I rows = _mm256_and_si256(_mm256_cvtepi32_epi64(row32), bits(in_table));
    D xi, fi, gi, ffi;
    lookup_quads(TAN_TABLE, rows, xi, fi, gi, ffi);
    const D z = _mm256_add_pd(_mm256_sub_pd(ya, xi), yya);
    const D z2 = _mm256_mul_pd(z, z);
    const D pz = _mm256_fmadd_pd(_mm256_mul_pd(z, z2), _mm256_fmadd_pd(z2, splat_of_bits(E1), splat_of_bits(E0)), z);
    const D numerator = _mm256_mul_pd(_mm256_add_pd(fi, gi), pz);
    const D by_tan = _mm256_mul_pd(_mm256_add_pd(_mm256_div_pd(numerator, _mm256_sub_pd(gi, pz)), fi), sy);
    const D by_cot = _mm256_mul_pd(_mm256_sub_pd(gi, _mm256_div_pd(numerator, _mm256_add_pd(pz, fi))),
                                   _mm256_xor_pd(sy, splat(-0.0)));
    const D by_table = _mm256_blendv_pd(by_tan, by_cot, cot);

    D result = _mm256_blendv_pd(by_table, reduced_polynomial, _mm256_andnot_pd(in_table, reduced));
    result = _mm256_blendv_pd(result, by_polynomial, small);
    return _mm256_blendv_pd(result, x, tiny);
}

}  // namespace

// Flattened: the lane function and the loop become one body without calls.
[[gnu::flatten]] void tan_kernel(double* dst, const double* x, std::size_t n) {
    map_unary(dst, x, n, 0.5, [](D v, D& slow) { return tan_lane(v, slow); }, [](double v) { return std::tan(v); });
}

}  // namespace vorpex::vecmath
