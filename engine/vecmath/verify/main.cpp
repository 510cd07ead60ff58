// SPDX-License-Identifier: BSD-3-Clause
// vecmath_verify: compares every vector kernel, at every tier this processor runs (or the
// one given) and every width of the tier (or the one given), with the loaded C library,
// and reports per function, tier and width the inputs compared, the differences, the
// first ones found and the time taken. A tier without kernels is checked through its
// columns' per-element calls. Exits with 1 if any difference was found, 2 on bad usage.
//   vecmath_verify [--count N] [--threads T] [--seed S] [--tier NAME] [--lanes W] [function ...]
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "verification.hpp"

namespace {

int usage(const char* program) {
    std::fprintf(stderr, "usage: %s [--count N] [--threads T] [--seed S] [--tier NAME] [--lanes W] [function ...]\n",
                 program);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vorpex;
    std::uint64_t count = 1000000000;
    int threads = 4;
    std::uint64_t seed = 1;
    std::vector<simd::Tier> tiers = vecmath::tiers_this_processor_runs();
    std::optional<std::size_t> only_lanes;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (std::strcmp(argv[i], "--count") == 0 && has_value) count = std::strtoull(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--threads") == 0 && has_value) threads = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--seed") == 0 && has_value) seed = std::strtoull(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--lanes") == 0 && has_value) only_lanes = std::strtoull(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--tier") == 0 && has_value) {
            const std::optional<simd::Tier> tier = simd::tier_named(argv[++i]);
            const std::vector<simd::Tier> runs = vecmath::tiers_this_processor_runs();
            if (!tier) return usage(argv[0]);
            if (std::find(runs.begin(), runs.end(), *tier) == runs.end()) {
                std::fprintf(stderr, "this processor does not run the %s tier\n", argv[i]);
                return 2;
            }
            tiers = {*tier};
        } else if (argv[i][0] == '-') return usage(argv[0]);
        else names.emplace_back(argv[i]);
    }
    if (names.empty()) names = vecmath::verified_functions();
    bool all_equal = true;
    for (const simd::Tier tier : tiers)
        for (const std::string& name : names)
            for (const std::size_t lanes : vecmath::widths_of(tier)) {
                if (only_lanes && lanes != *only_lanes) continue;
                const vecmath::VerificationReport r = vecmath::verify_function(name, tier, lanes, count, threads, seed);
                std::printf("%-8s %-6s %2zu lanes: %llu inputs, %llu differences, %.1f s\n", simd::tier_name(tier),
                            r.function.c_str(), r.lanes, static_cast<unsigned long long>(r.compared),
                            static_cast<unsigned long long>(r.differences), r.seconds);
                for (const vecmath::Difference& d : r.first)
                    std::printf("    x=%a y=%a: kernel %a, C library %a\n", d.x, d.y, d.kernel, d.library);
                std::fflush(stdout);
                all_equal &= r.differences == 0;
            }
    return all_equal ? 0 : 1;
}
