// The runtime's vector kernels of every tier this processor runs, called through each
// tier's table: over lengths 0 to 19 and longer, at every alignment, in every rounding
// mode, each gives the scalar rule's bits (and the extraction the baseline's), so every
// tier gives every other's. Tiers the processor lacks are skipped, visibly.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "runtime/runtime_kernels.hpp"
#include "simd/tier.hpp"

namespace {

using vorpex::Extreme;
using vorpex::RuntimeKernels;
using vorpex::simd::Tier;

constexpr double INF = std::numeric_limits<double>::infinity();
const int ROUNDING_MODES[] = {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO};

// Including the list with the macro defined turns each of its entries into one enumerator. The
// order matters: baseline() takes the first entry as its reference.
std::vector<Tier> every_tier() {
    return {
#define ZELVAR_EACH_TIER(name) Tier::name,
#include "simd/each_tier.inc"
#undef ZELVAR_EACH_TIER
    };
}

// Edge values among random patterns and ordinary numbers.
std::vector<double> values(std::size_t n, unsigned seed) {
    // The bit pattern is a NaN with its sign set and its quiet bit clear, so the sign-dependent
    // and NaN paths are both reached.
    const double edges[] = {0.0, -0.0, 1.0, -1.5, INF, -INF, std::numeric_limits<double>::quiet_NaN(),
                            std::bit_cast<double>(std::uint64_t{0xfff0000000000001}), 5e-324, -2.2250738585072014e-308,
                            1e300, -0x1p1020, 0x1p-60, 3.0e-200};
    std::mt19937_64 random(seed);
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        // One draw makes several choices: its remainder by 4 picks the kind, and its top ten bits
        // the exponent, -40 to 39. A remainder of 750 by 1000 gives 250 times that power of two.
        // Ordinary numbers are never zero, since a remainder of 500 is a multiple of 4 and takes
        // the edge branch.
        const std::uint64_t r = random();
        if (r % 4 == 0) out[i] = edges[r / 4 % std::size(edges)];
        else if (r % 4 == 1) out[i] = std::bit_cast<double>(random());
        else out[i] = std::ldexp(static_cast<double>(r % 1000) - 500, static_cast<int>(r >> 54) % 80 - 40);
    }
    return out;
}

// Comparing with == would accept 0.0 for -0.0 and reject a NaN that equals itself bit for bit.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

std::uint32_t high_bits(std::uint64_t bits) { return static_cast<std::uint32_t>(bits >> 32); }

class RuntimeKernelsOfTier : public testing::TestWithParam<Tier> {
public:
    // A skip here keeps the test body from running, so no kernel executes instructions the
    // processor lacks. The comparison relies on Tier's enumerators rising with what they require.
    void SetUp() override {
        const std::optional<Tier> highest = vorpex::simd::highest_tier(vorpex::simd::this_processor());
        if (!highest || GetParam() > *highest)
            GTEST_SKIP() << "this processor lacks the " << vorpex::simd::tier_name(GetParam()) << " tier";
    }
    const RuntimeKernels& kernels() const { return vorpex::runtime_kernels_of(GetParam()); }
    // For the first tier this is the same table as kernels(), so comparisons with it tell
    // something only about the other tiers.
    const RuntimeKernels& baseline() const { return vorpex::runtime_kernels_of(every_tier().front()); }
};

// Lengths up to 19 cover, even for vectors of eight doubles, an empty block, a tail alone, and two
// full vectors with 0 to 3 values left over.
const std::size_t LENGTHS[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 97, 4096};

TEST_P(RuntimeKernelsOfTier, MagnitudeBoundsAreTheHighBitsOfTheLargestAndSmallest) {
    for (std::size_t n : LENGTHS) {
        const std::vector<double> x = values(n, 1);
        // These starts are also the results expected for an empty block: 0 and all ones.
        std::uint32_t largest = 0, smallest = ~std::uint32_t{0};
        for (double v : x) {
            const std::uint64_t magnitude = std::bit_cast<std::uint64_t>(std::fabs(v));
            largest = std::max(largest, high_bits(magnitude));
            // Subtracting 1 wraps a zero's magnitude to all ones, so zeros never lower the minimum
            // without a branch. The bound is therefore that of the magnitude less one: 1.0 has
            // high bits 0x3ff00000 but gives 0x3fefffff.
            smallest = std::min(smallest, high_bits(magnitude - 1));
        }
        const vorpex::MagnitudeBounds bounds = kernels().magnitude_bounds(x.data(), n);
        EXPECT_EQ(bounds.largest, largest) << n;
        EXPECT_EQ(bounds.smallest_non_zero, smallest) << n;
    }
}

