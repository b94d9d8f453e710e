// The store's change mark: SQLite's data_version, read on a watch connection per file, moves
// for every commit of any other connection, so the mark stays put exactly while the file has
// had no commit. The file's identity is compared as well, so a store replaced under the same
// name is never mistaken for the old one.

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <sqlite3.h>

#include "store/database.h"

namespace vesk::database {

namespace {

// Files watched at once; one more closes them all (a hub watches one).
constexpr std::size_t kMaxWatches = 8;

struct Watch {
    sqlite3* db = nullptr;
    sqlite3_stmt* version = nullptr;  // PRAGMA data_version
    std::uint64_t dev = 0, ino = 0;
    std::int64_t ctime = 0;
    std::int64_t data_version = -1;
    std::uint64_t mark = 0;

    void close() {
        if (version != nullptr) sqlite3_finalize(version);
        if (db != nullptr) sqlite3_close_v2(db);
        version = nullptr;
        db = nullptr;
        data_version = -1;
    }
};

// Process-wide: the marks of every caller must come from one counter. Never destroyed, so
// that a detached thread asking for a mark while the process exits finds it intact.
struct Watches {
    std::mutex mutex;
    std::uint64_t next_mark = 1;
    std::map<std::string, Watch> by_file;
};

Watches& watches() {
    static auto* w = new Watches;
    return *w;
}

}  // namespace

std::uint64_t change_mark(const std::filesystem::path& file) {
    Watches& all = watches();
    std::lock_guard lock(all.mutex);
    const std::string name = file.string();
    if (all.by_file.size() >= kMaxWatches && all.by_file.find(name) == all.by_file.end()) {
        for (auto& [_, w] : all.by_file) w.close();
        all.by_file.clear();
    }
    Watch& w = all.by_file[name];
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) {
        w.close();
        return all.next_mark++;
    }
    // The change time joins the identity: a file made anew may get the inode of the one it
    // replaces. It also moves when a checkpoint writes the file, which only costs a reopen.
    const auto dev = static_cast<std::uint64_t>(st.st_dev), ino = static_cast<std::uint64_t>(st.st_ino);
    const auto ctime = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    if (w.db == nullptr || w.dev != dev || w.ino != ino || w.ctime != ctime) {
        w.close();
        // Read-write without create: never writes, but may set up the WAL index when no
        // other connection holds the file open.
        if (sqlite3_open_v2(name.c_str(), &w.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(w.db, "PRAGMA data_version", -1, &w.version, nullptr) != SQLITE_OK) {
            w.close();
            return all.next_mark++;
        }
        sqlite3_busy_timeout(w.db, 1000);
        w.dev = dev;
        w.ino = ino;
        w.ctime = ctime;
    }
    std::int64_t version = -1;
    const int rc = sqlite3_step(w.version);
    if (rc == SQLITE_ROW) version = sqlite3_column_int64(w.version, 0);
    sqlite3_reset(w.version);
    if (rc != SQLITE_ROW) {
        w.close();
        return all.next_mark++;
    }
    if (version != w.data_version) {
        w.data_version = version;
        w.mark = all.next_mark++;
    }
    return w.mark;
}

std::uint64_t change_mark() { return change_mark(db_file()); }

}  // namespace vesk::database
