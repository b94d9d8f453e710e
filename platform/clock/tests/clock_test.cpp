/*
 * Checks waits on the manual clock, the system clock's real time and the parsing of the time
 * scale. The threaded cases block a second thread on the manual clock while the test thread moves
 * the time or calls notify(), so a deadline 300 s away costs no such delay.
 */
#include "platform/clock/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

using vesk::clock::ManualClock;

TEST(ManualClock, AWaitEndsWhenTheTestMovesTheClockPastItsDeadline) {
    auto clock = std::make_shared<ManualClock>(100.0);
    std::atomic<bool> done{false};
    bool result = true;
    std::thread waiter([&] {
        result = clock->wait_until(400.0, 60.0, [] { return false; });
        done = true;
    });
    // The short real pause lets the waiter reach its wait; with the clock still at 100 and the
    // deadline at 400 it cannot have finished.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done.load());
    clock->advance(301.0);
    // join() comes before result is read, because result is a plain bool written by the waiter.
    waiter.join();
    EXPECT_FALSE(result);
    EXPECT_DOUBLE_EQ(clock->now(), 401.0);
}

TEST(ManualClock, ReadyAtTheDeadlineWinsAndNotifyWakesAWait) {
    auto clock = std::make_shared<ManualClock>(0.0);
    // Clock and deadline are both 0 here, so a true predicate has to win over the expired time.
    EXPECT_TRUE(clock->wait_until(0.0, 1.0, [] { return true; }));
    std::atomic<bool> flag{false};
    std::thread waiter([&] { EXPECT_TRUE(clock->wait_for(10.0, 10.0, [&] { return flag.load(); })); });
    flag = true;
    clock->notify();
    waiter.join();
}

TEST(SystemClock, WaitsForRealAndWallIsUnixTime) {
    auto clock = vesk::clock::system_clock();
    const double start = clock->now();
    EXPECT_FALSE(clock->wait_for(0.02, 0.005, [] { return false; }));
    EXPECT_GE(clock->now() - start, 0.02);
    EXPECT_GT(clock->wall(), 1.6e9);
}

namespace {

// The program's time scale as TK_VESK_TIME_SCALE names it: a factor above 0 and at most 1;
// anything else (unset, empty, not wholly a number, out of range) is real time.
TEST(TimeScale, TheFactorIsTakenOnlyWhenItIsANumberAboveZeroAndAtMostOne) {
    const struct {
        const char* text;
        double scale;
    } cases[] = {
        {nullptr, 1.0}, {"", 1.0},    {"0.08", 0.08}, {"1", 1.0}, {"0.5", 0.5}, {"0", 1.0},
        {"-0.5", 1.0},  {"1.5", 1.0}, {"0.1x", 1.0},  {"x", 1.0}, {"nan", 1.0}, {"inf", 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text == nullptr ? "(unset)" : c.text);
        EXPECT_DOUBLE_EQ(vesk::clock::time_scale_of(c.text), c.scale);
    }
    EXPECT_DOUBLE_EQ(vesk::clock::ManualClock().time_scale(), 1.0);
    EXPECT_DOUBLE_EQ(vesk::clock::ManualClock(0.0, 0.0, 0.25).time_scale(), 0.25);
}

}  // namespace
