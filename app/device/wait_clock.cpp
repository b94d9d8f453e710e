// The steady wait clock: a condition variable woken by notify(), with `ready` polled between.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "app/device/wait_clock.h"

namespace vesk::device {

namespace {

// Waiters poll their condition with the mutex released; notify() bumps a counter under that mutex,
// and each waiter compares it with the value it saw before polling.
class SteadyWaitClock final : public WaitClock {
public:
    double now() const override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    bool wait_until(double deadline, double poll, const std::function<bool()>& ready) override {
        for (;;) {
            std::uint64_t seen;
            {
                std::lock_guard lock(mu_);
                // Read before ready() runs: if notify() moves the counter from 5 to 6 during that
                // call, the wait below sees 6 != 5 and returns at once, so the wake-up isn't lost.
                seen = generation_;
            }
            if (ready()) return true;
            const double left = deadline - now();
            if (left <= 0) return false;
            // With 0.3 s left and a poll of 1 s, this sleeps 0.3 s; a negative poll becomes 0.
            const double step = std::max(0.0, std::min(left, poll));
            std::unique_lock lock(mu_);
            cv_.wait_for(lock, std::chrono::duration<double>(step), [&] { return generation_ != seen; });
        }
    }

    void notify() override {
        {
            std::lock_guard lock(mu_);
            ++generation_;
        }
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t generation_ = 0;
};

}  // namespace

std::shared_ptr<WaitClock> steady_wait_clock() {
    // Callers share ownership, so a thread still holding the clock at process exit keeps it alive
    // after this static is destroyed.
    static const std::shared_ptr<WaitClock> clock = std::make_shared<SteadyWaitClock>();
    return clock;
}

}  // namespace vesk::device
