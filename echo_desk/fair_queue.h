// The hub's radio request queue: one lane per sender inside one queue per road, served round
// robin.
//
// Roads
//   A request heard on the air and one that came over the broker wait in separate queues, each
//   with a bound of its own and a worker of its own (EchoDesk), so frames from the broker,
//   whose sender anyone on a public broker may invent, never take room or service from the
//   air's clients, and a flood on the air never holds up the broker road's answers either.
//
// Senders
//   Inside a road every sender has a lane of at most `per_sender` requests; the road's worker
//   takes one request from each waiting sender in turn (round robin), oldest first. When a
//   road holds `per_road` requests, a new request from a sender with fewer requests waiting
//   than the busiest sender minus one takes the place of the busiest sender's oldest request;
//   otherwise the new request is refused. Each sender so ends up with an equal part of the
//   road: a flood from one sender leaves it one request in every turn, and thousands of
//   invented senders fill their own road with one request each and get no more (a new
//   sender's request is then refused, as is every other beyond the bound).
//
// Not thread-safe: EchoDesk guards it with its radio lock.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <unordered_map>

namespace vesk::echo_desk {

enum class Road : std::uint8_t { air = 0, broker = 1 };
inline constexpr std::size_t ROAD_COUNT = 2;

template <class Job>
class FairQueue {
public:
    struct Limits {
        std::size_t per_road = 32;
        std::size_t per_sender = 4;
    };
    enum class Outcome {
        queued,     // taken with room to spare
        displaced,  // taken in place of the busiest sender's oldest request
        refused,    // not taken: the sender's lane or the road is full
    };

    explicit FairQueue(Limits limits = {}) : limits_(limits) {
        if (limits_.per_road == 0) limits_.per_road = 1;
        if (limits_.per_sender == 0) limits_.per_sender = 1;
    }

    Outcome put(Road road, std::uint32_t sender, Job job) {
        RoadQueue& q = roads_[index(road)];
        assert(sound(q));
        auto lane = q.lanes.find(sender);
        const std::size_t own = lane == q.lanes.end() ? 0 : lane->second.jobs.size();
        if (own >= limits_.per_sender) return Outcome::refused;
        Outcome outcome = Outcome::queued;
        if (q.size >= limits_.per_road) {
            auto busiest = q.lanes.end();
            for (auto it = q.lanes.begin(); it != q.lanes.end(); ++it)
                if (busiest == q.lanes.end() || it->second.jobs.size() > busiest->second.jobs.size()) busiest = it;
            if (busiest == q.lanes.end() || busiest->second.jobs.size() < own + 2) return Outcome::refused;
            busiest->second.jobs.pop_front();
            --q.size;
            if (busiest->second.jobs.empty()) drop_lane(q, busiest);
            outcome = Outcome::displaced;
            lane = q.lanes.find(sender);
        }
        if (lane == q.lanes.end()) {
            q.turns.push_back(sender);
            lane = q.lanes.emplace(sender, Lane{{}, std::prev(q.turns.end())}).first;
        }
        lane->second.jobs.push_back(std::move(job));
        ++q.size;
        assert(q.size <= limits_.per_road && lane->second.jobs.size() <= limits_.per_sender);
        return outcome;
    }

    // The oldest request of the sender whose turn it is on `road`; that sender then goes to
    // the end of the turns.
    std::optional<Job> take(Road road) {
        RoadQueue& q = roads_[index(road)];
        assert(sound(q));
        if (q.turns.empty()) return std::nullopt;
        const std::uint32_t sender = q.turns.front();
        auto lane = q.lanes.find(sender);
        assert(lane != q.lanes.end() && !lane->second.jobs.empty() && lane->second.turn == q.turns.begin());
        Job job = std::move(lane->second.jobs.front());
        lane->second.jobs.pop_front();
        --q.size;
        if (lane->second.jobs.empty()) {
            drop_lane(q, lane);
        } else {
            q.turns.splice(q.turns.end(), q.turns, lane->second.turn);
        }
        return job;
    }

    // The same with the senders ranked by `rank(sender, their oldest request)`: the first
    // sender in turn order of the lowest rank is taken from (small answers and requesters
    // not yet served first); senders of equal rank keep their round-robin turns.
    template <class Rank>
    std::optional<Job> take(Road road, Rank&& rank) {
        RoadQueue& q = roads_[index(road)];
        assert(sound(q));
        if (q.turns.empty()) return std::nullopt;
        auto best = q.turns.begin();
        int best_rank = 0;
        bool first = true;
        for (auto it = q.turns.begin(); it != q.turns.end(); ++it) {
            const auto lane = q.lanes.find(*it);
            assert(lane != q.lanes.end() && !lane->second.jobs.empty());
            const int r = rank(*it, lane->second.jobs.front());
            if (first || r < best_rank) {
                best = it;
                best_rank = r;
                first = false;
            }
        }
        // Its turn comes now: the senders before it keep theirs.
        q.turns.splice(q.turns.begin(), q.turns, best);
        return take(road);
    }

    std::size_t size(Road road) const { return roads_[index(road)].size; }
    bool empty(Road road) const { return size(road) == 0; }
    // Senders with requests waiting on `road`.
    std::size_t senders(Road road) const { return roads_[index(road)].lanes.size(); }
    const Limits& limits() const { return limits_; }

private:
    struct Lane {
        std::deque<Job> jobs;
        std::list<std::uint32_t>::iterator turn;
    };
    struct RoadQueue {
        std::unordered_map<std::uint32_t, Lane> lanes;
        std::list<std::uint32_t> turns;  // senders with a request waiting, next turn first
        std::size_t size = 0;
    };
    using LaneIt = typename std::unordered_map<std::uint32_t, Lane>::iterator;

    static std::size_t index(Road road) {
        assert(static_cast<std::size_t>(road) < ROAD_COUNT);
        return static_cast<std::size_t>(road);
    }
    // A road within its bounds: at most `per_road` requests, each waiting sender with one to
    // `per_sender` of them and one place in the turns, the count the sum of the lanes.
    // Checked (in debug builds) at each entry; walks the lanes: for asserts only.
    bool sound(const RoadQueue& q) const {
        if (q.size > limits_.per_road || q.lanes.size() != q.turns.size()) return false;
        std::size_t total = 0;
        for (const auto& [sender, lane] : q.lanes) {
            if (lane.jobs.empty() || lane.jobs.size() > limits_.per_sender || *lane.turn != sender) return false;
            total += lane.jobs.size();
        }
        return total == q.size;
    }
    static void drop_lane(RoadQueue& q, LaneIt lane) {
        q.turns.erase(lane->second.turn);
        q.lanes.erase(lane);
    }

    Limits limits_;
    std::array<RoadQueue, ROAD_COUNT> roads_;
};

}  // namespace vesk::echo_desk
