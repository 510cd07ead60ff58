// The worker pool: helpers parked on their own wait words, posted to a call's shares,
// claiming blocks with atomic counters, running them in the caller's floating-point
// control, and rebuilt in a child made by fork.
#include "worker_pool.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include "floating_point_mode.hpp"

namespace vorpex {

namespace {

// How long a worker that has just finished looks for the next call before it sleeps.
// Calls that follow each other closely then find their helpers awake; a sleeping
// worker costs a wake-up of some tens of microseconds on a virtual machine.
constexpr auto SPIN_BEFORE_SLEEP = std::chrono::microseconds(200);

// How long a worker runs without sleeping before it offers its core, between two looks
// for the next call, to any thread waiting for one (sched_yield, which returns at once
// when none waits). The kernel takes a core from a thread that has used up its time
// slice wherever that thread is, and a helper taken off inside a block keeps its call
// waiting until the core comes back, a whole slice of another thread later: milliseconds
// beside another library's OpenMP team, whose threads spin after each parallel region.
// A worker that gives way while it holds no block starts its next blocks with time to
// spare (10^5 elements of a*2+b on 15 cores right after a numba prange loop: 1.21
// times the quiet time, from 1.53). The interval is below the shortest slice Linux
// gives (0.75 ms). The caller never gives way: its call cannot end without it.
constexpr auto REST_INTERVAL = std::chrono::microseconds(500);

// Finished calls kept for reuse; more are freed. A few callers at once each need one.
constexpr std::size_t MAX_SPARE_CALLS = 16;

// Helpers of a call that each thread joining it posts the call to, waking those asleep:
// the posts spread as a tree, so the caller pays for few of them, and the last helper
// arrives after a few posting or wake-up latencies, not one a helper. A post costs a
// fraction of a microsecond, a wake-up some tens on a virtual machine.
constexpr int POSTS_ON_JOINING = 2;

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
template <class Body>
std::thread start_thread_without_signals(Body body) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread thread(std::move(body));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
}

// Whether done() held within the time limit, asking every few hundred nanoseconds and
// calling between_asks(now) after each ask that found it false, before the limit.
// Spinning spares a sleep and a wake-up, which cost tens to hundreds of microseconds on
// a virtual machine, where the work waited for takes a few.
// Tells the core that this thread is spinning: on x86-64 a pause of some tens of cycles
// that yields the core's resources to its sibling thread, on aarch64 the hint to do so.
[[gnu::always_inline]] inline void spin_pause() {
#if defined(__x86_64__)
    _mm_pause();
#elif defined(__aarch64__)
    __asm__ volatile("yield");
#endif
}

template <class Done, class BetweenAsks>
bool spin_until(Done done, std::chrono::microseconds limit, BetweenAsks between_asks) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (int i = 0; i < 8; ++i) spin_pause();
        if (done()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        between_asks(now);
    }
}

// Offers this thread's core to a thread waiting for one once REST_INTERVAL has passed
// since rested, the last time this thread slept or offered it, and moves rested on.
void rest_if_due(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point& rested) {
    if (now - rested < REST_INTERVAL) return;
    sched_yield();
    rested = std::chrono::steady_clock::now();
}

// The system's monotonic clock as of its last tick (a few milliseconds at most), read
// without the counter read of steady_clock: a quarter of its cost, which a call pays
// between every two of its blocks.
struct CoarseClock {
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<CoarseClock, duration>;

    static time_point now() {
        timespec time{};
        clock_gettime(CLOCK_MONOTONIC_COARSE, &time);
        return time_point(std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec));
    }
};

// Asks a call's StopCheck once per STOP_CHECK_INTERVAL of the caller's time, reading the
// coarse clock after each of the caller's blocks only when there is a check to ask. A
// check that keeps the caller away from its blocks for long (waiting for Python's GIL
// while another thread runs Python) is asked at twice the interval after it, up to
// SLOWED_STOP_CHECK_INTERVAL, so that its cost stays a few percent of the call; the
// check's own time is measured on the precise clock, finer than the coarse one's tick.
// The check may run arbitrary code (a Python signal handler); whatever floating-point
// mode it leaves, the caller's further blocks run in the one its helpers run in.
class StopClock {
public:
    explicit StopClock(StopCheck check)
        : check_(check),
          interval_(WorkerPool::STOP_CHECK_INTERVAL),
          next_(check.stop_requested != nullptr ? CoarseClock::now() + interval_ : CoarseClock::time_point::max()) {}

