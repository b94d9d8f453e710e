// Carriers on simulated boards held to a duty cycle: a refused fragment rests the board instead
// of spending rounds, every fragment reaches the air once, frames that can wait are left out
// while the board rests or nears its limit, and the board's notice is read.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "air_carrier/air_carrier.h"
#include "meshtastic/portnums.pb.h"
#include "meshtastic/telemetry.pb.h"
#include "air_carrier/tests/test_support.h"
#include "tools/testkit/mesh.h"
#include "air_carrier/tests/test_peer.h"

namespace ac = vesk::air_carrier;
namespace meshsim = vesk::meshsim;
using vesk::test::frame_of_fragments;
using vesk::test::FrameSink;
using vesk::test::Mesh;

namespace {

constexpr double kScale = 0.01;  // real seconds per simulated second of air

// The own transmissions of data (not relays, not acknowledgements) per board and packet id.
class AirLog {
public:
    void add(const meshsim::Transmission& t) {
        if (t.relayed || t.acknowledgement || t.portnum != ac::PRIVATE_APP_PORTNUM) return;
        std::lock_guard lock(m_);
        ++sent_[t.board][t.packet_id];
        air_[t.board] += t.airtime_seconds;
    }
    void clear() {
        std::lock_guard lock(m_);
        sent_.clear();
        air_.clear();
    }
    std::map<std::uint32_t, int> of(std::uint32_t board) {
        std::lock_guard lock(m_);
        return sent_[board];
    }
    // Every copy's transmissions, each counted (the board's retransmissions too).
    int copies(std::uint32_t board) {
        std::lock_guard lock(m_);
        int n = 0;
        for (const auto& [id, times] : sent_[board]) n += times;
        return n;
    }
    // Unscaled LoRa seconds of those copies.
    double air(std::uint32_t board) {
        std::lock_guard lock(m_);
        return air_[board];
    }

private:
    std::mutex m_;
    std::map<std::uint32_t, std::map<std::uint32_t, int>> sent_;
    std::map<std::uint32_t, double> air_;
};

class DutyCycleTest : public ::testing::Test {
protected:
    void SetUp() override { ac::AirCarrierTestPeer::reset_process_state(); }
    void TearDown() override { ac::AirCarrierTestPeer::reset_process_state(); }

    // LongFast air scaled by kScale; the boards hold 1 % of a simulated minute (0.6 s of air,
    // less than one full fragment), when `duty_cycle` is on.
    meshsim::AirOptions air(bool duty_cycle) {
        auto a = vesk::test::quick_air();
        a.airtime = true;
        a.airtime_scale = kScale;
        a.ack_timeout = std::chrono::milliseconds(200);
        a.duty_cycle = duty_cycle;
        a.duty_cycle_percent = 1;
        a.duty_cycle_window = std::chrono::seconds(60);
        a.on_transmission = [this](const meshsim::Transmission& t) { log.add(t); };
        return a;
    }
    // The carrier's waits for that air: a board's minute is 0.6 s, its window likewise.
    ac::CarrierOptions opts(ac::CarrierOptions o = {}) const {
        o.timing = vesk::test::quick_rounds();
        o.timing.round_settle_timeout = 3.0;
        o.timing.duty_cycle_minute = 60 * kScale;
        o.timing.duty_cycle_window = 60 * kScale;
        o.timing.duty_cycle_rest_default = 9.0;  // far longer: only a board without a notice
        o.timing.duty_cycle_wait_max = 30.0;
        o.timing.airtime_scale = kScale;
        return o;
    }

    vesk::test::TestHome home;
    AirLog log;
};

TEST_F(DutyCycleTest, ARefusedDeliveryRestsAndSendsEveryFragmentOnce) {
    Mesh mesh(air(true));
    ac::AirCarrier sender(mesh.node(0).client, opts());
    ac::AirCarrier receiver(mesh.node(1).client, opts());
    FrameSink sink;
    receiver.subscribe([&sink](std::uint32_t s, const ac::Bytes& f, bool v) { sink.add(s, f, v); });
    const ac::Bytes frame = frame_of_fragments(5, 31);
    vesk::test::LogWatch watch;

    // Each fragment is 3 % of the board's minute: the board takes one, refuses the next until
    // the window has moved on, and so on.
    ASSERT_TRUE(sender.send_frame(frame, mesh.node(1).num()));
    const auto got = sink.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].frame, frame);

    EXPECT_GE(mesh.node(0).board->stats().duty_cycle_refusals, 1u);
    // Each rest lasts the minute the board's notice names (0.6 s here): with the default of 9 s
    // the rests would outlast the delivery's 30 s of waiting, and the send above would fail.
    EXPECT_GE(watch.lines_with("log_radio_duty_cycle_rest").size(), 1u);
    EXPECT_TRUE(watch.lines_with("log_radio_retry_giveup").empty());
    // No fragment went on the air twice: the refused ones never left the board.
    const auto sent = log.of(mesh.node(0).num());
    EXPECT_EQ(sent.size(), 5u);
    for (const auto& [id, times] : sent) EXPECT_EQ(times, 1) << id;
    // The rounds of the refusals were not counted: far fewer than one per refusal.
    EXPECT_LE(watch.lines_with("log_radio_retry_round").size(), 1u);
    receiver.unsubscribe();
}

