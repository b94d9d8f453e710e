/*
 * Checks the settings table, the typed getters that read a configuration map through it, and the
 * snapshot a HeldSettings keeps while config.json changes. The table tests need no files: they
 * compare rows and getter answers with expected values. The HeldSettings tests run in a temporary
 * home, where ConfigManager writes config.json, raises the settings generation and sends a notice
 * on the global bus. They read a setting before and after each save, hand edit, stale notice or
 * failed save, so the order of save, construction and reading matters in each of them.
 */
#include "core/settings_table.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "core/config.h"
#include "platform/bus/bus.h"
#include "platform/bus/topics.h"
#include "temp_home.h"

namespace {

using nlohmann::ordered_json;
using vesk::config::ConfigManager;
using vesk::config::HeldSettings;
namespace settings = vesk::config::settings;
namespace cfgns = vesk::config;

// The keys config.json may hold: the program's documented keys, then the ones that only their
// owners read (the serial port, the probe's resolvers, the swarm's hosts, the DHT road).
const std::vector<std::string> kKnownKeys = {
    "language",
    "terms_accepted",
    "tree_mode",
    "theme",
    "first_name",
    "last_name",
    "taglines",
    "replication_period",
    "echo_regions",
    "hidden_areas",
    "hub_hide_cached_areas",
    "country",
    "firmware",
    "log_level",
    "mock_mode",
    "mock_role",
    "mock_has_internet",
    "device",
    "connection_type",
    "ble_address",
    "tcp_host",
    "radio_mtu_bytes",
    "radio_fragment_pacing",
    "radio_sequential_window_enabled",
    "radio_batch_sync_enabled",
    "radio_watchdog_enabled",
    "new_mail_announce_enabled",
    "internet_sync_enabled",
    "internet_direct_relay_enabled",
    "near_scout_enabled",
    "gateway_lease_enabled",
    "broker_span_enabled",
    "mqtt_keepalive_seconds",
    "mqtt_channel_filter_enabled",
    "mqtt_direct_channel_bridge_enabled",
    "mqtt_outgoing_publish_pace_seconds",
    "serial_port",
    "internet_probe_resolvers",
    "dht_bootstrap_nodes",
    "stun_servers",
    "internet_direct_dht_enabled",
};

// The set comparison works in both directions: a key missing from the table fails, and so does a
// table key that kKnownKeys lacks. A new setting therefore needs a row in the table and an entry
// in that list.
TEST(SettingsTable, HoldsEveryKeyOnceAndNothingElse) {
    std::set<std::string> seen;
    for (const cfgns::SettingRow& row : cfgns::settings_table()) {
        EXPECT_TRUE(seen.insert(std::string(row.key)).second) << row.key << " is in the table twice";
        // Addresses are compared, not contents: the lookup must answer the row inside the table
        // itself, so settings_table() has to hand out the same storage on each call.
        EXPECT_EQ(cfgns::find_setting(row.key), &row) << row.key;
    }
    EXPECT_EQ(seen, std::set<std::string>(kKnownKeys.begin(), kKnownKeys.end()));
    EXPECT_EQ(cfgns::find_setting("no_such_key"), nullptr);
}

// A sample of rows with at least one of each kind. Changing a default or the moment a change takes
// effect in one of these rows means changing it here too.
TEST(SettingsTable, RowsGiveKindDefaultAndWhenAChangeActs) {
    struct Case {
        const char* key;
        cfgns::SettingKind kind;
        ordered_json fallback;
        cfgns::Applies applies;
    };
    using K = cfgns::SettingKind;
    using A = cfgns::Applies;
    const Case cases[] = {
        {"tree_mode", K::switch_, true, A::live},
        {"log_level", K::text, "WARNING", A::next_start},
        {"replication_period", K::text, "week", A::live},
        {"hub_hide_cached_areas", K::switch_, true, A::live},
        {"radio_mtu_bytes", K::integer, 200, A::next_start},
        {"radio_fragment_pacing", K::text, "auto", A::live},
        {"radio_watchdog_enabled", K::switch_, false, A::live},
        {"broker_span_enabled", K::switch_, true, A::next_start},
        {"mqtt_keepalive_seconds", K::integer, 60, A::next_start},
        {"mqtt_channel_filter_enabled", K::switch_, false, A::live},
        {"mqtt_direct_channel_bridge_enabled", K::switch_, true, A::live},
        {"mqtt_outgoing_publish_pace_seconds", K::number, 0.2, A::live},
        {"taglines", K::list, ordered_json::array(), A::live},
        {"mock_role", K::text, "CLIENT", A::next_start},
        {"device", K::text, "0xDEV_NODE", A::next_start},
    };
    for (const Case& c : cases) {
        const cfgns::SettingRow* row = cfgns::find_setting(c.key);
        // The row is dereferenced below, so a missing key has to end the test here instead of only
        // being recorded.
        ASSERT_NE(row, nullptr) << c.key;
        EXPECT_EQ(row->kind, c.kind) << c.key;
        // JSON numbers compare by value across integer and float, so 60 would equal 60.0 here; the
        // kind is what tells the two apart, and it has its own check.
        EXPECT_EQ(row->fallback, c.fallback) << c.key;
        EXPECT_EQ(row->applies, c.applies) << c.key;
    }
}

// What a getter answers for a stored value: the default when the key is missing or of
// another kind (a switch takes any value by its truth), else the value.
TEST(SettingsTable, GettersFallBackToTheDefault) {
    using Answer = std::variant<bool, std::int64_t, double, std::string, std::vector<std::string>>;
    // Pairs a key with a getter whose setting type is erased, so that switches, integers, numbers,
    // texts and lists fit in one list of cases.
    struct Reader {
        const char* key;
        std::function<Answer(const ordered_json&)> fn;
    };
    struct Case {
        const char* what;
        std::optional<ordered_json> stored;  // nothing: the key is missing
        Reader read;
        Answer expected;
    };
    // One wrapper for each setting type, because the overload of get is chosen by that type. The
    // setting is captured by copy, so the stored function does not depend on the reference
    // parameter.
    const auto sw = [](const cfgns::SwitchSetting& s) {
        return Reader{s.key, [s](const ordered_json& c) -> Answer { return cfgns::get(c, s); }};
    };
    const auto in = [](const cfgns::IntegerSetting& s) {
        return Reader{s.key, [s](const ordered_json& c) -> Answer { return cfgns::get(c, s); }};
    };
    const auto nu = [](const cfgns::NumberSetting& s) {
        return Reader{s.key, [s](const ordered_json& c) -> Answer { return cfgns::get(c, s); }};
    };
    const auto tx = [](const cfgns::TextSetting& s) {
        return Reader{s.key, [s](const ordered_json& c) -> Answer { return cfgns::get(c, s); }};
    };
    const auto li = [](const cfgns::ListSetting& s) {
        return Reader{s.key, [s](const ordered_json& c) -> Answer { return cfgns::get(c, s); }};
    };
    using Texts = std::vector<std::string>;
    // The values false, 0 and empty text are tried on a switch that is on by default, and "yes" on
    // one that is off, so the answer cannot be mistaken for the default. Numbers are stricter:
    // 120.5 for an integer setting gives 200, not 120, while the integer 2 for a number setting
    // widens to 2.0. One wrong element discards a whole list: "a" and 1 give an empty list, not
    // "a" alone.
    const std::vector<Case> cases = {
        {"switch missing", std::nullopt, sw(settings::MQTT_DIRECT_CHANNEL_BRIDGE_ENABLED), true},
        {"switch false", false, sw(settings::MQTT_DIRECT_CHANNEL_BRIDGE_ENABLED), false},
        {"switch 0 is off", 0, sw(settings::MQTT_DIRECT_CHANNEL_BRIDGE_ENABLED), false},
        {"switch empty text is off", "", sw(settings::MQTT_DIRECT_CHANNEL_BRIDGE_ENABLED), false},
        {"switch missing", std::nullopt, sw(settings::MQTT_CHANNEL_FILTER_ENABLED), false},
        {"switch \"yes\" is on", "yes", sw(settings::MQTT_CHANNEL_FILTER_ENABLED), true},
        {"switch null is off", nullptr, sw(settings::MQTT_CHANNEL_FILTER_ENABLED), false},
        {"integer missing", std::nullopt, in(settings::RADIO_MTU_BYTES), std::int64_t{200}},
        {"integer read", 120, in(settings::RADIO_MTU_BYTES), std::int64_t{120}},
        {"integer from a float", 120.5, in(settings::RADIO_MTU_BYTES), std::int64_t{200}},
        {"integer from a boolean", true, in(settings::RADIO_MTU_BYTES), std::int64_t{200}},
        {"number missing", std::nullopt, nu(settings::MQTT_OUTGOING_PUBLISH_PACE_SECONDS), 0.2},
        {"number read", 0.25, nu(settings::MQTT_OUTGOING_PUBLISH_PACE_SECONDS), 0.25},
        {"number from an integer", 2, nu(settings::MQTT_OUTGOING_PUBLISH_PACE_SECONDS), 2.0},
        {"number from a text", "1", nu(settings::MQTT_OUTGOING_PUBLISH_PACE_SECONDS), 0.2},
        {"text missing", std::nullopt, tx(settings::MOCK_ROLE), std::string("CLIENT")},
        {"text read", "ROUTER", tx(settings::MOCK_ROLE), std::string("ROUTER")},
        {"text from a number", 3, tx(settings::MOCK_ROLE), std::string("CLIENT")},
        {"list missing", std::nullopt, li(settings::TAGLINES), Texts{}},
        {"list read", ordered_json{"a", "b"}, li(settings::TAGLINES), Texts{"a", "b"}},
        {"list with a number", ordered_json{"a", 1}, li(settings::TAGLINES), Texts{}},
        {"list from a text", "a", li(settings::TAGLINES), Texts{}},
    };
    for (const Case& c : cases) {
        // The nested braces build an object with one unrelated key, so a missing setting is tested
        // against a real map and not an empty one. A flat pair such as "a", "b" in the cases above
        // becomes an array instead.
        ordered_json cfg = {{"other", 1}};
        if (c.stored) cfg[c.read.key] = *c.stored;
        // Variants are equal only when they hold the same alternative, so this checks the type of
        // the answer along with its value.
        EXPECT_EQ(c.read.fn(cfg), c.expected) << c.read.key << ": " << c.what;
    }
    // Not a map at all: every getter answers its default.
    EXPECT_TRUE(cfgns::get(ordered_json::array(), settings::TREE_MODE));
    // A default-constructed JSON value is null, a second shape that is not a map.
    EXPECT_EQ(cfgns::get(ordered_json(), settings::LOG_LEVEL), "WARNING");
}

// GoogleTest builds a new fixture for each test, so no test sees the config.json of another. The
// bus and the settings generation are shared by the whole process, which is why the tests below
// compare generations with a starting value and not with fixed numbers.
class HeldSettingsTest : public ::testing::Test {
protected:
    vesk::testing::TempHome home;
};

TEST_F(HeldSettingsTest, ASaveReachesTheSnapshotByItsNotice) {
    ConfigManager::save_config({{"mqtt_channel_filter_enabled", false}});
    HeldSettings held;
    EXPECT_FALSE(held.get(settings::MQTT_CHANNEL_FILTER_ENABLED));

    ConfigManager::save_config({{"mqtt_channel_filter_enabled", true}});
    EXPECT_TRUE(held.get(settings::MQTT_CHANNEL_FILTER_ENABLED));

    // The update changes the loaded map in place, and the stored 0 then reads as off by its truth,
    // as in the getter cases.
    ConfigManager::update([](ordered_json& cfg) { cfg["mqtt_channel_filter_enabled"] = 0; });
    EXPECT_FALSE(held.get(settings::MQTT_CHANNEL_FILTER_ENABLED));
}

// A hand edit of config.json beside the running program reaches the snapshot at its next
// reading, whichever way the editor writes the file; what cannot be used leaves it as it is.
TEST_F(HeldSettingsTest, AHandEditActsAtTheNextReading) {
    namespace fs = std::filesystem;
    const auto pace = [](const HeldSettings& h) { return h.get(settings::MQTT_OUTGOING_PUBLISH_PACE_SECONDS); };
    struct Case {
        const char* name;
        std::function<void(vesk::testing::TempHome&)> edit;
        double expected;
    };
    const Case cases[] = {
        {"written in place",
         [](auto& h) { h.write("config.json", R"({"mqtt_outgoing_publish_pace_seconds": 12.25})"); }, 12.25},
        {"a new file renamed over it",
         [](auto& h) {
             // The rename puts a different file under the same name, so a reader that kept the old
             // file open would miss this edit.
             h.write("config.json.new", R"({"mqtt_outgoing_publish_pace_seconds": 7})");
             fs::rename(h.path() / "config.json.new", h.path() / "config.json");
         },
         7.0},
        {"half an edit (not JSON): kept",
         [](auto& h) { h.write("config.json", R"({"mqtt_outgoing_publish_pace_seconds": )"); }, 0.5},
        {"not a map: kept", [](auto& h) { h.write("config.json", "[1, 2]"); }, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one home and each ends with 1 saved, so the starting value 0.5 has to be
        // written again before a new HeldSettings is made.
        ConfigManager::save_config({{"mqtt_outgoing_publish_pace_seconds", 0.5}});
        HeldSettings held;
        // Held across the edit and the later save, to show that new settings replace the snapshot
        // and do not alter one already handed out.
        const auto before = held.snapshot();
        ASSERT_EQ(pace(held), 0.5);
        c.edit(home);
        EXPECT_EQ(pace(held), c.expected);
        // The second reading finds no further change in the file and must repeat the answer, for a
        // kept value as well as for a new one.
        EXPECT_EQ(pace(held), c.expected) << "read again";
        // A save of the program still carries what it saved.
        ConfigManager::save_config({{"mqtt_outgoing_publish_pace_seconds", 1}});
        EXPECT_EQ(pace(held), 1.0);
        EXPECT_EQ(*before, (ordered_json{{"mqtt_outgoing_publish_pace_seconds", 0.5}}))
            << "a taken snapshot never changes";
    }
}

TEST_F(HeldSettingsTest, ANoticeOlderThanTheSnapshotIsIgnored) {
    ConfigManager::save_config({{"theme", "dark"}});
    HeldSettings held;
    const std::uint64_t now = cfgns::settings_generation();
    // The generation is unsigned: at 0, the now - 1 below would wrap to the largest value and the
    // notice would look newer than the snapshot.
    ASSERT_GT(now, 0u);
    // Published straight on the bus with no save behind it, so the file still says "dark" and the
    // generation stays where it was.
    vesk::bus::Bus::global().publish(vesk::bus::topics::kSettingsChanged,
                                     {{"settings", ordered_json{{"theme", "light"}}}, {"generation", now - 1}});
    EXPECT_EQ(held.get(settings::THEME), "dark");
    ConfigManager::save_config({{"theme", "light"}});
    EXPECT_EQ(held.get(settings::THEME), "light");
    // Exactly one step: the save counted, the hand-made notice did not.
    EXPECT_EQ(cfgns::settings_generation(), now + 1);
}

TEST_F(HeldSettingsTest, AFailedSaveSendsNoNotice) {
    ConfigManager::save_config({{"theme", "dark"}});
    HeldSettings held;
    const std::uint64_t now = cfgns::settings_generation();
    // An array is refused because the settings must be a map.
    EXPECT_THROW(ConfigManager::save_config(ordered_json::array()), std::invalid_argument);
    // What the callback throws reaches the caller unchanged, and the update counts as not made:
    // the generation and the held theme stay as they were.
    EXPECT_THROW(ConfigManager::update([](ordered_json&) { throw std::runtime_error("no"); }), std::runtime_error);
    EXPECT_EQ(cfgns::settings_generation(), now);
    EXPECT_EQ(held.get(settings::THEME), "dark");
}

}  // namespace
