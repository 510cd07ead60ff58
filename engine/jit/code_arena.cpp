// The arenas of the compiled loops and the one way code gets into them: written through
// /proc/self/mem, which writes into pages that are not writable as a debugger plants a
// breakpoint. So no page is ever writable and executable at once, nor writable by the
// process's own stores; and since the arenas are private mappings, a child made by fork
// has its own copy of its parent's code, which neither can change for the other.
#include "code_arena.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <mutex>
#include <new>
#include <utility>

namespace vorpex {

std::unique_ptr<CodeArena> CodeArena::map(std::size_t bytes) {
    void* const base = mmap(nullptr, bytes, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    try {
        return std::unique_ptr<CodeArena>(new CodeArena(static_cast<std::uint8_t*>(base), bytes));
    } catch (...) {
        munmap(base, bytes);
        throw;
    }
}

CodeArena::CodeArena(std::uint8_t* base, std::size_t bytes)
    : base_(base), granules_(bytes / GRANULE), taken_((granules_ + 63) / 64, 0) {}

// The whole mapping at once: it leaves no piece of itself behind.
CodeArena::~CodeArena() { munmap(base_, granules_ * GRANULE); }

std::optional<std::size_t> CodeArena::take(std::size_t count) {
    if (count == 0 || count > granules_) return std::nullopt;
    std::optional<std::size_t> first = free_run(count, next_, granules_);
    // The runs that start before next_ (those that start after it were searched).
    if (!first) first = free_run(count, 0, std::min(granules_, next_ + count - 1));
    if (!first) return std::nullopt;
    mark(*first, count, true);
    next_ = *first + count;
    return first;
}

void CodeArena::give_back(std::size_t first, std::size_t count) noexcept { mark(first, count, false); }

std::size_t CodeArena::first_with(bool taken, std::size_t from, std::size_t to) const {
    while (from < to) {
        const std::uint64_t word = taken ? taken_[from / 64] : ~taken_[from / 64];
        const std::uint64_t ahead = word >> (from % 64);
        if (ahead != 0) return std::min(to, from + static_cast<std::size_t>(std::countr_zero(ahead)));
        from += 64 - from % 64;
    }
    return to;
}

std::optional<std::size_t> CodeArena::free_run(std::size_t count, std::size_t from, std::size_t to) const {
    std::size_t start = first_with(false, from, to);
    while (start + count <= to) {
        const std::size_t taken = first_with(true, start, start + count);
        if (taken == start + count) return start;
        start = first_with(false, taken, to);
    }
    return std::nullopt;
}

void CodeArena::mark(std::size_t first, std::size_t count, bool taken) noexcept {
    for (std::size_t g = first; g < first + count; ++g) {
        const std::uint64_t bit = std::uint64_t{1} << (g % 64);
        if (taken) taken_[g / 64] |= bit;
        else taken_[g / 64] &= ~bit;
    }
}

namespace {

// The process's arenas, searched from the one that served last, and the file through
// which code is written into them. One lock guards both; a fork waits for it, so a child
// finds the arenas whole and the lock free.
class Arenas {
public:
    // Created on first use and never destroyed: loops give their code back during the
    // exit, after the other statics are gone, and the mappings end with the process.
    static Arenas& instance() {
        static Arenas* const arenas = new Arenas;
        return *arenas;
    }

    struct Taken {
        CodeArena* arena;
        std::size_t first;
        int memory_file;
    };
    // `count` granules in some arena, mapping a new one when none has them; nullopt when
    // that fails or the memory file cannot be opened.
    std::optional<Taken> take(std::size_t count);

    void give_back(CodeArena& arena, std::size_t first, std::size_t count) noexcept {
        std::lock_guard lock(mutex_);
        arena.give_back(first, count);
    }

private:
    Arenas() { pthread_atfork(lock_for_fork, unlock_in_parent, unlock_in_child); }

    static void lock_for_fork() { instance().mutex_.lock(); }
    static void unlock_in_parent() { instance().mutex_.unlock(); }
    // The memory file a child inherits writes into its parent: the child opens its own.
    static void unlock_in_child() {
        Arenas& arenas = instance();
        if (arenas.memory_file_ >= 0) close(arenas.memory_file_);
        arenas.memory_file_ = -1;
        arenas.mutex_.unlock();
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<CodeArena>> arenas_;
    std::size_t last_served_ = 0;
    int memory_file_ = -1;
};

std::optional<Arenas::Taken> Arenas::take(std::size_t count) {
    std::lock_guard lock(mutex_);
    if (memory_file_ < 0) memory_file_ = open("/proc/self/mem", O_RDWR | O_CLOEXEC);
    if (memory_file_ < 0) return std::nullopt;
    for (std::size_t k = 0; k < arenas_.size(); ++k) {
        const std::size_t index = (last_served_ + k) % arenas_.size();
        if (const auto first = arenas_[index]->take(count)) {
            last_served_ = index;
            return Taken{arenas_[index].get(), *first, memory_file_};
        }
    }
    arenas_.reserve(arenas_.size() + 1);
    std::unique_ptr<CodeArena> arena = CodeArena::map(PlacedCode::ARENA_BYTES);
    if (arena == nullptr) return std::nullopt;
    const std::optional<std::size_t> first = arena->take(count);  // a fresh arena has every granule
    last_served_ = arenas_.size();
    arenas_.push_back(std::move(arena));
    return Taken{arenas_.back().get(), *first, memory_file_};
}

// Writes code at `at`; false where the kernel refuses.
bool write_through(int memory_file, std::span<const std::uint8_t> code, const std::uint8_t* at) {
    std::size_t done = 0;
    while (done < code.size()) {
        const off_t where = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(at + done));
        const ssize_t written = pwrite(memory_file, code.data() + done, code.size() - done, where);
        if (written > 0) done += static_cast<std::size_t>(written);
        else if (written < 0 && errno == EINTR) continue;
        else return false;
    }
    return true;
}

}  // namespace

std::optional<PlacedCode> PlacedCode::place(std::span<const std::uint8_t> code) {
    const std::size_t count = (code.size() + CodeArena::GRANULE - 1) / CodeArena::GRANULE;
    if (count == 0 || count * CodeArena::GRANULE > ARENA_BYTES) return std::nullopt;
    std::optional<Arenas::Taken> taken;
    try {
        taken = Arenas::instance().take(count);
    } catch (const std::bad_alloc&) {
        return std::nullopt;  // no memory for another arena's bitmap
    }
    if (!taken) return std::nullopt;
    // The granules are this caller's alone: the write needs no lock.
    PlacedCode placed(taken->arena, taken->first, count);
    if (!write_through(taken->memory_file, code, placed.start())) return std::nullopt;
    return placed;
}

PlacedCode::PlacedCode(PlacedCode&& other) noexcept
    : arena_(std::exchange(other.arena_, nullptr)), first_(other.first_), count_(other.count_) {}

PlacedCode::~PlacedCode() {
    if (arena_ != nullptr) Arenas::instance().give_back(*arena_, first_, count_);
}

}  // namespace vorpex
