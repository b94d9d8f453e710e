// The hub's answer air on simulated boards, through the real board client and radio carrier:
// what strangers on the broker and boards asking without pause can make the hub's board
// spend, measured as the LoRa air time of everything the hub's board transmitted, and that an
// honest client still gets its offers and area lists.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "air_carrier/air_carrier.h"
#include "air_carrier/tests/test_peer.h"
#include "echo_desk/air_radio.h"
#include "echo_desk/echo_desk.h"
#include "frame_forge/frame_forge.h"
#include "platform/bus/bus.h"
#include "platform/bus/topics.h"
#include "store/crypto_utils.h"
#include "store/database.h"
#include "store/models.h"
#include "tools/testkit/mesh.h"
#include "tools/testkit/scratch.h"

namespace ac = vesk::air_carrier;
namespace ff = vesk::frame_forge;
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using vesk::database::DatabaseManager;
using vesk::echo_desk::EchoDesk;
using vesk::echo_desk::EchoDeskOptions;
using vesk::test::FrameSink;
using vesk::test::Mesh;

namespace {

constexpr const char* TALK = "EN.TALK";
constexpr int kStored = 25;

// A signed message whose body of `body_bytes` hexadecimal digits barely compresses.
vesk::models::Message bulky(int n, std::size_t body_bytes) {
    vesk::models::Message m;
    char id[16];
    std::snprintf(id, sizeof id, "%08x", static_cast<unsigned>(n + 1) * 2654435761u);
    m.msg_id = id;
    m.area_name = TALK;
    m.from_user = "Author";
    m.from_node = "0xe1";
    m.to_user = "All";
    m.to_node = "*";
    m.subject = "Subject";
    m.timestamp = "2026-12-15 20:00";
    std::uint64_t x = 0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(n + 1);
    static const char* digits = "0123456789abcdef";
    while (m.body.size() < body_bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        m.body.push_back(digits[x & 15]);
    }
    std::array<std::uint8_t, 32> seed{}, enc{};
    seed.fill(3);
    enc.fill(4);
    vesk::crypto::sign_message(m, vesk::crypto::SigningKey(seed), vesk::crypto::EncryptionKey(enc));
    return m;
}

class HubAir : public ::testing::Test {
protected:
    void SetUp() override {
        ac::AirCarrierTestPeer::reset_process_state();
        home_.emplace("echo_desk_hub_air");
        vesk::database::set_db_file(home_->path() / "hub.db");
        DatabaseManager::init_db();
        for (int i = 0; i < kStored; ++i) {
            const auto m = bulky(i, 1200);
            ASSERT_TRUE(DatabaseManager::add_message(m));
            ids_.push_back(m.msg_id);
        }
    }
    void TearDown() override {
        if (desk_) desk_->stop_radio();
        desk_.reset();
        mesh_.reset();
        ac::AirCarrierTestPeer::reset_process_state();
        vesk::database::set_db_file({});
        DatabaseManager::close_thread_connection();
        home_.reset();
    }

    // A hub with default options on board 0 of `boards`.
    void build(int boards) {
        mesh_ = std::make_unique<Mesh>(vesk::test::quick_air(), boards);
        hub_ = mesh_->node(0).num();
        desk_ = std::make_unique<EchoDesk>(ff::canonical_node_id(hub_), EchoDeskOptions{});
        vesk::echo_desk::start_radio_on(*desk_, mesh_->node(0).client, 200, vesk::test::quick_rounds());
    }
    // LoRa seconds the hub's board has transmitted so far (its acknowledgements included).
    double hub_air() const { return mesh_->node(0).board->stats().airtime_seconds; }

