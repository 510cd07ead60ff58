// The processor's floating-point control register, read and written directly: x86-64's
// MXCSR, aarch64's FPCR. The engine asks it whether a thread runs in the default mode,
// in which the vector math kernels reproduce the C library, and the tests set it.
#pragma once

#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vorpex::floating_point {

#if defined(__x86_64__)
// MXCSR: rounding control in bits 13-14, flush-to-zero bit 15, denormals-are-zero bit 6.
inline constexpr std::uint64_t ROUND_UP = 0x4000;
inline constexpr std::uint64_t ROUND_DOWN = 0x2000;
inline constexpr std::uint64_t ROUND_TOWARD_ZERO = 0x6000;
inline constexpr std::uint64_t FLUSH_SUBNORMALS = 0x8040;
inline constexpr std::uint64_t MODE_BITS = 0x6000 | FLUSH_SUBNORMALS;
// The sticky exception flags, bits 0-5.
inline constexpr std::uint64_t FLAG_BITS = 0x3F;

inline std::uint64_t control() { return _mm_getcsr(); }
inline void set_control(std::uint64_t bits) { _mm_setcsr(static_cast<unsigned>(bits)); }

// The control and the exception flags at once: MXCSR holds both.
struct Saved {
    std::uint64_t mxcsr;
};
inline Saved saved_control_and_flags() { return {control()}; }
inline void restore(Saved saved) { set_control(saved.mxcsr); }
#elif defined(__aarch64__)
// FPCR: rounding mode in bits 22-23, flush-to-zero bit 24, default NaN bit 25 (every
// NaN result the default one, its payload and sign lost), and with the alternate
// handling of FEAT_AFP bits 0 (flush inputs) and 1 (alternate NaN and zero rules).
inline constexpr std::uint64_t ROUND_UP = 1u << 22;
inline constexpr std::uint64_t ROUND_DOWN = 2u << 22;
inline constexpr std::uint64_t ROUND_TOWARD_ZERO = 3u << 22;
inline constexpr std::uint64_t FLUSH_SUBNORMALS = 1u << 24;
inline constexpr std::uint64_t MODE_BITS = 3u << 22 | FLUSH_SUBNORMALS | 1u << 25 | 0x3;
// FPCR holds no flags: they are FPSR's.
inline constexpr std::uint64_t FLAG_BITS = 0;

inline std::uint64_t control() {
    std::uint64_t bits;
    __asm__ volatile("mrs %0, fpcr" : "=r"(bits));
    return bits;
}
inline void set_control(std::uint64_t bits) { __asm__ volatile("msr fpcr, %0" : : "r"(bits)); }

// The control and the exception flags at once: FPCR and FPSR.
struct Saved {
    std::uint64_t fpcr, fpsr;
};
inline Saved saved_control_and_flags() {
    std::uint64_t fpsr;
    __asm__ volatile("mrs %0, fpsr" : "=r"(fpsr));
    return {control(), fpsr};
}
inline void restore(Saved saved) {
    set_control(saved.fpcr);
    __asm__ volatile("msr fpsr, %0" : : "r"(saved.fpsr));
}
#endif

// Whether the calling thread rounds to nearest and keeps subnormals (and, on aarch64,
// NaN payloads): the mode of a new thread, and the one the C library's math is built for.
inline bool in_default_mode() { return (control() & MODE_BITS) == 0; }

}  // namespace vorpex::floating_point
