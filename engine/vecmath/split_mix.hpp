// SPDX-License-Identifier: BSD-3-Clause
// SplitMix64, the fixed pseudo-random sequence of the self-checks' probes and of the
// verification's inputs: the same numbers in every process for the same seed.
#pragma once

#include <cstdint>

namespace vorpex::vecmath {

struct SplitMix64 {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1), 53 bits.
    double unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }
};

}  // namespace vorpex::vecmath
