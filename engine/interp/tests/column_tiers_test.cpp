// The column paths of every processor tier this processor runs, called directly: over
// every block length from 0 to 19, with the loops writing out of place and in place
// (over their own left operand's column), in every rounding mode, each gives the scalar
// interpreter's bits, and so every tier gives every other's. Tiers the processor lacks
// are skipped, visibly.
#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "compiler/compiler.hpp"
#include "interp/column_paths.hpp"
#include "interp/interpreter.hpp"
#include "simd/tier.hpp"

namespace {

using vorpex::Program;
using vorpex::simd::Tier;

const std::vector<std::string_view> NAMES{"x", "y", "z"};
constexpr double INF = std::numeric_limits<double>::infinity();

// The edges of rounding (halves, 2^52 and its neighbours, signed zeros, subnormals),
// of the integer conversions (2^51, 2^63) and of NaN (quiet, signalling, negative).
const std::vector<double> VALUES{
    0.0, -0.0, 0.3, -0.3, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 0.49999999999999994, -0.49999999999999994, 1.0, -1.0,
    4503599627370495.5, -4503599627370495.5, 4503599627370496.0, -4503599627370497.0, 9007199254740993.0,
    2251799813685247.0, -2251799813685248.0, 9223372036854775808.0, -9223372036854775808.0, 1e300, -1e300,
    4.9406564584124654e-324, -4.9406564584124654e-324, 2.2250738585072014e-308, INF, -INF,
    std::numeric_limits<double>::quiet_NaN(), std::bit_cast<double>(std::uint64_t{0x7ff0000000000001}),
    std::bit_cast<double>(std::uint64_t{0xfff8000000000abc}), 7.0, -8.0, 63.0, 3.75, -1234.5678,
};

// Straight-line programs of every kind of column loop, and programs with jumps; each
// also runs as pow(e, 1), whose C library call takes the narrow paths.
const char* const EXPRESSIONS[] = {
    "floor(x)", "ceil(x)", "round(x)", "sqrt(x)", "abs(x)", "-x", "!x", "~x", "x*2+y", "x-y", "x/(y*y+1)",
    "x%3", "x&3", "x|min(y,1e18)", "x^min(y,1e18)", "x<<y", "x>>3", "x==y", "x!=y", "x<y", "x<=y", "x>y",
    "x>=y", "min(x,y,z)", "max(z,y,x,0,-0)", "(x<y)&&(y<z)", "x||y", "x ? y : z", "x > 0 ? floor(y) : ceil(z)",
    "x", "6",
};

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

struct RoundingMode {
    int mode;
    const char* name;
};
const RoundingMode MODES[] = {{FE_TONEAREST, "to nearest"}, {FE_DOWNWARD, "downward"}, {FE_UPWARD, "upward"},
                              {FE_TOWARDZERO, "toward zero"}};

// Sets the rounding mode for its lifetime.
class RoundingIn {
public:
    explicit RoundingIn(int mode) : saved_(std::fegetround()) { std::fesetround(mode); }
    ~RoundingIn() { std::fesetround(saved_); }
    RoundingIn(const RoundingIn&) = delete;
    RoundingIn& operator=(const RoundingIn&) = delete;

private:
    int saved_;
};

std::vector<Tier> every_tier() {
    return {
#define ZELVAR_EACH_TIER(name) Tier::name,
#include "simd/each_tier.inc"
#undef ZELVAR_EACH_TIER
    };
}

class ColumnTier : public testing::TestWithParam<Tier> {
public:
    void SetUp() override {
        const std::optional<Tier> highest = vorpex::simd::highest_tier(vorpex::simd::this_processor());
        if (!highest || GetParam() > *highest)
            GTEST_SKIP() << "this processor lacks the " << vorpex::simd::tier_name(GetParam()) << " tier";
        paths_ = vorpex::column_paths_of(GetParam());
    }

