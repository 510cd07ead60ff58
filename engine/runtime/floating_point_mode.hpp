// The floating-point environment an evaluation runs in: the calling thread's rounding
// and flush modes, with every exception masked, on the caller and on each helper alike.
// So a result depends on the caller's mode alone, never on another thread's history,
// and no trap the caller enabled fires inside the engine.
#pragma once

#include <cfenv>
#include <cstdint>

namespace vorpex {

#if defined(__x86_64__)
// The control state of a thread's two floating-point units: SSE's MXCSR (rounding,
// flush-to-zero, denormals-are-zero, exception masks) and the x87 control word, which
// fesetround also sets and the C library's x87 code obeys. Status flags are not part
// of it.
struct FloatingPointControl {
    std::uint32_t mxcsr;
    std::uint16_t x87_control;

    static FloatingPointControl of_this_thread();
    // Gives this thread this control; its SSE flags are cleared.
    void apply() const;
};

// The state of a new thread in a process that changed nothing: round to nearest, no
// flushing, every exception masked.
inline constexpr FloatingPointControl DEFAULT_FLOATING_POINT_CONTROL{0x1F80, 0x037F};
#elif defined(__aarch64__)
// The control state of a thread's floating-point unit: FPCR (rounding, flush-to-zero,
// default NaN, exception trap enables). The status flags, FPSR's, are not part of it.
struct FloatingPointControl {
    std::uint64_t fpcr;

    static FloatingPointControl of_this_thread();
    // Gives this thread this control; its status flags are cleared.
    void apply() const;
};

// The state of a new thread in a process that changed nothing: round to nearest, no
// flushing, no trap enabled.
inline constexpr FloatingPointControl DEFAULT_FLOATING_POINT_CONTROL{0};
#endif

// For its lifetime, this thread's exceptions are masked, with its rounding and flush
// modes kept; afterwards its whole environment is as it was, masks and flags included,
// so an evaluation raises no flag the caller would see. A thread that has every
// exception masked already, as threads have by default, only has its flags put back
// (SSE's on x86-64: the engine runs no x87 code of its own).
class MaskedFloatingPointExceptions {
public:
    MaskedFloatingPointExceptions();
    ~MaskedFloatingPointExceptions();
    MaskedFloatingPointExceptions(const MaskedFloatingPointExceptions&) = delete;
    MaskedFloatingPointExceptions& operator=(const MaskedFloatingPointExceptions&) = delete;

private:
    std::uint64_t saved_flags_;  // the register that holds the flags: MXCSR or FPSR
    bool some_exception_unmasked_;
    std::fenv_t saved_environment_;  // set when some_exception_unmasked_
};

}  // namespace vorpex
