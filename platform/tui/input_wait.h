// The UI loop's idle wait: sleeps until terminal input arrives, another
// thread wakes it, or the next timer falls due.
//
//     InputWait waiter(STDIN_FILENO);
//     waiter.wait(InputWait::timeout_for(app.next_due(), app.now(), 250ms));
//     waiter.wake();   // from any thread (and from a signal handler)
//
// The wake-up is an eventfd that stays readable until the waiting thread
// drains it, so a wake that comes before the wait is not lost. Several
// wakes before one wait count once.
#pragma once

#include <chrono>
#include <optional>

namespace vesk::tui {

class InputWait {
public:
    // HangUp: the input is gone for good (a terminal that was closed); a
    // loop that waited on it must end, not go round again at once.
    enum class Reason { Input, Woken, Timeout, Interrupted, HangUp };

    // `input_fd` < 0: only wakes and the timeout end a wait.
    explicit InputWait(int input_fd = -1);
    ~InputWait();
    InputWait(const InputWait&) = delete;
    InputWait& operator=(const InputWait&) = delete;

    // Ends the current or the next wait. Safe from any thread.
    void wake() noexcept;
    // Blocks for at most `timeout` (none: without end). Input wins over a
    // wake when both are there; a wake is consumed by the wait that sees it.
    Reason wait(std::optional<std::chrono::milliseconds> timeout);

    // How long the loop may sleep: until `next_due` (now when it is past),
    // at most `cap`; `cap` when nothing is due.
    template <class TimePoint>
    static std::chrono::milliseconds timeout_for(std::optional<TimePoint> next_due, TimePoint now,
                                                 std::chrono::milliseconds cap) {
        if (!next_due) return cap;
        if (*next_due <= now) return std::chrono::milliseconds::zero();
        // Rounded up, so a wait never ends just before its timer is due.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*next_due - now);
        return left < cap ? left : cap;
    }

private:
    int input_fd_;
    int event_fd_;
};

}  // namespace vesk::tui
