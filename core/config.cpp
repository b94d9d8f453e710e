/*
 * Keeps the settings in one JSON file, hands out typed values from it, and works out and compares
 * program versions. Reads go through read_settings, which tells a missing file from a damaged one
 * and gives defaults for both; nothing is cached, so each ConfigManager getter reads the file
 * anew. Saves go through write_settings_locked under one mutex, raise the generation and publish
 * the change after the mutex is released. A change that builds on the present settings belongs in
 * update, since a load followed by a save leaves a gap in which another thread's save is lost.
 */
#include "core/config.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "core/file_util.h"
#include "core/locale_manager.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/settings_table.h"
#include "platform/bus/bus.h"
#include "platform/bus/topics.h"
#include "platform/text/truth.h"
#include "platform/text/time_text.h"

namespace vesk::config {

namespace fs = std::filesystem;

namespace {

// Serialises every read-modify-write and every save of the settings file in
// this process. A leaf lock.
std::mutex& settings_lock() {
    // Built on first use, so it is ready even for a save during static initialisation.
    static std::mutex m;
    return m;
}

// Sequence number of the last save; written under the settings lock.
std::atomic<std::uint64_t> g_generation{0};

// The change notice of a save, sent once the settings lock is released.
void announce_saved(const ordered_json& cfg, std::uint64_t generation) {
    // A subscriber that runs inside publish and saves settings would deadlock if the mutex were
    // still held. Without the mutex two notices may go out in the reverse order of their saves;
    // the generation tells which is newer.
    bus::Bus::global().publish(bus::topics::kSettingsChanged, {{"settings", cfg}, {"generation", generation}});
}

// The difference matters to a save: it may simply create a missing file, but has to move a damaged
// one aside first.
enum class FileState { missing, ok, damaged };

// `value` is usable in each state: the file's content when ok, otherwise the defaults.
struct ReadResult {
    FileState state;
    ordered_json value;
    std::string reason;  // why a damaged file could not be used
};

ReadResult read_settings(const fs::path& path) {
    // Opened just for errno: the empty optional from read_file could not tell an absent file from
    // one that may not be read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist
        // either.
        if (err == ENOENT || err == ENOTDIR) {
            return {FileState::missing, ConfigManager::first_run_defaults(), {}};
        }
        return {FileState::damaged, ConfigManager::first_run_defaults(), std::strerror(err)};
    }
    ::close(fd);
    std::optional<std::string> text = core_detail::read_file(path);
    if (!text) {
        return {FileState::damaged, ConfigManager::first_run_defaults(), "it cannot be read"};
    }
    ordered_json parsed;
    try {
        parsed = ordered_json::parse(*text);
    } catch (const nlohmann::json::exception& e) {
        // "[json.exception.parse_error.101] parse error at line 3, column 1: ..." without the prefix.
        std::string what = e.what();
        // rfind from position 0 tests for the prefix at the very start; a message of another shape
        // is kept whole.
        if (const auto close = what.find("] "); what.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
            what.erase(0, close + 2);
        }
        return {FileState::damaged, ConfigManager::first_run_defaults(), std::move(what)};
    }
    // A list or a bare number is valid JSON but has no keys to look up.
    if (!parsed.is_object()) {
        return {FileState::damaged, ConfigManager::first_run_defaults(),
                std::string("it holds a JSON ") + parsed.type_name() + ", not an object"};
    }
    return {FileState::ok, std::move(parsed), {}};
}

// A settings file that exists but cannot be read or parsed holds settings the
// operator may still want (a slip in a hand edit): keep it under a name of its
// own before a save replaces it.
fs::path keep_damaged_file(const fs::path& path, bool log) {
    const std::string stem =
        path.filename().string() + ".damaged-" + vesk::text::local_time_text(std::time(nullptr), "%Y%m%d%H%M%S");
    std::optional<fs::path> kept = core_detail::move_no_replace(path, path.parent_path(), stem, "");
    if (!kept) {
        // Throwing stops the save before its write, which would replace the only copy of the
        // operator's text.
        throw ConfigWriteError(
            "the settings file cannot be read and cannot be moved aside; "
            "it was left as it is and nothing was saved");
    }
    if (log) {
        logging::get_logger("app")->warn(
            locale::LocaleManager::tr("log_config_damaged_kept", {{"path", path.string()}, {"kept", kept->string()}}));
    }
    return *kept;
}

// Writes the file and answers the save's sequence number.
std::uint64_t write_settings_locked(const ordered_json& cfg) {
    // Checked before the disk is touched: a list written here would count as damaged at the next
    // read.
    if (!cfg.is_object()) {
        throw std::invalid_argument("settings must be a JSON object");
    }
    std::string text;
    try {
        // Strict handling throws on text that is not valid UTF-8 instead of altering it. This
        // comes before any file is moved, so a failure leaves the disk as it was.
        text = cfg.dump(2, ' ', /*ensure_ascii=*/false, ordered_json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        throw ConfigWriteError(std::string("settings cannot be written as JSON: ") + e.what());
    }
    const fs::path path = paths::config_file();
    // The file is read again before each save, as a hand edit may have damaged it since the last
    // one.
    if (read_settings(path).state == FileState::damaged) {
        keep_damaged_file(path, /*log=*/true);
    }
    try {
        core_detail::write_file_atomic(path, text);
    } catch (const std::system_error& e) {
        throw ConfigWriteError(e.what());
    }
    // Only saves that reached the file count: the first one answers 1, and 0 means none yet in
    // this process.
    return ++g_generation;
}

// `pred` judges the kind of value before `get` converts it, since the JSON library throws on a
// wrong type. Settings that are no object, an absent key and a value of the wrong kind all give
// nullopt, and the caller cannot tell them apart.
template <typename T, typename Pred, typename Get>
std::optional<T> typed(const ordered_json& cfg, std::string_view key, Pred pred, Get get) {
    if (!cfg.is_object()) return std::nullopt;
    auto it = cfg.find(key);
    if (it == cfg.end() || !pred(*it)) return std::nullopt;
    return get(*it);
}

}  // namespace

ordered_json ConfigManager::first_run_defaults() {
    ordered_json d = ordered_json::object();
    // Null is not a string, so get_string answers nullopt for the language until one is set.
    d[settings::LANGUAGE.key] = nullptr;
    d[settings::TERMS_ACCEPTED.key] = settings::TERMS_ACCEPTED.fallback;
    d[settings::TREE_MODE.key] = settings::TREE_MODE.fallback;
    return d;
}

ordered_json ConfigManager::load_config() { return read_settings(paths::config_file()).value; }

// Gives the same value as load_config, and also says why when defaults stand in for a damaged
// file. A missing file is not reported as damage.
ConfigManager::CheckedRead ConfigManager::load_config_checked() {
    ReadResult r = read_settings(paths::config_file());
    CheckedRead out{std::move(r.value), std::nullopt};
    if (r.state == FileState::damaged) out.damage = std::move(r.reason);
    return out;
}

// The check and the move share one hold of the mutex, so no save in this process can replace the
// file between them. Throws ConfigWriteError when the file cannot be moved.
std::optional<fs::path> ConfigManager::keep_damaged_file() {
    std::lock_guard lock(settings_lock());
    const fs::path path = paths::config_file();
    if (read_settings(path).state != FileState::damaged) return std::nullopt;
    // The caller says what became of the file, in its own words.
    return config::keep_damaged_file(path, /*log=*/false);
}

// Replaces the whole file: a key absent from `cfg` is gone afterwards.
void ConfigManager::save_config(const ordered_json& cfg) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(settings_lock());
        generation = write_settings_locked(cfg);
    }
    announce_saved(cfg, generation);
}

