// The choice of the processor tier: what CPUID and XGETBV report on x86-64, and the
// hardware capabilities on aarch64, against what each tier of tiers.def needs.
#include "tier.hpp"

#include <cstdlib>

#if defined(__x86_64__)
#include <cpuid.h>
#elif defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace vorpex::simd {

const char* tier_name(Tier tier) {
    switch (tier) {
#define ZELVAR_EACH_TIER(name) \
    case Tier::name:           \
        return #name;
#include "each_tier.inc"
#undef ZELVAR_EACH_TIER
    }
    return "";
}

const char* tier_description(Tier tier) {
#define TIER(name, architecture, options, description) \
    if (std::string_view(#name) == tier_name(tier)) return description;
#include "tiers.def"
#undef TIER
    return "";
}

std::optional<Tier> tier_named(std::string_view name) {
#define ZELVAR_EACH_TIER(tier) \
    if (name == #tier) return Tier::tier;
#include "each_tier.inc"
#undef ZELVAR_EACH_TIER
    return std::nullopt;
}

#if defined(__x86_64__)

namespace {

// CPUID leaf 1, ECX: FMA; the operating system has enabled XGETBV; AVX.
constexpr std::uint32_t LEAF1_ECX_FMA = 1u << 12;
constexpr std::uint32_t LEAF1_ECX_OSXSAVE = 1u << 27;
constexpr std::uint32_t LEAF1_ECX_AVX = 1u << 28;
// CPUID leaf 7 subleaf 0, EBX.
constexpr std::uint32_t LEAF7_EBX_AVX2 = 1u << 5;
constexpr std::uint32_t LEAF7_EBX_BMI2 = 1u << 8;
constexpr std::uint32_t LEAF7_EBX_AVX512F = 1u << 16;
constexpr std::uint32_t LEAF7_EBX_AVX512DQ = 1u << 17;
constexpr std::uint32_t LEAF7_EBX_AVX512BW = 1u << 30;
constexpr std::uint32_t LEAF7_EBX_AVX512VL = 1u << 31;
// XCR0: the operating system saves the xmm (bit 1) and upper ymm (bit 2) state, and
// AVX-512's mask registers, upper halves of zmm0-15 and zmm16-31 (bits 5 to 7).
constexpr std::uint64_t XCR0_YMM_STATE = 0b110;
constexpr std::uint64_t XCR0_ZMM_STATE = 0b1110'0000;

bool all_set(std::uint64_t value, std::uint64_t bits) { return (value & bits) == bits; }

CpuidRegisters real_cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
    CpuidRegisters registers;
    __cpuid_count(leaf, subleaf, registers.eax, registers.ebx, registers.ecx, registers.edx);
    return registers;
}

// XGETBV in inline assembly: the intrinsic _xgetbv would need -mxsave for this file.
std::uint64_t real_read_xcr0() {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (std::uint64_t{high} << 32) | low;
}

}  // namespace

std::optional<Tier> highest_tier(const ProcessorProbe& probe) {
    // SSE2 is part of x86-64 itself.
    const std::uint32_t highest_leaf = probe.cpuid(0, 0).eax;
    if (highest_leaf < 7) return Tier::baseline;
    const std::uint32_t leaf1_ecx = probe.cpuid(1, 0).ecx;
    if (!all_set(leaf1_ecx, LEAF1_ECX_OSXSAVE | LEAF1_ECX_AVX | LEAF1_ECX_FMA)) return Tier::baseline;
    const std::uint64_t xcr0 = probe.read_xcr0();
    const std::uint32_t leaf7_ebx = probe.cpuid(7, 0).ebx;
    if (!all_set(xcr0, XCR0_YMM_STATE) || !all_set(leaf7_ebx, LEAF7_EBX_AVX2 | LEAF7_EBX_BMI2)) return Tier::baseline;
    constexpr std::uint32_t avx512 = LEAF7_EBX_AVX512F | LEAF7_EBX_AVX512DQ | LEAF7_EBX_AVX512BW | LEAF7_EBX_AVX512VL;
    if (!all_set(xcr0, XCR0_ZMM_STATE) || !all_set(leaf7_ebx, avx512)) return Tier::avx2;
    return Tier::avx512;
}

const ProcessorProbe& this_processor() {
    static constexpr ProcessorProbe probe{&real_cpuid, &real_read_xcr0};
    return probe;
}

#elif defined(__aarch64__)

namespace {

std::uint64_t real_hardware_capabilities() { return getauxval(AT_HWCAP); }

}  // namespace

// Advanced SIMD on aarch64 includes the fused multiply-add of doubles.
std::optional<Tier> highest_tier(const ProcessorProbe& probe) {
    const std::uint64_t capabilities = probe.hardware_capabilities();
    if ((capabilities & HWCAP_FP) == 0 || (capabilities & HWCAP_ASIMD) == 0) return std::nullopt;
    return Tier::neon;
}

const ProcessorProbe& this_processor() {
    static constexpr ProcessorProbe probe{&real_hardware_capabilities};
    return probe;
}

#endif

namespace {

// ZELVAR_TIER, where set to something; an empty value is no request.
const char* requested_tier() {
    const char* requested = std::getenv("ZELVAR_TIER");
    return requested != nullptr && *requested != '\0' ? requested : nullptr;
}

std::optional<Tier> choose_tier() {
    std::optional<Tier> tier = highest_tier(this_processor());
    const char* requested = requested_tier();
    if (tier && requested != nullptr) {
        if (const std::optional<Tier> named = tier_named(requested); named && *named < *tier) tier = named;
    }
    return tier;
}

}  // namespace

std::optional<Tier> chosen_tier() {
    static const std::optional<Tier> tier = choose_tier();
    return tier;
}

Tier active_tier() { return *chosen_tier(); }

std::optional<std::string_view> unknown_tier_request() {
    const char* requested = requested_tier();
    if (requested == nullptr || tier_named(requested)) return std::nullopt;
    return std::string_view(requested);
}

}  // namespace vorpex::simd
