// A one-way event: once set it stays set until cleared; waiters wake at once.
//
// Used as the cancel event of addressed delivery (set by whoever cancels the running work, read
// by the carrier between rounds and during back-off) and as a stop event of daemon threads.
// Every operation is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vesk::air_carrier {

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

    // Waits at most `seconds` (no wait for zero or less); answers whether the event is set.
    bool wait_for(double seconds) const {
        std::unique_lock lock(mutex_);
        if (seconds <= 0.0) return set_;
        cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return set_; });
        return set_;
    }

    void wait() const {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return set_; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool set_ = false;
};

}  // namespace vesk::air_carrier
