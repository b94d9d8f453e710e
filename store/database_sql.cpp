// Connections, statements, transactions and the schema of the message store.
#include "store/database_sql.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <vector>
#include <string>
#include <thread>
#include <utility>

#include "store/database.h"
#include "core/file_util.h"
#include "core/locale_manager.h"
#include "core/logging.h"
#include "core/paths.h"
#include "frame_forge/node_id.h"

namespace vesk::database {

namespace detail {

StoreState& store_state() {
    static StoreState* state = new StoreState();
    return *state;
}

}  // namespace detail

namespace {

thread_local std::optional<std::filesystem::path> t_override;

}  // namespace

std::filesystem::path db_file() {
    if (t_override) return *t_override;
    {
        auto& state = detail::store_state();
        std::lock_guard lock(state.path_mutex);
        if (state.process_path) return *state.process_path;
    }
    return paths::db_file();
}

void ensure_room_for_intake(std::uintmax_t bytes) {
    std::filesystem::path dir = db_file().parent_path();
    if (dir.empty()) dir = ".";
    struct statvfs fs {};
    if (::statvfs(dir.c_str(), &fs) != 0) return;
    const std::uintmax_t free_bytes = static_cast<std::uintmax_t>(fs.f_bavail) * fs.f_frsize;
    if (free_bytes >= bytes) return;
    throw DatabaseError("message store: " + std::to_string(free_bytes) + " bytes free on its disk, " +
                            std::to_string(bytes) + " needed to take messages in",
                        StoreFault::disk_full);
}

void set_db_file(const std::filesystem::path& path) {
    auto& state = detail::store_state();
    {
        std::lock_guard lock(state.path_mutex);
        if (path.empty()) {
            state.process_path.reset();
        } else {
            state.process_path = path;
        }
    }
    state.generation.fetch_add(1);
}

DbFileOverride::DbFileOverride(std::filesystem::path path) : previous_(t_override) { t_override = std::move(path); }

DbFileOverride::~DbFileOverride() { t_override = previous_; }

void set_clock(std::shared_ptr<clock::Clock> clock) {
    detail::store_state().clock.store(clock ? std::move(clock) : clock::system_clock());
}

std::shared_ptr<clock::Clock> clock() { return detail::store_state().clock.load(); }

std::int64_t now_seconds() {
    const auto clock = detail::store_state().clock.load();
    return static_cast<std::int64_t>(std::floor(clock->wall()));
}

}  // namespace vesk::database

