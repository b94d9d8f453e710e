// The stand-alone hub executable driven over loopback by a client of the
// tests' own.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base_dir_lock.h"
#include "store/crypto_utils.h"
#include "store/models.h"
#include "tools/testkit/hub_process.h"
#include "tools/testkit/scratch.h"
#include "frame_forge/packet_type.h"
#include "stewardry/governance.h"
#include "platform/text/hex.h"

namespace {

using namespace vesk::testkit;
using vesk::models::Message;
namespace ff = vesk::frame_forge;

// The id a hub started without a node id argument puts in its answers; its start line prints the
// same number as 0xa9ea0000. It also serves as a requester id, to show that claiming to be the hub
// opens nothing.
constexpr std::uint32_t kHub = 0xA9EA0000;

// Builds a complete message signed with fixed keys. key_byte fills the signing seed and key_byte +
// 1 the encryption key, so the default gives 32 bytes of 7 and 32 bytes of 8, and calls with the
// same key_byte sign as the same author.
Message make_message(const std::string& id, const std::string& area, const std::string& from_node,
                     std::optional<std::string> to_node, const std::string& body, std::uint8_t key_byte = 7) {
    Message m;
    m.msg_id = id;
    m.area_name = area;
    m.from_user = "Tester";
    m.from_node = from_node;
    m.to_user = "All";
    m.to_node = std::move(to_node);
    m.subject = "Hello";
    m.timestamp = "2026-12-15 20:00";
    m.body = body;
    std::array<std::uint8_t, 32> seed{};
    seed.fill(key_byte);
    std::array<std::uint8_t, 32> enc{};
    // The sum is an int and is narrowed back to one byte, so a key_byte of 255 would give 0.
    enc.fill(static_cast<std::uint8_t>(key_byte + 1));
    vesk::crypto::SigningKey signer(seed);
    vesk::crypto::EncryptionKey encryption(enc);
    // Signing comes last because it has to see the finished fields. A test that changes the body
    // after this call gets a message the hub stores as unverified.
    vesk::crypto::sign_message(m, signer, encryption);
    return m;
}

// Wraps a message as the payload of an ECHO_MSG push: its own fields plus the area and the area's
// title. Without a title the area name is used, so an area first seen through such a push is
// listed with its name as title, as ZH.TALK is.
Json push_payload(const Message& m, const std::string& title = "") {
    Json p = m.to_dict();
    p["area"] = m.area_name;
    p["area_title"] = title.empty() ? m.area_name : title;
    return p;
}

// The bare acknowledgement, without a msg_id. It answers areafix commands, and also pushes whose
// message id is too long to be repeated.
const Json kOk = Json{{"status", "OK"}};
// A push is acknowledged by name.
Json ok_for(const std::string& msg_id) { return Json{{"status", "OK"}, {"msg_id", msg_id}}; }

// GoogleTest builds a new fixture object for each test, so every test below gets its own hub
// process and no test sees areas or messages pushed by another.
class StandaloneHub : public ::testing::Test {
protected:
    // Started before the test body and destroyed after it, so clients declared in a body are gone
    // before the hub is.
    HubProcess hub;
};

TEST_F(StandaloneHub, PrintsStartLineAndAnswersWithItsOwnEnvelope) {
    // Compares the whole of standard output, so any additional line printed at start-up would fail
    // here.
    EXPECT_EQ(hub.out(), "EchoDesk запущен на 0.0.0.0:" + std::to_string(hub.port()) + " (node_id=0xa9ea0000)\n");
    Client c(hub.port());
    auto a = c.ask(ff::AREAFIX_CMD, Json{{"command", "+EN.TALK"}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type, ff::ACK);
    EXPECT_EQ(a->payload, kOk);
    EXPECT_EQ(a->sender, kHub);
    EXPECT_EQ(a->dest, 0xFFFFFFFFu);
    EXPECT_EQ(a->ttl, 3);
    // An empty areafix payload is acknowledged the same way.
    a = c.ask(ff::AREAFIX_CMD, Json::object());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->payload, kOk);
}

TEST_F(StandaloneHub, SignedMessagePushedOfferedAndFetchedBackUnchanged) {
    Client c(hub.port());
    // The line break and the non-ASCII letters check that JSON, compression and the store all
    // return the text exactly; a changed byte would also break the signature checked at the end.
    const Message m = make_message("0a1b2c3d", "EN.TALK", "0xaaaa", "*", "Body text\nwith two lines, ünïcode");
    auto ack = c.ask(ff::ECHO_MSG, push_payload(m, "English talk"), 0xaaaa);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->payload, ok_for(m.msg_id));

