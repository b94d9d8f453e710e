// Pacing choice and the channel-health light: process-wide policy of the carrier.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "air_carrier/air_carrier.h"
#include "air_carrier/tests/test_support.h"
#include "air_carrier/tests/test_peer.h"

namespace ac = vesk::air_carrier;
using nlohmann::ordered_json;

namespace {

// Checks how the carrier picks a pacing mode from the config, the MQTT leg state and the
// destination hint, and how it turns recent channel samples into a colour. The leg state, the last
// logged decision and the samples outlive a single call and belong to the process, not to a
// carrier object. The fixture therefore resets them before and after each test, so no test depends
// on what ran earlier. Each test then sets the state it needs before asking for a result.
class PacingTest : public ::testing::Test {
protected:
    void SetUp() override { ac::AirCarrierTestPeer::reset_process_state(); }
    void TearDown() override { ac::AirCarrierTestPeer::reset_process_state(); }
    vesk::test::TestHome home;
};

struct AutoCase {
    bool leg_up;
    ordered_json bridge;  // null: key absent
    std::optional<bool> dest_via_mqtt;
    std::string mode;
    std::string reason_key;
};

TEST_F(PacingTest, AutomaticChoiceFollowsTheDecisionTable) {
    // The rows show the precedence. A leg that is down gives sequential whatever else is set; with
    // the leg up, a bridge set to false does the same, even for a destination known to be on MQTT.
    // After that only a destination known to be off MQTT forces sequential. An absent bridge key
    // counts as enabled and an unknown destination as reachable, so {true, nullptr, nullopt} ends
    // in batch.
    const std::vector<AutoCase> cases = {
        {false, nullptr, std::nullopt, "sequential", "log_radio_pacing_auto_lora"},
        {false, true, true, "sequential", "log_radio_pacing_auto_lora"},
        {false, true, false, "sequential", "log_radio_pacing_auto_lora"},
        {true, false, true, "sequential", "log_radio_pacing_auto_lora"},
        {true, false, std::nullopt, "sequential", "log_radio_pacing_auto_lora"},
        {true, true, false, "sequential", "log_radio_pacing_auto_dest_lora_only"},
        {true, nullptr, false, "sequential", "log_radio_pacing_auto_dest_lora_only"},
        {true, true, true, "batch", "log_radio_pacing_auto_mqtt"},
        {true, nullptr, true, "batch", "log_radio_pacing_auto_mqtt"},
        {true, nullptr, std::nullopt, "batch", "log_radio_pacing_auto_mqtt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("leg=") + (c.leg_up ? "up" : "down") + " bridge=" + c.bridge.dump() +
                     " dest=" + (c.dest_via_mqtt ? (*c.dest_via_mqtt ? "mqtt" : "radio") : "unknown"));
        // Set for every row, since the flag keeps the value of the row before.
        ac::set_mqtt_leg_connected(c.leg_up);
        ordered_json cfg = ordered_json::object();
        // A null bridge leaves the key out instead of storing a JSON null, so these rows exercise
        // the default for a missing key.
        if (!c.bridge.is_null()) cfg["mqtt_direct_channel_bridge_enabled"] = c.bridge;
        // The window key is ignored by the automatic choice.
        cfg["radio_sequential_window_enabled"] = true;
        // The config holds no "radio_fragment_pacing", which is what selects the automatic choice.
        const ac::Pacing p = ac::_resolve_pacing(cfg, c.dest_via_mqtt);
        EXPECT_EQ(p.mode, c.mode);
        EXPECT_FALSE(p.window_enabled);
    }
}

TEST_F(PacingTest, StoredModesPassThroughWithTheirWindowFlag) {
    struct Case {
        ordered_json cfg;
        // JSON rather than a string, because a stored null has to come back as null.
        ordered_json mode;
        bool window;
    };
    // Stored values are neither validated nor normalised: "Auto" and "bulk" come back as written,
    // and a key present with null does not count as absent. The window flag is false when its key
    // is missing.
    const std::vector<Case> cases = {
        {{{"radio_fragment_pacing", "batch"}, {"radio_sequential_window_enabled", true}}, "batch", true},
        {{{"radio_fragment_pacing", "sequential"}}, "sequential", false},
        {{{"radio_fragment_pacing", "sequential"}, {"radio_sequential_window_enabled", true}}, "sequential", true},
        {{{"radio_fragment_pacing", "Auto"}}, "Auto", false},
        {{{"radio_fragment_pacing", "bulk"}}, "bulk", false},
        {{{"radio_fragment_pacing", nullptr}}, nullptr, false},
    };
    // With the leg up and the destination off MQTT, the automatic choice would be sequential
    // without a window, so the first row's batch with a window can only come from the stored
    // values.
    ac::set_mqtt_leg_connected(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cfg.dump());
        const ac::Pacing p = ac::_resolve_pacing(c.cfg, false);
        EXPECT_EQ(p.mode, c.mode);
        EXPECT_EQ(p.window_enabled, c.window);
    }
}

