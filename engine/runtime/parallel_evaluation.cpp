// A call's blocks on the calling thread and the worker pool: how many threads the
// work is worth, the block size that shares it evenly, the compiled loop's passes on a
// thread alone, and which error a failing call reports.
#include "parallel_evaluation.hpp"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "first_failure.hpp"
#include "floating_point_mode.hpp"
#include "runtime_kernels.hpp"
#include "interp/interpreter.hpp"
#include "simd/tier.hpp"
#include "vecmath/vecmath.hpp"

namespace vorpex {

namespace {

// Per thread: inputs advanced to the current block; grown to the slot count, never shrunk.
thread_local std::vector<const double*> column_scratch;

// A result larger than the last-level cache would only push the inputs out of it, and
// every result line would be read from memory before being overwritten. Such results
// are evaluated block by block into a per-thread staging column, which stays in the
// first-level cache, and copied out with non-temporal stores: the result's traffic is
// its write alone (a quarter less memory traffic for a*2+b).
thread_local std::vector<double> staging_column;

std::int64_t last_level_cache_elements() {
    constexpr long FALLBACK_CACHE_BYTES = 32L << 20;
    const long cache_bytes = sysconf(_SC_LEVEL3_CACHE_SIZE);
    return (cache_bytes > 0 ? cache_bytes : FALLBACK_CACHE_BYTES) / static_cast<long>(sizeof(double));
}

// The inputs advanced to element start, in this thread's column_scratch.
const double* const* columns_from(std::span<const double* const> inputs, std::int64_t start) {
    const std::size_t k = inputs.size();
    if (column_scratch.size() < k) column_scratch.resize(k);
    for (std::size_t j = 0; j < k; ++j) column_scratch[j] = inputs[j] + start;
    return k > 0 ? column_scratch.data() : nullptr;
}

// Evaluates the elements [start, start + count), count at most EVAL_BLOCK_SIZE. out is
// a fresh result, which a failing call never returns, so a failing block may leave
// anything in it.
void evaluate_block(const Program& program, std::span<const double* const> inputs, double* out, std::int64_t start,
                    std::size_t count, bool streaming) {
    const double* const* columns = columns_from(inputs, start);
    if (!streaming) {
        BlockInterpreter::run(program, count, out + start, columns, FailedBlockOut::Unspecified);
        return;
    }
    if (staging_column.size() < count) staging_column.resize(EVAL_BLOCK_SIZE);
    BlockInterpreter::run(program, count, staging_column.data(), columns, FailedBlockOut::Unspecified);
    runtime_kernels().stream_copy(out + start, staging_column.data(), count);
}

// The result of a query: inputs and out are flat arrays of n doubles, read and written
// where they lie.
class FlatBlocks final : public BlockWork {
public:
    FlatBlocks(const Program& program, std::span<const double* const> inputs, double* out, bool streaming)
        : program_(program), inputs_(inputs), out_(out), streaming_(streaming) {}

    void evaluate(std::int64_t start, std::size_t count) const override {
        evaluate_block(program_, inputs_, out_, start, count, streaming_);
    }

    // Into out itself: the elements before the first failure are written by the
    // evaluation anyway, and the ones after it are left unspecified.
    void evaluate_again(std::int64_t start, std::size_t count) const override {
        evaluate_block(program_, inputs_, out_, start, count, false);
    }

    // Streaming results go out block by block through the staging column.
    bool evaluate_at_once(std::int64_t start, std::size_t count) const override {
        return !streaming_ &&
               BlockInterpreter::run_compiled_loop(program_, count, out_ + start, columns_from(inputs_, start));
    }

private:
    const Program& program_;
    std::span<const double* const> inputs_;
    double* out_;
    bool streaming_;
};

// On a thread alone, the blocks that one pass of a compiled loop evaluates. Each return
// from the loop drains the loads that it keeps in flight: about 60-80 ns a block where
// the data streams from the last-level cache, 4-5% of a > 0.5 ? a : -a on 10^6
// elements. A compiled loop calls no C library, so a pass takes at most a few
// milliseconds, and the stop check between passes keeps its interval.
constexpr std::int64_t BLOCKS_PER_PASS = 16;

// One call's evaluation as a pool task.
struct Evaluation {
    const BlockWork& work;
    std::int64_t n;
    std::int64_t block_size;  // EVAL_BLOCK_SIZE, or less to give each thread a block
    FirstFailure& failure;

    static void run_block(const void* context, std::int64_t block) {
        const auto& e = *static_cast<const Evaluation*>(context);
        e.failure.run_recording(block, [&] { e.work.evaluate(block * e.block_size, e.count_of(block)); });
    }

