// The exact sum: against Python's math.fsum on hand cases, against a 128-bit fixed-point
// sum on random small cases, and the same bits whatever the path, order and merges.
#include <gtest/gtest.h>


#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "runtime/exact_sum.hpp"
#include "program/floating_point_control.hpp"

namespace {

using vorpex::ExactSum;

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double MAX = std::numeric_limits<double>::max();

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

ExactSum one_by_one(const std::vector<double>& values) {
    ExactSum sum;
    for (const double x : values) sum.add(x);
    return sum;
}

ExactSum by_blocks(const std::vector<double>& values) {
    std::vector<double> scratch(4096);
    ExactSum sum;
    sum.add_block(values.data(), values.size(), scratch.data());
    return sum;
}

struct Case {
    std::string name;
    std::vector<double> values;
    double expected;
};

// Each expected value is math.fsum's (Python 3.11 and 3.13 agree), bit for bit.
std::vector<Case> fsum_cases() {
    std::vector<double> spread_powers;
    for (int k = -1074; k < 1000; k += 37) spread_powers.push_back(std::ldexp(1.0, k));
    std::vector<double> alternating;
    for (int i = 0; i < 70; ++i) alternating.push_back(std::ldexp(i % 2 == 0 ? 1.0 : -1.0, i * 29 - 1000));
    return {
        {"empty", {}, 0x0p+0},
        {"negative zero gives positive zero", {-0.0}, 0x0p+0},
        {"cancelling to zero", {-0.0, 0x1.4p+1, -0x1.4p+1}, 0x0p+0},
        {"huge cancellation", {0x1.1ccf385ebc8a0p+1023, 1.0, -0x1.1ccf385ebc8a0p+1023}, 1.0},
        {"tenths", std::vector<double>(10, 0.1), 1.0},
        {"tie to even stays", {1.0, 0x1p-53}, 1.0},
        {"tie broken by a sticky bit", {1.0, 0x1p-53, 0x1p-106}, 0x1.0000000000001p+0},
        {"tie to even goes up", {0x1.0000000000001p+0, 0x1p-53}, 0x1.0000000000002p+0},
        {"negative tie broken by a sticky bit", {-1.0, -0x1p-53, -0x1p-106}, -0x1.0000000000001p+0},
        {"just below a tie", {1.0, 0x1p-53, -0x1p-106}, 1.0},
        {"subnormals", {0x0.0000000000001p-1022, 0x0.0000000000001p-1022}, 0x0.0000000000002p-1022},
        {"down to the largest subnormal", {0x1p-1022, -0x0.0000000000001p-1022}, 0x0.fffffffffffffp-1022},
        {"subnormal left by cancellation", {1.0, 0x0.0000000000001p-1022, -1.0}, 0x0.0000000000001p-1022},
        {"powers across the range", spread_powers, 0x1.0000000008000p+998},
        {"alternating powers", alternating, -0x1.fffffff000000p+1000},
        {"largest finite", {MAX, -0x1p+970, 0x1p+970}, MAX},
    };
}

// Where fsum raises OverflowError or ValueError, the exact sum decides.
std::vector<Case> beyond_fsum_cases() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {
        {"halfway above the largest finite rounds to even: infinity", {MAX, 0x1p+970}, INF},
        {"just below halfway stays finite", {MAX, 0x1.fffffffffffffp+969}, MAX},
        {"negative overflow", {-MAX, -MAX}, -INF},
        {"finite sum of an overflowing partial sum", {MAX, MAX, -MAX}, MAX},
        {"powers beyond the range cancel", {0x1p+1023, 0x1p+1023, 0x1p+1023, -0x1p+1023, -0x1p+1023,
                                             -0x1p+1023, 0x0.0000000000001p-1022}, 0x0.0000000000001p-1022},
        {"plus infinity", {1.0, INF, -MAX}, INF},
        {"minus infinity twice", {-INF, 1.0, -INF}, -INF},
        {"both infinities", {INF, 1.0, -INF}, nan},
        {"NaN", {1.0, nan, 2.0}, nan},
        {"NaN with an infinity", {INF, -nan}, nan},
    };
}

void expect_same_bits(double expected, double actual, const std::string& what) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << what;
    } else {
        EXPECT_EQ(bits(expected), bits(actual)) << what << ": " << std::hexfloat << actual;
    }
}

