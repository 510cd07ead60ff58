#include "worker_pool.hpp"

#include <immintrin.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "floating_point_mode.hpp"

namespace vorpex {

namespace {

// How long a worker that has just finished looks for the next call before it sleeps.
// Calls that follow each other closely then find their helpers awake; a sleeping
// worker costs a wake-up of some tens of microseconds on a virtual machine.
constexpr auto SPIN_BEFORE_SLEEP = std::chrono::microseconds(200);

// One 64-bit word holds both the next unclaimed block (high bits) and the number of
// threads holding a claim (low bits), so a claim is one atomic addition and no thread
// ever holds a claim that the others cannot see.
constexpr int IN_FLIGHT_BITS = 24;
constexpr std::uint64_t IN_FLIGHT_MASK = (std::uint64_t{1} << IN_FLIGHT_BITS) - 1;
constexpr std::uint64_t CLAIM = (std::uint64_t{1} << IN_FLIGHT_BITS) | 1;
// The block index in the high 40 bits must not wrap: it grows past the block count by
// at most the count again (an error closes the claims) plus one failed claim a thread.
constexpr std::int64_t MAX_BLOCKS = std::int64_t{1} << 38;

// Sleeping workers that each thread joining a call wakes while the call wants more: the
// wake-ups spread as a tree, so the caller pays for few of them and the last helper
// arrives after a few wake-up latencies (some tens of microseconds each), not one a helper.
constexpr int WAKES_PER_THREAD = 2;

std::atomic<WorkerPool*> process_pool{nullptr};

// Sleeps while word holds expected (the kernel compares it as the thread goes to sleep,
// so a change made just before is never missed); may return early.
void futex_wait(const std::atomic<std::uint32_t>& word, std::uint32_t expected) {
    syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// Wakes up to count threads sleeping on word.
void futex_wake(const std::atomic<std::uint32_t>& word, int count) {
    syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// Only the forking thread lives on in a child: the parent's pool there has lost its
// workers, and its locks may be held by one of them. The child leaves it behind.
void forget_pool_in_child() { process_pool.store(nullptr, std::memory_order_relaxed); }

[[maybe_unused]] const int fork_handler_registered = pthread_atfork(nullptr, nullptr, forget_pool_in_child);

// Workers take no signals: CPython handles them on its main thread.
std::thread start_thread_without_signals(void (WorkerPool::*body)(), WorkerPool* pool) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread thread(body, pool);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
}

// Whether word changed from seen within the time limit, looking every few hundred
// nanoseconds. Spinning spares a sleep and a wake-up, which cost tens to hundreds of
// microseconds on a virtual machine, where the work waited for takes a few.
template <class Word>
bool spin_until_changed(const std::atomic<Word>& word, Word seen, std::chrono::microseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        for (int i = 0; i < 8; ++i) _mm_pause();
        if (word.load(std::memory_order_relaxed) != seen) return true;
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// Asks a call's StopCheck once per STOP_CHECK_INTERVAL of the caller's time, reading the
// clock after each of the caller's blocks only when there is a check to ask. A check
// that keeps the caller away from its blocks for long (waiting for Python's GIL while
// another thread runs Python) is asked at twice the interval after it, up to
// SLOWED_STOP_CHECK_INTERVAL, so that its cost stays a few percent of the call. The
// check may run arbitrary code (a Python signal handler); whatever floating-point mode
// it leaves, the caller's further blocks run in the one its helpers run in.
class StopClock {
public:
    explicit StopClock(StopCheck check)
        : check_(check),
          interval_(WorkerPool::STOP_CHECK_INTERVAL),
          next_(check.stop_requested != nullptr ? Clock::now() + interval_ : Clock::time_point::max()) {}

    bool stop_requested() {
        if (check_.stop_requested == nullptr) return false;
        const auto asked = Clock::now();
        if (asked < next_) return false;
        const FloatingPointControl control = FloatingPointControl::of_this_thread();
        const bool stop = check_.stop_requested(check_.context);
        control.apply();
        const auto answered = Clock::now();
        interval_ = answered - asked > SLOW_CHECK ? std::min<Clock::duration>(2 * interval_, WorkerPool::SLOWED_STOP_CHECK_INTERVAL)
                                                  : WorkerPool::STOP_CHECK_INTERVAL;
        next_ = answered + interval_;
        return stop;
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr auto SLOW_CHECK = std::chrono::milliseconds(1);
    StopCheck check_;
    Clock::duration interval_;
    Clock::time_point next_;
};

}  // namespace

// The shared state of one call with helpers. Helpers keep it alive through their own
// reference, so the caller may return while a helper that woke late still looks at it;
// the task and its context are touched only under a claim of a block below `blocks`.
struct WorkerPool::Call {
    Call(std::int64_t blocks, int helpers, BlockTask task, FloatingPointControl control)
        : blocks(blocks), task(task), control(control), helpers_wanted(helpers) {}

    // Claims blocks and runs them until none is left, or an error or a stop is known.
    // The caller passes its clock and asks it after each of its blocks.
    void take_blocks(StopClock* caller_clock = nullptr) {
        for (;;) {
            const std::uint64_t before = claims.fetch_add(CLAIM);
            const auto block = static_cast<std::int64_t>(before >> IN_FLIGHT_BITS);
            if (block >= blocks || closed.load()) {
                release_claim();
                return;
            }
            try {
                task.run(task.context, block);
            } catch (...) {
                record(std::current_exception());
            }
            release_claim();
            if (caller_clock != nullptr && caller_clock->stop_requested()) stop();
        }
    }

    // Returns once no thread holds a claim; every claim from now on finds no block. The
    // blocks in hands end within microseconds unless their thread lost its core, so the
    // caller looks for a while before it sleeps.
    void wait_for_claims() {
        if ((claims.load() & IN_FLIGHT_MASK) == 0) return;
        spin_until_changed(settled, std::uint32_t{0}, SPIN_BEFORE_SLEEP);
        while ((claims.load() & IN_FLIGHT_MASK) != 0) settled.wait(0);
    }

    // On the caller, once no claim is held: the stop, or the first error, moved out of
    // the shared state so that a helper dropping the last reference later destroys none
    // of it.
    void raise_outcome() {
        if (stopped) throw CallStopped();
        if (error) {
            const std::exception_ptr thrown = std::exchange(error, nullptr);
            std::rethrow_exception(thrown);
        }
    }

    const std::int64_t blocks;
    const BlockTask task;
    const FloatingPointControl control;  // the caller's, which helpers take for its blocks
    int helpers_wanted;                  // guarded by the pool's calls_lock_

private:
    void release_claim() {
        const std::uint64_t before = claims.fetch_sub(1);
        if ((before & IN_FLIGHT_MASK) == 1 && static_cast<std::int64_t>(before >> IN_FLIGHT_BITS) >= blocks) {
            settled.store(1);
            settled.notify_one();
        }
    }

    // The first error wins; claiming then stops for every thread.
    void record(std::exception_ptr thrown) {
        const std::lock_guard lock(outcome_mutex);
        if (error || stopped) return;
        error = std::move(thrown);
        close();
    }

    void stop() {
        const std::lock_guard lock(outcome_mutex);
        if (error || stopped) return;
        stopped = true;
        close();
    }

    // Pushes the next block index past the end: every later claim finds no block.
    // Called once, under outcome_mutex.
    void close() {
        closed.store(true);
        claims.fetch_add(static_cast<std::uint64_t>(blocks) << IN_FLIGHT_BITS);
    }

    std::atomic<std::uint64_t> claims{0};
    std::atomic<std::uint32_t> settled{0};
    std::atomic<bool> closed{false};
    std::mutex outcome_mutex;  // guards error and stopped
    std::exception_ptr error;
    bool stopped = false;
};

void WorkerPool::SpinLock::lock() {
    while (locked_.exchange(true, std::memory_order_acquire))
        while (locked_.load(std::memory_order_relaxed)) _mm_pause();
}

WorkerPool::~WorkerPool() {
    stopping_.store(true);
    posts_.fetch_add(1);
    futex_wake(posts_, INT_MAX);
    for (std::thread& worker : workers_) worker.join();
}

WorkerPool& WorkerPool::process() {
    WorkerPool* pool = process_pool.load(std::memory_order_acquire);
    if (pool != nullptr) return *pool;
    // Never destroyed: its workers sleep through interpreter shutdown and process exit.
    auto* created = new WorkerPool;
    if (process_pool.compare_exchange_strong(pool, created, std::memory_order_acq_rel)) return *created;
    delete created;
    return *pool;
}

int WorkerPool::worker_count() const { return worker_count_.load(); }

void WorkerPool::run(std::int64_t blocks, int helpers, BlockTask task, StopCheck stop) {
    if (blocks > MAX_BLOCKS) throw std::length_error("too many blocks for one evaluation");
    helpers = static_cast<int>(std::clamp<std::int64_t>(helpers, 0, blocks - 1));
    StopClock clock(stop);
    if (helpers == 0) {
        // The caller alone runs every block in order; an error simply propagates.
        for (std::int64_t block = 0; block < blocks; ++block) {
            task.run(task.context, block);
            if (block + 1 < blocks && clock.stop_requested()) throw CallStopped();
        }
        return;
    }
    add_workers_for(helpers);
    const auto call = std::make_shared<Call>(blocks, helpers, task, FloatingPointControl::of_this_thread());
    post(call);
    call->take_blocks(&clock);
    withdraw(call.get());
    call->wait_for_claims();
    call->raise_outcome();
}

// A system that refuses another thread (a process or container limit) leaves the pool as
// it is: calls then share the workers it has, and run on the caller alone without any.
void WorkerPool::add_workers_for(int helpers) {
    if (worker_count_.load() >= helpers) return;
    const std::lock_guard lock(workers_mutex_);
    try {
        while (static_cast<int>(workers_.size()) < helpers) {
            workers_.push_back(start_thread_without_signals(&WorkerPool::work, this));
            worker_count_.store(static_cast<int>(workers_.size()));
        }
    } catch (const std::system_error&) {
    }
}

void WorkerPool::post(const std::shared_ptr<Call>& call) {
    const int wanted = call->helpers_wanted;  // read before workers can take it
    {
        const std::lock_guard lock(calls_lock_);
        open_calls_.push_back(call);
    }
    posts_.fetch_add(1);
    wake_sleepers(std::min(WAKES_PER_THREAD, wanted));
}

// Wakes up to `count` sleeping workers, after a post. A worker counts itself as sleeping
// before it looks at posts_ for the last time, and the kernel compares posts_ again as
// it puts the worker to sleep: so a worker either sees the post or is woken here.
void WorkerPool::wake_sleepers(int count) {
    const int sleepers = std::min(count, sleeping_.load());
    if (sleepers > 0) futex_wake(posts_, sleepers);
}

void WorkerPool::withdraw(const Call* call) {
    const std::lock_guard lock(calls_lock_);
    std::erase_if(open_calls_, [call](const std::shared_ptr<Call>& open) { return open.get() == call; });
}

// The oldest open call that still wants a helper, and how many more it wants after this
// one.
std::shared_ptr<WorkerPool::Call> WorkerPool::take_call_to_help(int& still_wanted) {
    const std::lock_guard lock(calls_lock_);
    if (open_calls_.empty()) return nullptr;
    std::shared_ptr<Call> taken = open_calls_.front();
    still_wanted = --taken->helpers_wanted;
    if (still_wanted == 0) open_calls_.erase(open_calls_.begin());
    return taken;
}

// A worker starts in the default floating-point control, whatever its creator's, takes
// each call's control for that call's blocks, and returns to the default after them.
void WorkerPool::work() {
    DEFAULT_FLOATING_POINT_CONTROL.apply();
    for (;;) {
        const std::uint32_t seen = posts_.load();
        int still_wanted = 0;
        std::shared_ptr<Call> call = take_call_to_help(still_wanted);
        if (call == nullptr) {
            if (!wait_for_post(seen)) return;
            continue;
        }
        wake_sleepers(std::min(WAKES_PER_THREAD, still_wanted));
        call->control.apply();
        call->take_blocks();
        DEFAULT_FLOATING_POINT_CONTROL.apply();
    }
}

// Returns once a call may have been posted after `seen` was read: first looking for a
// while, then asleep. Returns false when the pool is stopping.
bool WorkerPool::wait_for_post(std::uint32_t seen) {
    if (!spin_until_changed(posts_, seen, SPIN_BEFORE_SLEEP)) {
        sleeping_.fetch_add(1);
        while (posts_.load() == seen && !stopping_.load()) futex_wait(posts_, seen);
        sleeping_.fetch_sub(1);
    }
    return !stopping_.load();
}

}  // namespace vorpex
