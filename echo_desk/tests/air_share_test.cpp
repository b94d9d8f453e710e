// The hub's answer air as one budget: a share per requester heard on the air, one pool for all
// requesters not heard on it, the whole within its seconds of air per rolling window.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "echo_desk/air_share.h"

namespace {

using vesk::echo_desk::AirShare;
using namespace std::chrono_literals;

const AirShare::Clock::time_point t0 = AirShare::Clock::time_point(1'000'000s);

AirShare::Limits limits() {
    return AirShare::Limits{.air_per_window = 100.0,
                            .window = 3600.0,
                            .requester_part = 0.25,
                            .unheard_part = 0.1,
                            .reserve_part = 0.25,
                            .board_part = 0.9,
                            .max_requesters = 64};
}

// Requesters each spending all they may, one after the other, under fresh ids or one.
TEST(AirShare, NoNumberOfRequestersSpendsMoreThanTheirPartsOrTheBudget) {
    struct Case {
        const char* name;
        bool heard;
        int requesters;
        double most;  // the most all of them together may have been charged
    };
    const Case cases[] = {
        {"invented ids not heard on the air share one pool", false, 5000, 10.0},
        {"one id not heard on the air", false, 1, 10.0},
        {"heard requesters: a quarter each, the budget in all", true, 10, 100.0},
        {"one heard requester: the budget but the reserve for those not served", true, 1, 75.0},
        {"two heard requesters one after the other: the second takes the reserve", true, 2, 100.0},
        {"more heard requesters than the table holds", true, 200, 100.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AirShare share(limits());
        double charged = 0;
        for (int i = 0; i < c.requesters; ++i) {
            const AirShare::Who who{0xDEAD0000u + static_cast<std::uint32_t>(i), c.heard};
            // Each spends what it is given, one second of air at a time, all within the window.
            for (int k = 0; k < 200; ++k) {
                const double room = share.room(who, t0 + std::chrono::milliseconds(i));
                if (room < 1.0) break;
                share.charge(who, 1.0, t0 + std::chrono::milliseconds(i));
                charged += 1.0;
            }
        }
        EXPECT_LE(charged, c.most);
        EXPECT_GE(charged, c.most - 1.0);
        EXPECT_LE(share.requesters(), limits().max_requesters);
    }
}

// The air is charged whatever the share said, the window rolls on, and "served" tells a
// requester who spent nothing in its window; such a requester heard on the air may take the
// rest of the budget for its first answer.
TEST(AirShare, ChargesLandTheWindowRollsAndServedIsPerWindow) {
    AirShare share(limits());
    const AirShare::Who a{1, true}, stranger{2, false};
    EXPECT_FALSE(share.served(a, t0));
    // Its first answer of the window may take more than its share: a message that fills the
    // radio's bound alone must travel once a window.
    EXPECT_DOUBLE_EQ(share.room(a, t0), 100.0);
    share.charge(a, 80.0, t0);  // an answer whose retransmissions cost far more than estimated
    EXPECT_TRUE(share.served(a, t0));
    EXPECT_TRUE(share.share_spent(a, t0));
    EXPECT_DOUBLE_EQ(share.room(a, t0), 0.0);
    EXPECT_DOUBLE_EQ(share.budget_left(t0), 20.0);
    EXPECT_DOUBLE_EQ(share.room(stranger, t0), 10.0);
    share.charge(stranger, 15.0, t0 + 1s);
    EXPECT_DOUBLE_EQ(share.budget_left(t0 + 1s), 5.0);
    EXPECT_DOUBLE_EQ(share.room(AirShare::Who{3, true}, t0 + 1s), 5.0);  // the budget, not its share
    // A window later everything is back.
    const auto later = t0 + 3601s + 60s;
    EXPECT_FALSE(share.served(a, later));
    EXPECT_DOUBLE_EQ(share.room(a, later), 100.0);
    EXPECT_DOUBLE_EQ(share.room(stranger, later), 10.0);
    EXPECT_DOUBLE_EQ(share.spent(later), 0.0);
}

}  // namespace

namespace {

// The limits are those of a board allowed 10 % of the window: a board of a region allowed
// 100 % (none) gets ten times the budget, its shares, reserve and pool alike.
TEST(AirShare, TheBudgetFollowsTheBoardsDutyCycle) {
    AirShare share(limits());
    share.set_scale(10.0);
    EXPECT_DOUBLE_EQ(share.budget_left(t0), 1000.0);
    EXPECT_DOUBLE_EQ(share.room(AirShare::Who{1, false}, t0), 100.0);
    share.charge(AirShare::Who{2, true}, 1.0, t0);
    // Served, it may take what the budget has left above the reserve, which scales alike.
    EXPECT_DOUBLE_EQ(share.room(AirShare::Who{2, true}, t0), 1000.0 - 1.0 - 250.0);
    share.set_scale(0.0);
    EXPECT_DOUBLE_EQ(share.budget_left(t0), 0.0);
}

}  // namespace

namespace {

// A requester heard on the air spends beyond its share while the budget has room above the
// reserve; a newcomer still finds its answer's air in that reserve; the pool of those not
// heard on the air stays what it was. Each case: what is charged first (a busy requester, and
// strangers), then the rooms asked.
TEST(AirShare, ABusyRequesterSpendsBeyondItsShareWhileTheBudgetKeepsAReserve) {
    struct Case {
        const char* name;
        double busy_charged;       // charged to requester 1 (heard) first
        double strangers_charged;  // charged to the pool of those not heard on the air
        double busy_room;          // what requester 1 may take then
        double newcomer_room;      // what requester 2 (heard, not served) may take then
        double stranger_room;      // what one not heard on the air may take then
        bool busy_spent;           // share_spent for requester 1
    };
    // Budget 100, a quarter each, a reserve of 25, strangers 10.
    const Case cases[] = {
        {"within its share: its share or what is above the reserve", 10, 0, 65, 90, 10, false},
        {"its share spent, the hour has room: more", 25, 0, 50, 75, 10, false},
        {"beyond its share: down to the reserve", 60, 0, 15, 40, 10, false},
        {"the budget down to the reserve: it waits, a newcomer does not", 75, 0, 0, 25, 10, true},
        {"the reserve is kept for strangers too, within their pool", 75, 5, 0, 20, 5, true},
        {"strangers' pool spent: no more for them, the busy requester unchanged", 40, 10, 25, 50, 0, false},
        {"an answer that cost more than the budget: nothing for anyone", 120, 0, 0, 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AirShare share(limits());
        const AirShare::Who busy{1, true}, newcomer{2, true}, stranger{3, false};
        share.charge(busy, c.busy_charged, t0);
        share.charge(stranger, c.strangers_charged, t0);
        EXPECT_DOUBLE_EQ(share.room(busy, t0 + 1s), c.busy_room);
        EXPECT_DOUBLE_EQ(share.room(newcomer, t0 + 1s), c.newcomer_room);
        EXPECT_DOUBLE_EQ(share.room(stranger, t0 + 1s), c.stranger_room);
        EXPECT_EQ(share.share_spent(busy, t0 + 1s), c.busy_spent);
        EXPECT_FALSE(share.served(newcomer, t0 + 1s));
    }
}

// Two busy requesters spending one second at a time, turn about, then a third: each of the
// two gets beyond its quarter while the budget has room, neither takes the reserve, and the
// newcomer's first answer may take all of the reserve.
TEST(AirShare, BusyRequestersShareTheHourAndANewcomerStillGetsItsAnswer) {
    AirShare share(limits());
    const AirShare::Who a{1, true}, b{2, true}, newcomer{3, true};
    double spent_a = 0, spent_b = 0;
    for (int k = 0; k < 200; ++k) {
        const auto at = t0 + std::chrono::seconds(k);
        bool any = false;
        for (auto* who : {&a, &b}) {
            if (share.room(*who, at) < 1.0) continue;
            share.charge(*who, 1.0, at);
            (who == &a ? spent_a : spent_b) += 1.0;
            any = true;
        }
        if (!any) break;
    }
    EXPECT_GT(spent_a, 25.0);
    EXPECT_GT(spent_b, 25.0);
    EXPECT_DOUBLE_EQ(spent_a + spent_b, 75.0);
    EXPECT_DOUBLE_EQ(share.room(newcomer, t0 + 300s), 25.0);
    share.charge(newcomer, 25.0, t0 + 300s);
    EXPECT_DOUBLE_EQ(share.room(a, t0 + 301s), 0.0);
    EXPECT_DOUBLE_EQ(share.room(newcomer, t0 + 301s), 0.0);
}

}  // namespace

namespace {

// Data answers keep to the board's own hour: past `board_part` (0.9) of its limit a data
// answer waits, whatever the shares say; a board without a limit, or whose figures are not
// read, sets no bound of its own. The shares still bound what the board would allow.
TEST(AirShare, DataAnswersKeepToWhatTheBoardsHourHasLeft) {
    struct Case {
        const char* name;
        double used;   // percent of the board's window
        double limit;  // percent its region allows
        double newcomer_room;
        double stranger_room;
    };
    const double none = std::numeric_limits<double>::quiet_NaN();
    // 1 % of the hour is 36 s; the budget is 100 s, the strangers' pool 10 s.
    const Case cases[] = {
        {"not read", none, 10, 100, 10},
        {"no limit", 50, 100, 100, 10},
        {"far from the limit: the shares bound it", 5, 10, 100, 10},
        {"half a percent under 90 % of the limit", 8.5, 10, 18, 10},
        {"a tenth of a percent left", 8.9, 10, 3.6, 3.6},
        {"at 90 % of the limit", 9, 10, 0, 0},
        {"past the limit", 12, 10, 0, 0},
        {"a region allowing 1 %", 0.5, 1, 14.4, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AirShare share(limits());
        share.set_board_use(c.used, c.limit);
        EXPECT_NEAR(share.room(AirShare::Who{1, true}, t0), c.newcomer_room, 1e-9);
        EXPECT_NEAR(share.room(AirShare::Who{2, false}, t0), c.stranger_room, 1e-9);
        // Nothing was charged: the budget itself is whole.
        EXPECT_DOUBLE_EQ(share.budget_left(t0), 100.0);
    }
}

}  // namespace