    bool stop_requested() {
        if (check_.stop_requested == nullptr) return false;
        if (CoarseClock::now() < next_) return false;
        const auto asked = std::chrono::steady_clock::now();
        const FloatingPointControl control = FloatingPointControl::of_this_thread();
        const bool stop = check_.stop_requested(check_.context);
        control.apply();
        const auto took = std::chrono::steady_clock::now() - asked;
        interval_ = took > SLOW_CHECK
                        ? std::min<std::chrono::nanoseconds>(2 * interval_, WorkerPool::SLOWED_STOP_CHECK_INTERVAL)
                        : WorkerPool::STOP_CHECK_INTERVAL;
        next_ = CoarseClock::now() + interval_;
        return stop;
    }

private:
    static constexpr auto SLOW_CHECK = std::chrono::milliseconds(1);
    StopCheck check_;
    std::chrono::nanoseconds interval_;
    CoarseClock::time_point next_;
};

}  // namespace

// One helper thread's side of the pool, alone on its cache line: a caller posts a call
// by putting it in the mailbox and counting the post, on which the helper sleeps.
struct alignas(64) WorkerPool::Worker {
    std::atomic<Call*> mailbox{nullptr};  // holds a reference to the call
    std::atomic<std::uint32_t> posts{0};  // calls posted (wrapping); the futex word
    std::atomic<bool> asleep{false};      // set before the last look at the mailbox
};

// The shared state of one call with helpers. Participant 0 is the caller and
// participant w + 1 worker w; each owns a contiguous share of the blocks. A reference
// count keeps the state alive while a helper that woke late still looks at it: the
// task and its context are touched only under a claim of a block of some share.
struct WorkerPool::Call {
    // Readies a new or spare call for its caller, which holds the first reference and
    // one for each of its helpers' mailboxes.
    void start(WorkerPool& pool, std::int64_t blocks, int participants, BlockTask task,
               FloatingPointControl control) {
        this->pool = &pool;
        this->task = task;
        this->control = control;
        if (capacity < participants) {
            shares.reset(new Share[static_cast<std::size_t>(participants)]);
            capacity = participants;
        }
        this->participants = participants;
        // The caller, which posts the call before it starts, owns the smaller shares.
        const std::int64_t quotient = blocks / participants, remainder = blocks % participants;
        const auto start_of = [&](std::int64_t p) { return p * quotient + std::clamp<std::int64_t>(p - 1, 0, remainder); };
        for (int p = 0; p < participants; ++p) {
            shares[p].next.store(start_of(p), std::memory_order_relaxed);
            shares[p].end = start_of(p + 1);
        }
        next_to_post.store(0, std::memory_order_relaxed);
        references.store(participants, std::memory_order_relaxed);
        closed.store(false, std::memory_order_relaxed);
        stopped = false;
    }

    // Claims and runs the blocks of the participant's own share, then those left in the
    // others', until none is left or an error or a stop is known; after each block,
    // posts the call to one more helper, so that a helper slow to pass it on delays few
    // others. The caller passes its clock and asks it after each of its blocks.
    void take_blocks(int participant, StopClock* caller_clock = nullptr) {
        for (int i = 0; i < participants && !closed.load(); ++i) {
            Share& share = shares[(participant + i) % participants];
            while (share.next.load() < share.end) {
                const std::int64_t block = share.next.fetch_add(1);
                if (block >= share.end || closed.load()) break;
                try {
                    task.run(task.context, block);
                } catch (...) {
                    record(std::current_exception());
                }
                post_to_helpers(1);
                if (caller_clock != nullptr && caller_clock->stop_requested()) stop();
            }
        }
    }

