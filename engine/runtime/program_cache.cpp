// The cache's entries in order of use, the index over their keys, and the estimate of
// the memory each holds.
#include "program_cache.hpp"

#include <algorithm>
#include <iterator>

#include "compile_with_stack_room.hpp"
#include "jit/compiled_loop.hpp"

namespace vorpex {

namespace {

// A heap block of `bytes` as the C library's allocator hands it out: a header word, then
// rounded up to 16 bytes, 32 at the least. Nothing for an empty request.
std::size_t heap_block(std::size_t bytes) {
    if (bytes == 0) return 0;
    return std::max<std::size_t>(32, (bytes + sizeof(std::size_t) + 15) / 16 * 16);
}

// A string's own bytes: none beyond the object while it fits in the object itself.
std::size_t string_bytes(const std::string& s) {
    return s.capacity() < sizeof(std::string) ? 0 : heap_block(s.capacity() + 1);
}

std::size_t names_bytes(const std::vector<std::string>& names) {
    std::size_t bytes = heap_block(names.capacity() * sizeof(std::string));
    for (const std::string& name : names) bytes += string_bytes(name);
    return bytes;
}

// The shared owner's count block before the object, as std::make_shared allocates it.
constexpr std::size_t SHARED_COUNTS = 2 * sizeof(void*);

}  // namespace

std::size_t program_bytes(const Program& program) {
    std::size_t bytes = heap_block(SHARED_COUNTS + sizeof(Program));
    bytes += heap_block(program.code.capacity() * sizeof(Instruction));
    bytes += heap_block(program.constants.capacity() * sizeof(double));
    bytes += names_bytes(program.variable_names);
    if (program.compiled_loop != nullptr)
        bytes += heap_block(sizeof(CompiledLoop)) + heap_block(SHARED_COUNTS + sizeof(void*)) +
                 program.compiled_loop->code_bytes();
    return bytes;
}

std::size_t hash_key(std::string_view expression, std::span<const std::string_view> names) {
    const std::hash<std::string_view> hash;
    std::size_t h = hash(expression);
    for (const std::string_view name : names) h ^= hash(name) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
}

bool ProgramCache::SameKey::operator()(const KeyView& a, Recency::const_iterator b) const {
    const ProgramCacheKey& key = b->key.key;
    if (a.hash != b->key.hash || a.expression != key.expression || a.names.size() != key.variable_names.size())
        return false;
    for (std::size_t i = 0; i < a.names.size(); ++i)
        if (a.names[i] != key.variable_names[i]) return false;
    return true;
}

ProgramCache& ProgramCache::instance() {
    // Created once, thread-safely, on first use; destroyed with the other statics at exit.
    static ProgramCache cache;
    return cache;
}

std::size_t ProgramCache::size() const {
    std::lock_guard lock(mutex_);
    return index_.size();
}

std::size_t ProgramCache::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

std::size_t ProgramCache::entry_bytes(const Entry& entry) {
    const ProgramCacheKey& key = entry.key.key;
    const std::size_t list_node = heap_block(2 * sizeof(void*) + sizeof(Entry));
    const std::size_t index_node_and_bucket = heap_block(2 * sizeof(void*)) + sizeof(void*);
    return program_bytes(*entry.program) + string_bytes(key.expression) + names_bytes(key.variable_names) + list_node +
           index_node_and_bucket;
}

std::shared_ptr<const Program> ProgramCache::find_and_touch(const KeyView& lookup) {
    const auto found = index_.find(lookup);
    if (found == index_.end()) return nullptr;
    recency_.splice(recency_.begin(), recency_, *found);
    return (*found)->program;
}

void ProgramCache::evict_into(Recency& evicted) noexcept {
    while (bytes_ > bound_bytes_ && recency_.size() > 1) {
        const Recency::const_iterator last = std::prev(recency_.end());
        index_.erase(last);
        bytes_ -= last->bytes;
        evicted.splice(evicted.end(), recency_, last);
    }
}

std::shared_ptr<const Program> ProgramCache::get_or_compile(std::string_view expression,
                                                            std::span<const std::string_view> names) {
    const KeyView lookup{hash_key(expression, names), expression, names};
    {
        std::lock_guard lock(mutex_);
        if (auto program = find_and_touch(lookup)) return program;
    }
    // The compilation's outcome depends on the text alone, not on the calling thread's stack.
    auto program = std::make_shared<const Program>(
        compile_with_stack_room(expression, std::vector<std::string_view>(names.begin(), names.end())));
    Recency entry;
    entry.push_back(Entry{{lookup.hash, ProgramCacheKey{std::string(expression), {names.begin(), names.end()}}},
                          std::move(program), 0});
    entry.front().bytes = entry_bytes(entry.front());
    Recency evicted;  // released after the lock, as the function returns
    std::lock_guard lock(mutex_);
    // Another thread may have inserted the same key meanwhile: its entry stays.
    if (auto first = find_and_touch(lookup)) return first;
    index_.insert(entry.begin());
    bytes_ += entry.front().bytes;
    recency_.splice(recency_.begin(), entry);
    evict_into(evicted);
    return recency_.front().program;
}

}  // namespace vorpex
