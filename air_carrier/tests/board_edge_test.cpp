// The carrier at its board edge, with an in-process board: frame labels, the own-channel
// lookup, the guarded send (outgoing topic, stale interface, cool-down, bounded call), the
// broadcast road, one round's outcome rules and sequential windows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "air_carrier/air_carrier.h"
#include "air_carrier/tests/board_double.h"
#include "air_carrier/tests/test_support.h"
#include "frame_forge/deployment.h"
#include "frame_forge/frame_forge.h"
#include "platform/bus/bus.h"
#include "platform/bus/topics.h"
#include "platform/clock/clock.h"
#include "air_carrier/tests/test_peer.h"

namespace ac = vesk::air_carrier;
namespace ff = vesk::frame_forge;
using nlohmann::ordered_json;
using vesk::test::BoardDouble;

namespace {

ac::Bytes frame_of(ff::PacketType type, const ordered_json& payload, std::uint32_t sender = 0x1234) {
    return ff::FrameForge::pack(type, sender, payload);
}

// A frame whose body is plain JSON text (flags bit 0 clear), which readers accept.
ac::Bytes plain_frame(int type, const std::string& body) {
    ac::Bytes f = {0x54, 0x56, static_cast<std::uint8_t>(type), 0, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 3};
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

ac::Bytes filler_frame(std::size_t approx_bytes) {
    // Random-looking text compresses badly, so the frame is about as long as the text.
    std::string body;
    std::uint32_t x = 12345;
    while (body.size() < approx_bytes) {
        x = x * 1103515245u + 12345u;
        body.push_back(static_cast<char>('!' + (x >> 16) % 90));
    }
    return frame_of(ff::ECHO_MSG, {{"area", "EN.TALK"}, {"body", body}});
}

std::array<std::uint8_t, 32> test_psk() {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return k;
}

// Every fragment published on the outgoing-frame topic.
struct OutgoingTap {
    struct Item {
        ac::Bytes frag;
        std::optional<std::uint32_t> dest;
        bool has_on_ack;
        std::function<void()> on_ack;
    };
    OutgoingTap()
        : sub(vesk::bus::Bus::global(), vesk::bus::topics::kFrameOutgoing, [this](const vesk::bus::Kwargs& kw) {
              Item it;
              it.frag = kw.at<vesk::bus::Bytes>("frag");
              it.dest = kw.at<std::optional<std::uint32_t>>("dest");
              const auto* cb = kw.get_if<std::function<void()>>("on_ack");
              it.has_on_ack = cb != nullptr && *cb;
              if (it.has_on_ack) it.on_ack = *cb;
              std::lock_guard lock(mutex);
              items.push_back(std::move(it));
          }) {}
    std::vector<Item> snapshot() {
        std::lock_guard lock(mutex);
        return items;
    }
    std::mutex mutex;
    std::vector<Item> items;
    vesk::bus::Subscription sub;
};

class BoardEdgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ac::AirCarrierTestPeer::reset_process_state();
        ff::Deployment d = ff::Deployment::placeholders();
        d.channel_psk = test_psk();
        ff::use_deployment(d);
        timing.round_settle_timeout = 0.6;
        timing.round_quiet_exit = 0.2;
        timing.round_wait_step = 0.05;
        timing.retry_backoff_base = 0.01;
        timing.retry_backoff_max = 0.04;
        timing.send_data_hard_timeout = 0.3;
    }
    void TearDown() override {
        ac::AirCarrierTestPeer::reset_process_state();
        ff::reset_deployment();
    }

    // A carrier's options with the test's waits.
    ac::CarrierOptions opts(ac::CarrierOptions o = {}) const {
        o.timing = timing;
        return o;
    }

    vesk::test::TestHome home;
    ac::Timing timing;  // of every carrier the test makes
};