    // The blocks [pass * BLOCKS_PER_PASS, ...) up to BLOCKS_PER_PASS of them: in one pass
    // of the compiled loop where the work can, else, or when the loop hands them back,
    // block by block, so that a failure is still that of its block.
    static void run_pass(const void* context, std::int64_t pass) {
        const auto& e = *static_cast<const Evaluation*>(context);
        const std::int64_t first = pass * BLOCKS_PER_PASS;
        if (e.failure.precedes(first)) return;
        const std::int64_t end = std::min(first + BLOCKS_PER_PASS, e.blocks());
        const std::int64_t start = first * e.block_size;
        const std::int64_t elements = std::min(end * e.block_size, e.n) - start;
        if (e.work.evaluate_at_once(start, static_cast<std::size_t>(elements))) return;
        for (std::int64_t block = first; block < end; ++block) run_block(context, block);
    }

    std::int64_t blocks() const { return (n + block_size - 1) / block_size; }

    std::size_t count_of(std::int64_t block) const {
        return static_cast<std::size_t>(std::min(block_size, n - block * block_size));
    }

    // After every claim: the error that one thread evaluating the call in blocks of
    // EVAL_BLOCK_SIZE, in order, reports, whatever block size this call used. That is
    // the error of the first of those grid blocks that fails, evaluated whole: the
    // column path reports the first instruction that fails in any of its lanes, the
    // element path its first failing element. Whether an element fails depends on that
    // element alone, so the first failing grid block holds the first failing element,
    // which lies in this call's first failing block; the grid blocks that overlap that
    // block (one or two) are evaluated again, in order, until one fails.
    void raise_first_failure() const {
        const std::int64_t block = failure.index();
        if (block == FirstFailure::NONE) return;
        if (block_size == EVAL_BLOCK_SIZE || failure.allocation()) failure.raise();
        const std::int64_t first = block * block_size;
        const std::int64_t last = first + static_cast<std::int64_t>(count_of(block)) - 1;
        for (std::int64_t grid = first / EVAL_BLOCK_SIZE; grid <= last / EVAL_BLOCK_SIZE; ++grid) {
            const std::int64_t start = grid * EVAL_BLOCK_SIZE;
            try {
                work.evaluate_again(start, static_cast<std::size_t>(std::min(EVAL_BLOCK_SIZE, n - start)));
            } catch (const std::bad_alloc&) {
                throw;
            } catch (const std::exception& error) {
                throw std::runtime_error(error.what());
            }
        }
        throw std::runtime_error(failure.message());  // the failing block's own error, should the grid not fail again
    }
};

// A built-in's column at the process's tier (the ns_per_element column of builtins.def):
// a C library function whose vector kernel is off, as at the baseline, runs the C
// library per element, at its baseline cost.
double call_cost_ns(BuiltinFunction id) {
    const ElementCost& cost = BUILTIN_COSTS[static_cast<std::size_t>(id)];
    if (calls_c_library(id) && !vecmath::column_runs_kernel(id)) return cost.baseline;
    switch (simd::active_tier()) {
#define ZELVAR_EACH_TIER(name) \
    case simd::Tier::name: return cost.name;
#include "simd/each_tier.inc"
#undef ZELVAR_EACH_TIER
    }
    __builtin_unreachable();
}

// Estimated cost of one instruction for one element on one thread, in nanoseconds,
// from the block loops measured on 4096 elements: a column operation runs four lanes
// at a time, the integer codes convert every operand, % calls the C library's fmod
// element by element, and a call costs its function's column. The work of each code is
// its row's in the instruction table.
double instruction_cost_ns(const Instruction& in) {
    constexpr double COLUMN_OPERATION_NS = 0.5;
    constexpr double INTEGER_OPERATION_NS = 1.5;
    constexpr double LIBRARY_CALL_NS = 20.0;
    switch (OPCODE_WORK[in.op]) {
        case ElementWork::Free: return 0.0;
        case ElementWork::Column: return COLUMN_OPERATION_NS;
        case ElementWork::Integer: return INTEGER_OPERATION_NS;
        case ElementWork::Library: return LIBRARY_CALL_NS;
        case ElementWork::Function: return call_cost_ns(call_function(in.operand));
    }
    __builtin_unreachable();
}

// Estimated cost of one element of a program that runs as a compiled loop, on one
// thread, in nanoseconds. Such a loop keeps its stack in registers, so its time is that
// of the columns it reads and the one it writes, which the choice of threads meets at
// the sizes where it matters, with the columns in the caches: at 10^4 elements on one
// thread, programs of one to four columns and up to seven instructions took 0.1 to 0.2
// ns an element at AVX2 and at AVX-512 alike. The interpreter's costs would count a
// pass over a column for each instruction, and gave 10^4 elements of (a < b) & (b < c)
// ten threads, three times slower than one.
double compiled_loop_element_cost_ns(const Program& program) {
    constexpr double COLUMN_NS = 0.04;
    constexpr double INSTRUCTION_NS = 0.01;
    const auto columns = static_cast<double>(program.variable_names.size() + 1);
    return COLUMN_NS * columns + INSTRUCTION_NS * static_cast<double>(program.code.size());
}

// Estimated cost of one element of the program on one thread, in nanoseconds. A program
// with jumps also pays for its lane masks on every instruction.
double element_cost_ns(const Program& program) {
    constexpr double LANE_MASK_NS = 0.4;
    if (program.compiled_loop != nullptr) return compiled_loop_element_cost_ns(program);
    double cost = 0.0;
    for (const Instruction& in : program.code) cost += instruction_cost_ns(in);
    return program.shape.has_jumps ? cost + LANE_MASK_NS * static_cast<double>(program.code.size()) : cost;
}

// Threads worth running a call on: each should get at least MIN_THREAD_WORK_NS of work,
// about one block evaluation. The caller never waits for a helper that has not arrived,
// so a helper that wakes too late costs only its own wake-up; one that is already
// looking for work joins within a microsecond.
int threads_for(const Program& program, std::int64_t n, double extra_cost_ns, int thread_limit) {
    constexpr double MIN_THREAD_WORK_NS = 2'500.0;
    const double work_ns = (element_cost_ns(program) + extra_cost_ns) * static_cast<double>(n);
    return static_cast<int>(std::clamp(work_ns / MIN_THREAD_WORK_NS, 1.0, static_cast<double>(thread_limit)));
}

// The block size that gives every thread the same whole number of blocks, the fewest
// of at most EVAL_BLOCK_SIZE elements: each thread owns a fixed share of the blocks, so
// a thread with one block more than the others would set the call's time (10^5
// elements in blocks of 4096 on 15 threads: 25 blocks, two for some, one for others).
// Never below MIN_BLOCK_SIZE, under which the per-block dispatch would outweigh the
// work; the call then has fewer blocks than threads. A thread alone keeps whole blocks.
std::int64_t block_size_for(std::int64_t n, int threads) {
    constexpr std::int64_t MIN_BLOCK_SIZE = 1024;
    if (threads == 1) return EVAL_BLOCK_SIZE;
    const std::int64_t even_share = (n + threads - 1) / threads;
    const std::int64_t blocks_per_thread = (even_share + EVAL_BLOCK_SIZE - 1) / EVAL_BLOCK_SIZE;
    const std::int64_t blocks = threads * blocks_per_thread;
    return std::clamp((n + blocks - 1) / blocks, MIN_BLOCK_SIZE, EVAL_BLOCK_SIZE);
}

}  // namespace

int call_thread_limit() { return std::max(1, std::min(omp_get_max_threads(), omp_get_thread_limit())); }

// Found at first use without a lock, which a fork could leave held: threads that race
// it find and store the same count.
std::int64_t streaming_min_elements() {
    static std::atomic<std::int64_t> elements{0};
    std::int64_t found = elements.load(std::memory_order_relaxed);
    if (found == 0) [[unlikely]] {
        found = last_level_cache_elements();
        elements.store(found, std::memory_order_relaxed);
    }
    return found;
}

void evaluate_in_blocks(const Program& program, std::int64_t n, const BlockWork& work, double extra_cost_ns,
                        StopCheck stop) {
    const MaskedFloatingPointExceptions masked;
    FirstFailure failure;
    if (n < PARALLEL_MIN_ELEMENTS) {
        const Evaluation evaluation{work, n, EVAL_BLOCK_SIZE, failure};
        for (std::int64_t block = 0; block < evaluation.blocks(); ++block) Evaluation::run_block(&evaluation, block);
        evaluation.raise_first_failure();
        return;
    }
    const int thread_limit = call_thread_limit();
    const int threads = threads_for(program, n, extra_cost_ns, thread_limit);
    const Evaluation evaluation{work, n, block_size_for(n, threads), failure};
    const std::int64_t blocks = evaluation.blocks();
    const int helpers = static_cast<int>(std::min<std::int64_t>(threads, blocks)) - 1;
    if (helpers == 0 && program.compiled_loop != nullptr) {
        const std::int64_t passes = (blocks + BLOCKS_PER_PASS - 1) / BLOCKS_PER_PASS;
        WorkerPool::process().run(passes, 0, BlockTask{&Evaluation::run_pass, &evaluation}, stop);
    } else {
        WorkerPool::process().run(blocks, helpers, BlockTask{&Evaluation::run_block, &evaluation}, stop);
    }
    evaluation.raise_first_failure();
}

int threads_worth(const Program& program, std::int64_t n, double extra_cost_ns) {
    return n < PARALLEL_MIN_ELEMENTS ? 1 : threads_for(program, n, extra_cost_ns, call_thread_limit());
}

void evaluate_parallel(const Program& program, std::int64_t n, std::span<const double* const> inputs, double* out,
                       StopCheck stop) {
    const FlatBlocks work(program, inputs, out, n >= streaming_min_elements());
    evaluate_in_blocks(program, n, work, 0.0, stop);
}

}  // namespace vorpex
