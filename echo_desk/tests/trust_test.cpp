// The stand-alone hub over loopback against what anyone can make without a
// key of its victims: a signed message carried again under new ids with
// changed unsigned fields, and census reports of invented hubs, each signed
// by a key of its own. Copies must not read as verified; forged hubs must not
// keep a real one out of the census, nor make a small request draw a large
// answer.
#include <array>
#include <map>
#include <ostream>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "census_rumor/census_rumor.h"
#include "frame_forge/node_id.h"
#include "frame_forge/packet_type.h"
#include "platform/text/hex.h"
#include "store/crypto_utils.h"
#include "store/models.h"
#include "tools/testkit/hub_process.h"

namespace {

using namespace vesk::testkit;
namespace ff = vesk::frame_forge;
namespace cr = vesk::census_rumor;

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

vesk::models::Message victim_message(const std::string& id, const std::string& body, std::uint8_t seed,
                                     const std::string& from_node) {
    vesk::models::Message m;
    m.msg_id = id;
    m.area_name = "EN.TALK";
    m.from_user = "Victim";
    m.from_node = from_node;
    m.to_user = "All";
    m.to_node = "*";
    m.subject = "Club news";
    m.timestamp = "2026-12-15 20:00";
    m.body = body;
    std::array<std::uint8_t, 32> sign{}, seal{};
    sign.fill(seed);
    seal.fill(static_cast<std::uint8_t>(seed + 100));
    vesk::crypto::sign_message(m, vesk::crypto::SigningKey(sign), vesk::crypto::EncryptionKey(seal));
    return m;
}

vesk::crypto::EncryptionKey sealing_key(std::uint8_t seed) {
    std::array<std::uint8_t, 32> seal{};
    seal.fill(static_cast<std::uint8_t>(seed + 100));
    return vesk::crypto::EncryptionKey(seal);
}

// A signature carried again under new ids, each copy offering the carrier's sealing key:
// under its author's node (whose sealing key the hub has not heard yet), under a node the
// hub never heard, under a node with an id the hub holds already. None of them teaches the
// hub a key: mail the hub seals for the victim later opens with the victim's key, and the
// node that was fresh is taken at its own first message.
TEST(TrustedHub, CopiesOfASignatureTeachNoKey) {
    HubProcess hub;
    const int port = hub.port();
    const std::string victim = "0x7777";
    // The victim's first message reached the hub without its sealing key.
    auto original = victim_message("70000001", "The meeting is on Friday.", 7, victim);
    original.sender_enc_pubkey.reset();
    ASSERT_TRUE(push(port, original));

    const std::string stranger_key = sealing_key(8).public_key_hex();
    struct Copy {
        std::string name;
        std::string id;
        std::string from_node;
    };
    const std::vector<Copy> copies = {
        {"under its author's node", "70000002", victim},
        {"under a fresh node", "70000003", "0x7778"},
        {"under a known id and another fresh node", "70000001", "0x7779"},
    };
    for (const auto& c : copies) {
        auto copy = original;
        copy.msg_id = c.id;
        copy.from_node = c.from_node;
        copy.subject = "Carried again";
        copy.sender_enc_pubkey = stranger_key;
        ASSERT_TRUE(vesk::crypto::verify_message(copy)) << c.name;
        ASSERT_TRUE(push(port, copy)) << c.name;
    }
    // Later: the victim writes with its sealing key; the fresh nodes write their own.
    ASSERT_TRUE(push(port, victim_message("70000004", "Bring a torch.", 7, victim)));
    ASSERT_TRUE(push(port, victim_message("78000001", "My own words.", 9, "0x7778")));
    ASSERT_TRUE(push(port, victim_message("79000001", "Mine too.", 10, "0x7779")));

    const auto got = held(port, "EN.TALK", {"70000001", "70000002", "70000003", "70000004", "78000001", "79000001"});
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got.at("70000001")["is_verified"], true);
    EXPECT_EQ(got.at("70000001")["from_node"], victim) << "a known id is kept as it was";
    EXPECT_EQ(got.at("70000002")["is_verified"], false);
    EXPECT_EQ(got.at("70000003")["is_verified"], false);
    EXPECT_EQ(got.at("70000004")["is_verified"], true);
    EXPECT_EQ(got.at("78000001")["is_verified"], true) << "the copy pinned the victim's key to the fresh node";
    EXPECT_EQ(got.at("79000001")["is_verified"], true) << "the known id pinned the victim's key to the fresh node";

