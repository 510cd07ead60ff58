// SPDX-License-Identifier: BSD-3-Clause
// The vector math kernels against the loaded C library: a short run of the verification
// (10^7 inputs per function), the column entry points on awkward lengths and aliasing,
// the self-check's fallback, and the column path against the element path.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "compiler/compiler.hpp"
#include "interp/interpreter.hpp"
#include "vecmath/c_library.hpp"
#include "vecmath/kernels.hpp"
#include "vecmath/switches.hpp"
#include "vecmath/vecmath.hpp"
#include "vecmath/verify/verification.hpp"

namespace {

using namespace vorpex::vecmath;

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

constexpr std::uint64_t SHORT_RUN = 10000000;

class ShortVerification : public testing::TestWithParam<std::string> {};

TEST_P(ShortVerification, KernelEqualsTheCLibrary) {
    const VerificationReport r = verify_function(GetParam(), SHORT_RUN, 2);
    EXPECT_EQ(r.compared, SHORT_RUN);
    EXPECT_EQ(r.differences, 0u);
    for (const Difference& d : r.first)
        ADD_FAILURE() << GetParam() << std::hexfloat << "(" << d.x << ", " << d.y << "): kernel " << d.kernel
                      << ", C library " << d.library;
}

INSTANTIATE_TEST_SUITE_P(EveryVectorKernel, ShortVerification, testing::ValuesIn(verified_functions()),
                         [](const auto& info) { return info.param; });

// On this system (glibc 2.36 on an FMA processor) every self-check passes; a switch that
// stayed off would silently leave its function on per-element calls.
TEST(Switches, AreOnUnderThisCLibrary) {
#define UNARY_FUNCTION(name, probes) EXPECT_TRUE(name##_switch().on()) << #name;
#define BINARY_FUNCTION UNARY_FUNCTION
#include "vecmath/functions.def"
#undef UNARY_FUNCTION
#undef BINARY_FUNCTION
}

// The column entry point and the C library reference of every row of functions.def.
struct UnaryColumn {
    const char* name;
    void (*column)(double*, const double*, std::size_t);
    double (*reference)(double);
};
struct BinaryColumn {
    const char* name;
    void (*column)(double*, const double*, const double*, std::size_t);
    double (*reference)(double, double);
};
const std::vector<UnaryColumn> UNARY_COLUMNS = {
#define UNARY_FUNCTION(name, probes) {#name, name##_column, c_##name},
#define BINARY_FUNCTION(name, probes)
#include "vecmath/functions.def"
#undef UNARY_FUNCTION
#undef BINARY_FUNCTION
};
const std::vector<BinaryColumn> BINARY_COLUMNS = {
#define UNARY_FUNCTION(name, probes)
#define BINARY_FUNCTION(name, probes) {#name, name##_column, c_##name},
#include "vecmath/functions.def"
#undef UNARY_FUNCTION
#undef BINARY_FUNCTION
};

// Values that leave the fast paths, between ordinary ones, so that vectors mix both.
const std::vector<double> MIXED = {
    0.5, std::numeric_limits<double>::quiet_NaN(), -1.25, 800.0, 1.0, 0.0, -0.0, 3.0,
    std::numeric_limits<double>::infinity(), 1e-300, 4.9406564584124654e-324, -745.5, 0.999, 1.05, 1e300, 2.0,
    -std::numeric_limits<double>::infinity(), 0x1p-60, 7.5,
};


// Every length from 0 to 19 (whole vectors and every tail), out of place and in place.
TEST(Columns, EqualTheCLibraryOnEveryLengthInAndOutOfPlace) {
    for (const UnaryColumn& c : UNARY_COLUMNS) {
        for (std::size_t n = 0; n <= MIXED.size(); ++n) {
            std::vector<double> out(n + 1, -7.0), in_place(MIXED.begin(), MIXED.begin() + n);
            c.column(out.data(), MIXED.data(), n);
            c.column(in_place.data(), in_place.data(), n);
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
    for (const BinaryColumn& c : BINARY_COLUMNS) {
        for (std::size_t n = 0; n <= MIXED.size(); ++n) {
            std::vector<double> out(n), in_place(MIXED.begin(), MIXED.begin() + n);
            c.column(out.data(), MIXED.data(), y.data(), n);
            c.column(in_place.data(), in_place.data(), y.data(), n);
            for (std::size_t i = 0; i < n; ++i) {
                EXPECT_TRUE(same_bits(out[i], c.reference(MIXED[i], y[i]))) << c.name << " " << MIXED[i] << " " << y[i];
                EXPECT_TRUE(same_bits(in_place[i], out[i])) << c.name;
            }
        }
    }
}

// exp's kernel with one probe's result off by one unit in the last place.
const double SABOTAGED_PROBE = unary_probes(40.0, false)[100];

void exp_wrong_on_one_probe(double* dst, const double* x, std::size_t n) {
    exp_kernel(dst, x, n);
    for (std::size_t i = 0; i < n; ++i)
        if (same_bits(x[i], SABOTAGED_PROBE)) dst[i] = std::nextafter(dst[i], 0.0);
}

TEST(Switches, AKernelThatDisagreesOnOneProbeStaysOff) {
    const UnarySwitch faulty(exp_wrong_on_one_probe, c_exp, [] { return unary_probes(40.0, false); });
    EXPECT_FALSE(faulty.on());
    // Off, the switch gives the C library's bits, the probe's included.
    const double x[] = {SABOTAGED_PROBE, 0.5, -3.0};
    double out[3];
    faulty.run(out, x, 3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(same_bits(out[i], std::exp(x[i])));
    // The same kernel without the fault passes the same probes.
    EXPECT_TRUE(UnarySwitch(exp_kernel, c_exp, [] { return unary_probes(40.0, false); }).on());
}

TEST(Switches, APowKernelThatDisagreesOnOneProbeStaysOff) {
    const BinarySwitch faulty(
        [](double* dst, const double* x, const double* y, std::size_t n) {
            pow_kernel(dst, x, y, n);
            if (n > 0) dst[n - 1] = -dst[n - 1];  // the last probe's result has the wrong sign
        },
        [](double x, double y) { return std::pow(x, y); }, pow_probes);
    EXPECT_FALSE(faulty.on());
}

// Under another rounding mode, or with flush-to-zero and denormals-are-zero, every
// column gives the C library's bits in that mode: sin, for one, forces round to nearest
// inside the library, which the kernels do not.
TEST(Switches, ANonDefaultFloatingPointModeGetsTheCLibrarysBits) {
    std::vector<double> x;
    for (int i = 1; i <= 400; ++i) x.push_back(i * 0.0123 - 2.0);
    x.push_back(3e-310);
    const std::vector<double> y(x.size(), 2.5);
    const unsigned saved = _mm_getcsr();
    for (const unsigned mode : {0x4000u /* round up */, 0x2000u /* round down */, 0x8040u /* FTZ, DAZ */}) {
        _mm_setcsr((saved & ~0xE040u) | mode);
        std::vector<double> out(x.size());
        for (const UnaryColumn& c : UNARY_COLUMNS) {
            c.column(out.data(), x.data(), x.size());
            for (std::size_t i = 0; i < x.size(); ++i)
                EXPECT_TRUE(same_bits(out[i], c.reference(x[i]))) << c.name << " mode " << mode << " x=" << x[i];
        }
        for (const BinaryColumn& c : BINARY_COLUMNS) {
            c.column(out.data(), x.data(), y.data(), x.size());
            for (std::size_t i = 0; i < x.size(); ++i)
                EXPECT_TRUE(same_bits(out[i], c.reference(x[i], y[i]))) << c.name << " mode " << mode << " x=" << x[i];
        }
        _mm_setcsr(saved);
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