    ac::Bytes get_data(std::uint32_t sender) const {
        return ff::FrameForge::pack(ff::GET_DATA, sender, {{"area", TALK}, {"msg_ids", ids_}});
    }
    // The frame as the broker link hands it in: every fragment from `sender`, marked as come
    // over the broker, under transport id `transport`.
    void from_broker(std::uint32_t sender, const ac::Bytes& frame, std::uint16_t transport) const {
        for (const auto& frag : ff::FrameForge(200).fragment_payload(transport, frame)) {
            ordered_json packet = {{"from", sender}, {"to", hub_}, {"viaMqtt", true}};
            packet["decoded"]["payload"] = ordered_json::binary(std::vector<std::uint8_t>(frag.begin(), frag.end()));
            ac::dispatch_received_frame(packet, nullptr);
        }
    }
    // Waits until `n` requests are handled or dropped from a full queue, at most `at_most`.
    void wait_handled(std::uint64_t n, std::chrono::seconds at_most) const {
        const auto until = std::chrono::steady_clock::now() + at_most;
        while (desk_->radio_handled() + desk_->radio_dropped() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    std::optional<vesk::testkit::ScratchHome> home_;
    std::unique_ptr<Mesh> mesh_;
    std::unique_ptr<EchoDesk> desk_;
    std::uint32_t hub_ = 0;
    std::vector<std::string> ids_;
};

// The pool that every requester not heard on the air shares, in seconds of air (the default
// budget's part), and a margin of one fragment's air for the last answer's estimate.
constexpr double kBudget = 180.0;
constexpr double kUnheardPool = kBudget * 0.1;
constexpr double kOneFragment = 2.2;

// Data requests for 25 stored messages of some 1,200 bytes each (an answer of the radio's
// whole bound, 48 fragments) from senders nobody heard on the air, brought by the broker:
// nothing acknowledges an addressed answer to them, and the board would retransmit each of
// its fragments. While the broker leg is up every answer goes to the broker alone, where it
// was asked for, and the hub's board spends nothing on them. With the leg down (it went down
// after the request came), whether under one invented id or a fresh one for each request,
// they get answers of the strangers' small pool of air together, and no more.
TEST_F(HubAir, StrangersOnTheBrokerSpendOnlyTheirSmallPoolOfTheHubsAir) {
    struct Case {
        const char* name;
        int requests;
        bool fresh_ids;
        bool broker_up;
    };
    const Case cases[] = {
        {"one invented id asking again and again, broker leg down", 4, false, false},
        {"a fresh invented id for every request, broker leg down", 12, true, false},
        {"a fresh invented id for every request, broker leg up", 12, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        build(2);
        ac::set_mqtt_leg_connected(c.broker_up);
        std::atomic<int> published{0};
        vesk::bus::Subscription tap(vesk::bus::Bus::global(), vesk::bus::topics::kFrameOutgoing,
                                    [&](const vesk::bus::Kwargs&) { published.fetch_add(1); });
        const double before = hub_air();
        for (int i = 0; i < c.requests; ++i) {
            const std::uint32_t sender = 0xDEAD0000u + static_cast<std::uint32_t>(c.fresh_ids ? i : 0);
            from_broker(sender, get_data(sender), static_cast<std::uint16_t>(100 + i));
        }
        wait_handled(static_cast<std::uint64_t>(c.requests), std::chrono::seconds(20));
        const double spent = hub_air() - before;
        std::printf("%s: %d requests, hub air %.1f s, %d fragments to the broker\n", c.name, c.requests, spent,
                    published.load());
        EXPECT_EQ(desk_->radio_handled() + desk_->radio_dropped(), static_cast<std::uint64_t>(c.requests));
        if (c.broker_up) {
            // Every request answered, whole, through the broker; not a fragment on the air.
            EXPECT_EQ(desk_->radio_broker_answers(), static_cast<std::uint64_t>(c.requests));
            EXPECT_EQ(desk_->radio_answers(ff::RESP_DATA).count, static_cast<std::uint64_t>(c.requests));
            EXPECT_GE(published.load(), c.requests * 40);
            EXPECT_LT(spent, kOneFragment);
        } else {
            EXPECT_EQ(desk_->radio_broker_answers(), 0u);
            EXPECT_LE(spent, kUnheardPool + kOneFragment);
            // The strangers are answered, from their pool: not a request is lost unanswered
            // before the pool is spent.
            EXPECT_GE(desk_->radio_answers(ff::RESP_DATA).count, 1u);
        }
        desk_->stop_radio();
        desk_.reset();
        mesh_.reset();
        ac::AirCarrierTestPeer::reset_process_state();
    }
}

// Three boards on the air ask for data without pause, each asking again as soon as its
// request is delivered. Each requester has a share of the hub's budget and all of them
// together no more than the budget: the hub's board spends at most the budget (180 s of air
// an hour, half of an EU868 board's duty cycle) on answering them. An honest client that asks
// for an offer meanwhile is answered.
TEST_F(HubAir, ThreeBoardsAskingWithoutPauseStayWithinTheHubsBudgetAndAnHonestClientIsAnswered) {
    build(5);
    const double before = hub_air();
    std::vector<std::thread> askers;
    std::atomic<int> asked{0};
    for (int b = 1; b <= 3; ++b) {
        askers.emplace_back([&, b] {
            ac::AirCarrier board(mesh_->node(b).client, ac::CarrierOptions{.timing = vesk::test::quick_rounds()});
            for (int i = 0; i < 8; ++i) {
                board.send_frame(get_data(mesh_->node(b).num()), hub_);
                ++asked;
            }
        });
    }
    ac::AirCarrier honest(mesh_->node(4).client, ac::CarrierOptions{.timing = vesk::test::quick_rounds()});
    FrameSink sink;
    honest.subscribe([&sink](std::uint32_t s, const ac::Bytes& f, bool v) { sink.add(s, f, v); });
    while (asked.load() < 6) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(honest.send_frame(
        ff::FrameForge::pack(ff::SYNC_REQ, mesh_->node(4).num(), {{"area", TALK}, {"since_id", ""}}), hub_));
    bool offered = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!offered && std::chrono::steady_clock::now() < until) {
        for (const auto& g : sink.all())
            if (g.sender == hub_ && ff::FrameForge::unpack(g.frame).packet_type == ff::SYNC_OFFER) offered = true;
        if (!offered) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto& t : askers) t.join();
    wait_handled(3 * 8 + 1, std::chrono::seconds(30));
    const double spent = hub_air() - before;
    std::printf(
        "three boards, 24 data requests: hub air %.1f s (answers by the hub's account %.1f s), %llu answers, "
        "%llu deferred\n",
        spent, desk_->radio_air_spent(), static_cast<unsigned long long>(desk_->radio_answers(ff::RESP_DATA).count),
        static_cast<unsigned long long>(desk_->radio_withheld()));
    EXPECT_TRUE(offered);
    // The answers by the hub's own account (the air the carrier reports, retransmissions
    // counted) keep within the budget; the board's air besides holds its acknowledgements of
    // the requests' fragments and retransmissions of fragments acknowledged late, a part of
    // what it spends on answers.
    EXPECT_LE(desk_->radio_air_spent(), kBudget);
    EXPECT_LE(spent, kBudget * 1.2);
}

// A requester on the air past its share of air still gets its offer and its area list: only
// a data answer is shortened or deferred.
TEST_F(HubAir, PastItsShareAnOfferAndAnAreaListStillGo) {
    build(2);
    ac::AirCarrier client(mesh_->node(1).client, ac::CarrierOptions{.timing = vesk::test::quick_rounds()});
    FrameSink sink;
    client.subscribe([&sink](std::uint32_t s, const ac::Bytes& f, bool v) { sink.add(s, f, v); });
    const std::uint32_t me = mesh_->node(1).num();
    std::uint64_t handled = 0;
    for (int i = 0; i < 4 && desk_->radio_withheld() == 0; ++i) {
        ASSERT_TRUE(client.send_frame(get_data(me), hub_));
        wait_handled(++handled, std::chrono::seconds(20));
    }
    ASSERT_GE(desk_->radio_withheld(), 1u);  // the share is spent
    const auto count_of = [&](int type) {
        int n = 0;
        for (const auto& g : sink.all())
            if (g.sender == hub_ && ff::FrameForge::unpack(g.frame).packet_type == type) ++n;
        return n;
    };
    ASSERT_TRUE(client.send_frame(ff::FrameForge::pack(ff::SYNC_REQ, me, {{"area", TALK}, {"since_id", ""}}), hub_));
    ASSERT_TRUE(client.send_frame(ff::FrameForge::pack(ff::REQ_AREA_LIST, me, ordered_json::object()), hub_));
    wait_handled(handled + 2, std::chrono::seconds(20));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((count_of(ff::SYNC_OFFER) < 1 || count_of(ff::RESP_AREA_LIST) < 1) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(count_of(ff::SYNC_OFFER), 1);
    EXPECT_EQ(count_of(ff::RESP_AREA_LIST), 1);
}

}  // namespace