namespace vesk::database::detail {

namespace {

void merge_node_spellings(Connection& c);

// Schema steps; step N brings a file from version N-1 to N, by its SQL text or
// by its function. A released step is never changed: later changes are new
// steps, so every file ever written can be brought forward.
struct MigrationStep {
    const char* sql;
    void (*run)(Connection&);
};

const MigrationStep kMigrations[] = {
    // 1: first release.
    {R"sql(
CREATE TABLE messages (
    seq INTEGER PRIMARY KEY,
    msg_id TEXT NOT NULL UNIQUE,
    area_name TEXT NOT NULL,
    from_user TEXT NOT NULL,
    from_node TEXT NOT NULL,
    to_user TEXT NOT NULL,
    to_node TEXT,
    subject TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    body TEXT NOT NULL,
    is_read INTEGER NOT NULL DEFAULT 0,
    reply_to_id TEXT,
    signature TEXT,
    from_pubkey TEXT,
    is_verified INTEGER,
    encrypted_body TEXT,
    sender_enc_pubkey TEXT,
    is_deleted INTEGER NOT NULL DEFAULT 0
);
-- The store order of an area (time stamp, then arrival), covering the
-- per-area counts (is_deleted, is_read) and the offers (to_node, msg_id), so
-- that neither touches the table and counting costs no extra write.
CREATE INDEX messages_by_area
    ON messages(area_name, timestamp, seq, is_deleted, is_read, to_node, msg_id);

CREATE TABLE areas (
    name TEXT PRIMARY KEY,
    description TEXT NOT NULL,
    scope TEXT,
    country TEXT,
    region TEXT,
    is_subscribed INTEGER NOT NULL DEFAULT 0,
    replication_period TEXT,
    initial_replication_done INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;

-- Every governance record the store has seen, by the message that carried
-- it. status: 0 pending (not verified yet), 1 applied, 2 no record.
CREATE TABLE gov_records (
    msg_id TEXT PRIMARY KEY,
    body TEXT NOT NULL,
    status INTEGER NOT NULL DEFAULT 0,
    area TEXT,
    act TEXT,
    kind TEXT,
    arg TEXT,
    ts INTEGER,
    exp INTEGER,
    sig TEXT
) WITHOUT ROWID;
CREATE INDEX gov_records_pending ON gov_records(status, area);

-- The deciding record of each scope: the latest applied one.
CREATE TABLE gov_state (
    kind TEXT NOT NULL,
    area TEXT NOT NULL,
    arg TEXT NOT NULL,
    act TEXT NOT NULL,
    state TEXT NOT NULL,
    ts INTEGER NOT NULL,
    sig TEXT NOT NULL,
    exp INTEGER,
    msg_id TEXT NOT NULL,
    PRIMARY KEY (kind, area, arg)
) WITHOUT ROWID;

-- Warnings accumulate instead of replacing one another.
CREATE TABLE gov_warnings (
    area TEXT NOT NULL,
    author TEXT NOT NULL,
    ts INTEGER NOT NULL,
    sig TEXT NOT NULL,
    exp INTEGER,
    msg_id TEXT NOT NULL,
    PRIMARY KEY (area, author, ts, sig)
) WITHOUT ROWID;

-- The latest act that took back an author's ban (and the warnings before it).
CREATE TABLE gov_unblocks (
    area TEXT NOT NULL,
    author TEXT NOT NULL,
    ts INTEGER NOT NULL,
    sig TEXT NOT NULL,
    PRIMARY KEY (area, author)
) WITHOUT ROWID;

CREATE TABLE contacts (
    node_id TEXT PRIMARY KEY,
    display_name TEXT NOT NULL,
    source TEXT NOT NULL,
    noted INTEGER NOT NULL
) WITHOUT ROWID;

CREATE TABLE node_keys (
    node_id TEXT PRIMARY KEY,
    enc_pubkey TEXT,
    board_pubkey TEXT,
    author_pubkey TEXT
) WITHOUT ROWID;

CREATE TABLE hub_acks (
    hub TEXT NOT NULL,
    msg_id TEXT NOT NULL,
    acked_at INTEGER NOT NULL,
    PRIMARY KEY (hub, msg_id)
) WITHOUT ROWID;
CREATE INDEX hub_acks_by_time ON hub_acks(acked_at);

CREATE TABLE meta (
    key TEXT PRIMARY KEY,
    value TEXT
) WITHOUT ROWID;
)sql",
     nullptr},
    // 2: keys, contacts and acknowledgements kept under another spelling of a
    // node's id join the node's canonical entry.
    {nullptr, merge_node_spellings},
    // 3: messages by signature and author key (hex of either case), so that a
    // signature held under another id is found at once; of the copies already
    // held as verified under one signature, only the first to arrive stays so.
    {R"sql(
CREATE INDEX IF NOT EXISTS messages_by_signature ON messages(lower(signature), lower(from_pubkey));
UPDATE messages SET is_verified = 0
 WHERE is_verified = 1 AND signature IS NOT NULL AND signature <> ''
   AND EXISTS (SELECT 1 FROM messages AS o
                WHERE lower(o.signature) = lower(messages.signature)
                  AND lower(o.from_pubkey) = lower(messages.from_pubkey)
                  AND o.is_verified = 1 AND o.seq < messages.seq);
)sql",
     nullptr},
    // 4: the signature index of step 3 made small: only copies held as verified
    // can make another copy a replay, and the first 8 bytes of a signature (16
    // hex digits, either case) find it among them; the whole signature and key
    // are compared on the row. Entries of a few bytes instead of two long texts:
    // the index costs each stored message a small fraction of what it did.
    {R"sql(
DROP INDEX IF EXISTS messages_by_signature;
CREATE INDEX IF NOT EXISTS messages_by_signature_key
    ON messages(lower(substr(signature, 1, 16))) WHERE is_verified = 1;
)sql",
     nullptr},
};

