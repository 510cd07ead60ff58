// The worker pool's guarantees: a call never waits for a helper that has not claimed a
// block nor for other calls, but waits for a block whose helper stalls inside it, the
// first error wins and stops the claiming, concurrent calls stay within their helpers
// and run each block once, helpers take each caller's rounding and flush modes, a stop
// check ends a call, and a child made by fork still evaluates.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "compiler/compiler.hpp"
#include "runtime/parallel_evaluation.hpp"
#include "program/floating_point_control.hpp"
#include "runtime/worker_pool.hpp"

namespace {

using namespace std::chrono_literals;
using vorpex::BlockTask;
using vorpex::WorkerPool;

// Adapts a lambda to a pool task; the lambda outlives the call.
template <class F>
BlockTask task_of(const F& f) {
    return BlockTask{[](const void* context, std::int64_t block) { (*static_cast<const F*>(context))(block); }, &f};
}

template <class Predicate>
bool eventually(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done())
        if (std::chrono::steady_clock::now() > deadline) return false;
        else std::this_thread::sleep_for(100us);
    return true;
}

// A call of two blocks whose caller and one helper are both held inside a block until
// the object ends.
class HeldCall {
public:
    explicit HeldCall(WorkerPool& pool) : holder_([this, &pool] { pool.run(2, 1, task_of(hold_)); }) {}
    ~HeldCall() { release(); }
    bool holding() const { return eventually([&] { return held_.load() == 2; }); }
    void release() {
        if (!holder_.joinable()) return;
        release_.count_down();
        holder_.join();
    }

private:
    std::latch release_{1};
    std::atomic<int> held_{0};
    const std::function<void(std::int64_t)> hold_ = [this](std::int64_t) {
        ++held_;
        release_.wait();
    };
    std::thread holder_;  // last: starts once the members above exist
};

// The pool's one worker is held inside another call's block; a new call that asks for a
// helper must finish on its own thread instead of waiting for the helper to arrive (the
// second such call replaces the first in the worker's mailbox), and so must a caller
// allowed no helper at all. Once free, the worker takes the last call posted to it,
// finds its blocks done, and helps the next call.
TEST(WorkerPool, ACallerRunsItsBlocksWhateverOtherCallsHold) {
    WorkerPool pool;
    HeldCall held(pool);
    ASSERT_TRUE(held.holding()) << "the worker never took the held block";
    ASSERT_EQ(pool.worker_count(), 1);
    for (int helpers : {1, 1, 0}) {
        SCOPED_TRACE(helpers);
        std::vector<std::thread::id> ran_on(64);
        const auto record = [&](std::int64_t block) { ran_on[static_cast<std::size_t>(block)] = std::this_thread::get_id(); };
        auto call = std::async(std::launch::async, [&] {
            pool.run(64, helpers, task_of(record));
            return std::this_thread::get_id();
        });
        if (call.wait_for(10s) != std::future_status::ready) {
            held.release();
            FAIL() << "the caller was kept waiting";
        }
        const std::thread::id caller = call.get();
        EXPECT_TRUE(std::all_of(ran_on.begin(), ran_on.end(), [&](std::thread::id id) { return id == caller; }));
    }
    held.release();
    std::atomic<int> ran{0};
    const auto count = [&](std::int64_t) {
        ++ran;
        std::this_thread::sleep_for(100us);
    };
    pool.run(64, 1, task_of(count));
    EXPECT_EQ(ran.load(), 64);
}

// A helper that stalls inside its first block, as one whose core the kernel has given
// to another thread: the call returns only once that block has run, and every block
// runs once, the stalled helper's share taken by the caller.
TEST(WorkerPool, ACallWaitsForABlockWhoseHelperStallsInsideIt) {
    constexpr std::int64_t BLOCKS = 64;
    WorkerPool pool;
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> stalled{false}, stall_ended{false};
    std::vector<std::atomic<int>> runs(BLOCKS);
    const auto task = [&](std::int64_t block) {
        if (std::this_thread::get_id() != caller && !stalled.exchange(true)) {
            std::this_thread::sleep_for(50ms);
            stall_ended = true;
        }
        ++runs[static_cast<std::size_t>(block)];
    };
    while (!stalled.load()) pool.run(BLOCKS, 1, task_of(task));
    EXPECT_TRUE(stall_ended.load());
    EXPECT_TRUE(std::all_of(runs.begin(), runs.end(), [&](const std::atomic<int>& r) { return r == runs[0]; }));
}

