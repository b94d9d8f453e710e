// Answers to SYNC_REQ and GET_DATA kept until the message store changes.
//
// An offer of a large area is the hub's costliest answer: every item is read
// from the store, written as JSON and compressed. Most polls ask the same
// question of an unchanged store, so the packed answer frame is kept, keyed by
// the store file and everything the answer depends on (the hub's own id, the
// areas with their bounds, the NETMAIL filter of each, the ids asked for).
//
// Invariant: a kept answer is handed out only while the store file has had no
// commit since the moment before the answer was computed. The change mark is
// read before the store is asked, so a commit that lands while an answer is
// being computed makes that answer stale at once. The mark is the store's own
// (database::change_mark): it moves for a commit by any connection, of this
// process or another, and for a store replaced under the same name, so a
// replaced store is never answered from the old one's entries.
//
// Memory is bounded: at most `max_entries` answers and `max_bytes` of frames;
// the least recently used go first, and an answer larger than a quarter of the
// budget is not kept.
//
// Threads: every member may be called from any thread at once (the event loop
// threads and the radio worker); one mutex guards the entries and is never
// held while the store is asked for an answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vesk::echo_desk {

struct CachedAnswer {
    std::shared_ptr<const std::vector<std::uint8_t>> frame;
    // What the answer's log lines report: the offer size of each area, or
    // the number of messages found.
    std::vector<std::size_t> counts;
};

class AnswerCache {
public:
    struct Limits {
        std::size_t max_entries = 512;
        std::size_t max_bytes = 32u << 20;
    };
    struct Stats {
        std::uint64_t hits = 0;
        std::uint64_t misses = 0;
        std::size_t entries = 0;
        std::size_t bytes = 0;
    };

    AnswerCache() : AnswerCache(Limits{}) {}
    explicit AnswerCache(Limits limits);
    ~AnswerCache();
    AnswerCache(const AnswerCache&) = delete;
    AnswerCache& operator=(const AnswerCache&) = delete;

    // The store's change mark of `file` now. Two calls give the same mark only
    // when no commit reached the file in between. A file that cannot be
    // watched gives a new mark on every call (nothing is then kept for it).
    static std::uint64_t mark(const std::filesystem::path& file);

    // The answer kept under `key` when it was computed at `mark`.
    std::optional<CachedAnswer> find(const std::string& key, std::uint64_t mark);
    void put(const std::string& key, std::uint64_t mark, CachedAnswer answer);
    void clear();
    Stats stats() const;

private:
    struct Entry {
        std::string key;
        std::uint64_t mark;
        CachedAnswer answer;
        std::size_t bytes;
    };

    void drop(std::list<Entry>::iterator it);

    Limits limits_;
    mutable std::mutex mutex_;
    std::list<Entry> lru_;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
    std::size_t bytes_ = 0;
    std::uint64_t hits_ = 0, misses_ = 0;
};

}  // namespace vesk::echo_desk