// `change` runs with the mutex held, so it must not call update, save_config or keep_damaged_file,
// which would lock it a second time. If it throws, nothing is written and no notice goes out. With
// a damaged file it starts from the defaults, and the save moves that file aside.
ordered_json ConfigManager::update(const std::function<void(ordered_json&)>& change) {
    ordered_json cfg;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(settings_lock());
        cfg = read_settings(paths::config_file()).value;
        change(cfg);
        generation = write_settings_locked(cfg);
    }
    announce_saved(cfg, generation);
    return cfg;
}

std::uint64_t settings_generation() { return g_generation.load(); }

std::optional<std::string> ConfigManager::get_string(std::string_view key) {
    return config::get_string(load_config(), key);
}
std::optional<bool> ConfigManager::get_bool(std::string_view key) { return config::get_bool(load_config(), key); }
std::optional<std::int64_t> ConfigManager::get_int(std::string_view key) { return config::get_int(load_config(), key); }
std::optional<double> ConfigManager::get_number(std::string_view key) { return config::get_number(load_config(), key); }

std::optional<std::string> get_string(const ordered_json& cfg, std::string_view key) {
    return typed<std::string>(
        cfg, key, [](const ordered_json& v) { return v.is_string(); },
        [](const ordered_json& v) { return v.get<std::string>(); });
}

// No type is turned down: text::truth judges whatever value is there, so a key that is present
// always gives an answer.
std::optional<bool> get_bool(const ordered_json& cfg, std::string_view key) {
    return typed<bool>(
        cfg, key, [](const ordered_json&) { return true; }, [](const ordered_json& v) { return text::truth(v); });
}

