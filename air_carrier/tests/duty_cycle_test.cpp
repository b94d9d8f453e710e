// Carriers on simulated boards held to a duty cycle: a refused fragment rests the board instead
// of spending rounds, every fragment reaches the air once, frames that can wait are left out
// while the board rests or nears its limit, and the board's notice is read.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "air_carrier/air_carrier.h"
#include "air_carrier/tests/test_support.h"
#include "tools/testkit/mesh.h"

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
    }
    std::map<std::uint32_t, int> of(std::uint32_t board) {
        std::lock_guard lock(m_);
        return sent_[board];
    }

private:
    std::mutex m_;
    std::map<std::uint32_t, std::map<std::uint32_t, int>> sent_;
};

class DutyCycleTest : public ::testing::Test {
protected:
    void SetUp() override { ac::_reset_process_state_for_tests(); }
    void TearDown() override { ac::_reset_process_state_for_tests(); }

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
        ac::_reset_process_state_for_tests();
        Mesh mesh(air(c.board_duty_cycle));
        auto o = opts();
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
            EXPECT_GT(ac::duty_cycle_used_estimate(board, vesk::clock::system_clock()->now(), 60.0), 8.0);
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
