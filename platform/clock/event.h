// A one-way event: once set it stays set until cleared; waiters wake at once.
//
// Used as the cancel event of addressed delivery (set by whoever cancels the running work, read
// by the radio carrier between rounds and during back-off) and as the stop event of daemon
// threads. Its waits run on real time, not on a Clock: what ends them is set(), and the time
// limit only bounds a wait that nobody ends. Every operation is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vesk::clock {

class Event {
public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            set_ = true;
        }
        cv_.notify_all();
    }

    void clear() {
        std::lock_guard lock(mutex_);
        set_ = false;
    }

    bool is_set() const {
        std::lock_guard lock(mutex_);
        return set_;
    }

    // Waits at most `seconds` (no wait for zero or less; longer than 1e9 s counts as 1e9 s);
    // answers whether the event is set.
    bool wait_for(double seconds) const {
        std::unique_lock lock(mutex_);
        if (seconds <= 0.0) return set_;
        const auto limit = std::chrono::duration<double>(seconds > MAX_WAIT ? MAX_WAIT : seconds);
        cv_.wait_for(lock, limit, [this] { return set_; });
        return set_;
    }

    void wait() const {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return set_; });
    }

private:
    // Far beyond any real wait, and short enough that the steady clock's deadline cannot overflow.
    static constexpr double MAX_WAIT = 1e9;

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool set_ = false;
};

}  // namespace vesk::clock