constexpr int kMigrationCount = static_cast<int>(sizeof(kMigrations) / sizeof(kMigrations[0]));
static_assert(kMigrationCount == SCHEMA_VERSION, "one migration step per schema version");

struct ThreadConnection {
    std::unique_ptr<Connection> conn;
    std::filesystem::path path;
    std::uint64_t generation = 0;
};

thread_local ThreadConnection t_conn;

// node_key(text): the canonical id of the node a text names, the text itself
// when it is no node id, NULL for NULL or an empty text. The store's queries
// compare node-id columns through it; it never appears in the schema, so the
// file stays readable by any SQLite.
void node_key_sql(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const int n = sqlite3_value_bytes(argv[0]);
    if (p == nullptr || n <= 0) {
        sqlite3_result_null(ctx);
        return;
    }
    const std::string key = frame_forge::canonicalize_node_id_text(std::string_view(p, static_cast<std::size_t>(n)));
    sqlite3_result_text64(ctx, key.data(), key.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void register_node_key(sqlite3* db) {
    const int rc = sqlite3_create_function_v2(db, "node_key", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                              nullptr, node_key_sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        throw DatabaseError(std::string("message store: node_key: ") + sqlite3_errstr(rc), fault_of_sqlite_code(rc));
}

// --- step 2: one entry per node ---------------------------------------------

struct KeyRow {
    std::string node_id;
    std::optional<std::string> enc, board, author;
};

// The key a node keeps after its spellings are merged: the canonical entry's
// key when it has one (it was pinned first for that id; first-use trust), else
// the one key its other spellings agree on. Every differing key is a mismatch:
// counted, logged, and never put in force; spellings that disagree among
// themselves with no canonical key leave the node without one, so its next
// verified message pins a key as a first contact would.
std::optional<std::string> merged_key(const std::optional<std::string>& canonical,
                                      const std::vector<std::optional<std::string>>& others, int& mismatches) {
    std::optional<std::string> in_force = canonical;
    bool conflict = false;
    for (const auto& k : others) {
        if (!k) continue;
        if (!in_force) {
            in_force = k;
        } else if (*in_force != *k) {
            ++mismatches;
            if (!canonical) conflict = true;
        }
    }
    return conflict ? std::nullopt : in_force;
}

void merge_node_keys(Connection& c, int& mismatches, std::vector<std::string>& mismatched) {
    std::map<std::string, std::vector<KeyRow>> spelled;  // canonical id -> rows under other spellings
    std::map<std::string, KeyRow> canonical;
    {
        Stmt st = c.prepare("SELECT node_id, enc_pubkey, board_pubkey, author_pubkey FROM node_keys");
        while (st.step()) {
            KeyRow r{st.text(0), st.opt_text(1), st.opt_text(2), st.opt_text(3)};
            const auto key = frame_forge::try_canonical_node_id(r.node_id);
            if (!key) continue;  // no node: nothing ever looks it up
            if (*key == r.node_id) {
                canonical[*key] = std::move(r);
            } else {
                spelled[*key].push_back(std::move(r));
            }
        }
    }
    for (auto& [id, rows] : spelled) {
        const auto found = canonical.find(id);
        const KeyRow base = found != canonical.end() ? found->second : KeyRow{id, {}, {}, {}};
        std::vector<std::optional<std::string>> enc, board, author;
        for (const auto& r : rows) {
            enc.push_back(r.enc);
            board.push_back(r.board);
            author.push_back(r.author);
        }
        const int before = mismatches;
        const auto new_enc = merged_key(base.enc, enc, mismatches);
        const auto new_author = merged_key(base.author, author, mismatches);
        if (mismatches != before) mismatched.push_back(id);
        // A board key may change at any time; the canonical entry's stays.
        std::optional<std::string> new_board = base.board;
        for (const auto& b : board) {
            if (!new_board && b) new_board = b;
        }
        for (const auto& r : rows) {
            Stmt del = c.prepare("DELETE FROM node_keys WHERE node_id = ?1");
            del.bind(1, r.node_id).run();
        }
        if (!new_enc && !new_board && !new_author) continue;
        Stmt put = c.prepare(
            "INSERT INTO node_keys(node_id, enc_pubkey, board_pubkey, author_pubkey) VALUES (?1, ?2, ?3, ?4) "
            "ON CONFLICT(node_id) DO UPDATE SET enc_pubkey = excluded.enc_pubkey, "
            "board_pubkey = excluded.board_pubkey, author_pubkey = excluded.author_pubkey");
        put.bind(1, id).bind(2, new_enc).bind(3, new_board).bind(4, new_author).run();
    }
}

void merge_contacts(Connection& c) {
    struct Row {
        std::string node_id, name, source;
        std::int64_t noted;
    };
    std::map<std::string, std::vector<Row>> by_node;  // every row of a node with a spelled variant
    {
        Stmt st = c.prepare("SELECT node_id, display_name, source, noted FROM contacts");
        while (st.step()) {
            Row r{st.text(0), st.text(1), st.text(2), st.integer(3)};
            if (const auto key = frame_forge::try_canonical_node_id(r.node_id)) by_node[*key].push_back(std::move(r));
        }
    }
    for (auto& [id, rows] : by_node) {
        if (rows.size() == 1 && rows.front().node_id == id) continue;
        // The latest noted row gives source and time; the name is the latest
        // one known (the canonical entry's first, as note_contact keeps it).
        std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.noted > b.noted; });
        std::string name;
        for (const auto& r : rows) {
            if (r.node_id == id && !r.name.empty()) name = r.name;
        }
        for (const auto& r : rows) {
            if (name.empty() && !r.name.empty()) name = r.name;
        }
        for (const auto& r : rows) {
            Stmt del = c.prepare("DELETE FROM contacts WHERE node_id = ?1");
            del.bind(1, r.node_id).run();
        }
        Stmt put = c.prepare("INSERT INTO contacts(node_id, display_name, source, noted) VALUES (?1, ?2, ?3, ?4)");
        put.bind(1, id).bind(2, name).bind(3, rows.front().source).bind_int(4, rows.front().noted).run();
    }
}

void merge_hub_acks(Connection& c) {
    std::vector<std::string> hubs;
    {
        Stmt st = c.prepare("SELECT DISTINCT hub FROM hub_acks");
        while (st.step()) hubs.push_back(st.text(0));
    }
    for (const auto& hub : hubs) {
        const auto key = frame_forge::try_canonical_node_id(hub);
        if (!key || *key == hub) continue;
        Stmt move = c.prepare(
            "INSERT INTO hub_acks(hub, msg_id, acked_at) SELECT ?2, msg_id, acked_at FROM hub_acks WHERE hub = ?1 "
            "ON CONFLICT(hub, msg_id) DO UPDATE SET acked_at = MAX(acked_at, excluded.acked_at)");
        move.bind(1, hub).bind(2, *key).run();
        Stmt del = c.prepare("DELETE FROM hub_acks WHERE hub = ?1");
        del.bind(1, hub).run();
    }
}

void merge_node_spellings(Connection& c) {
    int mismatches = 0;
    std::vector<std::string> mismatched;
    merge_node_keys(c, mismatches, mismatched);
    merge_contacts(c);
    merge_hub_acks(c);
    if (mismatches > 0) {
        Stmt st = c.prepare(
            "INSERT INTO meta(key, value) VALUES ('node_key_mismatches', ?1) ON CONFLICT(key) DO UPDATE SET "
            "value = CAST(COALESCE(value, '0') AS INTEGER) + CAST(excluded.value AS INTEGER)");
        st.bind(1, std::to_string(mismatches)).run();
        auto logger = logging::get_logger("database");
        for (const auto& id : mismatched) {
            logger->warn(locale::LocaleManager::tr("log_node_author_key_mismatch", {{"node", id}}));
        }
    }
}

// Puts the file in WAL mode (a no-op once it is). The switch reads the file's
// header and then rewrites it under exclusive access. Two connections that
// read the header of a file not yet in WAL mode at the same time (threads or
// processes opening a fresh file together) both ask to upgrade their read
// lock; SQLite refuses the later one at once with SQLITE_BUSY, as waiting
// while holding the read lock could deadlock, so the busy timeout never
// applies there. The other connection finishes the switch in a moment: the
// switch is tried again, with the lock released in between, until it
// succeeds or the busy timeout has passed.
void enter_wal_mode(Connection& c) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
    for (auto pause = 1ms;; pause = std::min(pause * 2, std::chrono::milliseconds(20))) {
        try {
            Stmt mode = c.prepare("PRAGMA journal_mode=WAL");
            if (mode.step() && mode.text(0) != "wal") {
                throw DatabaseError("message store cannot use WAL mode: " + mode.text(0));
            }
            return;
        } catch (const DatabaseError& e) {
            if (e.fault() != StoreFault::busy || std::chrono::steady_clock::now() >= deadline) throw;
        }
        std::this_thread::sleep_for(pause);
    }
}

}  // namespace

