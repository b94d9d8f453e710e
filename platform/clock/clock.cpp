// The system clock waits on a condition variable woken by notify(), with `ready` polled between;
// the manual clock does the same against a time the test sets.

#include "platform/clock/clock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

namespace vesk::clock {

namespace {

// Polls `ready` until it holds or `left()` reaches zero, sleeping at most `poll` (and at most
// `left()`) between polls unless notify() moved the generation on.
class Waiter {
public:
    template <class Left>
    bool wait(double poll, const std::function<bool()>& ready, Left left, double max_sleep) {
        for (;;) {
            std::uint64_t seen;
            {
                std::lock_guard lock(mu_);
                seen = generation_;
            }
            if (ready()) return true;
            const double remaining = left();
            if (remaining <= 0) return false;
            const double step = std::max(0.0, std::min({remaining, poll, max_sleep}));
            std::unique_lock lock(mu_);
            cv_.wait_for(lock, std::chrono::duration<double>(step), [&] { return generation_ != seen; });
        }
    }

    void notify() {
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

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A step of the wall clock for the tests that run the real program: VESK_TEST_WALL_SHIFT_FILE
// names a file holding seconds (a decimal number, negative for a step back) added to every
// wall-clock read of the process, so that a test sets the program's clock back or forth while
// it runs without touching the machine's. The file is read again at most every 20 ms; a file
// that is missing or does not hold a number shifts nothing.
class WallShift {
public:
    WallShift() {
        const char* p = std::getenv("VESK_TEST_WALL_SHIFT_FILE");
        if (p != nullptr && *p != '\0') path_ = p;
    }
    double seconds() {
        if (path_.empty()) return 0.0;
        const double t = steady_seconds();
        if (t >= next_read_.load(std::memory_order_relaxed)) {
            next_read_.store(t + 0.02, std::memory_order_relaxed);
            shift_.store(read(), std::memory_order_relaxed);
        }
        return shift_.load(std::memory_order_relaxed);
    }

private:
    double read() const {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 0.0;
        char buf[64] = {};
        const ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (n <= 0) return 0.0;
        char* end = nullptr;
        const double v = std::strtod(buf, &end);
        return end == buf || !(v == v) ? 0.0 : v;
    }

    std::string path_;
    std::atomic<double> next_read_{0.0};
    std::atomic<double> shift_{0.0};
};

class SystemClock final : public Clock {
public:
    SystemClock() : scale_(time_scale_of(std::getenv("TK_VESK_TIME_SCALE"))) {}
    double now() const override { return steady_seconds(); }
    double wall() const override {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() +
               shift_.seconds();
    }
    bool wait_until(double deadline, double poll, const std::function<bool()>& ready) override {
        return waiter_.wait(
            poll, ready, [&] { return deadline - now(); }, poll);
    }
    void notify() override { waiter_.notify(); }
    double time_scale() const override { return scale_; }

private:
    const double scale_;
    Waiter waiter_;
    mutable WallShift shift_;
};

}  // namespace

double time_scale_of(const char* text) {
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(v > 0.0) || v > 1.0) return 1.0;
    return v;
}

std::shared_ptr<Clock> system_clock() {
    // Never destroyed: detached threads may still wait on it while the process exits.
    static const auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
    return *clock;
}

struct ManualClock::State {
    mutable std::mutex mu;
    double monotonic;
    double wall;
    double time_scale;
    Waiter waiter;
};

ManualClock::ManualClock(double monotonic, double wall, double time_scale) : state_(std::make_shared<State>()) {
    state_->monotonic = monotonic;
    state_->wall = wall;
    state_->time_scale = time_scale;
}

double ManualClock::time_scale() const { return state_->time_scale; }

double ManualClock::now() const {
    std::lock_guard lock(state_->mu);
    return state_->monotonic;
}

double ManualClock::wall() const {
    std::lock_guard lock(state_->mu);
    return state_->wall;
}

bool ManualClock::wait_until(double deadline, double poll, const std::function<bool()>& ready) {
    // Real time passes only in short steps: the test moves the clock, not the sleep.
    return state_->waiter.wait(
        poll, ready, [&] { return deadline - now(); }, 0.005);
}

void ManualClock::notify() { state_->waiter.notify(); }

void ManualClock::set(double monotonic) {
    {
        std::lock_guard lock(state_->mu);
        state_->monotonic = monotonic;
    }
    notify();
}

void ManualClock::set_wall(double wall) {
    {
        std::lock_guard lock(state_->mu);
        state_->wall = wall;
    }
    notify();
}

void ManualClock::advance(double seconds) {
    {
        std::lock_guard lock(state_->mu);
        state_->monotonic += seconds;
        state_->wall += seconds;
    }
    notify();
}

}  // namespace vesk::clock