TEST_F(PacingTest, AutomaticDecisionIsLoggedOnlyWhenItChanges) {
    vesk::test::LogWatch watch;
    const ordered_json cfg = ordered_json::object();
    ac::set_mqtt_leg_connected(true);
    ac::_resolve_pacing(cfg, true);          // batch, mqtt
    ac::_resolve_pacing(cfg, true);          // same: no line
    ac::_resolve_pacing(cfg, false);         // flips
    ac::_resolve_pacing(cfg, false);         // same
    // Comparison is with the previous decision only: this result equals the first one, yet it is
    // logged again because sequential came between.
    ac::_resolve_pacing(cfg, std::nullopt);  // back to batch
    // A stored mode is never logged.
    ac::_resolve_pacing({{"radio_fragment_pacing", "batch"}}, false);
    const auto lines = watch.lines_with("log_radio_pacing_auto", "air_carrier");
    // Fatal on a mismatch, since the checks below index three lines.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("mode=batch reason=log_radio_pacing_auto_mqtt"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("mode=sequential_A reason=log_radio_pacing_auto_dest_lora_only"), std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find("mode=batch reason=log_radio_pacing_auto_mqtt"), std::string::npos) << lines[2];
}

TEST_F(PacingTest, ChannelHealthColoursByFirstRoundShare) {
    struct Case {
        int good;
        int total;
        const char* colour;
    };
    // The share decides, not the count: 14/20 = 0.70 and 7/10 are green, 13/20 = 0.65 and 6/20 =
    // 0.30 amber, 5/20 = 0.25 red. No samples give "unknown", while a single one is enough for a
    // colour.
    const std::vector<Case> cases = {
        {0, 0, "unknown"}, {14, 20, "green"}, {13, 20, "amber"}, {6, 20, "amber"}, {5, 20, "red"},
        {7, 10, "green"},  {3, 10, "amber"},  {0, 1, "red"},     {1, 1, "green"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.good) + "/" + std::to_string(c.total));
        // The fixture resets only once per test; without this, samples of earlier rows would count
        // towards this row's share.
        ac::AirCarrierTestPeer::reset_process_state();
        for (int i = 0; i < c.total; ++i) ac::_record_channel_health_sample(i < c.good);
        EXPECT_EQ(ac::get_channel_health(), c.colour);
    }
}

TEST_F(PacingTest, HealthRingKeepsTheLastTwentySamples) {
    for (int i = 0; i < 20; ++i) ac::_record_channel_health_sample(false);
    EXPECT_EQ(ac::get_channel_health(), "red");
    // Twenty good samples push out all twenty bad ones; the bad one after them displaces the
    // oldest good one, leaving 19 good and 1 bad.
    for (int i = 0; i < 20; ++i) ac::_record_channel_health_sample(true);
    ac::_record_channel_health_sample(false);
    const auto samples = ac::channel_health_samples();
    ASSERT_EQ(samples.size(), 20u);
    // The newest sample sits at the back.
    EXPECT_FALSE(samples.back());
    EXPECT_EQ(ac::get_channel_health(), "green");  // 19 of 20
}

}  // namespace
