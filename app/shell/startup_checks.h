#pragma once
// What the start-up makes sure of before the program goes on, and the reports of what stops it.
//
// Each check answers nothing when all is well, else a StartupReport: what failed, on which path
// and what the user can do, in the current language (a built-in English text when the language
// has none, so a report is readable even when no language file could be loaded). The start-up
// (MeshtasticVeskApp::on_mount) shows the report and ends the program with
// STARTUP_FAILED_EXIT_CODE. No check changes a file it finds: a damaged store is left exactly as
// it was.
//
// Threads: every function may be called from any thread; the start-up calls them on the UI
// thread before anything else runs.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/base_dir_lock.h"

namespace vesk::shell {

// The exit status of a start-up that could not go on.
inline constexpr int STARTUP_FAILED_EXIT_CODE = 1;
struct StartupReport {
    // The case, a fixed name: "store_damaged", "store_read_only", "store_unreadable",
    // "store_newer", "store_open_failed", "disk_full", "base_dir_read_only", "base_dir_failed",
    // "language_dir_missing", "already_running", "settings_damaged", "setup_needed", "unexpected".
    std::string kind;
    std::string title;
    std::string text;
};

// One program per base directory (core/base_dir_lock.h): the lock, or the report of why it cannot
// be had: another program holds it ("already_running", with its process id when the file names
// one), or the file cannot be created ("base_dir_read_only", "disk_full", "base_dir_failed").
std::variant<std::unique_ptr<paths::BaseDirLock>, StartupReport> lock_base_dir(const std::filesystem::path& dir);

// A file can be created and written in `dir` (a scratch file of 64 KiB, removed again):
// nothing, or "base_dir_read_only" / "disk_full" / "base_dir_failed".
std::optional<StartupReport> check_base_dir_writable(const std::filesystem::path& dir);

// Opens the message store `db` on the calling thread (DatabaseManager::init_db) after making
// sure it can be read and written; nothing when it is open for reading and writing, else
// "store_damaged", "store_read_only", "store_unreadable", "store_newer", "disk_full" or
// "store_open_failed". A store that can only be read is refused: running on it would show
// mail while nothing new could be kept.
std::optional<StartupReport> open_store(const std::filesystem::path& db);

// The language folder `dir` is missing.
StartupReport language_dir_missing(const std::filesystem::path& dir, const std::filesystem::path& base);

// A settings file that could not be used (`reason`), kept as `kept`, or left where it was when
// moving it failed (`move_error`).
StartupReport settings_damaged(const std::filesystem::path& path, const std::string& reason,
                               const std::optional<std::filesystem::path>& kept, const std::string& move_error);

// Anything else that ended the start-up.
StartupReport unexpected_startup_failure(const std::string& error);
// A run without screens whose set-up is not done ("setup_needed"): it cannot be done there.
// `settings_damage`: the damaged settings file's notice (title and text), when that undid it.
StartupReport headless_setup_missing(const std::optional<std::string>& settings_damage);

}  // namespace vesk::shell
