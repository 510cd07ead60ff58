// The program cache: one Program per exact key, failures never cached, concurrent
// misses on one new key all ending with the entry inserted first, the least recently
// used entries evicted beyond the bound, and an honest estimate of what entries hold.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include "interp/interpreter.hpp"
#include "jit/compiled_loop.hpp"
#include "runtime/program_cache.hpp"

namespace {

using vorpex::ProgramCache;

std::shared_ptr<const vorpex::Program> get(ProgramCache& cache, const std::string& expression,
                                           const std::vector<std::string>& names) {
    const std::vector<std::string_view> views(names.begin(), names.end());
    return cache.get_or_compile(expression, views);
}

TEST(ProgramCache, SameKeyGivesTheSameProgram) {
    ProgramCache cache;
    const auto first = get(cache, "a+b", {"a", "b"});
    const auto second = get(cache, "a+b", {"a", "b"});
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(first->variable_names, (std::vector<std::string>{"a", "b"}));
}

TEST(ProgramCache, KeysDifferingInAnyByteAreDistinct) {
    ProgramCache cache;
    const auto base = get(cache, "a+b", {"a", "b"});
    const std::pair<std::string, std::vector<std::string>> others[] = {
        {"a+b", {"b", "a"}}, {"a+b", {"A", "b"}}, {"a + b", {"a", "b"}}, {"a+b", {"a", "b", "c"}}, {"A+b", {"a", "b"}},
    };
    for (const auto& [expression, names] : others) EXPECT_NE(get(cache, expression, names).get(), base.get());
    EXPECT_EQ(cache.size(), 6u);
    EXPECT_EQ(get(cache, "a+b", {"a", "b"}).get(), base.get());
}

TEST(ProgramCache, FailedCompilationIsNotCached) {
    ProgramCache cache;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            get(cache, "a+", {"a"});
            FAIL() << "compiled";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Parse error");
        }
        EXPECT_EQ(cache.size(), 0u);
    }
}

TEST(ProgramCache, EarlierEntriesStayAvailableAsTheMapGrows) {
    ProgramCache cache;
    std::vector<const vorpex::Program*> programs;
    for (int i = 0; i < 2000; ++i) programs.push_back(get(cache, "x+" + std::to_string(i), {"x"}).get());
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(get(cache, "x+" + std::to_string(i), {"x"}).get(), programs[i]);
}

TEST(ProgramCache, ConcurrentMissesOnOneKeyShareTheFirstInsertedProgram) {
    for (int round = 0; round < 20; ++round) {
        ProgramCache cache;
        const std::string expression = "x*" + std::to_string(round) + "+sin(y)";
        std::atomic<int> ready{0};
        std::vector<const vorpex::Program*> seen(16);
        std::vector<std::thread> threads;
        for (int t = 0; t < 16; ++t) {
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < 16) {
                }
                seen[t] = get(cache, expression, {"x", "y"}).get();
            });
        }
        for (auto& thread : threads) thread.join();
        for (const auto* program : seen) EXPECT_EQ(program, seen[0]);
        EXPECT_EQ(cache.size(), 1u);
        EXPECT_EQ(get(cache, expression, {"x", "y"}).get(), seen[0]);
    }
}

// --- Bounded by memory -------------------------------------------------------------

// The bytes of one entry of "x+<k>" for k of four digits: every such entry holds as much.
std::size_t one_entry_bytes() {
    ProgramCache probe;
    get(probe, "x+1000", {"x"});
    return probe.bytes();
}

std::string text(int k) { return "x+" + std::to_string(1000 + k); }

TEST(ProgramCacheBound, TheLeastRecentlyUsedEntryLeavesFirst) {
    ProgramCache cache(3 * one_entry_bytes());
    std::vector<std::shared_ptr<const vorpex::Program>> first;
    for (int k = 0; k < 3; ++k) first.push_back(get(cache, text(k), {"x"}));
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(get(cache, text(0), {"x"}), first[0]);  // text 1 is now the least recent
    get(cache, text(3), {"x"});
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.bytes(), 3 * one_entry_bytes());
    EXPECT_EQ(get(cache, text(0), {"x"}), first[0]);
    EXPECT_EQ(get(cache, text(2), {"x"}), first[2]);
    // Text 1 was evicted: compiled again, it is a new Program, and text 3, now the least
    // recent, makes room for it.
    EXPECT_NE(get(cache, text(1), {"x"}), first[1]);
    EXPECT_EQ(get(cache, text(0), {"x"}), first[0]);
    EXPECT_EQ(get(cache, text(2), {"x"}), first[2]);
    EXPECT_EQ(cache.size(), 3u);
}

