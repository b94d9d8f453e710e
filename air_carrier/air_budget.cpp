// The air budget of a board (air_budget.h): the rolling window, the order of what waits, and the
// verdict on a board of this process.
#include "air_carrier/air_budget.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <mutex>

#include "air_carrier/process_state.h"

namespace vesk::air_carrier {

double air_use_share(AirUse use) {
    switch (use) {
        case AirUse::broadcast_probe:
            return BROADCAST_PROBE_SHARE;
        case AirUse::beacon:
            return BEACON_SHARE;
        case AirUse::background_poll:
            return BACKGROUND_POLL_SHARE;
        case AirUse::must_go:
            break;
    }
    return 2.0;  // above any share: only a rest holds it back
}

const char* air_use_name(AirUse use) {
    switch (use) {
        case AirUse::broadcast_probe:
            return "probe";
        case AirUse::beacon:
            return "beacon";
        case AirUse::background_poll:
            return "background poll";
        case AirUse::must_go:
            break;
    }
    return "must go";
}

// ---- RollingAir ------------------------------------------------------------------------------

// The window's own invariants, checked at each entry: a window of positive length, entries
// oldest first and none after the latest time handed in, no negative sum (up to rounding).
#define ROLLING_AIR_SOUND()                                                                        \
    assert(window_ > 0 && sum_ >= -1e-9 && (entries_.empty() || entries_.back().first <= last_) && \
           (entries_.empty() || entries_.front().first <= entries_.back().first))

RollingAir::RollingAir(double window) : window_(window) { assert(window > 0); }

void RollingAir::set_window(double window) {
    ROLLING_AIR_SOUND();
    assert(window > 0 && std::isfinite(window));
    window_ = window;
}

void RollingAir::prune(double now) {
    assert(std::isfinite(now));
    while (!entries_.empty() && entries_.front().first <= now - window_) {
        sum_ -= entries_.front().second;
        entries_.pop_front();
    }
    if (entries_.empty()) sum_ = 0;  // no rounding left over
}

void RollingAir::add(double now, double seconds) {
    ROLLING_AIR_SOUND();
    assert(seconds >= 0 && std::isfinite(seconds));
    assert(std::isfinite(now));
    // Clocks of one board's carriers are one clock: an entry never goes before the last one.
    now = std::max(now, last_);
    last_ = now;
    prune(now);
    entries_.emplace_back(now, seconds);
    sum_ += seconds;
    assert(sum_ >= -1e-9);
}

double RollingAir::sum(double now) {
    ROLLING_AIR_SOUND();
    prune(now);
    return std::max(0.0, sum_);
}

double RollingAir::sum_after(double t) const {
    ROLLING_AIR_SOUND();
    double after = 0;
    for (auto it = entries_.rbegin(); it != entries_.rend() && it->first > t; ++it) after += it->second;
    return after;
}

double RollingAir::falls_to(double now, double target) {
    ROLLING_AIR_SOUND();
    assert(target >= 0);
    double left = sum(now);
    if (left <= target) return now;
    for (const auto& [at, seconds] : entries_) {
        left -= seconds;
        if (left <= target + 1e-12) return std::max(now, at + window_);
    }
    return std::max(now, last_ + window_);
}

// ---- the rule ----------------------------------------------------------------------------------

AirVerdict air_verdict(AirUse use, double now, double used_percent, double limit_percent, double resting_until,
                       double relief_at) {
    assert(used_percent >= 0);
    assert(limit_percent > 0 && limit_percent <= 100);
    assert(std::isfinite(now) && !std::isnan(resting_until) && !std::isnan(relief_at));
    if (now < resting_until) return AirVerdict{false, resting_until, "rest"};
    if (limit_percent >= 100.0) return AirVerdict{};
    if (used_percent < air_use_share(use) * limit_percent) return AirVerdict{};
    assert(use != AirUse::must_go);
    return AirVerdict{false, std::max(relief_at, now), "headroom"};
}

AirVerdict board_air_verdict(const InterfacePtr& board, AirUse use, double now, const Timing& timing) {
    const double limit = std::clamp(duty_cycle_limit(board), 1e-6, 100.0);
    const double used = std::max(0.0, duty_cycle_used_estimate(board, now, timing));
    const double resting_until = duty_cycle_resting_until(board);
    double relief_at = now;
    if (limit < 100.0 && used >= air_use_share(use) * limit) {
        // When the air handed over leaves the window far enough; a share the board reported
        // (its relays and acknowledgements too) is looked at again a minute on.
        const double target = air_use_share(use) * limit / 100.0 * timing.duty_cycle_window;
        double own_percent = 0;
        {
            auto key = detail::board_key(board);
            auto& s = detail::process_state();
            std::lock_guard lock(s.duty_cycle_lock);
            if (auto* v = s.duty_cycle.find(key)) {
                v->air.set_window(timing.duty_cycle_window);
                relief_at = v->air.falls_to(now, target);
                own_percent = 100.0 * v->air.sum(now) / timing.duty_cycle_window;
            }
        }
        if (used > own_percent + 1e-9) relief_at = std::max(relief_at, now + timing.duty_cycle_minute);
    }
    return air_verdict(use, now, used, limit, resting_until, relief_at);
}

#undef ROLLING_AIR_SOUND

}  // namespace vesk::air_carrier