TEST(ExactSum, MatchesFsumAndTheExactRoundingOnBothPaths) {
    for (const auto& cases : {fsum_cases(), beyond_fsum_cases()}) {
        for (const Case& c : cases) {
            expect_same_bits(c.expected, one_by_one(c.values).rounded(), c.name + ", one by one");
            expect_same_bits(c.expected, by_blocks(c.values).rounded(), c.name + ", as a block");
        }
    }
}

TEST(ExactSum, NaNIsQuiet) {
    ExactSum sum;
    sum.add(std::numeric_limits<double>::signaling_NaN());
    const std::uint64_t quiet_bit = std::uint64_t{1} << 51;
    EXPECT_NE(bits(sum.rounded()) & quiet_bit, 0u);
}

// A value with up to 40 significant bits at a place from 2^-70 to 2^40, and the same
// value as an integer count of 2^-70.
struct FixedPointValue {
    double value;
    __int128 units;
};

FixedPointValue random_fixed_point_value(std::mt19937_64& random) {
    const int significant_bits = std::uniform_int_distribution<int>(1, 40)(random);
    const auto mantissa = static_cast<std::int64_t>(random() >> (64 - significant_bits));
    const int unit_exponent = std::uniform_int_distribution<int>(-70, 0)(random);
    const std::int64_t sign = random() % 2 == 0 ? 1 : -1;
    return {std::ldexp(static_cast<double>(sign * mantissa), unit_exponent),
            static_cast<__int128>(sign * mantissa) << (unit_exponent + 70)};
}

// The 128-bit sum, below 2^118, is converted to double with one correct rounding
// (the compiler's own conversion); the scaling by 2^-70 is exact.
TEST(ExactSum, EqualsAFixedPointSumRoundedOnce) {
    std::mt19937_64 random(7);
    for (int trial = 0; trial < 2000; ++trial) {
        const int n = std::uniform_int_distribution<int>(1, 200)(random);
        std::vector<double> values;
        __int128 total = 0;
        for (int i = 0; i < n; ++i) {
            const FixedPointValue x = random_fixed_point_value(random);
            values.push_back(x.value);
            total += x.units;
            if (i % 7 == 3) {  // a cancellation, and a few units of 2^-70 beside it
                values.push_back(-x.value);
                values.push_back(0x1p-70 * static_cast<double>(i));
                total += -x.units + i;
            }
        }
        const double expected = total == 0 ? 0.0 : std::ldexp(static_cast<double>(total), -70);
        expect_same_bits(expected, one_by_one(values).rounded(), "one by one, trial " + std::to_string(trial));
        expect_same_bits(expected, by_blocks(values).rounded(), "as blocks, trial " + std::to_string(trial));
    }
}

// Random bit patterns cover every exponent, subnormals included, and the blocks mix
// magnitudes far apart, which take many levels of extraction.
double random_finite_double(std::mt19937_64& random) {
    for (;;) {
        const double x = std::bit_cast<double>(random());
        if (std::isfinite(x)) return x;
    }
}

std::vector<double> random_values(std::mt19937_64& random, std::size_t n) {
    std::vector<double> values;
    for (std::size_t i = 0; i < n; ++i) {
        switch (random() % 4) {
            case 0: values.push_back(random_finite_double(random)); break;
            case 1: values.push_back(std::ldexp(random_finite_double(random), -600)); break;  // subnormals
            case 2: values.push_back(std::uniform_real_distribution<double>(0, 1)(random)); break;
            default: values.push_back(values.empty() ? 1.0 : -values[random() % values.size()]); break;
        }
    }
    return values;
}

// The values shuffled, split at random points into accumulators fed by either path,
// merged in random order, and shipped through an image: the same state as adding one by one.
ExactSum shuffled_split_and_merged(std::vector<double> values, std::mt19937_64& random) {
    std::shuffle(values.begin(), values.end(), random);
    std::vector<double> scratch(4096);
    std::vector<ExactSum> parts(5);
    std::size_t start = 0;
    while (start < values.size()) {
        const std::size_t length = std::min<std::size_t>(random() % 6000, values.size() - start);
        ExactSum& part = parts[random() % parts.size()];
        if (random() % 2 == 0) {
            part.add_block(values.data() + start, length, scratch.data());
        } else {
            for (std::size_t i = start; i < start + length; ++i) part.add(values[i]);
        }
        start += length;
    }
    std::shuffle(parts.begin(), parts.end(), random);
    ExactSum total = ExactSum::from_image(parts[0].image());
    for (std::size_t k = 1; k < parts.size(); ++k) total.merge(parts[k]);
    return total;
}