    // Posts the call to up to count helpers not yet posted to.
    void post_to_helpers(int count) {
        const int helpers = participants - 1;
        for (int i = 0; i < count && next_to_post.load() < helpers; ++i) {
            const int worker = next_to_post.fetch_add(1);
            if (worker >= helpers) return;
            pool->post(*this, pool->workers_[worker]);
        }
    }

    // On the caller once its blocks are done: no helper is posted to any more, and the
    // references held for those not yet posted to are dropped.
    void stop_posting() {
        const int helpers = participants - 1;
        const int unposted = std::max(0, helpers - next_to_post.fetch_add(helpers));
        references.fetch_sub(unposted);
    }

    // A helper's part: passes the call on to more helpers, then runs blocks as a
    // participant, counted as active, so that the caller waits for its claims.
    void help(int participant) {
        post_to_helpers(POSTS_ON_JOINING);
        active.fetch_add(1);
        control.apply();
        take_blocks(participant);
        DEFAULT_FLOATING_POINT_CONTROL.apply();
        if (active.fetch_sub(1) == 1) active.notify_all();
    }

    // Once the caller has found no block left to claim: returns when no helper holds a
    // claim. A helper counts itself active before it claims, so one that the caller does
    // not see active finds nothing left to claim. The blocks in hands end within
    // microseconds unless their thread lost its core, so the caller looks for a while
    // before it sleeps.
    void wait_for_helpers() {
        if (active.load() == 0) return;
        spin_until([this] { return active.load() == 0; }, SPIN_BEFORE_SLEEP, [](auto) {});
        for (std::uint32_t seen = active.load(); seen != 0; seen = active.load()) active.wait(seen);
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

    // Drops one reference: the caller's, or the one a mailbox held. Returns whether it
    // was the last.
    bool release() { return references.fetch_sub(1) == 1; }

    BlockTask task;
    FloatingPointControl control;  // the caller's, which helpers take for its blocks

private:
    // A participant's blocks [next, end) not yet claimed, alone on its cache line;
    // next passes end by at most one failed claim per thread.
    struct alignas(64) Share {
        std::atomic<std::int64_t> next;
        std::int64_t end;
    };

    // The first error wins; claiming then stops for every thread.
    void record(std::exception_ptr thrown) {
        const std::lock_guard lock(outcome_mutex);
        if (error || stopped) return;
        error = std::move(thrown);
        closed.store(true);
    }

    void stop() {
        const std::lock_guard lock(outcome_mutex);
        if (error || stopped) return;
        stopped = true;
        closed.store(true);
    }

    WorkerPool* pool = nullptr;
    int participants = 0;
    int capacity = 0;  // participants that shares has room for
    std::unique_ptr<Share[]> shares;
    // Each on its own cache line: every joining thread changes next_to_post and active,
    // while closed is read before every block; on one line, each change made every
    // thread's next read of closed wait for the line (the last helper of a call of 10^5
    // elements on 15 threads began its first block about a microsecond later).
    alignas(64) std::atomic<int> next_to_post{0};  // the next worker to post to, among workers 0 to participants - 2
    alignas(64) std::atomic<std::uint32_t> active{0};  // helpers between joining and leaving
    alignas(64) std::atomic<int> references{0};        // the caller's and one for each helper's mailbox
    alignas(64) std::atomic<bool> closed{false};       // an error or a stop is known
    std::mutex outcome_mutex;              // guards error and stopped
    std::exception_ptr error;
    bool stopped = false;
};

WorkerPool::WorkerPool() : workers_(new Worker[MAX_HELPERS]) {}

WorkerPool::~WorkerPool() {
    stopping_.store(true);
    for (int w = 0; w < worker_count_.load(); ++w) {
        workers_[w].posts.fetch_add(1);
        futex_wake(workers_[w].posts, 1);
    }
    for (std::thread& thread : threads_) thread.join();
    for (int w = 0; w < MAX_HELPERS; ++w)
        if (Call* left = workers_[w].mailbox.exchange(nullptr)) release(left);
    for (Call* spare : spare_calls_) delete spare;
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
    helpers = static_cast<int>(std::clamp<std::int64_t>(helpers, 0, std::min<std::int64_t>(blocks - 1, MAX_HELPERS)));
    if (helpers > 0) {
        add_workers_for(helpers);
        helpers = std::min(helpers, worker_count_.load());
    }
    StopClock clock(stop);
    if (helpers == 0) {
        // The caller alone runs every block in order; an error simply propagates.
        for (std::int64_t block = 0; block < blocks; ++block) {
            task.run(task.context, block);
            if (block + 1 < blocks && clock.stop_requested()) throw CallStopped();
        }
        return;
    }
    Call* const call = new_call();
    call->start(*this, blocks, helpers + 1, task, FloatingPointControl::of_this_thread());
    call->post_to_helpers(POSTS_ON_JOINING);
    call->take_blocks(0, &clock);
    call->stop_posting();
    call->wait_for_helpers();
    try {
        call->raise_outcome();
    } catch (...) {
        release(call);
        throw;
    }
    release(call);
}

WorkerPool::Call* WorkerPool::new_call() {
    {
        const std::lock_guard lock(spare_calls_mutex_);
        if (!spare_calls_.empty()) {
            Call* const spare = spare_calls_.back();
            spare_calls_.pop_back();
            return spare;
        }
    }
    return new Call;
}

// A call whose last reference is gone is kept for a later call, up to MAX_SPARE_CALLS:
// its state then lies in memory that is mapped and cached, where a fresh allocation
// freed on another thread would keep moving the caller's heap onto new pages.
void WorkerPool::release(Call* call) {
    if (!call->release()) return;
    {
        const std::lock_guard lock(spare_calls_mutex_);
        if (spare_calls_.size() < MAX_SPARE_CALLS) {
            spare_calls_.push_back(call);
            return;
        }
    }
    delete call;
}

// A system that refuses another thread (a process or container limit) leaves the pool as
// it is: calls then share the workers it has, and run on the caller alone without any.
void WorkerPool::add_workers_for(int helpers) {
    if (worker_count_.load() >= helpers) return;
    const std::lock_guard lock(threads_mutex_);
    try {
        while (static_cast<int>(threads_.size()) < helpers) {
            const int index = static_cast<int>(threads_.size());
            threads_.push_back(start_thread_without_signals([this, index] { work(index); }));
            worker_count_.store(index + 1);
        }
    } catch (const std::system_error&) {
    }
}

// Gives the call to the worker in place of any call it has not yet taken (whose share
// the call's other threads take), and wakes the worker if it sleeps. A worker marks
// itself asleep before its last look at the mailbox, and the kernel compares its post
// count again as it sleeps: so it either finds the call or is woken here.
void WorkerPool::post(Call& call, Worker& worker) {
    if (Call* untaken = worker.mailbox.exchange(&call)) release(untaken);
    worker.posts.fetch_add(1);
    if (worker.asleep.load()) futex_wake(worker.posts, 1);
}

// A worker starts in the default floating-point control, whatever its creator's; each
// call it helps applies the call's control for its blocks and restores the default.
void WorkerPool::work(int index) {
    DEFAULT_FLOATING_POINT_CONTROL.apply();
    Worker& self = workers_[index];
    auto rested = std::chrono::steady_clock::now();
    while (Call* call = wait_for_call(self, rested)) {
        call->help(index + 1);
        release(call);
    }
}

// The next call posted to this worker, taken from its mailbox with its reference: first
// looking for a while, offering its core when rested is REST_INTERVAL past, then asleep.
// Null when the pool is stopping.
WorkerPool::Call* WorkerPool::wait_for_call(Worker& self, std::chrono::steady_clock::time_point& rested) {
    const auto posted = [&] { return self.mailbox.load() != nullptr || stopping_.load(); };
    const auto rest = [&](std::chrono::steady_clock::time_point now) { rest_if_due(now, rested); };
    if (!spin_until(posted, SPIN_BEFORE_SLEEP, rest)) {
        for (;;) {
            const std::uint32_t seen = self.posts.load();
            self.asleep.store(true);
            if (posted()) break;
            futex_wait(self.posts, seen);
        }
        self.asleep.store(false);
        rested = std::chrono::steady_clock::now();
    }
    return stopping_.load() ? nullptr : self.mailbox.exchange(nullptr);
}

}  // namespace vorpex
