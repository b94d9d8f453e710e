/*
 * Converts mesh packets and node records to JSON and compares single fields, so that key names,
 * number formats and the presence of defaults stay fixed. The packet and node tests fill a message
 * through its setters and convert it once; the rest call the node id and base64 helpers directly.
 */
#include "platform/meshlink/packet_json.h"

#include <gtest/gtest.h>

#include "meshtastic/mesh.pb.h"
#include "meshtastic/portnums.pb.h"

namespace vesk::meshlink {
namespace {

TEST(PacketJson, PrivateAppPacketCarriesBytesAndDefaults) {
    meshtastic::MeshPacket p;
    p.set_from(0);
    p.set_to(0x12345678);
    p.set_channel(2);
    p.set_id(77);
    auto* d = p.mutable_decoded();
    d->set_portnum(meshtastic::PRIVATE_APP);
    // The length is given because the bytes start with a zero, at which a plain C string would
    // end.
    d->set_payload(std::string("\x00\x01\xff", 3));
    Json j = packet_to_json(p);
    EXPECT_EQ(j["from"], 0);  // present although it is the default
    EXPECT_EQ(j["to"], 0x12345678u);
    EXPECT_EQ(j["channel"], 2);
    EXPECT_EQ(j["viaMqtt"], false);
    EXPECT_EQ(j["fromId"], "!00000000");
    EXPECT_EQ(j["toId"], "!12345678");
    EXPECT_EQ(j["decoded"]["portnum"], "PRIVATE_APP");
    EXPECT_EQ(json_bytes(j["decoded"]["payload"]), (Bytes{0x00, 0x01, 0xff}));
    EXPECT_FALSE(j.contains("encrypted"));
    // A JSON string that is not a byte value yields no bytes, so a name cannot pass for a payload.
    EXPECT_FALSE(json_bytes(j["decoded"]["portnum"]).has_value());
}

TEST(PacketJson, RoutingAnswerIsDecodedWithItsReasonName) {
    for (auto [reason, name] : {std::pair{meshtastic::Routing::NONE, "NONE"},
                                std::pair{meshtastic::Routing::MAX_RETRANSMIT, "MAX_RETRANSMIT"}}) {
        meshtastic::Routing r;
        r.set_error_reason(reason);
        meshtastic::MeshPacket p;
        p.set_from(5);
        p.set_to(kBroadcastNum);
        auto* d = p.mutable_decoded();
        d->set_portnum(meshtastic::ROUTING_APP);
        // The payload is itself a serialised message, which the converter has to parse to fill
        // "routing".
        d->set_payload(r.SerializeAsString());
        d->set_request_id(99);
        Json j = packet_to_json(p);
        EXPECT_EQ(j["decoded"]["routing"]["errorReason"], name);
        EXPECT_EQ(j["decoded"]["requestId"], 99);
        EXPECT_EQ(j["toId"], "^all");
    }
}

TEST(PacketJson, NodeInfoUsesCamelCaseAndBase64ForKeys) {
    meshtastic::NodeInfo n;
    n.set_num(0xb53e3355);
    n.mutable_user()->set_short_name("ab");
    n.mutable_user()->set_role(meshtastic::Config_DeviceConfig_Role_ROUTER);
    n.mutable_user()->set_public_key(std::string("\x01\x02\x03\x04", 4));
    n.set_hops_away(2);
    n.set_last_heard(1000);
    Json j = node_info_to_json(n);
    EXPECT_EQ(j["num"], 0xb53e3355u);
    EXPECT_EQ(j["user"]["shortName"], "ab");
    EXPECT_EQ(j["user"]["role"], "ROUTER");
    // Bytes 01 02 03 fill one group, "AQID"; the single 04 left over becomes "BA" and two padding
    // signs.
    EXPECT_EQ(j["user"]["publicKey"], "AQIDBA==");
    EXPECT_EQ(j["hopsAway"], 2);
    EXPECT_EQ(j["lastHeard"], 1000);
    // An unset sub-message leaves no key at all, unlike the scalar "from", which appears even as
    // 0.
    EXPECT_FALSE(j.contains("position"));
}

TEST(PacketJson, NodeIdsRoundTrip) {
    EXPECT_EQ(node_num_to_id(0xb53e3355), "!b53e3355");
    EXPECT_EQ(node_id_to_num("!b53e3355"), 0xb53e3355u);
    EXPECT_EQ(node_id_to_num("!B53E3355"), 0xb53e3355u);
    // Covers a missing "!", no digits after it, nine digits, which exceed 32 bits, and letters
    // outside hexadecimal.
    for (const char* bad : {"", "!", "b53e3355", "!123456789", "!xyz"}) EXPECT_FALSE(node_id_to_num(bad)) << bad;
}

TEST(PacketJson, Base64MatchesKnownVectors) {
    EXPECT_EQ(base64_encode({}), "");
    EXPECT_EQ(base64_encode({'f'}), "Zg==");
    EXPECT_EQ(base64_encode({'f', 'o'}), "Zm8=");
    EXPECT_EQ(base64_encode({'f', 'o', 'o'}), "Zm9v");
}

}  // namespace
}  // namespace vesk::meshlink