    auto list = c.ask(ff::REQ_AREA_LIST, Json::object());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->type, ff::RESP_AREA_LIST);
    ASSERT_EQ(list->payload["available_areas"].size(), 1u);
    // Comparing the dumped text fixes the order of the keys and the explicit nulls as well as the
    // values.
    EXPECT_EQ(list->payload["available_areas"][0].dump(),
              R"({"name":"EN.TALK","title":"English talk","scope":"global","country":null,"region":null})");
    // The push alone created the area and subscribed the hub to it; no areafix command was sent.
    EXPECT_EQ(list->payload["subscriptions"], Json::array({"EN.TALK"}));
    EXPECT_FALSE(list->payload.contains("stats_reports"));

    auto offer = c.ask(ff::SYNC_REQ, Json{{"area", "EN.TALK"}, {"since_id", ""}, {"since_ts", ""}});
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->type, ff::SYNC_OFFER);
    EXPECT_EQ(offer->payload["area"], "EN.TALK");
    ASSERT_EQ(offer->payload["offer"].size(), 1u);
    EXPECT_EQ(offer->payload["offer"][0]["msg_id"], "0a1b2c3d");
    EXPECT_EQ(offer->payload["offer"][0]["to_node"], "*");

    // The id ffffffff was never stored. It is left out of the answer without failing the request,
    // so two ids bring one message. This is also the fourth request on the connection, which the
    // transport id check at the end relies on.
    auto data = c.ask(ff::GET_DATA, Json{{"area", "EN.TALK"}, {"msg_ids", {"0a1b2c3d", "ffffffff"}}});
    ASSERT_TRUE(data);
    EXPECT_EQ(data->type, ff::RESP_DATA);
    EXPECT_EQ(data->payload["area"], "EN.TALK");
    ASSERT_EQ(data->payload["messages"].size(), 1u);
    // The two flags are the hub's own: unread, and verified by its signature check. Every other
    // field has to come back as it was pushed.
    Message expected = m;
    expected.is_read = false;
    expected.is_verified = true;
    EXPECT_EQ(data->payload["messages"][0].dump(), expected.to_dict().dump());
    EXPECT_TRUE(vesk::crypto::verify_message(Message::from_dict(data->payload["messages"][0])));
    // Answers on one connection are numbered 1, 2, 3, ...
    EXPECT_EQ(data->transport_ids.front(), 4);
}

// The acknowledgement repeats a message id no longer than any id of the system's: its size
// never follows what the sender put in the id.
TEST_F(StandaloneHub, AnAcknowledgementNamesOnlyAShortId) {
    // The limit lies between the middle rows: an id of 64 characters is repeated, one of 65 gets
    // the bare OK. The push is acknowledged in either case.
    const struct {
        std::size_t length;
        bool named;
    } cases[] = {{8, true}, {64, true}, {65, false}, {4000, false}};
    Client c(hub.port());
    for (const auto& k : cases) {
        SCOPED_TRACE(k.length);
        // The ids differ in length, so each case pushes a new message and none counts as a
        // duplicate of an earlier one.
        const Message m = make_message(std::string(k.length, 'b'), "EN.TALK", "0xaaaa", "*", "text");
        auto ack = c.ask(ff::ECHO_MSG, push_payload(m));
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->payload, k.named ? ok_for(m.msg_id) : kOk);
    }
}

