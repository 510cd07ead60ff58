// The processor test of PyInit__zelvar. This file is compiled without AVX2 and shares no
// inline function with the AVX2-compiled code: <cpuid.h> defines its helpers static, so
// this translation unit has its own copies.
#include "processor_check.hpp"

#include <cpuid.h>

namespace vorpex {

namespace {

// CPUID leaf 1, ECX: the operating system has enabled XGETBV; the processor has AVX.
constexpr std::uint32_t LEAF1_ECX_OSXSAVE = 1u << 27;
constexpr std::uint32_t LEAF1_ECX_AVX = 1u << 28;
// CPUID leaf 7 subleaf 0, EBX.
constexpr std::uint32_t LEAF7_EBX_AVX2 = 1u << 5;
constexpr std::uint32_t LEAF7_EBX_BMI2 = 1u << 8;
// XCR0: the operating system saves the xmm (bit 1) and the upper ymm (bit 2) state.
constexpr std::uint64_t XCR0_SSE_AND_AVX_STATE = 0b110;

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

bool supports_avx2_and_bmi2(const ProcessorProbe& probe) {
    const std::uint32_t highest_leaf = probe.cpuid(0, 0).eax;
    if (highest_leaf < 7) return false;
    const std::uint32_t leaf1_ecx = probe.cpuid(1, 0).ecx;
    if ((leaf1_ecx & LEAF1_ECX_OSXSAVE) == 0 || (leaf1_ecx & LEAF1_ECX_AVX) == 0) return false;
    if ((probe.read_xcr0() & XCR0_SSE_AND_AVX_STATE) != XCR0_SSE_AND_AVX_STATE) return false;
    const std::uint32_t leaf7_ebx = probe.cpuid(7, 0).ebx;
    return (leaf7_ebx & LEAF7_EBX_AVX2) != 0 && (leaf7_ebx & LEAF7_EBX_BMI2) != 0;
}

const ProcessorProbe& this_processor() {
    static constexpr ProcessorProbe probe{&real_cpuid, &real_read_xcr0};
    return probe;
}

}  // namespace vorpex
