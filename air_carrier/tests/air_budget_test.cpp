// The air budget's rule: what waits at which share of a board's limit, in which order, until
// when; and the rolling window it counts the air in.
#include <gtest/gtest.h>

#include "air_carrier/air_budget.h"

namespace ac = vesk::air_carrier;

namespace {

TEST(AirBudget, WhatCanWaitIsLeftOutInOrderAsTheShareNearsTheLimit) {
    using U = ac::AirUse;
    struct Case {
        double used;                     // percent of the window
        double limit;                    // percent the region allows
        double resting;                  // the rest's end (0: none)
        bool probe, beacon, poll, must;  // which go
    };
    // EU868: 10 %. Probes wait from 7 %, beacons from 7.5 %, timed polls from 8 %.
    const Case cases[] = {
        {0.0, 10, 0, true, true, true, true},       {6.9, 10, 0, true, true, true, true},
        {7.0, 10, 0, false, true, true, true},      {7.6, 10, 0, false, false, true, true},
        {8.0, 10, 0, false, false, false, true},    {14.0, 10, 0, false, false, false, true},
        {0.0, 10, 500, false, false, false, false},  // resting: nothing goes
        {50.0, 100, 0, true, true, true, true},      // a region without a limit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "used " << c.used << " limit " << c.limit << " resting " << c.resting);
        const double now = 100.0, relief = 160.0;
        const std::pair<U, bool> uses[] = {
            {U::broadcast_probe, c.probe}, {U::beacon, c.beacon}, {U::background_poll, c.poll}, {U::must_go, c.must}};
        for (const auto& [use, goes] : uses) {
            SCOPED_TRACE(ac::air_use_name(use));
            const auto v = ac::air_verdict(use, now, c.used, c.limit, c.resting, relief);
            EXPECT_EQ(v.go, goes);
            if (goes) continue;
            EXPECT_EQ(v.why, c.resting > now ? "rest" : "headroom");
            EXPECT_EQ(v.retry_at, c.resting > now ? c.resting : relief);
        }
    }
}

TEST(AirBudget, TheRollingWindowKeepsTheLastHourAndSaysWhenItFalls) {
    ac::RollingAir air(100.0);
    air.add(0.0, 10.0);
    air.add(10.0, 5.0);
    air.add(30.0, 5.0);
    EXPECT_DOUBLE_EQ(air.sum(50.0), 20.0);
    EXPECT_DOUBLE_EQ(air.sum_after(10.0), 5.0);
    // Under 12 s once the first entry has left (at 100), under 6 s once the second has (110),
    // nothing once the last has (130); a target already met is met now.
    EXPECT_DOUBLE_EQ(air.falls_to(50.0, 12.0), 100.0);
    EXPECT_DOUBLE_EQ(air.falls_to(50.0, 6.0), 110.0);
    EXPECT_DOUBLE_EQ(air.falls_to(50.0, 0.0), 130.0);
    EXPECT_DOUBLE_EQ(air.falls_to(50.0, 25.0), 50.0);
    EXPECT_DOUBLE_EQ(air.sum(100.0), 10.0);  // the entry of 0 left the window at 100
    EXPECT_DOUBLE_EQ(air.sum(131.0), 0.0);
    EXPECT_TRUE(air.empty());
    // A window made shorter counts only its own span from the next call.
    air.add(200.0, 3.0);
    air.add(250.0, 4.0);
    air.set_window(40.0);
    EXPECT_DOUBLE_EQ(air.sum(260.0), 4.0);
}

}  // namespace

#include <chrono>
#include <memory>
#include <optional>

#include "air_carrier/tests/board_double.h"
#include "air_carrier/tests/test_peer.h"