// A failed signature check does not refuse a message: it is stored and offered with is_verified
// false. A second push of the same id is acknowledged like the first but adds no entry.
TEST_F(StandaloneHub, TamperedMessageIsStoredUnverifiedAndDuplicatesOnce) {
    Client c(hub.port());
    Message m = make_message("00000001", "RU.TALK", "0xbbbb", "*", "original");
    m.body = "changed after signing";
    for (int i = 0; i < 2; ++i) {
        auto ack = c.ask(ff::ECHO_MSG, push_payload(m));
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->payload, ok_for(m.msg_id));  // duplicates are acknowledged too
    }
    // This sender claims the flags for itself and replaces the signature with one that does not
    // match. Both flags must come back false, which shows that the hub sets them itself and
    // ignores the values in the push.
    Json claims = push_payload(make_message("00000002", "RU.TALK", "0xbbbb", "*", "x"));
    claims["is_read"] = true;
    claims["is_verified"] = true;
    claims["signature"] = std::string(128, '0');
    ASSERT_TRUE(c.ask(ff::ECHO_MSG, claims));

    auto offer = c.ask(ff::SYNC_REQ, Json{{"area", "RU.TALK"}});
    ASSERT_TRUE(offer);
    // Three pushes, but two different ids.
    EXPECT_EQ(offer->payload["offer"].size(), 2u);
    auto data = c.ask(ff::GET_DATA, Json{{"area", "RU.TALK"}, {"msg_ids", {"00000001", "00000002"}}});
    ASSERT_TRUE(data);
    ASSERT_EQ(data->payload["messages"].size(), 2u);
    for (const auto& stored : data->payload["messages"]) {
        EXPECT_EQ(stored["is_verified"], false);
        EXPECT_EQ(stored["is_read"], false);
    }
    // The altered text is kept as received. Index 0 relies on the answer listing 00000001 first,
    // as the request does.
    EXPECT_EQ(data->payload["messages"][0]["body"], "changed after signing");
}

// The push is still answered, so its sender cannot tell from the mere arrival of an answer that
// nothing was stored. EN.TALK and ZH.TALK need no approval in the other tests; XX.LOCAL does, and
// RootApprovalOpensAnArea shows the same area once it has one.
TEST_F(StandaloneHub, AreasWithoutApprovalAreNeitherCreatedNorFed) {
    Client c(hub.port());
    ASSERT_TRUE(c.ask(ff::ECHO_MSG, push_payload(make_message("00000003", "XX.LOCAL", "0xbbbb", "*", "x"))));
    auto list = c.ask(ff::REQ_AREA_LIST, Json::object());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->payload["available_areas"], Json::array());
    auto offer = c.ask(ff::SYNC_REQ, Json{{"area", "XX.LOCAL"}});
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->payload["offer"], Json::array());
}

TEST_F(StandaloneHub, AreaListUsesGeoIndexAndLeaves) {
    Client c(hub.port());
    ASSERT_TRUE(c.ask(ff::ECHO_MSG, push_payload(make_message("00000004", "ZH.TALK", "0xbbbb", "*", "x"))));
    // With both keys present, "want" decides: the answer is the index with the global areas, and
    // the pick does not turn it into a country's list.
    auto geo = c.ask(ff::REQ_AREA_LIST, Json{{"want", "geo_index"}, {"pick", {{"country", "RU"}}}});
    ASSERT_TRUE(geo);
    EXPECT_EQ(
        geo->payload.dump(),
        R"({"geo_index":{},"global_areas":[{"name":"ZH.TALK","title":"ZH.TALK","scope":"global","country":null,"region":null}]})");
    // The same pick without "want" asks for one country's areas. ZH.TALK is global and so is not
    // among them, and the answer has no "subscriptions" key.
    auto leaf = c.ask(ff::REQ_AREA_LIST, Json{{"pick", {{"country", "RU"}}}});
    ASSERT_TRUE(leaf);
    EXPECT_EQ(leaf->payload.dump(), R"({"available_areas":[]})");
    // An unusable pick falls back to the default list.
    for (const Json& pick : {Json{{"country", ""}}, Json("RU"), Json{{"region", "MOW"}}}) {
        // An empty country, a pick that is not a map and a region without a country are each
        // unusable. The default list is recognised by "subscriptions", which the answer to a
        // usable pick lacks.
        auto d = c.ask(ff::REQ_AREA_LIST, Json{{"pick", pick}});
        ASSERT_TRUE(d);
        EXPECT_EQ(d->payload["subscriptions"], Json::array({"ZH.TALK"})) << pick.dump();
    }
    // Off the radio a request with "stats_reports" gets the hub's reports back.
    auto stats = c.ask(ff::REQ_AREA_LIST, Json{{"stats_reports", Json::array()}});
    ASSERT_TRUE(stats);
    // An empty list and not a missing key: a request that does not mention "stats_reports" gets an
    // answer without it.
    EXPECT_EQ(stats->payload["stats_reports"], Json::array());
}

