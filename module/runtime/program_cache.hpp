// The process-wide cache of compiled programs, keyed by the exact expression text and
// the variable names in call order. One mutex guards the map and is held only to look
// up or insert; compilation runs outside it, and the first insert of a key wins.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "compiler/program.hpp"

namespace vorpex {

struct ProgramCacheKey {
    std::string expression;
    std::vector<std::string> variable_names;

    bool operator==(const ProgramCacheKey&) const = default;
};

// The standard string hash of the expression, combined with each name's in order.
std::size_t hash_key(std::string_view expression, std::span<const std::string_view> names);

class ProgramCache {
public:
    // The one cache of the process, created on first use and destroyed with the statics.
    static ProgramCache& instance();

    // The cached Program of (expression, names), compiling it on a miss. A hit copies
    // nothing: the key's owning strings are made only for a new entry. Compile errors
    // propagate and cache nothing.
    std::shared_ptr<const Program> get_or_compile(std::string_view expression, std::span<const std::string_view> names);

    std::size_t size() const;

private:
    // Each entry keeps its key's hash, so bucket walks and rehashes never hash strings.
    struct HashedKey {
        std::size_t hash;
        ProgramCacheKey key;
    };
    // A key being looked up, viewing the caller's strings.
    struct KeyView {
        std::size_t hash;
        std::string_view expression;
        std::span<const std::string_view> names;
    };
    struct StoredHash {
        using is_transparent = void;
        std::size_t operator()(const HashedKey& k) const noexcept { return k.hash; }
        std::size_t operator()(const KeyView& k) const noexcept { return k.hash; }
    };
    struct SameKey {
        using is_transparent = void;
        bool operator()(const HashedKey& a, const HashedKey& b) const { return a.hash == b.hash && a.key == b.key; }
        bool operator()(const KeyView& a, const HashedKey& b) const;
        bool operator()(const HashedKey& a, const KeyView& b) const { return (*this)(b, a); }
    };

    mutable std::mutex mutex_;
    std::unordered_map<HashedKey, std::shared_ptr<const Program>, StoredHash, SameKey> entries_{1};
};

}  // namespace vorpex
