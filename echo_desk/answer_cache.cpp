#include "echo_desk/answer_cache.h"

#include <sys/stat.h>

#include <cassert>

#include <sqlite3.h>

namespace vesk::echo_desk {

namespace {

// Store files watched at once; one more closes them all (a hub uses one).
constexpr std::size_t kMaxWatches = 8;

}  // namespace

AnswerCache::AnswerCache(Limits limits) : limits_(limits) {}

AnswerCache::~AnswerCache() {
    for (auto& [_, w] : watches_) close_watch(w);
}

void AnswerCache::close_watch(Watch& w) {
    if (w.version != nullptr) sqlite3_finalize(w.version);
    if (w.db != nullptr) sqlite3_close_v2(w.db);
    w.version = nullptr;
    w.db = nullptr;
    w.data_version = -1;
}

std::uint64_t AnswerCache::mark(const std::filesystem::path& file) {
    std::lock_guard lock(mutex_);
    const std::string name = file.string();
    if (watches_.size() >= kMaxWatches && watches_.find(name) == watches_.end()) {
        for (auto& [_, w] : watches_) close_watch(w);
        watches_.clear();
    }
    Watch& w = watches_[name];
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) {
        close_watch(w);
        return next_mark_++;
    }
    // The change time joins the identity: a file made anew may get the inode
    // of the one it replaces. It also moves when a checkpoint writes the file,
    // which only costs a reopen.
    const auto dev = static_cast<std::uint64_t>(st.st_dev), ino = static_cast<std::uint64_t>(st.st_ino);
    const auto ctime = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    if (w.db == nullptr || w.dev != dev || w.ino != ino || w.ctime != ctime) {
        close_watch(w);
        // Read-write without create: never writes, but may set up the WAL
        // index when no other connection holds the file open.
        if (sqlite3_open_v2(name.c_str(), &w.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(w.db, "PRAGMA data_version", -1, &w.version, nullptr) != SQLITE_OK) {
            close_watch(w);
            return next_mark_++;
        }
        sqlite3_busy_timeout(w.db, 1000);
        w.dev = dev;
        w.ino = ino;
        w.ctime = ctime;
    }
    std::int64_t version = -1;
    const int rc = sqlite3_step(w.version);
    if (rc == SQLITE_ROW) version = sqlite3_column_int64(w.version, 0);
    sqlite3_reset(w.version);
    if (rc != SQLITE_ROW) {
        close_watch(w);
        return next_mark_++;
    }
    if (version != w.data_version) {
        w.data_version = version;
        w.mark = next_mark_++;
    }
    return w.mark;
}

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

void AnswerCache::drop(std::list<Entry>::iterator it) {
    bytes_ -= it->bytes;
    index_.erase(it->key);
    lru_.erase(it);
}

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