Stmt::~Stmt() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

Stmt& Stmt::bind(int index, std::string_view text) {
    // An empty view may carry no pointer at all; SQLite would read that as NULL.
    const char* data = text.data() ? text.data() : "";
    int rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) conn_.fail(rc, "bind");
    return *this;
}

Stmt& Stmt::bind(int index, const std::optional<std::string>& text) {
    if (!text) return bind_null(index);
    return bind(index, std::string_view(*text));
}

Stmt& Stmt::bind_int(int index, std::int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) conn_.fail(rc, "bind");
    return *this;
}

Stmt& Stmt::bind_opt_int(int index, std::optional<std::int64_t> value) {
    if (!value) return bind_null(index);
    return bind_int(index, *value);
}

Stmt& Stmt::bind_null(int index) {
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) conn_.fail(rc, "bind");
    return *this;
}

bool Stmt::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    conn_.fail(rc, sqlite3_sql(stmt_));
}

int Stmt::run() {
    while (step()) {}
    return sqlite3_changes(conn_.handle());
}

bool Stmt::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::string Stmt::text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    if (!p) return {};
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Stmt::opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return text(col);
}

std::int64_t Stmt::integer(int col) const { return sqlite3_column_int64(stmt_, col); }

std::optional<std::int64_t> Stmt::opt_integer(int col) const {
    if (is_null(col)) return std::nullopt;
    return integer(col);
}

