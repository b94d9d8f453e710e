#pragma once
// The one clock of the process, and the seam through which tests put their own in its place.
//
// Every module takes a `std::shared_ptr<Clock>` in its options (default: system_clock()) and
// reads time and waits only through it, so that a test of a 300 s rule runs in milliseconds.
// Monotonic seconds are for time-outs and pacing; wall seconds (Unix time) only for stamps
// that travel or are stored.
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
