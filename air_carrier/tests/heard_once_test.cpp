// The table of frames already heard (air_carrier/heard_once.h): a copy of a frame is taken once
// whatever roads bring it, a frame sent again is not a copy, entries expire with their window,
// and neither a flood on the broker nor one sender pushes out what others were heard sending.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstddef>
#include <optional>
#include <set>
#include <vector>

#include "air_carrier/air_carrier.h"
#include "air_carrier/heard_once.h"
#include "air_carrier/process_state.h"

namespace vesk::air_carrier {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr bool kAir = false;
constexpr bool kBroker = true;

Bytes frame(std::uint8_t tag) { return Bytes{0x54, 0x56, 3, 1, 0, 0, 0, tag, 0xff, 0xff, 0xff, 0xff, 3, tag, tag}; }

TEST(HeardOnce, CopiesAreTakenOnceAndDistinctFramesEach) {
    struct Heard {
        const char* what;
        std::uint32_t sender;
        std::uint16_t transport_id;
        Bytes bytes;
        bool via_broker;
        double at;
        bool first;
    };
    // One table, heard in order.
    const std::vector<Heard> heard = {
        {"a request on the air", 0x11, 7, frame(1), kAir, 100.0, true},
        {"its copy over the broker", 0x11, 7, frame(1), kBroker, 101.0, false},
        {"its copy on the air again (a relay)", 0x11, 7, frame(1), kAir, 102.0, false},
        {"the same frame sent again under a new transport id", 0x11, 8, frame(1), kAir, 103.0, true},
        {"another frame under the same transport id", 0x11, 7, frame(2), kAir, 104.0, true},
        {"the same bytes and transport id from another sender", 0x22, 7, frame(1), kAir, 105.0, true},
        {"a frame first heard over the broker", 0x33, 9, frame(3), kBroker, 106.0, true},
        {"its copy on the air: no broker copy mutes the air", 0x33, 9, frame(3), kAir, 106.5, true},
        {"its copy on the air again", 0x33, 9, frame(3), kAir, 106.6, false},
        {"and over the broker again", 0x33, 9, frame(3), kBroker, 106.7, false},
        {"a broker frame copied by the broker", 0x44, 9, frame(4), kBroker, 106.8, true},
        {"its copy over the broker", 0x44, 9, frame(4), kBroker, 106.9, false},
        {"the first frame once its window has passed", 0x11, 7, frame(1), kAir, 100.0 + HEARD_ONCE_WINDOW + 0.5, true},
        {"and its copy right after", 0x11, 7, frame(1), kBroker, 100.0 + HEARD_ONCE_WINDOW + 1.0, false},
        {"a copy stamped by a clock that went back", 0x22, 7, frame(1), kAir, 50.0, true},
    };
    HeardOnce table;
    std::uint64_t copies = 0;
    for (const auto& h : heard) {
        EXPECT_EQ(table.first_copy(h.sender, h.transport_id, h.bytes, h.via_broker, h.at), h.first) << h.what;
        if (!h.first) ++copies;
    }
    EXPECT_EQ(table.copies(), copies);
}

TEST(HeardOnce, TheWindowEndsWhereItSays) {
    HeardOnce table({.window = 10.0});
    ASSERT_TRUE(table.first_copy(1, 1, frame(1), kAir, 0.0));
    EXPECT_FALSE(table.first_copy(1, 1, frame(1), kBroker, 10.0));
    EXPECT_TRUE(table.first_copy(1, 1, frame(1), kBroker, 10.01));
}

// A road's bound: a sender that floods pushes out only its own entries; thousands of invented
// senders on the broker push out none of the air's; and within a full road the sender holding
// the most gives way first.
TEST(HeardOnce, FloodsPushOutNothingOfOthers) {
    HeardOnce table({.window = 1000.0, .per_sender = 4, .per_road = 16});
    // Heard on the air from two senders.
    ASSERT_TRUE(table.first_copy(0xA, 1, frame(1), kAir, 1.0));
    ASSERT_TRUE(table.first_copy(0xB, 1, frame(1), kAir, 1.0));

    // One sender floods the air: it keeps its last four, the others stay.
    for (std::uint16_t id = 100; id < 200; ++id) table.first_copy(0xF, id, frame(9), kAir, 2.0);
    EXPECT_EQ(table.size(kAir), 2u + 4u);
    EXPECT_FALSE(table.first_copy(0xA, 1, frame(1), kBroker, 3.0)) << "the air's entry was pushed out";
    EXPECT_FALSE(table.first_copy(0xF, 199, frame(9), kBroker, 3.0));
    EXPECT_TRUE(table.first_copy(0xF, 100, frame(9), kAir, 3.0)) << "the flood's oldest should have gone";

    // Invented senders on the broker fill the broker's road only.
    for (std::uint32_t s = 0; s < 5000; ++s) table.first_copy(0xD0000000u + s, 1, frame(5), kBroker, 4.0);
    EXPECT_EQ(table.size(kBroker), 16u);
    EXPECT_FALSE(table.first_copy(0xA, 1, frame(1), kBroker, 5.0));
    EXPECT_FALSE(table.first_copy(0xB, 1, frame(1), kBroker, 5.0));

    // A full air road: the busiest sender (0xF, four entries) gives its oldest first.
    for (std::uint32_t s = 0x100; table.size(kAir) < 16u; ++s) ASSERT_TRUE(table.first_copy(s, 1, frame(2), kAir, 6.0));
    ASSERT_TRUE(table.first_copy(0xC, 1, frame(3), kAir, 7.0));
    EXPECT_EQ(table.size(kAir), 16u);
    EXPECT_FALSE(table.first_copy(0xA, 1, frame(1), kBroker, 8.0));
    EXPECT_FALSE(table.first_copy(0xC, 1, frame(3), kBroker, 8.0));
    EXPECT_TRUE(table.first_copy(0xF, 197, frame(9), kAir, 8.0)) << "the busiest sender's oldest should have gone";
}

// The answer filed for a first copy goes back to its later copies, once per road they come by;
// a copy heard before the first was answered, or after its answer had to go, or a broker copy
// of what the air brought first, gets none.
TEST(HeardOnce, AnAnsweredFramesCopiesGetItsAnswerOncePerRoad) {
    const Bytes answer{1, 2, 3};
    struct Step {
        const char* what;
        std::uint32_t sender;
        bool via_broker;
        bool answer_now;  // the owner files the answer of the first copy before this step
        bool first;
        bool answer_back;
    };
    const std::vector<Step> steps = {
        {"the first copy, on the air", 0x11, kAir, false, true, false},
        {"a copy while it is being answered", 0x11, kAir, false, false, false},
        {"a copy on the air once answered", 0x11, kAir, true, false, true},
        {"another copy on the air", 0x11, kAir, false, false, false},
        {"a gateway's uplink of it: its answer went on the air", 0x11, kBroker, false, false, false},
        {"a frame first heard over the broker", 0x12, kBroker, false, true, false},
        {"its copy over the broker once answered", 0x12, kBroker, true, false, true},
        {"another over the broker", 0x12, kBroker, false, false, false},
    };
    HeardOnce table;
    std::optional<HeardOnce::Hearing> first;
    double at = 10.0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.answer_now) table.answered(*first, answer);
        const auto h = table.hear(s.sender, 5, frame(1), s.via_broker, at += 0.1);
        EXPECT_EQ(h.first, s.first);
        EXPECT_EQ(h.answer != nullptr, s.answer_back);
        if (h.answer) {
            EXPECT_EQ(*h.answer, answer);
        }
        if (h.first) first = h;
    }
    // Answers are bounded in bytes: past the bound the oldest goes.
    HeardOnce small({.answer_bytes = 4});
    const auto a = small.hear(0x21, 1, frame(1), kAir, 1.0);
    const auto b = small.hear(0x22, 1, frame(1), kAir, 1.0);
    small.answered(a, answer);
    small.answered(b, answer);
    EXPECT_EQ(small.hear(0x21, 1, frame(1), kAir, 2.0).answer, nullptr) << "the oldest answer should have gone";
    EXPECT_NE(small.hear(0x22, 1, frame(1), kAir, 2.0).answer, nullptr);
}

