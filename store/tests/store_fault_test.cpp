/*
 * Checks the path from a SQLite failure to a StoreFault at both ends. One test feeds result codes
 * straight to fault_of_sqlite_code, the other puts real obstacles on disk and reads the fault from
 * the DatabaseError that a query throws. The second works on shared state, the current database
 * path and the thread's connection, so each case sets the path, builds its obstacle, queries, and
 * closes the connection before the next case begins.
 */
#include "store/store_fault.h"

#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "store/database.h"
#include "database_fixture.h"

namespace {

using vesk::database::DatabaseError;
using vesk::database::DatabaseManager;
using vesk::database::fault_of_sqlite_code;
using vesk::database::StoreFault;

// An extended SQLite code holds its primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517 = 2
// * 256 + 5, and 5 is SQLITE_BUSY. The table therefore lists primary codes beside extended ones,
// which must give the same fault.
TEST(StoreFault, EveryResultCodeHasItsOneFault) {
    struct Case {
        int code;
        const char* name;
        StoreFault fault;
    };
    const Case cases[] = {
        {SQLITE_FULL, "FULL", StoreFault::disk_full},
        {SQLITE_READONLY, "READONLY", StoreFault::read_only},
        {SQLITE_READONLY_DBMOVED, "READONLY_DBMOVED", StoreFault::read_only},
        {SQLITE_READONLY_DIRECTORY, "READONLY_DIRECTORY", StoreFault::read_only},
        {SQLITE_READONLY_CANTLOCK, "READONLY_CANTLOCK", StoreFault::read_only},
        {SQLITE_PERM, "PERM", StoreFault::read_only},
        {SQLITE_BUSY, "BUSY", StoreFault::busy},
        {SQLITE_BUSY_SNAPSHOT, "BUSY_SNAPSHOT", StoreFault::busy},
        {SQLITE_BUSY_TIMEOUT, "BUSY_TIMEOUT", StoreFault::busy},
        {SQLITE_LOCKED, "LOCKED", StoreFault::busy},
        {SQLITE_LOCKED_SHAREDCACHE, "LOCKED_SHAREDCACHE", StoreFault::busy},
        {SQLITE_CORRUPT, "CORRUPT", StoreFault::damaged},
        {SQLITE_CORRUPT_INDEX, "CORRUPT_INDEX", StoreFault::damaged},
        {SQLITE_NOTADB, "NOTADB", StoreFault::damaged},
        {SQLITE_IOERR, "IOERR", StoreFault::io},
        {SQLITE_IOERR_WRITE, "IOERR_WRITE", StoreFault::io},
        {SQLITE_IOERR_FSYNC, "IOERR_FSYNC", StoreFault::io},
        {SQLITE_IOERR_SHORT_READ, "IOERR_SHORT_READ", StoreFault::io},
        {SQLITE_CANTOPEN, "CANTOPEN", StoreFault::io},
        {SQLITE_CANTOPEN_ISDIR, "CANTOPEN_ISDIR", StoreFault::io},
        {SQLITE_CANTOPEN_NOTEMPDIR, "CANTOPEN_NOTEMPDIR", StoreFault::io},
        {SQLITE_AUTH, "AUTH", StoreFault::other},
        {SQLITE_AUTH_USER, "AUTH_USER", StoreFault::other},
        {SQLITE_NOMEM, "NOMEM", StoreFault::other},
        {SQLITE_MISUSE, "MISUSE", StoreFault::other},
        {SQLITE_CONSTRAINT_UNIQUE, "CONSTRAINT_UNIQUE", StoreFault::other},
        {SQLITE_PROTOCOL, "PROTOCOL", StoreFault::other},
        {SQLITE_ERROR, "ERROR", StoreFault::other},
        {SQLITE_OK, "OK", StoreFault::other},
    };
    // EXPECT lets the loop go on after a mismatch, and the streamed name tells which code failed.
    for (const auto& c : cases) EXPECT_EQ(fault_of_sqlite_code(c.code), c.fault) << c.name;
}

class StoreFaultOfAFile : public vesk::testing::StoreTest {};

// Real files in the way of the store: the fault reaches the caller with the error.
TEST_F(StoreFaultOfAFile, TheErrorCarriesTheFaultOfWhatWentWrong) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        void (*make)(const fs::path& db);
        StoreFault fault;
    };
    // The first file lacks the header that SQLite looks for, so it is rejected as no database.
    const Case cases[] = {
        {"no database at all", [](const fs::path& db) { std::ofstream(db) << std::string(4096, 'x'); },
         StoreFault::damaged},
        {"a directory where its write-ahead log goes",
         [](const fs::path& db) {
             // The main file must be a sound database, so that the log is the one thing in the
             // way. The connection is closed before its log files are removed, as an open one
             // would keep using them.
             DatabaseManager::init_db();
             DatabaseManager::close_thread_connection();
             fs::remove(db.string() + "-wal");
             fs::remove(db.string() + "-shm");
             // SQLite cannot open a directory as its log, and the table above counts the CANTOPEN
             // codes as io.
             fs::create_directory(db.string() + "-wal");
         },
         StoreFault::io},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path db = dir() / (std::string(c.name) + ".db");
        // The path is set before make runs, because init_db takes no path and has to create the
        // store there.
        vesk::database::set_db_file(db);
        c.make(db);
        try {
            DatabaseManager::get_messages_for_area("A");
            ADD_FAILURE() << "no error";
        } catch (const DatabaseError& e) {
            EXPECT_EQ(e.fault(), c.fault) << e.what();
        }
        // Left open, this connection could serve the next case with the previous file.
        DatabaseManager::close_thread_connection();
    }
}

}  // namespace