Connection::Connection(const std::filesystem::path& path) {
    // A file this connection creates holds nothing yet. Its first header, the
    // switch to WAL and the schema are written without waiting for the disk:
    // were they lost in a crash, the next start finds the file empty and
    // writes them again. Waiting for the disk there cost every first start a
    // journal flush or two while nothing could be lost.
    std::error_code size_ec;
    const bool fresh = !std::filesystem::exists(path, size_ec) || std::filesystem::file_size(path, size_ec) == 0;
    // The store holds opened personal mail: owner-only from its first byte.
    // SQLite gives the WAL, SHM and journal files it creates the main file's
    // mode, so the main file is made (or tightened) first; sidecars left by
    // an earlier run under a wider mode are tightened as well (by path: a
    // descriptor of them closed here would drop this process's SQLite locks).
    core_detail::ensure_owner_only_file(path);
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        core_detail::tighten_to_owner_only(std::filesystem::path(path.string() + suffix));
    }
    int rc =
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw DatabaseError("cannot open message store " + path.string() + ": " + msg, fault_of_sqlite_code(rc));
    }
    try {
        sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
        sqlite3_extended_result_codes(db_, 1);
        register_node_key(db_);
        if (fresh) exec("PRAGMA synchronous=OFF");
        enter_wal_mode(*this);
        if (!fresh) exec("PRAGMA synchronous=NORMAL");
        exec("PRAGMA foreign_keys=OFF");
        migrate();
        // From here on every commit is kept as WAL mode with NORMAL keeps it.
        if (fresh) exec("PRAGMA synchronous=NORMAL");
    } catch (...) {
        for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
        cache_.clear();
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw;
    }
}

