// The import-time test of the processor: the engine is compiled for AVX2 and BMI2, so
// PyInit__zelvar asks this first and refuses the import on a processor without them.
// Compiled without AVX2 and free of Python, so that it runs anywhere and can be tested.
#pragma once

#include <cstdint>

namespace vorpex {

// What the instruction CPUID leaves in its four registers for one leaf and subleaf.
struct CpuidRegisters {
    std::uint32_t eax = 0;
    std::uint32_t ebx = 0;
    std::uint32_t ecx = 0;
    std::uint32_t edx = 0;
};

// The two instructions the test asks. read_xcr0 (XGETBV with ECX = 0) is an illegal
// instruction unless the operating system has enabled it, which CPUID leaf 1 reports
// (OSXSAVE): it is called only then. Leaf 7 is asked only when leaf 0 reports it.
struct ProcessorProbe {
    CpuidRegisters (*cpuid)(std::uint32_t leaf, std::uint32_t subleaf);
    std::uint64_t (*read_xcr0)();
};

// Whether the processor described by probe runs AVX2 and BMI2 code: the processor
// reports AVX, AVX2 and BMI2, and the operating system saves the SSE and AVX (ymm)
// register state on context switches (OSXSAVE set, XCR0 bits 1 and 2).
bool supports_avx2_and_bmi2(const ProcessorProbe& probe);

// The processor this code runs on, asked through the real instructions.
const ProcessorProbe& this_processor();

}  // namespace vorpex
