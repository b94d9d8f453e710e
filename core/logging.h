// The process's log: one logger tree, "meshtastic_vesk" and one child per
// module ("meshtastic_vesk.<module>"), carried to two outputs by one listener
// thread: the log file in the base directory (at the level of the setting
// "log_level") and an in-memory ring of the last 500 lines of every level,
// which the log viewer shows.
//
// A log call only formats its message and puts the record on the listener's
// queue (spdlog's asynchronous logger); it never touches the disk and never
// waits on a lock held during I/O. The queue is bounded (memory stays
// bounded whatever is logged); a caller waits only while it is full.
//
// `get_logger` may be called from any thread at any time, also before
// `setup_logging` (records then reach the ring only) and after
// `flush_logging` (records are then dropped silently).
//
// Line form, the same for both outputs:
//   "HH:MM:SS [LEVEL] meshtastic_vesk.module: message"
// with LEVEL one of DEBUG, INFO, WARNING, ERROR, CRITICAL (spdlog's trace
// reads as DEBUG). Message texts are localisation keys filled by `tr`.
//
// What reaches the outputs is bounded whatever the message holds: control
// characters are escaped (a line break survives only as a continuation line,
// indented by two blanks, so no text can start a record line of its own), a
// message is cut at `message_cap` bytes, and the file stops growing at
// `file_cap_bytes` with a final note (the ring goes on). Warnings a peer can
// cause at will go through `log_repeated`: at most `repeat_allowance` lines
// per key in each `repeat_window`, then one line with the count of the rest.
//
// Threads: the listener thread ("tvesk-log") is the only writer of the file
// and the ring; the ring has a lock of its own for readers' snapshots. The
// repeat counts have a lock of their own, never held while logging.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/locale_manager.h"
#include "platform/clock/clock.h"

namespace vesk::logging {

inline constexpr const char* ROOT_LOGGER = "meshtastic_vesk";
inline constexpr std::size_t LOG_BUFFER_SIZE = 500;
inline constexpr const char* DEFAULT_LOG_LEVEL = "WARNING";
inline constexpr double DEBUG_INTERNET_PROBE_TIMEOUT = 1.5;
// Bytes of one message in the outputs (after escaping); the rest is cut.
inline constexpr std::size_t LOG_MESSAGE_CAP = 4096;
// Bytes the log file may reach within one run.
inline constexpr std::uintmax_t LOG_FILE_CAP = std::uintmax_t{32} << 20;
// Lines of one repeated key written per window before the rest are counted.
inline constexpr int LOG_REPEAT_ALLOWANCE = 5;
inline constexpr std::chrono::seconds LOG_REPEAT_WINDOW{60};

// A filter on one logger: true lets the line pass. It sees the message text
// with its placeholders filled and runs on the listener thread.
using LogFilter = std::function<bool(std::string_view message)>;

struct LogOptions {
    // Base directory of the log files; empty: paths::base_dir() at setup.
    std::filesystem::path base_dir;
    // Settings reader; empty: ConfigManager::load_config.
    std::function<nlohmann::ordered_json()> load_settings;
    // Internet probe for the debug file name; empty: debug_check_internet.
    std::function<bool()> internet_probe;
    // Wall time (Clock::wall) names archives and debug files; monotonic time
    // (Clock::now) measures the repeat windows. Null: the system clock.
    std::shared_ptr<clock::Clock> clock = clock::system_clock();
    std::size_t ring_capacity = LOG_BUFFER_SIZE;
    // Lines waiting for the listener; a caller waits only when it is full.
    // Every slot (some 400 bytes) is built with the system, and the process
    // builds its system while it loads, before the first screen: 1,024 slots
    // absorb a burst of per-packet lines without making every start touch
    // megabytes that idle logging never uses.
    std::size_t queue_capacity = 1024;
    std::size_t message_cap = LOG_MESSAGE_CAP;
    std::uintmax_t file_cap_bytes = LOG_FILE_CAP;
    int repeat_allowance = LOG_REPEAT_ALLOWANCE;
    std::chrono::steady_clock::duration repeat_window = LOG_REPEAT_WINDOW;
};

// One logger tree with its listener, ring and file. The process uses one
// (behind the free functions below); tests make their own.
class LogSystem {
public:
    explicit LogSystem(LogOptions options = {});
    ~LogSystem();  // flushes
    LogSystem(const LogSystem&) = delete;
    LogSystem& operator=(const LogSystem&) = delete;