TEST_F(DutyCycleTest, FramesThatCanWaitAreLeftOutWhileTheBoardRestsOrNearsItsLimit) {
    struct Case {
        const char* name;
        bool board_duty_cycle;  // the board refuses past 1 %; else only the carrier's estimate
        const char* log_key;
    };
    const Case cases[] = {
        {"resting after a refusal", true, "log_radio_duty_cycle_skip"},
        {"near the region's limit by the carrier's estimate", false, "log_radio_duty_cycle_reserve"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ac::AirCarrierTestPeer::reset_process_state();
        Mesh mesh(air(c.board_duty_cycle));
        auto o = opts();
        // The rest a notice names lasts its minutes at 5 s each: far longer than the steps
        // below take however busy the machine is (at the board's 0.6 s it could end before
        // the frame that can wait is handed over, which then goes).
        if (c.board_duty_cycle) o.timing.duty_cycle_minute = 5.0;
        if (!c.board_duty_cycle) {
            // The estimate as on real air over a minute of the carrier's clock: four full
            // fragments (7.6 s) are past 80 % of the region's 10 % (EU868).
            o.timing.airtime_scale = 1.0;
            o.timing.duty_cycle_window = 60.0;
        }
        ac::AirCarrier sender(mesh.node(0).client, o);
        const auto board = mesh.node(0).client;
        if (c.board_duty_cycle) {
            // The board takes a broadcast and, once it is on the air, refuses the next: the
            // refusal rests it.
            ASSERT_TRUE(sender.send_frame(frame_of_fragments(1, 39), std::nullopt));
            for (int i = 0; i < 200 && mesh.node(0).board->duty_cycle_used_percent() <= 1.0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_TRUE(sender.send_frame(frame_of_fragments(1, 40), std::nullopt));
            for (int i = 0; i < 200 && ac::duty_cycle_resting_until(board) == 0.0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_GT(ac::duty_cycle_resting_until(board), 0.0);
            EXPECT_TRUE(ac::radio_resting_until().has_value());
        } else {
            ASSERT_TRUE(sender.send_frame(frame_of_fragments(4, 41), mesh.node(1).num()));
            EXPECT_GT(ac::duty_cycle_used_estimate(board, vesk::clock::system_clock()->now(), o.timing), 8.0);
        }
        vesk::test::LogWatch watch;
        const auto before = log.of(mesh.node(0).num()).size();
        EXPECT_FALSE(sender.send_frame(frame_of_fragments(1, 42), std::nullopt, /*can_wait=*/true));
        EXPECT_EQ(watch.lines_with(c.log_key).size(), 1u);
        EXPECT_EQ(log.of(mesh.node(0).num()).size(), before);  // nothing went on the air
        // A frame that cannot wait still goes, after the rest if there is one.
        EXPECT_TRUE(sender.send_frame(frame_of_fragments(1, 43), std::nullopt));
        mesh.sim().sync();
        for (int i = 0; i < 100 && log.of(mesh.node(0).num()).size() == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(log.of(mesh.node(0).num()).size(), before + 1);
    }
}

// The board's own report of its air (air_util_tx) against the carrier's rule for frames that
// can wait, on boards of EU868 (10 %: the reserve is 8 %) that do not refuse themselves. The
// window is 600 s of simulated air (6 s of real time), a report comes every 10 s (0.1 s) and
// counts for 1.5 s. A full fragment is some 0.3 % of the window.
TEST_F(DutyCycleTest, TheBoardsOwnReportOfItsAirCountsWhileFresh) {
    struct Case {
        const char* name;
        bool board_reports;           // the board sends its telemetry (else only what is scripted)
        int relays;                   // the other board's broadcasts this board relays first
        std::optional<float> script;  // a report handed to the client, as the board would
        std::size_t handed_after;     // fragments the carrier hands over after it
        bool aged;                    // the scripted report is older than its age limit
        bool skipped;                 // the frame that can wait is left out
    };
    const Case cases[] = {
        {"relays reported past the reserve", true, 32, std::nullopt, 0, false, true},
        {"the same relays unreported: the carrier's own estimate alone", false, 32, std::nullopt, 0, false, false},
        {"a report under the reserve plus the fragments handed since", false, 0, 6.0f, 12, false, true},
        {"a report under the reserve alone", false, 0, 6.0f, 0, false, false},
        {"the same fragments without a report", false, 0, std::nullopt, 12, false, false},
        {"a fresh report past the reserve", false, 0, 9.5f, 0, false, true},
        {"the same report gone stale", false, 0, 9.5f, 0, true, false},
    };
    constexpr double kMaxAge = 1.5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ac::AirCarrierTestPeer::reset_process_state();
        log.clear();
        auto a = air(false);
        a.duty_cycle_window = std::chrono::seconds(600);
        a.telemetry_interval = std::chrono::seconds(c.board_reports ? 10 : 0);
        Mesh mesh(a);
        auto o = opts();
        o.timing.duty_cycle_window = 600 * kScale;
        o.timing.board_air_report_max_age = kMaxAge;
        ac::AirCarrier sender(mesh.node(0).client, o);
        auto* board = mesh.node(0).board;
        const auto& client = mesh.node(0).client;
        if (!c.board_reports) EXPECT_FALSE(client->air_util_report().has_value());

        for (int i = 0; i < c.relays; ++i)
            mesh.node(1).client->sendData(ac::Bytes(200, 0x5a), {.destinationId = ac::BROADCAST_DEST, .portNum = 1});
        if (c.relays > 0) {
            for (int i = 0; i < 500 && board->duty_cycle_used_percent() <= 8.5; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_GT(board->duty_cycle_used_percent(), 8.5);
            EXPECT_TRUE(log.of(mesh.node(0).num()).empty());  // the carrier handed over nothing
        }
        if (c.board_reports) {
            for (int i = 0; i < 500 && !(client->air_util_report() && client->air_util_report()->air_util_tx > 8.5);
                 ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_TRUE(client->air_util_report().has_value());
            EXPECT_GT(client->air_util_report()->air_util_tx, 8.5);
        }
        if (c.script) {
            meshtastic::Telemetry t;
            t.mutable_device_metrics()->set_air_util_tx(*c.script);
            meshtastic::FromRadio m;
            auto* p = m.mutable_packet();
            p->set_from(mesh.node(0).num());
            p->set_to(0xFFFFFFFFu);
            p->set_id(0x7e1e);
            p->mutable_decoded()->set_portnum(meshtastic::TELEMETRY_APP);
            p->mutable_decoded()->set_payload(t.SerializeAsString());
            board->send_to_client(m);
            for (int i = 0; i < 500 && !client->air_util_report(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_TRUE(client->air_util_report().has_value());
            EXPECT_FLOAT_EQ(client->air_util_report()->air_util_tx, *c.script);
        }
        if (c.handed_after > 0) {
            ASSERT_TRUE(sender.send_frame(frame_of_fragments(c.handed_after, 44), std::nullopt));
            for (int i = 0; i < 500 && log.of(mesh.node(0).num()).size() < c.handed_after; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_EQ(log.of(mesh.node(0).num()).size(), c.handed_after);
        }
        if (c.aged) std::this_thread::sleep_for(std::chrono::duration<double>(kMaxAge + 0.2));

        vesk::test::LogWatch watch;
        const auto before = log.of(mesh.node(0).num()).size();
        EXPECT_EQ(sender.send_frame(frame_of_fragments(1, 45), std::nullopt, /*can_wait=*/true), !c.skipped);
        EXPECT_EQ(watch.lines_with("log_radio_duty_cycle_reserve").size(), c.skipped ? 1u : 0u);
        // A frame addressed to a node still goes.
        EXPECT_TRUE(sender.send_frame(frame_of_fragments(1, 46), mesh.node(1).num()));
        mesh.sim().sync();
        for (int i = 0; i < 100 && log.of(mesh.node(0).num()).size() < before + (c.skipped ? 1 : 2); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(log.of(mesh.node(0).num()).size(), before + (c.skipped ? 1 : 2));
    }
}

// A send's own deadline bounds its waits for the board's rest, its rounds and its back-offs,
// and its report says what it spent of the board's air.
TEST_F(DutyCycleTest, ASendEndsAtItsDeadlineAndReportsItsAir) {
    struct Case {
        const char* name;
        bool addressed;
        bool absent_addressee;  // addressed to a node that never acknowledges
        double rest;            // seconds of rest started before the send (0: none)
        double deadline;        // seconds from the send's start
        bool sent;
        bool too_late;
    };
    const Case cases[] = {
        {"an addressed send during a rest that outlasts its deadline", true, false, 20.0, 0.4, false, true},
        {"a broadcast during a rest that outlasts its deadline", false, false, 20.0, 0.4, false, true},
        {"an addressed send during a rest that ends in time", true, false, 0.3, 20.0, true, false},
        {"a broadcast during a rest that ends in time", false, false, 0.3, 20.0, true, false},
        {"an addressed send that no acknowledgement answers", true, true, 0.0, 1.0, false, true},
        {"a broadcast with no rest", false, false, 0.0, 20.0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ac::AirCarrierTestPeer::reset_process_state();
        log.clear();
        Mesh mesh(air(false));
        auto o = opts();
        o.timing.board_retransmissions = mesh.sim().options().max_retransmissions;
        o.timing.duty_cycle_rest_default = c.rest;
        o.timing.duty_cycle_wait_max = 60.0;
        // Rounds far longer than the deadline: only the deadline ends the absent addressee's.
        o.timing.round_settle_timeout = 10.0;
        o.timing.round_quiet_exit = 10.0;
        ac::AirCarrier sender(mesh.node(0).client, o);
        const auto board = mesh.node(0).client;
        if (c.rest > 0) vesk::air_carrier::detail::start_duty_cycle_rest(board, o.clock, o.timing);

        const std::uint32_t to = c.absent_addressee ? 0xA1000077u : mesh.node(1).num();
        const auto before = ac::sends_too_late();
        ac::SendReport report;
        report.fragments_handed = 99;  // the call starts it afresh
        const double start = o.clock->now();
        const bool sent = sender.send_frame(frame_of_fragments(3, 50), c.addressed ? std::optional(to) : std::nullopt,
                                            false, start + c.deadline, &report);
        const double took = o.clock->now() - start;
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(report.too_late, c.too_late);
        EXPECT_EQ(ac::sends_too_late() - before, c.too_late ? 1u : 0u);
        EXPECT_FALSE(report.deferred);
        if (c.too_late) {
            EXPECT_LT(took, c.deadline + 1.0);  // the deadline and at most a step of a wait
        }
        if (c.rest > 0 && c.too_late) {
            EXPECT_EQ(report.fragments_handed, 0);
            EXPECT_EQ(report.air_seconds, 0.0);
        } else {
            EXPECT_EQ(report.fragments_handed, 3);
        }
        // The air reported is the air the board spent on the send's copies, its own
        // retransmissions of the unacknowledged ones counted.
        // (The board goes on retrying after the send returned: its copies are counted once
        // they stop, twice its acknowledgement time-out after the last.)
        int copies = -1;
        for (int i = 0; i < 20 && copies != log.copies(mesh.node(0).num()); ++i) {
            copies = log.copies(mesh.node(0).num());
            std::this_thread::sleep_for(2 * mesh.sim().options().ack_timeout);
        }
        if (c.absent_addressee) {
            EXPECT_EQ(copies, 3 * (1 + mesh.sim().options().max_retransmissions));
        }
        const double board_air = log.air(mesh.node(0).num()) * kScale;
        EXPECT_NEAR(report.air_seconds, board_air, 0.05 * board_air + 1e-9);
    }
}

TEST(DutyCycleNotice, TheMinutesOfTheBoardsNoticeAreRead) {
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"Duty cycle limit exceeded. You can send again in 3 mins", 3},
        {"Duty cycle limit exceeded. You can send again in 0 mins", 0},
        {"You can send again in 12345678 mins", 1440},  // bounded to a day
        {"Duty cycle limit exceeded. You can send again in  mins", std::nullopt},
        {"Channel utilisation is high", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, minutes] : cases) EXPECT_EQ(ac::duty_cycle_notice_minutes(text), minutes) << text;
}

}  // namespace
