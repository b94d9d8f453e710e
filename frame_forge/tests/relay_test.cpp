/*
 * Checks the static queue helpers of FrameForge (ranking, stable sorting, merging of pending
 * packets, TTL decrement) and the stateful relay decision. A lower rank sorts first, and merging
 * also returns its result in rank order. The relay tests share a manual clock with the object
 * under test, so the age of remembered packets is set exactly; their calls depend on order,
 * because each accepted packet changes later answers.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "frame_forge/frame_forge.h"
#include "test_util.h"

namespace ff = vesk::frame_forge;
using ff::FrameForge;

TEST(Priorities, Table) {
    EXPECT_EQ(FrameForge::priority_of(ff::ACK), 0);
    // The plain number of ACK must rank the same as the enumerator.
    EXPECT_EQ(FrameForge::priority_of(6), 0);
    EXPECT_EQ(FrameForge::priority_of(ff::SYNC_OFFER), 1);
    EXPECT_EQ(FrameForge::priority_of(ff::RESP_AREA_LIST), 1);
    EXPECT_EQ(FrameForge::priority_of(ff::RESP_DATA), 2);
    EXPECT_EQ(FrameForge::priority_of(ff::ECHO_MSG), 3);
    EXPECT_EQ(FrameForge::priority_of(ff::AREAFIX_CMD), 3);
    EXPECT_EQ(FrameForge::priority_of(ff::REQ_AREA_LIST), 4);
    EXPECT_EQ(FrameForge::priority_of(ff::SYNC_REQ), 4);
    EXPECT_EQ(FrameForge::priority_of(ff::GET_DATA), 4);
    // Types without a rank of their own, even a number as large as 300, get 9 and so sort behind
    // the rest.
    EXPECT_EQ(FrameForge::priority_of(ff::HUB_STATUS), 9);
    EXPECT_EQ(FrameForge::priority_of(5), 9);
    EXPECT_EQ(FrameForge::priority_of(300), 9);
}

TEST(Priorities, SortIsStable) {
    using P = std::tuple<int, char>;
    std::vector<P> in = {{ff::ECHO_MSG, 'a'}, {ff::ACK, 'b'}, {ff::SYNC_REQ, 'c'}, {ff::ACK, 'd'}};
    EXPECT_EQ(FrameForge::sort_by_priority(in),
              (std::vector<P>{{ff::ACK, 'b'}, {ff::ACK, 'd'}, {ff::ECHO_MSG, 'a'}, {ff::SYNC_REQ, 'c'}}));
    EXPECT_EQ(in.front(), (P{ff::ECHO_MSG, 'a'}));  // input untouched
    EXPECT_TRUE(FrameForge::sort_by_priority(std::vector<P>{}).empty());
}

TEST(Priorities, Coalescing) {
    using P = std::tuple<int, ff::NodeNum, std::string>;
    const ff::NodeNum A = 0xA, B = 0xB;
    // For a repeated ACK or SYNC_OFFER to one node the last entry wins and keeps its own place: o2
    // stands after l1, though o1 came before it.
    std::vector<P> in = {{ff::ACK, A, "x1"},        {ff::ECHO_MSG, A, "m1"}, {ff::ACK, A, "x2"},
                         {ff::SYNC_OFFER, B, "o1"}, {ff::ACK, B, "y1"},      {ff::RESP_AREA_LIST, A, "l1"},
                         {ff::SYNC_OFFER, B, "o2"}};
    EXPECT_EQ(FrameForge::coalesce_pending(in), (std::vector<P>{{ff::ACK, A, "x2"},
                                                                {ff::ACK, B, "y1"},
                                                                {ff::RESP_AREA_LIST, A, "l1"},
                                                                {ff::SYNC_OFFER, B, "o2"},
                                                                {ff::ECHO_MSG, A, "m1"}}));
    // Echo messages carry distinct content, so two to the same node must both survive.
    std::vector<P> two_echo = {{ff::ECHO_MSG, A, "1"}, {ff::ECHO_MSG, A, "2"}};
    EXPECT_EQ(FrameForge::coalesce_pending(two_echo), two_echo);
    // The node is part of the key: ACKs to A and B don't replace each other.
    std::vector<P> two_acks = {{ff::ACK, A, "1"}, {ff::ACK, B, "2"}};
    EXPECT_EQ(FrameForge::coalesce_pending(two_acks), two_acks);
    EXPECT_TRUE(FrameForge::coalesce_pending(std::vector<P>{}).empty());
    // An enumeration member and its plain number make one key.
    std::vector<std::pair<int, int>> mixed = {{ff::PacketType::ACK, 1}, {6, 1}};
    EXPECT_EQ(FrameForge::coalesce_pending(mixed).size(), 1u);
}

TEST(Relay, Decisions) {
    auto clock = std::make_shared<vesk::clock::ManualClock>();
    FrameForge::Options o;
    o.clock = clock;
    FrameForge f(std::move(o));
    // A spent TTL is refused before anything is recorded, so the same packet can still pass below
    // with TTL 1.
    EXPECT_FALSE(f.should_relay(42, 1, 0));
    EXPECT_FALSE(f.should_relay(42, 1, -1));
    EXPECT_EQ(f.seen_count(), 0u);
    EXPECT_TRUE(f.should_relay(42, 1, 1));
    EXPECT_FALSE(f.should_relay(42, 1, 3));
    // Node 0x2A is 42, so the textual form hits the same entry.
    EXPECT_FALSE(f.should_relay("0x2A", 1, 3));
    EXPECT_FALSE(f.should_relay("42", 65537, 3));  // 65537 AND 0xFFFF == 1
    EXPECT_TRUE(f.should_relay(42, 5, 3));
    // 65541 AND 0xFFFF is 5, already seen from node 42.
    EXPECT_FALSE(f.should_relay(42, 65541, 3));
    EXPECT_TRUE(f.should_relay(43, 5, 3));
    EXPECT_TRUE(f.should_relay("0xDEMO1234", 5, 3));  // node 0
    EXPECT_FALSE(f.should_relay(0, 5, 3));
    // Remembered from the first pass, not refreshed by later sightings.
    clock->advance(30.0);
    // At exactly 30.0 the entry still counts; at 30.5 it has lapsed, and the relay then records it
    // anew.
    EXPECT_FALSE(f.should_relay(42, 1, 3));
    clock->advance(0.5);
    EXPECT_TRUE(f.should_relay(42, 1, 3));
    EXPECT_FALSE(f.should_relay(42, 1, 3));
}

TEST(Relay, SeenTableIsBounded) {
    auto clock = std::make_shared<vesk::clock::ManualClock>();
    FrameForge::Options o;
    o.clock = clock;
    o.max_seen = 3;
    FrameForge f(std::move(o));
    for (int i = 0; i < 5; ++i) {
        // Distinct times give the entries a clear age order; after five inserts ids 2, 3 and 4
        // remain.
        clock->advance(1);
        EXPECT_TRUE(f.should_relay(1, i, 3));
    }
    EXPECT_EQ(f.seen_count(), 3u);
    EXPECT_FALSE(f.should_relay(1, 4, 3));
    EXPECT_TRUE(f.should_relay(1, 0, 3));  // the oldest went first
}

TEST(Relay, DecrementTtl) {
    EXPECT_EQ(FrameForge::decrement_ttl(3), 2);
    EXPECT_EQ(FrameForge::decrement_ttl(1), 0);
    // The result is clamped at 0, never negative.
    EXPECT_EQ(FrameForge::decrement_ttl(0), 0);
    EXPECT_EQ(FrameForge::decrement_ttl(-2), 0);
}
