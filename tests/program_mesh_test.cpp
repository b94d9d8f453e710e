// The whole program, twice: two headless tk-vesk processes, each on a simulated board of one
// simulated air, one board in a hub role. Mail written on either side reaches the other through
// the mail poll; a stop ends each program within its shutdown bounds, also with a board that
// has stopped answering.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/crypto_utils.h"
#include "store/database.h"
#include "store/models.h"
#include "tools/meshsim/sim.h"
#include "tools/testkit/netns.h"
#include "tools/testkit/program_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

constexpr std::uint32_t HUB = 0xa9ea0001;
constexpr std::uint32_t CLIENT = 0xc11e0001;

template <class F>
bool eventually(F done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

std::string now_stamp() {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&t, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
    return buf;
}

vesk::models::Message signed_message(const std::string& id, std::uint32_t from, std::uint8_t key_byte) {
    vesk::models::Message m;
    m.msg_id = id;
    m.area_name = "EN.TALK";
    m.from_user = "Writer " + id;
    m.from_node = "0x" + [&] {
        std::ostringstream s;
        s << std::hex << from;
        return s.str();
    }();
    m.to_user = "All";
    m.to_node = "*";
    m.subject = "Subject " + id;
    m.timestamp = now_stamp();
    m.body = "Written on " + m.from_node + " as " + id;
    std::array<std::uint8_t, 32> seed{};
    seed.fill(key_byte);
    std::array<std::uint8_t, 32> enc{};
    enc.fill(static_cast<std::uint8_t>(key_byte + 1));
    vesk::crypto::sign_message(m, vesk::crypto::SigningKey(seed), vesk::crypto::EncryptionKey(enc));
    return m;
}

using Node = vesk::testkit::ProgramNode;

class TwoPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(vesk::testkit::program_exe())) << vesk::testkit::program_exe();
        // The hub binds the fixed hub port: the boards and both programs live in a network
        // namespace of their own (loopback only), so no other test on the machine meets it.
        VESK_NEED_NETNS();
        ns = std::make_unique<vesk::testkit::NetNs>("pmesh");
        ASSERT_TRUE(ns->ok()) << ns->error();
        vesk::meshsim::AirOptions air;
        air.ack_timeout = 40ms;
        air.max_retransmissions = 2;
        sim = std::make_unique<vesk::meshsim::Simulator>(air);
        for (auto [num, role] : {std::pair{HUB, meshtastic::Config_DeviceConfig_Role_ROUTER},
                                 std::pair{CLIENT, meshtastic::Config_DeviceConfig_Role_CLIENT}}) {
            vesk::meshsim::BoardSpec spec;
            spec.node_num = num;
            spec.role = role;
            spec.announce_on_start = false;
            // A board listens where the thread that adds it is.
            boards.push_back(ns->run([&] { return &sim->add_board(spec); }));
        }
    }
    void TearDown() override {
        hub.reset();
        client.reset();
        sim.reset();
        ns.reset();
    }
    vesk::testkit::ProgramSpec inside() const { return vesk::testkit::ProgramSpec{.netns = ns->name()}; }
    std::unique_ptr<vesk::testkit::NetNs> ns;
    std::unique_ptr<vesk::meshsim::Simulator> sim;
    std::vector<vesk::meshsim::Board*> boards;
    std::unique_ptr<Node> hub, client;
};

// The text of a log key as the program writes it (the English language file).
std::string english(const std::string& key) {
    const char* d = std::getenv("VESK_BIN_DIR");
    if (!d) return key;
    std::ifstream in(fs::path(d) / "language" / "en.json");
    const auto doc = ordered_json::parse(in, nullptr, false);
    if (!doc.is_object() || !doc.contains(key) || !doc[key].is_string()) return key;
    std::string text = doc[key].get<std::string>();
    // The fixed part before the first placeholder.
    return text.substr(0, text.find('{'));
}

TEST_F(TwoPrograms, MailWrittenOnEitherNodeReachesTheOtherThroughThePoll) {
    hub = std::make_unique<Node>("hub", boards[0]->port(), inside());
    client = std::make_unique<Node>("client", boards[1]->port(), inside());
    hub->prepare_store();
    client->prepare_store();
    hub->add(signed_message("a1000001", HUB, 7));
    client->add(signed_message("c1000001", CLIENT, 9));
    hub->start();
    client->start();

    // The client's poll pulls the hub's message and pushes its own.
    EXPECT_TRUE(eventually([&] { return client->has("a1000001"); }, 180s)) << client->log();
    EXPECT_TRUE(eventually([&] { return hub->has("c1000001"); }, 180s)) << hub->log();

    // A message written while both run arrives with a later poll.
    hub->add(signed_message("a1000002", HUB, 7));
    EXPECT_TRUE(eventually([&] { return client->has("a1000002"); }, 180s)) << client->log();

    // Both end on SIGTERM with status 0, their board closed within the shutdown's bounds, and
    // the close worker got the radio send lock (the shutdown does not hold it around the close).
    for (auto* n : {client.get(), hub.get()}) {
        EXPECT_EQ(n->stop(), 0);
        EXPECT_TRUE(n->logged(english("log_device_close_done"))) << n->log();
        EXPECT_FALSE(n->logged(english("log_device_close_timeout"))) << n->log();
        EXPECT_FALSE(n->logged(english("log_device_send_lock_wait_timeout"))) << n->log();
    }
    EXPECT_TRUE(hub->logged(english("msg_startup_polling")));
}

TEST_F(TwoPrograms, ABoardThatStopsAnsweringDoesNotHoldUpTheShutdown) {
    client = std::make_unique<Node>("client", boards[1]->port(), inside());
    client->prepare_store();
    client->start();
    ASSERT_TRUE(eventually([&] { return client->logged(english("msg_startup_polling")); }, 120s)) << client->log();
    ASSERT_TRUE(boards[1]->has_client());
    boards[1]->hang(true);
    // The farewell goes to a board that reads nothing; the shutdown gives up on it and closes.
    const auto code = client->stop(90s);
    ASSERT_TRUE(code.has_value()) << "the program did not end" << client->log();
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(client->logged(english("log_device_close_done"))) << client->log();
}

}  // namespace
