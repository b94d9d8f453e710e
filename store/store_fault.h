// The kinds of trouble the message store meets, in the terms its callers act on (what to tell
// the user, whether to try again), and the one place that reads them from SQLite's result codes.
// Nothing outside this library sees a SQLite code: `DatabaseError::fault()` carries the kind.
#pragma once

namespace vesk::database {

enum class StoreFault {
    disk_full,  // no room left on the disk (or in the quota) that holds the store
    read_only,  // the file, its directory or its mount refuses a write
    busy,       // another connection held the store's lock past the busy time-out
    damaged,    // the file is no SQLite database, or its content is corrupt
    io,         // the operating system did not open, read or write one of the store's files
    other,      // anything else: no memory, a misuse, an error the store raises itself
};

// The fault of a SQLite result code, primary or extended; an extended code is classed by its
// primary code (its low byte):
//
//   SQLITE_FULL                     disk_full
//   SQLITE_READONLY, SQLITE_PERM    read_only
//   SQLITE_BUSY, SQLITE_LOCKED      busy
//   SQLITE_CORRUPT, SQLITE_NOTADB   damaged
//   SQLITE_IOERR, SQLITE_CANTOPEN   io
//   every other code                other (SQLITE_AUTH among them; SQLITE_OK and the
//                                   codes that are no error as well)
//
// SQLITE_CANTOPEN is io: SQLite answers it when the operating system does not open the store or
// a file beside it (its -wal or -shm, a temporary file; a directory in their place, no
// descriptor left), which is trouble of the file system as a failed read is, not of the
// content, and not a write the file's mode refuses (that is SQLITE_READONLY or SQLITE_PERM).
// SQLITE_AUTH is other: it is only the answer of an authorizer callback, which this store never
// installs; it says nothing about the file or its mode, so read_only's advice (make the file
// writable) would send the user the wrong way.
StoreFault fault_of_sqlite_code(int code);

}  // namespace vesk::database
