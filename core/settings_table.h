// The table of settings: every key of config.json with its kind, its default and when a change
// takes effect, the typed getters that read a key by its table entry, and the settings a
// long-running service holds.
//
// Keys are named once, here (`settings::...`); owners use these entries and never spell a key
// as a literal. A getter answers the stored value when it is of the entry's kind and the
// entry's default otherwise (absent, or another kind):
//   switch   any stored value answers its truth (get_bool: false, 0, "", [], {} and null are
//            off, all else on), so a hand-edited 1 or "yes" turns a switch on;
//   integer  an integer (get_int: not a boolean, not a float);
//   number   an integer or a float (get_number);
//   text     a JSON text (get_string);
//   list     a list of texts (get_string_list); a few lists have readers of their own in
//            their owners (hidden areas, echo regions, host lists), which take the key here.
// Keys whose value is read by a rule of its own (the radio MTU, the fragment pacing, the
// keepalive, the replication period) take the key and the default from the table and keep
// their owner's reading of other kinds.
//
// When a change takes effect (`Applies`)
//   live        read at each decision: a save through the program (a settings screen, F8,
//               the device link's write-back) acts at once. The broker link and the radio
//               carrier read these from the settings they hold (`HeldSettings`): a snapshot
//               taken when they start, replaced by the change notice of every save and read
//               anew when config.json changes on disk (one stat of the file per reading: its
//               time, size and inode; the file itself only when these changed), so a hand
//               edit while the program runs acts at their next decision. Readers that are no
//               such service (screens, the shell's timers, a sync pass) read the file at their
//               decision and see it at once.
//   next_start  read once when the part that uses it starts: the program (language, log
//               level, theme, terms), the device link (its connect and reconnect), the broker
//               link, the local-network services. A change acts when that part starts again.
//
// The change notice: every successful save (ConfigManager::save_config and update) publishes
// bus::topics::kSettingsChanged after the file is in place and the settings lock is released,
// with the saved map and the save's sequence number (platform/bus/topics.h).
//
// Thread-safety: the table and the getters are pure and callable from any thread;
// HeldSettings may be read from any thread while the notice replaces its snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk::config {

enum class Applies { live, next_start };
enum class SettingKind { switch_, integer, number, text, list };

struct SwitchSetting {
    const char* key;
    bool fallback;
    Applies applies;
};
struct IntegerSetting {
    const char* key;
    std::int64_t fallback;
    Applies applies;
};
struct NumberSetting {
    const char* key;
    double fallback;
    Applies applies;
};
struct TextSetting {
    const char* key;
    const char* fallback;
    Applies applies;
};
// A list; its default is the empty list unless its owner says otherwise.
struct ListSetting {
    const char* key;
    Applies applies;
};

