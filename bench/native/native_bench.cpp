// Micro-benchmarks of the interpreters and the parallel evaluation:
//   build/native/bench/native/native_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <omp.h>

#include <random>
#include <string>
#include <vector>

#include "compiler/compiler.hpp"
#include "interp/interpreter.hpp"
#include "parallel_evaluation.hpp"

namespace {

using vorpex::Program;

constexpr std::size_t BLOCK = 4096;
const std::vector<std::string_view> NAMES{"x", "y", "z", "w", "v"};

std::vector<std::vector<double>> random_columns(std::size_t n) {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<std::vector<double>> columns(NAMES.size(), std::vector<double>(n));
    for (auto& column : columns)
        for (double& x : column) x = dist(rng);
    return columns;
}

void block(benchmark::State& state, const char* expression) {
    const Program program = vorpex::compile_expression(expression, NAMES);
    const auto columns = random_columns(BLOCK);
    std::vector<const double*> pointers;
    for (const auto& column : columns) pointers.push_back(column.data());
    std::vector<double> out(BLOCK);
    for (auto _ : state) {
        vorpex::BlockInterpreter::run(program, BLOCK, out.data(), pointers.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["ns_per_element"] =
        benchmark::Counter(static_cast<double>(state.iterations() * BLOCK), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(block, x_times_2_plus_y, "x*2+y");
BENCHMARK_CAPTURE(block, xy_plus_zw_minus_v, "x*y+z*w-v");
BENCHMARK_CAPTURE(block, hypot, "sqrt(x*x+y*y)");
BENCHMARK_CAPTURE(block, sin_plus_cos, "sin(x)+cos(y)");
BENCHMARK_CAPTURE(block, conditional_abs, "x > 0 ? x : -x");

void parallel(benchmark::State& state) {
    const std::int64_t n = 10'000'000;
    const Program program = vorpex::compile_expression("x*2+y", NAMES);
    const auto columns = random_columns(static_cast<std::size_t>(n));
    std::vector<const double*> pointers;
    for (const auto& column : columns) pointers.push_back(column.data());
    std::vector<double> out(static_cast<std::size_t>(n));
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
    for (int threads = 1; threads < processors; threads *= 2) bench->Arg(threads);
    bench->Arg(processors);
}
BENCHMARK(parallel)->Apply(thread_counts)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
