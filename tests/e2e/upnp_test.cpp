// A hub behind a home router, reached from the internet side through the port its program
// leased on the router by UPnP. Three network namespaces make the network:
//
//   lan  10.77.1.2  the hub's machine: the whole program, headless, on a demo board in a hub role
//   gw   10.77.1.1 (lan0) / 10.78.0.1 (wan0)  the router: forwards between its sides, masquerades
//        what leaves on wan0, lets nothing in from wan0 unless a port forward says so, and runs
//        miniupnpd on lan0, which writes those forwards into the router's nftables chains
//   wan  10.78.0.2  a node on the internet side, which knows only the router's address
//
// The program finds the router, leases TCP 9999 on it, the node on the internet side polls the
// hub at the router's address and both stores end up with both messages; when the program
// stops, the forward is gone from the router. A second case puts a small DHT on the internet
// side, in whose swarm the hub announces its port. Nothing leaves the three namespaces.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/ns_node.h"
#include "tests/e2e/topology.h"
#include "tools/testkit/netns.h"
#include "tools/testkit/peers.h"

namespace {

using namespace vesk::e2e;
namespace vt = vesk::testkit;

constexpr const char* GW_LAN_IP = "10.77.1.1";
constexpr const char* HUB_IP = "10.77.1.2";
constexpr const char* GW_WAN_IP = "10.78.0.1";
constexpr const char* PEER_IP = "10.78.0.2";
constexpr int HUB_PORT = 9999;  // the hub request port, leased with the same number outside
constexpr const char* HUB_NODE = "0xc11e0a01";
constexpr const char* PEER_NODE = "0xc0de0b02";

sockaddr_in ipv4(const std::string& ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

// A TCP socket whose connect gives up after `seconds`.
int tcp_socket(int seconds) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

// Whether a TCP connection from inside `ns` to ip:port is accepted.
bool tcp_connects(const vt::NetNs& ns, const std::string& ip, int port) {
    return ns.run([&] {
        const int fd = tcp_socket(10);
        const sockaddr_in a = ipv4(ip, port);
        const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    });
}

// The source address with which a connection from `from` arrives at a listener in `to` on `ip`.
std::string seen_source(const vt::NetNs& from, const vt::NetNs& to, const std::string& ip) {
    const int listener = to.run([&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = ipv4(ip, 0);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    });
    if (listener < 0) return "no listener";
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len);
    const int client = from.run([&] {
        const int fd = tcp_socket(10);
        const sockaddr_in a = ipv4(ip, ntohs(bound.sin_port));
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    });
    std::string seen = "no connection";
    pollfd p{listener, POLLIN, 0};
    if (client >= 0 && ::poll(&p, 1, 10000) == 1) {
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        const int conn = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &plen);
        if (conn >= 0) {
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            seen = text;
            ::close(conn);
        }
    }
    if (client >= 0) ::close(client);
    ::close(listener);
    return seen;
}

