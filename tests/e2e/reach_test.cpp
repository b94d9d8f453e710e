// Finding a hub on a private network of two network namespaces: a hub, a small Mainline DHT
// of real nodes and the hub's node on one side, a newcomer on the other. The hub's node
// announces the hub's port in the swarm; the newcomer knows nothing but a DHT router, finds
// the hub there and polls it: once driven step by step through the node executable, once as
// the whole program running on its own. Nothing leaves the two namespaces.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include "frame_forge/constants.h"
#include "store/database.h"
#include "tests/e2e/ns_node.h"
#include "tests/e2e/topology.h"
#include "tools/testkit/netns.h"
#include "tools/testkit/peers.h"

namespace {

using namespace vesk::e2e;
namespace vt = vesk::testkit;

constexpr const char* HUB_IP = "10.78.0.1";
constexpr const char* NEWCOMER_IP = "10.78.0.2";

TEST(Reach, ANewcomerFindsAHubThroughTheDhtAndPollsIt) {
    VESK_NEED_NETNS();
    ASSERT_NE(vt::dht_python(), "") << "no python3 with the libtorrent module was found";
    vt::NetNs hub_ns("e2eh"), new_ns("e2en");
    ASSERT_TRUE(hub_ns.ok() && new_ns.ok());
    ASSERT_TRUE(
        vt::link_pair(hub_ns, "e2eh0", std::string(HUB_IP) + "/24", new_ns, "e2en0", std::string(NEWCOMER_IP) + "/24"));
    TempDir dir("vesk-e2e-reach");

    // The DHT and the hub live on the hub's side.
    const auto ports = vt::free_udp_ports(5);
    NsDht dht(hub_ns, HUB_IP, ports, dir.path() / "dht.log");
    ASSERT_TRUE(dht.started());
    ASSERT_TRUE(dht.wait_ready()) << dht.log();
    const std::string router = dht.router();

    const Json dep = deployment(std::string(64, 'a'), 9, RELAY_TOKEN);
    const fs::path hub_dir = dir.path() / "hub";
    fs::create_directories(hub_dir);
    std::ofstream(hub_dir / "deployment.json") << dep.dump(2);
    const int hub_port = vesk::testkit::free_tcp_port();
    auto hub = hub_ns.spawn({"env", "TK_VESK_HOME=" + hub_dir.string(), ECHO_DESK_EXE, "--db",
                             (hub_dir / "hub.db").string(), "0xa9ea0d04", std::to_string(hub_port)},
                            (hub_dir / "hub.log").string());
    ASSERT_TRUE(hub.started());

    // The hub's node writes a message, hands it to the hub and announces the hub's port.
    const fs::path writer = dir.path() / "writer";
    const fs::path newcomer = dir.path() / "newcomer";
    for (const auto& home : {writer, newcomer}) {
        fs::create_directories(home);
        std::ofstream(home / "deployment.json") << dep.dump(2);
    }
    ASSERT_EQ(in_ns(hub_ns, writer, {"init", "--node", "0xd1d1", "--name", "Hubkeeper"}).status, 0);
    const RunResult posted =
        in_ns(hub_ns, writer, {"post", "--area", "EN.TALK", "--subject", "Found me", "--body", "Through the swarm."});
    ASSERT_EQ(posted.status, 0) << posted.out;
    std::string msg_id = posted.out;
    while (!msg_id.empty() && msg_id.back() == '\n') msg_id.pop_back();
    msg_id = msg_id.substr(msg_id.rfind('\n') + 1);
    ASSERT_EQ(msg_id.size(), 8u) << posted.out;
    // The hub may still be starting: the writer polls until the hub took the message. A sync
    // whose push reached the hub but whose answer the writer gave up on leaves the next syncs
    // nothing to push: the hub's store is the witness.
    const auto hub_holds = [&] {
        if (!fs::exists(hub_dir / "hub.db")) return false;
        try {
            vesk::database::DbFileOverride use(hub_dir / "hub.db");
            return vesk::database::DatabaseManager::get_message(msg_id).has_value();
        } catch (const std::exception&) {
            return false;  // the hub is still making its store
        }
    };
    std::string last_sync;
    ASSERT_TRUE(wait_until(
        [&] {
            const RunResult sync = in_ns(hub_ns, writer, {"sync", "127.0.0.1:" + std::to_string(hub_port)});
            last_sync = sync.out;
            const Json r = last_json_line(sync.out);
            return (r.is_array() && !r.empty() && r[0].value("pushed", 0) == 1) || hub_holds();
        },
        30s, 200ms))
        << "last sync:\n"
        << last_sync << "\nhub log:\n"
        << slurp(hub_dir / "hub.log");
    const RunResult announced = in_ns(hub_ns, writer, {"dht-announce", router, std::to_string(hub_port)});
    ASSERT_EQ(announced.status, 0) << announced.out;

    // The newcomer knows only the router: the swarm names the hub, and its poll brings the mail.
    ASSERT_EQ(in_ns(new_ns, newcomer, {"init", "--node", "0xe1e1", "--name", "Newcomer"}).status, 0);
    ASSERT_EQ(in_ns(new_ns, newcomer, {"subscribe", "EN.TALK"}).status, 0);
    const std::string hub_addr = std::string(HUB_IP) + ":" + std::to_string(hub_port);
    Json peers;
    ASSERT_TRUE(wait_until(
        [&] {
            peers = last_json_line(in_ns(new_ns, newcomer, {"dht-find", router}).out);
            return peers.is_array() && std::find(peers.begin(), peers.end(), Json(hub_addr)) != peers.end();
        },
        60s, 500ms))
        << peers.dump();
    const RunResult polled = in_ns(new_ns, newcomer, {"sync", hub_addr});
    ASSERT_EQ(polled.status, 0) << polled.out;
    const Json result = last_json_line(polled.out);
    ASSERT_TRUE(result.is_array()) << polled.out;
    EXPECT_EQ(result[0].at("pulled"), 1) << polled.out;
    const Json got = last_json_line(in_ns(new_ns, newcomer, {"dump", "EN.TALK"}).out);
    ASSERT_TRUE(got.is_array() && got.size() == 1) << got.dump();
    EXPECT_EQ(got[0].at("msg_id"), msg_id);
    EXPECT_EQ(got[0].at("body"), "Through the swarm.");
    EXPECT_EQ(got[0].at("is_verified"), true);
    hub.stop();
    dht.stop();
}

// The newcomer is the whole program, headless on a demo device, with nothing but a DHT router
// in its settings: its own internet sync walks the swarm, registers the hub it finds there as
// a DHT peer and polls it, and the hub's message lands in the program's store.
TEST(Reach, TheProgramFindsAHubThroughTheDhtAndItsPollBringsTheMail) {
    VESK_NEED_NETNS();
    ASSERT_NE(vt::dht_python(), "") << "no python3 with the libtorrent module was found";
    vt::NetNs hub_ns("e2ph"), new_ns("e2pn");
    ASSERT_TRUE(hub_ns.ok() && new_ns.ok());
    ASSERT_TRUE(
        vt::link_pair(hub_ns, "e2ph0", std::string(HUB_IP) + "/24", new_ns, "e2pn0", std::string(NEWCOMER_IP) + "/24"));
    TempDir dir("vesk-e2e-reach-program");

    const auto ports = vt::free_udp_ports(5);
    NsDht dht(hub_ns, HUB_IP, ports, dir.path() / "dht.log");
    ASSERT_TRUE(dht.started());
    ASSERT_TRUE(dht.wait_ready()) << dht.log();
    const std::string router = dht.router();

    // Every outside host of the deployment points at a loopback port nothing serves.
    Json dep = deployment(std::string(64, 'a'), 9, RELAY_TOKEN);
    dep["GITHUB_RAW_HOST"] = "127.0.0.1:9";
    dep["NETWORK_STATS_HOST"] = "127.0.0.1:9";
    const fs::path hub_dir = dir.path() / "hub";
    fs::create_directories(hub_dir);
    std::ofstream(hub_dir / "deployment.json") << dep.dump(2);
    // The hub request port, as every hub serves and announces it: the program takes peers from
    // the swarm at no other port. The hub's namespace is the test's own, so the port is free.
    const int hub_port = vesk::frame_forge::AREAFIX_TCP_PORT;
    auto hub = hub_ns.spawn({"env", "TK_VESK_HOME=" + hub_dir.string(), ECHO_DESK_EXE, "--db",
                             (hub_dir / "hub.db").string(), "0xa9ea0d05", std::to_string(hub_port)},
                            (hub_dir / "hub.log").string());
    ASSERT_TRUE(hub.started());

    // A writer on the hub's side hands a message to the hub and announces the hub's port.
    const fs::path writer = dir.path() / "writer";
    fs::create_directories(writer);
    std::ofstream(writer / "deployment.json") << dep.dump(2);
    ASSERT_EQ(in_ns(hub_ns, writer, {"init", "--node", "0xd2d2", "--name", "Hubkeeper"}).status, 0);
    const RunResult posted =
        in_ns(hub_ns, writer,
              {"post", "--area", "EN.TALK", "--subject", "Found by the program", "--body", "The swarm named the hub."});
    ASSERT_EQ(posted.status, 0) << posted.out;
    std::string msg_id = posted.out;
    while (!msg_id.empty() && msg_id.back() == '\n') msg_id.pop_back();
    msg_id = msg_id.substr(msg_id.rfind('\n') + 1);
    ASSERT_EQ(msg_id.size(), 8u) << posted.out;
    ASSERT_TRUE(wait_until(
        [&] {
            const Json r = last_json_line(in_ns(hub_ns, writer, {"sync", "127.0.0.1:" + std::to_string(hub_port)}).out);
            return r.is_array() && !r.empty() && r[0].value("pushed", 0) == 1;
        },
        30s, 200ms));
    const RunResult announced = in_ns(hub_ns, writer, {"dht-announce", router, std::to_string(hub_port)});
    ASSERT_EQ(announced.status, 0) << announced.out;

    // The program's base directory: its settings know one DHT router and no STUN server, and
    // switch off every other way of finding a peer, so the swarm is the only road to the hub.
    const fs::path home = dir.path() / "program";
    fs::create_directories(home / "language");
    for (const auto& f : fs::directory_iterator(fs::path(VESK_SOURCE_DIR_DEFAULT) / "language")) {
        fs::copy_file(f.path(), home / "language" / f.path().filename());
    }
    std::ofstream(home / "deployment.json") << dep.dump(2);
    std::ofstream(home / "config.json") << Json{
        {"language", "en"},
        {"terms_accepted", true},
        {"first_name", "Newcomer"},
        {"mock_mode", true},
        {"mock_role", "CLIENT"},
        {"device", "0xe2e2e2e2"},
        {"internet_sync_enabled", true},
        {"internet_direct_dht_enabled", true},
        {"internet_direct_relay_enabled", false},
        {"near_scout_enabled", false},
        {"new_mail_announce_enabled", false},
        {"internet_probe_resolvers", Json::array({"127.0.0.1"})},
        {"dht_bootstrap_nodes", Json::array({Json::array({HUB_IP, ports[0]})})},
        {"stun_servers", Json::array()},
        {"log_level", "INFO"}}.dump(2);
    {
        vesk::database::DbFileOverride use(home / "tk-vesk.db");
        vesk::database::DatabaseManager::init_db();
        vesk::database::DatabaseManager::add_echo_area("EN.TALK", "Talk");
    }
    auto program = new_ns.spawn(
        {"env", "TK_VESK_HOME=" + home.string(), "TK_VESK_HEADLESS=1", "TK_VESK_POLL_INTERVAL=2", TK_VESK_EXE},
        (home / "stdout.txt").string());
    ASSERT_TRUE(program.started());

    std::optional<vesk::models::Message> got;
    const bool arrived = wait_until(
        [&] {
            vesk::database::DbFileOverride use(home / "tk-vesk.db");
            got = vesk::database::DatabaseManager::get_message(msg_id);
            return got.has_value() || !program.alive();
        },
        120s, 500ms);
    const std::string program_log = slurp(home / "tk-vesk.log");
    ASSERT_TRUE(arrived && got) << program_log << slurp(home / "stdout.txt");
    EXPECT_EQ(got->body, "The swarm named the hub.");
    EXPECT_EQ(got->is_verified, std::optional<bool>(true));
    // The swarm walk found the hub and registered it; nothing was announced (a client serves
    // no hub port).
    EXPECT_NE(program_log.find("Swarm walk: 1 peers found, 1 registered (own address -, announced port -)"),
              std::string::npos)
        << program_log;
    program.stop();
    hub.stop();
    dht.stop();
}

}  // namespace
