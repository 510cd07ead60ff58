// SPDX-License-Identifier: BSD-3-Clause
// The exact sum of doubles, rounded once: the double nearest to the mathematical sum of
// every value added, whatever the order of additions and merges. For sum reductions.
// Follows Rump, Ogita and Oishi's error-free extraction (AccSum) and the fixed-point
// superaccumulator (Kulisch; R. M. Neal 2015): published algorithms (NOTICE).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace vorpex {

// The store is a fixed-point number: digits of 32 bits, digit k weighing 2^(32k - 1074),
// so that the lowest digit's unit is the least subnormal and every finite double is an
// integer multiple of it. Each digit lives in a signed 64-bit word whose carries are
// deferred: one addition puts less than 2^32 into a word, so a word stays clear of
// overflow for 2^30 additions, after which the carries are propagated (normalised).
// Normalised, the words below the top one hold digits in [0, 2^32) and the top word
// holds the sign; this form is unique, so equal sums have equal images.
//
// A block of values is not added one by one: with σ = 2^(E+13) for a block of at most
// 2^12 values of magnitude at most 2^E (E at most 1010, so that σ is a double), each
// value x splits exactly into q = (σ + x) - σ, a multiple of 2^(E-40) of at most 2^E,
// and r = x - q, of at most 2^(E-40) (the rounding error of σ + x, which is a double).
// The sum of the q of the block is below 2^(E+13), a multiple of 2^(E-40): 53 bits, so
// double arithmetic adds them exactly in any order and in any number of vector lanes,
// and that one double goes into the store. The remainders split again, 40 bits lower,
// until none is left; near the least subnormal, σ + x is exact and r is 0. Uniform
// data needs two levels, done in one pass. All of it needs round-to-nearest, the
// evaluating threads' mode, and no contraction into FMA.
//
// NaN, +inf and -inf are kept as flags: any NaN, or both infinities, sum to NaN.
class ExactSum {
public:
    static constexpr int WORDS = 68;  // 2^-1074 up to 2^1102: any 2^64 doubles' sum

    // The state for shipping between processes of one machine: normalised words and the
    // flags, trivially copyable, equal for equal sums.
    struct Image {
        std::array<std::int64_t, WORDS> words;
        std::uint64_t specials;  // the Special bits seen

        bool operator==(const Image&) const = default;
    };

    void add(double value);
    // Adds values[0..n) exactly, by error-free extraction in blocks of at most 4096 values;
    // scratch has room for min(n, 4096) doubles (the caller's per-thread buffer). values
    // are never written.
    void add_block(const double* values, std::size_t n, double* scratch);
    void merge(const ExactSum& other);
    // The sum rounded to nearest, ties to even: ±inf beyond the double range, +0.0 for
    // an exact zero (as Python's math.fsum), NaN as above.
    double rounded() const;

    Image image() const;
    static ExactSum from_image(const Image& image);

private:
    enum Special : std::uint64_t { NOT_A_NUMBER = 1, PLUS_INFINITY = 2, MINUS_INFINITY = 4 };
    static constexpr std::uint32_t ADDITIONS_BEFORE_NORMALISING = std::uint32_t{1} << 30;

    void add_finite(double value);
    void add_small_block(const double* values, std::size_t n, double* scratch);
    void normalise();
    double rounded_magnitude() const;  // of a normalised, non-negative store

    std::array<std::int64_t, WORDS> words_{};
    std::uint64_t specials_ = 0;
    std::uint32_t additions_since_normalised_ = 0;
};

static_assert(std::is_trivially_copyable_v<ExactSum::Image> && sizeof(ExactSum::Image) == 8 * (ExactSum::WORDS + 1));

}  // namespace vorpex
