// Many threads writing and reading one store file at once: nothing lost,
// nothing stored twice, every reader sees a consistent state.
#include <atomic>
#include <set>
#include <thread>

#include "store/database.h"
#include "database_fixture.h"

namespace {

using vesk::database::DatabaseManager;
using vesk::testing::make_msg;

class ConcurrencyTest : public vesk::testing::StoreTest {};

TEST_F(ConcurrencyTest, ConcurrentWritersAndReadersLoseNothing) {
    constexpr int kWriters = 8;
    constexpr int kOwn = 150;
    constexpr int kShared = 40;  // every writer tries to add these too
    std::atomic<int> shared_inserted{0};
    std::atomic<int> own_inserted{0};
    std::atomic<bool> writing{true};
    std::atomic<int> reader_faults{0};

    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kOwn; ++i) {
                if (DatabaseManager::add_message(make_msg("w" + std::to_string(w) + "-" + std::to_string(i), "LOAD")))
                    ++own_inserted;
                if (i < kShared &&
                    DatabaseManager::add_message(make_msg("shared-" + std::to_string(i), "LOAD", "2026-12-01 09:00")))
                    ++shared_inserted;
                if (i % 10 == 0) DatabaseManager::mark_as_read("w" + std::to_string(w) + "-" + std::to_string(i));
            }
            DatabaseManager::close_thread_connection();
        });
    }
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&] {
            while (writing.load()) {
                auto offer = DatabaseManager::get_message_hashes_for_area("LOAD");
                std::set<std::string> unique;
                for (const auto& item : offer) unique.insert(item.msg_id);
                if (unique.size() != offer.size()) ++reader_faults;
                auto area = DatabaseManager::get_area("LOAD");
                if (area && (area->unread_count > area->total_count || area->total_count < 0)) ++reader_faults;
            }
            DatabaseManager::close_thread_connection();
        });
    }
    for (int w = 0; w < kWriters; ++w) threads[static_cast<std::size_t>(w)].join();
    writing.store(false);
    for (std::size_t i = kWriters; i < threads.size(); ++i) threads[i].join();

    EXPECT_EQ(reader_faults.load(), 0);
    EXPECT_EQ(own_inserted.load(), kWriters * kOwn);
    EXPECT_EQ(shared_inserted.load(), kShared);
    auto all = DatabaseManager::get_messages_for_area("LOAD");
    std::set<std::string> ids;
    for (const auto& m : all) ids.insert(m.msg_id);
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kWriters * kOwn + kShared));
    EXPECT_EQ(ids.size(), all.size());
    auto area = *DatabaseManager::get_area("LOAD");
    EXPECT_EQ(area.total_count, kWriters * kOwn + kShared);
    EXPECT_EQ(area.unread_count, kWriters * kOwn + kShared - kWriters * (kOwn / 10));
}

TEST_F(ConcurrencyTest, SimultaneousFirstContactsStoreOneKey) {
    constexpr int kThreads = 8;
    std::atomic<int> stored{0};
    std::atomic<int> pinned_other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            if (DatabaseManager::remember_encryption_key("0xabcd", "key" + std::to_string(t))) ++stored;
            std::string pinned = DatabaseManager::pin_node_author("0xabcd", "author" + std::to_string(t));
            if (pinned != DatabaseManager::get_node_identity("0xabcd")->author_pubkey) ++pinned_other;
            DatabaseManager::close_thread_connection();
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(stored.load(), 1);
    EXPECT_EQ(pinned_other.load(), 0);
}

}  // namespace

namespace {

TEST_F(ConcurrencyTest, ManyThreadsOpeningAFreshFileAtOnce) {
    vesk::database::set_db_file(dir() / "fresh.db");
    constexpr int kThreads = 8;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            try {
                DatabaseManager::add_message(make_msg("fresh-" + std::to_string(t), "A"));
            } catch (const std::exception&) {
                ++failures;
            }
            DatabaseManager::close_thread_connection();
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(DatabaseManager::schema_version(), vesk::database::SCHEMA_VERSION);
    EXPECT_EQ(DatabaseManager::get_messages_for_area("A").size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
