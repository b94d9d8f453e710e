// Carriers on simulated boards, through the real board client over loopback TCP: broadcasts,
// addressed delivery in rounds (first-round success, losses, refusals, a vanished destination,
// cancel), pacing, channel health, two carriers on one board, failing handlers, and shutdown
// while a round waits.
#include <fstream>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "air_carrier/air_carrier.h"
#include "air_carrier/tests/test_support.h"
#include "frame_forge/frame_forge.h"
#include "tools/testkit/mesh.h"
#include "platform/bus/bus.h"
#include "platform/bus/topics.h"
#include "air_carrier/tests/test_peer.h"

namespace ac = vesk::air_carrier;
using nlohmann::ordered_json;
using vesk::test::frame_of_fragments;
using vesk::test::FrameSink;
using vesk::test::Mesh;

namespace {

using vesk::test::quick_air;
using vesk::test::quick_rounds;

class MeshTest : public ::testing::Test {
protected:
    void SetUp() override { ac::AirCarrierTestPeer::reset_process_state(); }
    void TearDown() override { ac::AirCarrierTestPeer::reset_process_state(); }
    // A carrier's options with the test's waits.
    ac::CarrierOptions opts(ac::CarrierOptions o = {}) const {
        o.timing = timing;
        return o;
    }
    void listen(ac::AirCarrier& carrier, FrameSink& sink) {
        carrier.subscribe([&sink](std::uint32_t s, const ac::Bytes& f, bool v) { sink.add(s, f, v); });
    }

    vesk::test::TestHome home;
    ac::Timing timing = quick_rounds();  // of every carrier the test makes
};

// A frame with no TTL left is for the sender's neighbours: it goes to the board with hop limit
// 0 and no board relays it. Any other frame keeps the board's hop limit and is relayed on to a
// node two hops away. Boards in a chain: 0 - 1 - 2 (the far board hears only the relay).
TEST_F(MeshTest, AFrameWithNoTtlLeftReachesTheNeighboursOnly) {
    namespace ff = vesk::frame_forge;
    struct Case {
        const char* name;
        std::optional<std::int64_t> ttl;
        bool relayed;
    };
    const Case cases[] = {
        {"presence beacon, TTL 0", 0, false},
        {"probe, the default TTL", std::nullopt, true},
        {"TTL 1", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> own{0}, relays{0};
        auto air = quick_air();
        air.on_transmission = [&](const vesk::meshsim::Transmission& t) {
            if (t.portnum == ac::PRIVATE_APP_PORTNUM) ++(t.relayed ? relays : own);
        };
        // The sink outlives the boards whose threads fill it: a late round may still be
        // delivered while the case ends.
        FrameSink near_sink;
        Mesh mesh(air, 3);
        mesh.sim().set_link_both(mesh.node(0).num(), mesh.node(2).num(), {.hears = false});
        ac::AirCarrier sender(mesh.node(0).client, opts());
        ac::AirCarrier near(mesh.node(1).client, opts());
        listen(near, near_sink);
        const ac::Bytes frame =
            ff::FrameForge::pack(ff::CLIENT_HELLO, mesh.node(0).num(), ordered_json{{"v", 1}}, std::nullopt, c.ttl);
        ASSERT_TRUE(sender.send_frame(frame, std::nullopt, true));
        EXPECT_GE(near_sink.wait_for(1).size(), 1u);  // a second round may bring a copy
        // The relays of the middle board (and the far one's, with hops left) come within the
        // contention windows of quick air; past them the air is quiet.
        for (int i = 0; i < 50 && relays.load() < (c.relayed ? 2 : 1); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            mesh.sim().sync();
        }
        // The sender's own transmissions: one, or a second round when its board's word on the
        // first comes after the quick rounds' settle time (a slow, instrumented build); what is
        // tested is whether any board relays it.
        EXPECT_GE(own.load(), 1);
        EXPECT_EQ(relays.load() > 0, c.relayed);
        near.unsubscribe();
    }
}

TEST_F(MeshTest, BroadcastOfOneAndOfManyFragmentsArrivesWhole) {
    Mesh mesh(quick_air());
    ac::AirCarrier sender(mesh.node(0).client, opts());
    ac::AirCarrier receiver(mesh.node(1).client, opts());
    FrameSink sink;
    listen(receiver, sink);

    const ac::Bytes one = frame_of_fragments(1, 3);
    const ac::Bytes many = frame_of_fragments(12, 4);
    vesk::test::LogWatch watch;
    EXPECT_TRUE(sender.send_frame(one));
    EXPECT_TRUE(sender.send_frame(many));
    const auto got = sink.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].sender, mesh.node(0).num());
    EXPECT_EQ(got[0].frame, one);
    EXPECT_EQ(got[1].frame, many);
    EXPECT_FALSE(got[1].via_mqtt);
    const auto sent = watch.lines_with("log_radio_frame_sent");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].find("dest=^all size=" + std::to_string(one.size()) + " frags=1"), std::string::npos) << sent[0];
    EXPECT_NE(sent[1].find("frags=12"), std::string::npos) << sent[1];
    EXPECT_EQ(watch.lines_with("log_radio_fragment_sent index=1 total=1 dest=^all").size(), 1u);
    // Broadcasts leave no health sample.
    EXPECT_TRUE(ac::channel_health_samples().empty());
    receiver.unsubscribe();
}