    // Personal mail for the victim pushed in the clear; the hub seals it when it hands it on.
    vesk::models::Message mail = victim_message("7a000001", "Only for you.", 11, "0x5555");
    mail.area_name = "NETMAIL";
    mail.to_user = "Victim";
    mail.to_node = victim;
    std::array<std::uint8_t, 32> sign{};
    sign.fill(11);
    vesk::crypto::sign_message(mail, vesk::crypto::SigningKey(sign), sealing_key(11));
    ASSERT_TRUE(push(port, mail));
    Client reader(port);
    auto data = reader.ask(ff::GET_DATA, Json{{"area", "NETMAIL"}, {"msg_ids", {"7a000001"}}}, 0x7777);
    ASSERT_TRUE(data);
    ASSERT_EQ(data->payload["messages"].size(), 1u);
    const Json& sealed = data->payload["messages"][0]["encrypted_body"];
    ASSERT_TRUE(sealed.is_string()) << "the hub sealed the mail for nobody";
    const auto bytes = vesk::text::from_hex(sealed.get<std::string>());
    ASSERT_TRUE(bytes);
    const auto opened = sealing_key(7).open(*bytes);
    ASSERT_TRUE(opened) << "the hub sealed the victim's mail for another key";
    EXPECT_EQ(std::string(opened->begin(), opened->end()), "Only for you.");
}

// Reports of `count` invented hubs, each under a new key, each naming 1,500 clients of its own.
Json forged_reports(int from, int count) {
    Json list = Json::array();
    for (int i = from; i < from + count; ++i) {
        std::vector<std::string> clients;
        for (int c = 0; c < 1500; ++c)
            clients.push_back(vesk::frame_forge::canonical_node_id(0x10000000u + i * 7919u * 1500u + c * 7919u));
        list.push_back(cr::make_signed_report("0x" + std::to_string(50000000 + i), clients, Json::object(),
                                              cr::Ed25519Key::generate()));
    }
    return list;
}

std::size_t record_bytes(const Bytes& frame, int mtu = 200) {
    std::size_t n = 0;
    for (const auto& f : FrameForge(mtu).fragment_payload(7, frame)) n += f.size() + 2;
    return n;
}

// The payload of an answer read as records (2-byte length, fragment).
Json payload_of(const Bytes& records) {
    FrameForge codec(200);
    for (std::size_t at = 0; at + 2 <= records.size();) {
        const std::size_t len = (static_cast<std::size_t>(records[at]) << 8) | records[at + 1];
        auto frame = codec.assemble_fragment(ff::ByteView(records.data() + at + 2, len));
        at += 2 + len;
        if (frame) return FrameForge::unpack(ff::ByteView(frame->data(), frame->size())).payload;
    }
    return Json();
}

TEST(TrustedHub, ForgedCensusReportsLockNoRealHubOut) {
    HubProcess hub;
    // 200 invented hubs in two area-list requests, in wide fragments as a stream allows.
    std::size_t handed_back = 0;
    for (int part = 0; part < 2; ++part) {
        Client attacker(hub.port(), "127.0.0.2", 65000);
        auto answer = attacker.ask(ff::REQ_AREA_LIST, Json{{"stats_reports", forged_reports(part * 100, 100)}});
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->type, ff::RESP_AREA_LIST);
        handed_back = answer->payload.value("stats_reports", Json::array()).size();
    }

    // A real hub exchanges with this one and hands in its own fresh report.
    const std::uint32_t real_node = 0x5eed1234;
    const auto real_key = cr::Ed25519Key::generate();
    const Json real_report = cr::make_signed_report("0x5eed1234", {"0xc1", "0xc2"}, Json{{"served", 3}}, real_key);
    {
        Client real(hub.port(), "127.0.0.3");
        auto answer = real.ask(ff::REQ_AREA_LIST, Json{{"stats_reports", Json::array({real_report})}}, real_node);
        ASSERT_TRUE(answer);
    }

    // Anyone asking with a small request gets the real hub's report, in a small answer.
    const Json small = Json{{"stats_reports", Json::array()}};
    const std::size_t asked = record_bytes(FrameForge::pack(ff::REQ_AREA_LIST, 0x4321, small));
    Client reader(hub.port(), "127.0.0.4");
    reader.request(ff::REQ_AREA_LIST, small, 0x4321);
    const auto raw = reader.read_records();
    ASSERT_TRUE(raw);
    const Json reports = payload_of(*raw).value("stats_reports", Json::array());
    std::size_t fakes = 0;
    bool real_handed_out = false;
    for (const auto& r : reports) {
        if (r == real_report) real_handed_out = true;
        if (r["n"].get<std::string>().starts_with("0x5000")) ++fakes;
    }
    std::printf(
        "census: attack answered with %zu reports; request of %zu bytes answered with %zu bytes, %zu forged "
        "reports in it, real report %s\n",
        handed_back, asked, raw->size(), fakes, real_handed_out ? "handed out" : "missing");
    EXPECT_TRUE(real_handed_out);
    EXPECT_LT(raw->size(), 16u * 1024u);
}

