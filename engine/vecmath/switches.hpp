// SPDX-License-Identifier: BSD-3-Clause
// The switch of each vector kernel: at its first use it runs the kernel of the process's
// tier and the loaded C library over a fixed probe set, and stays on only if every result
// is equal bit for bit. Otherwise (another C library, the baseline tier, which has no
// kernels) the function stays on per-element C library calls for the rest of the
// process. A thread whose SSE mode is not the default (another rounding mode,
// flush-to-zero) gets per-element calls while it is so.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels.hpp"

namespace vorpex::vecmath {

using UnaryReference = double (*)(double);
using BinaryReference = double (*)(double, double);

// The fixed probe inputs of a one-argument function: special values, powers of two and
// their neighbours, random bit patterns, and random values within +-typical_magnitude
// (of both signs, or positive only). About 4400, the same in every process when made
// in the default floating-point environment, as the switches make them.
std::vector<double> unary_probes(double typical_magnitude, bool positive_only);

// Probe pairs of pow: specials and integers as exponents, bases over a wide range.
struct BinaryProbes {
    std::vector<double> x, y;
};
BinaryProbes pow_probes();

// Whether kernel gives reference's bits on every probe; false for no kernel.
// Both run with every floating-point exception masked, in round to nearest without
// flush-to-zero or denormals-are-zero, whatever the calling thread's environment; that
// environment, its exception masks and flags included, is the same afterwards.
bool agrees_on_probes(UnaryKernel kernel, UnaryReference reference, const std::vector<double>& probes);
bool agrees_on_probes(BinaryKernel kernel, BinaryReference reference, const BinaryProbes& probes);

// A self-check's outcome, undecided until the first question. Nothing ever waits for a
// decision: each thread that finds it undecided runs the check itself and records what
// it found. The check is deterministic, so racing threads record the same outcome, and a
// child of fork whose parent was in the middle of a decision simply decides again.
class SelfCheckOutcome {
  public:
    // Whether the check passed; the first question (per thread that races it) runs
    // check(), every later one costs one load.
    template <class Check>
    bool passed(Check check) const {
        State state = state_.load(std::memory_order_relaxed);
        if (state == State::Undecided) [[unlikely]] state = record(check());
        return state == State::Passed;
    }

  private:
    enum class State : std::uint8_t { Undecided, Passed, Failed };
    // The outcome is the only thing published, so relaxed ordering suffices.
    State record(bool passed) const;
    mutable std::atomic<State> state_{State::Undecided};
};

// A function's switch: its kernel, its C library reference and how to make its probes.
// Constant-initialised, so the process's switches need no guarded static; a fresh one
// decides at its first on() or run().
class UnarySwitch {
  public:
    using MakeProbes = std::vector<double> (*)();
    // A switch of one kernel.
    constexpr UnarySwitch(UnaryKernel kernel, UnaryReference reference, MakeProbes make_probes)
        : fixed_(kernel), reference_(reference), make_probes_(make_probes) {}
    // A switch of the kernel that a column of TierKernels names at the process's tier.
    constexpr UnarySwitch(UnaryKernel TierKernels::*column, UnaryReference reference, MakeProbes make_probes)
        : column_(column), reference_(reference), make_probes_(make_probes) {}
    bool on() const {
        return outcome_.passed([this] { return self_check(); });
    }
    // Whether run() takes the kernel on this thread: it passed, and the thread computes
    // in the default floating-point mode, the kernel's only one.
    bool runs_kernel() const;
    void run(double* dst, const double* x, std::size_t n) const;

  private:
    [[gnu::cold, gnu::noinline]] bool self_check() const;

    UnaryKernel kernel() const;

    UnaryKernel fixed_ = nullptr;
    UnaryKernel TierKernels::*column_ = nullptr;
    UnaryReference reference_;
    MakeProbes make_probes_;
    SelfCheckOutcome outcome_;
};

class BinarySwitch {
  public:
    using MakeProbes = BinaryProbes (*)();
    // A switch of one kernel.
    constexpr BinarySwitch(BinaryKernel kernel, BinaryReference reference, MakeProbes make_probes)
        : fixed_(kernel), reference_(reference), make_probes_(make_probes) {}
    // A switch of the kernel that a column of TierKernels names at the process's tier.
    constexpr BinarySwitch(BinaryKernel TierKernels::*column, BinaryReference reference, MakeProbes make_probes)
        : column_(column), reference_(reference), make_probes_(make_probes) {}
    bool on() const {
        return outcome_.passed([this] { return self_check(); });
    }
    // Whether run() takes the kernel on this thread: it passed, and the thread computes
    // in the default floating-point mode, the kernel's only one.
    bool runs_kernel() const;
    void run(double* dst, const double* x, const double* y, std::size_t n) const;

  private:
    [[gnu::cold, gnu::noinline]] bool self_check() const;

    BinaryKernel kernel() const;

    BinaryKernel fixed_ = nullptr;
    BinaryKernel TierKernels::*column_ = nullptr;
    BinaryReference reference_;
    MakeProbes make_probes_;
    SelfCheckOutcome outcome_;
};

// A function of functions.def as its column runs it at the process's tier: the width of
// its kernel, 0 where the tier has none and the column calls the C library per element,
// and whether that kernel passed its self-check, which this decides if it is undecided
// (false without a kernel).
struct KernelStatus {
    const char* function;
    std::size_t lanes;
    bool self_check_passed;
};
std::vector<KernelStatus> kernel_statuses();

// The process's switches, exp_switch() to acos_switch(), each decided at its first use.
#define UNARY_FUNCTION(name, probes, lanes) const UnarySwitch& name##_switch();
#define BINARY_FUNCTION(name, probes, lanes) const BinarySwitch& name##_switch();
#include "functions.def"
#undef UNARY_FUNCTION
#undef BINARY_FUNCTION

}  // namespace vorpex::vecmath