TEST_F(BoardEdgeTest, FrameLabelNamesTypeAndNonEmptyArea) {
    struct Case {
        ac::Bytes frame;
        std::string label;
    };
    const std::vector<Case> cases = {
        {frame_of(ff::SYNC_REQ, {{"area", "EN.TALK"}}), "SYNC_REQ area=EN.TALK"},
        {frame_of(ff::HUB_STATUS, {{"client_version", "Dev.0.12.01"}}), "HUB_STATUS"},
        {frame_of(ff::ECHO_MSG, {{"area", ""}}), "ECHO_MSG"},
        {frame_of(ff::ECHO_MSG, {{"area", nullptr}}), "ECHO_MSG"},
        {frame_of(ff::ECHO_MSG, {{"area", 0}}), "ECHO_MSG"},
        {frame_of(ff::ECHO_MSG, {{"area", 42}}), "ECHO_MSG area=42"},
        {plain_frame(ff::ACK, "[1,2]"), "ACK"},
        {plain_frame(ff::SYNC_REQ, "{\"area\":\"X.Y\"}"), "SYNC_REQ area=X.Y"},
        {plain_frame(5, "{}"), "?"},
        {ac::Bytes{1, 2, 3}, "?"},
        {ac::Bytes{}, "?"},
    };
    for (const auto& c : cases) EXPECT_EQ(ac::AirCarrier::_describe_frame(c.frame), c.label);
}

TEST_F(BoardEdgeTest, OwnChannelNeedsNameAndKeyAndAnswersTheBoardSlot) {
    auto board = std::make_shared<BoardDouble>();
    const auto psk = test_psk();
    const ac::Bytes own(psk.begin(), psk.end());
    ac::AirCarrier carrier(board, opts());
    EXPECT_EQ(carrier.mtu, 200);

    EXPECT_EQ(carrier._vesk_channel_index(), std::nullopt);  // no channel list yet

    board->set_channels({{0, "", {1}}, {1, "Meshtastic-VESK", {9, 9, 9}}, {3, "Meshtastic-VESK", own}});
    EXPECT_EQ(carrier._vesk_channel_index(), 3);

    board->set_channels({{5, "Meshtastic-VESK", own}, {0, "LongFast", {1}}});
    EXPECT_EQ(carrier._vesk_channel_index(), 5);

    board->set_channels({{2, "meshtastic-vesk", own}});
    EXPECT_EQ(carrier._vesk_channel_index(), std::nullopt);

    board->channels_fail = true;
    EXPECT_EQ(carrier._vesk_channel_index(), std::nullopt);

    ac::AirCarrier no_board(nullptr, opts());
    EXPECT_EQ(no_board._vesk_channel_index(), std::nullopt);
}

TEST_F(BoardEdgeTest, BroadcastPublishesThenHandsOverOnOwnChannelOnCallerThread) {
    auto board = std::make_shared<BoardDouble>();
    const auto psk = test_psk();
    board->set_channels({{2, "Meshtastic-VESK", ac::Bytes(psk.begin(), psk.end())}});
    OutgoingTap tap;
    ac::AirCarrier carrier(board, opts());
    const ac::Bytes frame = filler_frame(500);
    ASSERT_TRUE(carrier.send_frame(frame));

    const auto calls = board->calls();
    const auto published = tap.snapshot();
    ASSERT_GE(calls.size(), 3u);
    ASSERT_EQ(published.size(), calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].data, published[i].frag);
        EXPECT_EQ(std::get<std::string>(calls[i].args.destinationId.value), "^all");
        EXPECT_EQ(calls[i].args.portNum, 256);
        EXPECT_FALSE(calls[i].args.wantAck);
        EXPECT_EQ(calls[i].args.channelIndex, 2);
        EXPECT_EQ(calls[i].thread, std::this_thread::get_id());
        EXPECT_FALSE(published[i].dest.has_value());
        EXPECT_FALSE(published[i].has_on_ack);
        EXPECT_EQ(calls[i].data[2], i);  // fragment index
        EXPECT_EQ(calls[i].data[3], calls.size());
    }
    // The fragments join back to the frame.
    ff::FrameForge joiner(200);
    std::optional<ac::Bytes> joined;
    for (const auto& c : calls) joined = joiner.assemble_fragment(c.data);
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(*joined, frame);
}

