// The result buffer pool: reuse of released buffers, its fit rule and its limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "result_buffer_pool.hpp"

namespace {

using vorpex::ResultBufferPool;

constexpr std::size_t MIB = std::size_t{1} << 20;

TEST(ResultBufferPool, ReleasedBufferIsTakenAgainForTheSameSize) {
    ResultBufferPool pool;
    auto* first = static_cast<double*>(pool.take(80 * MIB));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 64, 0u);
    EXPECT_GE(ResultBufferPool::capacity(first), 80 * MIB);
    std::memset(first, 0xAB, 80 * MIB);  // every byte of the request is usable
    pool.give_back(first);
    EXPECT_EQ(pool.kept_buffers(), 1u);
    EXPECT_EQ(pool.take(80 * MIB - 8), first);
    EXPECT_EQ(pool.kept_buffers(), 0u);
    EXPECT_EQ(pool.kept_bytes(), 0u);
    pool.give_back(first);
}

TEST(ResultBufferPool, KeptBufferServesOnlyRequestsOfAtLeastHalfItsSize) {
    ResultBufferPool pool;
    void* big = pool.take(64 * MIB);
    pool.give_back(big);
    void* small = pool.take(16 * MIB);  // would waste three quarters of it
    EXPECT_NE(small, big);
    void* larger = pool.take(ResultBufferPool::capacity(big) + 1);  // does not fit
    EXPECT_NE(larger, big);
    void* again = pool.take(40 * MIB);
    EXPECT_EQ(again, big);
    for (void* buffer : {small, larger, again}) pool.give_back(buffer);
}

TEST(ResultBufferPool, KeepsTheMostRecentBuffersWithinItsLimits) {
    ResultBufferPool pool;
    std::vector<void*> buffers;
    const std::size_t kept = ResultBufferPool::MAX_KEPT_BUFFERS;
    for (std::size_t i = 0; i < kept + 1; ++i) buffers.push_back(pool.take(8 * MIB));
    for (void* buffer : buffers) pool.give_back(buffer);
    EXPECT_EQ(pool.kept_buffers(), kept);
    // The first released was unmapped; the later ones come back.
    std::vector<void*> again;
    for (std::size_t i = 0; i < kept; ++i) again.push_back(pool.take(8 * MIB));
    std::sort(again.begin(), again.end());
    std::vector<void*> later(buffers.begin() + 1, buffers.end());
    std::sort(later.begin(), later.end());
    EXPECT_EQ(again, later);
    for (void* buffer : again) pool.give_back(buffer);

    void* huge = pool.take(ResultBufferPool::MAX_KEPT_BYTES);  // its header makes it exceed the limit
    pool.give_back(huge);
    EXPECT_EQ(pool.kept_buffers(), kept);  // not kept, and the kept ones stay
    void* half = pool.take(ResultBufferPool::MAX_KEPT_BYTES / 2);
    void* other_half = pool.take(ResultBufferPool::MAX_KEPT_BYTES / 2);
    pool.give_back(half);
    pool.give_back(other_half);
    EXPECT_LE(pool.kept_bytes(), ResultBufferPool::MAX_KEPT_BYTES);
    EXPECT_EQ(pool.kept_buffers(), 1u);  // both halves together exceed the byte limit
}

TEST(ResultBufferPool, ImpossibleRequestFailsWithoutMapping) {
    ResultBufferPool pool;
    EXPECT_EQ(pool.take(SIZE_MAX - 16), nullptr);
    EXPECT_EQ(pool.take(std::size_t{1} << 62), nullptr);  // more than the address space allows
}

}  // namespace