    // "meshtastic_vesk.<module>", or the top logger for an empty module.
    std::shared_ptr<spdlog::logger> get_logger(std::string_view module);
    void add_filter(std::string_view module, LogFilter filter);

    // Writes tr(key, vars) to `logger` at `level` unless this key of this
    // logger has had its allowance in the current window; a line held back is
    // counted, and the count is written (with the last line held back) once
    // the window has passed and the key or any other repeated key is logged
    // again, or at the flush. For warnings that input from outside can repeat
    // at will (dropped frames, refused connections). The text is built only
    // when it is written.
    void log_repeated(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level,
                      std::string_view key, const locale::Vars& vars = {});

    // Idempotent: archives the previous log (levels other than DEBUG), opens
    // the file; when it cannot be opened the log runs on with the ring alone
    // and says so in the ring.
    void setup();
    // Idempotent: writes every record queued so far, stops the listener.
    void flush();

    // Snapshot of the ring, oldest line first.
    std::vector<std::string> buffer() const;
    // The file being written, or nothing (before setup, or none could be opened).
    std::optional<std::filesystem::path> log_file() const;
    // The file's level (spdlog's), valid after setup.
    spdlog::level::level_enum file_level() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// ---- the process-wide tree ----------------------------------------------------

std::shared_ptr<spdlog::logger> get_logger(std::string_view module);
void add_filter(std::string_view module, LogFilter filter);
// LogSystem::log_repeated of the process-wide tree.
void log_repeated(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level, std::string_view key,
                  const locale::Vars& vars = {});
// Sets up the process-wide tree, and makes it the error sink of the process's bus: a failing
// bus listener is a warning of the logger "bus" ("log_bus_listener_failed"), counted past a few
// lines like every warning a peer can repeat at will.
void setup_logging();
void flush_logging();
// The ring (LOG_BUFFER): the last 500 lines, oldest first.
std::vector<std::string> log_buffer();
std::optional<std::filesystem::path> current_log_file();

// ---- parts of the set-up, exposed for the shell and for tests ---------------

// The file level of a "log_level" value: "DEBUG", "INFO", "WARNING" exactly;
// anything else (or nothing) is WARNING.
spdlog::level::level_enum file_level_for(const nlohmann::ordered_json& settings);
// Moves "tk-vesk.log" to "Logs/<YYYYMMDDHHMM>.log" (or "..._<n>.log" when an
// archive of that minute exists, never replacing one). Creates "Logs" in any
// case. Returns the archive's path, or nothing when nothing was moved.
std::optional<std::filesystem::path> rotate_previous_log(const std::filesystem::path& base_dir, std::time_t now);
// "lin_" on Linux, "win_" on Windows, "" elsewhere.
std::string debug_platform_prefix();
// Pacing part of the debug name: "radio_fragment_pacing" (default "auto"),
// "sequential_A"/"sequential_B" by "radio_sequential_window_enabled"; any
// character outside [A-Za-z0-9_-] becomes "_" so that a setting never names
// another directory.
std::string debug_pacing_name(const nlohmann::ordered_json& settings);
std::filesystem::path debug_log_file_path(const std::filesystem::path& base_dir, const nlohmann::ordered_json& settings,
                                          bool internet, std::time_t now);
// The internet probe of the settings' "internet_probe_resolvers" (see
// internet_probe.h), each resolver within `timeout_sec`.
bool debug_check_internet(const nlohmann::ordered_json& settings, double timeout_sec = DEBUG_INTERNET_PROBE_TIMEOUT);

// The message followed, on the next lines, by the trace of an error being
// handled: its type and text, then those of each nested error (innermost
// last). The current exception when `error` is empty; the message alone when
// there is none.
std::string with_trace(std::string_view message, std::exception_ptr error = nullptr);

// The formatted line of one record (without a line end).
std::string format_line(std::time_t t, spdlog::level::level_enum level, std::string_view logger,
                        std::string_view message);
// A message as the outputs write it: control characters escaped (line breaks
// kept only before a two-blank indent), cut to at most `cap` bytes with a note
// of how many were cut.
std::string bounded_message(std::string_view message, std::size_t cap = LOG_MESSAGE_CAP);
std::string_view level_name(spdlog::level::level_enum level);

}  // namespace vesk::logging
