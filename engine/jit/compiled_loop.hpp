// Straight-line programs compiled once to machine code, x86-64 only: one loop over a
// block that keeps the stack in vector registers, reads the input columns and writes
// the result column directly. At the AVX2 tier it runs sixteen elements an iteration,
// then four, then one at a time; at AVX-512, up to seven under a mask to the first
// column's next cache line, thirty-two an iteration, then eight, then the rest under a
// mask. Below AVX2 there are no compiled loops. The block interpreter stays the
// reference; a program the loop cannot take stays on it.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "../program/program.hpp"
#include "../simd/tier.hpp"
#include "code_arena.hpp"

namespace vorpex {

// Why a program stays on the interpreter, or Compiled.
enum class LoopRefusal : std::uint8_t {
    Compiled,
    BelowAvx2,      // the processor tier has no compiled loops
    HasJumps,       // the branching path decides what each element evaluates
    Interpreted,    // some code is left to the interpreter on purpose (its row says why)
    TooDeep,        // more stack values than the loop has registers for
};

std::string_view refusal_name(LoopRefusal refusal);

// What compiling the program for the tier would give, without compiling it.
LoopRefusal loop_refusal_of(const Program& program, simd::Tier tier);

class CompiledLoop {
public:
    // The program's loop for the process's tier (simd::active_tier()), or null when it
    // stays on the interpreter: refused, or without executable memory for it. The code
    // is assembled in ordinary memory, then copied into an arena that is never writable
    // (code_arena.hpp).
    static std::shared_ptr<const CompiledLoop> compile(const Program& program);
    // Likewise for a tier the processor runs, which need not be the process's: the tests
    // compare the tiers' loops in one process.
    static std::shared_ptr<const CompiledLoop> compile(const Program& program, simd::Tier tier);

    CompiledLoop(const CompiledLoop&) = delete;
    CompiledLoop& operator=(const CompiledLoop&) = delete;

    // Writes out[0..n) for the elements whose slot k values are columns[k][0..n), under
    // the calling thread's rounding and flush modes, with the interpreter's bits; any n,
    // 0 included, reading and writing nothing past the columns. Returns false, handing
    // the block back to the interpreter, when some element divides by a zero (the
    // interpreter reports the error) or meets &, | or ^ with an operand outside +-2^51;
    // out[0..n) is then unspecified.
    bool run(double* out, const double* const* columns, std::size_t n, const double* constants) const;

    // Whether some element can find a zero divisor: the code divides by something other
    // than a non-zero constant.
    bool can_fail() const { return can_fail_; }

    // The executable memory the loop holds.
    std::size_t code_bytes() const { return code_.bytes(); }

private:
    using Entry = std::uint32_t (*)(double* out, const double* const* columns, std::size_t n, const double* constants);

    CompiledLoop(PlacedCode code, bool can_fail) : code_(std::move(code)), can_fail_(can_fail) {}

    PlacedCode code_;
    bool can_fail_;
};

}  // namespace vorpex