class UpnpGateway : public ::testing::Test {
protected:
    void SetUp() override {
        VESK_NEED_NETNS();
        for (const char* program : {"miniupnpd", "nft"}) {
            if (vt::find_program(program).empty()) {
                if (vt::netns_required()) FAIL() << program << " is not installed";
                GTEST_SKIP() << program << " is not installed";
            }
        }
        lan_ = std::make_unique<vt::NetNs>("e2el");
        gw_ = std::make_unique<vt::NetNs>("e2eg");
        wan_ = std::make_unique<vt::NetNs>("e2ew");
        ASSERT_TRUE(lan_->ok() && gw_->ok() && wan_->ok());
        ASSERT_TRUE(
            vt::link_pair(*gw_, "lan0", std::string(GW_LAN_IP) + "/24", *lan_, "eth0", std::string(HUB_IP) + "/24"));
        ASSERT_TRUE(
            vt::link_pair(*gw_, "wan0", std::string(GW_WAN_IP) + "/24", *wan_, "eth0", std::string(PEER_IP) + "/24"));
        // The hub's machine goes out through the router; the internet side has no route into
        // the LAN at all, as behind a real router.
        ASSERT_TRUE(lan_->ip({"route", "add", "default", "via", GW_LAN_IP}));
        ASSERT_EQ(gw_->exec({"sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"}), 0);

        const fs::path rules = dir_.path() / "router.nft";
        std::ofstream(rules) << "table inet filter {\n"
                                "  chain miniupnpd { }\n"
                                "  chain prerouting_miniupnpd { }\n"
                                "  chain postrouting_miniupnpd { }\n"
                                "  chain forward { type filter hook forward priority 0; policy drop;\n"
                                "    ct state established,related accept\n"
                                "    iifname \"lan0\" oifname \"wan0\" accept\n"
                                "    jump miniupnpd\n"
                                "  }\n"
                                "  chain prerouting { type nat hook prerouting priority -100; policy accept;\n"
                                "    jump prerouting_miniupnpd\n"
                                "  }\n"
                                "  chain postrouting { type nat hook postrouting priority 100; policy accept;\n"
                                "    jump postrouting_miniupnpd\n"
                                "    oifname \"wan0\" masquerade\n"
                                "  }\n"
                                "}\n";
        ASSERT_EQ(gw_->exec({"nft", "-f", rules.string()}, (dir_.path() / "nft.log").string()), 0)
            << slurp(dir_.path() / "nft.log");

        // The daemon forwards nothing behind a private WAN address, so it is told a public one
        // to report. That address is only a label here: it is on no interface and nothing is
        // sent to it; the forwards it writes match whatever arrives on wan0.
        const fs::path conf = dir_.path() / "miniupnpd.conf";
        std::ofstream(conf) << "ext_ifname=wan0\n"
                               "ext_ip=11.22.33.44\n"
                               "listening_ip=lan0\n"
                               "http_port=5000\n"
                               "enable_natpmp=no\n"
                               "enable_upnp=yes\n"
                               "secure_mode=yes\n"
                               "system_uptime=yes\n"
                               "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07c\n"
                               "upnp_table_name=filter\n"
                               "upnp_nat_table_name=filter\n"
                               "upnp_forward_chain=miniupnpd\n"
                               "upnp_nat_chain=prerouting_miniupnpd\n"
                               "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                               "allow 1024-65535 10.77.1.0/24 1024-65535\n"
                               "deny 0-65535 0.0.0.0/0 0-65535\n";
        daemon_log_ = dir_.path() / "miniupnpd.log";
        daemon_ = gw_->spawn({"miniupnpd", "-d", "-f", conf.string(), "-P", (dir_.path() / "miniupnpd.pid").string()},
                             daemon_log_.string());
        ASSERT_TRUE(daemon_.started());
        ASSERT_TRUE(wait_until(
            [&] { return slurp(daemon_log_).find("HTTP listening on port 5000") != std::string::npos; }, 30s))
            << slurp(daemon_log_);

        // Every outside service of the nodes points at loopback ports nothing serves.
        dep_ = deployment(std::string(64, 'a'), 9, RELAY_TOKEN);
        dep_["GITHUB_RAW_HOST"] = "127.0.0.1:9";
        dep_["NETWORK_STATS_HOST"] = "127.0.0.1:9";
    }

    void TearDown() override {
        program_.reset();
        daemon_.stop();
        wan_.reset();
        gw_.reset();
        lan_.reset();
    }

    // The port forwards the daemon has written into the router.
    std::string forwards() const {
        const fs::path out = dir_.path() / "chain.txt";
        std::error_code ec;
        fs::remove(out, ec);
        gw_->exec({"nft", "list", "chain", "inet", "filter", "prerouting_miniupnpd"}, out.string());
        return slurp(out);
    }
    bool forwarded_to_hub() const {
        return forwards().find("dnat ip to " + std::string(HUB_IP) + ":" + std::to_string(HUB_PORT)) !=
               std::string::npos;
    }

    // The hub's node (identity, store, node file), and the program's settings for a hub on a
    // demo board that leases its port and looks for nobody, with `extra` settings on top.
    Node make_hub(const Json& extra = Json::object()) {
        Node hub(dir_.path() / "hub", HUB_NODE, "Lena", dep_);
        Json cfg{{"language", "en"},
                 {"terms_accepted", true},
                 {"first_name", "Lena"},
                 {"mock_mode", true},
                 {"mock_role", "ROUTER"},
                 {"mock_has_internet", false},
                 {"device", HUB_NODE},
                 {"log_level", "INFO"},
                 {"internet_sync_enabled", true},
                 {"gateway_lease_enabled", true},
                 {"near_scout_enabled", false},
                 {"internet_direct_dht_enabled", false},
                 {"internet_direct_relay_enabled", false},
                 {"new_mail_announce_enabled", false},
                 {"internet_probe_resolvers", Json::array({"127.0.0.1"})},
                 {"dht_bootstrap_nodes", Json::array({Json::array({"127.0.0.1", 9})})},
                 {"stun_servers", Json::array({Json::array({"127.0.0.1", 9})})}};
        for (const auto& [k, v] : extra.items()) cfg[k] = v;
        std::ofstream(hub.home() / "config.json") << cfg.dump(2);
        fs::copy(fs::path(VESK_SOURCE_DIR_DEFAULT) / "language", hub.home() / "language",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        return hub;
    }

    // The program in the hub's machine, headless, in `home`.
    void start_program(const fs::path& home, std::map<std::string, std::string> env = {}) {
        env["TK_VESK_HOME"] = home.string();
        env["TK_VESK_HEADLESS"] = "1";
        program_ = std::make_unique<Child>(std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", "ip", "netns",
                                                                    "exec", lan_->name(), TK_VESK_EXE},
                                           env, home / "program.out", home / "program.err");
        ASSERT_TRUE(program_->started());
    }

