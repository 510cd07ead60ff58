// SPDX-License-Identifier: BSD-3-Clause
// The self-checks that switch the vector kernels on, their probe sets, and the column
// entry points of vecmath.hpp. Built without FMA, like the rest of the engine.
#include "switches.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "c_library.hpp"
#include "program/default_floating_point.hpp"
#include "program/floating_point_control.hpp"
#include "split_mix.hpp"
#include "vecmath.hpp"

namespace vorpex::vecmath {
namespace {

constexpr int RANDOM_BIT_PATTERNS = 512;  // sin and cos of most take the slow multi-word reduction
constexpr int RANDOM_VALUES = 3072;

void add_specials(std::vector<double>& out) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    for (double v : {0.0, -0.0, 1.0, -1.0, 0.5, 2.0, inf, -inf, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
                     std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(), 709.78, -745.1, 512.0,
                     0x1p-54, 0x1.fffffffffffffp-55, 0.9375, 1.064697265625, 3.141592653589793, 1.5707963267948966})
        out.push_back(v);
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// The kernels reproduce the C library in the default mode (round to nearest, no
// flushing); some of its functions force that mode themselves, so under another one
// kernel and library would differ.
using floating_point::in_default_mode;

}  // namespace

std::vector<double> unary_probes(double typical_magnitude, bool positive_only) {
    std::vector<double> out;
    add_specials(out);
    // Every third exponent within 2^+-64, every 21st beyond: sin, cos and tan of the
    // large ones take the C library's multi-word reduction, twice per probe.
    for (int e = -1074; e <= 1023; e += (e >= -64 && e <= 64) ? 3 : 21) {
        const double p = std::ldexp(1.0, e);
        for (double v : {p, std::nextafter(p, 0.0), std::nextafter(p, 2 * p)}) {
            out.push_back(v);
            if (!positive_only) out.push_back(-v);
        }
    }
    SplitMix64 random{0x5EED0F7E57};
    for (int i = 0; i < RANDOM_BIT_PATTERNS; ++i) out.push_back(std::bit_cast<double>(random.next()));
    for (int i = 0; i < RANDOM_VALUES; ++i) {
        const double u = random.unit();
        out.push_back(positive_only ? u * typical_magnitude : (2 * u - 1) * typical_magnitude);
    }
    return out;
}

BinaryProbes pow_probes() {
    BinaryProbes p;
    SplitMix64 random{0x90F0BE5};
    const std::vector<double> bases = unary_probes(100.0, true);
    for (double x : bases) {
        p.x.push_back(x);
        p.y.push_back((2 * random.unit() - 1) * 10.0);
    }
    for (double y : {0.0, -0.0, 1.0, -1.0, 2.0, 2.5, 0.5, -0.5, 3.0, 1e300, -1e300, 0x1p-66,
                     std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        for (double x : {-2.0, -1.0, -0.0, 0.0, 0.25, 1.0, 3.0, 1e300, std::numeric_limits<double>::infinity()}) {
            p.x.push_back(x);
            p.y.push_back(y);
        }
    }
    for (int i = 0; i < 512; ++i) {
        p.x.push_back(std::bit_cast<double>(random.next()));
        p.y.push_back(std::bit_cast<double>(random.next()));
    }
    return p;
}

bool agrees_on_probes(UnaryKernel kernel, UnaryReference reference, const std::vector<double>& probes) {
    if (kernel == nullptr) return false;
    const DefaultFloatingPointEnvironment environment;
    std::vector<double> got(probes.size());
    kernel(got.data(), probes.data(), probes.size());
    for (std::size_t i = 0; i < probes.size(); ++i)
        if (!same_bits(got[i], reference(probes[i]))) return false;
    return true;
}

bool agrees_on_probes(BinaryKernel kernel, BinaryReference reference, const BinaryProbes& probes) {
    if (kernel == nullptr) return false;
    const DefaultFloatingPointEnvironment environment;
    std::vector<double> got(probes.x.size());
    kernel(got.data(), probes.x.data(), probes.y.data(), probes.x.size());
    for (std::size_t i = 0; i < probes.x.size(); ++i)
        if (!same_bits(got[i], reference(probes.x[i], probes.y[i]))) return false;
    return true;
}

SelfCheckOutcome::State SelfCheckOutcome::record(bool passed) const {
    const State state = passed ? State::Passed : State::Failed;
    state_.store(state, std::memory_order_relaxed);
    return state;
}

const TierKernels& kernels_of(simd::Tier tier) {
    switch (tier) {
#define ZELVAR_EACH_TIER(name) \
    case simd::Tier::name: return tier_##name::vecmath::KERNELS;
#include "simd/each_tier.inc"
#undef ZELVAR_EACH_TIER
    }
    __builtin_unreachable();
}

UnaryKernel UnarySwitch::kernel() const {
    return column_ == nullptr ? fixed_ : kernels_of(simd::active_tier()).*column_;
}

BinaryKernel BinarySwitch::kernel() const {
    return column_ == nullptr ? fixed_ : kernels_of(simd::active_tier()).*column_;
}

// The probes are made in the check's environment too: some are rounded products, and
// making the subnormal ones raises underflow.
bool UnarySwitch::self_check() const {
    const DefaultFloatingPointEnvironment environment;
    return agrees_on_probes(kernel(), reference_, make_probes_());
}

bool BinarySwitch::self_check() const {
    const DefaultFloatingPointEnvironment environment;
    return agrees_on_probes(kernel(), reference_, make_probes_());
}

bool UnarySwitch::runs_kernel() const { return on() && in_default_mode(); }

bool BinarySwitch::runs_kernel() const { return on() && in_default_mode(); }

void UnarySwitch::run(double* dst, const double* x, std::size_t n) const {
    if (runs_kernel()) return kernel()(dst, x, n);
    for (std::size_t i = 0; i < n; ++i) dst[i] = reference_(x[i]);
}

void BinarySwitch::run(double* dst, const double* x, const double* y, std::size_t n) const {
    if (runs_kernel()) return kernel()(dst, x, y, n);
    for (std::size_t i = 0; i < n; ++i) dst[i] = reference_(x[i], y[i]);
}

namespace {

#define UNARY_FUNCTION(name, probes, lanes) \
    constinit const UnarySwitch name##_switch_object(&TierKernels::name##_column, c_##name, [] { return probes; });
#define BINARY_FUNCTION(name, probes, lanes) \
    constinit const BinarySwitch name##_switch_object(&TierKernels::name##_column, c_##name, [] { return probes; });
#include "functions.def"
#undef UNARY_FUNCTION
#undef BINARY_FUNCTION

}  // namespace

#define UNARY_FUNCTION(name, probes, lanes)                             \
    const UnarySwitch& name##_switch() { return name##_switch_object; } \
    void name##_column(double* dst, const double* x, std::size_t n) {   \
        name##_switch_object.run(dst, x, n);                            \
    }
#define BINARY_FUNCTION(name, probes, lanes)                                           \
    const BinarySwitch& name##_switch() { return name##_switch_object; }               \
    void name##_column(double* dst, const double* x, const double* y, std::size_t n) { \
        name##_switch_object.run(dst, x, y, n);                                        \
    }
#include "functions.def"
#undef UNARY_FUNCTION
#undef BINARY_FUNCTION

// A row whose name is no LIBRARY row of builtins.def fails to compile here, as a LIBRARY
// row without a row of functions.def does in call_column (engine/interp).
bool column_runs_kernel(BuiltinFunction id) {
#define UNARY_FUNCTION(name, probes, lanes) \
    if (id == library_function::name) return name##_switch_object.runs_kernel();
#define BINARY_FUNCTION UNARY_FUNCTION
#include "functions.def"
#undef UNARY_FUNCTION
#undef BINARY_FUNCTION
    return false;
}

std::vector<KernelStatus> kernel_statuses() {
    return {
#define UNARY_FUNCTION(name, probes, lanes) \
    {#name, kernels_of(simd::active_tier()).name##_lanes, name##_switch_object.on()},
#define BINARY_FUNCTION UNARY_FUNCTION
#include "functions.def"
#undef UNARY_FUNCTION
#undef BINARY_FUNCTION
    };
}

}  // namespace vorpex::vecmath
