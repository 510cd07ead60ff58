// The threads that share a call's blocks: the calling thread, which starts on the blocks
// at once, and helpers from one process-wide pool, which join as they wake. A call ends
// when its blocks are done; a helper that has not yet woken, or has lost its core, holds
// nothing up, because only a claimed block is waited for. Knows nothing of Python.
#pragma once

#include <atomic>
#include <cstdint>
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

class WorkerPool {
public:
    WorkerPool() = default;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    // Stops and joins every worker; the pool must be idle.
    ~WorkerPool();

    // The pool of the process, created on first use. In a child made by fork, whose
    // copy of the pool has lost its threads, a new one is created on first use.
    static WorkerPool& process();

    // Runs task for every block in [0, blocks) and returns when each has run or, after
    // an error, when every block already started has ended; then rethrows the first error.
    // No block starts once an error is known. The calling thread runs blocks itself, and
    // up to `helpers` pool workers join it. At no time do more than `thread_limit` threads
    // evaluate blocks of any calls: a caller waits for its turn while the limit is full,
    // and helpers give way to a waiting caller between blocks. Workers are created as
    // calls first ask for them.
    void run(std::int64_t blocks, int helpers, int thread_limit, BlockTask task);

    // Threads the pool has started (for tests and the thread bound).
    int worker_count() const;

private:
    struct Call;

    class EvaluatingThread {
    public:
        EvaluatingThread(WorkerPool& pool, int thread_limit);
        ~EvaluatingThread();
        EvaluatingThread(const EvaluatingThread&) = delete;
        EvaluatingThread& operator=(const EvaluatingThread&) = delete;

    private:
        WorkerPool& pool_;
    };

    // Guards the short scans of the open calls; a holder never blocks, so waiting
    // threads spin instead of sleeping and waking one after another.
    class SpinLock {
    public:
        void lock();
        void unlock() { locked_.store(false, std::memory_order_release); }

    private:
        std::atomic<bool> locked_{false};
    };

    void stop_evaluating();
    void add_workers_for(int helpers);
    void work();
    bool wait_for_post(std::uint32_t seen);
    std::shared_ptr<Call> take_call_to_help(int& still_wanted);
    void post(const std::shared_ptr<Call>& call);
    void wake_sleepers(int count);
    void withdraw(const Call* call);

    SpinLock calls_lock_;
    std::vector<std::shared_ptr<Call>> open_calls_;  // calls that still want helpers
    // Calls posted so far (wrapping); idle workers sleep on it as a futex.
    std::atomic<std::uint32_t> posts_{0};
    std::atomic<int> sleeping_{0};
    std::atomic<bool> stopping_{false};
    std::mutex workers_mutex_;  // guards workers_, which only grows
    std::vector<std::thread> workers_;
    std::atomic<int> worker_count_{0};
    // Threads evaluating blocks of any call right now, callers and helpers, and the
    // callers waiting for their turn.
    std::atomic<int> evaluating_{0};
    std::atomic<int> callers_waiting_{0};
};

}  // namespace vorpex
