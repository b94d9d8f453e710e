// The generated Meshtastic messages: what the board client and the broker link
// put on the wire must read back field for field.
#include <gtest/gtest.h>

#include "meshtastic/mesh.pb.h"
#include "meshtastic/mqtt.pb.h"
#include "meshtastic/portnums.pb.h"

// Fills an envelope with a decoded packet, serializes it and compares what a second, fresh object
// parses, so no value can survive merely by staying in memory.
TEST(MeshtasticSchema, ServiceEnvelopeRoundTripsDecodedData) {
    meshtastic::ServiceEnvelope env;
    env.set_channel_id("Meshtastic-VESK");
    env.set_gateway_id("!a9ea0001");
    auto* packet = env.mutable_packet();
    packet->set_from(0xA9EA0001u);
    packet->set_to(0xFFFFFFFFu);
    packet->set_id(0x12345678u);
    packet->set_channel(0x2A);
    packet->set_hop_limit(3);
    packet->set_want_ack(true);
    auto* data = packet->mutable_decoded();
    data->set_portnum(meshtastic::PortNum::PRIVATE_APP);
    // The length is given because the payload holds zero bytes: built from the literal alone, the
    // string would end at the first one and be empty.
    const std::string payload("\x00\x01\x00\x01TV\xff\x00", 8);
    data->set_payload(payload);

    std::string wire;
    ASSERT_TRUE(env.SerializeToString(&wire));
    meshtastic::ServiceEnvelope back;
    ASSERT_TRUE(back.ParseFromString(wire));
    EXPECT_EQ(back.channel_id(), "Meshtastic-VESK");
    EXPECT_EQ(back.gateway_id(), "!a9ea0001");
    ASSERT_TRUE(back.packet().has_decoded());
    EXPECT_EQ(back.packet().from(), 0xA9EA0001u);
    EXPECT_EQ(back.packet().to(), 0xFFFFFFFFu);
    EXPECT_EQ(back.packet().id(), 0x12345678u);
    EXPECT_TRUE(back.packet().want_ack());
    EXPECT_EQ(back.packet().decoded().portnum(), meshtastic::PortNum::PRIVATE_APP);
    // Pins the number itself, since the enum travels as its number and a round trip alone would
    // not notice a renumbering.
    EXPECT_EQ(meshtastic::PortNum::PRIVATE_APP, 256);
    EXPECT_EQ(back.packet().decoded().payload(), payload);
}

TEST(MeshtasticSchema, EncryptedPacketKeepsCiphertext) {
    meshtastic::MeshPacket packet;
    packet.set_encrypted(std::string("\x10\x20\x30", 3));
    std::string wire;
    ASSERT_TRUE(packet.SerializeToString(&wire));
    meshtastic::MeshPacket back;
    ASSERT_TRUE(back.ParseFromString(wire));
    // The decoded and encrypted forms exclude each other in a packet, so reading back ciphertext
    // must leave the decoded one unset.
    EXPECT_FALSE(back.has_decoded());
    EXPECT_EQ(back.encrypted(), std::string("\x10\x20\x30", 3));
}

TEST(MeshtasticSchema, TruncatedEnvelopeIsRejected) {
    meshtastic::ServiceEnvelope env;
    env.set_channel_id("Meshtastic-VESK");
    env.mutable_packet()->mutable_decoded()->set_payload(std::string(64, 'x'));
    std::string wire;
    ASSERT_TRUE(env.SerializeToString(&wire));
    meshtastic::ServiceEnvelope back;
    // Protobuf has no overall length, so a cut between fields could still parse. Ten bytes is less
    // than either the 15-character channel id or the 64-byte payload, so the cut falls inside a
    // field whose stated length can no longer be met.
    EXPECT_FALSE(back.ParseFromString(wire.substr(0, wire.size() - 10)));
}