// Finite values below 2^(k-1) for the extraction's k, as the exact sum hands it blocks.
std::vector<double> extractable(std::size_t n, unsigned seed, int k) {
    std::vector<double> x = values(n, seed);
    // Values out of range, infinities and NaNs become three quarters of the bound, so the length
    // stays n. For k = 0 the bound is 0.5 and the filler 0.375.
    for (double& v : x) v = std::isfinite(v) && std::fabs(v) < std::ldexp(1.0, k - 1) ? v : std::ldexp(0.75, k - 1);
    return x;
}

TEST_P(RuntimeKernelsOfTier, ExtractionGivesTheBaselinesLevelsAndRemainders) {
    for (int k : {-1022, -900, 0, 60, 1022}) {
        for (std::size_t n : LENGTHS) {
            const std::vector<double> x = extractable(n, 2, k);
            // The low level lies 52 exponents below the high one, but not below -1022, the
            // smallest normal exponent: k = 60 gives 8, while k = -1022 gives -1022 for both.
            const int k_low = std::max(k - 52, -1022);
            for (bool keep : {false, true}) {
                // The extra element holds 42.0 and is included in the comparison below, so a
                // remainder written one place too far shows.
                std::vector<double> mine(n + 1, 42.0), theirs(n + 1, 42.0);
                const vorpex::TwoLevels a = kernels().extract_two_levels(x.data(), mine.data(), n, k, k_low, keep);
                const vorpex::TwoLevels b = baseline().extract_two_levels(x.data(), theirs.data(), n, k, k_low, keep);
                // Comparing bytes also tells apart zeros of different sign.
                EXPECT_EQ(std::memcmp(&a.high, &b.high, sizeof a.high), 0) << k << " " << n;
                EXPECT_EQ(std::memcmp(&a.low, &b.low, sizeof a.low), 0) << k << " " << n;
                EXPECT_EQ(a.remainder_left, b.remainder_left) << k << " " << n;
                // The remainder buffers are compared only when the kernel was told to keep
                // remainders; otherwise their contents are left open.
                if (keep) {
                    EXPECT_EQ(std::memcmp(mine.data(), theirs.data(), (n + 1) * sizeof(double)), 0) << k << " " << n;
                }
            }
        }
        for (std::size_t columns = 1; columns <= 8; ++columns) {
            // The width exceeds the largest column count, so each row has at least three values
            // that the kernel must step over.
            const std::size_t rows = 13, width = 11;
            const std::vector<double> tile = extractable(rows * width, 3, k);
            vorpex::ColumnLevels a{}, b{};
            kernels().extract_columns(tile.data(), width, rows, columns, k, std::max(k - 52, -1022), a);
            baseline().extract_columns(tile.data(), width, rows, columns, k, std::max(k - 52, -1022), b);
            EXPECT_EQ(std::memcmp(a.high, b.high, columns * 8), 0) << columns;
            EXPECT_EQ(std::memcmp(a.low, b.low, columns * 8), 0) << columns;
        }
    }
}

