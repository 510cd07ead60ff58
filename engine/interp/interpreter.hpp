// Last stage: running a compiled Program. The scalar interpreter evaluates one
// element on a stack of doubles; the block interpreter evaluates a block of elements,
// over whole columns for straight-line programs or element by element for programs
// with jumps. Both throw "Division by zero" / "Modulo by zero" on a zero divisor.
#pragma once

#include <cstddef>

#include "../compiler/program.hpp"

namespace vorpex {

struct ScalarInterpreter {
    // The expression's value when slot k holds values[k]. Threaded dispatch over a
    // stack of MAX_STACK_VALUES doubles in this call's frame; the program is trusted.
    static double run(const Program& program, const double* values);
};

struct BlockInterpreter {
    // Writes out[0..count) for the elements whose slot k values are columns[k][0..count).
    // count >= 1; columns may be null when the program has no slots. The column path
    // keeps a per-thread scratch buffer of count * MAX_STACK_VALUES doubles (grown,
    // never shrunk); the element path a per-thread buffer of one value per slot.
    static void run(const Program& program, std::size_t count, double* out, const double* const* columns);
};

// Doubles held by the calling thread's column scratch buffer (for tests).
std::size_t scratch_capacity_of_this_thread();

}  // namespace vorpex