TEST(ExactSum, StateDependsOnlyOnTheValues) {
    std::mt19937_64 random(11);
    for (const std::size_t n : {1u, 3u, 4u, 5u, 100u, 4095u, 4096u, 4097u, 20000u}) {
        const std::vector<double> values = random_values(random, n);
        const ExactSum reference = one_by_one(values);
        EXPECT_EQ(by_blocks(values).image(), reference.image()) << n << " values as blocks";
        for (int trial = 0; trial < 5; ++trial) {
            const ExactSum other = shuffled_split_and_merged(values, random);
            EXPECT_EQ(other.image(), reference.image()) << n << " values, trial " << trial;
            expect_same_bits(reference.rounded(), other.rounded(), "rounded");
        }
    }
}

// Blocks at the edges of the extraction: σ + x rounding up to the top of σ's binade,
// lane sums at their bound, the largest magnitudes the block path takes and the first it
// leaves to one-by-one additions, remainders needing further passes, and the least
// level, whose unit is the least subnormal. Each block must give the state of adding
// its values one by one.
std::vector<Case> extraction_edge_cases() {
    const auto copies = [](double x, std::size_t n) { return std::vector<double>(n, x); };
    const auto with = [](std::vector<double> values, std::initializer_list<double> more) {
        values.insert(values.begin() + 1, more);
        return values;
    };
    const double below_one = 0x1.fffffffffffffp-1;  // 2^E(1 - 2^-53) for E = 0: t = 2^(k+1)
    return {
        {"a block of the largest value below a power of two", copies(below_one, 4096), 0x1.fffffffffffffp+11},
        {"the same, negative", copies(-below_one, 4096), -0x1.fffffffffffffp+11},
        {"mixed signs at the binade's ends", with(copies(below_one, 4095), {-below_one, 0.5, -0.5}),
         0x1.ffbffffffffffp+11},
        {"a power of two as the largest", with(copies(0x1p-1, 4000), {-0x1p-2, 0x1p-54}), 0x1.f3fp+10},
        {"just below the extraction's bound", copies(0x1.fffffffffffffp+1020, 4096), INF},
        {"at the bound", with(copies(0x1p+1021, 3), {-0x1p+1021, 1.0}), 0x1p+1022},
        {"beyond a bound too loose by one", with(copies(0x1.fffffffffffffp+1021, 2), {-0x1.fffffffffffffp+1021}),
         0x1.fffffffffffffp+1021},
        {"a third level", {1.0, 0x1.0000000000001p-60, -1.0}, 0x1.0000000000001p-60},
        // Beside 1.0, two levels take units down to 2^-102.
        {"the least value two levels take whole", {1.0, 0x1.0000000000001p-50, -1.0}, 0x1.0000000000001p-50},
        {"the greatest value they do not", {1.0, 0x1.0000000000001p-51, -1.0}, 0x1.0000000000001p-51},
        {"sparse exponents", {0x1p+1000, 0x1.8p-100, 0x1.0000000000001p-1022, -0x1p+1000}, 0x1.8p-100},
        {"the least level, subnormals beside a small normal",
         {0x1.fffffffffffffp-1001, 0x0.0000000000001p-1022, -0x0.fffffffffffffp-1022}, 0x1.fffff7fffffffp-1001},
        {"subnormals only", {0x0.0000000000003p-1022, -0x0.0000000000001p-1022, 0x0.8p-1022}, 0x0.8000000000002p-1022},
        {"subnormals below a second level above the least", {0x1p-960, 0x0.0000000000001p-1022, -0x1p-960},
         0x0.0000000000001p-1022},
    };
}

TEST(ExactSum, ExtractionEdgesGiveTheStateOfAddingOneByOne) {
    for (const Case& c : extraction_edge_cases()) {
        const ExactSum reference = one_by_one(c.values);
        EXPECT_EQ(by_blocks(c.values).image(), reference.image()) << c.name;
        expect_same_bits(c.expected, reference.rounded(), c.name + ", one by one");
        expect_same_bits(c.expected, by_blocks(c.values).rounded(), c.name + ", as a block");
    }
}

