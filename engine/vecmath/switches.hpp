// The switch of each vector kernel: at its first use it runs the kernel and the loaded C
// library over a fixed probe set, and stays on only if every result is equal bit for bit.
// Otherwise (another C library, a processor without FMA) the function stays on per-element
// C library calls for the rest of the process. A thread whose SSE mode is not the default
// (another rounding mode, flush-to-zero) gets per-element calls while it is so.
#pragma once

#include <cstddef>
#include <vector>

#include "kernels.hpp"

namespace vorpex::vecmath {

using UnaryReference = double (*)(double);
using BinaryReference = double (*)(double, double);

// The fixed probe inputs of a one-argument function: special values, powers of two and
// their neighbours, random bit patterns, and random values within +-typical_magnitude
// (of both signs, or positive only). About 4400, the same in every process.
std::vector<double> unary_probes(double typical_magnitude, bool positive_only);

// Probe pairs of pow: specials and integers as exponents, bases over a wide range.
struct BinaryProbes {
    std::vector<double> x, y;
};
BinaryProbes pow_probes();

// Whether kernel gives reference's bits on every probe (and the processor has FMA), both
// run in the default SSE mode whatever the calling thread's.
bool agrees_on_probes(UnaryKernel kernel, UnaryReference reference, const std::vector<double>& probes);
bool agrees_on_probes(BinaryKernel kernel, BinaryReference reference, const BinaryProbes& probes);

// Decided once, at construction; construct as a function-local static, whose
// initialisation C++ makes thread-safe.
class UnarySwitch {
  public:
    UnarySwitch(UnaryKernel kernel, UnaryReference reference, const std::vector<double>& probes)
        : kernel_(kernel), reference_(reference), on_(agrees_on_probes(kernel, reference, probes)) {}
    bool on() const { return on_; }
    void run(double* dst, const double* x, std::size_t n) const;

  private:
    UnaryKernel kernel_;
    UnaryReference reference_;
    bool on_;
};

class BinarySwitch {
  public:
    BinarySwitch(BinaryKernel kernel, BinaryReference reference, const BinaryProbes& probes)
        : kernel_(kernel), reference_(reference), on_(agrees_on_probes(kernel, reference, probes)) {}
    bool on() const { return on_; }
    void run(double* dst, const double* x, const double* y, std::size_t n) const;

  private:
    BinaryKernel kernel_;
    BinaryReference reference_;
    bool on_;
};

// The process's switches, decided at their first call.
const UnarySwitch& exp_switch();
const UnarySwitch& log_switch();
const UnarySwitch& log10_switch();
const BinarySwitch& pow_switch();
const UnarySwitch& sin_switch();
const UnarySwitch& cos_switch();
const UnarySwitch& tan_switch();
const UnarySwitch& atan_switch();
const UnarySwitch& asin_switch();
const UnarySwitch& acos_switch();

}  // namespace vorpex::vecmath
