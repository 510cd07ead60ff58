// The import-time processor test on made-up CPUID and XCR0 values: which processors and
// operating systems pass, and that XGETBV and leaf 7 are asked only when that is safe.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "processor_check.hpp"

namespace vorpex {
namespace {

constexpr std::uint32_t OSXSAVE = 1u << 27;
constexpr std::uint32_t AVX = 1u << 28;
constexpr std::uint32_t AVX2 = 1u << 5;
constexpr std::uint32_t BMI2 = 1u << 8;
constexpr std::uint64_t XMM_YMM_STATE = 0b110;

// The processor the fake probe describes, and what the probe was asked.
struct FakeProcessor {
    std::uint32_t highest_leaf = 0xD;
    std::uint32_t leaf1_ecx = OSXSAVE | AVX;
    std::uint32_t leaf7_ebx = AVX2 | BMI2;
    std::uint64_t xcr0 = 0b111;  // x87, SSE and AVX state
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

bool passes(const FakeProcessor& processor) {
    fake = processor;
    return supports_avx2_and_bmi2(ProcessorProbe{&fake_cpuid, &fake_read_xcr0});
}

TEST(ProcessorCheck, AcceptsAvx2AndBmi2WithTheYmmStateSaved) {
    EXPECT_TRUE(passes({}));
    // Other feature bits and further XCR0 state (AVX-512's) change nothing.
    EXPECT_TRUE(passes({.highest_leaf = 7, .leaf1_ecx = 0xFFFFFFFF, .leaf7_ebx = 0xFFFFFFFF, .xcr0 = 0xE7}));
}

TEST(ProcessorCheck, RefusesEachMissingFeature) {
    struct Case {
        std::string what;
        FakeProcessor processor;
    };
    const Case cases[] = {
        {"no AVX2", {.leaf7_ebx = BMI2}},
        {"no BMI2", {.leaf7_ebx = AVX2}},
        {"no AVX", {.leaf1_ecx = OSXSAVE}},
        {"the OS saves no ymm state", {.xcr0 = 0b011}},
        {"the OS saves no xmm state", {.xcr0 = 0b101}},
        {"XCR0 empty", {.xcr0 = 0}},
    };
    for (const Case& c : cases) EXPECT_FALSE(passes(c.processor)) << c.what;
}

TEST(ProcessorCheck, DoesNotReadXcr0WithoutOsxsave) {
    EXPECT_FALSE(passes({.leaf1_ecx = AVX}));
    EXPECT_FALSE(fake.xcr0_read);
}

TEST(ProcessorCheck, DoesNotAskLeaf7BeyondTheHighestLeaf) {
    EXPECT_FALSE(passes({.highest_leaf = 6}));
    EXPECT_FALSE(fake.leaf7_asked);
}

// This machine builds and runs the AVX2 engine tests, so it must pass the real test.
TEST(ProcessorCheck, ThisProcessorPasses) { EXPECT_TRUE(supports_avx2_and_bmi2(this_processor())); }

}  // namespace
}  // namespace vorpex
