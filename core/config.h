// Settings file, program version and version rule, terminal-cell fitting and
// the constants that every subsystem shares.
//
// The settings live only in config.json in the base directory. Their keys,
// kinds, defaults and when a change takes effect are the table of
// core/settings_table.h; load_config reads the file anew at each call, and
// the services that run long hold a snapshot that every save's change notice
// replaces (HeldSettings there). A missing or damaged file reads
// as the first-run defaults {"language": null, "terms_accepted": false,
// "tree_mode": true}; a readable file is never merged with them.
//
// Writers: prefer `update`, which runs read, change and save as one step
// under the process-wide settings lock and re-reads the file first, so two
// writers on different threads never undo each other's keys. `save_config`
// takes the same lock and replaces the whole file. After each successful
// save, outside the lock, the change notice goes out on the process's bus
// (bus::topics::kSettingsChanged). Every save writes a
// temporary file beside config.json and renames it into place, so a reader
// never meets a half-written file. A save over a file that exists but cannot
// be read or parsed first moves that file aside ("config.json.damaged-
// <YYYYmmddHHMMSS>", never replacing an earlier one), so settings that merely
// failed to parse are never lost under the first-run defaults.
//
// Thread-safety: every function may be called from any thread. Reads take no
// lock. Lock order: the settings lock is a leaf; nothing else is taken while
// it is held except the logger (which never reads settings on that path).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk::config {

using nlohmann::ordered_json;

// Period of the presence beacons, the mail poll and the watchdogs (seconds).
inline constexpr double HEARTBEAT_INTERVAL = 60.0;
// The Meshtastic roles of infrastructure boards: a node whose board has one of
// them (and internet access) is a hub.
inline constexpr std::array<std::string_view, 4> HUB_ROLES = {"ROUTER", "CLIENT_BASE", "ROUTER_LATE", "ROUTER_CLIENT"};
constexpr bool is_hub_role(std::string_view role) {
    return std::find(HUB_ROLES.begin(), HUB_ROLES.end(), role) != HUB_ROLES.end();
}
// Major part of the program's version.
inline constexpr const char* APP_MAJOR_VERSION = "Dev.0";
// Oldest client version with which this build exchanges mail.
inline constexpr const char* CLIENT_MIN_COMPATIBLE = "Dev.0";

namespace ANSI {
inline constexpr const char* RED = "\x1b[91m";
inline constexpr const char* GREEN = "\x1b[92m";
inline constexpr const char* RESET = "\x1b[0m";
}  // namespace ANSI

// Raised by a save that could not write the settings file.
class ConfigWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ConfigManager {
public:
    ConfigManager() = delete;

    // The settings map read from config.json at this call, or the first-run
    // defaults when the file is missing, unreadable, not UTF-8 JSON or not a
    // JSON object. Never throws for a bad file; never creates the file.
    static ordered_json load_config();

    // Replaces the file's whole content with `cfg` (two-space indent,
    // non-ASCII kept, keys in map order, nothing after the closing brace).
    // Throws std::invalid_argument when `cfg` is not an object and
    // ConfigWriteError when the file cannot be written (or a text in `cfg`
    // is not valid UTF-8); the file on disk is then unchanged.
    static void save_config(const ordered_json& cfg);

    // Atomic read-modify-write: under the settings lock, reads the file anew
    // (first-run defaults when missing or damaged), calls `change` with the
    // map, and saves the result. Returns the saved map. When `change` throws,
    // nothing is written and the exception reaches the caller.
    static ordered_json update(const std::function<void(ordered_json&)>& change);

    // What load_config reads, with the reason when the file exists but could
    // not be used (cannot be opened or read, not JSON, not a JSON object); no
    // reason for a missing or good file. Never throws, never writes.
    struct CheckedRead {
        ordered_json settings;
        std::optional<std::string> damage;
    };
    static CheckedRead load_config_checked();

    // Moves a settings file that exists but cannot be used aside, as a save
    // over it would ("config.json.damaged-<YYYYmmddHHMMSS>", never replacing
    // another file), and answers where it now lies; nothing when the file is
    // missing or good. Logs nothing: the caller tells the user. Throws
    // ConfigWriteError when it cannot be moved (it is then left as it is).
    static std::optional<std::filesystem::path> keep_damaged_file();

    // The first-run defaults, a fresh map each call.
    static ordered_json first_run_defaults();

    // Typed readers of one key of a fresh read; a value of another kind than
    // asked counts as absent.
    static std::optional<std::string> get_string(std::string_view key);
    static std::optional<bool> get_bool(std::string_view key);
    static std::optional<std::int64_t> get_int(std::string_view key);
    static std::optional<double> get_number(std::string_view key);
};

// Typed readers of a settings map (or any JSON object) already read. A value of
// another kind counts as absent: get_int takes integers only (not booleans,
// not floats), get_number integers and floats. get_bool is the reader of every
// switch: any value present answers its truth (text::truth: false, 0, "",
// empty lists and maps and null are off, all else on), so a hand-edited 1 or
// "yes" turns a switch on wherever it is read.
std::optional<std::string> get_string(const ordered_json& cfg, std::string_view key);
std::optional<bool> get_bool(const ordered_json& cfg, std::string_view key);
std::optional<std::int64_t> get_int(const ordered_json& cfg, std::string_view key);
std::optional<double> get_number(const ordered_json& cfg, std::string_view key);
// A list whose entries are all texts; any other value counts as absent.
std::optional<std::vector<std::string>> get_string_list(const ordered_json& cfg, std::string_view key);

// The program's version text ("<major>.MM.DD" in a development run, the
// VERSION file's content in a packaged build; "Dev.0" when that is missing).
std::string get_version();

enum class BuildKind { development, packaged };
// The build kind this library was compiled as (VESK_PACKAGED_BUILD).
BuildKind build_kind();
// The version rule for a given build kind, local date and VERSION file;
// a development run writes the file (a failed write is ignored).
std::string version_for(BuildKind kind, const std::tm& local_now, const std::filesystem::path& version_file);

// -1 when a is lower, 0 when equal, 1 when a is higher. Never throws.
int compare_versions(std::string_view a, std::string_view b);

}  // namespace vesk::config

#include "core/settings_rules.h"
#include "core/settings_table.h"
