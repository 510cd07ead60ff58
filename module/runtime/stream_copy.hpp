// The copy of an evaluated block into a result larger than the last-level cache.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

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

}  // namespace vorpex
