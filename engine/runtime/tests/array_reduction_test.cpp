// reduce_arrays across thread counts and block boundaries: the threads' partials combine
// into the exact sum, the extremes and the count of the values evaluate_arrays computes,
// and an error of one block leaves no value.
#include <gtest/gtest.h>

#include <omp.h>

#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "runtime/array_reduction.hpp"
#include "compiler/compiler.hpp"

namespace {

using vorpex::ArrayInput;
using vorpex::ElementType;
using vorpex::Program;
using vorpex::Reduction;
using vorpex::ReductionPartial;

// Strides count bytes: 8 steps from one double to the next, 0 rereads the same one for every
// element.
const std::int64_t DOUBLES[] = {8};
const std::int64_t BROADCAST[] = {0};

const std::byte* bytes(const void* p) { return static_cast<const std::byte*>(p); }

// Values that a float sum in any order gets wrong: large pairs that cancel, and small
// values between them, with a NaN-free spread of exponents.
std::vector<double> cancelling_values(std::size_t n) {
    std::vector<double> values(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The exponent stays below 600, so 300,007 values, even tripled, sum to far less than the
        // largest double and no overflow hides a wrong sum.
        const double large = std::ldexp(1.0 + static_cast<double>(i % 977) / 977.0, static_cast<int>(i % 600));
        values[i] = i % 3 == 2 ? 1.0 / static_cast<double>(i + 1) : (i % 3 == 0 ? large : -large);
    }
    return values;
}

// The inputs follow the order of the names, x then k, and k is bound even where text doesn't use
// it. Its stride of 0 repeats the one parameter for the whole shape, and x and k both outlive the
// call.
ReductionPartial reduce(const char* text, const std::vector<double>& x, Reduction reduction, double k = 3.0) {
    const Program program = vorpex::compile_expression(text, std::vector<std::string_view>{"x", "k"});
    const std::int64_t shape[] = {static_cast<std::int64_t>(x.size())};
    const ArrayInput inputs[] = {{bytes(x.data()), ElementType::Float64, false, DOUBLES},
                                 {bytes(&k), ElementType::Float64, false, BROADCAST}};
    return vorpex::reduce_arrays(program, shape, inputs, reduction);
}

TEST(ReduceArrays, EveryThreadCountGivesTheSameBitsAsOneAccumulator) {
    const std::vector<double> x = cancelling_values(300'007);
    vorpex::ExactSum reference;
    double lowest = std::numeric_limits<double>::infinity(), highest = -lowest;
    std::int64_t nonzero = 0;
    for (const double v : x) {
        // The expected bits hold only if this expression rounds as the program's does: x[2] is
        // 1/3, whose triple rounds to 1, so the element becomes exactly 0 and isn't counted below.
        reference.add(v * 3.0 - 1.0);
        lowest = std::min(lowest, v * 3.0 - 1.0);
        highest = std::max(highest, v * 3.0 - 1.0);
        nonzero += v * 3.0 - 1.0 != 0.0;
    }
    // The thread count outlasts the test unless it is put back. The checks in the loop are
    // EXPECTs, so a mismatch still reaches the restoring call.
    const int threads_before = omp_get_max_threads();
    for (const int threads : {1, 2, 7, 16}) {
        omp_set_num_threads(threads);
        const ReductionPartial sum = reduce("x * k - 1", x, Reduction::Sum);
        // Bits are compared because == would take -0 for +0.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(sum.value()), std::bit_cast<std::uint64_t>(reference.rounded()))
            << threads;
        EXPECT_EQ(sum.elements(), static_cast<std::int64_t>(x.size()));
        EXPECT_EQ(reduce("x * k - 1", x, Reduction::Min).value(), lowest) << threads;
        EXPECT_EQ(reduce("x * k - 1", x, Reduction::Max).value(), highest) << threads;
        EXPECT_EQ(reduce("x * k - 1", x, Reduction::Count).count(), nonzero) << threads;
    }
    omp_set_num_threads(threads_before);
}

TEST(ReduceArrays, ExtremesFollowTheTotalOrderAndNaNWins) {
    std::vector<double> x(10'000, 0.0);
    x[4321] = -0.0;
    // The signs are checked because -0.0 == 0.0: among zeros, the single -0 has to be the minimum
    // and must not be the maximum.
    EXPECT_TRUE(std::signbit(reduce("x", x, Reduction::Min).value()));
    EXPECT_FALSE(std::signbit(reduce("x", x, Reduction::Max).value()));
    // The NaN is the last element, so it has to displace an extreme already found.
    x[9999] = std::numeric_limits<double>::quiet_NaN();
    for (const Reduction reduction : {Reduction::Sum, Reduction::Min, Reduction::Max})
        EXPECT_TRUE(std::isnan(reduce("x", x, reduction).value()));
    EXPECT_EQ(reduce("x", x, Reduction::Count).count(), 1);  // NaN is true
}

TEST(ReduceArrays, NoElementsAndErrors) {
    const ReductionPartial none = reduce("x", {}, Reduction::Sum);
    EXPECT_EQ(none.elements(), 0);
    // An empty sum is +0, whose bits are all zero; -0 would fail here.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(none.value()), 0u);
    std::vector<double> x(50'000, 1.0);
    x[40'000] = 0.0;
    EXPECT_THROW(reduce("1 / x", x, Reduction::Sum), std::runtime_error);
}

}  // namespace