namespace {

double wall_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// Every rest a board starts is told with its wall-clock end, so that the program can keep it;
// a kept rest rests a board again for what is left of it, and no longer than a window.
TEST(AirBudget, ARestIsToldAndAKeptRestRestsTheBoardAgain) {
    ac::AirCarrierTestPeer::reset_process_state();
    auto clock = vesk::clock::system_clock();
    std::optional<double> told;
    ac::set_rest_listener([&](double until) { told = until; });
    ac::Timing t;
    t.duty_cycle_rest_default = 100.0;
    auto first = std::make_shared<vesk::test::BoardDouble>();
    ac::detail::start_duty_cycle_rest(first, clock, t);
    ASSERT_TRUE(told.has_value());
    EXPECT_NEAR(*told, wall_now() + 100.0, 2.0);
    ac::set_rest_listener(nullptr);

    struct Case {
        const char* name;
        double left;       // seconds from now of the kept rest's end
        double rests_for;  // seconds the board rests (0: not at all)
    };
    const Case cases[] = {
        {"a kept rest still running", 50.0, 50.0},
        {"a kept rest over", -5.0, 0.0},
        {"a kept rest longer than the window", 1e9, ac::DUTY_CYCLE_WINDOW},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ac::AirCarrierTestPeer::reset_process_state();
        auto board = std::make_shared<vesk::test::BoardDouble>();
        ac::resume_duty_cycle_rest(board, wall_now() + c.left, clock, ac::Timing{});
        const double until = ac::duty_cycle_resting_until(board);
        if (c.rests_for == 0) {
            EXPECT_LE(until, clock->now());
            EXPECT_FALSE(ac::radio_resting_until().has_value());
        } else {
            EXPECT_NEAR(until - clock->now(), c.rests_for, 2.0);
            ASSERT_TRUE(ac::radio_resting_until().has_value());
            EXPECT_NEAR(*ac::radio_resting_until() - wall_now(), c.rests_for, 2.0);
        }
    }
    ac::AirCarrierTestPeer::reset_process_state();
}

}  // namespace

namespace {

// A rest is judged on the clock of the carrier that started it: its end is told, kept and shown
// on that clock's wall time, and it ends when that clock reaches it (a time-scaled run's shorter
// rest included), whatever the process's own clocks say.
TEST(AirBudget, ARestEndsOnTheClockOfItsCarrier) {
    struct Case {
        const char* name;
        double scale;  // the clock's time scale: the rest is that share of its real length
    };
    const Case cases[] = {{"real time", 1.0}, {"a time-scaled run", 0.05}};
    constexpr double kWall = 1'234'567'890.0;  // far from the machine's time
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ac::AirCarrierTestPeer::reset_process_state();
        auto clock = std::make_shared<vesk::clock::ManualClock>(500.0, kWall, c.scale);
        ac::Timing t;
        t.duty_cycle_rest_default = 100.0 * clock->time_scale();
        t.duty_cycle_window = ac::DUTY_CYCLE_WINDOW * clock->time_scale();
        const double rest = t.duty_cycle_rest_default;
        std::optional<double> told;
        ac::set_rest_listener([&](double until) { told = until; });
        auto board = std::make_shared<vesk::test::BoardDouble>();
        ac::detail::start_duty_cycle_rest(board, clock, t);
        ac::set_rest_listener(nullptr);
        ASSERT_TRUE(told.has_value());
        EXPECT_DOUBLE_EQ(*told, kWall + rest);
        EXPECT_DOUBLE_EQ(ac::duty_cycle_resting_until(board), 500.0 + rest);
        ASSERT_TRUE(ac::radio_resting_until().has_value());
        EXPECT_DOUBLE_EQ(*ac::radio_resting_until(), kWall + rest);
        // Most of the rest passes on the carrier's clock: the same end is shown.
        clock->advance(rest * 0.9);
        ASSERT_TRUE(ac::radio_resting_until().has_value());
        EXPECT_NEAR(*ac::radio_resting_until(), kWall + rest, 1e-6);
        // The clock reaches the end: the radio rests no longer.
        clock->advance(rest * 0.2);
        EXPECT_FALSE(ac::radio_resting_until().has_value());
        EXPECT_LT(ac::duty_cycle_resting_until(board), clock->now());

        // A kept rest resumes on the same clock's wall time, cut to the clock's window.
        ac::AirCarrierTestPeer::reset_process_state();
        auto again = std::make_shared<vesk::test::BoardDouble>();
        ac::resume_duty_cycle_rest(again, clock->wall() + rest / 2, clock, t);
        EXPECT_NEAR(ac::duty_cycle_resting_until(again) - clock->now(), rest / 2, 1e-6);
        ASSERT_TRUE(ac::radio_resting_until().has_value());
        EXPECT_NEAR(*ac::radio_resting_until(), clock->wall() + rest / 2, 1e-6);
        auto long_kept = std::make_shared<vesk::test::BoardDouble>();
        ac::resume_duty_cycle_rest(long_kept, clock->wall() + 1e9, clock, t);
        EXPECT_NEAR(ac::duty_cycle_resting_until(long_kept) - clock->now(), t.duty_cycle_window, 1e-6);
    }
    ac::AirCarrierTestPeer::reset_process_state();
}

}  // namespace
