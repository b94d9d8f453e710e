// The message store against bare SQLite on the same rows, in the same run,
// in the same journal mode (WAL, synchronous=NORMAL):
//   - add_message of signed messages (one transaction each) against a bare
//     prepared INSERT of the same row (autocommit, one transaction each) into
//     a table with the same columns, the id unique and the area index;
//   - get_message_hashes_for_area against a bare indexed SELECT of the same
//     two columns (both hand the rows back as strings),
// on an area already holding 10,000 and 100,000 messages. Each benchmark
// alternates store and bare (row by row, query by query) so that both see the
// same machine state, and reports both rates and their ratio (store / bare).
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/crypto_utils.h"
#include "store/database.h"
#include "tools/testkit/scratch.h"

namespace {

namespace fs = std::filesystem;
using vesk::database::DatabaseManager;
using vesk::models::Message;
using Clock = std::chrono::steady_clock;

constexpr const char* kArea = "RU.BENCH.TALK";

// Messages as a composer makes them, signed with the node's signing code.
class Signer {
public:
    Signer() {
        vesk::crypto::ensure_sodium();
        std::array<std::uint8_t, 32> seed{}, secret{};
        randombytes_buf(seed.data(), seed.size());
        randombytes_buf(secret.data(), secret.size());
        signing_ = std::make_unique<vesk::crypto::SigningKey>(std::span<const std::uint8_t, 32>(seed));
        encryption_ = std::make_unique<vesk::crypto::EncryptionKey>(std::span<const std::uint8_t, 32>(secret));
    }
    Message make(long i) const {
        char id[16];
        std::snprintf(id, sizeof id, "%08lx", static_cast<unsigned long>(i) * 2654435761UL % 0xffffffffUL);
        Message m;
        m.msg_id = std::string(id) + "-" + std::to_string(i);
        m.area_name = kArea;
        m.from_user = "Bench User";
        m.from_node = "0x1a2b3c";
        m.to_user = "All";
        m.to_node = "*";
        m.subject = "Message number " + std::to_string(i);
        char ts[32];
        std::snprintf(ts, sizeof ts, "2026-%02ld-%02ld %02ld:%02ld", 1 + (i / 40000) % 12, 1 + (i / 1440) % 28,
                      (i / 60) % 24, i % 60);
        m.timestamp = ts;
        m.body = "A body of ordinary length for a mesh message, line one.\nAnd line two " + std::to_string(i);
        vesk::crypto::sign_message(m, *signing_, *encryption_);
        return m;
    }

private:
    std::unique_ptr<vesk::crypto::SigningKey> signing_;
    std::unique_ptr<vesk::crypto::EncryptionKey> encryption_;
};

void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// The same rows in a bare table, the same pragmas, prepared statements.
class BareTable {
public:
    explicit BareTable(const fs::path& file) {
        check(sqlite3_open(file.c_str(), &db_), db_);
        check(sqlite3_exec(db_,
                           "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                           "CREATE TABLE IF NOT EXISTS m (msg_id TEXT NOT NULL UNIQUE, area_name TEXT NOT NULL,"
                           " from_user TEXT, from_node TEXT, to_user TEXT, to_node TEXT, subject TEXT,"
                           " timestamp TEXT, body TEXT, is_read INTEGER, reply_to_id TEXT, signature TEXT,"
                           " from_pubkey TEXT, is_verified INTEGER, encrypted_body TEXT, sender_enc_pubkey TEXT);"
                           "CREATE INDEX IF NOT EXISTS m_area ON m(area_name, timestamp);",
                           nullptr, nullptr, nullptr),
              db_);
        check(sqlite3_prepare_v2(db_, "INSERT INTO m VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)",
                                 -1, &insert_, nullptr),
              db_);
        check(sqlite3_prepare_v2(db_, "SELECT msg_id, to_node FROM m WHERE area_name = ?1 ORDER BY timestamp", -1,
                                 &select_, nullptr),
              db_);
    }
    ~BareTable() {
        sqlite3_finalize(insert_);
        sqlite3_finalize(select_);
        sqlite3_close(db_);
    }
    void insert(const Message& m) {
        auto text = [&](int i, const std::string& s) {
            sqlite3_bind_text(insert_, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
        };
        auto opt = [&](int i, const std::optional<std::string>& s) {
            if (s)
                text(i, *s);
            else
                sqlite3_bind_null(insert_, i);
        };
        text(1, m.msg_id);
        text(2, m.area_name);
        text(3, m.from_user);
        text(4, m.from_node);
        text(5, m.to_user);
        opt(6, m.to_node);
        text(7, m.subject);
        text(8, m.timestamp);
        text(9, m.body);
        sqlite3_bind_int(insert_, 10, m.is_read);
        opt(11, m.reply_to_id);
        opt(12, m.signature);
        opt(13, m.from_pubkey);
        sqlite3_bind_int(insert_, 14, m.is_verified.value_or(false));
        opt(15, m.encrypted_body);
        opt(16, m.sender_enc_pubkey);
        check(sqlite3_step(insert_), db_);
        sqlite3_reset(insert_);
    }
    // The rows handed back to a caller, as the store's offer hands them.
    std::vector<std::pair<std::string, std::optional<std::string>>> select(const char* area) {
        std::vector<std::pair<std::string, std::optional<std::string>>> out;
        sqlite3_bind_text(select_, 1, area, -1, SQLITE_STATIC);
        while (sqlite3_step(select_) == SQLITE_ROW) {
            const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(select_, 0));
            const auto* to = reinterpret_cast<const char*>(sqlite3_column_text(select_, 1));
            out.emplace_back(id, to ? std::optional<std::string>(to) : std::nullopt);
        }
        sqlite3_reset(select_);
        return out;
    }
    void begin() { sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr); }
    void commit() { sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr); }

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* select_ = nullptr;
};

