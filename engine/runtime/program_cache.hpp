// The process-wide cache of compiled programs, keyed by the exact expression text and
// the variable names in call order, and bounded by the memory its entries hold: the
// least recently used entries leave first. One mutex guards it and is held only to look
// up, insert or unlink entries; compilation, and the release of what an entry held, run
// outside it, and the first insert of a key wins.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "program/program.hpp"

namespace vorpex {

struct ProgramCacheKey {
    std::string expression;
    std::vector<std::string> variable_names;

    bool operator==(const ProgramCacheKey&) const = default;
};

// The standard string hash of the expression, combined with each name's in order.
std::size_t hash_key(std::string_view expression, std::span<const std::string_view> names);

// The memory a program holds, by estimate: its instructions, constants and names, the
// machine code of its loop, and the heap blocks around them.
std::size_t program_bytes(const Program& program);

class ProgramCache {
public:
    // The bound of the process's cache: far more texts than a program that formats its
    // constants into them uses again (an entry of a short text such as "a*3+b" holds
    // about 1.1 KiB, half of it machine code, so some 60,000 stay cached; one of a flat
    // chain of 10 KB about 180 KiB, three quarters machine code, so some 350 do), and
    // less than one array of 10^7 doubles (76 MiB).
    static constexpr std::size_t DEFAULT_BOUND_BYTES = std::size_t{64} << 20;

    explicit ProgramCache(std::size_t bound_bytes = DEFAULT_BOUND_BYTES) : bound_bytes_(bound_bytes) {}

    // The one cache of the process, created on first use and destroyed with the statics.
    static ProgramCache& instance();

    // The cached Program of (expression, names), compiling it on a miss, and now the
    // most recently used. A hit copies nothing: the key's owning strings are made only
    // for a new entry. Compile errors propagate and cache nothing. Inserting evicts the
    // least recently used entries while the entries hold more than the bound, but never
    // the newest one; an evicted program lives on as long as a caller holds it, and one
    // compiled again is the same program.
    std::shared_ptr<const Program> get_or_compile(std::string_view expression, std::span<const std::string_view> names);

    std::size_t size() const;
    // The memory the entries hold: their programs (program_bytes) and keys.
    std::size_t bytes() const;

private:
    // Each entry keeps its key's hash, so bucket walks and rehashes never hash strings.
    struct HashedKey {
        std::size_t hash;
        ProgramCacheKey key;
    };
    struct Entry {
        HashedKey key;
        std::shared_ptr<const Program> program;
        std::size_t bytes;
    };
    // Most recently used first. Its nodes never move in memory, so the index refers to
    // them, and an evicted one is handed out of the lock whole, without allocating.
    using Recency = std::list<Entry>;
    // A key being looked up, viewing the caller's strings.
    struct KeyView {
        std::size_t hash;
        std::string_view expression;
        std::span<const std::string_view> names;
    };
    struct StoredHash {
        using is_transparent = void;
        std::size_t operator()(Recency::const_iterator e) const noexcept { return e->key.hash; }
        std::size_t operator()(const KeyView& k) const noexcept { return k.hash; }
    };
    struct SameKey {
        using is_transparent = void;
        bool operator()(Recency::const_iterator a, Recency::const_iterator b) const {
            return a->key.hash == b->key.hash && a->key.key == b->key.key;
        }
        bool operator()(const KeyView& a, Recency::const_iterator b) const;
        bool operator()(Recency::const_iterator a, const KeyView& b) const { return (*this)(b, a); }
    };

    // The entry of the key, moved to the front, or null; under the lock.
    std::shared_ptr<const Program> find_and_touch(const KeyView& lookup);
    // Unlinks least recently used entries into `evicted` while the rest hold more than
    // the bound, keeping the newest; under the lock.
    void evict_into(Recency& evicted) noexcept;
    // What an entry holds: its program, its key's strings, its list node, and its node
    // and bucket in the index.
    static std::size_t entry_bytes(const Entry& entry);

    const std::size_t bound_bytes_;
    mutable std::mutex mutex_;
    Recency recency_;
    std::unordered_set<Recency::const_iterator, StoredHash, SameKey> index_{1};
    std::size_t bytes_ = 0;
};

}  // namespace vorpex
