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

// Hands out the blocks one at a time, in order, to whichever thread asks next. A thread
// that starts late or loses its core for a while (common on shared and virtual
// machines) then holds up only the block in its hands, where a fixed share per thread
// would keep the whole team waiting for the rest of that share.
class BlockDispenser {
public:
    explicit BlockDispenser(std::int64_t blocks) : blocks_(blocks) {}

    // The next unclaimed block, or -1 once every block is claimed.
    std::int64_t claim() {
        const std::int64_t block = next_.fetch_add(1, std::memory_order_relaxed);
        return block < blocks_ ? block : -1;
    }

private:
    const std::int64_t blocks_;
    std::atomic<std::int64_t> next_{0};
};

void evaluate_block(const Program& program, std::int64_t n, std::span<const double* const> inputs, double* out,
                    std::int64_t block) {
    const std::size_t k = inputs.size();
    if (column_scratch.size() < k) column_scratch.resize(k);
    const std::int64_t start = block * EVAL_BLOCK_SIZE;
    const std::int64_t count = std::min(EVAL_BLOCK_SIZE, n - start);
    for (std::size_t j = 0; j < k; ++j) column_scratch[j] = inputs[j] + start;
    BlockInterpreter::run(program, static_cast<std::size_t>(count), out + start,
                          k > 0 ? column_scratch.data() : nullptr);
}

}  // namespace

void evaluate_parallel(const Program& program, std::int64_t n, std::span<const double* const> inputs, double* out) {
    const std::int64_t blocks = (n + EVAL_BLOCK_SIZE - 1) / EVAL_BLOCK_SIZE;
    if (n < PARALLEL_MIN_ELEMENTS || forked_after_team.load(std::memory_order_relaxed)) {
        // A team of one is the calling thread itself: it runs every block in order, and
        // an error simply propagates.
        for (std::int64_t block = 0; block < blocks; ++block) evaluate_block(program, n, inputs, out, block);
        return;
    }
    team_started.store(true, std::memory_order_relaxed);
    // A team larger than the block count would only wake threads that have no block.
    const int team = static_cast<int>(std::min<std::int64_t>(omp_get_max_threads(), blocks));
    BlockDispenser dispenser(blocks);
    FirstError error;
#pragma omp parallel num_threads(team)
    {
        // No exception may leave the region: each thread records its error instead, and
        // once one is known the threads claim no further blocks.
        try {
            for (std::int64_t block = dispenser.claim(); block >= 0 && !error.known(); block = dispenser.claim())
                evaluate_block(program, n, inputs, out, block);
        } catch (...) {
            error.record(std::current_exception());
        }
    }
    error.rethrow();
}

}  // namespace vorpex
