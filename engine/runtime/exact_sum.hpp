// SPDX-License-Identifier: BSD-3-Clause
// The exact sum of doubles, rounded once: the double nearest to the mathematical sum of
// every value added, whatever the order of additions and merges. For sum reductions.
// Follows Rump, Ogita and Oishi's error-free extraction (AccSum) and the fixed-point
// superaccumulator (Kulisch; R. M. Neal 2015): published algorithms (NOTICE).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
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
// A block of values is not added one by one but split by error-free extraction into
// levels, each level's parts summed as integers. Let every |x| of the block be at most
// 2^(k-1) and σ = 1.5·2^k, with -1022 <= k <= 1022 (so that σ is normal and 2^(k+1)
// finite). Then σ + x lies in [2^k, 2^(k+1)], and so does t = fl(σ + x), the bounds
// being doubles. Within that closed binade a double's bit pattern is linear in its
// value, upper end included (bits(2^(k+1)) = bits(2^k) + 2^52): with u = 2^(k-52), the
// binade's unit, bits(t) - bits(σ) = (t - σ)/u. Hence for each x:
//   q = t - σ is exact (Sterbenz: σ/2 <= t <= 2σ), a multiple of u of at most 2^(k-1);
//   d = bits(t) - bits(σ) is the integer q/u, |d| <= 2^51;
//   r = x - q is exact: it is σ + x - t, the rounding error of a double addition, at
//   most u/2 (the doubles of [2^k, 2^(k+1)] are u apart, and σ + x lies among them).
// So x = u·d + r. The d of a block are summed by wrapping adds of the bit patterns of
// t in 64-bit integer lanes, bits(σ) being subtracted once per element in the end:
// modular arithmetic gives the true sum as long as it fits. The block is summed in two
// halves, as a half of fewer than 4096 values has |Σd| < 4096·2^51 = 2^63 (a whole
// block of values just below 2^(k-1), each with d = 2^51, would reach it). Each half's
// Σd goes into the store as an integer times u, three digits of less than 2^32: one
// addition for the bound on deferred carries. The remainders need no measuring for the
// next level: |r| <= u/2 = 2^(k-53) = 2^(k'-1) for k' = k - 52, so the next level takes
// σ' = 1.5·2^k'. Raising a level's k only costs bits, never exactness, so k' is at
// least -1022: there the unit is 2^-1074, which divides every double, so q = x, r = 0.
//
// A pass takes two levels, 104 bits, from 2^(k-1) down: all of any double above
// 2^(k-52), whose unit is at least the second level's 2^(k-104), such as every product
// of two uniform [0, 1) numbers above 2^-51. The first pass's k comes from the block's
// largest magnitude, below 2^(k-1), found by an integer maximum of the high halves of
// the bit patterns (which hold the exponents); an integer minimum finds a lower bound of
// the smallest non-zero magnitude. When that bound shows that two levels take every
// value whole, the pass computes no remainders at all. Otherwise it writes them out and
// ORs them; while any is left, the largest of them sets the next pass's k, so that
// sparse exponents skip the empty levels. A block whose largest magnitude is 2^1021 or
// more (k would exceed 1022), or that holds an infinity or NaN, is added one by one.
// All of it needs round-to-nearest without flushing, and no contraction into FMA:
// add_block sets that mode for itself, whatever the calling thread's, and gives the
// thread's own back.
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
    // Rows of a tile for add_columns: a column of fewer than 2^12 values, each |d| at most
    // 2^51, keeps its level sums below 2^63 in one 64-bit lane.
    static constexpr std::size_t COLUMN_ROWS_LIMIT = 4095;

    // Adds column c of a tile to *sums[c] for every c below sums.size() (the tile's width):
    // the values tile[i * width + c] for i < rows, rows at most COLUMN_ROWS_LIMIT, exactly. The whole
    // tile shares the levels of one extraction, so that a column costs the integer sums
    // of its levels alone; a tile whose values span more than those two levels takes the
    // block path column by column. scratch has room for rows doubles.
    static void add_columns(std::span<ExactSum* const> sums, const double* tile, std::size_t rows, double* scratch);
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
    // Adds multiple·2^unit_exponent, for unit_exponent from -1074 to 1037 (so that the
    // magnitude, below 2^64, shifted into place spans three digits of the store).
    void add_scaled(std::int64_t multiple, int unit_exponent);
    // Adds ±magnitude·2^(position - 1074): position is the store bit of its unit.
    inline void add_at(std::uint64_t magnitude, bool negative, int position);
    void add_small_block(const double* values, std::size_t n, double* scratch);
    void normalise();
    double rounded_magnitude() const;  // of a normalised, non-negative store

    std::array<std::int64_t, WORDS> words_{};
    std::uint64_t specials_ = 0;
    std::uint32_t additions_since_normalised_ = 0;
};

static_assert(std::is_trivially_copyable_v<ExactSum::Image> && sizeof(ExactSum::Image) == 8 * (ExactSum::WORDS + 1));

}  // namespace vorpex
