/*
 * Pairs a recency list that owns the entries with a map from key to list position, so lookup and
 * eviction need no scan. Single removals go through drop, which keeps list, map and byte total in
 * step. Callers take a mark, try find, and after a miss give put that same mark.
 */
#include "echo_desk/answer_cache.h"

#include <cassert>

#include "store/database.h"

namespace vesk::echo_desk {

AnswerCache::AnswerCache(Limits limits) : limits_(limits) {}

AnswerCache::~AnswerCache() = default;

std::uint64_t AnswerCache::mark(const std::filesystem::path& file) { return database::change_mark(file); }

std::optional<CachedAnswer> AnswerCache::find(const std::string& key, std::uint64_t mark) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) {
        ++misses_;
        return std::nullopt;
    }
    if (it->second->mark != mark) {
        drop(it->second);
        ++misses_;
        return std::nullopt;
    }
    // Splicing relinks the node without copying it, so the iterator held in index_ stays valid.
    lru_.splice(lru_.begin(), lru_, it->second);
    ++hits_;
    return it->second->answer;
}

void AnswerCache::put(const std::string& key, std::uint64_t mark, CachedAnswer answer) {
    if (!answer.frame) return;
    const std::size_t bytes = answer.frame->size() + key.size() + answer.counts.size() * sizeof(std::size_t);
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(key); it != index_.end()) {
        // Marks only grow: an answer computed later than the one kept wins.
        if (it->second->mark > mark) return;
        drop(it->second);
    }
    // Tested after the old entry is dropped, so an oversized replacement still removes it; with
    // the default 32 MiB, anything above 8 MiB is not kept.
    if (limits_.max_entries == 0 || bytes > limits_.max_bytes / 4) return;
    while (!lru_.empty() && (lru_.size() >= limits_.max_entries || bytes_ + bytes > limits_.max_bytes)) {
        drop(std::prev(lru_.end()));
    }
    lru_.push_front(Entry{key, mark, std::move(answer), bytes});
    index_[key] = lru_.begin();
    bytes_ += bytes;
    assert(lru_.size() <= limits_.max_entries && bytes_ <= limits_.max_bytes && "the cache keeps to its limits");
    assert(index_.size() == lru_.size());
}

// The caller holds mutex_. The list node goes last because its size and key are read first.
void AnswerCache::drop(std::list<Entry>::iterator it) {
    bytes_ -= it->bytes;
    index_.erase(it->key);
    lru_.erase(it);
}

// Hit and miss counts survive.
void AnswerCache::clear() {
    std::lock_guard lock(mutex_);
    lru_.clear();
    index_.clear();
    bytes_ = 0;
}

AnswerCache::Stats AnswerCache::stats() const {
    std::lock_guard lock(mutex_);
    return Stats{hits_, misses_, lru_.size(), bytes_};
}

}  // namespace vesk::echo_desk
