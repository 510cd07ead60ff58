// The process-wide cache of compiled programs, keyed by the exact expression text and
// the variable names in call order. One mutex guards the map and is held only to look
// up or insert; compilation runs outside it, and the first insert of a key wins.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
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
std::size_t hash_key(const ProgramCacheKey& key);

class ProgramCache {
public:
    // The one cache of the process, created on first use and never destroyed before exit.
    static ProgramCache& instance();

    // The cached Program of key, compiling it from the expression and name_views (the
    // same names as views) on a miss. Compile errors propagate and cache nothing.
    std::shared_ptr<const Program> get_or_compile(ProgramCacheKey key, const std::vector<std::string_view>& name_views);

    std::size_t size() const;

private:
    // Each entry keeps its key's hash, so bucket walks and rehashes never hash strings.
    struct HashedKey {
        std::size_t hash;
        ProgramCacheKey key;
        bool operator==(const HashedKey& other) const { return hash == other.hash && key == other.key; }
    };
    struct StoredHash {
        std::size_t operator()(const HashedKey& k) const noexcept { return k.hash; }
    };

    mutable std::mutex mutex_;
    std::unordered_map<HashedKey, std::shared_ptr<const Program>, StoredHash> entries_{1};
};

}  // namespace vorpex
