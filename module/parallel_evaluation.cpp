#include "parallel_evaluation.hpp"

#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <vector>

#include "interp/interpreter.hpp"

namespace vorpex {

namespace {

// Fork guard. libgomp keeps each thread's pool of team threads across fork(), but only
// the forking thread survives in the child, so a team started there waits forever for
// threads that do not exist. A child forked after any team was started therefore runs
// every evaluation on the calling thread alone; the blocks are independent, so the
// values are the same.
std::atomic<bool> team_started{false};
std::atomic<bool> forked_after_team{false};

void mark_fork_child() {
    if (team_started.load(std::memory_order_relaxed)) forked_after_team.store(true, std::memory_order_relaxed);
}

[[maybe_unused]] const int fork_handler_registered = pthread_atfork(nullptr, nullptr, mark_fork_child);

// Per thread: inputs advanced to the current block; grown to the slot count, never shrunk.
thread_local std::vector<const double*> column_scratch;

// The first error raised in a team, kept until the region has ended.
class FirstError {
public:
    bool known() const { return known_.load(std::memory_order_relaxed); }

    void record(std::exception_ptr error) {
#pragma omp critical(zelvar_first_error)
        if (!error_) {
            error_ = std::move(error);
            known_.store(true, std::memory_order_relaxed);
        }
    }

    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::atomic<bool> known_{false};
    std::exception_ptr error_;
};

void evaluate_run(const Program& program, std::int64_t n, std::span<const double* const> inputs, double* out,
                  BlockRun run, const FirstError& error) {
    const std::size_t k = inputs.size();
    if (column_scratch.size() < k) column_scratch.resize(k);
    const double* const* columns = k > 0 ? column_scratch.data() : nullptr;
    for (std::int64_t b = run.first; b < run.first + run.count && !error.known(); ++b) {
        const std::int64_t start = b * EVAL_BLOCK_SIZE;
        const std::int64_t count = std::min(EVAL_BLOCK_SIZE, n - start);
        for (std::size_t j = 0; j < k; ++j) column_scratch[j] = inputs[j] + start;
        BlockInterpreter::run(program, static_cast<std::size_t>(count), out + start, columns);
    }
}

}  // namespace

BlockRun block_run(std::int64_t blocks, int threads, int thread) {
    const std::int64_t q = blocks / threads;
    const std::int64_t r = blocks % threads;
    if (thread < r) return BlockRun{thread * (q + 1), q + 1};
    return BlockRun{thread * q + r, q};
}

void evaluate_parallel(const Program& program, std::int64_t n, std::span<const double* const> inputs, double* out) {
    const std::int64_t blocks = (n + EVAL_BLOCK_SIZE - 1) / EVAL_BLOCK_SIZE;
    FirstError error;
    if (n < PARALLEL_MIN_ELEMENTS || forked_after_team.load(std::memory_order_relaxed)) {
        // A team of one is the calling thread itself: it runs every block, and an error
        // simply propagates.
        evaluate_run(program, n, inputs, out, BlockRun{0, blocks}, error);
        return;
    }
    team_started.store(true, std::memory_order_relaxed);
    // A team larger than the block count would only wake threads that have no block.
    const int team = static_cast<int>(std::min<std::int64_t>(omp_get_max_threads(), blocks));
#pragma omp parallel num_threads(team)
    {
        // No exception may leave the region: each thread records its error instead.
        try {
            const BlockRun run = block_run(blocks, omp_get_num_threads(), omp_get_thread_num());
            evaluate_run(program, n, inputs, out, run, error);
        } catch (...) {
            error.record(std::current_exception());
        }
    }
    error.rethrow();
}

}  // namespace vorpex