// A hub's report naming two clients, signed by a key of its own.
Json small_report(std::uint32_t node) {
    return cr::make_signed_report(ff::canonical_node_id(node), {"0xc1", "0xc2"}, Json::object(),
                                  cr::Ed25519Key::generate());
}

// The reports a reader's small area-list request is answered with.
Json census_answer(int port) {
    Client reader(port, "127.0.0.9");
    auto answer = reader.ask(ff::REQ_AREA_LIST, Json{{"stats_reports", Json::array()}}, 0x4321);
    if (!answer) return Json::array();
    return answer->payload.value("stats_reports", Json::array());
}

// Over TCP, whoever hands reports in spends the budget of new hubs of its own address, and
// on the loopback address of its own connection: a forger's connections (each sending
// reports of invented hubs, the first claiming to be the sender's own) leave room for the
// report an honest peer hands in afterwards. (The forgers stay within what one answer
// carries: among strangers the newest go first.)
struct CensusRoadCase {
    const char* name;
    const char* forger_from;
    int forger_connections;
    const char* honest_from;
};

void PrintTo(const CensusRoadCase& k, std::ostream* out) { *out << k.name; }

class CensusOverTcp : public ::testing::TestWithParam<CensusRoadCase> {};

TEST_P(CensusOverTcp, AForgerSpendsOnlyItsOwnBudget) {
    const auto& k = GetParam();
    HubProcess hub;
    for (int c = 0; c < k.forger_connections; ++c) {
        Client forger(hub.port(), k.forger_from);
        const std::uint32_t first = 0x50000000u + static_cast<std::uint32_t>(c) * 100u;
        Json list = Json::array();
        for (std::uint32_t i = 0; i < 12; ++i) list.push_back(small_report(first + i));
        ASSERT_TRUE(forger.ask(ff::REQ_AREA_LIST, Json{{"stats_reports", list}}, first)) << c;
    }
    const std::uint32_t honest_node = 0x5eed0001;
    const Json honest_report = small_report(honest_node);
    {
        Client honest(hub.port(), k.honest_from);
        ASSERT_TRUE(honest.ask(ff::REQ_AREA_LIST, Json{{"stats_reports", Json::array({honest_report})}}, honest_node));
    }
    const Json reports = census_answer(hub.port());
    bool answered = false;
    for (const auto& r : reports) answered = answered || r == honest_report;
    EXPECT_TRUE(answered) << reports.size() << " reports answered, the honest one not among them";
}

INSTANTIATE_TEST_SUITE_P(Roads, CensusOverTcp,
                         ::testing::Values(CensusRoadCase{"local_clients", "127.0.0.1", 1, "127.0.0.1"},
                                           CensusRoadCase{"local_clients_two_forger_connections", "127.0.0.1", 2,
                                                          "127.0.0.1"},
                                           CensusRoadCase{"local_forger_remote_peer", "127.0.0.1", 2, "127.0.0.3"},
                                           CensusRoadCase{"two_addresses", "127.0.0.2", 2, "127.0.0.3"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