// Personal mail goes only to the node the requester claims to be, and the
// hub's own to nobody: a requester claiming the hub's id gets none of it.
TEST_F(StandaloneHub, NetmailIsVisibleOnlyToItsRecipient) {
    Client c(hub.port());
    // One mail for a node and two for the hub. The last differs from the second in the letter case
    // of to_node, so a filter comparing the text of the ids would miss one of them.
    const std::vector<Message> mails{
        make_message("0000beef", "NETMAIL", "0xaaaa", "0xbbbb", "for bbbb only"),
        make_message("0000cafe", "NETMAIL", "0xaaaa", "0xa9ea0000", "for the hub"),
        make_message("0000f00d", "NETMAIL", "0xaaaa", "0xA9EA0000", "for the hub, spelled otherwise"),
    };
    // Every requester asks for all three ids, so knowing an id must not be enough to fetch the
    // mail.
    Json all_ids = Json::array();
    for (const auto& mail : mails) {
        ASSERT_TRUE(c.ask(ff::ECHO_MSG, push_payload(mail), 0xaaaa));
        all_ids.push_back(mail.msg_id);
    }
    // Collects ids into a set, so the order of entries does not matter. An entry without a msg_id
    // adds an empty string and makes the comparison fail.
    auto ids_in = [](const Json& list) {
        std::set<std::string> out;
        for (const auto& e : list) out.insert(e.value("msg_id", ""));
        return out;
    };

    struct Case {
        std::uint32_t requester;
        std::set<std::string> visible;
    };
    // 0xbbbb sees its one mail, 0xcccc is a stranger, 0xaaaa is the sender and does not get its
    // own mail back, and the hub's id gets neither spelling.
    const std::vector<Case> cases{{0xbbbb, {"0000beef"}}, {0xcccc, {}}, {0xaaaa, {}}, {kHub, {}}};
    for (const Case& k : cases) {
        // A new connection for each requester, so that no id claimed earlier on the same
        // connection can affect the result.
        Client r(hub.port());
        auto offer = r.ask(ff::SYNC_REQ, Json{{"area", "NETMAIL"}}, k.requester);
        ASSERT_TRUE(offer);
        EXPECT_EQ(ids_in(offer->payload["offer"]), k.visible) << std::hex << k.requester;
        auto data = r.ask(ff::GET_DATA, Json{{"area", "NETMAIL"}, {"msg_ids", all_ids}}, k.requester);
        ASSERT_TRUE(data);
        EXPECT_EQ(ids_in(data->payload["messages"]), k.visible) << std::hex << k.requester;
        // The batch form filters each entry the same way.
        auto batch =
            r.ask(ff::SYNC_REQ, Json{{"area", "X"}, {"areas", {{{"area", "NETMAIL"}}, Json::object()}}}, k.requester);
        ASSERT_TRUE(batch);
        // When "areas" is given, the single "area" beside it is ignored: the answer has one offer
        // per requested entry, in the same order, and no "area" at the top.
        ASSERT_EQ(batch->payload["offers"].size(), 2u);
        EXPECT_FALSE(batch->payload.contains("area"));
        EXPECT_EQ(ids_in(batch->payload["offers"][0]["offer"]), k.visible) << std::hex << k.requester;
        // The second entry was an empty object. It is answered under an empty area name and does
        // not spoil the batch.
        EXPECT_EQ(batch->payload["offers"][1]["area"], "");
    }
}

