#pragma once
// The one clock type of the process, and the seam through which tests put their own in its place.
//
// Monotonic seconds (now) are for time-outs, pacing and timers; wall seconds (Unix time) only for
// stamps that travel or are stored, and what is shown. The system clock's wall seconds take a
// test's step from VESK_TEST_WALL_SHIFT_FILE (clock.cpp), never the machine's clock.
//
// Who owns it and who receives it. The program (app/main.cpp) takes system_clock() as its one
// clock and hands it to the terminal UI (tui::AppOptions::clock), the shell (AppTimings::clock)
// and the shell's network service (NetworkServiceOptions::clock). The shell hands its clock down
// to the two parts that have no instance, through their one process-wide seam each, set when the
// application object is made and reset when it goes: the store (database::set_clock; its
// expiry, push marks and presence beacons, store/crypto_utils.cpp included) and the network
// status (network_status::set_clock; `updated_at`). The stand-alone hub (echo_desk/main.cpp)
// hands system_clock() to its server and to the store the same way.
//
// The other modules (the device link, the radio carriers, the hub server and request client,
// the broker link, discovery, governance, the log) take a `std::shared_ptr<Clock>` in their
// options and read time and wait only through it. The program builds them without one, so they
// run on the default, system_clock(): the same instance as the program's clock. A test that gives
// the shell a ManualClock gives it to the UI, the store and the network status, not to those.
//
// What still reads the OS clock, and why: bounds on how long one thread waits for another to end
// or answer run on real time, because a test's manual clock does not move while a thread hangs.
// These are Event (event.h), NetworkService::request_stop, the swarm step's wait for its walk,
// the shutdown's thread waits, the stack dumps and hang log (app/shell/thread_dumps.cpp, whose
// dump thread outlives every owner of a clock), the event loop's asio timers, and the terminal
// UI's pump_until, join_workers and frame pacing.
//
// What still reads the wall clock, and why: each read stamps what travels or is stored, or what
// is shown; none times a wait. Stamps that travel: presence signatures and their age check
// (store/crypto_utils.cpp, app/shell/beacons.cpp, announce.cpp), census reports and their age
// (census_rumor/), the census summary's `t`, an advert's expiry, a packet's receive time when the
// board gives none (platform/meshlink/board_client.cpp), the offers' time bound
// (core/settings_rules.cpp, app/shell/sync_bridge.cpp). Stamps stored: the store's expiry, push
// marks and acknowledgements (store/), the network status's `updated_at`, the log's file names
// and rotation (core/logging.cpp), a damaged settings file's name and the build's version date
// (core/config.cpp), the hang log's heading (app/shell/watchdogs.cpp). Shown: the header clock,
// the neighbour table's "last seen", the census line's age, the advert rotation, dates in texts
// (core/locale_manager.cpp), the radio's rest "until" (air_carrier/duty_cycle.cpp, whose end
// of the rest for the screens is still judged on the wall clock: to move). A wall time
// that comes from outside and sets an age (a board's lastHeard, a census's `t`) is turned into a
// monotonic time once, when it arrives (app/device/registry.cpp, versions.cpp); the ages of the
// neighbour registry, the internet-peer registry and the push de-duplication run on now().
//
// A wait is "until ready() holds or the monotonic clock reaches a deadline". `ready` is polled
// at least every `poll` seconds of real waiting and again at every notify(); it runs on the
// waiting thread, outside the clock's own lock, so it may take other locks. Once it answered
// true it is not called again (it may have taken something, for example a lock).
//
// Thread-safety: every member may be called from any thread. A clock is shared by every
// thread of its owner, including threads that may outlive the owner (hence shared ownership).
#include <functional>
#include <memory>

namespace vesk::clock {

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic seconds (an arbitrary origin).
    virtual double now() const = 0;
    // Wall-clock seconds since the Unix epoch.
    virtual double wall() const = 0;
    // True when ready() held before the deadline (checked before the deadline, so a ready
    // condition at the deadline wins).
    virtual bool wait_until(double deadline, double poll, const std::function<bool()>& ready) = 0;
    // Wakes the waits of this clock so that they look at their condition again.
    virtual void notify() = 0;

    bool wait_for(double seconds, double poll, const std::function<bool()>& ready) {
        return wait_until(now() + seconds, poll, ready);
    }
    // Waits `seconds` unconditionally (woken early only to be sent back to sleep).
    void sleep_for(double seconds) {
        wait_for(seconds, seconds, [] { return false; });
    }
};

// The process's steady and system clocks (one shared instance).
std::shared_ptr<Clock> system_clock();

// A clock whose time a test sets. Waits do not sleep for real longer than `poll`: each poll
// looks at the set time again, so a test that advances the time ends a wait at once.
class ManualClock final : public Clock {
public:
    explicit ManualClock(double monotonic = 1000.0, double wall = 1.7e9);
    double now() const override;
    double wall() const override;
    bool wait_until(double deadline, double poll, const std::function<bool()>& ready) override;
    void notify() override;

    void set(double monotonic);
    void set_wall(double wall);
    // Moves both clocks on by `seconds` and wakes every wait.
    void advance(double seconds);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vesk::clock
