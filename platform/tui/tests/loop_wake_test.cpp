// The UI loop's idle wait: a post from another thread, the next timer or
// terminal input each end it; nothing waits for a key to arrive.
#include "platform/tui/app.h"
#include "platform/tui/finalcut_driver.h"
#include "platform/tui/input_wait.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>

namespace vesk::tui {
namespace {

using namespace std::chrono_literals;
using Reason = InputWait::Reason;

// Generous against a busy machine, far below the caps the waits are given.
constexpr auto kLongCap = 120s;
constexpr auto kWellBefore = 30s;

TEST(TuiLoopWake, WakeFromAnotherThreadEndsTheDriversIdleWait) {
    FinalCutDriver driver(0, nullptr, {.idle_cap = kLongCap, .input_fd = -1});
    std::thread poster([&] {
        std::this_thread::sleep_for(20ms);
        driver.wake();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(driver.idle_wait(nullptr), Reason::Woken);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWellBefore);
    poster.join();
}

TEST(TuiLoopWake, AWakeBeforeTheWaitIsKeptAndSeveralCountOnce) {
    FinalCutDriver driver(0, nullptr, {.idle_cap = 20ms, .input_fd = -1});
    driver.wake();
    driver.wake();
    EXPECT_EQ(driver.idle_wait(nullptr), Reason::Woken);
    EXPECT_EQ(driver.idle_wait(nullptr), Reason::Timeout);
}

TEST(TuiLoopWake, TheNextTimerOfTheApplicationEndsTheWait) {
    Application app;
    bool fired = false;
    app.set_timer(0.05, [&] { fired = true; });
    FinalCutDriver driver(0, nullptr, {.idle_cap = kLongCap, .input_fd = -1});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(driver.idle_wait(&app), Reason::Timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWellBefore);
    app.pump();
    EXPECT_TRUE(fired);  // the wait did not end before the timer was due
}

TEST(TuiLoopWake, InputOnTheTerminalEndsTheWait) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    FinalCutDriver driver(0, nullptr, {.idle_cap = kLongCap, .input_fd = fds[0]});
    std::thread typist([&] {
        std::this_thread::sleep_for(20ms);
        ASSERT_EQ(::write(fds[1], "x", 1), 1);
    });
    EXPECT_EQ(driver.idle_wait(nullptr), Reason::Input);
    typist.join();
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(TuiLoopWake, ATerminalThatHungUpEndsTheWaitForGood) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);  // the other side is gone
    FinalCutDriver driver(0, nullptr, {.idle_cap = kLongCap, .input_fd = fds[0]});
    EXPECT_EQ(driver.idle_wait(nullptr), Reason::HangUp);
    EXPECT_EQ(driver.idle_wait(nullptr), Reason::HangUp);
    ::close(fds[0]);
}

TEST(TuiLoopWake, TimeoutFollowsTheNextDueTimeWithinTheCap) {
    const Clock::time_point now{std::chrono::seconds(100)};
    const std::optional<Clock::time_point> none;
    EXPECT_EQ(InputWait::timeout_for(none, now, 250ms), 250ms);
    EXPECT_EQ(InputWait::timeout_for(std::optional(now + 40ms), now, 250ms), 40ms);
    EXPECT_EQ(InputWait::timeout_for(std::optional(now + 10s), now, 250ms), 250ms);
    EXPECT_EQ(InputWait::timeout_for(std::optional(now - 1s), now, 250ms), 0ms);
    // A part of a millisecond rounds up: the wait never ends before the timer.
    EXPECT_EQ(InputWait::timeout_for(std::optional(now + 1500us), now, 250ms), 2ms);
}

// A driver that sleeps only in the idle wait: a call posted from a worker
// still runs, because posting wakes the driver.
class WaitingDriver : public Driver {
public:
    int width() const override { return 80; }
    int height() const override { return 24; }
    void present(const Canvas&) override {}
    bool set_clipboard(const std::string&) override { return false; }
    void wake() override { waiter_.wake(); }
    int run(Application& app) override {
        while (!app.exit_requested()) {
            app.pump();
            if (app.exit_requested()) break;
            waiter_.wait(InputWait::timeout_for(app.next_due(), app.now(), std::chrono::milliseconds(kLongCap)));
        }
        return 0;
    }

private:
    InputWait waiter_;
};

TEST(TuiLoopWake, WorkerResultsReachAnIdleLoop) {
    Application app;
    app.push_screen(std::make_unique<Screen>("home"));
    std::atomic<bool> ran{false};
    app.run_worker([&](Worker& w) {
        std::this_thread::sleep_for(20ms);
        w.call_from_thread([&] {
            ran = true;
            app.exit(0);
        });
    });
    WaitingDriver driver;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(app.run(driver), 0);
    EXPECT_TRUE(ran);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWellBefore);
    app.join_workers(10s);
}

}  // namespace
}  // namespace vesk::tui
