// Last stage: running a compiled Program. The scalar interpreter evaluates one
// element on a stack of doubles; the block interpreter evaluates a block of elements
// over whole columns, programs with jumps under per-element lane masks, and gives the
// scalar interpreter's results for them. Both throw "Division by zero" / "Modulo by
// zero" on a zero divisor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../program/program.hpp"

namespace vorpex {

struct ScalarInterpreter {
    // The expression's value when slot k holds values[k]. Threaded dispatch over a
    // stack of MAX_STACK_VALUES doubles in this call's frame; the program is trusted.
    static double run(const Program& program, const double* values);
};

// What a block that fails may leave in its out: its values are never read, so a fresh
// result or a scratch column may hold anything, while a caller's own array keeps what it
// held. A compiled loop that can meet a zero divisor writes out directly only when
// anything may be left there; otherwise it writes a scratch column first and copies it.
enum class FailedBlockOut : std::uint8_t {
    Unwritten,    // out is left as it was
    Unspecified,  // out may hold any values
};

struct BlockInterpreter {
    // Writes out[0..count) for the elements whose slot k values are columns[k][0..count).
    // count >= 1; columns may be null when the program has no slots. A program with a
    // compiled loop (Program::compiled_loop) runs it, with the same values and errors,
    // and hands the block to the paths below when the loop hands it back. The column paths
    // keep a per-thread scratch buffer of count * program.shape.stack_depth doubles
    // (grown to the largest a call needed, never shrunk, never zero-filled). A straight-line program fails before writing anything when a
    // divisor column holds a zero; a program with jumps that reaches a zero divisor is
    // re-run element by element (a per-thread buffer of one value per slot), which
    // throws the first failing element's error with the elements before it written.
    // With FailedBlockOut::Unspecified, a failing block may leave any values in out.
    static void run(const Program& program, std::size_t count, double* out, const double* const* columns,
                    FailedBlockOut failed = FailedBlockOut::Unwritten);

    // Writes out[0..count) with one pass of the program's compiled loop, for any count;
    // false, with out[0..count) unspecified, when the program has none or the loop hands
    // the elements back (run then gives their values or their error).
    static bool run_compiled_loop(const Program& program, std::size_t count, double* out,
                                  const double* const* columns);
};

// Doubles held by the calling thread's column scratch buffer (for tests).
std::size_t scratch_capacity_of_this_thread();

}  // namespace vorpex
