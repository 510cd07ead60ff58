// Executable memory for the compiled loops: a few large arenas, each one mapping that is
// readable and executable and never writable, carved into 64-byte granules. No mapping is
// made or removed per loop, so the process's count of mappings stays small however many
// loops come and go, and space a loop gives back is taken again by the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vorpex {

// One mapping, readable and executable, and a bitmap of the granules taken. Not
// thread-safe: the process's arenas are used under their own lock (PlacedCode).
class CodeArena {
public:
    // Where code may start: the loops align their own labels to at most 32 bytes, from
    // the start of a buffer aligned to this; a cache line keeps two loops apart.
    static constexpr std::size_t GRANULE = 64;

    // An arena of `bytes` (a multiple of the page size) of fresh address space, or null
    // when the process can map no more; its pages cost memory only once written.
    static std::unique_ptr<CodeArena> map(std::size_t bytes);
    ~CodeArena();
    CodeArena(const CodeArena&) = delete;
    CodeArena& operator=(const CodeArena&) = delete;

    // The first of `count` consecutive free granules, now taken, or nullopt when no run
    // that long is free. The search starts where the last run taken ended and wraps
    // around once, so space given back is found again once the arena's end is reached.
    std::optional<std::size_t> take(std::size_t count);
    void give_back(std::size_t first, std::size_t count) noexcept;

    std::uint8_t* address_of(std::size_t granule) const { return base_ + granule * GRANULE; }
    std::size_t granules() const { return granules_; }

private:
    CodeArena(std::uint8_t* base, std::size_t bytes);
    // The first granule in [from, to) that is taken (or free), else `to`.
    std::size_t first_with(bool taken, std::size_t from, std::size_t to) const;
    // The first of `count` free granules in [from, to), else nullopt.
    std::optional<std::size_t> free_run(std::size_t count, std::size_t from, std::size_t to) const;
    void mark(std::size_t first, std::size_t count, bool taken) noexcept;

    std::uint8_t* base_;
    std::size_t granules_;
    std::vector<std::uint64_t> taken_;  // bit g of word g / 64: granule g is taken
    std::size_t next_ = 0;              // where the next search starts
};

// One loop's code, copied into one of the process's arenas, whose granules it gives back
// when destroyed. Arenas are added as the loops need them and live until the process
// ends; each is ARENA_BYTES of address space.
class PlacedCode {
public:
    static constexpr std::size_t ARENA_BYTES = std::size_t{32} << 20;

    // A copy of `code`, or nullopt where no executable memory can be had for it: no
    // address space or memory for another arena, no way to write into an arena, or
    // code longer than one arena.
    static std::optional<PlacedCode> place(std::span<const std::uint8_t> code);

    PlacedCode(PlacedCode&& other) noexcept;
    PlacedCode& operator=(PlacedCode&&) = delete;
    ~PlacedCode();

    const std::uint8_t* start() const { return arena_->address_of(first_); }
    // The arena bytes it holds: its length rounded up to whole granules.
    std::size_t bytes() const { return count_ * CodeArena::GRANULE; }

private:
    PlacedCode(CodeArena* arena, std::size_t first, std::size_t count) : arena_(arena), first_(first), count_(count) {}

    CodeArena* arena_;  // null once moved from
    std::size_t first_;
    std::size_t count_;
};

}  // namespace vorpex
