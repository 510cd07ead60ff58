// The compiled loops' executable memory: which granules an arena hands out and takes back,
// code that runs from pages that are never writable, a count of mappings that stays flat
// however many loops come and go, and a forked child whose code is its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "jit/code_arena.hpp"

namespace {

using vorpex::CodeArena;
using vorpex::PlacedCode;

constexpr std::size_t ARENA_GRANULES = 1024;

std::unique_ptr<CodeArena> small_arena() {
    auto arena = CodeArena::map(ARENA_GRANULES * CodeArena::GRANULE);
    if (arena == nullptr) throw std::runtime_error("mmap");
    return arena;
}

TEST(CodeArena, HandsOutRunsInOrderUntilFull) {
    const auto arena = small_arena();
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(arena->take(256), k * 256);
    EXPECT_EQ(arena->take(1), std::nullopt);
}

TEST(CodeArena, SpaceGivenBackIsTakenAgainOnceTheEndIsReached) {
    const auto arena = small_arena();
    ASSERT_EQ(arena->take(100), 0u);
    ASSERT_EQ(arena->take(100), 100u);
    arena->give_back(0, 100);
    // The search goes on from the last run taken, then wraps around.
    EXPECT_EQ(arena->take(100), 200u);
    EXPECT_EQ(arena->take(ARENA_GRANULES - 300), 300u);
    EXPECT_EQ(arena->take(100), 0u);
    EXPECT_EQ(arena->take(1), std::nullopt);
}

TEST(CodeArena, ARunNeedsThatManyConsecutiveFreeGranules) {
    const auto arena = small_arena();
    for (std::size_t k = 0; k < 4; ++k) ASSERT_EQ(arena->take(256), k * 256);
    arena->give_back(0, 256);
    arena->give_back(512, 256);
    // 512 granules are free, in two runs of 256 apart.
    EXPECT_EQ(arena->take(257), std::nullopt);
    EXPECT_EQ(arena->take(512), std::nullopt);
    // Freeing the run between them joins the three.
    arena->give_back(256, 256);
    EXPECT_EQ(arena->take(768), 0u);
    EXPECT_EQ(arena->take(1), std::nullopt);
    EXPECT_EQ(arena->take(0), std::nullopt);
    EXPECT_EQ(arena->take(ARENA_GRANULES + 1), std::nullopt);
}

// mov eax, value; ret
std::array<std::uint8_t, 6> returning(std::uint32_t value) {
    std::array<std::uint8_t, 6> code{0xB8, 0, 0, 0, 0, 0xC3};
    std::memcpy(&code[1], &value, 4);
    return code;
}

std::uint32_t run(const PlacedCode& code) {
    return reinterpret_cast<std::uint32_t (*)()>(const_cast<std::uint8_t*>(code.start()))();
}

// The permissions of the mapping holding `address`, as /proc/self/maps shows them.
std::string permissions_at(const void* address) {
    std::ifstream maps("/proc/self/maps");
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    for (std::string line; std::getline(maps, line);) {
        std::uintptr_t start = 0, end = 0;
        char dash = 0;
        std::string permissions;
        std::istringstream fields(line);
        fields >> std::hex >> start >> dash >> end >> permissions;
        if (start <= at && at < end) return permissions;
    }
    return "unmapped";
}

// The executable mappings of no file (the allocators' own, the sanitizers' among them,
// are not executable).
std::size_t anonymous_executable_mappings() {
    std::ifstream maps("/proc/self/maps");
    std::size_t count = 0;
    for (std::string line; std::getline(maps, line);) {
        std::string range, permissions, offset, device, inode, path;
        std::istringstream(line) >> range >> permissions >> offset >> device >> inode >> path;
        count += permissions[2] == 'x' && inode == "0" && path.empty();
    }
    return count;
}

TEST(PlacedCode, RunsFromPagesThatAreNeverWritable) {
    const auto code = returning(42);
    const std::optional<PlacedCode> placed = PlacedCode::place(code);
    ASSERT_TRUE(placed.has_value());
    EXPECT_EQ(run(*placed), 42u);
    EXPECT_EQ(std::memcmp(placed->start(), code.data(), code.size()), 0);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(placed->start()) % CodeArena::GRANULE, 0u);
    EXPECT_EQ(placed->bytes(), CodeArena::GRANULE);
    EXPECT_EQ(permissions_at(placed->start()), "r-xp");
}

TEST(PlacedCode, CodeLongerThanAnArenaIsRefused) {
    const std::vector<std::uint8_t> code(PlacedCode::ARENA_BYTES + 1, 0xC3);
    EXPECT_FALSE(PlacedCode::place(code).has_value());
}

// Loops placed and released in an interleaving that leaves holes everywhere: every code
// stays intact, and the process maps at most one arena more. (Per loop, the kept ones
// would each be a mapping of their own.)
TEST(PlacedCode, ManyLoopsComingAndGoingAddNoMappings) {
    constexpr std::size_t MOST_KEPT = 50'000;
    std::deque<std::pair<std::uint32_t, PlacedCode>> kept;
    const std::size_t mappings_before = anonymous_executable_mappings();
    for (std::uint32_t k = 0; k < 200'000; ++k) {
        std::vector<std::uint8_t> code(64 * (1 + k % 3), 0xCC);
        const auto body = returning(k);
        std::copy(body.begin(), body.end(), code.begin());
        std::optional<PlacedCode> placed = PlacedCode::place(code);
        ASSERT_TRUE(placed.has_value());
        ASSERT_EQ(run(*placed), k);
        if (k % 2 == 0) kept.emplace_back(k, std::move(*placed));
        if (kept.size() > MOST_KEPT) kept.pop_front();
    }
    for (const auto& [value, code] : kept) ASSERT_EQ(run(code), value);
    EXPECT_LE(anonymous_executable_mappings(), mappings_before + 1);
}

// A child made by fork places code of its own: it lands in the child's memory, never in
// its parent's, and the parent's code stays as it was.
TEST(PlacedCode, AForkedChildPlacesCodeInItsOwnMemory) {
    constexpr std::uint32_t PARENTS = 0x5EC0DE01, CHILDS = 0x5EC0DE02;  // values no other test places
    const std::optional<PlacedCode> parents = PlacedCode::place(returning(PARENTS));
    ASSERT_TRUE(parents.has_value());
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::optional<PlacedCode> childs = PlacedCode::place(returning(CHILDS));
        const std::uintptr_t at = childs ? reinterpret_cast<std::uintptr_t>(childs->start()) : 0;
        const bool written = write(pipe_ends[1], &at, sizeof at) == sizeof at;
        std::_Exit(childs && run(*childs) == CHILDS && run(*parents) == PARENTS && written ? 0 : 1);
    }
    std::uintptr_t childs_start = 0;
    ASSERT_EQ(read(pipe_ends[0], &childs_start, sizeof childs_start), static_cast<ssize_t>(sizeof childs_start));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child's granules are free here: what the parent places next may land there too.
    const auto childs_code = returning(CHILDS);
    EXPECT_NE(std::memcmp(reinterpret_cast<const void*>(childs_start), childs_code.data(), childs_code.size()), 0);
    EXPECT_EQ(run(*parents), PARENTS);
}

}  // namespace
