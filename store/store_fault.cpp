/*
 * Groups SQLite result codes into the store's fault kinds, with nothing kept between calls.
 */
#include "store/store_fault.h"

#include <sqlite3.h>

namespace vesk::database {

StoreFault fault_of_sqlite_code(int code) {
    // Extended codes put their detail above the low byte: SQLITE_IOERR_WRITE is 778, and 778 &
    // 0xff is 10, SQLITE_IOERR.
    switch (code & 0xff) {
        case SQLITE_FULL:
            return StoreFault::disk_full;
        case SQLITE_READONLY:
        case SQLITE_PERM:
            return StoreFault::read_only;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return StoreFault::busy;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return StoreFault::damaged;
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
            return StoreFault::io;
        default:
            return StoreFault::other;
    }
}

}  // namespace vesk::database
