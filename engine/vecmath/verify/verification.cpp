// SPDX-License-Identifier: BSD-3-Clause
// The input streams of the verification and the parallel comparison loop.
#include "verification.hpp"

#include <omp.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <iterator>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "../c_library.hpp"
#include "../kernels.hpp"
#include "../split_mix.hpp"
#include "../switches.hpp"

namespace vorpex::vecmath {
namespace {

// Inputs are made in chunks; chunk c of a stream draws from its own generator, seeded from
// the stream's seed and c, so any thread may make any chunk.
constexpr std::uint64_t CHUNK = 1 << 16;
constexpr std::size_t KEPT_DIFFERENCES = 8;

struct Random : SplitMix64 {
    double uniform(double lo, double hi) { return lo + (hi - lo) * unit(); }
    std::uint64_t below(std::uint64_t n) { return next() % n; }
    double any_bits() { return std::bit_cast<double>(next()); }
    // A random mantissa with an exponent uniform in [lo, hi]: every magnitude equally often.
    double log_uniform(int lo, int hi, bool positive_only) {
        const double m = 1.0 + unit();
        const double v = std::ldexp(m, lo + static_cast<int>(below(static_cast<std::uint64_t>(hi - lo + 1))));
        return positive_only || (next() & 1) ? v : -v;
    }
};

struct Range {
    double lo, hi;
};

// How one function's inputs are drawn. Each list may be empty except ranges.
struct InputRule {
    std::vector<Range> ranges;       // the ranges people use
    int log_lo, log_hi;              // exponents of the log-uniform inputs
    bool positive_only;              // log-uniform inputs positive only (log, pow's base)
    std::vector<double> thresholds;  // the library's named boundaries; neighbours added
    bool multiples_of_half_pi = false;
};

// A row of functions.def with its input rule: exactly one of unary and binary is set,
// and the reference of the same shape.
struct FunctionCase {
    const char* name;
    UnaryKernel (TierKernels::*unary)[WIDTHS_PER_TIER];  // a tier's kernels at its widths
    BinaryKernel (TierKernels::*binary)[WIDTHS_PER_TIER];
    double (*unary_reference)(double);
    double (*binary_reference)(double, double);
    InputRule inputs;
};

// The rows of functions.def, in its order, to name a row's input rule by.
enum class TableRow {
#define UNARY_FUNCTION(name, probes, lanes) name,
#define BINARY_FUNCTION(name, probes, lanes) name,
#include "../functions.def"
#undef UNARY_FUNCTION
#undef BINARY_FUNCTION
};

const std::vector<Range> SIN_COS_RANGES = {{-3.15, 3.15}, {-10, 10}, {-1000, 1000}, {-1e6, 1e6}, {-105414350, 105414350}};

// The bounds of sin's and cos's ranges, 2^-26 and 2^-27, 0.855469, 2.426265, 105414350,
// and the Taylor bound 0.126. The doubles nearest the multiples of pi/2, where the
// reduction cancels most, come with the structured inputs.
const std::vector<double> SIN_COS_THRESHOLDS = {0x1p-26, 0x1p-27, 0x1.b6p-1, 0x1.368fdp1, 0x1.921fbp26, 0.126};

// tan's range bounds 1.259e-8, 0.0608, 0.787, 25 and 1e8, and the points where its table
// row changes, (k + 16.5)/256.
std::vector<double> tan_thresholds() {
    std::vector<double> t = {0x1.b096cp-27, 0x1.f212dp-5, 0x1.92f1ap-1, 25.0, 1e8};
    for (int k = 0; k < 186; ++k) t.push_back((k + 16.5) / 256);
    return t;
}

// atan's range bounds 1.29e-8, 1/16, 1, 16 and 5.8e15, and the points where its table
// row changes, (k + 1/2)/256 and their reciprocals.
std::vector<double> atan_thresholds() {
    std::vector<double> t = {0x1.bb67ap-27, 0.0625, 1.0, 16.0, 0x1.49ff2p52};
    for (int k = 16; k < 256; ++k) {
        t.push_back((k + 0.5) / 256);
        t.push_back(256 / (k + 0.5));
    }
    return t;
}

// asin's and acos's range bounds 2^-26 (2^-55 for acos), 0.125, 0.25, 0.5, 0.75, 0.921875, 0.953125, 0.96875 and 1,
// and every boundary between its table's intervals.
std::vector<double> asin_thresholds() {
    std::vector<double> t = {0x1p-26, 0x1p-55, 0.125, 0.25, 0.5, 0.75, 0.921875, 0.953125, 0.96875, 1.0};
    for (int k = 0; k < 32; ++k) t.push_back(0.125 + k / 256.0);
    for (int k = 0; k < 64; ++k) t.push_back(0.25 + k / 256.0);
    for (int k = 0; k < 120; ++k) t.push_back(0.5 + k / 256.0);
    return t;
}

// The input rule of each row. The switch names every row and has no default, so that
// under -Werror=switch a row without its rule fails to compile, as does a rule for a
// function that has no row.
InputRule input_rule(TableRow row) {
    switch (row) {
        case TableRow::exp:
            return {{{-1, 1}, {-10, 10}, {-745.2, 709.8}, {-40, 0}, {0, 0x1p-20}},
                    -60, 11, false,
                    // Tiny-argument bound 2^-54, the rescaled range from 512, overflow at
                    // 0x1.62e42fefa39efp9, the subnormal boundary -708.39 and underflow -745.13.
                    {0x1p-54, 512.0, 1024.0, 0x1.62e42fefa39efp9, -0x1.62e42fefa39efp9, -0x1.6232bdd7abcd2p9,
                     -0x1.74910d52d3051p9, -0x1.74385446d71c3p9, 0x1.86bc88e5a05dp-1, 1.0, -1.0}};
        case TableRow::log:
            return {{{0, 1}, {0, 10}, {1, 1e6}, {0.9375, 1.064697265625}, {0.999, 1.001}},
                    -1074, 1023, true,
                    // The bounds of the range near 1, [1 - 2^-4, 1 + 0x1.09p-4), the table's offset
                    // 0x1.6p-1 and the smallest normal and subnormal.
                    {0x1.ep-1, 0x1.109p0, 1.0, 0x1.6p-1, 0x1p-1022, 0x1p-1074, 2.0, 0.5}};
        case TableRow::log10:
            return {{{0, 1}, {0, 10}, {1, 1e6}, {0.9375, 1.064697265625}, {0.5, 2}},
                    -1074, 1023, true,
                    // Where log's own ranges start for the scaled argument, and powers of ten.
                    {0x1.ep-1, 0x1.109p0, 1.0, 10.0, 100.0, 1e-5, 1e22, 1e300, 0x1p-1022}};
        case TableRow::pow:
            return {{{0, 1}, {0, 10}, {0, 1e3}},
                    -1074, 1023, true,
                    // pow's bounds on the exponent, 2^-65 and 2^63, its 0x1.749p62 and the base's
                    // table offset 0x3fe6955500000000.
                    {0x1p-65, 0x1p63, 0x1.749p62, 0x1.6955500000000p-1, 1.0, 2.0, 0.5}};
        case TableRow::sin:
        case TableRow::cos: return {SIN_COS_RANGES, -30, 30, false, SIN_COS_THRESHOLDS, true};
        case TableRow::tan:
            return {{{-1.6, 1.6}, {-25, 25}, {-1000, 1000}, {-1e8, 1e8}}, -30, 27, false, tan_thresholds(), true};
        case TableRow::atan:
            return {{{-1, 1}, {-20, 20}, {-0.0625, 0.0625}, {-1e6, 1e6}}, -60, 60, false, atan_thresholds()};
        case TableRow::asin:
        case TableRow::acos:
            return {{{-1, 1}, {-0.125, 0.125}, {0.96875, 1}, {-1, -0.9}}, -60, 0, false, asin_thresholds()};
    }
    __builtin_unreachable();
}

// Every row of functions.def, in its order.
const std::vector<FunctionCase>& function_cases() {
    static const std::vector<FunctionCase> cases = {
#define UNARY_FUNCTION(name, probes, lanes) \
    {#name, &TierKernels::name, nullptr, c_##name, nullptr, input_rule(TableRow::name)},
#define BINARY_FUNCTION(name, probes, lanes) \
    {#name, nullptr, &TierKernels::name, nullptr, c_##name, input_rule(TableRow::name)},
#include "../functions.def"
#undef UNARY_FUNCTION
#undef BINARY_FUNCTION
    };
    return cases;
}

const FunctionCase& find_case(const std::string& name) {
    for (const FunctionCase& c : function_cases())
        if (name == c.name) return c;
    throw std::invalid_argument("no vector kernel for " + name);
}

std::size_t width_index(const TierKernels& kernels, std::size_t lanes) {
    for (std::size_t w = 0; w < WIDTHS_PER_TIER; ++w)
        if (kernels.widths[w] == lanes) return w;
    throw std::invalid_argument("no kernels of " + std::to_string(lanes) + " lanes at this tier");
}

// Every power of two from 2^-1074 to 2^1023 with its four neighbours on each side, the
// thresholds with theirs, and the special values; all of both signs.
std::vector<double> structured_inputs(const InputRule& rule) {
    std::vector<double> out;
    auto with_neighbours = [&out](double v) {
        double up = v, down = v;
        out.push_back(v);
        for (int k = 0; k < 4; ++k) {
            up = std::nextafter(up, std::numeric_limits<double>::infinity());
            down = std::nextafter(down, -std::numeric_limits<double>::infinity());
            out.push_back(up);
            out.push_back(down);
        }
    };
    for (int e = -1074; e <= 1023; ++e) with_neighbours(std::ldexp(1.0, e));
    for (double t : rule.thresholds) with_neighbours(t);
    if (rule.multiples_of_half_pi) {
        // k * pi/2 in 64-bit long double precision, rounded to double: the nearest double
        // for these k. Every k to 2^16, then k = 2^j + d and k = 3 * 2^j + d to 2^26.
        const long double half_pi = 1.57079632679489661923132169163975144L;
        auto add = [&](std::int64_t k) { with_neighbours(static_cast<double>(static_cast<long double>(k) * half_pi)); };
        for (std::int64_t k = 1; k <= 1 << 16; ++k) add(k);
        for (int j = 16; j < 26; ++j)
            for (std::int64_t d = -64; d <= 64; ++d) {
                add((std::int64_t{1} << j) + d);
                add((std::int64_t{3} << (j - 1)) + d);
            }
    }
    const double inf = std::numeric_limits<double>::infinity();
    for (double v : {0.0, inf, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::max(),
                     std::bit_cast<double>(std::uint64_t{0x7FF0000000000001}),  // a signalling NaN
                     std::bit_cast<double>(std::uint64_t{0x7FFFFFFFFFFFFFFF})})
        out.push_back(v);
    const std::size_t positive = out.size();
    for (std::size_t i = 0; i < positive; ++i) out.push_back(-out[i]);
    return out;
}

// The exponents pow is mostly called with.
constexpr double COMMON_EXPONENTS[] = {2.5, 0.5, 2.0, 3.0, -1.0, -0.5, 1.5, 1.0 / 3.0, -2.0, 0.25, 4.0, 10.0};

void make_unary_chunk(const InputRule& rule, const std::vector<double>& structured, std::uint64_t seed,
                      std::uint64_t chunk, std::uint64_t first, std::size_t n, double* x) {
    Random random{{seed * 0x100000001B3 ^ chunk}};
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint64_t index = first + j;
        switch (index % 8) {
            case 0:
            case 1: x[j] = random.any_bits(); break;
            case 2:
            case 3:
            case 4: {
                const Range r = rule.ranges[random.below(rule.ranges.size())];
                x[j] = random.uniform(r.lo, r.hi);
                break;
            }
            case 5:
            case 6: x[j] = random.log_uniform(rule.log_lo, rule.log_hi, rule.positive_only); break;
            default: x[j] = structured[(index / 8) % structured.size()]; break;
        }
    }
}

void make_pow_chunk(const InputRule& rule, const std::vector<double>& structured, std::uint64_t seed,
                    std::uint64_t chunk, std::uint64_t first, std::size_t n, double* x, double* y) {
    Random random{{seed * 0x100000001B3 ^ chunk}};
    constexpr std::size_t common = std::size(COMMON_EXPONENTS);
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint64_t index = first + j;
        switch (index % 8) {
            case 0:
                x[j] = random.any_bits();
                y[j] = random.any_bits();
                break;
            case 1: {
                const Range r = rule.ranges[random.below(rule.ranges.size())];
                x[j] = random.uniform(r.lo, r.hi);
                y[j] = random.uniform(-10, 10);
                break;
            }
            case 2:
                x[j] = random.uniform(0, 10);
                y[j] = COMMON_EXPONENTS[random.below(common)];
                break;
            case 3:
                x[j] = random.log_uniform(-1074, 1023, true);
                y[j] = random.uniform(-2, 2);
                break;
            case 4:  // bases near 1 with large exponents: results over the whole range
                x[j] = 1.0 + random.uniform(-0x1p-20, 0x1p-20);
                y[j] = random.log_uniform(0, 62, false);
                break;
            case 5:  // negative bases with integer exponents
                x[j] = random.uniform(-10, 0);
                y[j] = static_cast<double>(static_cast<int>(random.below(41)) - 20);
                break;
            case 6: {  // results near overflow and underflow: y * log2(x) in [-1100, 1100]
                x[j] = random.log_uniform(-1022, 1023, true);
                const double l = std::log2(x[j]);
                y[j] = l == 0 ? 1.0 : random.uniform(-1100, 1100) / l;
                break;
            }
            default:
                x[j] = structured[(index / 8) % structured.size()];
                y[j] = random.next() & 1 ? COMMON_EXPONENTS[random.below(common)]
                                         : structured[random.below(structured.size())];
                break;
        }
    }
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

}  // namespace

std::vector<std::string> verified_functions() {
    std::vector<std::string> names;
    for (const FunctionCase& c : function_cases()) names.emplace_back(c.name);
    return names;
}

std::vector<std::size_t> widths_of(simd::Tier tier) {
    const TierKernels& kernels = kernels_of(tier);
    if (kernels.widths[0] == 0) return {0};
    return {std::begin(kernels.widths), std::end(kernels.widths)};
}

std::vector<simd::Tier> tiers_this_processor_runs() {
    const std::optional<simd::Tier> highest = simd::highest_tier(simd::this_processor());
    std::vector<simd::Tier> tiers;
#define ZELVAR_EACH_TIER(name) \
    if (highest && simd::Tier::name <= *highest) tiers.push_back(simd::Tier::name);
#include "simd/each_tier.inc"
#undef ZELVAR_EACH_TIER
    return tiers;
}

VerificationReport verify_function(const std::string& name, simd::Tier tier, std::size_t lanes, std::uint64_t count,
                                   int threads, std::uint64_t seed) {
    const auto start = std::chrono::steady_clock::now();
    const FunctionCase& c = find_case(name);
    const TierKernels& kernels = kernels_of(tier);
    // A tier without kernels: its columns' path, a switch without a kernel, which calls
    // the C library per element.
    const UnarySwitch unary_per_element(static_cast<UnaryKernel>(nullptr), c.unary_reference,
                                        [] { return std::vector<double>{}; });
    const BinarySwitch binary_per_element(static_cast<BinaryKernel>(nullptr), c.binary_reference,
                                          [] { return BinaryProbes{}; });
    const bool per_element = lanes == 0 && kernels.widths[0] == 0;
    const std::size_t w = per_element ? 0 : width_index(kernels, lanes);
    const UnaryKernel unary = c.unary == nullptr || per_element ? nullptr : (kernels.*c.unary)[w];
    const BinaryKernel binary = c.binary == nullptr || per_element ? nullptr : (kernels.*c.binary)[w];
    const bool two_arguments = c.binary != nullptr;
    const std::vector<double> structured = structured_inputs(c.inputs);
    const std::uint64_t chunks = (count + CHUNK - 1) / CHUNK;
    VerificationReport report;
    report.function = name;
    report.tier = tier;
    report.lanes = lanes;
    report.compared = count;
    // Differences found per chunk, merged in chunk order at the end.
    std::vector<std::pair<std::uint64_t, Difference>> found;

#pragma omp parallel num_threads(std::max(threads, 1))
    {
        std::vector<double> x(CHUNK), y(CHUNK, 0.0), got(CHUNK);
        std::uint64_t differences = 0;
        std::vector<std::pair<std::uint64_t, Difference>> mine;
#pragma omp for schedule(dynamic, 1)
        for (std::uint64_t chunk = 0; chunk < chunks; ++chunk) {
            const std::uint64_t first = chunk * CHUNK;
            const std::size_t n = static_cast<std::size_t>(std::min(CHUNK, count - first));
            if (two_arguments) {
                make_pow_chunk(c.inputs, structured, seed, chunk, first, n, x.data(), y.data());
                if (per_element) binary_per_element.run(got.data(), x.data(), y.data(), n);
                else binary(got.data(), x.data(), y.data(), n);
            } else {
                make_unary_chunk(c.inputs, structured, seed, chunk, first, n, x.data());
                if (per_element) unary_per_element.run(got.data(), x.data(), n);
                else unary(got.data(), x.data(), n);
            }
            for (std::size_t j = 0; j < n; ++j) {
                const double want = two_arguments ? c.binary_reference(x[j], y[j]) : c.unary_reference(x[j]);
                if (same_bits(got[j], want)) continue;
                ++differences;
                if (mine.size() < KEPT_DIFFERENCES) mine.push_back({first + j, {x[j], y[j], got[j], want}});
            }
        }
#pragma omp critical
        {
            report.differences += differences;
            found.insert(found.end(), mine.begin(), mine.end());
        }
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < found.size() && i < KEPT_DIFFERENCES; ++i) report.first.push_back(found[i].second);
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return report;
}

}  // namespace vorpex::vecmath
