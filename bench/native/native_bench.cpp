// Micro-benchmarks of the interpreters, the vector math kernels and the parallel evaluation:
//   build/native/bench/native/native_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <omp.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "compiler/compiler.hpp"
#include "runtime/exact_sum.hpp"
#include "interp/interpreter.hpp"
#include "runtime/parallel_evaluation.hpp"
#include "vecmath/c_library.hpp"
#include "vecmath/kernels.hpp"
#include "vecmath/switches.hpp"

namespace {

using vorpex::Program;

// Elements per iteration in every benchmark but parallel's. It sizes the inputs, outputs and
// scratch buffers and also scales the per-element figures, so the two stay in step when it
// changes.
constexpr std::size_t BLOCK = 4096;
// Position binds a name to its data: the k-th column that random_columns makes is the variable
// NAMES[k]. Expressions here can use only these five names.
const std::vector<std::string_view> NAMES{"x", "y", "z", "w", "v"};

// Uniform in [-1, 1), or in [0, 1) for functions whose fast paths need positive arguments
// (log, pow), as numpy.random.random gives.
std::vector<std::vector<double>> random_columns(std::size_t n, double low = -1.0) {
    // The seed is fixed and the generator restarts on each call, so equal n and low give equal
    // columns. Both exact-sum benchmarks therefore add the same values. Within one call the
    // columns differ, since they take successive draws from the one generator.
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> dist(low, 1.0);
    std::vector<std::vector<double>> columns(NAMES.size(), std::vector<double>(n));
    for (auto& column : columns)
        for (double& x : column) x = dist(rng);
    return columns;
}

// Compiles once, before the timed loop, so only the interpreter's run is measured. All five
// columns are passed whatever the expression reads, because the program was compiled against the
// whole of NAMES.
void block_over(benchmark::State& state, const char* expression, double low) {
    const Program program = vorpex::compile_expression(expression, NAMES);
    const auto columns = random_columns(BLOCK, low);
    // These pointers borrow the storage of columns, which must outlive the loop and not be
    // resized.
    std::vector<const double*> pointers;
    for (const auto& column : columns) pointers.push_back(column.data());
    std::vector<double> out(BLOCK);
    for (auto _ : state) {
        vorpex::BlockInterpreter::run(program, BLOCK, out.data(), pointers.data());
        benchmark::DoNotOptimize(out.data());
    }
    // kIsRate divides the element count by the elapsed seconds and kInvert takes the reciprocal,
    // so the stored value is in seconds per element. For example, 1000 iterations in 4.096 ms are
    // 4,096,000 elements, 1e9 per second, stored as 1e-9, which is 1 ns.
    state.counters["ns_per_element"] =
        benchmark::Counter(static_cast<double>(state.iterations() * BLOCK), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void block(benchmark::State& state, const char* expression) { block_over(state, expression, -1.0); }
void block_positive(benchmark::State& state, const char* expression) { block_over(state, expression, 0.0); }

BENCHMARK_CAPTURE(block, x_times_2_plus_y, "x*2+y");
BENCHMARK_CAPTURE(block, xy_plus_zw_minus_v, "x*y+z*w-v");
BENCHMARK_CAPTURE(block, hypot, "sqrt(x*x+y*y)");
BENCHMARK_CAPTURE(block, sin_plus_cos, "sin(x)+cos(y)");
BENCHMARK_CAPTURE(block, exp_minus_x_squared, "exp(-x*x)");
// A negative x to the power 2.5 is NaN, as is its logarithm, hence the inputs from [0, 1) here.
BENCHMARK_CAPTURE(block_positive, pow_x_2_5, "pow(x, 2.5)");
BENCHMARK_CAPTURE(block_positive, log_x, "log(x)");
BENCHMARK_CAPTURE(block_positive, mixed, "exp(-x*x)*sin(y) + log(z+1)");
// The signed range [-1, 1) lies within the domain of asin and acos, so no element turns into NaN.
BENCHMARK_CAPTURE(block, tan_atan_asin_acos, "tan(x)+atan(y)+asin(z)+acos(w)");
// About half of the elements are negative, so the condition is mixed within the block and neither
// side serves all of it.
BENCHMARK_CAPTURE(block, conditional_abs, "x > 0 ? x : -x");

// The exact sum of a block of products of uniform [0, 1) numbers, which the block path
// takes in one pass of two levels that keeps no remainders, and the same values added
// one by one.
std::vector<double> uniform_products() {
    const auto columns = random_columns(BLOCK, 0.0);
    std::vector<double> products(BLOCK);
    for (std::size_t i = 0; i < BLOCK; ++i) products[i] = columns[0][i] * columns[1][i];
    return products;
}

void exact_sum_block(benchmark::State& state) {
    const std::vector<double> values = uniform_products();
    std::vector<double> scratch(BLOCK);
    // The sum is not reset between iterations: it goes on growing, by about 1024 per pass (4096
    // products with a mean of 1/4). Clearing it inside the loop would add that cost to the
    // measurement.
    vorpex::ExactSum sum;
    for (auto _ : state) {
        sum.add_block(values.data(), BLOCK, scratch.data());
        benchmark::DoNotOptimize(sum);
    }
    state.counters["ns_per_element"] =
        benchmark::Counter(static_cast<double>(state.iterations() * BLOCK), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(exact_sum_block);

void exact_sum_one_by_one(benchmark::State& state) {
    const std::vector<double> values = uniform_products();
    vorpex::ExactSum sum;
    for (auto _ : state) {
        for (const double x : values) sum.add(x);
        benchmark::DoNotOptimize(sum);
    }
    state.counters["ns_per_element"] =
        benchmark::Counter(static_cast<double>(state.iterations() * BLOCK), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(exact_sum_one_by_one);

// One block of each built-in's column through the block interpreter, on inputs in
// [0, 1), min and max of two: the measurement behind the ns_per_element column of
// builtins.def, at the tier ZELVAR_TIER sets (function_column/sin).
const bool function_columns_registered = [] {
// Stringizing joins adjacent literals, so sin becomes "sin(x)", and a built-in whose max_args is
// not 1 gets "(x, y)". The literals have static storage, so the captured pointer is still valid
// when the benchmark runs, long after this initializer.
#define BUILTIN(enumerator, name, min_args, max_args, message, kernel, ns_per_element)                    \
    benchmark::RegisterBenchmark("function_column/" #name, block_positive, max_args == 1 ? #name "(x)" : #name "(x, y)");
#include "program/builtins.def"
#undef BUILTIN
    // The value only gives the constant something to hold. The registrations happen as a side
    // effect of its initialization, before main runs the benchmarks.
    return true;
}();

// The first-use self-check of each vector kernel, its probe set included, on a fresh
// switch every time: each must take at most a millisecond.
void self_check(benchmark::State& state, bool (*decide_fresh_switch)()) {
    bool on = true;
    // The compound &= does not short-circuit: the check runs on every iteration even after a
    // failure, and a single false stays until the test below.
    for (auto _ : state) on &= decide_fresh_switch();
    if (!on) state.SkipWithError("the self-check failed");
}

namespace decisions {
using namespace vorpex::vecmath;
// The switch is a temporary, so no earlier decision carries over to the next call. The probes
// expression sits in a lambda and is evaluated only when that is called. The enclosing namespace
// keeps names such as exp apart from the C library's.
#define UNARY_FUNCTION(name, probes, lanes) \
    bool name() { return UnarySwitch(&TierKernels::name##_column, c_##name, [] { return probes; }).on(); }
#define BINARY_FUNCTION(name, probes, lanes) \
    bool name() { return BinarySwitch(&TierKernels::name##_column, c_##name, [] { return probes; }).on(); }
#include "vecmath/functions.def"
#undef UNARY_FUNCTION
#undef BINARY_FUNCTION
}  // namespace decisions

#define UNARY_FUNCTION(name, probes, lanes) \
    BENCHMARK_CAPTURE(self_check, name, decisions::name)->Unit(benchmark::kMicrosecond);
// Unary and binary decision functions share the signature bool(), so one registration macro serves
// both kinds of row.
#define BINARY_FUNCTION UNARY_FUNCTION
#include "vecmath/functions.def"
#undef UNARY_FUNCTION
#undef BINARY_FUNCTION

// One block through a math function's kernel at each tier the processor runs and each
// of the tier's widths, inputs uniform in [0, 1): the measurement behind the width that
// each row of functions.def gives its column at each tier (vector_kernel/exp/avx512/8).
using vorpex::vecmath::TierKernels;
using vorpex::vecmath::WIDTHS_PER_TIER;

// The tiers this processor runs, lowest first.
std::vector<vorpex::simd::Tier> tiers_run() {
    // When this is empty, the list stays empty and no vector_kernel benchmark is registered.
    const std::optional<vorpex::simd::Tier> highest = vorpex::simd::highest_tier(vorpex::simd::this_processor());
    std::vector<vorpex::simd::Tier> tiers;
// Relies on the Tier enumerators being ordered from lowest to highest.
#define ZELVAR_EACH_TIER(name) \
    if (highest && vorpex::simd::Tier::name <= *highest) tiers.push_back(vorpex::simd::Tier::name);
#include "simd/each_tier.inc"
#undef ZELVAR_EACH_TIER
    return tiers;
}

std::string kernel_label(const char* name, vorpex::simd::Tier tier, std::size_t lanes) {
    return std::string("vector_kernel/") + name + "/" + vorpex::simd::tier_name(tier) + "/" + std::to_string(lanes);
}

// The member pointer names one function's row of kernels without fixing a table, so the same
// argument picks that function's kernels out of each tier's table.
void register_vector_kernel(const char* name, vorpex::vecmath::UnaryKernel (TierKernels::*kernels)[WIDTHS_PER_TIER]) {
    for (const vorpex::simd::Tier tier : tiers_run()) {
        const TierKernels& table = vorpex::vecmath::kernels_of(tier);
        for (std::size_t w = 0; w < WIDTHS_PER_TIER; ++w) {
            // A zero width marks an unused slot, which has no kernel to measure.
            if (table.widths[w] == 0) continue;
            benchmark::RegisterBenchmark(kernel_label(name, tier, table.widths[w]).c_str(),
                                         [kernel = (table.*kernels)[w]](benchmark::State& state) {
                                             const auto columns = random_columns(BLOCK, 0.0);
                                             std::vector<double> out(BLOCK);
                                             for (auto _ : state) {
                                                 kernel(out.data(), columns[0].data(), BLOCK);
                                                 benchmark::DoNotOptimize(out.data());
                                             }
                                             // Reports items per second, where higher is better,
                                             // unlike the ns_per_element counters.
                                             state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * BLOCK));
                                         });
        }
    }
}

void pow_at_two_and_a_half(benchmark::State& state, vorpex::vecmath::BinaryKernel kernel) {
    const auto columns = random_columns(BLOCK, 0.0);
    // A binary kernel reads both operands as columns, so the constant exponent is spread over a
    // whole block.
    const std::vector<double> exponent(BLOCK, 2.5);
    std::vector<double> out(BLOCK);
    for (auto _ : state) {
        kernel(out.data(), columns[0].data(), exponent.data(), BLOCK);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * BLOCK));
}

const bool vector_kernels_registered = [] {
    using namespace vorpex::vecmath;
#define UNARY_FUNCTION(name, probes, lanes) register_vector_kernel(#name, &TierKernels::name);
// Expands to nothing because register_vector_kernel accepts only unary kernels; pow is registered
// by the loop below.
#define BINARY_FUNCTION(name, probes, lanes)
#include "vecmath/functions.def"
#undef UNARY_FUNCTION
#undef BINARY_FUNCTION
    for (const vorpex::simd::Tier tier : tiers_run()) {
        const TierKernels& table = kernels_of(tier);
        for (std::size_t w = 0; w < WIDTHS_PER_TIER; ++w)
            if (table.widths[w] != 0)
                benchmark::RegisterBenchmark(kernel_label("pow", tier, table.widths[w]).c_str(), pow_at_two_and_a_half,
                                             table.pow[w]);
    }
    return true;
}();

void parallel(benchmark::State& state) {
    const std::int64_t n = 10'000'000;
    const Program program = vorpex::compile_expression("x*2+y", NAMES);
    const auto columns = random_columns(static_cast<std::size_t>(n));
    std::vector<const double*> pointers;
    for (const auto& column : columns) pointers.push_back(column.data());
    std::vector<double> out(static_cast<std::size_t>(n));
    // Must precede the loop: it sets the team size for the parallel regions that follow. The
    // setting outlasts this run, so each run sets its own.
    omp_set_num_threads(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        vorpex::evaluate_parallel(program, n, pointers, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["ns_per_element"] =
        benchmark::Counter(static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// 1, 2, 4, ... threads up to the machine's processor count.
void thread_counts(benchmark::internal::Benchmark* bench) {
    const int processors = omp_get_num_procs();
    // The strict comparison leaves the processor count to the line after the loop, so it is added
    // exactly once: 8 processors give 1, 2, 4, 8, and 6 give 1, 2, 4, 6.
    for (int threads = 1; threads < processors; threads *= 2) bench->Arg(threads);
    bench->Arg(processors);
}
// Wall time is needed because the default CPU time covers the main thread only and would miss the
// work of the rest of the team. The ns_per_element rate follows the same clock.
BENCHMARK(parallel)->Apply(thread_counts)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