TEST_F(StandaloneHub, MultiFragmentRequestsAndAnswers) {
    Client c(hub.port());
    // A run of one letter deflates to very little, so it is the small fragment size below, more
    // than the body's length, that spreads the frame over many records. The different ending would
    // show a body cut short.
    Message big = make_message("00000abc", "EN.TALK", "0xaaaa", "*", std::string(5000, 'z') + "end");
    Json push = push_payload(big);
    Bytes frame = FrameForge::pack(ff::ECHO_MSG, 0xaaaa, push);
    // Fragments of 40 bytes: many records for one frame.
    Client small(hub.port(), nullptr, 40);
    std::size_t n = small.send_frame(frame);
    EXPECT_GT(n, 3u);
    auto ack = small.read_answer();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->payload, ok_for(big.msg_id));

    std::vector<std::string> ids;
    // Steps of 7919 give 400 different eight-digit ids, from 10000000 to 13159681, whose varied
    // digits compress poorly and keep the request large. The one stored id goes last, so it is
    // found only if the whole list arrived.
    for (int i = 0; i < 400; ++i) ids.push_back(std::to_string(10000000 + i * 7919));
    ids.push_back("00000abc");
    // request returns the number of records sent; more than one proves that the request itself was
    // split at the client's default fragment size.
    EXPECT_GT(c.request(ff::GET_DATA, Json{{"area", "EN.TALK"}, {"msg_ids", ids}}), 1u);
    auto data = c.read_answer();
    ASSERT_TRUE(data);
    ASSERT_EQ(data->payload["messages"].size(), 1u);
    EXPECT_EQ(data->payload["messages"][0]["body"], big.body);
}

// Deflate with the codec's preset dictionary, for bodies pack would never make.
Bytes raw_frame(int type, const std::string& body, std::uint16_t magic = 0x5456) {
    z_stream z{};
    deflateInit(&z, 6);
    // zlib accepts a dictionary only after deflateInit and before the first deflate call. The
    // reader needs the same dictionary to inflate the body.
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(FrameForge::_ZDICT.data()),
                         static_cast<uInt>(FrameForge::_ZDICT.size()));
    // deflateBound is the upper limit for compressing this input in one go, so the single Z_FINISH
    // call below can complete without a loop.
    Bytes out(deflateBound(&z, body.size()) + 16);
    // zlib declares next_in without const, hence the cast; deflate only reads from it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    // The 13 header bytes are written by hand, the magic with its high byte first: 0x5456 becomes
    // 0x54, 0x56. The compressed body follows directly.
    Bytes frame{static_cast<std::uint8_t>(magic >> 8),
                static_cast<std::uint8_t>(magic & 0xFF),
                static_cast<std::uint8_t>(type),
                1,
                0,
                0,
                0x12,
                0x34,
                0xFF,
                0xFF,
                0xFF,
                0xFF,
                3};
    frame.insert(frame.end(), out.begin(), out.end());
    return frame;
}

// One row of the malformed input table. The callback gets the client itself, so a case can go
// wrong at whichever level it needs: raw bytes, a record, a frame or a request.
struct BadInput {
    const char* name;
    std::function<void(Client&)> send;
    bool closes;  // the hub ends the connection (else: no answer, stays open)
};

