/*
 * Checks that the program can run on its base directory and message store, and turns each obstacle
 * into a StartupReport with a short kind and a text that tells the user what to do. Checks return
 * nothing when all is well, or the lock itself in the case of lock_base_dir; they do not throw for
 * the failures they foresee. System error numbers and store faults are sorted into a few shared
 * report builders, so the same cause reads the same wherever it appears. The last functions word
 * failures found elsewhere and give a host without screens its default behaviour.
 */
#include "app/shell/startup_checks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/locale_manager.h"
#include "store/database.h"

namespace vesk::shell {

namespace fs = std::filesystem;
using locale::LocaleManager;
using locale::Vars;

namespace {

// Each text is passed with its English wording beside the key, so that a report can still be shown
// when the language files are the very thing that is missing.
StartupReport report(std::string kind, std::string text) {
    return {std::move(kind), LocaleManager::tr_or("startup_failed_title", "tk-vesk cannot start"), std::move(text)};
}

std::string errno_text(int err) { return std::strerror(err); }

// EROFS is a read-only mount, EACCES missing permission, and EPERM for example a file marked
// immutable. All three call for the same advice: make it writable or go elsewhere.
bool is_refusal(int err) { return err == EROFS || err == EACCES || err == EPERM; }
// A used-up quota counts as full too: the disk may have room, but not for this user, and freeing
// space helps in both cases.
bool is_full(int err) { return err == ENOSPC || err == EDQUOT; }

StartupReport disk_full(const fs::path& path, const std::string& error) {
    return report("disk_full", LocaleManager::tr_or("startup_disk_full",
                                                    "There is no room left on the disk that holds {path} ({error}). "
                                                    "Free some space there and start tk-vesk again.",
                                                    {{"path", path.string()}, {"error", error}}));
}

// The base directory (or a file in it) refused a write with `err`.
StartupReport base_dir_write_failed(const fs::path& dir, int err) {
    const Vars vars{{"path", dir.string()}, {"error", errno_text(err)}};
    // Full is told apart from refused because the remedies differ. An error that is neither, such
    // as EIO or ENOENT, falls through to the general text at the end.
    if (is_full(err)) return disk_full(dir, errno_text(err));
    if (is_refusal(err)) {
        return report("base_dir_read_only",
                      LocaleManager::tr_or("startup_base_dir_read_only",
                                           "The base directory {path} cannot be written ({error}). tk-vesk keeps its "
                                           "settings, message store and log there: make the directory writable for "
                                           "this user, or name a writable one in TK_VESK_HOME, and start again.",
                                           vars));
    }
    return report("base_dir_failed",
                  LocaleManager::tr_or("startup_base_dir_failed",
                                       "The base directory {path} cannot be used ({error}). Check the directory and "
                                       "its disk, or name another one in TK_VESK_HOME, and start again.",
                                       vars));
}

// `path` is the file that refused, which may be the -wal or -shm file and not the store itself.
StartupReport store_read_only(const fs::path& path, const std::string& error) {
    return report("store_read_only",
                  LocaleManager::tr_or("startup_store_read_only",
                                       "The message store {path} can be read but not written ({error}). tk-vesk does "
                                       "not run on it: nothing received or written could be kept. Make the file and "
                                       "its directory writable (chattr -i, chmod u+w, or a writable mount) and start "
                                       "again. The file was left as it is.",
                                       {{"path", path.string()}, {"error", error}}));
}

StartupReport store_unreadable(const fs::path& path, const std::string& error) {
    return report("store_unreadable",
                  LocaleManager::tr_or("startup_store_unreadable",
                                       "The message store {path} cannot be read ({error}). Check the file's owner and "
                                       "permissions and the disk, then start again. The file was left as it is.",
                                       {{"path", path.string()}, {"error", error}}));
}

}  // namespace

// ---- the lock ---------------------------------------------------------------------------------

std::variant<std::unique_ptr<paths::BaseDirLock>, StartupReport> lock_base_dir(const fs::path& dir) {
    auto lock = paths::BaseDirLock::acquire(dir);
    const auto* refused = std::get_if<paths::LockRefused>(&lock);
    // No refusal means the variant holds the lock. It is moved out to the caller, and the
    // directory stays locked for as long as the caller keeps it.
    if (refused == nullptr) return std::move(std::get<std::unique_ptr<paths::BaseDirLock>>(lock));
    // `held` separates another running instance from a lock that could not be taken for a system
    // reason. The latter goes through the same sorting by error number as a failed write.
    if (!refused->held) return base_dir_write_failed(dir, refused->error);
    return report("already_running", paths::already_running_text(*refused, dir));
}

// ---- the base directory -----------------------------------------------------------------------

std::optional<StartupReport> check_base_dir_writable(const fs::path& dir) {
    // The process id in the name keeps two processes that check the same directory from meeting on
    // one file.
    const fs::path probe = dir / (".tk-vesk-write-check-" + std::to_string(::getpid()));
    // O_EXCL makes the call fail if the name exists, and O_NOFOLLOW refuses a symbolic link, so
    // the probe cannot overwrite a file that was there before.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return base_dir_write_failed(dir, errno);
    // Room for what a start writes at once: the store's write-ahead log and shared index, the
    // log's first lines.
    const std::vector<char> block(64 * 1024, '\0');
    // Keeps the first error only. It is copied from errno at once, because the close and unlink
    // below may change errno.
    int err = 0;
    // A write may take less than asked, so the loop goes on from `done`: if the first call takes
    // 40000 of the 65536 bytes, the next asks for the remaining 25536. An interrupted call (EINTR)
    // matches none of the branches and is simply tried again.
    for (std::size_t done = 0; done < block.size() && err == 0;) {
        const ssize_t n = ::write(fd, block.data() + done, block.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            err = errno;
        } else if (n == 0) {
            // No progress and no error number: treated as a full disk, since trying again could
            // loop forever.
            err = ENOSPC;
        }
    }
    // Some file systems report a failed write only at close, so its result counts as well, but it
    // does not replace an earlier error. The probe is removed afterwards in either case, before
    // the result is judged.
    if (::close(fd) != 0 && err == 0) err = errno;
    ::unlink(probe.c_str());
    if (err != 0) return base_dir_write_failed(dir, err);
    return std::nullopt;
}

// ---- the store --------------------------------------------------------------------------------

std::optional<StartupReport> open_store(const fs::path& db) {
    std::error_code ec;
    // Looks at the link itself, not its target. A link that points nowhere thus counts as
    // existing, fails the regular-file test below and is reported, where a plain existence check
    // would take it for a store not yet made.
    const auto status = fs::symlink_status(db, ec);
    // A store that does not exist skips the access checks, and init_db below is left to create it.
    if (!ec && fs::exists(status)) {
        if (!fs::is_regular_file(fs::status(db, ec))) {
            return report("store_open_failed",
                          LocaleManager::tr_or("startup_store_not_a_file",
                                               "The message store {path} is not a regular file. Move it out of the "
                                               "way and start again: a new, empty store is then made.",
                                               {{"path", db.string()}}));
        }
        // By access(), not by opening: closing a descriptor of the store would drop the SQLite
        // locks of this process's other connections to it.
        if (::access(db.c_str(), R_OK) != 0) return store_unreadable(db, errno_text(errno));
        // SQLite in write-ahead mode also writes the two side files, so one that is read-only
        // blocks the store just the same. For mail.db these are mail.db-wal and mail.db-shm. They
        // are tested only if present, as SQLite makes them when needed.
        for (const fs::path& f : {db, fs::path(db.string() + "-wal"), fs::path(db.string() + "-shm")}) {
            if (f != db && !fs::exists(f, ec)) continue;
            if (::access(f.c_str(), W_OK) != 0) return store_read_only(f, errno_text(errno));
        }
    }
    try {
        // Takes no path, so `db` must name the same store that init_db opens; otherwise the checks
        // above and the reports below would speak of another file.
        database::DatabaseManager::init_db();
    } catch (const database::NewerSchemaError& e) {
        return report("store_newer",
                      LocaleManager::tr_or("startup_store_newer",
                                           "The message store {path} was written by a newer version of tk-vesk "
                                           "({error}). Start that version again, or give this one a base directory "
                                           "of its own. The file was left as it is.",
                                           {{"path", db.string()}, {"error", e.what()}}));
    } catch (const database::DatabaseError& failure) {
        // The store's own prefix says nothing the report does not.
        std::string error = failure.what();
        // rfind with position 0 tests only the start of the text: "message store: disk I/O error"
        // becomes "disk I/O error", while the same words further in are left alone.
        if (error.rfind("message store: ", 0) == 0) error.erase(0, std::string_view("message store: ").size());
        switch (failure.fault()) {
            case database::StoreFault::damaged:
                return report(
                    "store_damaged",
                    LocaleManager::tr_or(
                        "startup_store_damaged",
                        "The message store {path} is damaged ({error}). It was left exactly as it is. To keep its "
                        "mail, restore a backup, or try \"sqlite3 {path} .recover\" on a copy. To start with an "
                        "empty store, move the file (and any -wal and -shm file beside it) out of the way and start "
                        "again.",
                        {{"path", db.string()}, {"error", error}}));
            case database::StoreFault::disk_full:
                return disk_full(db, error);
            case database::StoreFault::read_only:
                return store_read_only(db, error);
            case database::StoreFault::io:
                return store_unreadable(db, error);
            // A busy store shares the general text with unclassified faults; the error put into
            // the text tells them apart.
            case database::StoreFault::busy:
            case database::StoreFault::other:
                return report("store_open_failed",
                              LocaleManager::tr_or("startup_store_open_failed",
                                                   "The message store {path} cannot be opened ({error}). Check that it "
                                                   "is a file this user may read and write, then start again.",
                                                   {{"path", db.string()}, {"error", error}}));
        }
    }
    // SQLite can fall back to read-only access without an error, so a successful init_db does not
    // prove that the store can be written. This catches what the access() checks did not.
    if (database::DatabaseManager::is_read_only()) {
        // Closed before reporting, so this thread does not hold on to a store the program refuses
        // to use.
        database::DatabaseManager::close_thread_connection();
        return store_read_only(db, "SQLite opened it for reading only");
    }
    return std::nullopt;
}

// ---- other reports ----------------------------------------------------------------------------

StartupReport language_dir_missing(const fs::path& dir, const fs::path& base) {
    return report("language_dir_missing",
                  LocaleManager::tr_or("startup_language_dir_missing",
                                       "The language folder {path} is missing, so tk-vesk has no texts to show. Copy "
                                       "the language folder that comes with the program (build/bin/language after a "
                                       "build) into {dir} and start again.",
                                       {{"path", dir.string()}, {"dir", base.string()}}));
}

// `kept` is the new path of the damaged file, or empty if it could not be moved; `move_error` is
// used only in the second case. The reports are built directly, not through report(), because they
// carry a title of their own: the start goes on after them.
StartupReport settings_damaged(const fs::path& path, const std::string& reason, const std::optional<fs::path>& kept,
                               const std::string& move_error) {
    const std::string title = LocaleManager::tr_or("startup_settings_damaged_title", "Settings file damaged");
    if (kept) {
        return {"settings_damaged", title,
                LocaleManager::tr_or("startup_settings_damaged_kept",
                                     "The settings file {path} could not be read ({error}). It was kept as {kept}, "
                                     "unchanged, and the set-up starts again. Your messages and keys are untouched.",
                                     {{"path", path.string()}, {"error", reason}, {"kept", kept->string()}})};
    }
    return {"settings_damaged", title,
            LocaleManager::tr_or("startup_settings_damaged_left",
                                 "The settings file {path} could not be read ({error}) and could not be moved aside "
                                 "({move_error}); it was left as it is. The set-up starts again; saving it will "
                                 "fail until the file can be moved.",
                                 {{"path", path.string()}, {"error", reason}, {"move_error", move_error}})};
}

StartupReport headless_setup_missing(const std::optional<std::string>& settings_damage) {
    std::string text = LocaleManager::tr_or("startup_headless_needs_setup",
                                            "The set-up (language, terms) is not done, and without a terminal it "
                                            "cannot be: start tk-vesk once in a terminal, then run it headless again.");
    // The damage comes first because it explains why the set-up counts as not done; the advice
    // follows after a space. Without damage the advice stands alone.
    if (settings_damage) text = *settings_damage + " " + text;
    return report("setup_needed", text);
}

StartupReport unexpected_startup_failure(const std::string& error) {
    return report("unexpected", LocaleManager::tr_or("startup_unexpected",
                                                     "The start-up failed: {error}. Nothing was changed; the log "
                                                     "(tk-vesk.log in the base directory) may say more.",
                                                     {{"error", error}}));
}

}  // namespace vesk::shell

// ---- what a host without screens does ---------------------------------------------------------

#include "app/shell/ui_host.h"

namespace vesk::shell {

// With no screen to show it on, the report is dropped and the host exits. A host that can show it
// overrides this.
void UiHost::show_startup_failure(const StartupReport&) { exit(); }

// Nobody can confirm a notice here, so the start continues at once, within this call. `then` must
// hold a function: calling an empty one throws std::bad_function_call.
void UiHost::show_startup_notice(const StartupReport&, std::function<void()> then) { then(); }

}  // namespace vesk::shell
