// The threads that share a call's blocks: the calling thread, which starts on the blocks
// at once, and helpers from one process-wide pool, which join as they wake. Each thread
// of a call owns a contiguous share of its blocks, the same share of the same arrays on
// every call of that size, so that its data stays in its own caches from call to call;
// a thread whose share is done takes the blocks others have not yet claimed. A call
// ends when its blocks are done; a helper that has not yet woken, or has lost its core,
// holds nothing up, because only a claimed block is waited for, and a worker that keeps
// running offers its core to other threads between calls, so that the kernel seldom
// takes the core from it inside a block. Knows nothing of Python.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vorpex {

// One block of a call: runs on whichever thread claimed it, and may throw.
struct BlockTask {
    void (*run)(const void* context, std::int64_t block);
    const void* context;
};

// Asked on the calling thread between its blocks, at most once per STOP_CHECK_INTERVAL
// of the call (less often while it is slow to answer); true stops the call. Empty: the
// call is never stopped.
struct StopCheck {
    bool (*stop_requested)(void* context) = nullptr;
    void* context = nullptr;
};

// Thrown by WorkerPool::run when its StopCheck asked the call to stop.
struct CallStopped : std::exception {
    const char* what() const noexcept override { return "evaluation stopped"; }
};

class WorkerPool {
public:
    // Time between two questions of a call's StopCheck, and the longest it grows to after
    // questions that took more than a millisecond to answer.
    static constexpr auto STOP_CHECK_INTERVAL = std::chrono::milliseconds(50);
    static constexpr auto SLOWED_STOP_CHECK_INTERVAL = std::chrono::milliseconds(200);

    WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    // Stops and joins every worker; the pool must be idle.
    ~WorkerPool();

    // The pool of the process, created on first use. In a child made by fork, whose
    // copy of the pool has lost its threads, a new one is created on first use.
    static WorkerPool& process();

    // Helpers one call may have; a call that asks for more gets this many. Far above the
    // core count of the machines this runs on.
    static constexpr int MAX_HELPERS = 1023;

    // Runs task for every block in [0, blocks) and returns when each has run or, after
    // an error or a stop, when every block already started has ended; then rethrows the
    // first error, or throws CallStopped. No block starts once either is known. The
    // calling thread runs blocks itself from the start, whatever other calls do, and up
    // to `helpers` pool workers join it; they run its blocks in the caller's
    // floating-point control (rounding, flushing, exception masks). The pool grows to
    // the largest `helpers` a call asked for, and no further.
    void run(std::int64_t blocks, int helpers, BlockTask task, StopCheck stop = {});

    // Threads the pool has started (for tests and the thread bound).
    int worker_count() const;

private:
    struct Call;
    struct Worker;

    Call* new_call();
    void release(Call* call);
    void add_workers_for(int helpers);
    void post(Call& call, Worker& worker);
    void work(int index);
    Call* wait_for_call(Worker& self, std::chrono::steady_clock::time_point& rested);

    std::atomic<bool> stopping_{false};
    // One entry per possible worker, so that callers reach any of them without a lock;
    // the first worker_count_ have a thread.
    const std::unique_ptr<Worker[]> workers_;
    std::mutex threads_mutex_;  // guards threads_, which only grows
    std::vector<std::thread> threads_;
    std::atomic<int> worker_count_{0};
    std::mutex spare_calls_mutex_;  // guards spare_calls_
    std::vector<Call*> spare_calls_;  // finished calls, ready for reuse
};

}  // namespace vorpex