TEST_F(MeshTest, AddressedFrameAcknowledgedInTheFirstRound) {
    Mesh mesh(quick_air());
    ac::AirCarrier sender(mesh.node(0).client, opts());
    ac::AirCarrier receiver(mesh.node(1).client, opts());
    FrameSink sink;
    listen(receiver, sink);
    const ac::Bytes frame = frame_of_fragments(5, 7);
    vesk::test::LogWatch watch;
    EXPECT_TRUE(sender.send_frame(frame, mesh.node(1).num()));
    EXPECT_EQ(ac::channel_health_samples(), std::vector<bool>{true});
    EXPECT_TRUE(watch.lines_with("log_radio_retry_round").empty());
    EXPECT_EQ(watch.lines_with("log_radio_fragment_ack ").size(), 5u);
    const auto got = sink.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].frame, frame);
    receiver.unsubscribe();
}

TEST_F(MeshTest, LostFragmentsAreResentInLaterRoundsUntilDelivered) {
    auto air = quick_air();
    air.max_retransmissions = 0;  // every loss on the air is the carrier's to repair
    air.seed = 42;
    Mesh mesh(air);
    mesh.sim().set_link_both(mesh.node(0).num(), mesh.node(1).num(), vesk::meshsim::LinkSpec{.loss = 0.35});
    ac::AirCarrier sender(mesh.node(0).client, opts());
    ac::AirCarrier receiver(mesh.node(1).client, opts());
    FrameSink sink;
    listen(receiver, sink);
    const ac::Bytes frame = frame_of_fragments(10, 9);
    vesk::test::LogWatch watch;
    EXPECT_TRUE(sender.send_frame(frame, mesh.node(1).num()));
    EXPECT_EQ(ac::channel_health_samples(), std::vector<bool>{false});
    const auto rounds = watch.lines_with("log_radio_retry_round");
    ASSERT_GE(rounds.size(), 1u);
    EXPECT_NE(rounds[0].find("total=10 dest=" + ac::node_label(mesh.node(1).num())), std::string::npos) << rounds[0];
    EXPECT_NE(rounds[0].find("delay=0.015"), std::string::npos) << rounds[0];
    if (rounds.size() >= 2) EXPECT_NE(rounds[1].find("delay=0.03"), std::string::npos) << rounds[1];
    // The receiver has the frame, whole (a fragment heard twice is filed once).
    const auto got = sink.wait_for(1);
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got[0].frame, frame);
    receiver.unsubscribe();
}

