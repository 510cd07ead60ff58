// Reading and setting a thread's floating-point control without the C library's fenv
// calls, which save and load the whole x87 environment: a helper sets its control
// twice a call.
#include "floating_point_mode.hpp"

#include "program/floating_point_control.hpp"

namespace vorpex {

namespace {

#if defined(__x86_64__)
// MXCSR bits 0-5: the sticky exception flags; bits 7-12: their masks.
constexpr std::uint32_t MXCSR_FLAGS = 0x3F;
constexpr std::uint32_t MXCSR_MASKS = 0x1F80;
// x87 control word bits 0-5: the exception masks.
constexpr std::uint16_t X87_MASKS = 0x3F;

// MXCSR holds the flags beside the control.
std::uint64_t flags_register() { return floating_point::control(); }
void set_flags_register(std::uint64_t bits) { floating_point::set_control(bits); }

bool some_exception_unmasked(FloatingPointControl control) {
    return (control.mxcsr & MXCSR_MASKS) != MXCSR_MASKS || (control.x87_control & X87_MASKS) != X87_MASKS;
}
#elif defined(__aarch64__)
// FPCR bits 8-12 and 15: the trap enables of invalid operation, division by zero,
// overflow, underflow, inexact and input denormal.
constexpr std::uint64_t FPCR_TRAPS = 0x9F00;
// FPSR bits 0-4 and 7: the sticky flags of the same six exceptions.
constexpr std::uint64_t FPSR_FLAGS = 0x9F;

std::uint64_t flags_register() {
    std::uint64_t bits;
    __asm__ volatile("mrs %0, fpsr" : "=r"(bits));
    return bits;
}
void set_flags_register(std::uint64_t bits) { __asm__ volatile("msr fpsr, %0" : : "r"(bits)); }

bool some_exception_unmasked(FloatingPointControl control) { return (control.fpcr & FPCR_TRAPS) != 0; }
#endif

}  // namespace

#if defined(__x86_64__)
FloatingPointControl FloatingPointControl::of_this_thread() {
    std::uint16_t x87 = 0;
    __asm__ volatile("fnstcw %0" : "=m"(x87));
    return FloatingPointControl{static_cast<std::uint32_t>(floating_point::control()) & ~MXCSR_FLAGS, x87};
}

void FloatingPointControl::apply() const {
    floating_point::set_control(mxcsr & ~MXCSR_FLAGS);
    __asm__ volatile("fldcw %0" : : "m"(x87_control));
}
#elif defined(__aarch64__)
FloatingPointControl FloatingPointControl::of_this_thread() { return FloatingPointControl{floating_point::control()}; }

void FloatingPointControl::apply() const {
    floating_point::set_control(fpcr);
    set_flags_register(flags_register() & ~FPSR_FLAGS);
}
#endif

MaskedFloatingPointExceptions::MaskedFloatingPointExceptions() {
    saved_flags_ = flags_register();
    some_exception_unmasked_ = some_exception_unmasked(FloatingPointControl::of_this_thread());
    if (some_exception_unmasked_) feholdexcept(&saved_environment_);
}

MaskedFloatingPointExceptions::~MaskedFloatingPointExceptions() {
    if (some_exception_unmasked_) fesetenv(&saved_environment_);
    else set_flags_register(saved_flags_);
}

}  // namespace vorpex