TEST(ExactSum, SpecialValuesInABlockAreKeptAndMerged) {
    std::vector<double> values(5000, 0.5);
    values[4500] = -INF;
    std::vector<double> scratch(4096);
    ExactSum minus;
    minus.add_block(values.data(), values.size(), scratch.data());
    EXPECT_EQ(minus.rounded(), -INF);
    std::vector<double> zeros_and_a_nan(40, 0.0);
    zeros_and_a_nan[17] = std::numeric_limits<double>::quiet_NaN();
    ExactSum not_a_number;
    not_a_number.add_block(zeros_and_a_nan.data(), zeros_and_a_nan.size(), scratch.data());
    EXPECT_TRUE(std::isnan(not_a_number.rounded()));
    ExactSum plus;
    plus.add(INF);
    ExactSum finite;
    finite.add(1.0);
    finite.merge(plus);
    EXPECT_EQ(finite.rounded(), INF);
    finite.merge(minus);
    EXPECT_TRUE(std::isnan(finite.rounded()));
    EXPECT_TRUE(std::isnan(ExactSum::from_image(finite.image()).rounded()));
}

// A tile's columns give the states that adding each column as a block gives: tiles of
// one scale (one extraction for the whole tile), of every exponent and with specials
// (column by column), widths around the eight columns of a group, rows up to the limit.
TEST(ExactSum, ColumnsOfATileGiveTheStatesOfTheirBlocks) {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-1074, 1000);
    const auto one_scale = [&](std::size_t) { return unit(random); };
    const auto every_exponent = [&](std::size_t) { return std::ldexp(unit(random), exponent(random)); };
    const auto with_specials = [&](std::size_t i) { return i == 17 ? INF : i == 40 ? -0.0 : unit(random); };
    struct Tile {
        std::size_t rows, width;
        std::function<double(std::size_t)> value;
    };
    const std::vector<Tile> tiles = {{1, 1, one_scale},         {3, 7, one_scale},     {100, 8, one_scale},
                                     {ExactSum::COLUMN_ROWS_LIMIT, 13, one_scale}, {64, 21, every_exponent},
                                     {50, 9, with_specials}};
    for (const Tile& tile : tiles) {
        std::vector<double> values(tile.rows * tile.width);
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = tile.value(i);
        std::vector<ExactSum> sums(tile.width);
        std::vector<ExactSum*> pointers;
        for (ExactSum& sum : sums) pointers.push_back(&sum);
        std::vector<double> scratch(tile.rows);
        ExactSum::add_columns(pointers, values.data(), tile.rows, scratch.data());
        for (std::size_t c = 0; c < tile.width; ++c) {
            std::vector<double> column;
            for (std::size_t i = 0; i < tile.rows; ++i) column.push_back(values[i * tile.width + c]);
            EXPECT_TRUE(sums[c].image() == by_blocks(column).image()) << tile.rows << "x" << tile.width << ", column " << c;
        }
    }
}

}  // namespace

// The values of a reduction come from an evaluation in the caller's modes; their sum is
// exact all the same, and the thread's modes are left as they were.
TEST(ExactSum, BlocksAreExactInEveryRoundingAndFlushMode) {
    std::vector<double> values(4096);
    std::uint64_t state = 20261219;
    for (double& value : values) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        value = std::ldexp(1.0 + static_cast<double>(state >> 12) * 0x1p-52, static_cast<int>(state % 2000) - 1040) *
                (state & 1 ? -1.0 : 1.0);
    }
    std::vector<double> scratch(values.size());
    vorpex::ExactSum nearest;
    nearest.add_block(values.data(), values.size(), scratch.data());
    namespace fp = vorpex::floating_point;
    const std::uint64_t saved = fp::control();
    for (const std::uint64_t mode : {fp::ROUND_DOWN, fp::ROUND_UP, fp::ROUND_TOWARD_ZERO, fp::FLUSH_SUBNORMALS}) {
        fp::set_control((saved & ~fp::MODE_BITS) | mode);
        vorpex::ExactSum sum;
        sum.add_block(values.data(), values.size(), scratch.data());
        const std::uint64_t after = fp::control() & ~fp::FLAG_BITS;
        fp::set_control(saved);
        EXPECT_TRUE(sum.image() == nearest.image()) << std::hex << mode;
        EXPECT_EQ(after, ((saved & ~fp::MODE_BITS) | mode) & ~fp::FLAG_BITS) << "the mode was not given back";
    }
}
