// evaluate_parallel over block and thread boundaries, and errors raised on worker
// threads reaching the caller.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "compiler/compiler.hpp"
#include "interp/interpreter.hpp"
#include "runtime/parallel_evaluation.hpp"
#include "simd/tier.hpp"
#include "vecmath/vecmath.hpp"

namespace {

using vorpex::Program;

const std::vector<std::string_view> NAMES{"x", "y"};

std::vector<double> ramp(std::int64_t n, double scale) {
    std::vector<double> v(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) v[i] = static_cast<double>(i) * scale - 1000.0;
    return v;
}

// Every element written exactly once with its own value, on both interpreter paths.
TEST(EvaluateParallel, WritesEveryElementAcrossBlockAndThreadBoundaries) {
    const Program straight = vorpex::compile_expression("x * 2 + y", NAMES);
    const Program jumping = vorpex::compile_expression("x > y ? x - y : y - x", NAMES);
    for (std::int64_t n : {0, 1, 4095, 4096, 4097, 5000, 8191, 8192, 8193, 40961, 1000003}) {
        SCOPED_TRACE(n);
        const auto x = ramp(n, 0.5);
        const auto y = ramp(n, -0.25);
        const std::vector<const double*> inputs{x.data(), y.data()};
        for (const Program* program : {&straight, &jumping}) {
            std::vector<double> out(static_cast<std::size_t>(n) + 1, std::nan(""));
            vorpex::evaluate_parallel(*program, n, inputs, out.data());
            for (std::int64_t i = 0; i < n; ++i) {
                const double expected = program == &straight ? x[i] * 2 + y[i] : std::fabs(x[i] - y[i]);
                ASSERT_EQ(out[i], expected) << "element " << i;
            }
            EXPECT_TRUE(std::isnan(out[n])) << "wrote past the end";
        }
    }
}

// Results beyond the last-level cache go out through a staging column with streaming
// stores: every element still lands once, also where the result is not 32-byte aligned
// and the last block is short, and an error still reaches the caller.
TEST(EvaluateParallel, StreamsLargeResultsToAnyAlignment) {
    const std::int64_t n = vorpex::streaming_min_elements() + 4096 + 3;
    const auto x = ramp(n, 0.5);
    const auto y = ramp(n, -0.25);
    const std::vector<const double*> inputs{x.data(), y.data()};
    std::vector<double> storage(static_cast<std::size_t>(n) + 5, std::nan(""));
    const Program straight = vorpex::compile_expression("x * 2 + y", NAMES);
    const Program jumping = vorpex::compile_expression("x > y ? x - y : y - x", NAMES);
    for (const Program* program : {&straight, &jumping}) {
        for (std::size_t offset : {0, 1}) {
            SCOPED_TRACE(testing::Message() << (program == &straight ? "straight" : "jumping") << ", offset " << offset);
            double* const out = storage.data() + offset;
            out[n] = std::nan("");
            vorpex::evaluate_parallel(*program, n, inputs, out);
            for (std::int64_t i = 0; i < n; ++i) {
                const double expected = program == &straight ? x[i] * 2 + y[i] : std::fabs(x[i] - y[i]);
                ASSERT_EQ(out[i], expected) << "element " << i;
            }
            EXPECT_TRUE(std::isnan(out[n])) << "wrote past the end";
        }
    }
    std::vector<double> divisor(static_cast<std::size_t>(n), 2.0);
    divisor[static_cast<std::size_t>(n) / 2] = 0.0;
    const std::vector<const double*> zero_inside{x.data(), divisor.data()};
    EXPECT_THROW(vorpex::evaluate_parallel(vorpex::compile_expression("x / y", NAMES), n, zero_inside, storage.data()),
                 std::runtime_error);
}

// Deep programs size each thread's scratch by their depth, and the scratch is never
// cleared: every length up to past two blocks, so that every length of a short last
// block meets the columns an earlier call left, gives the scalar interpreter's values
// and writes nothing past the end.
TEST(EvaluateParallel, DeepProgramsAtEveryLength) {
    std::string nested = "x";
    for (int k = 0; k < 24; ++k) nested = (k % 2 ? "y - (" : "x * 0.5 + (") + nested + ")";
    const Program straight = vorpex::compile_expression("min(1e300, " + nested + ")", NAMES);
    const Program jumping = vorpex::compile_expression("x > y ? " + nested + " : y * (1 + " + nested + ")", NAMES);
    ASSERT_GT(straight.shape.stack_depth, 24u);
    ASSERT_GT(jumping.shape.stack_depth, 24u);
    constexpr std::int64_t LONGEST = 9000;
    const auto x = ramp(LONGEST, 0.37);
    auto y = ramp(LONGEST, -0.11);
    for (std::int64_t i = 0; i < LONGEST; i += 7) y[i] = x[i] + 1;  // both sides of the condition
    const std::vector<const double*> inputs{x.data(), y.data()};
    omp_set_num_threads(4);
    for (const Program* program : {&straight, &jumping}) {
        std::vector<double> expected(LONGEST);
        for (std::int64_t i = 0; i < LONGEST; ++i) {
            const double values[] = {x[i], y[i]};
            expected[i] = vorpex::ScalarInterpreter::run(*program, values);
        }
        std::vector<double> out(LONGEST + 1);
        for (std::int64_t n = 0; n <= LONGEST; ++n) {
            std::fill_n(out.begin(), n + 1, std::nan(""));
            vorpex::evaluate_parallel(*program, n, inputs, out.data());
            for (std::int64_t i = 0; i < n; ++i) ASSERT_EQ(out[i], expected[i]) << "n " << n << ", element " << i;
            ASSERT_TRUE(std::isnan(out[n])) << "n " << n << ": wrote past the end";
        }
    }
}

TEST(EvaluateParallel, RunsWithoutVariables) {
    const Program program = vorpex::compile_expression("pow(2, 10) - 1", {});
    double out[2] = {0.0, -5.0};
    vorpex::evaluate_parallel(program, 1, {}, out);
    EXPECT_EQ(out[0], 1023.0);
    EXPECT_EQ(out[1], -5.0);
}

TEST(EvaluateParallel, ErrorInTheLastBlockOfAWorkerReachesTheCaller) {
    const std::int64_t n = 20 * 4096 + 17;
    std::vector<double> x(n, 1.0), y(n, 3.0);
    y[n - 1] = 0.0;  // in the short last block
    const std::vector<const double*> inputs{x.data(), y.data()};
    std::vector<double> out(n);
    struct Case {
        const char* expression;
        const char* message;
    };
    for (const Case& c : {Case{"x / y", "Division by zero"}, Case{"x % y", "Modulo by zero"},
                          Case{"x > 0 ? x / y : 0", "Division by zero"}}) {
        for (int threads : {1, 4}) {
            omp_set_num_threads(threads);
            const Program program = vorpex::compile_expression(c.expression, NAMES);
            try {
                vorpex::evaluate_parallel(program, n, inputs, out.data());
                ADD_FAILURE() << c.expression << ": no error";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
    }
    // The worker pool serves the next call after an error.
    vorpex::evaluate_parallel(vorpex::compile_expression("x + y", NAMES), n, inputs, out.data());
    EXPECT_EQ(out[n - 1], 1.0);
    EXPECT_EQ(out[0], 4.0);
}

// A call's threads are priced by the path its math function takes on the caller's
// thread: its vector kernel in the default floating-point mode, one C library call per
// element in another, which is worth more threads.
TEST(EvaluateParallel, ThreadsFollowTheMathPathOfTheCallersMode) {
    if (!vorpex::vecmath::column_runs_kernel(vorpex::BuiltinFunction::Sin))
        GTEST_SKIP() << "sin has no vector kernel at this tier";
    const Program program = vorpex::compile_expression("sin(x)", NAMES);
    int in_default = 0, rounding_up = 0;
    std::thread([&] {
        omp_set_num_threads(1000);  // no cap below either estimate
        in_default = vorpex::threads_worth(program, vorpex::PARALLEL_MIN_ELEMENTS, 0.0);
        std::fesetround(FE_UPWARD);
        rounding_up = vorpex::threads_worth(program, vorpex::PARALLEL_MIN_ELEMENTS, 0.0);
        std::fesetround(FE_TONEAREST);
    }).join();
    EXPECT_LT(in_default, rounding_up);
}

// On one thread a compiled loop takes 16 blocks in one pass; a pass that the loop hands
// back runs again block by block. Values stay those of block-by-block evaluation at
// every length around a pass, also where integer operands send a pass back, and a zero
// divisor anywhere in a pass still fails the call.
TEST(EvaluateParallel, PassesOfTheCompiledLoopOnOneThreadKeepBlockValuesAndErrors) {
#if defined(__x86_64__)
    if (vorpex::simd::active_tier() < vorpex::simd::Tier::avx2)
        GTEST_SKIP() << "no compiled loops below the avx2 tier";
#else
    GTEST_SKIP() << "no compiled loops on this architecture";
#endif
    constexpr std::int64_t PASS = 16 * 4096;
    const Program division = vorpex::compile_expression("x / y", NAMES);
    const Program bits = vorpex::compile_expression("x & y", NAMES);
    ASSERT_NE(division.compiled_loop, nullptr);
    ASSERT_NE(bits.compiled_loop, nullptr);
    omp_set_num_threads(1);
    for (std::int64_t n : {8192L, PASS - 1, PASS, PASS + 1, 2 * PASS + 4097}) {
        SCOPED_TRACE(n);
        const auto x = ramp(n, 1.0);
        auto y = ramp(n, -2.0);  // from -1000 down: never zero
        y[static_cast<std::size_t>(n * 3 / 4)] = 0x1p53;  // too wide for the loop's integer path
        const std::vector<const double*> inputs{x.data(), y.data()};
        for (const Program* program : {&division, &bits}) {
            std::vector<double> expected(static_cast<std::size_t>(n)), out(static_cast<std::size_t>(n));
            for (std::int64_t start = 0; start < n; start += 4096) {
                const double* columns[] = {x.data() + start, y.data() + start};
                vorpex::BlockInterpreter::run(*program, static_cast<std::size_t>(std::min<std::int64_t>(4096, n - start)),
                                              expected.data() + start, columns);
            }
            vorpex::evaluate_parallel(*program, n, inputs, out.data());
            for (std::int64_t i = 0; i < n; ++i) ASSERT_EQ(out[i], expected[i]) << "element " << i;
        }
        for (std::int64_t zero : {std::int64_t{4096 + 5}, std::min(PASS, n) - 1, std::min(PASS, n - 1), n - 1}) {
            auto divisor = y;
            divisor[static_cast<std::size_t>(zero)] = 0.0;
            const std::vector<const double*> failing{x.data(), divisor.data()};
            std::vector<double> out(static_cast<std::size_t>(n));
            try {
                vorpex::evaluate_parallel(division, n, failing, out.data());
                ADD_FAILURE() << "no error for the zero divisor at " << zero;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Division by zero");
            }
        }
    }
    omp_set_num_threads(omp_get_num_procs());
}

// The error raised is the one that evaluating blocks of 4096 in order reports, on every
// thread count, whatever blocks the threads share: that of the first failing block of
// 4096, where straight-line code reports its first failing instruction (the division)
// and code with jumps its first failing element. A remainder by zero at m_zero and a
// division by zero at d_zero, and a later block failing too; 3700 and 4000 lie in one
// block of 4096 but apart in the shorter blocks of many threads.
TEST(EvaluateParallel, TheFirstFailingBlocksErrorIsRaisedOnEveryThreadCount) {
    struct Case {
        std::int64_t m_zero, d_zero;
        const char* straight_line;
        const char* with_jumps;
    };
    const Case cases[] = {
        {5, 10, "Division by zero", "Modulo by zero"},   {3700, 4000, "Division by zero", "Modulo by zero"},
        {4100, 4200, "Division by zero", "Modulo by zero"}, {5, 5000, "Modulo by zero", "Modulo by zero"},
        {5000, 10, "Division by zero", "Division by zero"},
    };
    const std::vector<std::string_view> names{"x", "m", "d"};
    const Program program = vorpex::compile_expression("x / d + x % m", names);
    const Program jumping = vorpex::compile_expression("x > -1 ? x / d + x % m : 0", names);
    for (const Case& c : cases) {
        for (std::int64_t n : {9000, 300'000}) {
            std::vector<double> x(n, 1.0), m(n, 2.0), d(n, 4.0);
            m[c.m_zero] = 0.0;
            d[c.d_zero] = 0.0;
            d[n - 1] = 0.0;
            const std::vector<const double*> inputs{x.data(), m.data(), d.data()};
            std::vector<double> out(n);
            for (int threads : {1, 2, 7, 16}) {
                omp_set_num_threads(threads);
                for (const Program* p : {&program, &jumping}) {
                    SCOPED_TRACE(testing::Message() << "zeros at " << c.m_zero << " and " << c.d_zero << ", n " << n
                                                    << ", " << threads << " threads, jumps " << (p == &jumping));
                    try {
                        vorpex::evaluate_parallel(*p, n, inputs, out.data());
                        ADD_FAILURE() << "no error";
                    } catch (const std::runtime_error& e) {
                        EXPECT_STREQ(e.what(), p == &jumping ? c.with_jumps : c.straight_line);
                    }
                }
            }
        }
    }
    omp_set_num_threads(omp_get_num_procs());
}

}  // namespace