namespace settings {

// The program (read at its start).
inline constexpr TextSetting LANGUAGE{"language", "", Applies::next_start};
inline constexpr SwitchSetting TERMS_ACCEPTED{"terms_accepted", false, Applies::next_start};
inline constexpr TextSetting THEME{"theme", "light", Applies::next_start};  // F8 switches at once
inline constexpr TextSetting LOG_LEVEL{"log_level", "WARNING", Applies::next_start};

// Reading and writing mail.
inline constexpr SwitchSetting TREE_MODE{"tree_mode", true, Applies::live};
inline constexpr TextSetting FIRST_NAME{"first_name", "", Applies::live};
inline constexpr TextSetting LAST_NAME{"last_name", "", Applies::live};
inline constexpr ListSetting TAGLINES{"taglines", Applies::live};
inline constexpr TextSetting REPLICATION_PERIOD{"replication_period", "week", Applies::live};
inline constexpr ListSetting ECHO_REGIONS{"echo_regions", Applies::live};  // absent: no filter
inline constexpr ListSetting HIDDEN_AREAS{"hidden_areas", Applies::live};
inline constexpr SwitchSetting HUB_HIDE_CACHED_AREAS{"hub_hide_cached_areas", true, Applies::live};
inline constexpr TextSetting COUNTRY{"country", "", Applies::live};
inline constexpr TextSetting FIRMWARE{"firmware", "meshtastic", Applies::live};

// The device link (read at its connect and reconnect).
inline constexpr SwitchSetting MOCK_MODE{"mock_mode", false, Applies::next_start};
inline constexpr TextSetting MOCK_ROLE{"mock_role", "CLIENT", Applies::next_start};
inline constexpr SwitchSetting MOCK_HAS_INTERNET{"mock_has_internet", true, Applies::next_start};
inline constexpr TextSetting DEVICE{"device", "0xDEV_NODE", Applies::next_start};
inline constexpr TextSetting CONNECTION_TYPE{"connection_type", "serial", Applies::next_start};
inline constexpr TextSetting BLE_ADDRESS{"ble_address", "", Applies::next_start};
inline constexpr TextSetting TCP_HOST{"tcp_host", "", Applies::next_start};
inline constexpr TextSetting SERIAL_PORT{"serial_port", "", Applies::next_start};

// The radio carrier and the radio sync.
inline constexpr IntegerSetting RADIO_MTU_BYTES{"radio_mtu_bytes", 200, Applies::next_start};
inline constexpr TextSetting RADIO_FRAGMENT_PACING{"radio_fragment_pacing", "auto", Applies::live};
inline constexpr SwitchSetting RADIO_SEQUENTIAL_WINDOW_ENABLED{"radio_sequential_window_enabled", false, Applies::live};
inline constexpr SwitchSetting RADIO_BATCH_SYNC_ENABLED{"radio_batch_sync_enabled", false, Applies::live};
inline constexpr SwitchSetting RADIO_WATCHDOG_ENABLED{"radio_watchdog_enabled", false, Applies::live};

// The shell's network work.
inline constexpr SwitchSetting NEW_MAIL_ANNOUNCE_ENABLED{"new_mail_announce_enabled", true, Applies::live};
// Live for the internet sync pass and the relay notice; the relay and local-network services
// read it when they start.
inline constexpr SwitchSetting INTERNET_SYNC_ENABLED{"internet_sync_enabled", true, Applies::live};
inline constexpr SwitchSetting INTERNET_DIRECT_DHT_ENABLED{"internet_direct_dht_enabled", true, Applies::live};
inline constexpr SwitchSetting INTERNET_DIRECT_RELAY_ENABLED{"internet_direct_relay_enabled", true, Applies::live};
inline constexpr SwitchSetting NEAR_SCOUT_ENABLED{"near_scout_enabled", true, Applies::next_start};
inline constexpr SwitchSetting GATEWAY_LEASE_ENABLED{"gateway_lease_enabled", true, Applies::next_start};
inline constexpr ListSetting INTERNET_PROBE_RESOLVERS{"internet_probe_resolvers", Applies::live};
inline constexpr ListSetting DHT_BOOTSTRAP_NODES{"dht_bootstrap_nodes", Applies::next_start};
inline constexpr ListSetting STUN_SERVERS{"stun_servers", Applies::next_start};

// The broker link.
inline constexpr SwitchSetting BROKER_SPAN_ENABLED{"broker_span_enabled", true, Applies::next_start};
inline constexpr IntegerSetting MQTT_KEEPALIVE_SECONDS{"mqtt_keepalive_seconds", 60, Applies::next_start};
inline constexpr SwitchSetting MQTT_CHANNEL_FILTER_ENABLED{"mqtt_channel_filter_enabled", false, Applies::live};
inline constexpr SwitchSetting MQTT_DIRECT_CHANNEL_BRIDGE_ENABLED{"mqtt_direct_channel_bridge_enabled", true,
                                                                  Applies::live};
inline constexpr NumberSetting MQTT_OUTGOING_PUBLISH_PACE_SECONDS{"mqtt_outgoing_publish_pace_seconds", 0.2,
                                                                  Applies::live};

}  // namespace settings

// One row of the table, for listing and checking the whole of it.
struct SettingRow {
    std::string_view key;
    SettingKind kind;
    nlohmann::ordered_json fallback;  // the default as JSON (an empty list for lists)
    Applies applies;
};
// Every key, in the order of the entries above.
std::span<const SettingRow> settings_table();
// The row of a key, or nullptr for a key the table does not hold.
const SettingRow* find_setting(std::string_view key);

// Typed getters of a settings map already read (see the top of this file for the kinds).
bool get(const nlohmann::ordered_json& cfg, const SwitchSetting& s);
std::int64_t get(const nlohmann::ordered_json& cfg, const IntegerSetting& s);
double get(const nlohmann::ordered_json& cfg, const NumberSetting& s);
std::string get(const nlohmann::ordered_json& cfg, const TextSetting& s);
std::vector<std::string> get(const nlohmann::ordered_json& cfg, const ListSetting& s);
// The stored value of any kind, or nullptr when the key is absent (for readers of their own).
const nlohmann::ordered_json* stored(const nlohmann::ordered_json& cfg, const char* key);

// The settings a long-running service holds: a snapshot read from config.json when it is made
// (or at `reload`), replaced by the change notice of every later save, and read anew when a
// stat of the file (modification time, size, inode) differs from the one it was read at. A
// notice older than the snapshot (by sequence number) is ignored. Reading it costs one stat;
// the file is read only when it changed. A changed file that cannot be used (not JSON, not
// an object) leaves the snapshot as it is, logged once for that content.
class HeldSettings {
public:
    HeldSettings();  // reads the file once and follows the notice from now on
    ~HeldSettings();
    HeldSettings(const HeldSettings&) = delete;
    HeldSettings& operator=(const HeldSettings&) = delete;

    // The snapshot now held; the pointer stays valid after a later replacement.
    std::shared_ptr<const nlohmann::ordered_json> snapshot() const;
    // Reads the file anew (a service's start).
    void reload();

    template <class Setting>
    auto get(const Setting& s) const {
        return config::get(*snapshot(), s);
    }

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::uint64_t listener_ = 0;
};

// Sequence number of the last save of this process (0 before any).
std::uint64_t settings_generation();

}  // namespace vesk::config
