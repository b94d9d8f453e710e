/*
 * Checks how node ids are read from text, integers and JSON values, how they are written back as
 * text, and which packet type numbers are known. A refused input shows up as an empty optional
 * from the try_ functions and from node_id_from_json, but as 0 from _normalize_node_id, so a
 * caller of the latter cannot tell a refusal from a real id 0. The tests share no state and can
 * run in any order.
 */
#include "frame_forge/node_id.h"

#include <gtest/gtest.h>

#include "frame_forge/frame_forge.h"
#include "frame_forge/packet_type.h"

namespace ff = vesk::frame_forge;

TEST(NodeId, ParsesHexAndDecimalForms) {
    struct Case {
        const char* text;
        std::optional<ff::NodeNum> want;
    };
    // White space is treated differently by form: decimal text may have it on both sides, while
    // hex text may have it only after the digits, so " 42 " is 42 but " 0x2A" is refused. A sign
    // also goes with decimal only: "-0" is 0 and "-0x5" is refused.
    const Case cases[] = {
        {"0xa97e2084", 0xa97e2084u},
        {"0XA97E2084", 0xa97e2084u},
        {"0xA97E2084", 0xa97e2084u},
        {"1234", 1234u},
        {"+7", 7u},
        {" 42 ", 42u},
        {"0x2A  ", 42u},
        {"007", 7u},
        {"0", 0u},
        {"0xffffffff", 0xffffffffu},
        {"4294967295", 0xffffffffu},
        {"-0", 0u},
        // no node ids
        {"", std::nullopt},
        {"0x", std::nullopt},
        {"12a4", std::nullopt},
        {"0xDEMO1234", std::nullopt},
        {"0xDEV_NODE", std::nullopt},
        {" 0x2A", std::nullopt},
        {"0x 2A", std::nullopt},
        {"-0x5", std::nullopt},
        {"+", std::nullopt},
        // outside 0..0xFFFFFFFF: negative or wider than 32 bits
        {"-5", std::nullopt},
        {"0x100000000", std::nullopt},
        {"4294967296", std::nullopt},
        {"99999999999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ff::try_normalize_node_id(c.text), c.want) << '"' << c.text << '"';
        EXPECT_EQ(ff::_normalize_node_id(c.text), c.want.value_or(0)) << '"' << c.text << '"';
    }
}

TEST(NodeId, NumbersInRangeAreTakenAsTheyAre) {
    EXPECT_EQ(ff::try_normalize_node_id(0), 0u);
    EXPECT_EQ(ff::try_normalize_node_id(0xFFFFFFFFu), 0xFFFFFFFFu);
    EXPECT_EQ(ff::try_normalize_node_id(std::int64_t{-1}), std::nullopt);
    // The shift is done in 64 bits to reach 4294967296, the first value past the 32-bit range.
    EXPECT_EQ(ff::try_normalize_node_id(std::int64_t{1} << 32), std::nullopt);
    EXPECT_EQ(ff::_normalize_node_id(std::int64_t{-1}), 0u);
}

TEST(NodeId, NullTextIsRefused) {
    EXPECT_THROW(ff::try_normalize_node_id(static_cast<const char*>(nullptr)), std::invalid_argument);
}

TEST(NodeId, TextForms) {
    EXPECT_EQ(ff::canonical_node_id(0xa97e2084u), "0xa97e2084");
    EXPECT_EQ(ff::canonical_node_id(0), "0x0");
    EXPECT_EQ(ff::canonical_node_id(0x2a), "0x2a");
    EXPECT_EQ(ff::format_node_id(0xa97e2084), "0xA97E2084");
    // Eight upper-case digits with leading zeros, where canonical_node_id gives the same id as
    // 0x2a, so the two texts must not be compared with each other.
    EXPECT_EQ(ff::format_node_id(0x2a), "0x0000002A");
    EXPECT_EQ(ff::format_node_id(-1), "0xFFFFFFFF");
    // Only the low 32 bits are written: 2^32 + 5 comes out as 5.
    EXPECT_EQ(ff::format_node_id((std::int64_t{1} << 32) + 5), "0x00000005");
    EXPECT_EQ(ff::meshtastic_node_id(0x2a), "!0000002a");
    EXPECT_EQ(ff::try_canonical_node_id("0XA97E2084"), "0xa97e2084");
    EXPECT_EQ(ff::try_canonical_node_id("42"), "0x2a");
    EXPECT_EQ(ff::try_canonical_node_id("0xDEMO1234"), std::nullopt);
    EXPECT_EQ(ff::canonicalize_node_id_text("0XA9EA0000"), "0xa9ea0000");
    // Text that does not parse as an id comes back unchanged, including its case.
    EXPECT_EQ(ff::canonicalize_node_id_text("0xDEMO1234"), "0xDEMO1234");
    EXPECT_EQ(ff::canonicalize_node_id_text("alice"), "alice");
}

TEST(NodeId, Broadcast) {
    EXPECT_TRUE(ff::is_broadcast(0xFFFFFFFF));
    EXPECT_TRUE(ff::is_broadcast(-1));
    EXPECT_FALSE(ff::is_broadcast(0));
    EXPECT_FALSE(ff::is_broadcast(0xFFFFFFFE));
}

TEST(PacketTypes, ValuesAndNames) {
    EXPECT_EQ(ff::ACK, 6);
    EXPECT_EQ(ff::PacketType::CLIENT_HELLO, 12);
    for (int v = 0; v <= 255; ++v) {
        // 5 is a gap inside the known numbers, so a plain range check from 1 to 12 would be wrong.
        bool want = (v >= 1 && v <= 4) || (v >= 6 && v <= 12);
        EXPECT_EQ(ff::is_packet_type(v), want) << v;
        EXPECT_EQ(ff::packet_type_from(v).has_value(), want) << v;
    }
    EXPECT_EQ(ff::packet_type_name(ff::SYNC_REQ), "SYNC_REQ");
    EXPECT_EQ(ff::packet_type_name(5), "5");
}

TEST(NodeId, FromJsonValues) {
    using nlohmann::ordered_json;
    EXPECT_EQ(ff::node_id_from_json("0x2A"), 42u);
    EXPECT_EQ(ff::node_id_from_json(42), 42u);
    EXPECT_EQ(ff::node_id_from_json(std::int64_t{-1}), std::nullopt);
    EXPECT_EQ(ff::node_id_from_json(std::uint64_t{1} << 33), std::nullopt);
    // 4.0 is refused although it is whole: a JSON number must be stored as an integer to count as
    // an id.
    for (const auto& v : {ordered_json(nullptr), ordered_json(true), ordered_json(4.0), ordered_json::array(),
                          ordered_json("0xDEMO1234")}) {
        EXPECT_EQ(ff::node_id_from_json(v), std::nullopt) << v.dump();
    }
}
