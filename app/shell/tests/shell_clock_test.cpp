// The program's clock is the time of the parts that have no instance: the application object
// hands the clock it is given at start down to the store and the network status, and they read
// it for as long as the application exists.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/shell/tests/shell_fixture.h"
#include "core/network_status.h"
#include "store/crypto_utils.h"
#include "store/database.h"

namespace vesk::shell::testing {
namespace {

// Far from any real time: a part that reads the system clock shows it at once.
constexpr double kWall = 1'234'567'890.0;

// One part that reads the time of day, and how it reads it (whole seconds).
struct Reader {
    const char* name;
    std::function<std::int64_t()> read;
};

const Reader kReaders[] = {
    {"the store's time", [] { return database::now_seconds(); }},
    {"a presence beacon's stamp",
     [] {
         nlohmann::ordered_json beacon = {{"role", "CLIENT"}};
         crypto::sign_presence_blob(beacon);
         return beacon.at("psig_ts").get<std::int64_t>();
     }},
    {"the network status' stamp",
     [] {
         network_status::collect_once({});
         return static_cast<std::int64_t>(std::floor(network_status::get()->updated_at));
     }},
};

std::int64_t system_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Program {
    TempHome home;
    TestHost host;
    std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>(1000.0, kWall);
    std::unique_ptr<MeshtasticVeskApp> app;

    Program() {
        database::set_db_file(home.path() / "tk-vesk.db");
        database::DatabaseManager::init_db();
        AppOptions o;
        o.timings.clock = clock;
        o.init_logging = false;
        o.lock_base_dir = false;
        app = std::make_unique<MeshtasticVeskApp>(host, std::move(o));
    }
    ~Program() {
        app.reset();
        database::DatabaseManager::close_thread_connection();
        database::set_db_file({});
    }
};

TEST(ShellClock, TheStoreAndTheNetworkStatusReadTheClockTheProgramIsGiven) {
    Program p;
    for (const auto& r : kReaders) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.read(), static_cast<std::int64_t>(kWall));
    }
    // They read the clock itself, not its time at start.
    p.clock->advance(90.0);
    for (const auto& r : kReaders) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.read(), static_cast<std::int64_t>(kWall) + 90);
    }
    // A beacon stamped by the program's clock is fresh by the same clock.
    nlohmann::ordered_json beacon = {{"role", "CLIENT"}};
    crypto::sign_presence_blob(beacon);
    EXPECT_EQ(crypto::verify_presence_blob(beacon, "").status, "ok");
}

TEST(ShellClock, OnceTheProgramIsGoneTheStoreReadsTheSystemClockAgain) {
    auto p = std::make_unique<Program>();
    ASSERT_EQ(database::now_seconds(), static_cast<std::int64_t>(kWall));
    p->app.reset();
    const std::int64_t before = system_seconds();
    const std::int64_t read = database::now_seconds();
    EXPECT_GE(read, before);
    EXPECT_LE(read, system_seconds());
}

}  // namespace
}  // namespace vesk::shell::testing