TEST_F(MeshTest, RefusedRoundEndsAtOnceAndTheNextRoundDelivers) {
    Mesh mesh(quick_air());
    auto& board = *mesh.node(0).board;
    board.set_refusal(meshtastic::Routing::NO_CHANNEL);
    std::atomic<int> presence_checks{0};
    timing.round_settle_timeout = 20.0;  // a refused round must not wait this out
    timing.round_quiet_exit = 10.0;
    ac::AirCarrier sender(mesh.node(0).client, opts({.is_node_present = [&](std::uint32_t) {
                              ++presence_checks;
                              board.set_refusal(std::nullopt);  // the board takes packets again
                              return true;
                          }}));
    vesk::test::LogWatch watch;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(sender.send_frame(frame_of_fragments(3, 11), mesh.node(1).num()));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(8));
    EXPECT_EQ(presence_checks.load(), 1);
    EXPECT_EQ(watch.lines_with("log_radio_fragment_nak").size(), 3u);
    EXPECT_EQ(watch.lines_with("error=NO_CHANNEL").size(), 3u);
    EXPECT_EQ(watch.lines_with("log_radio_retry_round pending=3 total=3").size(), 1u);
    EXPECT_TRUE(watch.lines_with("log_radio_fragment_no_ack").empty());
    EXPECT_EQ(ac::channel_health_samples(), std::vector<bool>{false});
}

TEST_F(MeshTest, DestinationGoneEndsAfterOneRound) {
    Mesh mesh(quick_air());
    mesh.sim().set_link_both(mesh.node(0).num(), mesh.node(1).num(), vesk::meshsim::LinkSpec{.hears = false});
    std::vector<std::uint32_t> asked;
    ac::AirCarrier sender(mesh.node(0).client, opts({.is_node_present = [&](std::uint32_t n) {
                              asked.push_back(n);
                              return false;
                          }}));
    vesk::test::LogWatch watch;
    EXPECT_FALSE(sender.send_frame(frame_of_fragments(2, 13), mesh.node(1).num()));
    EXPECT_EQ(asked, std::vector<std::uint32_t>{mesh.node(1).num()});
    const auto gone = watch.lines_with("log_radio_retry_peer_gone");
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_NE(gone[0].find("dest=" + ac::node_label(mesh.node(1).num()) + " kind=ECHO_MSG area=EN.TALK"),
              std::string::npos)
        << gone[0];
    EXPECT_TRUE(watch.lines_with("log_radio_retry_round").empty());
    EXPECT_TRUE(watch.lines_with("log_radio_frame_sent").empty());
    EXPECT_EQ(ac::channel_health_samples(), std::vector<bool>{false});
}

