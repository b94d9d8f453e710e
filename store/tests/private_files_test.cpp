// Files holding mail, keys or logs are owner-only from their first byte,
// whatever the umask, and those found wider are tightened when opened.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "store/database.h"
#include "core/logging.h"
#include "store/models.h"
#include "core/tests/temp_home.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using vesk::database::DatabaseManager;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 07777;  // never a mode a file has here
    return st.st_mode & 0777;
}

// The common umask, so that a file created without an explicit mode would be
// readable by others.
class PrivateFiles : public ::testing::Test {
protected:
    void SetUp() override { old_mask = ::umask(022); }
    void TearDown() override {
        DatabaseManager::close_thread_connection();
        vesk::database::set_db_file({});
        ::umask(old_mask);
    }
    void touch(const std::string& name, mode_t mode) const {
        std::ofstream(home.path() / name) << "x";
        fs::permissions(home.path() / name, static_cast<fs::perms>(mode));
    }
    vesk::testing::TempHome home;
    mode_t old_mask = 022;
};

vesk::models::Message sample(const std::string& id) {
    vesk::models::Message m;
    m.msg_id = id;
    m.area_name = "NETMAIL";
    m.from_user = "A";
    m.from_node = "0x1";
    m.to_user = "B";
    m.to_node = "0x2";
    m.subject = "s";
    m.timestamp = "2026-12-15 20:00";
    m.body = "personal";
    return m;
}

TEST_F(PrivateFiles, StoreAndTheFilesSqliteMakesForItAreOwnerOnly) {
    const fs::path db = home.path() / "tk-vesk.db";
    vesk::database::set_db_file(db);
    DatabaseManager::init_db();
    ASSERT_TRUE(DatabaseManager::add_message(sample("00000001")));
    // While a connection is open the store runs with its WAL and SHM files.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const fs::path p = db.string() + suffix;
        ASSERT_TRUE(fs::exists(p)) << p;
        EXPECT_EQ(mode_of(p), 0600u) << p;
    }
}

TEST_F(PrivateFiles, StoreFoundReadableByOthersIsTightenedAtOpen) {
    const fs::path db = home.path() / "tk-vesk.db";
    {
        vesk::database::set_db_file(db);
        DatabaseManager::init_db();
        ASSERT_TRUE(DatabaseManager::add_message(sample("00000001")));
        DatabaseManager::close_thread_connection();
        vesk::database::set_db_file({});
    }
    // As an older version left it: readable by all, with a stray WAL of the same mode.
    fs::permissions(db, static_cast<fs::perms>(0644));
    touch("tk-vesk.db-wal", 0644);
    std::ofstream(home.path() / "tk-vesk.db-wal", std::ios::trunc).close();
    vesk::database::set_db_file(db);
    DatabaseManager::init_db();
    EXPECT_EQ(mode_of(db), 0600u);
    EXPECT_EQ(mode_of(db.string() + "-wal"), 0600u);
    ASSERT_TRUE(DatabaseManager::get_message("00000001"));
    EXPECT_EQ(DatabaseManager::get_message("00000001")->body, "personal");
}

TEST_F(PrivateFiles, LogFilesAreOwnerOnlyAndAnOldWiderOneIsTightened) {
    auto run = [&](const ordered_json& settings) {
        vesk::logging::LogOptions o;
        o.base_dir = home.path();
        o.load_settings = [settings] { return settings; };
        o.internet_probe = [] { return false; };
        o.clock = std::make_shared<vesk::clock::ManualClock>(1000.0, 1'800'000'000.0);  // one minute for every start
        vesk::logging::LogSystem log(o);
        log.setup();
        log.get_logger("app")->error("a line");
        log.flush();
        return log.log_file();
    };
    const auto plain = run(ordered_json::object());
    ASSERT_TRUE(plain);
    EXPECT_EQ(mode_of(*plain), 0600u);

    const auto debug = run(ordered_json{{"log_level", "DEBUG"}});
    ASSERT_TRUE(debug);
    EXPECT_EQ(mode_of(*debug), 0600u);
    // The next start of the same minute appends to the debug file it finds.
    fs::permissions(*debug, static_cast<fs::perms>(0644));
    EXPECT_EQ(run(ordered_json{{"log_level", "DEBUG"}}), debug);
    EXPECT_EQ(mode_of(*debug), 0600u);

    // The archive of the previous run keeps the owner-only mode of the log it was.
    const auto again = run(ordered_json::object());
    ASSERT_TRUE(again);
    EXPECT_EQ(mode_of(*again), 0600u);
    int archives = 0;
    for (const auto& e : fs::directory_iterator(home.path() / "Logs")) {
        ++archives;
        EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
    }
    EXPECT_EQ(archives, 1);
}

}  // namespace