    TempDir dir_{"vesk-e2e-upnp"};
    std::unique_ptr<vt::NetNs> lan_, gw_, wan_;
    fs::path daemon_log_;
    vt::ChildProcess daemon_;
    Json dep_;
    std::unique_ptr<Child> program_;
};

TEST_F(UpnpGateway, AHubBehindTheRouterLeasesItsPortIsPolledFromOutsideAndGivesThePortBackAtExit) {
    Node hub = make_hub();
    const std::string hub_msg = hub.post("EN.TALK", "Behind the router", "Written on the hub's LAN.");

    // The node on the internet side, with a message of its own.
    Node peer(dir_.path() / "peer", PEER_NODE, "Omar", dep_);
    peer.must({"subscribe", "EN.TALK"});
    const std::string peer_msg = peer.post("EN.TALK", "From outside", "Written on the internet side.");

    // The network is what it should be: the LAN leaves masqueraded, the LAN cannot be reached
    // from outside, and before any lease the router's port leads nowhere.
    EXPECT_EQ(seen_source(*lan_, *wan_, PEER_IP), GW_WAN_IP);
    EXPECT_FALSE(tcp_connects(*wan_, HUB_IP, HUB_PORT));
    EXPECT_FALSE(tcp_connects(*wan_, GW_WAN_IP, HUB_PORT));

    start_program(hub.home());
    ASSERT_TRUE(wait_until([&] { return forwarded_to_hub() || !program_->alive(); }, 60s))
        << forwards() << "\n--- miniupnpd\n"
        << slurp(daemon_log_) << "\n--- program\n"
        << program_->err() << slurp(hub.home() / "tk-vesk.log");
    ASSERT_TRUE(program_->alive()) << program_->err() << slurp(hub.home() / "tk-vesk.log");
    EXPECT_NE(slurp(daemon_log_).find("AddPortMapping: ext port " + std::to_string(HUB_PORT) + " to " + HUB_IP),
              std::string::npos)
        << slurp(daemon_log_);
    EXPECT_NE(slurp(hub.home() / "tk-vesk.log").find(std::string("forwards port 9999 to ") + HUB_IP), std::string::npos)
        << slurp(hub.home() / "tk-vesk.log");

    // The node outside polls the hub at the router's address: it gets the hub's message and
    // hands over its own.
    const std::string road = std::string(GW_WAN_IP) + ":" + std::to_string(HUB_PORT);
    Json result;
    ASSERT_TRUE(wait_until(
        [&] {
            const RunResult r = in_ns(*wan_, peer.home(), {"sync", road});
            result = last_json_line(r.out);
            return r.status == 0 && result.is_array() && !result.empty() && result[0].value("pulled", 0) == 1;
        },
        60s, 500ms))
        << result.dump() << "\n"
        << slurp(hub.home() / "tk-vesk.log");
    EXPECT_EQ(result[0].value("pushed", 0), 1) << result.dump();

    const Json outside = peer.dump("EN.TALK");
    ASSERT_EQ(ids_of(outside).size(), 2u) << outside.dump();
    for (const auto& m : outside) {
        if (m.at("msg_id") != hub_msg) continue;
        EXPECT_EQ(m.at("from_node"), HUB_NODE);
        EXPECT_EQ(m.at("body"), "Written on the hub's LAN.");
        EXPECT_EQ(m.at("is_verified"), true);
    }
    const Json inside = hub.dump("EN.TALK");
    bool stored = false;
    for (const auto& m : inside) {
        if (m.at("msg_id") != peer_msg) continue;
        stored = true;
        EXPECT_EQ(m.at("from_node"), PEER_NODE);
        EXPECT_EQ(m.at("is_verified"), true);
    }
    EXPECT_TRUE(stored) << inside.dump();
    // A second poll finds nothing new either way.
    const Json again = last_json_line(in_ns(*wan_, peer.home(), {"sync", road}).out);
    ASSERT_TRUE(again.is_array() && !again.empty()) << again.dump();
    EXPECT_EQ(again[0].value("pulled", -1), 0) << again.dump();
    EXPECT_EQ(again[0].value("pushed", -1), 0) << again.dump();

    // A stop ends the program, and the router forwards the port no more.
    const auto status = program_->stop(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << program_->err();
    EXPECT_FALSE(forwarded_to_hub()) << forwards();
    EXPECT_NE(slurp(daemon_log_).find("DeletePortMapping"), std::string::npos) << slurp(daemon_log_);
    EXPECT_FALSE(tcp_connects(*wan_, GW_WAN_IP, HUB_PORT));
}

// The hub behind the router announces its port in the swarm of a small DHT on the internet
// side. The swarm learns the address the announcement came from, which is the router's, so a
// node there that knows nothing but a DHT router finds the router's address and the leased
// port, and its poll through them reaches the hub.
TEST_F(UpnpGateway, ANodeOutsideFindsTheHubInTheSwarmAtTheRoutersAddress) {
    if (vt::dht_python().empty()) {
        if (vt::netns_required()) FAIL() << "no python3 with the libtorrent module was found";
        GTEST_SKIP() << "no python3 with the libtorrent module was found";
    }
    // The DHT's nodes on the internet side; the namespace is private, so its ports are free.
    const std::vector<int> ports = {16881, 16882, 16883, 16884, 16885};
    NsDht dht(*wan_, PEER_IP, ports, dir_.path() / "dht.log");
    ASSERT_TRUE(dht.started());
    ASSERT_TRUE(dht.wait_ready()) << dht.log();
    const std::string router = dht.router();

    Node hub = make_hub({{"internet_direct_dht_enabled", true},
                         {"dht_bootstrap_nodes", Json::array({Json::array({PEER_IP, ports[0]})})},
                         {"stun_servers", Json::array()}});
    const std::string hub_msg = hub.post("EN.TALK", "In the swarm", "Announced from behind the router.");
    Node peer(dir_.path() / "peer", PEER_NODE, "Omar", dep_);
    peer.must({"subscribe", "EN.TALK"});

    start_program(hub.home(), {{"TK_VESK_POLL_INTERVAL", "2"}});
    const std::string hub_addr = std::string(GW_WAN_IP) + ":" + std::to_string(HUB_PORT);
    Json peers;
    ASSERT_TRUE(wait_until(
        [&] {
            peers = last_json_line(in_ns(*wan_, peer.home(), {"dht-find", router}).out);
            return (peers.is_array() && std::find(peers.begin(), peers.end(), Json(hub_addr)) != peers.end()) ||
                   !program_->alive();
        },
        90s, 500ms))
        << peers.dump() << "\n"
        << slurp(hub.home() / "tk-vesk.log");
    ASSERT_TRUE(program_->alive()) << program_->err() << slurp(hub.home() / "tk-vesk.log");
    // Only the router's address is known outside: the hub's own never reaches the swarm.
    EXPECT_EQ(peers.dump().find(HUB_IP), std::string::npos) << peers.dump();
    EXPECT_NE(slurp(hub.home() / "tk-vesk.log").find("announced port 9999"), std::string::npos)
        << slurp(hub.home() / "tk-vesk.log");

    ASSERT_TRUE(wait_until([&] { return forwarded_to_hub(); }, 60s)) << forwards() << slurp(daemon_log_);
    Json result;
    ASSERT_TRUE(wait_until(
        [&] {
            const RunResult r = in_ns(*wan_, peer.home(), {"sync", hub_addr});
            result = last_json_line(r.out);
            return r.status == 0 && result.is_array() && !result.empty() && result[0].value("pulled", 0) == 1;
        },
        60s, 500ms))
        << result.dump() << "\n"
        << slurp(hub.home() / "tk-vesk.log");
    const Json got = peer.dump("EN.TALK");
    ASSERT_EQ(ids_of(got), std::vector<std::string>{hub_msg}) << got.dump();
    EXPECT_EQ(got[0].at("is_verified"), true);

    const auto status = program_->stop(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << program_->err();
    EXPECT_FALSE(forwarded_to_hub()) << forwards();
    dht.stop();
}

}  // namespace