    // The block's values through the tier's path for the program; a straight-line path's
    // zero divisor comes back as its message.
    std::string run(const Program& program, std::size_t n, double* out, const double* const* columns) const {
        const bool narrow = program.shape.calls_c_library;
        if (program.shape.has_jumps) {
            const bool done = (narrow ? paths_.branching_narrow : paths_.branching_wide)(program, n, out, columns);
            return done ? "" : "a zero divisor";
        }
        try {
            (narrow ? paths_.straight_line_narrow : paths_.straight_line_wide)(program, n, out, columns);
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "";
    }

    vorpex::ColumnPaths paths_{};
};

// Three columns of n values that pair the edge values in many combinations, starting
// at `offset` in the list.
std::vector<std::vector<double>> columns_of(std::size_t n, std::size_t offset) {
    std::vector<std::vector<double>> columns(3, std::vector<double>(n));
    for (std::size_t k = 0; k < 3; ++k)
        for (std::size_t i = 0; i < n; ++i) columns[k][i] = VALUES[(offset + i * (2 * k + 1) + k * 7) % VALUES.size()];
    return columns;
}

// The text with x read through x*1, which keeps its value (quieting a signalling NaN,
// for both interpreters alike) and puts it in a scratch column: each loop that takes x
// as its left operand then writes over that column, in place.
std::string in_place(std::string_view text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool alone = text[i] == 'x' && (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1]))) &&
                           (i + 1 == text.size() || !std::isalnum(static_cast<unsigned char>(text[i + 1])));
        result += alone ? std::string("(x*1)") : std::string(1, text[i]);
    }
    return result;
}

void expect_scalar_bits(const ColumnTier& test, const Program& program, std::size_t n, std::size_t offset) {
    const std::vector<std::vector<double>> columns = columns_of(n, offset);
    std::vector<double> expected(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double row[3] = {columns[0][i], columns[1][i], columns[2][i]};
        expected[i] = vorpex::ScalarInterpreter::run(program, row);
    }
    std::vector<double> out(n + 1, 42.0);  // one guard element past the block
    const double* pointers[3] = {columns[0].data(), columns[1].data(), columns[2].data()};
    ASSERT_EQ(test.run(program, n, out.data(), pointers), "");
    for (std::size_t i = 0; i < n; ++i)
        ASSERT_TRUE(same_bits(out[i], expected[i])) << "element " << i << " of " << n << ": " << out[i]
                                                    << ", the scalar interpreter's " << expected[i];
    EXPECT_EQ(out[n], 42.0) << "written past the block";
}

TEST_P(ColumnTier, EveryLengthInAndOutOfPlaceGivesTheScalarBits) {
    for (const RoundingMode& mode : MODES) {
        SCOPED_TRACE(mode.name);
        const RoundingIn rounding(mode.mode);
        for (const char* expression : EXPRESSIONS) {
            const std::string wide(expression);
            for (const std::string& text : {wide, in_place(wide), "pow(" + wide + ", 1)", "pow(" + in_place(wide) + ", 1)"}) {
                SCOPED_TRACE(text);
                const Program program = vorpex::compile_expression(text, NAMES);
                for (std::size_t n = 0; n <= 19; ++n)
                    for (std::size_t offset : {0, 5, 11}) expect_scalar_bits(*this, program, n, offset);
            }
        }
    }
}

// A zero anywhere in a divisor fails the block before anything is written, on the
// straight-line path with the message, on the branching path by handing it back.
TEST_P(ColumnTier, ZeroDivisorAtEveryPositionLeavesOutUnwritten) {
    for (const char* text : {"x / y", "x % y", "pow(x / y, 1)", "x > 0 ? x / y : 1"}) {
        SCOPED_TRACE(text);
        const Program program = vorpex::compile_expression(text, NAMES);
        for (std::size_t n = 1; n <= 19; ++n) {
            for (std::size_t zero = 0; zero < n; ++zero) {
                std::vector<double> x(n, 1.5), y(n, 2.0), out(n, 42.0);
                y[zero] = zero % 2 == 0 ? 0.0 : -0.0;
                const double* pointers[3] = {x.data(), y.data(), x.data()};
                const std::string failure = run(program, n, out.data(), pointers);
                EXPECT_NE(failure, "") << n << " elements, zero at " << zero;
                if (!program.shape.has_jumps) {
                    EXPECT_EQ(failure, std::string(text).find('%') != std::string::npos ? "Modulo by zero"
                                                                                       : "Division by zero");
                    EXPECT_EQ(out, std::vector<double>(n, 42.0));
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryTier, ColumnTier, testing::ValuesIn(every_tier()),
                         [](const testing::TestParamInfo<Tier>& info) { return vorpex::simd::tier_name(info.param); });

}  // namespace
