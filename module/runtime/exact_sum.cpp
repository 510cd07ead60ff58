// SPDX-License-Identifier: BSD-3-Clause
// The exact sum: the superaccumulator's digits, its single rounding, and the block path
// by error-free extraction (Rump, Ogita and Oishi).
#include "exact_sum.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace vorpex {
namespace {

constexpr std::size_t BLOCK = 4096;  // 2^12 values: the sum of their parts stays below σ
constexpr int DIGIT_BITS = 32;
constexpr std::int64_t DIGIT_MASK = (std::int64_t{1} << DIGIT_BITS) - 1;
constexpr int LEAST_EXPONENT = -1074;  // the unit of digit 0: the least subnormal

// Every value of an extracted block is below 2^1010 in magnitude, so that σ, at most
// 2^1023, is a double.
constexpr double LARGEST_EXTRACTED = 0x1p1010;

// The largest magnitude of values[0..n), or +inf if any of them is infinite or NaN
// (which the vector maximum would drop). Four vectors at a time, for the latency of the
// maximum.
double largest_magnitude(const double* values, std::size_t n) {
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d infinity = _mm256_set1_pd(std::numeric_limits<double>::infinity());
    __m256d largest[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
    __m256d non_finite[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        for (int k = 0; k < 4; ++k) {
            const __m256d magnitude = _mm256_andnot_pd(sign, _mm256_loadu_pd(values + i + 4 * k));
            largest[k] = _mm256_max_pd(largest[k], magnitude);
            non_finite[k] = _mm256_or_pd(non_finite[k], _mm256_cmp_pd(magnitude, infinity, _CMP_NLT_UQ));
        }
    }
    const __m256d any_non_finite =
        _mm256_or_pd(_mm256_or_pd(non_finite[0], non_finite[1]), _mm256_or_pd(non_finite[2], non_finite[3]));
    if (_mm256_movemask_pd(any_non_finite) != 0) return std::numeric_limits<double>::infinity();
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, _mm256_max_pd(_mm256_max_pd(largest[0], largest[1]), _mm256_max_pd(largest[2], largest[3])));
    double result = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
    for (; i < n; ++i) {
        const double magnitude = std::fabs(values[i]);
        if (!(magnitude < std::numeric_limits<double>::infinity())) return std::numeric_limits<double>::infinity();
        result = std::max(result, magnitude);
    }
    return result;
}

struct Extraction {
    double high_sum;  // exact: the parts that are multiples of σ·2^-53
    double low_sum;   // exact: the parts of the remainders that are multiples of σ·2^-93
    double largest_remainder;
};

double horizontal_sum(__m256d lanes) {
    alignas(32) double lane[4];
    _mm256_store_pd(lane, lanes);
    return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

double horizontal_max(__m256d lanes) {
    alignas(32) double lane[4];
    _mm256_store_pd(lane, lanes);
    return std::max(std::max(lane[0], lane[1]), std::max(lane[2], lane[3]));
}

// Two levels of extraction over in[0..n), n at most BLOCK, every |x| at most σ·2^-13:
// x = q + q' + r exactly, with q = (σ + x) - σ, q' = (σ' + (x - q)) - σ' for σ' = σ·2^-40,
// and r, at most σ·2^-93 in magnitude, written to out (which may be in). A product
// σ·2^-40 below the least subnormal rounds to 0, for which q' = x - q and r = 0, still
// exact. The order of the additions of q and of q' does not matter: every partial sum
// is exact.
Extraction extract_two_levels(const double* in, double* out, std::size_t n, double sigma) {
    const double sigma_low = sigma * 0x1p-40;
    const __m256d high = _mm256_set1_pd(sigma);
    const __m256d low = _mm256_set1_pd(sigma_low);
    const __m256d sign = _mm256_set1_pd(-0.0);
    __m256d high_sums = _mm256_setzero_pd();
    __m256d low_sums = _mm256_setzero_pd();
    __m256d largest = _mm256_setzero_pd();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d x = _mm256_loadu_pd(in + i);
        const __m256d q = _mm256_sub_pd(_mm256_add_pd(high, x), high);
        const __m256d rest = _mm256_sub_pd(x, q);
        const __m256d q_low = _mm256_sub_pd(_mm256_add_pd(low, rest), low);
        const __m256d remainder = _mm256_sub_pd(rest, q_low);
        high_sums = _mm256_add_pd(high_sums, q);
        low_sums = _mm256_add_pd(low_sums, q_low);
        largest = _mm256_max_pd(largest, _mm256_andnot_pd(sign, remainder));
        _mm256_storeu_pd(out + i, remainder);
    }
    Extraction result{horizontal_sum(high_sums), horizontal_sum(low_sums), horizontal_max(largest)};
    for (; i < n; ++i) {
        const double x = in[i];
        const double q = (sigma + x) - sigma;
        const double rest = x - q;
        const double q_low = (sigma_low + rest) - sigma_low;
        const double remainder = rest - q_low;
        result.high_sum += q;
        result.low_sum += q_low;
        result.largest_remainder = std::max(result.largest_remainder, std::fabs(remainder));
        out[i] = remainder;
    }
    return result;
}

}  // namespace

