// The stand-alone hub under hostile input over loopback: frames that cost much
// to read, frames that inflate to huge trees, fragments that never complete and
// connections that send nothing. Each attack must leave the hub answering other
// clients, within its memory bounds, with what it stored intact.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/crypto_utils.h"
#include "store/database.h"
#include "store/models.h"
#include "frame_forge/packet_type.h"
#include "tools/testkit/hub_process.h"

namespace {

using namespace vesk::testkit;
namespace ff = vesk::frame_forge;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // the sanitizer's own heap makes memory figures meaningless
#else
constexpr bool kSanitized = false;
#endif

const Json kOk = Json{{"status", "OK"}};

// A frame whose body is `text` deflated without a dictionary (zlib stream).
Bytes deflated_frame(int type, const std::string& text, std::uint32_t sender = 0x4242) {
    Bytes frame = {0x54,
                   0x56,
                   static_cast<std::uint8_t>(type),
                   1,
                   static_cast<std::uint8_t>(sender >> 24),
                   static_cast<std::uint8_t>(sender >> 16),
                   static_cast<std::uint8_t>(sender >> 8),
                   static_cast<std::uint8_t>(sender),
                   0xFF,
                   0xFF,
                   0xFF,
                   0xFF,
                   3};
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    Bytes body(size);
    EXPECT_EQ(
        compress2(body.data(), &size, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()), 9),
        Z_OK);
    frame.insert(frame.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(size));
    return frame;
}

// One signed message pushed before an attack, fetched back unchanged after it.
class StoredMessage {
public:
    explicit StoredMessage(int port) {
        msg_.msg_id = "5eed0001";
        msg_.area_name = "EN.TALK";
        msg_.from_user = "Tester";
        msg_.from_node = "0xaaaa";
        msg_.to_user = "All";
        msg_.to_node = "*";
        msg_.subject = "Before the attack";
        msg_.timestamp = "2026-12-15 20:00";
        msg_.body = "Kept through every attack";
        std::array<std::uint8_t, 32> seed{};
        seed.fill(7);
        std::array<std::uint8_t, 32> enc{};
        enc.fill(8);
        vesk::crypto::SigningKey signer(seed);
        vesk::crypto::EncryptionKey encryption(enc);
        vesk::crypto::sign_message(msg_, signer, encryption);
        Json push = msg_.to_dict();
        push["area"] = msg_.area_name;
        push["area_title"] = "English talk";
        Client c(port);
        auto ack = c.ask(ff::ECHO_MSG, push, 0xaaaa);
        EXPECT_TRUE(ack && ack->payload == (Json{{"status", "OK"}, {"msg_id", msg_.msg_id}}));
    }
    void expect_intact(int port) const {
        Client c(port);
        auto data = c.ask(ff::GET_DATA, Json{{"area", "EN.TALK"}, {"msg_ids", {msg_.msg_id}}});
        ASSERT_TRUE(data);
        ASSERT_EQ(data->payload["messages"].size(), 1u);
        vesk::models::Message expected = msg_;
        expected.is_read = false;
        expected.is_verified = true;
        EXPECT_EQ(data->payload["messages"][0].dump(), expected.to_dict().dump());
    }

private:
    vesk::models::Message msg_;
};

void expect_serving(int port) {
    Client c(port);
    auto a = c.ask(ff::REQ_AREA_LIST, Json::object());
    ASSERT_TRUE(a) << "no answer to a normal request";
    EXPECT_EQ(a->type, ff::RESP_AREA_LIST);
}

// Frames with very many distinct keys are read in time linear in their size:
// while the hub handles them, a one-key request on another connection is
// answered (the client's read gives up after 10 s).
TEST(HostileHub, ManyKeyFramesDoNotHoldOtherClients) {
    HubProcess hub;
    StoredMessage stored(hub.port());
    for (int keys : {80'000, 160'000}) {
        SCOPED_TRACE(keys);
        Json payload = Json::object();
        std::string text = "{\"command\":\"%LIST\"";
        for (int i = 0; i < keys; ++i) text += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
        text += "}";
        Client attacker(hub.port(), nullptr, 65535);
        attacker.send_frame(deflated_frame(ff::AREAFIX_CMD, text));
        // The hub reads the attack's records in turn with other connections'
        // records; the normal request comes once it has them all.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Client other(hub.port());
        auto a = other.ask(ff::AREAFIX_CMD, Json{{"command", "%LIST"}});
        ASSERT_TRUE(a);
        EXPECT_EQ(a->payload, kOk);
        // The attack frame itself is a valid request and gets its answer.
        auto own = attacker.read_answer();
        ASSERT_TRUE(own);
        EXPECT_EQ(own->payload, kOk);
    }
    stored.expect_intact(hub.port());
}

