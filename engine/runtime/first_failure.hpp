// The error of a call whose work is cut into numbered pieces (blocks, tasks) that
// threads run in any order: the failing piece with the lowest number, whichever thread
// met it first. Knows nothing of Python.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

namespace vorpex {

// Pieces after the lowest failing one so far are skipped: their results are never
// returned, and whatever error they hold is not the lowest. Pieces before it still run,
// so once every piece is done the lowest failing piece of the call is known, whatever
// the thread count or the order in which the threads took them. Only its message is
// kept, as a string owned here: no exception object is shared between threads.
class FirstFailure {
public:
    static constexpr std::int64_t NONE = std::numeric_limits<std::int64_t>::max();

    // Runs piece `index` by run(), unless a lower piece has failed, and records its error.
    template <class Run>
    void run_recording(std::int64_t index, Run&& run) {
        if (index_.load(std::memory_order_relaxed) < index) return;
        try {
            run();
        } catch (const std::bad_alloc&) {
            record(index, true, "");
        } catch (const std::exception& error) {
            record(index, false, error.what());
        }
    }

    // Whether a piece below `index` has failed.
    bool precedes(std::int64_t index) const { return index_.load(std::memory_order_relaxed) < index; }

    // Read on the caller once no piece is running.
    std::int64_t index() const { return index_.load(std::memory_order_relaxed); }
    bool allocation() const { return allocation_; }
    const std::string& message() const { return message_; }

    // Throws the recorded error, if any: std::bad_alloc for an allocation failure, else
    // std::runtime_error with its message. Called once no piece is running.
    void raise() const {
        if (index() == NONE) return;
        if (allocation_) throw std::bad_alloc();
        throw std::runtime_error(message_);
    }

private:
    void record(std::int64_t index, bool allocation, const char* message) {
        const std::lock_guard lock(mutex_);
        if (index >= index_.load(std::memory_order_relaxed)) return;
        index_.store(index, std::memory_order_relaxed);
        allocation_ = allocation;
        message_ = message;
    }

    std::atomic<std::int64_t> index_{NONE};
    std::mutex mutex_;
    bool allocation_ = false;
    std::string message_;
};

}  // namespace vorpex
