#pragma once
// The clock that every bounded wait of the device link runs on: the bounded open, the close
// and its send-lock wait, the Bluetooth LE close grace and forced disconnect, the admin
// session-key wait and the channel read-back.
//
// A wait is "until ready() holds or the clock reaches a deadline". `ready` is polled at least
// every `poll` seconds of real waiting and again at every notify(); it runs on the waiting
// thread, outside the clock's own lock, so it may take other locks. Once it answered true it
// is not called again (it may have taken something, for example a lock).
//
// The steady implementation is the process's monotonic clock. Tests put a clock of their own
// in its place, so that a bound of 150 s is checked in milliseconds. A wait clock is shared by
// every thread of one manager, including close and open threads that may outlive it.
#include <functional>
#include <memory>

namespace vesk::device {

class WaitClock {
public:
    virtual ~WaitClock() = default;
    // Monotonic seconds.
    virtual double now() const = 0;
    // True when ready() held before the deadline (checked before the deadline, so a ready
    // condition at the deadline wins).
    virtual bool wait_until(double deadline, double poll, const std::function<bool()>& ready) = 0;
    // Wakes the waits of this clock so that they look at their condition again.
    virtual void notify() = 0;

    bool wait_for(double seconds, double poll, const std::function<bool()>& ready) {
        return wait_until(now() + seconds, poll, ready);
    }
    // Waits `seconds` unconditionally.
    void sleep_for(double seconds) {
        wait_for(seconds, seconds, [] { return false; });
    }
};

// The process's steady clock (one shared instance).
std::shared_ptr<WaitClock> steady_wait_clock();

}  // namespace vesk::device