// All cases run against one hub process. After each, the process must be alive and serve a new
// connection, so damage shows up in the case that caused it.
TEST_F(StandaloneHub, MalformedInputLeavesTheHubServing) {
    // Types without a meaning, 200 and 5, end the connection, while known types that are not
    // requests are ignored. The oversized body is 17 << 20 = 17825792 letters that deflate to a
    // small fraction of that, so the size after inflating is what has to be caught.
    const std::vector<BadInput> cases = {
        {"bad magic", [](Client& c) { c.send_frame(raw_frame(ff::SYNC_REQ, R"({"area":"X"})", 0x1111)); }, true},
        {"truncated frame",
         [](Client& c) {
             // After four leading bytes come the right magic and a single further byte, far short
             // of a 13-byte header.
             c.send_record(Bytes{0, 1, 0, 1, 0x54, 0x56, 7});
         },
         true},
        {"invalid json", [](Client& c) { c.send_frame(raw_frame(ff::SYNC_REQ, "{\"area\": nope")); }, true},
        {"not deflate",
         [](Client& c) {
             Bytes f = raw_frame(ff::SYNC_REQ, "{}");
             // Keeps the valid header and replaces only the body, so the failure comes from
             // inflating and not from the header checks.
             f.resize(13);
             f.insert(f.end(), {1, 2, 3, 4, 5});
             c.send_frame(f);
         },
         true},
        {"unknown type number", [](Client& c) { c.send_frame(raw_frame(200, "{}")); }, true},
        {"unassigned type 5", [](Client& c) { c.send_frame(raw_frame(5, "{}")); }, true},
        {"oversized body",
         [](Client& c) { c.send_frame(raw_frame(ff::SYNC_REQ, "{\"a\":\"" + std::string(17u << 20, 'a') + "\"}")); },
         true},
        {"payload not a map", [](Client& c) { c.send_frame(raw_frame(ff::GET_DATA, "[1,2]")); }, true},
        {"message lacking fields",
         [](Client& c) {
             // A valid JSON map in a valid frame, but without msg_id among others, so it fails
             // only when a message is made of it.
             c.request(ff::ECHO_MSG, Json{{"area", "EN.TALK"}, {"text", "x"}, {"timestamp", "t"}, {"area_title", "E"}});
         },
         true},
        {"areas not a list",
         [](Client& c) {
             // A value of the wrong kind ends the connection here, unlike an unusable "pick" in an
             // area list request, which falls back to the default list.
             c.request(ff::SYNC_REQ, Json{{"areas", "EN.TALK"}});
         },
         true},
        {"msg_ids not a list",
         [](Client& c) {
             c.request(ff::GET_DATA, Json{{"msg_ids", 5}});
         },
         true},
        {"wrong length prefix",
         [](Client& c) {
             // The prefix promises more than the 60 bytes that follow.
             c.send_raw(Bytes{0, 150});
             c.send_raw(Bytes(60, 1));
             // Ends only the sending side: the hub learns that the rest of the record will not
             // come, and the client can still see the hub close.
             c.close_write();
         },
         true},
        {"records of 0 to 3 bytes",
         [](Client& c) {
             c.send_record({});
             c.send_record({1});
             c.send_record({1, 2, 3});
         },
         false},
        {"answer and beacon types",
         [](Client& c) {
             // These frames are well formed, but a hub does not serve such types; it drops them
             // without an answer and keeps the connection.
             for (int t : std::initializer_list<int>{ff::RESP_DATA, ff::ACK, ff::HUB_STATUS, ff::CLIENT_HELLO})
                 c.send_frame(raw_frame(t, "{}"));
         },
         false},
        {"partial frame then silence",
         [](Client& c) {
             Json ids = Json::array();
             // The remainder scatters the numbers, for example 13 * 7919 = 102947 gives 2944, so
             // that the list compresses poorly and the frame needs more than one fragment.
             for (int i = 0; i < 300; ++i) ids.push_back(std::to_string(i * 7919 % 100003));
             Bytes frame = FrameForge::pack(ff::GET_DATA, 1, Json{{"msg_ids", ids}});
             FrameForge codec(200);
             // Only the first fragment is sent. The hub must keep waiting for the rest without
             // answering, and still serve a complete request that follows on the same connection.
             c.send_record(codec.fragment_payload(9, frame).front());
         },
         false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        {
            Client c(hub.port());
            k.send(c);
            if (k.closes) {
                EXPECT_TRUE(c.closed_by_peer());
            } else {
                // Silence is checked before the next request; otherwise a late answer to the bad
                // input could be taken for the answer to that request.
                EXPECT_TRUE(c.silent());
                auto a = c.ask(ff::AREAFIX_CMD, Json::object());
                ASSERT_TRUE(a);  // the same connection still answers
                EXPECT_EQ(a->payload, kOk);
            }
        }
        // A dead hub stops the loop here, since every later case would fail for the same reason.
        ASSERT_TRUE(hub.alive());
        Client next(hub.port());
        auto a = next.ask(ff::SYNC_REQ, Json{{"area", "EN.TALK"}});
        ASSERT_TRUE(a);
        EXPECT_EQ(a->type, ff::SYNC_OFFER);
    }
}

// A port that is not a number ends the process with status 2, where a port in use or a held
// directory gives 1. The missing database file shows that the arguments are checked before the
// store is opened.
TEST(StandaloneRun, BadPortEndsBeforeAnythingIsOpenedOrPrinted) {
    HubProcess hub({"0x1", "not-a-port"}, false);
    EXPECT_EQ(hub.wait_exit(), 2);
    EXPECT_EQ(hub.out(), "");
    EXPECT_FALSE(fs::exists(hub.home() / "tk-vesk.db"));
}

TEST(StandaloneRun, PortInUseEndsWithAnError) {
    HubProcess first;
    HubProcess second({"0x2", std::to_string(first.port())}, false);
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_TRUE(first.alive());
}

// One program per base directory: a hub started where another hub, or the program, runs ends
// with status 1 and names the holder's process, before it touches the holder's log; once the
// holder is gone a hub starts there.
TEST(StandaloneRun, ASecondStartOnOneBaseDirectorySaysWhichProcessHoldsIt) {
    for (const bool holder_is_hub : {true, false}) {
        SCOPED_TRACE(holder_is_hub ? "held by a hub" : "held by the program's lock");
        ScratchDir dir("echo_desk_lock");
        // Only one of these two is filled in each round. Both can be emptied early, which lets the
        // holder go away in the middle of the test.
        std::optional<HubProcess> hub;
        std::unique_ptr<vesk::paths::BaseDirLock> own;
        pid_t holder = 0;
        if (holder_is_hub) {
            hub.emplace(HubSpec{.home = dir.path()});
            holder = hub->pid();
        } else {
            auto lock = vesk::paths::BaseDirLock::acquire(dir.path());
            // Checked first because std::get throws when the variant holds the other alternative.
            ASSERT_TRUE(std::holds_alternative<std::unique_ptr<vesk::paths::BaseDirLock>>(lock));
            own = std::move(std::get<std::unique_ptr<vesk::paths::BaseDirLock>>(lock));
            // Here the lock belongs to the test process, so its own pid is the one the second hub
            // must name.
            holder = ::getpid();
        }
        const std::string log = "the holder's log\n";
        // Opened for appending, so lines a running hub has already written stay. The temporary
        // stream closes at the end of the statement, so the text is in the file before the second
        // hub starts.
        std::ofstream(dir.path() / "tk-vesk.log", std::ios::app) << log;

        HubProcess second(HubSpec{.wait_ready = false, .home = dir.path()});
        EXPECT_EQ(second.wait_exit(), 1);
        EXPECT_THAT(second.err(), ::testing::HasSubstr("(process " + std::to_string(holder) + ")"));
        EXPECT_THAT(second.err(), ::testing::HasSubstr(dir.path().string()));
        EXPECT_EQ(second.out(), "");
        EXPECT_THAT(slurp(dir.path() / "tk-vesk.log"), ::testing::HasSubstr(log));
        // An empty or absent Logs directory shows that the failed start moved no log there either.
        EXPECT_TRUE(!fs::exists(dir.path() / "Logs") || fs::is_empty(dir.path() / "Logs"));
        if (hub) EXPECT_TRUE(hub->alive());

        // Whichever of the two holds the directory releases it here; resetting the empty one does
        // nothing.
        hub.reset();
        own.reset();
        HubProcess after(HubSpec{.home = dir.path()});
        EXPECT_TRUE(after.alive());
    }
}

TEST(StandaloneRun, NodeIdArgumentIsTakenInCanonicalForm) {
    const int port = free_tcp_port();
    // Leading zeros and capital letters in the argument are dropped: 0x00ABCDEF is printed as
    // 0xabcdef, and the envelope carries the same number.
    HubProcess hub({"0x00ABCDEF", std::to_string(port)});
    Client c(port);
    auto a = c.ask(ff::AREAFIX_CMD, Json::object());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->sender, 0xABCDEFu);
    EXPECT_THAT(hub.out(), ::testing::HasSubstr("(node_id=0xabcdef)"));
}

}  // namespace

