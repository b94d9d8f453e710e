#include "air_carrier/heard_once.h"

#include <algorithm>
#include <cassert>
#include <iterator>

#include <sodium.h>

#include "store/crypto_utils.h"

namespace vesk::air_carrier {

namespace {

std::uint64_t random_salt() {
    vesk::crypto::ensure_sodium();
    std::uint64_t salt = 0;
    randombytes_buf(&salt, sizeof salt);
    return salt;
}

// FNV-1a over the salt's bytes, then the frame's, then its length.
std::uint64_t digest(std::uint64_t salt, std::span<const std::uint8_t> frame) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    const auto mix = [&h](std::uint8_t b) {
        h ^= b;
        h *= 0x100000001b3ull;
    };
    for (int i = 0; i < 8; ++i) mix(static_cast<std::uint8_t>(salt >> (8 * i)));
    for (const std::uint8_t b : frame) mix(b);
    const std::uint64_t n = frame.size();
    for (int i = 0; i < 8; ++i) mix(static_cast<std::uint8_t>(n >> (8 * i)));
    return h;
}

}  // namespace

HeardOnce::HeardOnce() : HeardOnce(Limits{}) {}

HeardOnce::HeardOnce(Limits limits) : limits_(limits), salt_(random_salt()) {
    assert(limits_.per_road >= 1 && limits_.per_sender >= 1);
}

bool HeardOnce::seen_on(const Road& road, const Key& key, double now) const {
    const auto it = road.heard.find(key);
    return it != road.heard.end() && live(it->second.at, now);
}

void HeardOnce::forget(Road& road, const Key& key) {
    const auto it = road.heard.find(key);
    assert(it != road.heard.end());
    if (it->second.answer) {
        assert(road.answer_bytes >= it->second.answer->size());
        road.answer_bytes -= it->second.answer->size();
    }
    road.heard.erase(it);
    --road.size;
}

void HeardOnce::forget_oldest_of(Road& road,
                                 std::map<std::uint32_t, std::deque<std::pair<double, Key>>>::iterator lane) {
    assert(!lane->second.empty());
    forget(road, lane->second.front().second);
    lane->second.pop_front();
    if (lane->second.empty()) road.lanes.erase(lane);
}

void HeardOnce::forget_expired(Road& road, double now) {
    // A lane is in the order heard, so its expired entries lead it (an entry stamped by
    // another clock, later than `now`, goes too).
    for (auto lane = road.lanes.begin(); lane != road.lanes.end();) {
        auto& q = lane->second;
        while (!q.empty() && !live(q.front().first, now)) {
            forget(road, q.front().second);
            q.pop_front();
        }
        lane = q.empty() ? road.lanes.erase(lane) : std::next(lane);
    }
}

void HeardOnce::make_room(Road& road, std::uint32_t sender, double now) {
    auto own = road.lanes.find(sender);
    if (own != road.lanes.end() && own->second.size() >= limits_.per_sender) forget_oldest_of(road, own);
    if (road.size < limits_.per_road) return;
    forget_expired(road, now);
    if (road.size < limits_.per_road) return;
    // The sender holding the most gives its oldest (of equals, the one whose oldest is oldest).
    auto busiest = road.lanes.begin();
    for (auto it = road.lanes.begin(); it != road.lanes.end(); ++it) {
        if (it->second.size() > busiest->second.size() ||
            (it->second.size() == busiest->second.size() && it->second.front().first < busiest->second.front().first))
            busiest = it;
    }
    if (busiest != road.lanes.end()) forget_oldest_of(road, busiest);
}

HeardOnce::Hearing HeardOnce::hear(std::uint32_t sender, std::uint16_t transport_id,
                                   std::span<const std::uint8_t> frame, bool via_broker, double now) {
    Hearing out;
    out.key = Key{sender, transport_id, digest(salt_, frame)};
    out.via_broker = via_broker;
    const Key& key = out.key;
    std::lock_guard lock(mutex_);
    // A copy on the air is a copy only of what the air brought first; the broker's copies
    // are copies of what either road brought first.
    Road* first_road = nullptr;
    if (seen_on(roads_[0], key, now)) {
        first_road = &roads_[0];
    } else if (via_broker && seen_on(roads_[1], key, now)) {
        first_road = &roads_[1];
    }
    if (first_road != nullptr) {
        ++copies_;
        Entry& e = first_road->heard.find(key)->second;
        std::uint8_t& handed = e.handed_back[via_broker ? 1 : 0];
        // A broker copy of what the air brought first is another gateway's uplink: the
        // requester is on the air, where its answer went.
        const bool uplink_of_the_air = via_broker && first_road == &roads_[0];
        if (e.answer && !uplink_of_the_air && handed < limits_.answers_per_road) {
            ++handed;
            out.answer = e.answer;
        }
        return out;
    }
    out.first = true;
    Road& road = roads_[via_broker ? 1 : 0];
    // An expired entry of the same key is replaced.
    if (road.heard.contains(key)) {
        auto lane = road.lanes.find(sender);
        if (lane != road.lanes.end()) {
            auto& q = lane->second;
            q.erase(std::remove_if(q.begin(), q.end(), [&](const auto& e) { return e.second == key; }), q.end());
            if (q.empty()) road.lanes.erase(lane);
        }
        forget(road, key);
    }
    make_room(road, sender, now);
    road.heard.emplace(key, Entry{.at = now});
    road.lanes[sender].emplace_back(now, key);
    ++road.size;
    assert(road.size == road.heard.size() && road.size <= limits_.per_road);
    return out;
}

void HeardOnce::answered(const Hearing& heard, Bytes answer) {
    if (!heard.first || answer.size() > limits_.answer_bytes) return;
    std::lock_guard lock(mutex_);
    Road& road = roads_[heard.via_broker ? 1 : 0];
    const auto it = road.heard.find(heard.key);
    if (it == road.heard.end() || it->second.answer) return;
    // The oldest answers go first, until this one fits (an entry already gone, or answered
    // anew under the same key, is skipped).
    while (road.answer_bytes + answer.size() > limits_.answer_bytes && !road.answers.empty()) {
        const auto old = road.heard.find(road.answers.front());
        road.answers.pop_front();
        if (old == road.heard.end() || !old->second.answer) continue;
        road.answer_bytes -= old->second.answer->size();
        old->second.answer.reset();
    }
    road.answer_bytes += answer.size();
    it->second.answer = std::make_shared<const Bytes>(std::move(answer));
    road.answers.push_back(heard.key);
    // Keys of entries gone stay in the list until it is walked: past twice the table's
    // size it keeps only the keys of answers still held.
    if (road.answers.size() > 2 * limits_.per_road + 2) {
        std::erase_if(road.answers, [&road](const Key& k) {
            const auto e = road.heard.find(k);
            return e == road.heard.end() || !e->second.answer;
        });
    }
}

std::size_t HeardOnce::size(bool via_broker) const {
    std::lock_guard lock(mutex_);
    return roads_[via_broker ? 1 : 0].size;
}

std::uint64_t HeardOnce::copies() const {
    std::lock_guard lock(mutex_);
    return copies_;
}

void HeardOnce::clear() {
    std::lock_guard lock(mutex_);
    for (Road& r : roads_) r = Road{};
    copies_ = 0;
}

}  // namespace vesk::air_carrier
