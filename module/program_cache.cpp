#include "program_cache.hpp"

#include "compiler/compiler.hpp"

namespace vorpex {

std::size_t hash_key(const ProgramCacheKey& key) {
    const std::hash<std::string> hash;
    std::size_t h = hash(key.expression);
    for (const std::string& name : key.variable_names) h ^= hash(name) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
}

ProgramCache& ProgramCache::instance() {
    // Created once, thread-safely, on first use; destroyed with the other statics at exit.
    static ProgramCache cache;
    return cache;
}

std::size_t ProgramCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::shared_ptr<const Program> ProgramCache::get_or_compile(ProgramCacheKey key,
                                                            const std::vector<std::string_view>& name_views) {
    HashedKey lookup{hash_key(key), std::move(key)};
    {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(lookup);
        if (found != entries_.end()) return found->second;
    }
    auto program = std::make_shared<const Program>(compile_expression(lookup.key.expression, name_views));
    std::lock_guard lock(mutex_);
    // Another thread may have inserted the same key meanwhile: its entry stays.
    const auto [entry, inserted] = entries_.try_emplace(std::move(lookup), std::move(program));
    return entry->second;
}

}  // namespace vorpex