namespace {

// A deployment file whose one root key is `root`'s.
fs::path deployment_with_root(const fs::path& dir, const vesk::crypto::SigningKey& root) {
    const std::string hex = vesk::text::to_hex(root.public_key());
    Json d = {{"RELAY_HOST", "relay.example.invalid"},         {"RELAY_HOST_FALLBACK_IP", ""},
              {"RELAY_TOKEN", "PLACEHOLDERTOKEN00"},           {"ROOT_PUBKEYS", {hex}},
              {"VESK_MESH_CHANNEL_PSK", std::string(64, '0')}, {"GITHUB_REPO_SLUG", "example/tk-vesk"},
              {"GITHUB_RAW_HOST", "raw.example.invalid"},      {"NETWORK_STATS_HOST", "stats.example.invalid"}};
    fs::create_directories(dir);
    const fs::path file = dir / "deployment.json";
    // The temporary stream closes the file at the end of the statement, so it is complete when a
    // hub reads the returned path.
    std::ofstream(file) << d.dump(2);
    return file;
}

}  // namespace

// The governance rules are in force: a root's approval, pushed as a record,
// opens an area that the hub otherwise neither creates nor feeds.
TEST(StandaloneGovernance, RootApprovalOpensAnArea) {
    // The same key goes into the deployment file as root and signs the approval record below.
    std::array<std::uint8_t, 32> seed{};
    seed.fill(42);
    const vesk::crypto::SigningKey root(seed);
    const vesk::testkit::ScratchDir dir("echo_desk_gov");
    HubProcess hub(HubSpec{.options = {"--deployment", deployment_with_root(dir.path(), root).string()}});
    Client c(hub.port());

    // The approval travels as the body of an ordinary message. That message is signed with
    // make_message's default key, which is not the root's, so the root's authority comes from the
    // record inside.
    Message approval = make_message(
        "0000a001", "SYS.ANNOUNCE", "0xcccc", "*",
        vesk::stewardry::encode_body(vesk::stewardry::make_record("AREA_APPROVE", root, {.area = "XX.LOCAL"})));
    // The approval has to be pushed first: without it, a message for XX.LOCAL is acknowledged but
    // the area is not created.
    ASSERT_TRUE(c.ask(ff::ECHO_MSG, push_payload(approval)));
    ASSERT_TRUE(c.ask(ff::ECHO_MSG, push_payload(make_message("0000a002", "XX.LOCAL", "0xbbbb", "*", "x"), "Local")));
    auto offer = c.ask(ff::SYNC_REQ, Json{{"area", "XX.LOCAL"}});
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->payload["offer"], Json::array({{{"msg_id", "0000a002"}, {"to_node", "*"}}}));
    auto list = c.ask(ff::REQ_AREA_LIST, Json::object());
    ASSERT_TRUE(list);
    // Searches for the area and does not compare the whole list, so the result does not depend on
    // whether the area of the announcement is listed too.
    EXPECT_NE(std::find(list->payload["subscriptions"].begin(), list->payload["subscriptions"].end(), "XX.LOCAL"),
              list->payload["subscriptions"].end());
}

