// Memory for large query results. A buffer that its array releases goes back to a
// small pool, and a later result of about the same size takes it again: its pages are
// already mapped, so the evaluation streams into warm memory instead of faulting in
// and zeroing every page of a fresh mapping. Knows nothing of Python.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

namespace vorpex {

class ResultBufferPool {
public:
    // Results smaller than this stay with the default allocator, whose heap is warm anyway.
    static constexpr std::size_t MIN_BYTES = std::size_t{1} << 20;
    // What the pool may hold while no array uses it, most recently released first.
    // One result of 10^8 elements fits, so that a workload of such calls reuses its
    // buffer instead of faulting in 800 MB a call.
    static constexpr std::size_t MAX_KEPT_BUFFERS = 4;
    static constexpr std::size_t MAX_KEPT_BYTES = std::size_t{1} << 30;

    ResultBufferPool() = default;
    ResultBufferPool(const ResultBufferPool&) = delete;
    ResultBufferPool& operator=(const ResultBufferPool&) = delete;
    ~ResultBufferPool();

    // The pool of the process; never destroyed, since arrays may release their buffers
    // during interpreter shutdown.
    static ResultBufferPool& process();

    // A buffer of at least bytes, 64-byte aligned, with unspecified contents; a kept
    // buffer when one fits without wasting more than half of it, else a new mapping.
    // nullptr when the system has no memory for a new one. writers is how many threads
    // may first write a new buffer at once; it decides the size of its pages.
    void* take(std::size_t bytes, int writers);
    // Returns a buffer from take; kept for reuse within the limits, else unmapped.
    void give_back(void* data);
    // The usable size of a buffer from take.
    static std::size_t capacity(const void* data);

    std::size_t kept_buffers() const;
    std::size_t kept_bytes() const;

private:
    mutable std::mutex mutex_;
    std::deque<void*> kept_;  // data pointers
    std::size_t kept_bytes_ = 0;
};

}  // namespace vorpex
