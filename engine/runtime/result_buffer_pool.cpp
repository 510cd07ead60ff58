// The result buffer pool: mappings with a header that records their size, huge pages
// where a result is large enough, and a few released buffers kept for the next result
// of about their size.
#include "result_buffer_pool.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <vector>

namespace vorpex {

namespace {

// A buffer is one private anonymous mapping aligned to a huge page; its first
// HEADER_BYTES record the mapping's length.
constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;
constexpr std::size_t HEADER_BYTES = 64;

struct Header {
    std::size_t mapping_bytes;
};

std::size_t round_up(std::size_t value, std::size_t multiple) { return (value + multiple - 1) / multiple * multiple; }

Header* header_of(const void* data) {
    return reinterpret_cast<Header*>(const_cast<std::byte*>(static_cast<const std::byte*>(data)) - HEADER_BYTES);
}

std::size_t mapping_bytes_of(const void* data) { return header_of(data)->mapping_bytes; }

// Whether a new mapping of length bytes, first written by up to writers threads at once,
// asks for 2 MiB pages. A thread writes into huge pages faster, both while it faults them
// in (one zeroed 2 MiB page in place of 512 faults) and later (fewer TLB misses); about
// three times faster for a fresh 8 MB result. But a huge page is faulted by one thread
// while the others that touch it wait, so many threads fault a buffer of few huge pages
// faster with small pages, many at a time: huge pages need at least one per two writers
// (the evaluation spreads its blocks over them), or at least 16 MiB, from where they
// were measured faster with 15 threads. A mapping of less than three huge pages keeps
// small pages: the unused tail of its last huge page could be half of it.
bool backed_by_huge_pages(std::size_t length, int writers) {
    constexpr std::size_t MIN_BYTES = 3 * HUGE_PAGE_BYTES;
    constexpr std::size_t ANY_WRITERS_BYTES = std::size_t{16} << 20;
    const std::size_t huge_pages = length / HUGE_PAGE_BYTES;
    return length >= ANY_WRITERS_BYTES || (length >= MIN_BYTES && 2 * huge_pages >= static_cast<std::size_t>(writers));
}

// Maps length bytes starting on a huge-page boundary: maps one huge page more than
// needed and unmaps the unaligned head and the rest of the tail.
void* map_aligned(std::size_t length, int writers) {
    const std::size_t padded = length + HUGE_PAGE_BYTES;
    void* raw = mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = round_up(start, HUGE_PAGE_BYTES);
    if (aligned > start) munmap(raw, aligned - start);
    const std::uintptr_t tail = aligned + length;
    if (start + padded > tail) munmap(reinterpret_cast<void*>(tail), start + padded - tail);
    void* mapping = reinterpret_cast<void*>(aligned);
    // Only a hint: without transparent huge pages the mapping works with small pages.
    if (backed_by_huge_pages(length, writers)) madvise(mapping, length, MADV_HUGEPAGE);
    return mapping;
}

void* new_buffer(std::size_t bytes, int writers) {
    if (bytes > SIZE_MAX - HEADER_BYTES - 2 * HUGE_PAGE_BYTES) return nullptr;
    const std::size_t length = round_up(HEADER_BYTES + bytes, HUGE_PAGE_BYTES);
    void* mapping = map_aligned(length, writers);
    if (mapping == nullptr) return nullptr;
    static_cast<Header*>(mapping)->mapping_bytes = length;
    return static_cast<std::byte*>(mapping) + HEADER_BYTES;
}

void unmap_buffer(void* data) { munmap(header_of(data), mapping_bytes_of(data)); }

bool fits(std::size_t capacity, std::size_t bytes) { return capacity >= bytes && capacity / 2 <= bytes; }

}  // namespace

ResultBufferPool::~ResultBufferPool() {
    for (void* data : kept_) unmap_buffer(data);
}

ResultBufferPool& ResultBufferPool::process() {
    static ResultBufferPool* const pool = new ResultBufferPool;
    return *pool;
}

std::size_t ResultBufferPool::capacity(const void* data) { return mapping_bytes_of(data) - HEADER_BYTES; }

void* ResultBufferPool::take(std::size_t bytes, int writers) {
    {
        const std::lock_guard lock(mutex_);
        auto best = kept_.end();
        for (auto it = kept_.begin(); it != kept_.end(); ++it)
            if (fits(capacity(*it), bytes) && (best == kept_.end() || capacity(*it) < capacity(*best))) best = it;
        if (best != kept_.end()) {
            void* data = *best;
            kept_bytes_ -= mapping_bytes_of(data);
            kept_.erase(best);
            return data;
        }
    }
    return new_buffer(bytes, writers);
}

void ResultBufferPool::give_back(void* data) {
    // A buffer too large to keep would only push out the ones that can be.
    if (mapping_bytes_of(data) > MAX_KEPT_BYTES) {
        unmap_buffer(data);
        return;
    }
    std::vector<void*> evicted;
    {
        const std::lock_guard lock(mutex_);
        kept_.push_front(data);
        kept_bytes_ += mapping_bytes_of(data);
        while (kept_.size() > MAX_KEPT_BUFFERS || kept_bytes_ > MAX_KEPT_BYTES) {
            evicted.push_back(kept_.back());
            kept_bytes_ -= mapping_bytes_of(kept_.back());
            kept_.pop_back();
        }
    }
    // Unmapping tens of megabytes takes a while; no other thread waits for it.
    for (void* buffer : evicted) unmap_buffer(buffer);
}

std::size_t ResultBufferPool::kept_buffers() const {
    const std::lock_guard lock(mutex_);
    return kept_.size();
}

std::size_t ResultBufferPool::kept_bytes() const {
    const std::lock_guard lock(mutex_);
    return kept_bytes_;
}

}  // namespace vorpex
