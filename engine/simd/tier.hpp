// The processor tier that the vector code runs at: the highest of tiers.def's rows for
// this architecture whose instructions the processor has and whose registers the
// operating system saves, chosen once per process. Compiled for the baseline of the
// architecture, so that asking is safe on any processor.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Including each_tier.inc expands ZELVAR_EACH_TIER(name) for each tier of the
// architecture being compiled for, lowest first.
#if defined(__x86_64__)
#define ZELVAR_TIER_ROW_x86_64(name) ZELVAR_EACH_TIER(name)
#define ZELVAR_TIER_ROW_aarch64(name)
#elif defined(__aarch64__)
#define ZELVAR_TIER_ROW_x86_64(name)
#define ZELVAR_TIER_ROW_aarch64(name) ZELVAR_EACH_TIER(name)
#else
#error "zelvar's vector code is written for x86-64 and aarch64"
#endif

namespace vorpex::simd {

enum class Tier : std::uint8_t {
#define ZELVAR_EACH_TIER(name) name,
#include "each_tier.inc"
#undef ZELVAR_EACH_TIER
};

// The tier's name as tiers.def spells it ("avx2"), and its description.
const char* tier_name(Tier tier);
const char* tier_description(Tier tier);
// The tier of this architecture that name spells, if any.
std::optional<Tier> tier_named(std::string_view name);

#if defined(__x86_64__)
// What CPUID leaves in its four registers for one leaf and subleaf.
struct CpuidRegisters {
    std::uint32_t eax = 0;
    std::uint32_t ebx = 0;
    std::uint32_t ecx = 0;
    std::uint32_t edx = 0;
};

// The two instructions the choice asks. read_xcr0 (XGETBV with ECX = 0) is an illegal
// instruction unless the operating system has enabled it, which CPUID leaf 1 reports
// (OSXSAVE): it is called only then. Leaf 7 is asked only when leaf 0 reports it.
struct ProcessorProbe {
    CpuidRegisters (*cpuid)(std::uint32_t leaf, std::uint32_t subleaf);
    std::uint64_t (*read_xcr0)();
};
#elif defined(__aarch64__)
// The hardware capabilities the kernel reports (getauxval(AT_HWCAP)).
struct ProcessorProbe {
    std::uint64_t (*hardware_capabilities)();
};
#endif

// The probe that asks this processor through the real instructions.
const ProcessorProbe& this_processor();

// The highest tier the processor described by probe runs, or none when it lacks even
// the lowest (an aarch64 processor without Advanced SIMD).
std::optional<Tier> highest_tier(const ProcessorProbe& probe);

// The tier the process runs at, or none: the highest this processor runs, lowered to
// the one that the environment variable ZELVAR_TIER names when it names a lower one
// (tests and benchmarks measure each tier on one machine that way). Chosen at the first
// call, which the extension's import makes, and the same for the rest of the process.
std::optional<Tier> chosen_tier();

// chosen_tier(), for code that runs only after the import has refused a processor
// without any tier.
Tier active_tier();

// The value of ZELVAR_TIER when it names no tier of this build, for the import's error.
std::optional<std::string_view> unknown_tier_request();

}  // namespace vorpex::simd
