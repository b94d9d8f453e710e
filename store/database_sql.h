// Inner layer of the message store: the calling thread's SQLite connection,
// its cached prepared statements and transactions. Only the store's own
// sources include this header.
//
// Every statement is a fixed SQL text with bound parameters; nothing from a
// caller is ever spliced into SQL. Statements are cached per connection by
// the address of their text, so each SQL text must be a string with static
// storage (a literal).
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <sqlite3.h>

#include "store/database.h"
#include "platform/clock/clock.h"

namespace vesk::database::detail {

class Connection;

// The store's process-wide state: the store is a static manager (every operation
// is class-level and runs on any thread), so what its threads share lives here.
// Each thread's connection and the thread's file override are thread-local and
// not part of it.
struct StoreState {
    std::mutex path_mutex;                              // guards process_path
    std::optional<std::filesystem::path> process_path;  // set_db_file; nothing: the default
    // Bumped whenever the process-wide file is set, so that every thread reopens
    // even when a test recreates a file under the same name.
    std::atomic<std::uint64_t> generation{1};
    // The clock of now_seconds(); replaced whole.
    std::atomic<std::shared_ptr<clock::Clock>> clock{clock::system_clock()};
    std::mutex rules_mutex;                        // guards rules
    std::shared_ptr<const GovernanceRules> rules;  // install_governance_rules
    // The ban threshold of the rules installed last; 0 while none were: no ban
    // follows from warnings then (none can have been applied either).
    std::atomic<int> warn_limit{0};
};

// The one instance of the process (never destroyed: threads may use the store
// while the process exits).
StoreState& store_state();

// A cached statement in use: bound on construction of the caller's choice,
// reset and cleared when it goes out of scope. One statement object may be in
// use at a time per SQL text and connection.
class Stmt {
public:
    Stmt(Connection& conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) { assert(stmt_ != nullptr); }
    ~Stmt();
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& bind(int index, std::string_view text);
    Stmt& bind(int index, const std::optional<std::string>& text);
    Stmt& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Stmt& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Stmt& bind_int(int index, std::int64_t value);
    Stmt& bind_opt_int(int index, std::optional<std::int64_t> value);
    Stmt& bind_null(int index);

    // True while a row is available; false when done. Throws on error.
    bool step();
    // Runs to completion; returns the number of rows changed.
    int run();

    bool is_null(int col) const;
    std::string text(int col) const;
    std::optional<std::string> opt_text(int col) const;
    std::int64_t integer(int col) const;
    std::optional<std::int64_t> opt_integer(int col) const;

private:
    Connection& conn_;
    sqlite3_stmt* stmt_;
};

class Connection {
public:
    // Opens `path`, sets WAL, synchronous=NORMAL and the busy timeout, and
    // brings the schema up to date.
    explicit Connection(const std::filesystem::path& path);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Stmt prepare(const char* sql);
    void exec(const char* sql);
    sqlite3* handle() const { return db_; }
    [[noreturn]] void fail(int rc, std::string_view what) const;
    int schema_version();

private:
    void migrate();

    sqlite3* db_ = nullptr;
    std::unordered_map<const char*, sqlite3_stmt*> cache_;
};

// The calling thread's connection to the current store file.
Connection& conn();
void close_thread_connection();

// BEGIN IMMEDIATE ... COMMIT; rolls back when left without commit().
class WriteTxn {
public:
    explicit WriteTxn(Connection& c);
    ~WriteTxn();
    WriteTxn(const WriteTxn&) = delete;
    WriteTxn& operator=(const WriteTxn&) = delete;
    void commit();

private:
    Connection& c_;
    bool open_ = true;
};

// A read transaction, so that a query of several statements sees one state.
class ReadTxn {
public:
    explicit ReadTxn(Connection& c);
    ~ReadTxn();
    ReadTxn(const ReadTxn&) = delete;
    ReadTxn& operator=(const ReadTxn&) = delete;

private:
    Connection& c_;
};

}  // namespace vesk::database::detail
