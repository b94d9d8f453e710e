// The radio request queue's rules: roads apart, a bounded lane per sender, turns round robin,
// the busiest sender's oldest request giving way to a sender with fewer waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "echo_desk/fair_queue.h"

namespace {

using vesk::echo_desk::FairQueue;
using vesk::echo_desk::Road;
using Queue = FairQueue<int>;
using Outcome = Queue::Outcome;

std::vector<int> drain(Queue& q, Road road) {
    std::vector<int> out;
    while (auto job = q.take(road)) out.push_back(*job);
    return out;
}

TEST(FairQueue, SendersTakeTurnsOldestFirst) {
    Queue q({.per_road = 32, .per_sender = 4});
    // Sender 1 floods first, then 2 and 3 ask once each: they are answered in the first turns.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(q.put(Road::air, 1, 100 + i), Outcome::queued);
    EXPECT_EQ(q.put(Road::air, 2, 200), Outcome::queued);
    EXPECT_EQ(q.put(Road::air, 3, 300), Outcome::queued);
    EXPECT_EQ(q.senders(Road::air), 3u);
    EXPECT_EQ(drain(q, Road::air), (std::vector<int>{100, 200, 300, 101, 102, 103}));
    EXPECT_TRUE(q.empty(Road::air));
    EXPECT_EQ(q.senders(Road::air), 0u);
    // A sender that comes back after its lane emptied takes its turn at the end.
    q.put(Road::air, 1, 1);
    q.put(Road::air, 1, 2);
    q.put(Road::air, 2, 3);
    EXPECT_EQ(q.take(Road::air), 1);
    q.put(Road::air, 3, 4);
    EXPECT_EQ(drain(q, Road::air), (std::vector<int>{3, 2, 4}));
}

TEST(FairQueue, RoadsAreBoundedAndServedApart) {
    Queue q({.per_road = 4, .per_sender = 4});
    // Invented senders fill the broker road with one request each; beyond it they are refused.
    for (std::uint32_t s = 1; s <= 4; ++s) EXPECT_EQ(q.put(Road::broker, s, static_cast<int>(s)), Outcome::queued);
    for (std::uint32_t s = 5; s <= 1000; ++s) EXPECT_EQ(q.put(Road::broker, s, 0), Outcome::refused);
    EXPECT_EQ(q.size(Road::broker), 4u);
    // The air road is untouched: a client on the air is queued and taken at once.
    EXPECT_EQ(q.put(Road::air, 7, 70), Outcome::queued);
    EXPECT_EQ(q.take(Road::air), 70);
    EXPECT_FALSE(q.take(Road::air));
    // The same sender number on both roads has a lane on each.
    EXPECT_EQ(q.put(Road::air, 1, 11), Outcome::queued);
    EXPECT_EQ(drain(q, Road::broker), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(drain(q, Road::air), (std::vector<int>{11}));
}

TEST(FairQueue, LanesAndFullRoads) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> waiting;  // senders of the requests already queued, in order
        std::uint32_t newcomer;
        Outcome outcome;
        std::vector<int> then;  // what the road gives afterwards (requests numbered by place)
    };
    // per_road 4, per_sender 3; queued requests are numbered 0.. in order, the newcomer is 99.
    const std::vector<Case> cases = {
        {"own lane full", {1, 1, 1}, 1, Outcome::refused, {0, 1, 2}},
        {"room left", {1, 1, 2}, 3, Outcome::queued, {0, 2, 99, 1}},
        {"full road, busiest has two more: its oldest goes", {1, 1, 1, 2}, 3, Outcome::displaced, {1, 3, 99, 2}},
        {"full road, busiest has only one more: refused", {1, 1, 2, 2}, 2, Outcome::refused, {0, 2, 1, 3}},
        {"full road of single requests: refused", {1, 2, 3, 4}, 5, Outcome::refused, {0, 1, 2, 3}},
        {"full road, the flooder itself: refused", {1, 1, 1, 2}, 1, Outcome::refused, {0, 3, 1, 2}},
    };
    for (const auto& c : cases) {
        Queue q({.per_road = 4, .per_sender = 3});
        for (std::size_t i = 0; i < c.waiting.size(); ++i)
            ASSERT_NE(q.put(Road::air, c.waiting[i], static_cast<int>(i)), Outcome::refused) << c.name;
        EXPECT_EQ(q.put(Road::air, c.newcomer, 99), c.outcome) << c.name;
        EXPECT_EQ(drain(q, Road::air), c.then) << c.name;
    }
}

TEST(FairQueue, AFloodLeavesEverySenderItsShare) {
    Queue q({.per_road = 8, .per_sender = 8});
    // Sender 1 floods, three requests for every one the worker takes; senders 2..5 poll now and
    // then, each asking again only after its answer. Requests are numbered sender * 100000 +
    // serial.
    int serial = 0;
    int honest_asked = 0, honest_answered = 0, flood_answered = 0;
    int longest_wait = 0;  // takes between an honest request's arrival and its answer
    std::map<int, int> asked_at;
    for (int take = 0; take < 300; ++take) {
        for (int k = 0; k < 3; ++k) {
            q.put(Road::air, 1, 100000 + serial++);
            EXPECT_LE(q.size(Road::air), 8u);
        }
        if (take % 30 == 10) {
            for (std::uint32_t s = 2; s <= 5; ++s) {
                const int job = static_cast<int>(s) * 100000 + serial++;
                EXPECT_NE(q.put(Road::air, s, job), Outcome::refused) << "honest sender " << s << " refused";
                asked_at[job] = take;
                ++honest_asked;
            }
        }
        const auto job = q.take(Road::air);
        ASSERT_TRUE(job);
        if (*job / 100000 == 1) {
            ++flood_answered;
        } else {
            ++honest_answered;
            longest_wait = std::max(longest_wait, take - asked_at.at(*job));
        }
    }
    EXPECT_EQ(honest_answered, honest_asked);
    // Every poll is answered within one round of turns of the five senders.
    EXPECT_LE(longest_wait, 5);
    EXPECT_GT(flood_answered, 200);  // the flooder keeps the rest
}

}  // namespace

namespace {

// Ranked turns: the first sender in turn order whose oldest request ranks lowest is taken
// from; senders of one rank keep their round robin. Here a job below 100 is a small answer
// (rank 0), one of sender 9 a requester already served (rank 2), the rest rank 1.
TEST(FairQueue, RankedTurnsTakeSmallAnswersThenUnservedRequestersFirst) {
    Queue q({.per_road = 32, .per_sender = 4});
    const auto rank = [](std::uint32_t sender, int job) { return job < 100 ? 0 : sender == 9 ? 2 : 1; };
    for (int i = 0; i < 3; ++i) q.put(Road::air, 9, 900 + i);  // served, asking for data
    q.put(Road::air, 1, 100);                                  // not served yet, data
    q.put(Road::air, 2, 200);
    q.put(Road::air, 3, 30);  // a small answer, asked last
    q.put(Road::air, 1, 10);  // behind its own data request
    std::vector<int> order;
    while (auto job = q.take(Road::air, rank)) order.push_back(*job);
    EXPECT_EQ(order, (std::vector<int>{30, 100, 10, 200, 900, 901, 902}));
}

}  // namespace
