#include "core/settings_table.h"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/config.h"
#include "core/locale_manager.h"
#include "core/logging.h"
#include "core/paths.h"
#include "platform/bus/bus.h"
#include "platform/bus/topics.h"

namespace vesk::config {

using nlohmann::ordered_json;

namespace {

SettingRow row(const SwitchSetting& s) { return {s.key, SettingKind::switch_, s.fallback, s.applies}; }
SettingRow row(const IntegerSetting& s) { return {s.key, SettingKind::integer, s.fallback, s.applies}; }
SettingRow row(const NumberSetting& s) { return {s.key, SettingKind::number, s.fallback, s.applies}; }
SettingRow row(const TextSetting& s) { return {s.key, SettingKind::text, s.fallback, s.applies}; }
SettingRow row(const ListSetting& s) { return {s.key, SettingKind::list, ordered_json::array(), s.applies}; }

const std::vector<SettingRow>& table() {
    using namespace settings;
    static const std::vector<SettingRow> rows = {
        row(LANGUAGE),
        row(TERMS_ACCEPTED),
        row(THEME),
        row(LOG_LEVEL),
        row(TREE_MODE),
        row(FIRST_NAME),
        row(LAST_NAME),
        row(TAGLINES),
        row(REPLICATION_PERIOD),
        row(ECHO_REGIONS),
        row(HIDDEN_AREAS),
        row(HUB_HIDE_CACHED_AREAS),
        row(COUNTRY),
        row(FIRMWARE),
        row(MOCK_MODE),
        row(MOCK_ROLE),
        row(MOCK_HAS_INTERNET),
        row(DEVICE),
        row(CONNECTION_TYPE),
        row(BLE_ADDRESS),
        row(TCP_HOST),
        row(SERIAL_PORT),
        row(RADIO_MTU_BYTES),
        row(RADIO_FRAGMENT_PACING),
        row(RADIO_SEQUENTIAL_WINDOW_ENABLED),
        row(RADIO_BATCH_SYNC_ENABLED),
        row(RADIO_WATCHDOG_ENABLED),
        row(NEW_MAIL_ANNOUNCE_ENABLED),
        row(INTERNET_SYNC_ENABLED),
        row(INTERNET_DIRECT_DHT_ENABLED),
        row(INTERNET_DIRECT_RELAY_ENABLED),
        row(NEAR_SCOUT_ENABLED),
        row(GATEWAY_LEASE_ENABLED),
        row(INTERNET_PROBE_RESOLVERS),
        row(DHT_BOOTSTRAP_NODES),
        row(STUN_SERVERS),
        row(BROKER_SPAN_ENABLED),
        row(MQTT_KEEPALIVE_SECONDS),
        row(MQTT_CHANNEL_FILTER_ENABLED),
        row(MQTT_DIRECT_CHANNEL_BRIDGE_ENABLED),
        row(MQTT_OUTGOING_PUBLISH_PACE_SECONDS),
    };
    return rows;
}

}  // namespace

std::span<const SettingRow> settings_table() { return table(); }

const SettingRow* find_setting(std::string_view key) {
    for (const SettingRow& r : table()) {
        if (r.key == key) return &r;
    }
    return nullptr;
}

bool get(const ordered_json& cfg, const SwitchSetting& s) { return get_bool(cfg, s.key).value_or(s.fallback); }

std::int64_t get(const ordered_json& cfg, const IntegerSetting& s) { return get_int(cfg, s.key).value_or(s.fallback); }

double get(const ordered_json& cfg, const NumberSetting& s) { return get_number(cfg, s.key).value_or(s.fallback); }

std::string get(const ordered_json& cfg, const TextSetting& s) { return get_string(cfg, s.key).value_or(s.fallback); }

std::vector<std::string> get(const ordered_json& cfg, const ListSetting& s) {
    return get_string_list(cfg, s.key).value_or(std::vector<std::string>{});
}

const ordered_json* stored(const ordered_json& cfg, const char* key) {
    if (!cfg.is_object()) return nullptr;
    auto it = cfg.find(key);
    return it == cfg.end() ? nullptr : &*it;
}

// ---- HeldSettings -----------------------------------------------------------------------------

namespace {

// What a stat of the settings file says of its content: a change of any of these is a new
// content (a hand edit that writes in place changes the time or the size; one that writes a
// new file and renames it, the inode).
struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {true, st.st_dev, st.st_ino, st.st_size,
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

struct HeldSettings::Shared {
    mutable std::mutex lock;  // a leaf
    std::shared_ptr<const ordered_json> current;
    std::uint64_t generation = 0;
    // The file as it was when `current` was last read from it; unset before the first read.
    std::optional<FileStamp> stamp;

    // Keeps `cfg` unless a newer save is already held; true when kept.
    bool offer(ordered_json cfg, std::uint64_t gen, std::optional<FileStamp> read_at = std::nullopt) {
        auto next = std::make_shared<const ordered_json>(std::move(cfg));
        std::lock_guard guard(lock);
        if (gen < generation) return false;
        generation = gen;
        current = std::move(next);
        if (read_at) stamp = read_at;
        return true;
    }

    // Reads the file anew when its stamp is not the one last read. A file that cannot be
    // used (a hand edit half done, or not JSON) leaves the snapshot as it is, said once per
    // such content.
    void follow_file() {
        const std::filesystem::path path = paths::config_file();
        const FileStamp now = stamp_of(path);
        {
            std::lock_guard guard(lock);
            if (stamp && *stamp == now) return;
        }
        // The sequence number before the read: a save that ends meanwhile sends a newer notice.
        const std::uint64_t gen = settings_generation();
        auto read = ConfigManager::load_config_checked();
        if (read.damage) {
            {
                std::lock_guard guard(lock);
                if (stamp && *stamp == now) return;
                stamp = now;
            }
            logging::get_logger("config")->warn(locale::LocaleManager::tr(
                "log_settings_edit_unreadable", {{"path", path.string()}, {"error", *read.damage}}));
            return;
        }
        offer(std::move(read.settings), gen, now);
    }
};

HeldSettings::HeldSettings() : shared_(std::make_shared<Shared>()) {
    reload();
    listener_ = bus::Bus::global().subscribe(bus::topics::kSettingsChanged, [shared = shared_](const bus::Kwargs& kw) {
        const auto* cfg = kw.get_if<ordered_json>("settings");
        const auto* gen = kw.get_if<std::uint64_t>("generation");
        if (cfg != nullptr && gen != nullptr) shared->offer(*cfg, *gen);
    });
}

HeldSettings::~HeldSettings() { bus::Bus::global().unsubscribe(bus::topics::kSettingsChanged, listener_); }

std::shared_ptr<const ordered_json> HeldSettings::snapshot() const {
    shared_->follow_file();
    std::lock_guard guard(shared_->lock);
    return shared_->current;
}

void HeldSettings::reload() {
    // The sequence number first: a save that ends after it was taken sends a notice that is
    // newer still, so the snapshot never ends older than the last save.
    const FileStamp now = stamp_of(paths::config_file());
    const std::uint64_t gen = settings_generation();
    shared_->offer(ConfigManager::load_config(), gen, now);
}

}  // namespace vesk::config
