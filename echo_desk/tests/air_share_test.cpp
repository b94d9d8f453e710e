// The hub's answer air as one budget: a share per requester heard on the air, one pool for all
// requesters not heard on it, the whole within its seconds of air per rolling window.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "echo_desk/air_share.h"

namespace {

using vesk::echo_desk::AirShare;
using namespace std::chrono_literals;

const AirShare::Clock::time_point t0 = AirShare::Clock::time_point(1'000'000s);

AirShare::Limits limits() {
    return AirShare::Limits{
        .air_per_window = 100.0, .window = 3600.0, .requester_part = 0.25, .unheard_part = 0.1, .max_requesters = 64};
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
        {"one heard requester", true, 1, 25.0},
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
// 100 % (none) gets ten times the budget, its shares and pool alike.
TEST(AirShare, TheBudgetFollowsTheBoardsDutyCycle) {
    AirShare share(limits());
    share.set_scale(10.0);
    EXPECT_DOUBLE_EQ(share.budget_left(t0), 1000.0);
    EXPECT_DOUBLE_EQ(share.room(AirShare::Who{1, false}, t0), 100.0);
    share.charge(AirShare::Who{2, true}, 1.0, t0);
    EXPECT_DOUBLE_EQ(share.room(AirShare::Who{2, true}, t0), 249.0);
    share.set_scale(0.0);
    EXPECT_DOUBLE_EQ(share.budget_left(t0), 0.0);
}

}  // namespace
