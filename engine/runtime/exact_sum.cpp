// SPDX-License-Identifier: BSD-3-Clause
// The exact sum: the superaccumulator's digits, its single rounding, and the block path
// by error-free extraction (Rump, Ogita and Oishi), whose vector kernels are the tier's
// (runtime_kernels.cpp).
#include "exact_sum.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "program/floating_point_control.hpp"
#include "runtime_kernels.hpp"

namespace vorpex {
namespace {

constexpr std::size_t BLOCK = 4096;  // 2^12 values: two integer sums of d per level fit
constexpr int DIGIT_BITS = 32;
constexpr std::int64_t DIGIT_MASK = (std::int64_t{1} << DIGIT_BITS) - 1;
constexpr int LEAST_EXPONENT = -1074;  // the unit of digit 0: the least subnormal

// A level with σ = 1.5·2^k has the unit 2^(k - 52) and leaves remainders of at most
// 2^(k - 53): the next level's k is LEVEL_BITS lower. k is at least LEAST_LEVEL, where
// σ is normal and the unit is the least subnormal.
constexpr int LEVEL_BITS = 52;
constexpr int LEAST_LEVEL = -1022;
constexpr std::uint64_t SIGN_BIT = std::uint64_t{1} << 63;

// A block whose largest magnitude has at least these high 32 bits (infinities and NaN
// among them) is added one by one: its k would exceed 1022 and 2^(k+1) overflow.
constexpr std::uint32_t LEAST_UNEXTRACTED_HIGH_BITS = 0x7fc00000;  // 2^1021, whose low 32 bits are 0
static_assert(std::bit_cast<std::uint64_t>(0x1p1021) == std::uint64_t{LEAST_UNEXTRACTED_HIGH_BITS} << 32);

// The first level's k for a largest magnitude with these high 32 bits: the largest
// magnitude is below 2^(k-1), and k is at least LEAST_LEVEL (for a subnormal largest
// magnitude, or 0).
int first_level(std::uint32_t largest_high_bits) {
    const int biased_exponent = static_cast<int>(largest_high_bits >> 20);  // value below 2^(biased - 1022)
    return std::max(biased_exponent - 1021, LEAST_LEVEL);
}

// The second level's k for a first level's k.
int low_level(int k) { return std::max(k - LEVEL_BITS, LEAST_LEVEL); }

// Values whose magnitude bits have at least these high 32 bits lose nothing to two
// levels whose second is k_low: above 2^k_low, their unit is at least 2^(k_low - 52).
// At LEAST_LEVEL, whose unit is the least subnormal, none loses anything.
std::uint32_t least_taken_whole(int k_low) {
    return k_low == LEAST_LEVEL ? 0 : static_cast<std::uint32_t>(k_low + 1023) << 20;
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
// the store's bit of its unit (0 for subnormals).
void ExactSum::add_finite(double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const int biased_exponent = static_cast<int>(bits >> 52) & 0x7ff;
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    const std::uint64_t mantissa = biased_exponent == 0 ? fraction : fraction | std::uint64_t{1} << 52;
    const int position = biased_exponent == 0 ? 0 : biased_exponent - 1;
    add_at(mantissa, (bits & SIGN_BIT) != 0, position);
}

void ExactSum::add_scaled(std::int64_t multiple, int unit_exponent) {
    const bool negative = multiple < 0;
    const auto bits = static_cast<std::uint64_t>(multiple);
    add_at(negative ? std::uint64_t{0} - bits : bits, negative, unit_exponent - LEAST_EXPONENT);
}

// The magnitude, below 2^64, shifted to its place within digit p/32 for the store bit
// p of its unit, spans three digits, each of which gets less than 2^32: one addition
// for the bound on deferred carries.
void ExactSum::add_at(std::uint64_t magnitude, bool negative, int position) {
    const int first = position / DIGIT_BITS;
    const unsigned __int128 placed = static_cast<unsigned __int128>(magnitude) << (position % DIGIT_BITS);
    for (int k = 0; k < 3; ++k) {
        const auto digit = static_cast<std::int64_t>(placed >> (k * DIGIT_BITS)) & DIGIT_MASK;
        words_[first + k] += negative ? -digit : digit;
    }
    if (++additions_since_normalised_ == ADDITIONS_BEFORE_NORMALISING) normalise();
}

namespace {

// The block path's exactness argument needs round-to-nearest and subnormals kept as
// they are, while the values come from an evaluation in the caller's rounding and
// flush modes. For its lifetime the floating-point unit rounds to nearest without
// flushing; then the thread's control and status flags are as they were.
class NearestWithoutFlushing {
public:
    NearestWithoutFlushing() : saved_(floating_point::saved_control_and_flags()) {
        floating_point::set_control(floating_point::control() & ~floating_point::MODE_BITS);
    }
    ~NearestWithoutFlushing() { floating_point::restore(saved_); }
    NearestWithoutFlushing(const NearestWithoutFlushing&) = delete;
    NearestWithoutFlushing& operator=(const NearestWithoutFlushing&) = delete;

private:
    floating_point::Saved saved_;
};

}  // namespace

void ExactSum::add_block(const double* values, std::size_t n, double* scratch) {
    const NearestWithoutFlushing nearest;
    for (std::size_t start = 0; start < n; start += BLOCK) {
        add_small_block(values + start, std::min(BLOCK, n - start), scratch);
    }
}

// Passes of two levels over the block while any remainder is left, each pass's first
// level set by the largest magnitude it starts from, the later passes in place in
// scratch. When the block's smallest non-zero magnitude shows that the first pass
// takes everything (as for data of one range of exponents), it keeps no remainders.
void ExactSum::add_small_block(const double* values, std::size_t n, double* scratch) {
    const RuntimeKernels& kernels = runtime_kernels();
    const MagnitudeBounds bounds = kernels.magnitude_bounds(values, n);
    if (bounds.largest >= LEAST_UNEXTRACTED_HIGH_BITS) {
        for (std::size_t i = 0; i < n; ++i) add(values[i]);
        return;
    }
    // Each level's Σd, in two halves, is an integer times the level's unit.
    const auto add_levels = [this](const TwoLevels& parts, int k) {
        for (const std::int64_t half : parts.high.halves) add_scaled(half, k - LEVEL_BITS);
        for (const std::int64_t half : parts.low.halves) add_scaled(half, low_level(k) - LEVEL_BITS);
        return parts.remainder_left;
    };
    int k = first_level(bounds.largest);
    if (bounds.smallest_non_zero >= least_taken_whole(low_level(k))) {
        add_levels(kernels.extract_two_levels(values, nullptr, n, k, low_level(k), false), k);
        return;
    }
    for (const double* remaining = values;; remaining = scratch) {
        if (!add_levels(kernels.extract_two_levels(remaining, scratch, n, k, low_level(k), true), k)) return;
        k = first_level(kernels.magnitude_bounds(scratch, n).largest);
    }
}

// One extraction for the whole tile when its magnitudes allow it, as add_small_block
// decides for a block; otherwise each column is gathered and takes the block path.
void ExactSum::add_columns(std::span<ExactSum* const> sums, const double* tile, std::size_t rows, double* scratch) {
    const NearestWithoutFlushing nearest;
    const RuntimeKernels& kernels = runtime_kernels();
    const std::size_t width = sums.size();
    const MagnitudeBounds bounds = kernels.magnitude_bounds(tile, rows * width);
    const int k = first_level(bounds.largest);
    if (bounds.largest >= LEAST_UNEXTRACTED_HIGH_BITS || bounds.smallest_non_zero < least_taken_whole(low_level(k))) {
        for (std::size_t c = 0; c < width; ++c) {
            for (std::size_t i = 0; i < rows; ++i) scratch[i] = tile[i * width + c];
            sums[c]->add_small_block(scratch, rows, scratch);
        }
        return;
    }
    for (std::size_t first = 0; first < width; first += 8) {
        const std::size_t columns = std::min<std::size_t>(8, width - first);
        ColumnLevels levels;
        kernels.extract_columns(tile + first, width, rows, columns, k, low_level(k), levels);
        for (std::size_t c = 0; c < columns; ++c) {
            sums[first + c]->add_scaled(levels.high[c], k - LEVEL_BITS);
            sums[first + c]->add_scaled(levels.low[c], low_level(k) - LEVEL_BITS);
        }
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