// The eleventh block to start fails at once and the twelfth a while later: the first
// error is the one raised, and the claiming stops, so only the blocks already in hand
// still start.
TEST(WorkerPool, TheFirstErrorWinsAndNoBlockStartsAfterIt) {
    constexpr std::int64_t BLOCKS = 1000;
    for (int helpers : {0, 3}) {
        SCOPED_TRACE(helpers);
        WorkerPool pool;
        std::atomic<int> started{0};
        const auto task = [&](std::int64_t) {
            const int order = started++;
            if (order == 10) throw std::runtime_error("first");
            if (order == 11) {
                std::this_thread::sleep_for(20ms);
                throw std::runtime_error("second");
            }
            std::this_thread::sleep_for(50us);
        };
        try {
            pool.run(BLOCKS, helpers, task_of(task));
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "first");
        }
        if (helpers == 0) EXPECT_EQ(started.load(), 11);
        else EXPECT_LT(started.load(), 40);
        // The pool works again after the error.
        std::atomic<std::int64_t> sum{0};
        const auto add = [&](std::int64_t block) { sum += block; };
        pool.run(100, helpers, task_of(add));
        EXPECT_EQ(sum.load(), 4950);
    }
}

// Three callers at once, each asking for three helpers: every block runs once, no call
// has more than its own thread and three helpers on its blocks at a time, and the pool
// holds no more helpers than one call asked for.
TEST(WorkerPool, ConcurrentCallsStayWithinTheirHelpersAndShareThePool) {
    constexpr int HELPERS = 3;
    constexpr std::int64_t BLOCKS = 300;
    WorkerPool pool;
    struct CallRecord {
        std::atomic<int> running{0}, most_running{0};
        std::vector<std::atomic<int>> runs = std::vector<std::atomic<int>>(BLOCKS);
    };
    std::vector<CallRecord> records(3);
    std::vector<std::thread> callers;
    for (CallRecord& record : records) {
        callers.emplace_back([&] {
            const auto task = [&](std::int64_t block) {
                const int now = ++record.running;
                int most = record.most_running.load();
                while (now > most && !record.most_running.compare_exchange_weak(most, now)) {
                }
                std::this_thread::sleep_for(20us);
                ++record.runs[static_cast<std::size_t>(block)];
                --record.running;
            };
            pool.run(BLOCKS, HELPERS, task_of(task));
        });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(pool.worker_count(), HELPERS);
    for (const CallRecord& record : records) {
        EXPECT_LE(record.most_running.load(), HELPERS + 1);
        EXPECT_TRUE(std::all_of(record.runs.begin(), record.runs.end(), [](const std::atomic<int>& r) { return r == 1; }));
    }
}

// Many short calls from four callers at once, asking for one to five helpers, while the
// states of finished calls are reused for new ones and posts that came too late still
// wait in mailboxes: every block of every call runs exactly once, on at most the caller
// and its own helpers at a time.
TEST(WorkerPool, ShortCallsFromManyCallersRunEachBlockOnce) {
    constexpr int HELPERS = 5, CALLS = 1500;
    constexpr std::int64_t BLOCKS = 12;
    WorkerPool pool;
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c) {
        callers.emplace_back([&] {
            for (int call = 0; call < CALLS; ++call) {
                std::atomic<int> runs[BLOCKS] = {};
                std::atomic<int> running{0}, most_running{0};
                const auto task = [&](std::int64_t block) {
                    const int now = ++running;
                    int most = most_running.load();
                    while (now > most && !most_running.compare_exchange_weak(most, now)) {
                    }
                    ++runs[block];
                    --running;
                };
                const int helpers = 1 + call % HELPERS;
                pool.run(BLOCKS, helpers, task_of(task));
                for (const std::atomic<int>& r : runs) wrong += r.load() != 1;
                wrong += most_running.load() > helpers + 1;
            }
        });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(pool.worker_count(), HELPERS);
}

namespace fp = vorpex::floating_point;

// The mode each block of a call saw: the control register's bits that decide results.
std::vector<std::uint64_t> modes_seen_by_blocks(WorkerPool& pool, std::int64_t blocks) {
    std::vector<std::uint64_t> seen(static_cast<std::size_t>(blocks));
    const auto task = [&](std::int64_t block) {
        seen[static_cast<std::size_t>(block)] = fp::control() & fp::MODE_BITS;
        std::this_thread::sleep_for(100us);
    };
    pool.run(blocks, 3, task_of(task));
    return seen;
}

// Helpers run a call's blocks in its caller's rounding and flush modes, and afterwards
// in the default again: neither the thread that made them nor an earlier caller leaves
// its mode on them.
TEST(WorkerPool, HelpersRunEachCallInItsCallersMode) {
    WorkerPool pool;
    for (const std::uint64_t mode : {fp::ROUND_UP, std::uint64_t{0}, fp::ROUND_TOWARD_ZERO | fp::FLUSH_SUBNORMALS,
                                     fp::FLUSH_SUBNORMALS, std::uint64_t{0}}) {
        SCOPED_TRACE(mode);
        std::vector<std::uint64_t> seen;
        std::thread caller([&] {
            fp::set_control((fp::control() & ~fp::MODE_BITS) | mode);
            seen = modes_seen_by_blocks(pool, 200);
        });
        caller.join();
        EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [&](std::uint64_t m) { return m == mode; }));
    }
    EXPECT_EQ(pool.worker_count(), 3);
}