// A frame of a few kilobytes that inflates to megabytes of empty maps is
// refused without building its tree; the hub's peak memory stays far below
// what the tree would take, and it goes on serving.
TEST(HostileHub, InflateBombOfEmptyMapsIsRefused) {
    HubProcess hub;
    StoredMessage stored(hub.port());
    std::string text = "{\"command\":[{}";
    text.reserve(15'000'000);
    while (text.size() < 15'000'000) text += ",{}";
    text += "]}";
    const Bytes bomb = deflated_frame(ff::AREAFIX_CMD, text);
    ASSERT_LT(bomb.size(), 32'000u);
    for (int round = 0; round < 3; ++round) {
        Client attacker(hub.port(), nullptr, 65535);
        attacker.send_frame(bomb);
        EXPECT_TRUE(attacker.closed_by_peer(20'000));
        expect_serving(hub.port());
    }
    if (!kSanitized) {
        const long peak_kb = hub.peak_rss_kb();
        EXPECT_GT(peak_kb, 0);
        EXPECT_LT(peak_kb, 256 * 1024) << "peak resident memory in kB";
    }
    stored.expect_intact(hub.port());
}

// Many connections each holding as many partial frames as one connection may
// (16 MiB) stay within the process's reassembly budget: partial frames of other
// connections are dropped, oldest first, instead of the hub growing by the sum.
TEST(HostileHub, NeverCompletingFragmentsStayWithinTheBudget) {
    HubProcess hub;
    StoredMessage stored(hub.port());
    const int connections = kSanitized ? 12 : 48;
    constexpr int kFramesPerConnection = 32;
    constexpr int kFragmentsPerFrame = 8;
    constexpr std::size_t kChunk = 65'531;  // the largest fragment body a record carries
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < connections; ++i) clients.push_back(std::make_unique<Client>(hub.port(), nullptr, 65535));
    std::vector<std::thread> senders;
    std::atomic<int> failed{0};
    for (int i = 0; i < connections; ++i) {
        senders.emplace_back([&, i] {
            Bytes fragment(4 + kChunk, static_cast<std::uint8_t>(i));
            try {
                for (int f = 0; f < kFragmentsPerFrame; ++f) {
                    for (int id = 0; id < kFramesPerConnection; ++id) {
                        fragment[0] = 0;
                        fragment[1] = static_cast<std::uint8_t>(id + 1);
                        fragment[2] = static_cast<std::uint8_t>(f);
                        fragment[3] = 255;  // never complete
                        clients[static_cast<std::size_t>(i)]->send_record(fragment);
                    }
                }
            } catch (const std::exception&) {
                ++failed;
            }
        });
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(failed.load(), 0);
    // Every connection stays open (a fragment that breaks a bound is dropped,
    // not the connection) and the hub answers on one of them and on a new one.
    auto a = clients.back()->ask(ff::AREAFIX_CMD, Json::object());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->payload, kOk);
    expect_serving(hub.port());
    if (!kSanitized) {
        const long peak_kb = hub.peak_rss_kb();
        EXPECT_GT(peak_kb, 0);
        // 48 connections of 16 MiB would be 768 MiB; the budget keeps 64 MiB.
        EXPECT_LT(peak_kb, 384 * 1024) << "peak resident memory in kB";
    }
    stored.expect_intact(hub.port());
}

// A connection that completes no record within the deadline is closed; one that
// keeps sending requests stays open across several deadlines.
TEST(HostileHub, IdleConnectionsAreClosedByTheirDeadline) {
    HubSpec spec;
    spec.options = {"--record-deadline", "3"};
    HubProcess hub(spec);
    Client silent(hub.port());
    Client half_prefix(hub.port());
    half_prefix.send_raw(Bytes{0});
    Client half_record(hub.port());
    half_record.send_raw(Bytes{0, 10, 1, 2, 3});
    Client half_frame(hub.port());
    half_frame.send_record(FrameForge(200).fragment_payload(3, Bytes(400, 1)).front());
    Client busy(hub.port());
    for (int i = 0; i < 10; ++i) {
        auto a = busy.ask(ff::AREAFIX_CMD, Json::object());
        ASSERT_TRUE(a) << "request " << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // Five seconds have passed: the others are gone (or go at once).
    for (Client* c : {&silent, &half_prefix, &half_record, &half_frame}) EXPECT_TRUE(c->closed_by_peer(10'000));
    EXPECT_FALSE(busy.closed_by_peer(100));
    expect_serving(hub.port());
}

// With more idle connections open than the hub serves at once (and a deadline
// far away), a new client is still answered: the connection whose last record
// lies furthest back makes room.
TEST(HostileHub, IdleConnectionsCannotLockClientsOut) {
    HubProcess hub;
    StoredMessage stored(hub.port());
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 600; ++i) idle.push_back(std::make_unique<Client>(hub.port()));
    for (int round = 0; round < 3; ++round) expect_serving(hub.port());
    // The first ones opened made room; the latest are still open.
    EXPECT_TRUE(idle.front()->closed_by_peer(5000));
    EXPECT_FALSE(idle.back()->closed_by_peer(100));
    stored.expect_intact(hub.port());
}

// An area of 300 messages of 60 KB each (18 MB of text) in the hub's store.
std::vector<std::string> store_large_area(const std::filesystem::path& db) {
    vesk::database::DbFileOverride use(db);
    vesk::database::DatabaseManager::init_db();
    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);
    std::array<std::uint8_t, 32> enc{};
    enc.fill(8);
    vesk::crypto::SigningKey signer(seed);
    vesk::crypto::EncryptionKey encryption(enc);
    std::mt19937 rng(55);
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 ";
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
    std::vector<std::string> ids;
    for (int i = 0; i < 300; ++i) {
        vesk::models::Message m;
        char id[16];
        std::snprintf(id, sizeof id, "1a%06d", i);
        m.msg_id = id;
        m.area_name = "EN.TALK";
        m.from_user = "Tester";
        m.from_node = "0xaaaa";
        m.to_user = "All";
        m.to_node = "*";
        m.subject = "Large";
        m.timestamp = "2026-12-15 20:00";
        m.body.resize(60 * 1024);
        for (auto& c : m.body) c = kAlphabet[pick(rng)];
        vesk::crypto::sign_message(m, signer, encryption);
        EXPECT_TRUE(vesk::database::DatabaseManager::add_message(m));
        ids.push_back(m.msg_id);
    }
    return ids;
}

// Connections that ask for the whole area of large messages and never read their answers:
// a fresh client's poll (offer, then a data request) is still answered at once, and the hub's
// memory stays within its bound for the answers held plus its store's and cache's.
TEST(HostileHub, ConnectionsThatDoNotReadHoldNeitherMemoryNorOtherClients) {
    // The bound: the answers held (48 MiB at most, one answer more being built), the store's
    // pieces and the answer cache (32 MiB) beside the hub's own; 160 MiB.
    struct Case {
        int readers_that_do_not_read;
        int requests_each;  // sent at once, one after another
        long peak_kb_bound;
    };
    for (const Case k : {Case{24, 1, 160 * 1024}, Case{48, 1, 160 * 1024}, Case{48, 4, 160 * 1024}}) {
        HubProcess hub;
        const auto ids = store_large_area(hub.home() / "tk-vesk.db");
        std::vector<std::unique_ptr<Client>> stalled;
        for (int i = 0; i < k.readers_that_do_not_read; ++i) {
            auto c = std::make_unique<Client>(hub.port());
            // Each asks in an order of its own, so that no answer is another's.
            std::vector<std::string> mine(ids.begin() + i, ids.end());
            mine.insert(mine.end(), ids.begin(), ids.begin() + i);
            for (int r = 0; r < k.requests_each; ++r) {
                std::rotate(mine.begin(), mine.begin() + 1, mine.end());
                c->request(ff::GET_DATA, Json{{"area", "EN.TALK"}, {"msg_ids", mine}},
                           0x5000 + static_cast<std::uint32_t>(i));
            }
            stalled.push_back(std::move(c));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto began = std::chrono::steady_clock::now();
        Client fresh(hub.port());
        auto offer = fresh.ask(ff::SYNC_REQ, Json{{"area", "EN.TALK"}}, 0x7777);
        ASSERT_TRUE(offer) << k.readers_that_do_not_read;
        EXPECT_EQ(offer->type, ff::SYNC_OFFER);
        auto data = fresh.ask(ff::GET_DATA, Json{{"area", "EN.TALK"}, {"msg_ids", {ids[7], ids[8]}}}, 0x7777);
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        ASSERT_TRUE(data) << k.readers_that_do_not_read;
        EXPECT_EQ(data->payload["messages"].size(), 2u);
        std::printf(
            "figure: %d connections that do not read (%d requests each): a fresh poll answered in %.3f s, "
            "peak %ld kB\n",
            k.readers_that_do_not_read, k.requests_each, waited, hub.peak_rss_kb());
        // Under a second on an idle machine; a generous bound for a loaded one.
        EXPECT_LT(waited, 3.0) << k.readers_that_do_not_read;
        if (!kSanitized) {
            const long peak_kb = hub.peak_rss_kb();
            EXPECT_GT(peak_kb, 0);
            EXPECT_LT(peak_kb, k.peak_kb_bound) << k.readers_that_do_not_read << ": peak resident memory in kB";
        }
        stalled.clear();
        expect_serving(hub.port());
    }
}

}  // namespace