void ExactSum::add(double value) {
    if (std::isfinite(value)) {
        add_finite(value);
    } else if (std::isnan(value)) {
        specials_ |= NOT_A_NUMBER;
    } else {
        specials_ |= value > 0 ? PLUS_INFINITY : MINUS_INFINITY;
    }
}

// A finite value is ±m·2^(p + LEAST_EXPONENT) for its integer mantissa m below 2^53 and p
// the store's bit of its unit; m shifted to its place within digit p/32 spans at most
// three digits, each of which gets less than 2^32.
void ExactSum::add_finite(double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const int biased_exponent = static_cast<int>(bits >> 52) & 0x7ff;
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    const std::uint64_t mantissa = biased_exponent == 0 ? fraction : fraction | std::uint64_t{1} << 52;
    const int position = biased_exponent == 0 ? 0 : biased_exponent - 1;
    const int first = position / DIGIT_BITS;
    const unsigned __int128 placed = static_cast<unsigned __int128>(mantissa) << (position % DIGIT_BITS);
    const bool negative = (bits >> 63) != 0;
    for (int k = 0; k < 3; ++k) {
        const auto digit = static_cast<std::int64_t>(placed >> (k * DIGIT_BITS)) & DIGIT_MASK;
        words_[first + k] += negative ? -digit : digit;
    }
    if (++additions_since_normalised_ == ADDITIONS_BEFORE_NORMALISING) normalise();
}

void ExactSum::add_block(const double* values, std::size_t n, double* scratch) {
    for (std::size_t start = 0; start < n; start += BLOCK) {
        add_small_block(values + start, std::min(BLOCK, n - start), scratch);
    }
}

// Two levels per pass over the block, each taking 40 bits, while any remainder is left.
// σ = 2^(E+13) for the largest magnitude below 2^E.
void ExactSum::add_small_block(const double* values, std::size_t n, double* scratch) {
    double largest = largest_magnitude(values, n);
    if (!(largest < LARGEST_EXTRACTED)) {
        for (std::size_t i = 0; i < n; ++i) add(values[i]);
        return;
    }
    const double* remaining = values;
    while (largest != 0) {
        const double sigma = std::ldexp(1.0, std::ilogb(largest) + 14);
        const Extraction parts = extract_two_levels(remaining, scratch, n, sigma);
        add_finite(parts.high_sum);
        add_finite(parts.low_sum);
        largest = parts.largest_remainder;
        remaining = scratch;
    }
}

