// The choice of the processor tier on made-up CPUID and XCR0 values (x86-64) or
// hardware capabilities (aarch64): which tier each processor and operating system gets,
// and that XGETBV and leaf 7 are asked only when that is safe.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "simd/tier.hpp"

namespace vorpex::simd {
namespace {

TEST(Tier, NamesSpellTheirTiers) {
// The include below expands this once for each tier it lists, so a tier added to that list gets
// its round trip from name to tier checked without an edit here.
#define ZELVAR_EACH_TIER(name) EXPECT_EQ(tier_named(tier_name(Tier::name)), Tier::name);
#include "simd/each_tier.inc"
#undef ZELVAR_EACH_TIER
    // A name must match exactly: an unknown, empty or differently cased one gives no tier, not a
    // default.
    EXPECT_EQ(tier_named("avx3"), std::nullopt);
    EXPECT_EQ(tier_named(""), std::nullopt);
    EXPECT_EQ(tier_named("AVX2"), std::nullopt);
}

#if defined(__x86_64__)

// These three are bits of leaf 1's ECX, while the ones from AVX2 on are bits of leaf 7's EBX, so
// the two groups must not be mixed in one field.
constexpr std::uint32_t FMA = 1u << 12;
constexpr std::uint32_t OSXSAVE = 1u << 27;
constexpr std::uint32_t AVX = 1u << 28;
constexpr std::uint32_t AVX2 = 1u << 5;
constexpr std::uint32_t BMI2 = 1u << 8;
constexpr std::uint32_t AVX512F = 1u << 16;
constexpr std::uint32_t AVX512DQ = 1u << 17;
constexpr std::uint32_t AVX512BW = 1u << 30;
// The unsigned literal matters here, as bit 31 is the sign bit of a 32-bit int.
constexpr std::uint32_t AVX512VL = 1u << 31;
constexpr std::uint32_t AVX512 = AVX512F | AVX512DQ | AVX512BW | AVX512VL;

// The processor the fake probe describes, and what the probe was asked.
struct FakeProcessor {
    // The defaults describe a processor that gets the highest tier, so a case sets just the fields
    // it takes away. Leaf 0 reports this value, which must be at least 7 for leaf 7 to be asked.
    std::uint32_t highest_leaf = 0xD;
    std::uint32_t leaf1_ecx = OSXSAVE | AVX | FMA;
    std::uint32_t leaf7_ebx = AVX2 | BMI2 | AVX512;
    std::uint64_t xcr0 = 0xE7;  // x87, SSE, AVX and the three AVX-512 states
    bool xcr0_read = false;
    bool leaf7_asked = false;
};

// The probe's functions are plain function pointers, so they reach the fake through a global.
FakeProcessor fake;

CpuidRegisters fake_cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
    EXPECT_LE(leaf, fake.highest_leaf) << "a leaf beyond the highest one was asked";
    CpuidRegisters registers;
    if (leaf == 0) registers.eax = fake.highest_leaf;
    if (leaf == 1) registers.ecx = fake.leaf1_ecx;
    if (leaf == 7 && subleaf == 0) {
        registers.ebx = fake.leaf7_ebx;
        fake.leaf7_asked = true;
    }
    return registers;
}

std::uint64_t fake_read_xcr0() {
    EXPECT_NE(fake.leaf1_ecx & OSXSAVE, 0u) << "XGETBV is an illegal instruction without OSXSAVE";
    fake.xcr0_read = true;
    return fake.xcr0;
}

std::optional<Tier> tier_of(const FakeProcessor& processor) {
    // Replacing the whole fake also clears xcr0_read and leaf7_asked, so a test that reads them
    // after this call sees what this call alone did.
    fake = processor;
    return highest_tier(ProcessorProbe{&fake_cpuid, &fake_read_xcr0});
}

TEST(Tier, EachProcessorGetsTheHighestTierItAndItsSystemRun) {
    struct Case {
        std::string what;
        FakeProcessor processor;
        Tier tier;
    };
    // Most rows drop one requirement from the full processor. In XCR0, 0xE7 without bit 5 is 0xC7,
    // without bit 6 0xA7 and without bit 7 0x67, which cost only the avx512 tier; without bit 2 it
    // is 0xE3 and without bit 1 0xE5, which cost avx2 as well. Tiers build on each other: the rows
    // lacking AVX2 or BMI2 keep all AVX-512 bits and still get the baseline.
    const Case cases[] = {
        {"everything", {}, Tier::avx512},
        {"every bit set", {.leaf1_ecx = 0xFFFFFFFF, .leaf7_ebx = 0xFFFFFFFF, .xcr0 = ~0ull}, Tier::avx512},
        {"AVX2 alone", {.leaf7_ebx = AVX2 | BMI2, .xcr0 = 0b111}, Tier::avx2},
        {"no AVX-512 F", {.leaf7_ebx = AVX2 | BMI2 | (AVX512 & ~AVX512F)}, Tier::avx2},
        {"no AVX-512 DQ", {.leaf7_ebx = AVX2 | BMI2 | (AVX512 & ~AVX512DQ)}, Tier::avx2},
        {"no AVX-512 BW", {.leaf7_ebx = AVX2 | BMI2 | (AVX512 & ~AVX512BW)}, Tier::avx2},
        {"no AVX-512 VL", {.leaf7_ebx = AVX2 | BMI2 | (AVX512 & ~AVX512VL)}, Tier::avx2},
        {"the OS saves no mask registers", {.xcr0 = 0xC7}, Tier::avx2},
        {"the OS saves no upper zmm halves", {.xcr0 = 0xA7}, Tier::avx2},
        {"the OS saves no zmm16-31", {.xcr0 = 0x67}, Tier::avx2},
        {"no AVX2", {.leaf7_ebx = BMI2 | AVX512}, Tier::baseline},
        {"no BMI2", {.leaf7_ebx = AVX2 | AVX512}, Tier::baseline},
        {"no FMA", {.leaf1_ecx = OSXSAVE | AVX}, Tier::baseline},
        {"no AVX", {.leaf1_ecx = OSXSAVE | FMA}, Tier::baseline},
        {"the OS saves no ymm state", {.xcr0 = 0xE3}, Tier::baseline},
        {"the OS saves no xmm state", {.xcr0 = 0xE5}, Tier::baseline},
        {"XCR0 empty", {.xcr0 = 0}, Tier::baseline},
    };
    for (const Case& c : cases) EXPECT_EQ(tier_of(c.processor), c.tier) << c.what;
}

TEST(Tier, DoesNotReadXcr0WithoutOsxsave) {
    // XCR0 and leaf 7 keep their full defaults, so the missing OSXSAVE bit alone must bring the
    // baseline.
    EXPECT_EQ(tier_of({.leaf1_ecx = AVX | FMA}), Tier::baseline);
    EXPECT_FALSE(fake.xcr0_read);
}

TEST(Tier, DoesNotAskLeaf7BeyondTheHighestLeaf) {
    // Leaf 7 would still report every feature if asked, so the baseline can come only from
    // respecting the highest leaf.
    EXPECT_EQ(tier_of({.highest_leaf = 6}), Tier::baseline);
    EXPECT_FALSE(fake.leaf7_asked);
}

// The real probe agrees with the compiler's own reading of this processor.
TEST(Tier, ThisProcessorGetsTheTierTheCompilerFindsIn) {
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                      __builtin_cpu_supports("bmi2");
    // Starting from avx2 keeps the tiers cumulative, as in the table above.
    const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
    const Tier expected = avx512 ? Tier::avx512 : avx2 ? Tier::avx2 : Tier::baseline;
    EXPECT_EQ(highest_tier(this_processor()), expected);
}

#elif defined(__aarch64__)

// The probe takes a plain function pointer, so the test passes its value through this global.
std::uint64_t fake_capabilities = 0;
std::uint64_t read_fake_capabilities() { return fake_capabilities; }

TEST(Tier, AdvancedSimdGivesTheNeonTier) {
    constexpr std::uint64_t FP = 1u << 0;
    constexpr std::uint64_t ASIMD = 1u << 1;
    const ProcessorProbe probe{&read_fake_capabilities};
    fake_capabilities = FP | ASIMD;
    EXPECT_EQ(highest_tier(probe), Tier::neon);
    // Unrelated capability bits must not change the choice.
    fake_capabilities = ~0ull;
    EXPECT_EQ(highest_tier(probe), Tier::neon);
    // Both bits are required; with one alone the result is no tier at all, as there is no lower
    // one to fall back on.
    fake_capabilities = FP;
    EXPECT_EQ(highest_tier(probe), std::nullopt);
    fake_capabilities = ASIMD;
    EXPECT_EQ(highest_tier(probe), std::nullopt);
    EXPECT_EQ(highest_tier(this_processor()), Tier::neon);
}

#endif

}  // namespace
}  // namespace vorpex::simd