std::optional<std::int64_t> get_int(const ordered_json& cfg, std::string_view key) {
    return typed<std::int64_t>(
        cfg, key,
        [](const ordered_json& v) {
            if (v.is_number_integer()) return true;
            return v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
        },
        [](const ordered_json& v) {
            return v.is_number_unsigned() ? static_cast<std::int64_t>(v.get<std::uint64_t>()) : v.get<std::int64_t>();
        });
}

// Whole numbers are accepted too: 3 gives 3.0.
std::optional<double> get_number(const ordered_json& cfg, std::string_view key) {
    return typed<double>(
        cfg, key, [](const ordered_json& v) { return v.is_number(); },
        [](const ordered_json& v) { return v.get<double>(); });
}

// All or nothing: a single item that is not a string gives nullopt for the whole list, while an
// empty list gives an empty vector.
std::optional<std::vector<std::string>> get_string_list(const ordered_json& cfg, std::string_view key) {
    if (!cfg.is_object()) return std::nullopt;
    auto it = cfg.find(key);
    if (it == cfg.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& v : *it) {
        if (!v.is_string()) return std::nullopt;
        out.push_back(v.get<std::string>());
    }
    return out;
}

// ---- version ----------------------------------------------------------------

BuildKind build_kind() {
#ifdef VESK_PACKAGED_BUILD
    return BuildKind::packaged;
#else
    return BuildKind::development;
#endif
}

// A development build makes its version from the major version and the local month and day, two
// digits each, as in ".03.05", and tries to store it in the file. A packaged build only reads the
// file and falls back to the major version when it is missing or blank.
std::string version_for(BuildKind kind, const std::tm& local_now, const fs::path& version_file) {
    if (kind == BuildKind::development) {
        char buf[16];
        std::strftime(buf, sizeof buf, ".%m.%d", &local_now);
        std::string version = std::string(APP_MAJOR_VERSION) + buf;
        try {
            core_detail::write_file_atomic(version_file, version);
        } catch (const std::exception&) {
            // The version is worked out either way; the file is a convenience.
        }
        return version;
    }
    std::optional<std::string> text = core_detail::read_file(version_file);
    std::string v = text ? trim(*text) : std::string();
    return v.empty() ? std::string(APP_MAJOR_VERSION) : v;
}

std::string get_version() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    return version_for(build_kind(), tm, paths::version_file());
}

namespace {

// The number zero has an empty `text`, so "0" and "00" are equal.
struct Segment {
    bool number;
    std::string text;  // digits without leading zeros for numbers
};

// "1.07.rc1" gives the numbers 1 and 7 and the text "rc1". The result has at least one segment: an
// empty version gives one empty text, and so does the gap in "1..2".
std::vector<Segment> split_version(std::string_view v) {
    std::vector<Segment> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = v.find('.', start);
        std::string_view part = v.substr(start, dot == std::string_view::npos ? v.npos : dot - start);
        bool digits = !part.empty();
        for (char c : part) {
            if (c < '0' || c > '9') {
                digits = false;
                break;
            }
        }
        if (digits) {
            std::size_t nz = part.find_first_not_of('0');
            // A part of zeros only leaves no digits, and the empty string is shorter than any
            // other number.
            out.push_back({true, nz == std::string_view::npos ? std::string() : std::string(part.substr(nz))});
        } else {
            out.push_back({false, std::string(part)});
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// Without leading zeros the longer number is the larger ("9" before "10"), and at equal length
// text order is number order ("12" before "15"). Nothing is converted, so a long run of digits
// cannot overflow.
int compare_numbers(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

// Goes from the left, and the first difference decides: 1.10 is above 1.9, as 10 and 9 are
// compared as numbers.
int compare_versions(std::string_view a, std::string_view b) {
    const std::vector<Segment> sa = split_version(a);
    const std::vector<Segment> sb = split_version(b);
    const std::size_t n = std::max(sa.size(), sb.size());
    for (std::size_t i = 0; i < n; ++i) {
        // All segments so far were equal, so the version that ends first is the lower: 1.2 comes
        // before 1.2.0.
        if (i >= sa.size()) return -1;
        if (i >= sb.size()) return 1;
        const Segment& x = sa[i];
        const Segment& y = sb[i];
        if (x.number && y.number) {
            int c = compare_numbers(x.text, y.text);
            if (c != 0) return c;
        } else if (!x.number && !y.number) {
            // UTF-8 byte order is code point order.
            int c = x.text.compare(y.text);
            // compare may answer any negative or positive value; callers get -1 or 1.
            if (c != 0) return c < 0 ? -1 : 1;
        } else {
            // A number ranks above text in the same place: 1.0 is above 1.beta.
            return x.number ? 1 : -1;
        }
    }
    return 0;
}

}  // namespace vesk::config
