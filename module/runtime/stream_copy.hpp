// The copy of an evaluated block into a result larger than the last-level cache, as
// float64 or rounded to float32.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vorpex {

// dst[0..n) = src[0..n), the aligned middle with non-temporal stores, which bypass the
// cache. The fence makes them visible in order like ordinary stores before the block
// counts as written.
inline void stream_copy(double* dst, const double* src, std::size_t n) {
    std::size_t i = 0;
    for (; i < n && reinterpret_cast<std::uintptr_t>(dst + i) % 32 != 0; ++i) dst[i] = src[i];
    for (; i + 4 <= n; i += 4) _mm256_stream_pd(dst + i, _mm256_loadu_pd(src + i));
    for (; i < n; ++i) dst[i] = src[i];
    _mm_sfence();
}

// dst[0..n) = src[0..n) each rounded once to float32 in the current rounding mode, as a
// conversion rounds it, at dst as bytes (a NumPy array need not be aligned); the
// middle that is 32-byte aligned with non-temporal stores, fenced as by stream_copy.
inline void stream_as_float32(std::byte* dst, const double* src, std::size_t n) {
    const auto store_one = [&](std::size_t k) {
        const float rounded = static_cast<float>(src[k]);
        std::memcpy(dst + k * sizeof(float), &rounded, sizeof rounded);
    };
    std::size_t i = 0;
    for (; i < n && reinterpret_cast<std::uintptr_t>(dst + i * sizeof(float)) % 32 != 0; ++i) store_one(i);
    for (; i + 8 <= n; i += 8) {
        const __m128 low = _mm256_cvtpd_ps(_mm256_loadu_pd(src + i));
        const __m128 high = _mm256_cvtpd_ps(_mm256_loadu_pd(src + i + 4));
        _mm256_stream_ps(reinterpret_cast<float*>(dst + i * sizeof(float)), _mm256_set_m128(high, low));
    }
    for (; i < n; ++i) store_one(i);
    _mm_sfence();
}

}  // namespace vorpex
