// The program cache: one Program per exact key, failures never cached, and concurrent
// misses on one new key all ending with the entry inserted first.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "program_cache.hpp"

namespace {

using vorpex::ProgramCache;

// The views borrow the characters of names, so they are valid only until this function returns;
// names has to stay alive across the cache call.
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
    // Each entry departs from the base key in one respect: name order, case of a name, spaces, an
    // extra unused name, case in the expression. All five must compile, since a throw would end
    // the test, and with the base they make the 6 entries expected below.
    const std::pair<std::string, std::vector<std::string>> others[] = {
        {"a+b", {"b", "a"}}, {"a+b", {"A", "b"}}, {"a + b", {"a", "b"}}, {"a+b", {"a", "b", "c"}}, {"A+b", {"a", "b"}},
    };
    for (const auto& [expression, names] : others) EXPECT_NE(get(cache, expression, names).get(), base.get());
    EXPECT_EQ(cache.size(), 6u);
    EXPECT_EQ(get(cache, "a+b", {"a", "b"}).get(), base.get());
}

TEST(ProgramCache, FailedCompilationIsNotCached) {
    ProgramCache cache;
    // The second attempt repeats the failed key: it must raise the same error again, with the
    // cache still empty.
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
    // Only addresses are kept: the shared_ptr from each get dies at the end of its statement, so
    // the cache's own reference has to keep the program alive.
    std::vector<const vorpex::Program*> programs;
    for (int i = 0; i < 2000; ++i) programs.push_back(get(cache, "x+" + std::to_string(i), {"x"}).get());
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(get(cache, "x+" + std::to_string(i), {"x"}).get(), programs[i]);
}

TEST(ProgramCache, ConcurrentMissesOnOneKeyShareTheFirstInsertedProgram) {
    // A cache can miss on a given key only until it is inserted, so each round starts with an
    // empty one to give the race another chance.
    for (int round = 0; round < 20; ++round) {
        ProgramCache cache;
        const std::string expression = "x*" + std::to_string(round) + "+sin(y)";
        std::atomic<int> ready{0};
        std::vector<const vorpex::Program*> seen(16);
        std::vector<std::thread> threads;
        for (int t = 0; t < 16; ++t) {
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                // Spins until all 16 threads have counted themselves in, so that their lookups
                // overlap; otherwise an early thread could insert the program before the last one
                // starts.
                while (ready.load() < 16) {
                }
                // Each thread writes only its own element, and the joins below order those writes
                // before the main thread's reads, so no lock is needed.
                seen[t] = get(cache, expression, {"x", "y"}).get();
            });
        }
        for (auto& thread : threads) thread.join();
        for (const auto* program : seen) EXPECT_EQ(program, seen[0]);
        EXPECT_EQ(cache.size(), 1u);
        EXPECT_EQ(get(cache, expression, {"x", "y"}).get(), seen[0]);
    }
}

}  // namespace
