// Fills the result of one query: the elements are cut into blocks of EVAL_BLOCK_SIZE,
// and the threads of one OpenMP team (the calling thread alone below
// PARALLEL_MIN_ELEMENTS) claim them one at a time and run the block interpreter on each.
// Knows nothing of Python: the caller releases the interpreter lock around it.
#pragma once

#include <cstdint>
#include <span>

#include "program/program.hpp"

namespace vorpex {

// Elements per block handed to the block interpreter; bounds its scratch buffer.
inline constexpr std::int64_t EVAL_BLOCK_SIZE = 4096;

// From this element count on the team has the OpenMP default size. Twice the block
// size, so a parallel evaluation always has at least two blocks.
inline constexpr std::int64_t PARALLEL_MIN_ELEMENTS = 8192;

// From this element count on, a result is larger than the last-level cache and is
// written with non-temporal stores, bypassing the cache.
std::int64_t streaming_min_elements();

// Writes out[0..n) with the program's value for every element; inputs[j] holds the
// n values of slot j. The first evaluation error of any thread is rethrown here,
// after every thread has stopped; once it is known, no thread starts another block.
void evaluate_parallel(const Program& program, std::int64_t n, std::span<const double* const> inputs, double* out);

}  // namespace vorpex
