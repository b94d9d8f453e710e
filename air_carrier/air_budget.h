// The air budget of a board: may a transmission go now, and if not, when.
//
// One home for the rule every sender on a board follows (the carrier for its frames, the hub
// for its answers, the client for its probes and timed polls), on the caller's monotonic clock:
//   - the rolling-hour accounting of the air handed to a board (RollingAir);
//   - the headroom kept under the region's duty-cycle limit: as the board's share of the window
//     nears the limit, what can wait is left out or deferred, in this order (AirUse):
//       broadcast probes      from BROADCAST_PROBE_SHARE of the limit,
//       presence beacons      from BEACON_SHARE,
//       timed background polls from DUTY_CYCLE_RESERVE (the headroom itself);
//     answers, pushes and a poll the user asked for go whatever the share;
//   - the board's rest after it refused a packet at its limit: nothing goes until it ends.
// A verdict that holds a transmission back names the monotonic time at which asking again can
// give another answer (the rest's end, or when the oldest air leaves the window far enough).
//
// Threads: RollingAir is a plain value (its owner locks it); the free functions take no lock
// of their own but the carrier's process-wide leaf lock through `board_air_verdict`.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <utility>

#include "air_carrier/air_carrier.h"

namespace vesk::air_carrier {

// The shares of the region's limit from which each use waits (the last is the headroom).
inline constexpr double BROADCAST_PROBE_SHARE = 0.7;
inline constexpr double BEACON_SHARE = 0.75;
inline constexpr double BACKGROUND_POLL_SHARE = DUTY_CYCLE_RESERVE;

// The share of the limit from which `use` waits (above 1 for what always goes).
double air_use_share(AirUse use);
// "probe", "beacon", "background poll", "must go": for log lines.
const char* air_use_name(AirUse use);

// Air time handed to a board in a rolling window: (monotonic time, seconds) entries, oldest
// first. Times never go back; seconds are never negative.
class RollingAir {
public:
    RollingAir() : RollingAir(DUTY_CYCLE_WINDOW) {}
    explicit RollingAir(double window);

    double window() const { return window_; }
    // A new window length (the carriers' timing): what left it goes at the next call.
    void set_window(double window);
    // Adds `seconds` of air handed over at `now`; drops what left the window.
    void add(double now, double seconds);
    // The air in the window that ends at `now` (older entries are dropped).
    double sum(double now);
    // The air of the entries later than `t` (within the window as last pruned).
    double sum_after(double t) const;
    // The earliest time, not before `now`, at which the window holds at most `target` seconds
    // if nothing more is added.
    double falls_to(double now, double target);
    bool empty() const { return entries_.empty(); }

private:
    void prune(double now);

    double window_;
    std::deque<std::pair<double, double>> entries_;
    double sum_ = 0;
    double last_ = 0;
};

struct AirVerdict {
    bool go = true;
    // When `go` is false: the monotonic time at which asking again may give another answer.
    double retry_at = 0;
    // When `go` is false: "rest" (the board rests at its duty cycle) or "headroom".
    std::string why;
};

// The rule itself, on figures in percent of the window: the board's share used, the region's
// limit (100: none), the rest's end (0: none) and when the share falls under the use's
// threshold (`relief_at`, for a verdict of "headroom").
AirVerdict air_verdict(AirUse use, double now, double used_percent, double limit_percent, double resting_until,
                       double relief_at);

// The verdict for a board of this process, from the carriers' accounting of it (the air
// handed to it, its own reports, its rest) at `now` of the carriers' clock.
AirVerdict board_air_verdict(const InterfacePtr& board, AirUse use, double now, const Timing& timing = {});

}  // namespace vesk::air_carrier