TEST(ProgramCacheBound, TheNewestEntryStaysEvenBeyondTheBound) {
    ProgramCache cache(1);
    const auto a = get(cache, "a*2+b", {"a", "b"});
    EXPECT_EQ(get(cache, "a*2+b", {"a", "b"}), a);
    EXPECT_EQ(cache.size(), 1u);
    const auto b = get(cache, "a*3+b", {"a", "b"});
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(get(cache, "a*3+b", {"a", "b"}), b);
}

TEST(ProgramCacheBound, ManyTextsKeepTheCacheWithinItsBound) {
    const std::size_t bound = 200 * one_entry_bytes();
    ProgramCache cache(bound);
    for (int k = 0; k < 5000; ++k) {
        get(cache, text(k % 9000), {"x"});
        ASSERT_LE(cache.bytes(), bound);
    }
    EXPECT_EQ(cache.size(), 200u);
}

// One block of the program's values, or its error's text.
std::string run_block(const vorpex::Program& program, const std::vector<double>& x, const std::vector<double>& y) {
    const double* const columns[2] = {x.data(), y.data()};
    std::vector<double> out(x.size());
    try {
        vorpex::BlockInterpreter::run(program, x.size(), out.data(), columns);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    std::string bits;
    for (const double v : out) bits += std::to_string(std::bit_cast<std::uint64_t>(v)) + " ";
    return bits;
}

// Texts of each kind, held by the caller while the cache evicts them: a held program
// stays whole, and one compiled again is the same, instruction for instruction, with the
// same compiled loop or none, the same values and the same error.
TEST(ProgramCacheBound, AnEvictedTextCompiledAgainIsTheSameProgram) {
    const std::vector<std::string> texts = {"x*3.5+y", "x > y ? sqrt(x) : -y", "x / (y - 2) + x % y",
                                            "sin(x) + min(x, y, 0.25)", "x && y || !x"};
    std::vector<double> x(100), y(100);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.25 * static_cast<double>(i), y[i] = std::fmod(0.5 * i, 7.0);
    ProgramCache cache(50 * one_entry_bytes());
    std::vector<std::shared_ptr<const vorpex::Program>> held;
    for (const std::string& t : texts) held.push_back(get(cache, t, {"x", "y"}));
    for (int k = 0; k < 500; ++k) get(cache, text(k), {"x"});
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto again = get(cache, texts[i], {"x", "y"});
        ASSERT_NE(again, held[i]) << texts[i] << " was not evicted";
        EXPECT_EQ(vorpex::disassemble(*again), vorpex::disassemble(*held[i]));
        EXPECT_EQ(again->compiled_loop == nullptr, held[i]->compiled_loop == nullptr) << texts[i];
        EXPECT_EQ(run_block(*again, x, y), run_block(*held[i], x, y)) << texts[i];
    }
    EXPECT_EQ(run_block(*held[2], x, y), "Division by zero");
}

// The estimate against what the C library's allocator hands out and the arenas' code,
// for short and long texts, names that fit in a string's own bytes and names that do not.
TEST(ProgramCacheBound, TheEstimateIsWithinATenthOfTheMemoryHeld) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators keep no counts for mallinfo2";
#endif
    ProgramCache cache(std::size_t{1} << 40);
    std::string long_text;
    for (int i = 0; long_text.size() < 4000; ++i) long_text += "a_rather_long_name*" + std::to_string(i) + ".5+";
    const struct mallinfo2 before = ::mallinfo2();
    std::size_t code = 0;
    for (int k = 0; k < 3000; ++k) {
        const bool long_one = k % 10 == 0;
        const std::string expression = long_one ? long_text + std::to_string(k) : "x*" + std::to_string(k) + "+y";
        const auto program = long_one ? get(cache, expression, {"a_rather_long_name"}) : get(cache, expression, {"x", "y"});
        if (program->compiled_loop != nullptr) code += program->compiled_loop->code_bytes();
    }
    const struct mallinfo2 after = ::mallinfo2();
    const double held = static_cast<double>(after.uordblks + after.hblkhd - before.uordblks - before.hblkhd + code);
    EXPECT_NEAR(static_cast<double>(cache.bytes()), held, 0.1 * held);
}

}  // namespace
