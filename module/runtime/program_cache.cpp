#include "program_cache.hpp"

#include "compile_with_stack_room.hpp"

namespace vorpex {

std::size_t hash_key(std::string_view expression, std::span<const std::string_view> names) {
    const std::hash<std::string_view> hash;
    std::size_t h = hash(expression);
    for (const std::string_view name : names) h ^= hash(name) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
}

bool ProgramCache::SameKey::operator()(const KeyView& a, const HashedKey& b) const {
    if (a.hash != b.hash || a.expression != b.key.expression || a.names.size() != b.key.variable_names.size())
        return false;
    for (std::size_t i = 0; i < a.names.size(); ++i)
        if (a.names[i] != b.key.variable_names[i]) return false;
    return true;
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

std::shared_ptr<const Program> ProgramCache::get_or_compile(std::string_view expression,
                                                            std::span<const std::string_view> names) {
    const KeyView lookup{hash_key(expression, names), expression, names};
    {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(lookup);
        if (found != entries_.end()) return found->second;
    }
    // The compilation's outcome depends on the text alone, not on the calling thread's stack.
    auto program = std::make_shared<const Program>(
        compile_with_stack_room(expression, std::vector<std::string_view>(names.begin(), names.end())));
    HashedKey key{lookup.hash, ProgramCacheKey{std::string(expression), {names.begin(), names.end()}}};
    std::lock_guard lock(mutex_);
    // Another thread may have inserted the same key meanwhile: its entry stays.
    const auto [entry, inserted] = entries_.try_emplace(std::move(key), std::move(program));
    return entry->second;
}

}  // namespace vorpex