void ExactSum::merge(const ExactSum& other) {
    ExactSum addend = other;
    addend.normalise();
    normalise();
    for (int k = 0; k < WORDS; ++k) words_[k] += addend.words_[k];
    specials_ |= other.specials_;
    additions_since_normalised_ = 2;  // each word is below 2^33, as after two additions
}

// Carries propagate upwards, each word keeping its digit in [0, 2^32); the top word
// keeps the rest and the sign. The shift floors, also for negative words.
void ExactSum::normalise() {
    for (int k = 0; k + 1 < WORDS; ++k) {
        const std::int64_t carry = words_[k] >> DIGIT_BITS;
        words_[k] &= DIGIT_MASK;
        words_[k + 1] += carry;
    }
    additions_since_normalised_ = 0;
}

double ExactSum::rounded() const {
    constexpr std::uint64_t BOTH_INFINITIES = PLUS_INFINITY | MINUS_INFINITY;
    if ((specials_ & NOT_A_NUMBER) != 0 || (specials_ & BOTH_INFINITIES) == BOTH_INFINITIES) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (specials_ == PLUS_INFINITY) return std::numeric_limits<double>::infinity();
    if (specials_ == MINUS_INFINITY) return -std::numeric_limits<double>::infinity();
    ExactSum magnitude = *this;
    magnitude.normalise();
    const bool negative = magnitude.words_[WORDS - 1] < 0;
    if (!negative) return magnitude.rounded_magnitude();
    for (std::int64_t& word : magnitude.words_) word = -word;
    magnitude.normalise();
    return -magnitude.rounded_magnitude();
}

// The top three digits make a window W of 65 to 96 bits (fewer near the bottom of the
// store, where the missing digits count as 0), with the digits below only as a sticky
// bit. The result keeps 53 bits of W, or fewer where its unit would fall below the
// least subnormal, and rounds to nearest, ties to even.
double ExactSum::rounded_magnitude() const {
    int top = WORDS - 1;
    while (top >= 0 && words_[top] == 0) --top;
    if (top < 0) return 0.0;
    const auto digit = [this](int k) {
        return k < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(words_[k]);
    };
    const unsigned __int128 window = static_cast<unsigned __int128>(digit(top)) << 64 |
                                     static_cast<unsigned __int128>(digit(top - 1)) << 32 | digit(top - 2);
    bool sticky = false;
    for (int k = 0; k < top - 2; ++k) sticky = sticky || words_[k] != 0;
    const int window_unit = DIGIT_BITS * (top - 2);  // store bit of the window's bit 0
    const int window_bits = 64 + static_cast<int>(std::bit_width(digit(top)));
    const int highest_bit = window_unit + window_bits - 1;
    const int result_unit = std::max(highest_bit - 52, 0);
    const int dropped = result_unit - window_unit;  // 12 to 64: the window always loses bits
    std::uint64_t mantissa = static_cast<std::uint64_t>(window >> dropped);
    const unsigned __int128 rest = window & ((static_cast<unsigned __int128>(1) << dropped) - 1);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (dropped - 1);
    if (rest > half || (rest == half && (sticky || (mantissa & 1) != 0))) ++mantissa;
    // mantissa·2^(result_unit + LEAST_EXPONENT), mantissa at most 2^53: exact, unless at least 2^1024
    const int exponent = result_unit + LEAST_EXPONENT;
    if (static_cast<int>(std::bit_width(mantissa)) + exponent > 1024) return std::numeric_limits<double>::infinity();
    return std::ldexp(static_cast<double>(mantissa), exponent);
}

ExactSum::Image ExactSum::image() const {
    ExactSum normalised = *this;
    normalised.normalise();
    return Image{normalised.words_, specials_};
}

ExactSum ExactSum::from_image(const Image& image) {
    ExactSum sum;
    sum.words_ = image.words;
    sum.specials_ = image.specials;
    sum.additions_since_normalised_ = 1;  // each word is below 2^32
    return sum;
}

}  // namespace vorpex
