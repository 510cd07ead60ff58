// Reading and setting a thread's floating-point control without the C library's fenv
// calls, which save and load the whole x87 environment: a helper sets its control
// twice a call.
#include "floating_point_mode.hpp"

#include <immintrin.h>

namespace vorpex {

namespace {

// MXCSR bits 0-5: the sticky exception flags; bits 7-12: their masks.
constexpr std::uint32_t MXCSR_FLAGS = 0x3F;
constexpr std::uint32_t MXCSR_MASKS = 0x1F80;
// x87 control word bits 0-5: the exception masks.
constexpr std::uint16_t X87_MASKS = 0x3F;

}  // namespace

FloatingPointControl FloatingPointControl::of_this_thread() {
    std::uint16_t x87 = 0;
    __asm__ volatile("fnstcw %0" : "=m"(x87));
    return FloatingPointControl{_mm_getcsr() & ~MXCSR_FLAGS, x87};
}

void FloatingPointControl::apply() const {
    _mm_setcsr(mxcsr & ~MXCSR_FLAGS);
    __asm__ volatile("fldcw %0" : : "m"(x87_control));
}

MaskedFloatingPointExceptions::MaskedFloatingPointExceptions() {
    const FloatingPointControl control = FloatingPointControl::of_this_thread();
    saved_mxcsr_ = _mm_getcsr();
    some_exception_unmasked_ = (control.mxcsr & MXCSR_MASKS) != MXCSR_MASKS || (control.x87_control & X87_MASKS) != X87_MASKS;
    if (some_exception_unmasked_) feholdexcept(&saved_environment_);
}

MaskedFloatingPointExceptions::~MaskedFloatingPointExceptions() {
    if (some_exception_unmasked_) fesetenv(&saved_environment_);
    else _mm_setcsr(saved_mxcsr_);
}

}  // namespace vorpex