// One store file and one bare file holding `size` identical messages, built
// once per size for the whole run.
struct Pair {
    vesk::testkit::ScratchDir dir{"vesk-store-bench"};
    std::unique_ptr<BareTable> bare;
    long next = 0;
};

const Signer& signer() {
    static Signer s;
    return s;
}

Pair& pair_for(long size) {
    static std::map<long, std::unique_ptr<Pair>> pairs;
    auto& slot = pairs[size];
    if (!slot) {
        slot = std::make_unique<Pair>();
        slot->bare = std::make_unique<BareTable>(slot->dir / "bare.db");
        vesk::database::set_db_file(slot->dir / "store.db");
        DatabaseManager::init_db();
        slot->bare->begin();
        for (long i = 0; i < size; ++i) {
            Message m = signer().make(i);
            DatabaseManager::add_message(m);
            slot->bare->insert(m);
        }
        slot->bare->commit();
        slot->next = size;
    }
    vesk::database::set_db_file(slot->dir / "store.db");
    return *slot;
}

void report(benchmark::State& state, double store_s, double bare_s, double units) {
    state.counters["store_per_s"] = units / store_s;
    state.counters["bare_per_s"] = units / bare_s;
    state.counters["ratio"] = bare_s / store_s;
}

void BM_AddMessageVsBareInsert(benchmark::State& state) {
    Pair& p = pair_for(state.range(0));
    constexpr int kBatch = 250;
    double store_s = 0, bare_s = 0, rows = 0;
    for (auto _ : state) {
        std::vector<Message> batch;
        for (int i = 0; i < kBatch; ++i) batch.push_back(signer().make(p.next++));
        // Row by row in turn, so that both sides meet the same machine load.
        for (const auto& m : batch) {
            auto t0 = Clock::now();
            DatabaseManager::add_message(m);
            auto t1 = Clock::now();
            p.bare->insert(m);
            auto t2 = Clock::now();
            store_s += std::chrono::duration<double>(t1 - t0).count();
            bare_s += std::chrono::duration<double>(t2 - t1).count();
        }
        rows += kBatch;
    }
    report(state, store_s, bare_s, rows);
}

void BM_OfferVsBareSelect(benchmark::State& state) {
    Pair& p = pair_for(state.range(0));
    double store_s = 0, bare_s = 0, rows = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto offer = DatabaseManager::get_message_hashes_for_area(kArea);
        auto t1 = Clock::now();
        std::size_t n = p.bare->select(kArea).size();
        auto t2 = Clock::now();
        if (n != offer.size()) state.SkipWithError("store and bare table disagree");
        store_s += std::chrono::duration<double>(t1 - t0).count();
        bare_s += std::chrono::duration<double>(t2 - t1).count();
        rows += static_cast<double>(n);
    }
    report(state, store_s, bare_s, rows);
}

}  // namespace

BENCHMARK(BM_AddMessageVsBareInsert)->Arg(10'000)->Arg(100'000)->Iterations(12)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OfferVsBareSelect)->Arg(10'000)->Arg(100'000)->Iterations(6)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