// A hub keeps its offers until the store changes, also when another process
// writes the store: two hubs on one store file.
TEST(StandaloneSharedStore, OfferSeesWhatAnotherProcessStored) {
    const vesk::testkit::ScratchDir dir("echo_desk_shared");
    const std::string db = (dir / "shared.db").string();
    HubProcess a(HubSpec{.options = {"--db", db}});
    // A second node id on the same store file. The two hubs share only that file, since one base
    // directory admits a single hub.
    HubProcess b(HubSpec{.node_id = "0xb0b", .options = {"--db", db}});
    Client ca(a.port());
    Client cb(b.port());
    // Asked twice, so the second answer can come from the offer kept after the first. Hub a then
    // holds an empty offer, which must not outlive the write made through b.
    for (int i = 0; i < 2; ++i) {
        auto offer = ca.ask(ff::SYNC_REQ, Json{{"area", "EN.TALK"}});
        ASSERT_TRUE(offer);
        EXPECT_EQ(offer->payload["offer"], Json::array());
    }
    ASSERT_TRUE(cb.ask(ff::ECHO_MSG, push_payload(make_message("0000b001", "EN.TALK", "0xbbbb", "*", "x"))));
    // Hub a received no push itself, so it has to notice the change in the store. The second round
    // checks that the renewed offer stays right when asked for again.
    for (int i = 0; i < 2; ++i) {
        auto offer = ca.ask(ff::SYNC_REQ, Json{{"area", "EN.TALK"}});
        ASSERT_TRUE(offer);
        EXPECT_EQ(offer->payload["offer"], Json::array({{{"msg_id", "0000b001"}, {"to_node", "*"}}}));
    }
    a.stop();
    b.stop();
}
