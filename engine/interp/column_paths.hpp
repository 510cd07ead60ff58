// The entry points of the block interpreter's column paths, one set per processor tier
// (each compiled with its tier's instructions, in its tier's namespace), and the table
// through which the interpreter reaches the set of the tier the process runs at.
#pragma once

#include <cstddef>

#include "../program/program.hpp"
#include "simd/tier.hpp"

namespace vorpex {

// The calling thread's scratch buffer, grown to hold `depth` columns of n doubles
// (never shrunk, never initialised); returns its first column.
double* scratch_columns(std::size_t n, std::size_t depth);

// A column of n copies of value that the calling thread keeps filled for its later
// blocks, read-only; or nullptr, when n is beyond what is kept or every kept column is
// in use by the caller's block. in_use holds a bit for each kept column that the
// block's stack points to, which the call sets for the one it returns; a column in use
// is never refilled, so it stays valid for the whole block.
const double* constant_column(double value, std::size_t n, unsigned& in_use);

// Straight-line programs: throws the message of the first zero divisor before its
// instruction writes anything.
using StraightLinePath = void (*)(const Program& program, std::size_t n, double* out, const double* const* columns);
// Programs with jumps: returns false, leaving out unspecified, when a lane that reaches
// a division finds a zero divisor.
using BranchingPath = bool (*)(const Program& program, std::size_t n, double* out, const double* const* columns);

// Each tier's paths: wide for programs that do not call the C library, at the tier's
// full width; narrow, at 128 bits, for those that do.
#define ZELVAR_EACH_TIER(name)                                                                                      \
    namespace tier_##name {                                                                                         \
    void run_straight_line_wide(const Program& program, std::size_t n, double* out, const double* const* columns);   \
    void run_straight_line_narrow(const Program& program, std::size_t n, double* out, const double* const* columns); \
    bool run_branching_wide(const Program& program, std::size_t n, double* out, const double* const* columns);       \
    bool run_branching_narrow(const Program& program, std::size_t n, double* out, const double* const* columns);     \
    }
#include "simd/each_tier.inc"
#undef ZELVAR_EACH_TIER

struct ColumnPaths {
    StraightLinePath straight_line_wide;
    StraightLinePath straight_line_narrow;
    BranchingPath branching_wide;
    BranchingPath branching_narrow;
};

// The paths compiled for tier; run them only on a processor that has it.
ColumnPaths column_paths_of(simd::Tier tier);

}  // namespace vorpex
