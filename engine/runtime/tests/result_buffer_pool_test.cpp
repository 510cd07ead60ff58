// The result buffer pool: reuse of released buffers, its fit rule, its limits and the
// page size it asks for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/result_buffer_pool.hpp"

namespace {

using vorpex::ResultBufferPool;

constexpr std::size_t MIB = std::size_t{1} << 20;

TEST(ResultBufferPool, ReleasedBufferIsTakenAgainForTheSameSize) {
    ResultBufferPool pool;
    auto* first = static_cast<double*>(pool.take(80 * MIB, 1));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 64, 0u);
    EXPECT_GE(ResultBufferPool::capacity(first), 80 * MIB);
    std::memset(first, 0xAB, 80 * MIB);  // every byte of the request is usable
    pool.give_back(first);
    EXPECT_EQ(pool.kept_buffers(), 1u);
    EXPECT_EQ(pool.take(80 * MIB - 8, 1), first);
    EXPECT_EQ(pool.kept_buffers(), 0u);
    EXPECT_EQ(pool.kept_bytes(), 0u);
    pool.give_back(first);
}

TEST(ResultBufferPool, KeptBufferServesOnlyRequestsOfAtLeastHalfItsSize) {
    ResultBufferPool pool;
    void* big = pool.take(64 * MIB, 1);
    pool.give_back(big);
    void* small = pool.take(16 * MIB, 1);  // would waste three quarters of it
    EXPECT_NE(small, big);
    void* larger = pool.take(ResultBufferPool::capacity(big) + 1, 1);  // does not fit
    EXPECT_NE(larger, big);
    void* again = pool.take(40 * MIB, 1);
    EXPECT_EQ(again, big);
    for (void* buffer : {small, larger, again}) pool.give_back(buffer);
}

TEST(ResultBufferPool, KeepsTheMostRecentBuffersWithinItsLimits) {
    ResultBufferPool pool;
    std::vector<void*> buffers;
    const std::size_t kept = ResultBufferPool::MAX_KEPT_BUFFERS;
    for (std::size_t i = 0; i < kept + 1; ++i) buffers.push_back(pool.take(8 * MIB, 1));
    for (void* buffer : buffers) pool.give_back(buffer);
    EXPECT_EQ(pool.kept_buffers(), kept);
    // The first released was unmapped; the later ones come back.
    std::vector<void*> again;
    for (std::size_t i = 0; i < kept; ++i) again.push_back(pool.take(8 * MIB, 1));
    std::sort(again.begin(), again.end());
    std::vector<void*> later(buffers.begin() + 1, buffers.end());
    std::sort(later.begin(), later.end());
    EXPECT_EQ(again, later);
    for (void* buffer : again) pool.give_back(buffer);

    void* huge = pool.take(ResultBufferPool::MAX_KEPT_BYTES, 1);  // its header makes it exceed the limit
    pool.give_back(huge);
    EXPECT_EQ(pool.kept_buffers(), kept);  // not kept, and the kept ones stay
    void* half = pool.take(ResultBufferPool::MAX_KEPT_BYTES / 2, 1);
    void* other_half = pool.take(ResultBufferPool::MAX_KEPT_BYTES / 2, 1);
    pool.give_back(half);
    pool.give_back(other_half);
    EXPECT_LE(pool.kept_bytes(), ResultBufferPool::MAX_KEPT_BYTES);
    EXPECT_EQ(pool.kept_buffers(), 1u);  // both halves together exceed the byte limit
}

// Whether the kernel was asked for huge pages for the mapping that holds data: the
// request shows as the flag "hg" of its entry in /proc/self/smaps.
bool asks_for_huge_pages(const void* data) {
    std::ifstream smaps("/proc/self/smaps");
    const auto address = reinterpret_cast<std::uintptr_t>(data);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t low = 0, high = 0;
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &low, &high) == 2 && line.find(' ') > line.find('-'))
            inside = low <= address && address < high;
        else if (inside && line.starts_with("VmFlags:"))
            return (" " + line + " ").find(" hg ") != std::string::npos;
    }
    ADD_FAILURE() << "no mapping holds " << data;
    return false;
}

TEST(ResultBufferPool, AsksForHugePagesWhereItsWritersFaultThemInFaster) {
    if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage")) GTEST_SKIP() << "no transparent huge pages";
    struct Case {
        std::size_t bytes;
        int writers;
        bool huge;
    };
    // A request takes a mapping of whole huge pages, with room for its header.
    const Case cases[] = {
        {7 * MIB, 1, true},     // 4 huge pages
        {7 * MIB, 8, true},     // one per two writers
        {7 * MIB, 9, false},    // fewer
        {5 * MIB, 1, true},     // 3 huge pages
        {3 * MIB, 1, false},    // 2 huge pages, the second mostly unused
        {13 * MIB, 15, false},  // 7 huge pages
        {17 * MIB, 64, true},   // from 16 MiB on for any number of writers
    };
    for (const Case& c : cases) {
        ResultBufferPool pool;
        void* data = pool.take(c.bytes, c.writers);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(asks_for_huge_pages(data), c.huge) << c.bytes / MIB << " MiB, " << c.writers << " writers";
        pool.give_back(data);
    }
}

TEST(ResultBufferPool, ImpossibleRequestFailsWithoutMapping) {
    ResultBufferPool pool;
    EXPECT_EQ(pool.take(SIZE_MAX - 16, 1), nullptr);
    EXPECT_EQ(pool.take(std::size_t{1} << 62, 1), nullptr);  // more than the address space allows
}

}  // namespace