Connection::~Connection() {
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
}

Stmt Connection::prepare(const char* sql) {
    auto it = cache_.find(sql);
    if (it == cache_.end()) {
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
        if (rc != SQLITE_OK) fail(rc, sql);
        it = cache_.emplace(sql, stmt).first;
    }
    // One statement object per SQL text and connection at a time: a second one
    // would reset the first in the middle of its rows.
    assert(!sqlite3_stmt_busy(it->second) && "a statement of this SQL text is still stepping");
    return Stmt(*this, it->second);
}

void Connection::exec(const char* sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw DatabaseError("message store: " + msg, fault_of_sqlite_code(rc));
    }
}

void Connection::fail(int rc, std::string_view what) const {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    throw DatabaseError("message store: " + msg + " (" + std::string(what.substr(0, 80)) + ")",
                        fault_of_sqlite_code(rc));
}

int Connection::schema_version() {
    Stmt st = prepare("PRAGMA user_version");
    return st.step() ? static_cast<int>(st.integer(0)) : 0;
}

void Connection::migrate() {
    int version = schema_version();
    if (version > SCHEMA_VERSION) {
        throw NewerSchemaError("message store was written by a newer version (schema " + std::to_string(version) +
                               ", this build knows " + std::to_string(SCHEMA_VERSION) + ")");
    }
    if (version == SCHEMA_VERSION) return;
    WriteTxn txn(*this);
    // Another connection may have migrated while this one waited for the lock.
    version = schema_version();
    for (int step = version; step < kMigrationCount; ++step) {
        if (kMigrations[step].sql != nullptr) exec(kMigrations[step].sql);
        if (kMigrations[step].run != nullptr) kMigrations[step].run(*this);
    }
    if (version < SCHEMA_VERSION) {
        exec(("PRAGMA user_version=" + std::to_string(SCHEMA_VERSION)).c_str());
    }
    txn.commit();
}

Connection& conn() {
    std::filesystem::path path = db_file();
    std::uint64_t gen = detail::store_state().generation.load();
    if (!t_conn.conn || t_conn.generation != gen || t_conn.path != path) {
        t_conn.conn.reset();
        t_conn.conn = std::make_unique<Connection>(path);
        t_conn.path = std::move(path);
        t_conn.generation = gen;
    }
    return *t_conn.conn;
}

void close_thread_connection() {
    t_conn.conn.reset();
    t_conn.path.clear();
}

WriteTxn::WriteTxn(Connection& c) : c_(c) {
    assert(sqlite3_get_autocommit(c_.handle()) && "transactions do not nest");
    c_.prepare("BEGIN IMMEDIATE").run();
}

WriteTxn::~WriteTxn() {
    if (!open_) return;
    try {
        c_.prepare("ROLLBACK").run();
    } catch (const DatabaseError&) {
        // SQLite has already rolled back (an I/O error ends the transaction).
    }
}

void WriteTxn::commit() {
    assert(open_ && "a transaction commits once");
    c_.prepare("COMMIT").run();
    open_ = false;
}

ReadTxn::ReadTxn(Connection& c) : c_(c) {
    assert(sqlite3_get_autocommit(c_.handle()) && "transactions do not nest");
    c_.prepare("BEGIN").run();
}

ReadTxn::~ReadTxn() {
    try {
        c_.prepare("COMMIT").run();
    } catch (const DatabaseError&) {}
}

}  // namespace vesk::database::detail
