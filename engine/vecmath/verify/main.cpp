// SPDX-License-Identifier: BSD-3-Clause
// vecmath_verify: compares every vector kernel, at every width or the one given, with the
// loaded C library and reports the number of differences and the first ones found.
// Exits with 1 if any were found.
//   vecmath_verify [--count N] [--threads T] [--seed S] [--lanes W] [function ...]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "../kernels.hpp"
#include "verification.hpp"

int main(int argc, char** argv) {
    std::uint64_t count = 1000000000;
    int threads = 4;
    std::uint64_t seed = 1;
    using vorpex::vecmath::KERNEL_WIDTHS;
    std::vector<std::size_t> widths(std::begin(KERNEL_WIDTHS), std::end(KERNEL_WIDTHS));
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (std::strcmp(argv[i], "--count") == 0 && has_value) count = std::strtoull(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--threads") == 0 && has_value) threads = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--seed") == 0 && has_value) seed = std::strtoull(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--lanes") == 0 && has_value) widths = {std::strtoull(argv[++i], nullptr, 10)};
        else if (argv[i][0] == '-') {
            std::fprintf(stderr, "usage: %s [--count N] [--threads T] [--seed S] [--lanes W] [function ...]\n", argv[0]);
            return 2;
        } else names.emplace_back(argv[i]);
    }
    if (names.empty()) names = vorpex::vecmath::verified_functions();
    bool all_equal = true;
    for (const std::string& name : names)
        for (const std::size_t lanes : widths) {
            const vorpex::vecmath::VerificationReport r =
                vorpex::vecmath::verify_function(name, lanes, count, threads, seed);
            std::printf("%-6s %zu lanes: %llu inputs, %llu differences\n", r.function.c_str(), r.lanes,
                        static_cast<unsigned long long>(r.compared), static_cast<unsigned long long>(r.differences));
            for (const vorpex::vecmath::Difference& d : r.first)
                std::printf("    x=%a y=%a: kernel %a, C library %a\n", d.x, d.y, d.kernel, d.library);
            std::fflush(stdout);
            all_equal &= r.differences == 0;
        }
    return all_equal ? 0 : 1;
}
