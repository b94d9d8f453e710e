// Many threads writing and reading one store file at once: nothing lost,
// nothing stored twice, every reader sees a consistent state.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ostream>
#include <set>
#include <stdexcept>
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

// Threads (and processes) that open one fresh store file at the same moment:
// all of them get a connection, the schema is set up once, nothing is lost.
// One round makes the file anew; several rounds give the openers more chances
// to meet in the middle of the set-up.
struct FreshOpen {
    const char* name;
    int processes;  // 1: the test's own process; more: as many forked children
    int threads;    // per process
    int rounds;
};

void PrintTo(const FreshOpen& c, std::ostream* os) { *os << c.name; }

class FreshFileTest : public vesk::testing::StoreTest, public ::testing::WithParamInterface<FreshOpen> {};

// Opens the store on `threads` threads at once, each adding one message with
// an id of `tag` and its number; returns how many threads threw.
int open_together(const std::string& tag, int threads) {
    std::atomic<bool> go{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> openers;
    for (int t = 0; t < threads; ++t) {
        openers.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            try {
                DatabaseManager::add_message(make_msg(tag + std::to_string(t), "A"));
            } catch (const std::exception&) {
                ++failures;
            }
            DatabaseManager::close_thread_connection();
        });
    }
    go.store(true);
    for (auto& th : openers) th.join();
    return failures.load();
}

// Forks `processes` children that wait for the gate to open and then open
// the store as open_together() does; returns how many of their threads threw
// (a child that dies counts all its threads).
int open_together_in_processes(int processes, int threads) {
    int gate[2];
    if (::pipe(gate) != 0) throw std::runtime_error("pipe failed");
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            char byte = 0;
            while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {}
            const int failed = open_together("fresh-" + std::to_string(p) + "-", threads);
            ::_exit(std::min(failed, 100));
        }
        if (pid > 0) children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);  // opens the gate: every child's read returns
    int failures = (processes - static_cast<int>(children.size())) * threads;
    for (const pid_t pid : children) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        failures += WIFEXITED(status) ? WEXITSTATUS(status) : threads;
    }
    return failures;
}

TEST_P(FreshFileTest, ManyThreadsOpeningAFreshFileAtOnce) {
    const FreshOpen& c = GetParam();
    int failures = 0;
    for (int round = 0; round < c.rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        vesk::database::set_db_file(dir() / ("fresh-" + std::to_string(round) + ".db"));
        // No connection of this thread is carried into a child.
        DatabaseManager::close_thread_connection();
        failures +=
            c.processes == 1 ? open_together("fresh-", c.threads) : open_together_in_processes(c.processes, c.threads);
        EXPECT_EQ(DatabaseManager::schema_version(), vesk::database::SCHEMA_VERSION);
        EXPECT_EQ(DatabaseManager::get_messages_for_area("A").size(),
                  static_cast<std::size_t>(c.processes * c.threads));
    }
    EXPECT_EQ(failures, 0);
}

const FreshOpen kFreshOpens[] = {
    {"EightThreads", 1, 8, 1},
    {"EightThreadsFortyTimes", 1, 8, 40},
    {"FourProcessesOfFourThreads", 4, 4, 10},
};

INSTANTIATE_TEST_SUITE_P(ConcurrencyTest, FreshFileTest, ::testing::ValuesIn(kFreshOpens),
                         [](const ::testing::TestParamInfo<FreshOpen>& info) { return info.param.name; });

}  // namespace
