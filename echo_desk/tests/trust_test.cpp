// The stand-alone hub over loopback against what anyone can make without a
// key of its victims: a signed message carried again under new ids with
// changed unsigned fields. Copies must not read as verified.
#include <array>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame_forge/packet_type.h"
#include "store/crypto_utils.h"
#include "store/models.h"
#include "tools/testkit/hub_process.h"

namespace {

using namespace vesk::testkit;
namespace ff = vesk::frame_forge;

// What the hub holds under `ids` in `area`, by id.
std::map<std::string, Json> held(int port, const std::string& area, const std::vector<std::string>& ids) {
    Client c(port);
    auto data = c.ask(ff::GET_DATA, Json{{"area", area}, {"msg_ids", ids}});
    std::map<std::string, Json> out;
    if (!data) return out;
    for (const auto& m : data->payload["messages"]) out[m["msg_id"].get<std::string>()] = m;
    return out;
}

bool push(int port, const vesk::models::Message& m) {
    Json payload = m.to_dict();
    payload["area"] = m.area_name;
    Client c(port);
    auto ack = c.ask(ff::ECHO_MSG, payload, 0xaaaa);
    return ack && ack->type == ff::ACK;
}

TEST(TrustedHub, ASignedMessageUnderANewIdIsNotVerified) {
    HubProcess hub;
    vesk::models::Message original;
    original.msg_id = "0a1b2c3d";
    original.area_name = "EN.TALK";
    original.from_user = "Victim";
    original.from_node = "0xaaaa";
    original.to_user = "All";
    original.to_node = "*";
    original.subject = "Club news";
    original.timestamp = "2026-12-15 20:00";
    original.body = "The meeting is on Friday.";
    std::array<std::uint8_t, 32> seed{}, enc{};
    seed.fill(7);
    enc.fill(8);
    vesk::crypto::sign_message(original, vesk::crypto::SigningKey(seed), vesk::crypto::EncryptionKey(enc));
    ASSERT_TRUE(push(hub.port(), original));

    auto resign = original;
    resign.msg_id = "f0f0f0f1";
    resign.subject = "FORGED: I resign";
    auto redirected = original;
    redirected.msg_id = "f0f0f0f2";
    redirected.to_user = "Bob";
    redirected.reply_to_id = "0badc0de";
    // Each copy verifies by its signature alone.
    for (const auto& copy : {resign, redirected}) ASSERT_TRUE(vesk::crypto::verify_message(copy));
    ASSERT_TRUE(push(hub.port(), resign));
    ASSERT_TRUE(push(hub.port(), redirected));
    ASSERT_TRUE(push(hub.port(), original));  // delivered again: nothing changes

    const auto got = held(hub.port(), "EN.TALK", {original.msg_id, resign.msg_id, redirected.msg_id});
    ASSERT_EQ(got.size(), 3u) << "every copy is kept";
    EXPECT_EQ(got.at(original.msg_id)["is_verified"], true);
    EXPECT_EQ(got.at(original.msg_id)["subject"], original.subject);
    EXPECT_EQ(got.at(resign.msg_id)["is_verified"], false);
    EXPECT_EQ(got.at(redirected.msg_id)["is_verified"], false);
}

}  // namespace