TEST_P(RuntimeKernelsOfTier, ExtremesAndCountsFollowTheScalarRules) {
    for (std::size_t n : LENGTHS) {
        const std::vector<double> x = values(n, 4);
        // The starts are the identities of min and max over keys, so an empty block must return
        // them unchanged with no NaN seen.
        const std::int64_t start_min = std::numeric_limits<std::int64_t>::max();
        const std::int64_t start_max = std::numeric_limits<std::int64_t>::min();
        Extreme low{start_min, false}, high{start_max, false};
        std::int64_t count = 0;
        for (double v : x) {
            // A NaN takes part in the key comparison like any other value, and is recorded in the
            // flag besides.
            low = {std::min(low.key, vorpex::ordered_key(v)), low.saw_nan || std::isnan(v)};
            high = {std::max(high.key, vorpex::ordered_key(v)), high.saw_nan || std::isnan(v)};
            // A NaN counts as true, since it differs from 0.0; -0.0 does not.
            count += v != 0.0;
        }
        const Extreme got_low = kernels().min_of_block(x.data(), n, start_min);
        const Extreme got_high = kernels().max_of_block(x.data(), n, start_max);
        EXPECT_EQ(got_low.key, low.key) << n;
        EXPECT_EQ(got_high.key, high.key) << n;
        EXPECT_EQ(got_low.saw_nan, low.saw_nan) << n;
        EXPECT_EQ(kernels().true_count_of_block(x.data(), n), count) << n;
    }
    // The four columns tested are 1 to 4 of six, so a kernel that strays to either side picks up
    // values of columns 0 or 5.
    const std::size_t rows = 19, width = 6;
    const std::vector<double> tile = values(rows * width, 5);
    Extreme lows[4], highs[4];
    // Left unset on purpose of the contract: the counts are stored by the kernel, not added to,
    // whereas lows and highs are read as starting states and updated.
    std::int64_t counts[4];
    for (int c = 0; c < 4; ++c) {
        lows[c] = {std::numeric_limits<std::int64_t>::max(), false};
        highs[c] = {std::numeric_limits<std::int64_t>::min(), c == 2};  // a NaN seen before stays seen
    }
    kernels().min_of_four_columns(tile.data() + 1, width, rows, lows);
    kernels().max_of_four_columns(tile.data() + 1, width, rows, highs);
    kernels().true_counts_of_four_columns(tile.data() + 1, width, rows, counts);
    for (int c = 0; c < 4; ++c) {
        std::int64_t low = std::numeric_limits<std::int64_t>::max(), high = std::numeric_limits<std::int64_t>::min(), count = 0;
        bool nan = false;
        for (std::size_t i = 0; i < rows; ++i) {
            const double v = tile[i * width + 1 + c];
            low = std::min(low, vorpex::ordered_key(v));
            high = std::max(high, vorpex::ordered_key(v));
            nan = nan || std::isnan(v);
            count += v != 0.0;
        }
        EXPECT_EQ(lows[c].key, low) << c;
        EXPECT_EQ(highs[c].key, high) << c;
        EXPECT_EQ(lows[c].saw_nan, nan) << c;
        EXPECT_EQ(highs[c].saw_nan, nan || c == 2) << c;
        EXPECT_EQ(counts[c], count) << c;
    }
}

// Each value rounded once in the current rounding mode, as the scalar conversions round.
TEST_P(RuntimeKernelsOfTier, ConversionsAndStreamedCopiesRoundAsTheScalarConversions) {
    std::mt19937_64 random(6);
    // 2^53 + 1 lies midway between two doubles: to nearest it gives 2^53, upward 2^53 + 2. Its
    // negative does the same for downward rounding.
    std::vector<std::int64_t> integers = {0, 1, -1, (std::int64_t{1} << 53) + 1, -(std::int64_t{1} << 53) - 1,
                                          std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
    while (integers.size() < 120) integers.push_back(static_cast<std::int64_t>(random()) >> (random() % 64));
    const std::vector<double> doubles = values(120, 7);
    for (int mode : ROUNDING_MODES) {
        // The mode governs both the kernels and the scalar casts that give the expected values, so
        // the two must run under the same setting.
        ASSERT_EQ(std::fesetround(mode), 0);
        // Eight starts move a double through every 8-byte offset within 64 bytes. The largest
        // start and length need 107 source elements, within the 120 prepared.
        for (std::size_t start = 0; start < 8; ++start) {
            for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{19}, std::size_t{100}}) {
                std::vector<double> converted(n + 1, 42.0), copied(start + n + 1, 42.0);
                std::vector<float> rounded(start + n + 1, 42.0f);
                kernels().convert_int64_run(converted.data(), reinterpret_cast<const std::byte*>(integers.data() + start), n);
                kernels().stream_copy(copied.data() + start, doubles.data() + start, n);
                kernels().stream_as_float32(reinterpret_cast<std::byte*>(rounded.data() + start), doubles.data() + start, n);
                for (std::size_t i = 0; i < n; ++i) {
                    ASSERT_TRUE(same_bits(converted[i], static_cast<double>(integers[start + i]))) << integers[start + i];
                    // The copy must keep every bit, NaN payloads included, whatever the rounding
                    // mode.
                    ASSERT_TRUE(same_bits(copied[start + i], doubles[start + i])) << i;
                    const float want = static_cast<float>(doubles[start + i]);
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(rounded[start + i]), std::bit_cast<std::uint32_t>(want)) << doubles[start + i];
                }
                // The element after each run must still hold its fill value, which shows that no
                // tail wrote past n, even for n = 0.
                EXPECT_EQ(converted[n], 42.0);
                EXPECT_EQ(copied[start + n], 42.0);
                EXPECT_EQ(rounded[start + n], 42.0f);
            }
        }
    }
    // The rounding mode belongs to the thread and would otherwise carry over into the tests that
    // run after this one.
    std::fesetround(FE_TONEAREST);
}

// Each tier becomes its own instance, named after it, so a skipped tier appears by name.
// GoogleTest requires these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(EveryTier, RuntimeKernelsOfTier, testing::ValuesIn(every_tier()),
                         [](const testing::TestParamInfo<Tier>& info) { return vorpex::simd::tier_name(info.param); });

}  // namespace
