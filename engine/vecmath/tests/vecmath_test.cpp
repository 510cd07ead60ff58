// SPDX-License-Identifier: BSD-3-Clause
// The vector math kernels against the loaded C library: a short run of the verification
// (10^7 inputs per function, tier and width), the column entry points and the kernels of
// every tier and width on awkward lengths and aliasing,
// the self-check's fallback, and the column path against the element path.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "compiler/compiler.hpp"
#include "interp/interpreter.hpp"
#include "program/floating_point_control.hpp"
#include "vecmath/c_library.hpp"
#include "vecmath/kernels.hpp"
#include "vecmath/switches.hpp"
#include "vecmath/vecmath.hpp"
#include "simd/tier.hpp"
#include "vecmath/verify/verification.hpp"

namespace {

using namespace vorpex::vecmath;

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

constexpr std::uint64_t SHORT_RUN = 10000000;

using vorpex::simd::Tier;

// A function's kernel at one tier and width (lanes 0: a tier without kernels, whose
// column calls the C library per element).
struct KernelUnderTest {
    std::string function;
    Tier tier;
    std::size_t lanes;
};

// Every function at every tier of this architecture and each of the tier's widths; the
// tiers the processor lacks are skipped when they run.
std::vector<KernelUnderTest> every_kernel() {
    std::vector<KernelUnderTest> out;
    for (const std::string& function : verified_functions()) {
#define ZELVAR_EACH_TIER(name) \
        for (std::size_t lanes : widths_of(Tier::name)) out.push_back({function, Tier::name, lanes});
#include "simd/each_tier.inc"
#undef ZELVAR_EACH_TIER
    }
    return out;
}

bool processor_runs(Tier tier) {
    const std::vector<Tier> runs = tiers_this_processor_runs();
    return std::find(runs.begin(), runs.end(), tier) != runs.end();
}

class ShortVerification : public testing::TestWithParam<KernelUnderTest> {};

TEST_P(ShortVerification, KernelEqualsTheCLibrary) {
    const KernelUnderTest& k = GetParam();
    if (!processor_runs(k.tier))
        GTEST_SKIP() << "this processor lacks the " << vorpex::simd::tier_description(k.tier) << " tier";
    const VerificationReport r = verify_function(k.function, k.tier, k.lanes, SHORT_RUN, 2);
    EXPECT_EQ(r.compared, SHORT_RUN);
    EXPECT_EQ(r.differences, 0u);
    for (const Difference& d : r.first)
        ADD_FAILURE() << k.function << " at " << vorpex::simd::tier_name(k.tier) << ", " << k.lanes << " lanes"
                      << std::hexfloat << "(" << d.x << ", " << d.y << "): kernel " << d.kernel << ", C library "
                      << d.library;
}

INSTANTIATE_TEST_SUITE_P(EveryVectorKernelAtEveryTierAndWidth, ShortVerification, testing::ValuesIn(every_kernel()),
                         [](const auto& info) {
                             return info.param.function + "_" + vorpex::simd::tier_name(info.param.tier) + "_" +
                                    std::to_string(info.param.lanes) + "_lanes";
                         });

// On this system (glibc 2.36) every self-check passes at a tier with kernels; a switch
// that stayed off would silently leave its function on per-element calls. At the
// baseline every function calls the C library per element, and says so.
TEST(Switches, AreOnUnderThisCLibraryWhereTheTierHasKernels) {
    const bool kernels = kernels_of(vorpex::simd::active_tier()).widths[0] != 0;
#define UNARY_FUNCTION(name, probes, lanes) EXPECT_EQ(name##_switch().on(), kernels) << #name;
#define BINARY_FUNCTION UNARY_FUNCTION
#include "vecmath/functions.def"
#undef UNARY_FUNCTION
#undef BINARY_FUNCTION
    for (const KernelStatus& status : kernel_statuses()) {
        EXPECT_EQ(status.self_check_passed, kernels) << status.function;
        EXPECT_EQ(status.lanes == 0, !kernels) << status.function;
    }
}

// An entry point of a row of functions.def, its column (is_column) or its kernel at one
// tier and width, and its C library reference.
struct UnaryEntry {
    std::string name;
    bool is_column;
    void (*run)(double*, const double*, std::size_t);
    double (*reference)(double);
};
struct BinaryEntry {
    std::string name;
    bool is_column;
    void (*run)(double*, const double*, const double*, std::size_t);
    double (*reference)(double, double);
};

// The column, and the kernels of every tier this processor runs at each of its widths.
template <class Entry, class Kernel, class Reference>
void add_entries(std::vector<Entry>& out, const char* name, Kernel column, Reference reference,
                 Kernel (TierKernels::*kernels)[WIDTHS_PER_TIER]) {
    out.push_back({std::string(name) + " column", true, column, reference});
    for (const Tier tier : tiers_this_processor_runs()) {
        const TierKernels& table = kernels_of(tier);
        for (std::size_t w = 0; w < WIDTHS_PER_TIER; ++w)
            if (table.widths[w] != 0)
                out.push_back({std::string(name) + " at " + vorpex::simd::tier_name(tier) + ", " +
                                   std::to_string(table.widths[w]) + " lanes",
                               false, (table.*kernels)[w], reference});
    }
}

const std::vector<UnaryEntry> UNARY_ENTRIES = [] {
    std::vector<UnaryEntry> out;
#define UNARY_FUNCTION(name, probes, lanes) add_entries(out, #name, name##_column, c_##name, &TierKernels::name);
#define BINARY_FUNCTION(name, probes, lanes)
#include "vecmath/functions.def"
#undef UNARY_FUNCTION
#undef BINARY_FUNCTION
    return out;
}();
const std::vector<BinaryEntry> BINARY_ENTRIES = [] {
    std::vector<BinaryEntry> out;
#define UNARY_FUNCTION(name, probes, lanes)
#define BINARY_FUNCTION(name, probes, lanes) add_entries(out, #name, name##_column, c_##name, &TierKernels::name);
#include "vecmath/functions.def"
#undef UNARY_FUNCTION
#undef BINARY_FUNCTION
    return out;
}();

// Values that leave the fast paths, between ordinary ones, so that vectors mix both.
const std::vector<double> MIXED = {
    0.5, std::numeric_limits<double>::quiet_NaN(), -1.25, 800.0, 1.0, 0.0, -0.0, 3.0,
    std::numeric_limits<double>::infinity(), 1e-300, 4.9406564584124654e-324, -745.5, 0.999, 1.05, 1e300, 2.0,
    -std::numeric_limits<double>::infinity(), 0x1p-60, 7.5,
};

// Every length from 0 to 19 (whole vectors and every tail at every width up to 16),
// out of place and in place, at every tier this processor runs.
TEST(Columns, EqualTheCLibraryOnEveryLengthInAndOutOfPlace) {
    for (const UnaryEntry& c : UNARY_ENTRIES) {
        for (std::size_t n = 0; n <= MIXED.size(); ++n) {
            std::vector<double> out(n + 1, -7.0), in_place(MIXED.begin(), MIXED.begin() + n);
            c.run(out.data(), MIXED.data(), n);
            c.run(in_place.data(), in_place.data(), n);
            for (std::size_t i = 0; i < n; ++i) {
                EXPECT_TRUE(same_bits(out[i], c.reference(MIXED[i]))) << c.name << " n=" << n << " x=" << MIXED[i];
                EXPECT_TRUE(same_bits(in_place[i], out[i])) << c.name << " n=" << n << " x=" << MIXED[i];
            }
            EXPECT_EQ(out[n], -7.0) << c.name << " wrote past the end, n=" << n;
        }
    }
}

// pow's and any other two-argument function's: the first argument's column may be the
// destination.
TEST(Columns, BinaryEqualTheCLibraryWithTheFirstColumnAsDestination) {
    std::vector<double> y;
    for (std::size_t i = 0; i < MIXED.size(); ++i) y.push_back(MIXED[(i * 7 + 3) % MIXED.size()]);
    for (const BinaryEntry& c : BINARY_ENTRIES) {
        for (std::size_t n = 0; n <= MIXED.size(); ++n) {
            std::vector<double> out(n + 1, -7.0), in_place(MIXED.begin(), MIXED.begin() + n);
            c.run(out.data(), MIXED.data(), y.data(), n);
            c.run(in_place.data(), in_place.data(), y.data(), n);
            for (std::size_t i = 0; i < n; ++i) {
                EXPECT_TRUE(same_bits(out[i], c.reference(MIXED[i], y[i]))) << c.name << " " << MIXED[i] << " " << y[i];
                EXPECT_TRUE(same_bits(in_place[i], out[i])) << c.name;
            }
            EXPECT_EQ(out[n], -7.0) << c.name << " wrote past the end, n=" << n;
        }
    }
}

// The kernel that the faulty kernels below spoil: exp's or pow's at one width.
UnaryKernel spoiled_exp = nullptr;
BinaryKernel spoiled_pow = nullptr;

// exp's kernel with one probe's result off by one unit in the last place.
const double SABOTAGED_PROBE = unary_probes(40.0, false)[100];

void exp_wrong_on_one_probe(double* dst, const double* x, std::size_t n) {
    spoiled_exp(dst, x, n);
    for (std::size_t i = 0; i < n; ++i)
        if (same_bits(x[i], SABOTAGED_PROBE)) dst[i] = std::nextafter(dst[i], 0.0);
}

// pow's kernel with the last probe's result of the wrong sign.
void pow_wrong_on_one_probe(double* dst, const double* x, const double* y, std::size_t n) {
    spoiled_pow(dst, x, y, n);
    if (n > 0) dst[n - 1] = -dst[n - 1];
}

TEST(Switches, AKernelThatDisagreesOnOneProbeStaysOffAtEveryTierAndWidth) {
    for (const Tier tier : tiers_this_processor_runs()) {
        const TierKernels& kernels = kernels_of(tier);
        for (std::size_t w = 0; w < WIDTHS_PER_TIER; ++w) {
            if (kernels.widths[w] == 0) continue;
            const std::string where = std::string(vorpex::simd::tier_name(tier)) + ", " +
                                      std::to_string(kernels.widths[w]) + " lanes";
            spoiled_exp = kernels.exp[w];
            const UnarySwitch faulty(exp_wrong_on_one_probe, c_exp, [] { return unary_probes(40.0, false); });
            EXPECT_FALSE(faulty.on()) << where;
            // Off, the switch gives the C library's bits, the probe's included.
            const double x[] = {SABOTAGED_PROBE, 0.5, -3.0};
            double out[3];
            faulty.run(out, x, 3);
            for (int i = 0; i < 3; ++i) EXPECT_TRUE(same_bits(out[i], std::exp(x[i])));
            // The same kernel without the fault passes the same probes.
            EXPECT_TRUE(UnarySwitch(kernels.exp[w], c_exp, [] { return unary_probes(40.0, false); }).on()) << where;

            spoiled_pow = kernels.pow[w];
            EXPECT_FALSE(BinarySwitch(pow_wrong_on_one_probe, c_pow, pow_probes).on()) << where;
            EXPECT_TRUE(BinarySwitch(kernels.pow[w], c_pow, pow_probes).on()) << where;
        }
    }
}

// Under another rounding mode, or with flush-to-zero and denormals-are-zero, every
// column gives the C library's bits in that mode: sin, for one, forces round to nearest
// inside the library, which the kernels do not.
TEST(Switches, ANonDefaultFloatingPointModeGetsTheCLibrarysBits) {
    std::vector<double> x;
    for (int i = 1; i <= 400; ++i) x.push_back(i * 0.0123 - 2.0);
    x.push_back(3e-310);
    const std::vector<double> y(x.size(), 2.5);
    namespace fp = vorpex::floating_point;
    const std::uint64_t saved = fp::control();
    for (const std::uint64_t mode : {fp::ROUND_UP, fp::ROUND_DOWN, fp::FLUSH_SUBNORMALS}) {
        fp::set_control((saved & ~fp::MODE_BITS) | mode);
        std::vector<double> out(x.size());
        for (const UnaryEntry& c : UNARY_ENTRIES) {
            if (!c.is_column) continue;  // the raw kernels need the default mode
            c.run(out.data(), x.data(), x.size());
            for (std::size_t i = 0; i < x.size(); ++i)
                EXPECT_TRUE(same_bits(out[i], c.reference(x[i]))) << c.name << " mode " << mode << " x=" << x[i];
        }
        for (const BinaryEntry& c : BINARY_ENTRIES) {
            if (!c.is_column) continue;
            c.run(out.data(), x.data(), y.data(), x.size());
            for (std::size_t i = 0; i < x.size(); ++i)
                EXPECT_TRUE(same_bits(out[i], c.reference(x[i], y[i]))) << c.name << " mode " << mode << " x=" << x[i];
        }
        fp::set_control(saved);
    }
}

// The column path (vector kernels) and the element path (C library calls) give the same
// bits over random and special inputs.
TEST(Paths, ColumnAndElementPathsAgreeOnTheMathFunctions) {
    const std::vector<std::string_view> names{"x", "y"};
    std::mt19937_64 random(7);
    constexpr std::size_t count = 5000;
    std::vector<double> x(count), y(count), out(count);
    for (std::size_t i = 0; i < count; ++i) {
        x[i] = i % 5 == 0 ? MIXED[i % MIXED.size()] : std::uniform_real_distribution<double>(-30, 30)(random);
        y[i] = i % 7 == 0 ? MIXED[i % MIXED.size()] : std::uniform_real_distribution<double>(0, 50)(random);
    }
    const double* columns[] = {x.data(), y.data()};
    for (const char* text : {"exp(-x*x) + log(y) - log10(x)", "pow(y, x) * 2", "log(exp(x)) - pow(2, y*x)", "sin(x) + cos(y*1e6) * tan(x*y) - atan(x*y) + asin(x/30) * acos(y/50)"}) {
        const vorpex::Program program = vorpex::compile_expression(text, names);
        vorpex::BlockInterpreter::run(program, count, out.data(), columns);
        for (std::size_t i = 0; i < count; ++i) {
            const double row[] = {x[i], y[i]};
            const double element = vorpex::ScalarInterpreter::run(program, row);
            ASSERT_TRUE(same_bits(out[i], element) || (std::isnan(out[i]) && std::isnan(element)))
                << text << " at x=" << x[i] << " y=" << y[i];
        }
    }
}

}  // namespace
