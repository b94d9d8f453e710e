#include "air_carrier/heard_once.h"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <random>

namespace vesk::air_carrier {

namespace {

std::uint64_t random_salt() {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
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
    return it != road.heard.end() && live(it->second, now);
}

void HeardOnce::forget_oldest_of(Road& road,
                                 std::map<std::uint32_t, std::deque<std::pair<double, Key>>>::iterator lane) {
    assert(!lane->second.empty());
    road.heard.erase(lane->second.front().second);
    lane->second.pop_front();
    --road.size;
    if (lane->second.empty()) road.lanes.erase(lane);
}

void HeardOnce::forget_expired(Road& road, double now) {
    // A lane is in the order heard, so its expired entries lead it (an entry stamped by
    // another clock, later than `now`, goes too).
    for (auto lane = road.lanes.begin(); lane != road.lanes.end();) {
        auto& q = lane->second;
        while (!q.empty() && !live(q.front().first, now)) {
            road.heard.erase(q.front().second);
            q.pop_front();
            --road.size;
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

bool HeardOnce::first_copy(std::uint32_t sender, std::uint16_t transport_id, std::span<const std::uint8_t> frame,
                           bool via_broker, double now) {
    const Key key{sender, transport_id, digest(salt_, frame)};
    std::lock_guard lock(mutex_);
    if (seen_on(roads_[0], key, now) || seen_on(roads_[1], key, now)) {
        ++copies_;
        return false;
    }
    Road& road = roads_[via_broker ? 1 : 0];
    // An expired entry of the same key is replaced.
    if (auto old = road.heard.find(key); old != road.heard.end()) {
        auto lane = road.lanes.find(sender);
        if (lane != road.lanes.end()) {
            auto& q = lane->second;
            q.erase(std::remove_if(q.begin(), q.end(), [&](const auto& e) { return e.second == key; }), q.end());
            if (q.empty()) road.lanes.erase(lane);
        }
        road.heard.erase(old);
        --road.size;
    }
    make_room(road, sender, now);
    road.heard.emplace(key, now);
    road.lanes[sender].emplace_back(now, key);
    ++road.size;
    assert(road.size == road.heard.size() && road.size <= limits_.per_road);
    return true;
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
