// The hub's answer air: one budget, shared out among requesters.
//
// Every answer the hub sends for a radio request (heard on the air or brought by the broker)
// is charged in seconds of air its board actually spent on it (every round and every
// retransmission counted, as the carrier reports), not in bytes. The charges of all answers
// together stay within `air_per_window` seconds in any `window` (a rolling window kept in
// `BUCKETS` slices), a part of the board's duty cycle that leaves room for the hub's own
// beacons and polls (the limits are for a board allowed 10 %; `set_scale` fits them to
// another). Inside it:
//   - a requester heard on the air has a share of `requester_part` of the budget per window
//     of its own (the window starts with its first charge); beyond it, it may spend what the
//     whole budget has left above a reserve of `reserve_part` of the budget, kept for the
//     requesters not yet served in their window: while the hour has room a busy requester's
//     answers are not paced by its share, and a newcomer still finds its answer's air;
//   - every requester not heard on the air (only on the broker, under whatever id it claims)
//     draws on one pool of `unheard_part` of the budget together: invented sender ids cannot
//     multiply a share, and strangers never spend more than that part of the hub's air. (The
//     hub answers such requesters by the broker alone while its broker leg is up, spending no
//     air; the pool is for the answers that find the leg down.)
// Data answers also keep to the board's own hour (everything it sends counted, beacons and
// the firmware's acknowledgements too): while the board has spent `board_part` of its limit
// (all of it by default) a data answer waits (its client asks again) rather than be refused
// by the board; what must go (acknowledgements, offers, area lists) is never held back for it.
// A lower part keeps more of the board for those, at the cost of data answers that wait, and
// of clients that wait out their requests' time-outs for them.
// `room` says how much air a data answer may still take; what the answers of the other types
// take is up to the caller (they are never withheld for a requester's share). A charge
// always lands: the air is spent whatever the share said.
//
// At most `max_requesters` shares are held; a new one in a full table first drops those whose
// window is over, else the one whose window started first (it starts afresh: a requester
// whose share is dropped this way could have had a fresh one under a fresh id anyway, and the
// budget as a whole still holds).
//
// Thread-safe: a leaf lock of its own, never held while calling out.
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace vesk::echo_desk {

class AirShare {
public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        // Seconds of air all answers together may spend per window: half of the 360 s an
        // EU868 board may send in an hour, the rest staying for the hub's own frames.
        double air_per_window = 180.0;
        double window = 3600.0;  // seconds
        // One requester heard on the air, and all requesters not heard on it together.
        double requester_part = 0.25;
        double unheard_part = 0.1;
        // What a requester beyond its share leaves of the budget for requesters not yet served.
        double reserve_part = 0.1;
        // The part of the board's limit up to which its data answers may fill its hour.
        double board_part = 1.0;
        std::size_t max_requesters = 1024;
    };
    // Whom an answer is for: a requester and whether it was heard on the air.
    struct Who {
        std::uint32_t requester = 0;
        bool heard = true;
    };
    static constexpr std::size_t BUCKETS = 60;

    AirShare() : AirShare(Limits{}) {}
    explicit AirShare(Limits limits) : limits_(limits) {
        if (!(limits_.window > 0)) limits_.window = 1.0;
        if (!(limits_.air_per_window >= 0)) limits_.air_per_window = 0;
        limits_.requester_part = std::clamp(limits_.requester_part, 0.0, 1.0);
        limits_.unheard_part = std::clamp(limits_.unheard_part, 0.0, 1.0);
        limits_.reserve_part = std::clamp(limits_.reserve_part, 0.0, 1.0);
        limits_.board_part = std::clamp(limits_.board_part, 0.0, 1.0);
        if (limits_.max_requesters == 0) limits_.max_requesters = 1;
    }

    const Limits& limits() const { return limits_; }
    // The budget's seconds of air are `air_per_window` times `scale` (at least 0): the limits
    // are those of a board allowed 10 % of the window, and a board allowed another share (its
    // region's) scales them alike.
    void set_scale(double scale) {
        std::lock_guard lock(lock_);
        scale_ = scale > 0 ? scale : 0.0;
    }

    // The board's share of its window used now and the share its region allows it, in
    // percent (100: no limit), as the owner last read them; until then (or with no limit) the
    // board sets no bound of its own. A figure that is not a number counts as none read.
    void set_board_use(double used_percent, double limit_percent) {
        std::lock_guard lock(lock_);
        if (!std::isfinite(used_percent) || !std::isfinite(limit_percent) || limit_percent >= 100) {
            board_left_ = std::numeric_limits<double>::infinity();
            return;
        }
        const double left = (limits_.board_part * std::max(0.0, limit_percent) - std::max(0.0, used_percent)) / 100.0;
        board_left_ = std::max(0.0, left * limits_.window);
    }

    // Seconds of air a data answer for `who` may still take at `now`: what is left of its
    // share (of the pool of those not heard on the air) and of the whole budget, the less; for
    // a requester heard on the air at least what the budget has left above the reserve. The
    // first answer of a requester heard on the air in its window may take what is left of the
    // whole budget: an answer larger than a share (a message that fills the radio's bound alone)
    // must still reach its requester once per window, or a large message never travels.
    // Never more than the board's own hour has left under `board_part` of its limit.
    double room(Who who, Clock::time_point now = Clock::now()) {
        std::lock_guard lock(lock_);
        assert(sound());
        return std::min(board_left_, share_room(who, now));
    }

    // Seconds of air left of the whole budget at `now`.
    double budget_left(Clock::time_point now = Clock::now()) {
        std::lock_guard lock(lock_);
        assert(sound());
        return std::max(0.0, budget() - total_spent(now));
    }
    // Whether `who` (for one not heard on the air: the pool) has spent all of its share, and
    // for one heard on the air all the budget has above the reserve too.
    bool share_spent(Who who, Clock::time_point now = Clock::now()) {
        std::lock_guard lock(lock_);
        assert(sound());
        if (own_left(who, now) > 0) return false;
        if (!who.heard) return true;
        return budget() - total_spent(now) <= budget() * limits_.reserve_part;
    }
    // Whether `who` had anything charged in its window: requesters not yet served go first.
    bool served(Who who, Clock::time_point now = Clock::now()) {
        std::lock_guard lock(lock_);
        assert(sound());
        return served_locked(who, now);
    }

    // Charges `seconds` of air spent for `who`'s answer.
    void charge(Who who, double seconds, Clock::time_point now = Clock::now()) {
        if (!(seconds > 0)) return;
        std::lock_guard lock(lock_);
        assert(sound() && std::isfinite(seconds));
        Use& use = who.heard ? requester_use(who.requester, now) : pool_;
        if (expired(use, now)) use = Use{now, 0};
        use.spent += seconds;
        add_to_total(seconds, now);
        assert(used_.size() <= limits_.max_requesters);
    }

    // Seconds of air charged in the window ending at `now`.
    double spent(Clock::time_point now = Clock::now()) {
        std::lock_guard lock(lock_);
        assert(sound());
        return total_spent(now);
    }
    std::size_t requesters() const {
        std::lock_guard lock(lock_);
        return used_.size();
    }

private:
    struct Use {
        Clock::time_point start;
        double spent = 0;
    };

    // The limits as the constructor settled them, at most `max_requesters` shares, nothing
    // negative charged. Checked (in debug builds) at each entry, under the lock.
    bool sound() const {
        return limits_.window > 0 && limits_.air_per_window >= 0 && limits_.requester_part >= 0 &&
               limits_.requester_part <= 1 && limits_.unheard_part >= 0 && limits_.unheard_part <= 1 &&
               limits_.reserve_part >= 0 && limits_.reserve_part <= 1 && limits_.max_requesters >= 1 && scale_ >= 0 &&
               board_left_ >= 0 && used_.size() <= limits_.max_requesters && pool_.spent >= 0 &&
               std::all_of(buckets_.begin(), buckets_.end(), [](const Bucket& b) { return b.seconds >= 0; });
    }

    double share_room(Who who, Clock::time_point now) {
        const double total = std::max(0.0, budget() - total_spent(now));
        if (!who.heard) return std::min(total, own_left(who, now));
        if (!served_locked(who, now)) return total;
        const double beyond = std::max(0.0, total - budget() * limits_.reserve_part);
        return std::min(total, std::max(own_left(who, now), beyond));
    }

    bool served_locked(Who who, Clock::time_point now) const {
        if (!who.heard) return pool_.spent > 0 && !expired(pool_, now);
        auto it = used_.find(who.requester);
        return it != used_.end() && !expired(it->second, now) && it->second.spent > 0;
    }
    bool expired(const Use& use, Clock::time_point now) const {
        return now - use.start >= std::chrono::duration<double>(limits_.window);
    }
    double budget() const { return limits_.air_per_window * scale_; }
    double share_of(bool heard) const { return budget() * (heard ? limits_.requester_part : limits_.unheard_part); }
    double own_left(Who who, Clock::time_point now) const {
        const double share = share_of(who.heard);
        const Use* use = &pool_;
        if (who.heard) {
            auto it = used_.find(who.requester);
            if (it == used_.end()) return share;
            use = &it->second;
        }
        if (expired(*use, now)) return share;
        return std::max(0.0, share - use->spent);
    }

    Use& requester_use(std::uint32_t requester, Clock::time_point now) {
        auto it = used_.find(requester);
        if (it != used_.end()) return it->second;
        if (used_.size() >= limits_.max_requesters) {
            std::erase_if(used_, [&](const auto& entry) { return expired(entry.second, now); });
            if (used_.size() >= limits_.max_requesters) {
                auto oldest = used_.begin();
                for (auto i = used_.begin(); i != used_.end(); ++i)
                    if (i->second.start < oldest->second.start) oldest = i;
                used_.erase(oldest);
            }
        }
        return used_.emplace(requester, Use{now, 0}).first->second;
    }

    // The rolling window in BUCKETS slices of window / BUCKETS seconds each.
    std::int64_t slice_of(Clock::time_point now) const {
        const double t = std::chrono::duration<double>(now.time_since_epoch()).count();
        return static_cast<std::int64_t>(std::floor(t / (limits_.window / BUCKETS)));
    }
    void age(Clock::time_point now) {
        const std::int64_t slice = slice_of(now);
        for (auto& b : buckets_)
            if (b.slice <= slice - static_cast<std::int64_t>(BUCKETS)) b = Bucket{};
    }
    void add_to_total(double seconds, Clock::time_point now) {
        age(now);
        const std::int64_t slice = slice_of(now);
        auto& b = buckets_[static_cast<std::size_t>(((slice % BUCKETS) + BUCKETS) % BUCKETS)];
        if (b.slice != slice) b = Bucket{slice, 0};
        b.seconds += seconds;
    }
    double total_spent(Clock::time_point now) {
        age(now);
        double sum = 0;
        for (const auto& b : buckets_) sum += b.seconds;
        return sum;
    }

    struct Bucket {
        std::int64_t slice = INT64_MIN / 2;
        double seconds = 0;
    };

    Limits limits_;
    double scale_ = 1.0;
    double board_left_ = std::numeric_limits<double>::infinity();
    mutable std::mutex lock_;
    std::unordered_map<std::uint32_t, Use> used_;
    Use pool_{};
    std::array<Bucket, BUCKETS> buckets_{};
};

}  // namespace vesk::echo_desk
