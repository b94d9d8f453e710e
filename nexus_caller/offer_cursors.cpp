/*
 * Keeps two tables under one mutex, per-hub offer cursors and refused message ids, both keyed by
 * the current database file. A sync round reads offer_since_id, passes that same id with the hub's
 * answer to take_offer_items, then calls advance_offer_cursor once the offered items are dealt
 * with. A full offer empties the cursor's id, so without that last call the next request is full
 * again. Times come in as arguments, so callers must use one monotonic clock throughout.
 */
#include "nexus_caller/offer_cursors.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_set>
#include <utility>

namespace vesk::nexus_caller {

namespace {

// since_id is empty from a full offer until the cursor is advanced; full_at moves on full offers
// alone, and held grows until the next one.
struct Cursor {
    std::string since_id;
    double full_at = 0.0;
    std::unordered_set<std::string> held;
};

// Keyed by the store file as well: what this node holds is that file's.
using CursorKey = std::tuple<std::string, std::uint32_t, std::string>;
using RefusedKey = std::tuple<std::string, std::uint32_t, std::string, std::string>;

std::string store_key() { return vesk::database::db_file().string(); }

struct Cursors {
    std::mutex lock;
    std::map<CursorKey, Cursor> cursors;
    std::map<RefusedKey, double> refused;
};

Cursors& table() {
    // Never destroyed: detached workers may still read it while the process exits.
    static auto* t = new Cursors;
    return *t;
}

}  // namespace

std::string offer_since_id(std::uint32_t hub, const std::string& area, double now) {
    auto& t = table();
    std::lock_guard lock(t.lock);
    auto it = t.cursors.find({store_key(), hub, area});
    // An expired cursor stays in the table, so hub_holds still answers from it until a full offer
    // arrives. With full_at 100, a call at 3699 returns the id and one at 3700 an empty string.
    if (it == t.cursors.end() || now - it->second.full_at >= FULL_OFFER_INTERVAL) return {};
    return it->second.since_id;
}

bool take_offer_items(std::uint32_t hub, const std::string& area, const std::string& since_id,
                      const std::vector<vesk::database::OfferItem>& offer, double now) {
    // An empty offer after a non-empty since_id counts as incremental, so the held ids are kept.
    const bool incremental = !since_id.empty() && std::none_of(offer.begin(), offer.end(), [&](const auto& item) {
        return item.msg_id == since_id;
    });
    const CursorKey key{store_key(), hub, area};
    auto& t = table();
    std::lock_guard lock(t.lock);
    auto it = t.cursors.find(key);
    if (!incremental) {
        if (it == t.cursors.end()) {
            // Only a new key can evict; refreshing a known area pushes no other out.
            if (t.cursors.size() >= MAX_OFFER_CURSORS) {
                t.cursors.erase(std::min_element(t.cursors.begin(), t.cursors.end(), [](const auto& a, const auto& b) {
                    return a.second.full_at < b.second.full_at;
                }));
            }
            it = t.cursors.emplace(key, Cursor{}).first;
        }
        it->second.since_id.clear();
        it->second.full_at = now;
        it->second.held.clear();
    } else if (it == t.cursors.end()) {
        return true;  // forgotten meanwhile: the next offer is full
    }
    for (const auto& item : offer) it->second.held.insert(item.msg_id);
    // Erasing invalidates the iterator, so nothing may use it after this line.
    if (it->second.held.size() > MAX_HELD_IDS) t.cursors.erase(it);
    return incremental;
}

bool hub_holds(std::uint32_t hub, const std::string& area, const std::string& msg_id) {
    auto& t = table();
    std::lock_guard lock(t.lock);
    auto it = t.cursors.find({store_key(), hub, area});
    return it != t.cursors.end() && it->second.held.count(msg_id) != 0;
}

bool knows_hub_holdings(std::uint32_t hub, const std::string& area) {
    auto& t = table();
    std::lock_guard lock(t.lock);
    return t.cursors.count({store_key(), hub, area}) != 0;
}

void advance_offer_cursor(std::uint32_t hub, const std::string& area, const std::string& msg_id) {
    if (msg_id.empty()) return;
    auto& t = table();
    std::lock_guard lock(t.lock);
    auto it = t.cursors.find({store_key(), hub, area});
    if (it != t.cursors.end()) it->second.since_id = msg_id;
}

void note_refused_id(std::uint32_t hub, const std::string& area, const std::string& msg_id, double now) {
    auto& t = table();
    std::lock_guard lock(t.lock);
    // Expired entries go first, so a live refusal is evicted only if the table is still full.
    std::erase_if(t.refused, [&](const auto& kv) { return now - kv.second >= REFUSED_ID_TTL; });
    while (t.refused.size() >= MAX_REFUSED_IDS) {
        t.refused.erase(std::min_element(t.refused.begin(), t.refused.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    t.refused[{store_key(), hub, area, msg_id}] = now;
}

bool is_refused_id(std::uint32_t hub, const std::string& area, const std::string& msg_id, double now) {
    auto& t = table();
    std::lock_guard lock(t.lock);
    auto it = t.refused.find({store_key(), hub, area, msg_id});
    // An expired entry is ignored here and left for note_refused_id to erase.
    return it != t.refused.end() && now - it->second < REFUSED_ID_TTL;
}

void OfferCursors::clear() {
    auto& t = table();
    std::lock_guard lock(t.lock);
    t.cursors.clear();
    t.refused.clear();
}

}  // namespace vesk::nexus_caller