TEST_F(BoardEdgeTest, BroadcastStopsAtTheFirstFailedFragmentAndCoolsTheBoardDown) {
    auto board = std::make_shared<BoardDouble>();
    std::atomic<int> n{0};
    board->on_send = [&](const BoardDouble::Call&) {
        if (++n == 2) throw std::runtime_error("link lost");
    };
    auto clock = std::make_shared<vesk::clock::ManualClock>(1000.0);
    ac::AirCarrier carrier(board, opts({.clock = clock}));
    vesk::test::LogWatch watch;
    EXPECT_FALSE(carrier.send_frame(filler_frame(500)));
    EXPECT_EQ(board->calls().size(), 2u);  // the third fragment never reaches the board
    const auto failed = watch.lines_with("log_radio_send_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("dest=^all error=link lost"), std::string::npos);
    EXPECT_TRUE(watch.lines_with("log_radio_frame_sent").empty());
    EXPECT_DOUBLE_EQ(ac::link_degraded_until(board), 1010.0);

    // 5 s later the board is still cooling down: published, refused, deadline kept.
    OutgoingTap tap;
    clock->set(1005.0);
    EXPECT_FALSE(carrier._safe_send_data({0, 1, 0, 1, 7}, ac::Destination{std::uint32_t{0xa97e2084}}, true));
    EXPECT_EQ(board->calls().size(), 2u);
    ASSERT_EQ(tap.snapshot().size(), 1u);
    EXPECT_EQ(tap.snapshot()[0].dest, 0xa97e2084u);
    EXPECT_EQ(watch.lines_with("log_radio_link_degraded_skip dest=0xa97e2084").size(), 1u);
    EXPECT_DOUBLE_EQ(ac::link_degraded_until(board), 1010.0);

    // Another board in the same process is not affected.
    auto other = std::make_shared<BoardDouble>();
    ac::AirCarrier other_carrier(other, opts());
    EXPECT_TRUE(other_carrier._safe_send_data({0, 1, 0, 1, 7}, ac::Destination{std::string("^all")}, false));

    // At exactly 10 s the send goes ahead.
    clock->set(1010.0);
    n = 10;
    EXPECT_TRUE(carrier._safe_send_data({0, 1, 0, 1, 7}, ac::Destination{std::string("^all")}, false));
}

TEST_F(BoardEdgeTest, StaleInterfaceIsPublishedButNeverTouched) {
    auto board = std::make_shared<BoardDouble>();
    OutgoingTap tap;
    ac::AirCarrier carrier(board, opts({.is_interface_current = [] { return false; }}));
    vesk::test::LogWatch watch;
    EXPECT_FALSE(carrier.send_frame(frame_of(ff::HUB_STATUS, {{"x", 1}})));
    EXPECT_TRUE(board->calls().empty());
    ASSERT_EQ(tap.snapshot().size(), 1u);
    EXPECT_FALSE(tap.snapshot()[0].dest.has_value());
    EXPECT_EQ(watch.lines_with("log_radio_stale_interface_skip dest=^all").size(), 1u);
    EXPECT_DOUBLE_EQ(ac::link_degraded_until(board), 0.0);
}

TEST_F(BoardEdgeTest, CarrierWithoutBoardPublishesAndFails) {
    OutgoingTap tap;
    ac::AirCarrier carrier(nullptr, opts());
    vesk::test::LogWatch watch;
    EXPECT_FALSE(carrier._safe_send_data({0, 1, 0, 1, 7}, ac::Destination{std::string("^all")}, false));
    EXPECT_EQ(tap.snapshot().size(), 1u);
    EXPECT_EQ(watch.lines_with("log_radio_send_failed dest=^all").size(), 1u);
}

TEST_F(BoardEdgeTest, InProcessBoardIsCalledDirectly) {
    auto board = std::make_shared<BoardDouble>();
    EXPECT_FALSE(ac::_needs_send_timeout(board.get()));
    EXPECT_FALSE(ac::_needs_send_timeout(nullptr));
}

TEST_F(BoardEdgeTest, BoundedCallReportsReturnErrorAndTimeout) {
    auto ok = ac::_call_with_timeout([] {}, 1.0);
    EXPECT_TRUE(ok.ok);
    auto err = ac::_call_with_timeout([] { throw std::runtime_error("boom"); }, 1.0);
    EXPECT_FALSE(err.ok);
    EXPECT_FALSE(err.timed_out);
    EXPECT_EQ(err.error, "boom");
    auto gate = std::make_shared<vesk::clock::Event>();
    auto slow = ac::_call_with_timeout([gate] { gate->wait(); }, 0.05);
    EXPECT_FALSE(slow.ok);
    EXPECT_TRUE(slow.timed_out);
    gate->set();
}

// A board that answers each addressed packet with the routing answers a test scripts.
struct ScriptedAnswers {
    // fragment index -> list of errorReason texts ("" for no routing part), delivered in order
    std::map<int, std::vector<std::string>> answers;
    std::vector<std::thread> threads;
    ~ScriptedAnswers() {
        for (auto& t : threads) t.join();
    }
    void attach(BoardDouble& board) {
        board.on_send = [this](const BoardDouble::Call& call) {
            const int index = call.data[2];
            auto it = answers.find(index);
            if (it == answers.end() || !call.args.onResponse) return;
            auto cb = call.args.onResponse;
            auto reasons = it->second;
            threads.emplace_back([cb, reasons] {
                for (const auto& r : reasons) {
                    ordered_json p = ordered_json::object();
                    if (r == "<none>") {
                        p = nullptr;
                    } else if (!r.empty()) {
                        p["decoded"]["routing"]["errorReason"] = r;
                    }
                    cb(p);
                }
            });
        };
    }
};

ac::PendingFragments fragments_of(int n) {
    ac::PendingFragments p;
    for (int i = 0; i < n; ++i)
        p.emplace_back(i, ac::Bytes{0, 1, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(n), 9});
    return p;
}

TEST_F(BoardEdgeTest, RoundOutcomeRules) {
    auto board = std::make_shared<BoardDouble>();
    ScriptedAnswers script;
    script.answers = {
        {0, {"NONE"}},                    // acknowledgement
        {1, {""}},                        // no routing part: acknowledgement
        {2, {"<none>"}},                  // no answer body at all: acknowledgement
        {3, {"NO_RESPONSE"}},             // refusal
        {4, {"NONE", "MAX_RETRANSMIT"}},  // delivered stays delivered
        {5, {"NO_ROUTE", "NONE"}},        // a later acknowledgement wins
    };
    script.attach(*board);
    ac::AirCarrier carrier(board, opts());
    vesk::test::LogWatch watch;
    const auto out = carrier._send_round(fragments_of(7), 0x42, "0x42", 7, false);
    const ac::RoundOutcomes expected = {{0, true}, {1, true}, {2, true}, {3, false}, {4, true}, {5, true}, {6, false}};
    EXPECT_EQ(out, expected);
    const auto no_ack = watch.lines_with("log_radio_fragment_no_ack");
    ASSERT_EQ(no_ack.size(), 1u);
    EXPECT_NE(no_ack[0].find("dest=0x42 indices=7 total=7 timeout=0.6"), std::string::npos) << no_ack[0];
    EXPECT_EQ(watch.lines_with("log_radio_fragment_nak index=4 total=7 dest=0x42 error=NO_RESPONSE").size(), 1u);
    for (const auto& c : board->calls()) {
        EXPECT_TRUE(c.args.wantAck);
        EXPECT_TRUE(c.args.onResponseAckPermitted);
        EXPECT_EQ(std::get<std::uint32_t>(c.args.destinationId.value), 0x42u);
    }
}

TEST_F(BoardEdgeTest, RoundOfRefusalsEndsAtTheLastRefusal) {
    auto board = std::make_shared<BoardDouble>();
    ScriptedAnswers script;
    script.answers = {{0, {"NO_ROUTE"}}, {1, {"NO_ROUTE"}}};
    script.attach(*board);
    timing.round_settle_timeout = 30.0;
    timing.round_quiet_exit = 10.0;
    ac::AirCarrier carrier(board, opts());
    vesk::test::LogWatch watch;
    const auto begin = std::chrono::steady_clock::now();
    const auto out = carrier._send_round(fragments_of(2), 9, "0x9", 2, true);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_EQ(out, (ac::RoundOutcomes{{0, false}, {1, false}}));
    EXPECT_TRUE(watch.lines_with("log_radio_fragment_no_ack").empty());
}

TEST_F(BoardEdgeTest, MqttAcknowledgementCountsOnlyWhenTrusted) {
    auto board = std::make_shared<BoardDouble>();
    board->fail_with = "board gone";  // every hand-over fails
    OutgoingTap tap;
    std::vector<std::thread> ackers;
    vesk::bus::Subscription broker(vesk::bus::Bus::global(), vesk::bus::topics::kFrameOutgoing,
                                   [&](const vesk::bus::Kwargs& kw) {
                                       if (const auto* cb = kw.get_if<std::function<void()>>("on_ack"))
                                           ackers.emplace_back(*cb);
                                   });
    {
        ac::AirCarrier carrier(board, opts());
        EXPECT_EQ(carrier._send_round(fragments_of(2), 7, "0x7", 2, true), (ac::RoundOutcomes{{0, true}, {1, true}}));
        for (auto& t : ackers) t.join();
        ackers.clear();
    }
    {
        auto other = std::make_shared<BoardDouble>();
        other->fail_with = "board gone";
        ac::AirCarrier carrier(other, opts());
        EXPECT_EQ(carrier._send_round(fragments_of(2), 7, "0x7", 2, false),
                  (ac::RoundOutcomes{{0, false}, {1, false}}));
        EXPECT_TRUE(ackers.empty());
    }
}

TEST_F(BoardEdgeTest, LateAnswerNeverChangesAFinishedRound) {
    auto board = std::make_shared<BoardDouble>();
    std::vector<ac::ResponseCallback> kept;
    board->on_send = [&](const BoardDouble::Call& c) { kept.push_back(c.args.onResponse); };
    ac::AirCarrier carrier(board, opts());
    const auto first = carrier._send_round(fragments_of(1), 3, "0x3", 1, false);
    EXPECT_EQ(first, (ac::RoundOutcomes{{0, false}}));
    ASSERT_EQ(kept.size(), 1u);
    kept[0](ordered_json::object());  // the answer of round one arrives now
    EXPECT_EQ(first, (ac::RoundOutcomes{{0, false}}));
    board->on_send = nullptr;
    EXPECT_EQ(carrier._send_round(fragments_of(1), 3, "0x3", 1, false), (ac::RoundOutcomes{{0, false}}));
}

TEST_F(BoardEdgeTest, SequentialWindowsRunInIndexOrderAndStopOnCancel) {
    auto board = std::make_shared<BoardDouble>();
    board->on_send = [&](const BoardDouble::Call& c) {
        auto cb = c.args.onResponse;
        std::thread([cb] { cb(ordered_json::object()); }).detach();
    };
    ac::PendingFragments shuffled;
    for (int i : {4, 0, 6, 2, 5, 1, 3}) shuffled.emplace_back(i, ac::Bytes{0, 1, static_cast<std::uint8_t>(i), 7, 1});

    ac::AirCarrier carrier(board, opts());
    auto out = carrier._send_round_sequential(shuffled, 1, "0x1", 7, true, false);
    EXPECT_EQ(out.size(), 7u);
    std::vector<int> order;
    for (const auto& c : board->calls()) order.push_back(c.data[2]);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));

    auto cancel = std::make_shared<vesk::clock::Event>();
    cancel->set();
    auto board2 = std::make_shared<BoardDouble>();
    ac::AirCarrier cancelled(board2, opts({.cancel_event = cancel}));
    EXPECT_TRUE(cancelled._send_round_sequential(shuffled, 1, "0x1", 7, true, false).empty());
    EXPECT_TRUE(board2->calls().empty());

    // Cancel set during the second window: that window completes, no third one runs.
    auto cancel3 = std::make_shared<vesk::clock::Event>();
    auto board3 = std::make_shared<BoardDouble>();
    std::atomic<int> sent{0};
    board3->on_send = [&](const BoardDouble::Call& c) {
        if (++sent == 4) cancel3->set();
        auto cb = c.args.onResponse;
        std::thread([cb] { cb(ordered_json::object()); }).detach();
    };
    ac::AirCarrier third(board3, opts({.cancel_event = cancel3}));
    const auto partial = third._send_round_sequential(shuffled, 1, "0x1", 7, true, false);
    EXPECT_EQ(partial, (ac::RoundOutcomes{{0, true}, {1, true}, {2, true}, {3, true}, {4, true}, {5, true}}));
}

