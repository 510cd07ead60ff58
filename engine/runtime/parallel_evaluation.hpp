// Fills the result of one query: the elements are cut into blocks of EVAL_BLOCK_SIZE
// (a little less where that gives every thread the same number of blocks), and the
// calling thread and as many helpers of the worker pool as the work keeps busy (none
// below PARALLEL_MIN_ELEMENTS) each take a contiguous share of them, and then the
// blocks the others have not claimed, and run the block interpreter on each. Knows
// nothing of Python: the caller releases the interpreter lock around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "program/program.hpp"
#include "worker_pool.hpp"

namespace vorpex {

// Elements per block handed to the block interpreter; bounds its scratch buffer.
inline constexpr std::int64_t EVAL_BLOCK_SIZE = 4096;

// From this element count on helpers may join the calling thread. Twice the block
// size, so a parallel evaluation always has at least two blocks.
inline constexpr std::int64_t PARALLEL_MIN_ELEMENTS = 8192;

// The threads a call from this thread may use: its OpenMP settings (OMP_NUM_THREADS,
// omp_set_num_threads as threadpoolctl calls it, OMP_THREAD_LIMIT).
int call_thread_limit();

// From this element count on, a result is larger than the last-level cache and is
// written with non-temporal stores, bypassing the cache.
std::int64_t streaming_min_elements();

// How one call's elements are evaluated, block by block: the part of a call that knows
// where its inputs and result lie. Both functions may run on any thread of the call, on
// disjoint ranges at the same time, and throw the block interpreter's errors.
class BlockWork {
public:
    // Evaluates the elements [start, start + count) into the call's result.
    virtual void evaluate(std::int64_t start, std::size_t count) const = 0;
    // Evaluates them again after a failure, to find which error the call reports; the
    // values are not needed, and where they go must leave the result as a caller of
    // this call may see it.
    virtual void evaluate_again(std::int64_t start, std::size_t count) const = 0;
    // Evaluates the elements [start, start + count) of consecutive blocks in one pass
    // of the program's compiled loop, where the work can; false otherwise, or when the
    // loop hands the elements back, and evaluate then runs them block by block.
    virtual bool evaluate_at_once(std::int64_t, std::size_t) const { return false; }

protected:
    ~BlockWork() = default;
};

// Runs work over the elements [0, n) of a call of program, in blocks of at most
// EVAL_BLOCK_SIZE. At most call_thread_limit() threads evaluate, the caller among them
// and never kept waiting by other calls; how many is estimated from the program's cost
// per element, plus
// extra_cost_ns per element for work's own reading and writing. Every thread evaluates
// in the caller's rounding and flush modes with all floating-point exceptions masked;
// the caller's environment, flags included, is as it was on return. An evaluation
// error is thrown here once no block is in progress: the error of the first failing
// element in element order, the same on every thread count. A true answer of stop
// (asked on the calling thread between its blocks) ends the call with CallStopped.
void evaluate_in_blocks(const Program& program, std::int64_t n, const BlockWork& work, double extra_cost_ns,
                        StopCheck stop = {});

// The threads worth running n elements of program on, for work of its own with
// extra_cost_ns per element: 1 below PARALLEL_MIN_ELEMENTS, at most call_thread_limit().
int threads_worth(const Program& program, std::int64_t n, double extra_cost_ns);

// Writes out[0..n) with the program's value for every element; inputs[j] holds the
// n values of slot j. Threads, modes and errors as for evaluate_in_blocks. out is a
// fresh result: after an error it holds unspecified values.
void evaluate_parallel(const Program& program, std::int64_t n, std::span<const double* const> inputs, double* out,
                       StopCheck stop = {});

}  // namespace vorpex