TEST_F(MeshTest, CancelDuringBackOffEndsTheDeliveryAtOnce) {
    Mesh mesh(quick_air());
    mesh.sim().set_link_both(mesh.node(0).num(), mesh.node(1).num(), vesk::meshsim::LinkSpec{.hears = false});
    timing.retry_backoff_base = 30.0;  // the first pause would last 30 s
    timing.retry_backoff_max = 30.0;
    auto cancel = std::make_shared<vesk::clock::Event>();
    ac::AirCarrier sender(mesh.node(0).client, opts({.cancel_event = cancel}));
    vesk::test::LogWatch watch;
    auto result = std::async(std::launch::async,
                             [&] { return sender.send_frame(frame_of_fragments(2, 15), mesh.node(1).num()); });
    // Wait until the delivery sits in its back-off, then cancel.
    for (int i = 0; i < 400 && watch.lines_with("log_radio_retry_round").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    cancel->set();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(result.get());
    EXPECT_EQ(watch.lines_with("log_radio_retry_cancelled").size(), 1u);
    EXPECT_EQ(watch.lines_with("log_radio_retry_round").size(), 1u);
    EXPECT_EQ(ac::channel_health_samples(), std::vector<bool>{false});
}

// The order in which fragments went to the board and acknowledgements came back, read from
// the log (one logger, one queue: the order of the calls).
std::vector<std::string> hand_over_trace(vesk::test::LogWatch& watch) {
    std::vector<std::string> trace;
    for (const auto& l : watch.lines_with("log_radio_fragment_")) {
        auto pos = l.find("log_radio_fragment_");
        auto key_end = l.find(' ', pos);
        std::string key = l.substr(pos, key_end - pos);
        auto idx = l.find("index=");
        std::string index = l.substr(idx + 6, l.find(' ', idx) - idx - 6);
        if (key == "log_radio_fragment_sent") trace.push_back("S" + index);
        if (key == "log_radio_fragment_ack") trace.push_back("A" + index);
    }
    return trace;
}

TEST_F(MeshTest, PacingModesShapeTheHandOver) {
    auto air = quick_air();
    air.airtime = true;
    air.airtime_scale = 0.1;  // a fragment takes about 50 ms on the air
    Mesh mesh(air);
    ac::AirCarrier sender(mesh.node(0).client, opts());
    const ac::Bytes frame = frame_of_fragments(4, 17);

    struct Case {
        ordered_json settings;
        std::vector<std::string> trace;
    };
    const std::vector<Case> cases = {
        // one fragment at a time, each after the previous one settled
        {{{"radio_fragment_pacing", "sequential"}}, {"S1", "A1", "S2", "A2", "S3", "A3", "S4", "A4"}},
        // windows of three
        {{{"radio_fragment_pacing", "sequential"}, {"radio_sequential_window_enabled", true}},
         {"S1", "S2", "S3", "A1", "A2", "A3", "S4", "A4"}},
        // the whole round at once
        {{{"radio_fragment_pacing", "batch"}}, {"S1", "S2", "S3", "S4", "A1", "A2", "A3", "A4"}},
        // anything else behaves as batch
        {{{"radio_fragment_pacing", "bulk"}}, {"S1", "S2", "S3", "S4", "A1", "A2", "A3", "A4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.dump());
        home.settings(c.settings);
        vesk::test::LogWatch watch;
        ASSERT_TRUE(sender.send_frame(frame, mesh.node(1).num()));
        EXPECT_EQ(hand_over_trace(watch), c.trace);
    }
}

// A hand edit of config.json while the carrier runs (no save of the program, so no notice)
// shapes the next frame's hand-over as a save would.
TEST_F(MeshTest, AHandEditOfThePacingActsAtTheNextFrame) {
    auto air = quick_air();
    air.airtime = true;
    air.airtime_scale = 0.1;
    Mesh mesh(air);
    home.settings({{"radio_fragment_pacing", "batch"}});
    ac::AirCarrier sender(mesh.node(0).client, opts());
    const ac::Bytes frame = frame_of_fragments(3, 23);
    struct Case {
        const char* text;
        std::vector<std::string> trace;
    };
    const std::vector<Case> cases = {
        {R"({"radio_fragment_pacing": "sequential"})", {"S1", "A1", "S2", "A2", "S3", "A3"}},
        {R"({"radio_fragment_pacing": "batch"})", {"S1", "S2", "S3", "A1", "A2", "A3"}},
        {R"({"radio_fragment_pacing": "sequential", "radio_sequential_window_enabled": true})",
         {"S1", "S2", "S3", "A1", "A2", "A3"}},
        {R"({"radio_fragment_pacing": "sequential"})", {"S1", "A1", "S2", "A2", "S3", "A3"}},
        // half an edit: the pacing held stays
        {R"({"radio_fragment_pacing": )", {"S1", "A1", "S2", "A2", "S3", "A3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(home.dir() / "config.json") << c.text;
        vesk::test::LogWatch watch;
        ASSERT_TRUE(sender.send_frame(frame, mesh.node(1).num()));
        EXPECT_EQ(hand_over_trace(watch), c.trace);
    }
}

TEST_F(MeshTest, AutomaticPacingFollowsTheMqttLegAndTheDestination) {
    auto air = quick_air();
    air.airtime = true;
    air.airtime_scale = 0.1;
    Mesh mesh(air);
    std::optional<bool> last_heard_over_mqtt;
    std::vector<std::string> asked;
    ac::AirCarrier sender(mesh.node(0).client, opts({.proto_via_mqtt = [&](const std::string& id) {
                              asked.push_back(id);
                              return last_heard_over_mqtt;
                          }}));
    const ac::Bytes frame = frame_of_fragments(3, 19);
    const std::vector<std::string> sequential = {"S1", "A1", "S2", "A2", "S3", "A3"};
    const std::vector<std::string> batch = {"S1", "S2", "S3", "A1", "A2", "A3"};
    // Count the acknowledgement callbacks offered to the MQTT leg.
    std::atomic<int> offered_acks{0};
    vesk::bus::Subscription tap(vesk::bus::Bus::global(), vesk::bus::topics::kFrameOutgoing,
                                [&](const vesk::bus::Kwargs& kw) {
                                    if (kw.get_if<std::function<void()>>("on_ack") != nullptr) ++offered_acks;
                                });

    struct Case {
        bool leg_up;
        std::optional<bool> dest_via_mqtt;
        std::vector<std::string> trace;
        int offered;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {false, std::nullopt, sequential, 3, "log_radio_pacing_auto_lora"},
        {true, true, batch, 3, "log_radio_pacing_auto_mqtt"},
        {true, false, sequential, 0, "log_radio_pacing_auto_dest_lora_only"},
        {true, std::nullopt, batch, 3, "log_radio_pacing_auto_mqtt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.leg_up ? "leg up, " : "leg down, ") +
                     (c.dest_via_mqtt ? (*c.dest_via_mqtt ? "dest over mqtt" : "dest over radio") : "dest unknown"));
        ac::set_mqtt_leg_connected(c.leg_up);
        last_heard_over_mqtt = c.dest_via_mqtt;
        offered_acks = 0;
        vesk::test::LogWatch watch;
        ASSERT_TRUE(sender.send_frame(frame, mesh.node(1).num()));
        EXPECT_EQ(hand_over_trace(watch), c.trace);
        EXPECT_EQ(offered_acks.load(), c.offered);
        EXPECT_EQ(watch.lines_with("reason=" + c.reason).size(), 1u);
    }
    EXPECT_EQ(asked.size(), cases.size());
    EXPECT_EQ(asked[0], ac::node_label(mesh.node(1).num()));
    // A broadcast never asks.
    ASSERT_TRUE(sender.send_frame(frame));
    EXPECT_EQ(asked.size(), cases.size());
}

TEST_F(MeshTest, ChannelHealthFollowsASeriesOfDeliveries) {
    Mesh mesh(quick_air());
    bool present = true;
    ac::AirCarrier sender(mesh.node(0).client, opts({.is_node_present = [&](std::uint32_t) { return present; }}));
    const auto to = mesh.node(1).num();
    EXPECT_EQ(ac::get_channel_health(), "unknown");
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(sender.send_frame(frame_of_fragments(2, 20 + i), to));
    EXPECT_EQ(ac::get_channel_health(), "green");

    // The destination falls silent and is then gone: each delivery ends after one round.
    mesh.sim().set_link_both(mesh.node(0).num(), to, vesk::meshsim::LinkSpec{.hears = false});
    present = false;
    ASSERT_FALSE(sender.send_frame(frame_of_fragments(1, 30), to));
    ASSERT_FALSE(sender.send_frame(frame_of_fragments(1, 31), to));
    EXPECT_EQ(ac::get_channel_health(), "amber");  // 4 of 6
    for (int i = 0; i < 7; ++i) ASSERT_FALSE(sender.send_frame(frame_of_fragments(1, 40 + i), to));
    EXPECT_EQ(ac::get_channel_health(), "amber");  // 4 of 13
    ASSERT_FALSE(sender.send_frame(frame_of_fragments(1, 50), to));
    EXPECT_EQ(ac::get_channel_health(), "red");  // 4 of 14
    EXPECT_EQ(ac::channel_health_samples().size(), 14u);
}

TEST_F(MeshTest, TwoCarriersOnOneBoardNeverMixTheirFragments) {
    Mesh mesh(quick_air());
    ac::AirCarrier receiver(mesh.node(1).client, opts());
    FrameSink sink;
    listen(receiver, sink);
    // Fresh carriers, as the hub request client makes one per request.
    ac::AirCarrier first(mesh.node(0).client, opts());
    ac::AirCarrier second(mesh.node(0).client, opts());
    const ac::Bytes a = frame_of_fragments(6, 61);
    const ac::Bytes b = frame_of_fragments(6, 62);
    std::promise<void> go;
    auto gate = go.get_future().share();
    auto ra = std::async(std::launch::async, [&] {
        gate.wait();
        return first.send_frame(a, mesh.node(1).num());
    });
    auto rb = std::async(std::launch::async, [&] {
        gate.wait();
        return second.send_frame(b);
    });
    go.set_value();
    EXPECT_TRUE(ra.get());
    EXPECT_TRUE(rb.get());
    EXPECT_NE(first.last_transport_id(), 0);
    const auto got = sink.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    for (const auto& g : got) EXPECT_TRUE(g.frame == a || g.frame == b);
    EXPECT_NE(got[0].frame, got[1].frame);
    // The board's counter is shared: both carriers see the id the later frame went out under.
    EXPECT_EQ(first.last_transport_id(), second.last_transport_id());
    ac::AirCarrier other_board(mesh.node(1).client, opts());
    EXPECT_EQ(other_board.last_transport_id(), 0);
    receiver.unsubscribe();
}

TEST_F(MeshTest, ThrowingHandlerDoesNotStopTheBoardsDeliveries) {
    Mesh mesh(quick_air());
    ac::AirCarrier sender(mesh.node(0).client, opts());
    ac::AirCarrier receiver(mesh.node(1).client, opts());
    std::atomic<int> calls{0};
    FrameSink sink;
    receiver.subscribe([&](std::uint32_t s, const ac::Bytes& f) {
        if (++calls == 1) throw std::runtime_error("handler failed");
        sink.add(s, f, false);
    });
    const ac::Bytes second = frame_of_fragments(2, 72);
    EXPECT_TRUE(sender.send_frame(frame_of_fragments(2, 71), mesh.node(1).num()));
    EXPECT_TRUE(sender.send_frame(second, mesh.node(1).num()));
    const auto got = sink.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].frame, second);
    EXPECT_EQ(calls.load(), 2);
    receiver.unsubscribe();
}

TEST_F(MeshTest, ShutdownTakesTheSendLockWhileARoundWaits) {
    auto air = quick_air();
    air.ack_timeout = std::chrono::seconds(60);  // the board answers nothing for a long time
    air.max_retransmissions = 0;
    Mesh mesh(air);
    mesh.sim().set_link_both(mesh.node(0).num(), mesh.node(1).num(), vesk::meshsim::LinkSpec{.hears = false});
    timing.round_settle_timeout = 2.0;  // the round waits its full settle time
    timing.round_quiet_exit = 1.0;
    auto client = mesh.node(0).client;
    auto cancel = std::make_shared<vesk::clock::Event>();
    ac::AirCarrier sender(
        client, opts({.cancel_event = cancel, .is_interface_current = [client] { return !client->closed(); }}));
    EXPECT_TRUE(ac::_needs_send_timeout(client.get()));
    vesk::test::LogWatch watch;
    auto result = std::async(std::launch::async,
                             [&] { return sender.send_frame(frame_of_fragments(3, 81), mesh.node(1).num()); });
    for (int i = 0; i < 400 && watch.lines_with("log_radio_fragment_sent").size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(watch.lines_with("log_radio_fragment_sent").size(), 3u);

    // The shell's shutdown: cancel the running work, then close the board under the lock.
    cancel->set();
    ASSERT_TRUE(ac::_send_lock.acquire(3.0));  // the waiting round does not hold it
    client->close();
    ac::_send_lock.release();
    // The round goes on waiting for answers that will not come; at its settle time the cancel
    // ends the delivery.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(result.get());
    EXPECT_EQ(watch.lines_with("log_radio_retry_cancelled").size(), 1u);
    // Later sends on the closed board are refused without touching it.
    EXPECT_FALSE(sender.send_frame(frame_of_fragments(1, 82)));
    EXPECT_EQ(watch.lines_with("log_radio_stale_interface_skip").size(), 1u);
}

}  // namespace