// A stop check that says stop ends the call after its next look at the clock, with
// CallStopped, on the caller alone and with helpers; the pool works on afterwards.
TEST(WorkerPool, AStopCheckThatSaysStopEndsTheCall) {
    constexpr std::int64_t BLOCKS = 20'000;  // 20 s of 1 ms blocks on one thread
    for (int helpers : {0, 3}) {
        SCOPED_TRACE(helpers);
        WorkerPool pool;
        std::atomic<int> started{0}, asked{0};
        const auto task = [&](std::int64_t) {
            ++started;
            std::this_thread::sleep_for(1ms);
        };
        const auto say_stop = [](void* asked) {
            ++*static_cast<std::atomic<int>*>(asked);
            return true;
        };
        EXPECT_THROW(pool.run(BLOCKS, helpers, task_of(task), vorpex::StopCheck{say_stop, &asked}), vorpex::CallStopped);
        EXPECT_EQ(asked.load(), 1);
        EXPECT_LT(started.load(), BLOCKS / 4);
        std::atomic<int> ran{0};
        const auto count = [&](std::int64_t) { ++ran; };
        pool.run(100, helpers, task_of(count), vorpex::StopCheck{[](void*) { return false; }, nullptr});
        EXPECT_EQ(ran.load(), 100);
    }
}

const std::vector<std::string_view> NAMES{"x", "y"};

// Eight callers evaluate different programs at once on the process's pool.
TEST(EvaluateParallel, ManyCallersAtOnceEachGetTheirOwnValues) {
    constexpr std::int64_t N = 300'000;
    std::vector<double> x(N), y(N);
    for (std::int64_t i = 0; i < N; ++i) {
        x[i] = static_cast<double>(i) * 0.5;
        y[i] = 3.0 - static_cast<double>(i);
    }
    const std::vector<const double*> inputs{x.data(), y.data()};
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int c = 0; c < 8; ++c) {
        callers.emplace_back([&, c] {
            const vorpex::Program program = vorpex::compile_expression("x * " + std::to_string(c) + " + y", NAMES);
            std::vector<double> out(N);
            for (int round = 0; round < 20; ++round) {
                vorpex::evaluate_parallel(program, N, inputs, out.data());
                for (std::int64_t i = 0; i < N; ++i) wrong += out[i] != x[i] * c + y[i];
            }
        });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The parent's pool has workers; the child has only the forking thread, and must still
// evaluate, with a pool of its own.
TEST(EvaluateParallel, AForkedChildEvaluates) {
    constexpr std::int64_t N = 1'000'000;
    std::vector<double> x(N, 1.5), y(N, 2.0);
    const std::vector<const double*> inputs{x.data(), y.data()};
    const vorpex::Program program = vorpex::compile_expression("sin(x) * y", NAMES);
    std::vector<double> out(N);
    vorpex::evaluate_parallel(program, N, inputs, out.data());
    ASSERT_GT(WorkerPool::process().worker_count(), 0) << "the parent should have used helpers";

    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        alarm(30);  // a hang ends the child with SIGALRM
        std::fill(out.begin(), out.end(), 0.0);
        vorpex::evaluate_parallel(program, N, inputs, out.data());
        const bool right = std::all_of(out.begin(), out.end(), [](double v) { return v == std::sin(1.5) * 2.0; });
        _exit(right && WorkerPool::process().worker_count() > 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

}  // namespace