// Transport ids, the key of every copy, that nobody who hears them can foretell: a counter of a
// board (or of a program started again) follows neither from what it issued before nor from
// what another issued, and no id comes back within the window of ids.
TEST(TransportIds, NoIdFollowsFromTheIdsHeardBefore) {
    struct Case {
        const char* what;
        std::size_t ids;
    };
    const std::vector<Case> cases = {{"the first ids of a counter", 64}, {"past a whole run of ids", 3 * 65536}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = detail::shared_transport_counter(nullptr);
        const auto again = detail::shared_transport_counter(nullptr);  // as a program started again
        std::vector<std::uint16_t> ids, other;
        for (std::size_t i = 0; i < c.ids; ++i) ids.push_back(before->next());
        for (std::size_t i = 0; i < 8; ++i) other.push_back(again->next());
        EXPECT_EQ(before->last(), ids.back());
        // Not the other counter's ids (eight equal ids by chance: odds of 2^-128).
        EXPECT_NE(std::vector<std::uint16_t>(ids.begin(), ids.begin() + 8), other);
        // Neither a counter nor a stride: the steps between consecutive ids vary.
        std::set<std::uint16_t> steps;
        for (std::size_t i = 0; i + 1 < 64; ++i) steps.insert(static_cast<std::uint16_t>(ids[i + 1] - ids[i]));
        EXPECT_GT(steps.size(), 32u);
        // No id twice within the window.
        std::vector<std::size_t> last_at(65536, SIZE_MAX);
        std::size_t repeats = 0;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (last_at[ids[i]] != SIZE_MAX && i - last_at[ids[i]] < TRANSPORT_ID_WINDOW) ++repeats;
            last_at[ids[i]] = i;
        }
        EXPECT_EQ(repeats, 0u);
    }
}

}  // namespace
}  // namespace vesk::air_carrier
