#include "parallel_evaluation.hpp"

#include <immintrin.h>
#include <omp.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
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

// dst[0..n) = src[0..n), the aligned middle with non-temporal stores. The fence makes
// them visible in order like ordinary stores before the block counts as written.
void stream_copy(double* dst, const double* src, std::size_t n) {
    std::size_t i = 0;
    for (; i < n && reinterpret_cast<std::uintptr_t>(dst + i) % 32 != 0; ++i) dst[i] = src[i];
    for (; i + 4 <= n; i += 4) _mm256_stream_pd(dst + i, _mm256_loadu_pd(src + i));
    for (; i < n; ++i) dst[i] = src[i];
    _mm_sfence();
}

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
                    std::int64_t block, bool streaming) {
    const std::size_t k = inputs.size();
    if (column_scratch.size() < k) column_scratch.resize(k);
    const std::int64_t start = block * EVAL_BLOCK_SIZE;
    const auto count = static_cast<std::size_t>(std::min(EVAL_BLOCK_SIZE, n - start));
    for (std::size_t j = 0; j < k; ++j) column_scratch[j] = inputs[j] + start;
    const double* const* columns = k > 0 ? column_scratch.data() : nullptr;
    if (!streaming) {
        BlockInterpreter::run(program, count, out + start, columns);
        return;
    }
    if (staging_column.size() < count) staging_column.resize(EVAL_BLOCK_SIZE);
    BlockInterpreter::run(program, count, staging_column.data(), columns);
    stream_copy(out + start, staging_column.data(), count);
}

}  // namespace

std::int64_t streaming_min_elements() {
    static const std::int64_t elements = last_level_cache_elements();
    return elements;
}

void evaluate_parallel(const Program& program, std::int64_t n, std::span<const double* const> inputs, double* out) {
    const std::int64_t blocks = (n + EVAL_BLOCK_SIZE - 1) / EVAL_BLOCK_SIZE;
    const bool streaming = n >= streaming_min_elements();
    if (n < PARALLEL_MIN_ELEMENTS || forked_after_team.load(std::memory_order_relaxed)) {
        // A team of one is the calling thread itself: it runs every block in order, and
        // an error simply propagates.
        for (std::int64_t block = 0; block < blocks; ++block) evaluate_block(program, n, inputs, out, block, streaming);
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
                evaluate_block(program, n, inputs, out, block, streaming);
        } catch (...) {
            error.record(std::current_exception());
        }
    }
    error.rethrow();
}

}  // namespace vorpex
