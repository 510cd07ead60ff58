// The program cache under contention: many threads missing and hitting on many keys at
// once must all end with the one Program first inserted per key, lose no entry and cache
// no failure; with a bound that holds a few keys, evicting each other's entries, they
// must all get programs that compute their keys' values. Uses plain threads (no OpenMP),
// so ThreadSanitizer can check it too.
#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "interp/interpreter.hpp"
#include "runtime/program_cache.hpp"

namespace {

using vorpex::Program;
using vorpex::ProgramCache;

constexpr int THREADS = 16;
constexpr int KEYS = 2000;

// Key k: "x * k + y" over [x, y] for even k, over [y, x] for odd k (so the same text
// with the names in the other order is a distinct key), and every seventh key fails.
bool fails(int k) { return k % 7 == 6; }
std::string expression_of(int k) {
    return fails(k) ? "x * " + std::to_string(k) + " +" : "x * " + std::to_string(k / 2) + " + y";
}
std::vector<std::string> names_of(int k) {
    return k % 2 == 0 ? std::vector<std::string>{"x", "y"} : std::vector<std::string>{"y", "x"};
}

std::shared_ptr<const Program> get(ProgramCache& cache, int k) {
    const std::vector<std::string> names = names_of(k);
    const std::vector<std::string_view> views(names.begin(), names.end());
    return cache.get_or_compile(expression_of(k), views);
}

TEST(ProgramCacheStress, ThreadsOnManyKeysShareOneProgramPerKey) {
    ProgramCache cache;
    // seen[t][k]: what thread t got for key k; errors[t]: how many keys failed for it.
    using Programs = std::vector<std::shared_ptr<const Program>>;
    std::vector<Programs> seen(THREADS, Programs(KEYS));
    std::vector<int> errors(THREADS, 0);
    std::latch start(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            // Every thread walks all keys twice, from its own starting point and in its
            // own direction, so that misses on one key coincide and hits interleave.
            for (int pass = 0; pass < 2; ++pass) {
                for (int i = 0; i < KEYS; ++i) {
                    const int k = t % 2 == 0 ? (i + t * 37) % KEYS : (KEYS - 1 - i + t * 37) % KEYS;
                    try {
                        auto program = get(cache, k);
                        if (seen[t][k] == nullptr) seen[t][k] = std::move(program);
                        else if (seen[t][k] != program) seen[t][k] = nullptr;  // changed between passes
                    } catch (const std::runtime_error&) {
                        ++errors[t];
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    int failing = 0;
    for (int k = 0; k < KEYS; ++k) failing += fails(k);
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(errors[t], 2 * failing) << "thread " << t;
    EXPECT_EQ(cache.size(), static_cast<std::size_t>(KEYS - failing));

    for (int k = 0; k < KEYS; ++k) {
        if (fails(k)) continue;
        const std::shared_ptr<const Program> cached = get(cache, k);
        // x = 3 and y = 1 in slot order of the key's names: the value is 3 * (k / 2) + 1.
        const double values[2] = {k % 2 == 0 ? 3.0 : 1.0, k % 2 == 0 ? 1.0 : 3.0};
        ASSERT_EQ(vorpex::ScalarInterpreter::run(*cached, values), 3.0 * (k / 2) + 1) << "key " << k;
        for (int t = 0; t < THREADS; ++t) ASSERT_EQ(seen[t][k], cached) << "key " << k << ", thread " << t;
    }
    EXPECT_EQ(cache.size(), static_cast<std::size_t>(KEYS - failing));
}

// x = 3 and y = 1 in slot order of the key's names: the value is 3 * (k / 2) + 1.
double value_of(const Program& program, int k) {
    const double values[2] = {k % 2 == 0 ? 3.0 : 1.0, k % 2 == 0 ? 1.0 : 3.0};
    return vorpex::ScalarInterpreter::run(program, values);
}

TEST(ProgramCacheStress, ThreadsEvictingEachOthersEntriesGetTheirKeysPrograms) {
    constexpr int HELD_KEYS = 50;
    const std::size_t one_entry = [] {
        ProgramCache probe;
        get(probe, 0);
        return probe.bytes();
    }();
    ProgramCache cache(HELD_KEYS * one_entry);
    std::vector<int> wrong(THREADS, 0);
    std::latch start(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            // Each thread walks a window of keys that overlaps its neighbours', so keys are
            // hit, evicted by others and compiled again while still held.
            for (int i = 0; i < 3000; ++i) {
                const int k = (t * 20 + i % 200) % KEYS;
                try {
                    const std::shared_ptr<const Program> program = get(cache, k);
                    if (value_of(*program, k) != 3.0 * (k / 2) + 1) ++wrong[t];
                } catch (const std::runtime_error&) {
                    if (!fails(k)) ++wrong[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    EXPECT_LE(cache.bytes(), HELD_KEYS * one_entry);
    EXPECT_GE(cache.size(), static_cast<std::size_t>(HELD_KEYS) / 2);
}

}  // namespace