TEST_F(BoardEdgeTest, EmptyDeliveryAndEmptyRound) {
    auto board = std::make_shared<BoardDouble>();
    ac::AirCarrier carrier(board, opts());
    EXPECT_FALSE(carrier._send_with_retry({}, 1, "0x1", 1, "ECHO_MSG"));
    EXPECT_TRUE(ac::channel_health_samples().empty());
    EXPECT_TRUE(carrier._send_round({}, 1, "0x1", 0).empty());
    EXPECT_TRUE(board->calls().empty());
}

TEST_F(BoardEdgeTest, SendLockHeldByTheCallerDoesNotBlockItsOwnBroadcast) {
    auto board = std::make_shared<BoardDouble>();
    ac::AirCarrier carrier(board, opts());
    ASSERT_TRUE(ac::_send_lock.acquire(1.0));
    EXPECT_TRUE(carrier.send_frame(frame_of(ff::CLIENT_HELLO, {{"x", 1}})));
    ac::_send_lock.release();
}

}  // namespace

// An addressed delivery whose frame is settled elsewhere (a request whose answer has come) sends
// no further round, however the acknowledgements went: after the round in which it is settled,
// or at once in a back-off. Without the event every refused round is followed by another.
TEST_F(BoardEdgeTest, SettledDeliverySendsNoFurtherRound) {
    auto board = std::make_shared<BoardDouble>();
    ScriptedAnswers script;
    script.answers = {{0, {"MAX_RETRANSMIT"}}};
    script.attach(*board);
    std::vector<ac::Bytes> frags;
    for (auto& [i, f] : fragments_of(1)) frags.push_back(f);

    {
        ac::AirCarrier carrier(board, opts());
        EXPECT_FALSE(carrier._send_with_retry(frags, 9, "0x9", 9, "SYNC_REQ"));
        EXPECT_EQ(board->calls().size(), static_cast<std::size_t>(ac::MAX_RETRY_ROUNDS));
    }
    const std::size_t before = board->calls().size();
    {
        auto settled = std::make_shared<vesk::clock::Event>();
        settled->set();
        ac::AirCarrier carrier(board, opts({.settled_event = settled}));
        vesk::test::LogWatch watch;
        EXPECT_TRUE(carrier._send_with_retry(frags, 9, "0x9", 9, "SYNC_REQ"));
        EXPECT_EQ(board->calls().size(), before + 1);
        EXPECT_EQ(watch.lines_with("log_radio_retry_answered").size(), 1u);
        EXPECT_TRUE(watch.lines_with("log_radio_retry_round").empty());
    }
    // Set during a long back-off: the pause ends within a wait step.
    timing.retry_backoff_base = 30.0;
    timing.retry_backoff_max = 30.0;
    const std::size_t mid = board->calls().size();
    auto settled = std::make_shared<vesk::clock::Event>();
    auto cancel = std::make_shared<vesk::clock::Event>();
    ac::AirCarrier carrier(board, opts({.cancel_event = cancel, .settled_event = settled}));
    std::thread answer([settled] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        settled->set();
    });
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(carrier._send_with_retry(frags, 9, "0x9", 9, "SYNC_REQ"));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_EQ(board->calls().size(), mid + 1);
    answer.join();
}
