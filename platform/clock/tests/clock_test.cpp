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
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done.load());
    clock->advance(301.0);
    waiter.join();
    EXPECT_FALSE(result);
    EXPECT_DOUBLE_EQ(clock->now(), 401.0);
}

TEST(ManualClock, ReadyAtTheDeadlineWinsAndNotifyWakesAWait) {
    auto clock = std::make_shared<ManualClock>(0.0);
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
