// The table of frames already heard (air_carrier/heard_once.h): a copy of a frame is taken once
// whatever roads bring it, a frame sent again is not a copy, entries expire with their window,
// and neither a flood on the broker nor one sender pushes out what others were heard sending.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "air_carrier/air_carrier.h"
#include "air_carrier/heard_once.h"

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
        {"its copy on the air", 0x33, 9, frame(3), kAir, 106.5, false},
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

TEST(HeardOnce, TheDeliveryScopeNamesTheFrameBeingDelivered) {
    EXPECT_FALSE(delivered_transport_id().has_value());
    {
        const DeliveryScope outer(7);
        EXPECT_EQ(delivered_transport_id(), std::optional<std::uint16_t>(7));
        {
            const DeliveryScope inner(std::nullopt);
            EXPECT_FALSE(delivered_transport_id().has_value());
        }
        EXPECT_EQ(delivered_transport_id(), std::optional<std::uint16_t>(7));
    }
    EXPECT_FALSE(delivered_transport_id().has_value());
}

}  // namespace
}  // namespace vesk::air_carrier
