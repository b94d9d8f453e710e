// Forged LAN announcements against the whole program: tk-vesk, headless on the demo device
// with local discovery and the internet sync on (a poll every 2 s), in a network namespace of
// its own joined by a veth pair to a second one, the "LAN" (10.66.0.0/24). There a forger
// broadcasts announcements from 198.51.100.7 (an extra address of its interface, on none of
// the program's subnets) and from its LAN address naming ports other than the hub request
// port, and every address and port it names has a TCP listener that counts connections. The
// program connects to none of them. An honest announcement (the LAN address at the hub
// port, where a listener that does not speak the protocol waits) is tried, and given up
// after a few tries: the program does use what the LAN announces, within bounds.
//
// Nothing leaves the two namespaces. The figures go to stdout ("figure: ...").
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "courier_line/tests/scripted_relay.h"
#include "frame_forge/constants.h"
#include "near_scout/near_scout.h"
#include "tools/testkit/netns.h"
#include "tools/testkit/program_process.h"

namespace {

namespace clt = vesk::courier_line::testing;
namespace ff = vesk::frame_forge;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* FORGED = "198.51.100.7";
constexpr const char* LAN_PEER = "10.66.0.2";

bool broadcast_from(const std::string& source, const std::string& packet) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(ff::NEAR_SCOUT_PORT);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                    ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                        static_cast<ssize_t>(packet.size());
    ::close(fd);
    return ok;
}

// A TCP listener that counts the connections it accepts and ends each after a second.
struct Counter {
    Counter(const std::string& ip, int port)
        : listener(
              [this](clt::RelayConn& c) {
                  ++connections;
                  c.sees_end(1.0);
              },
              ip, port) {}
    std::atomic<int> connections{0};
    clt::ScriptedRelay listener;
};

class LanAnnouncements : public ::testing::Test {
protected:
    void SetUp() override {
        VESK_NEED_NETNS();
        prog_ = std::make_unique<vesk::testkit::NetNs>("lanprog");
        lan_ = std::make_unique<vesk::testkit::NetNs>("lanfake");
        ASSERT_TRUE(prog_->ok() && lan_->ok());
        ASSERT_TRUE(vesk::testkit::link_pair(*prog_, "lan0", "10.66.0.1/24", *lan_, "lan0", "10.66.0.2/24"));
        // Every address leaves through the LAN: a connection to the forged address would
        // reach the listener there.
        ASSERT_TRUE(prog_->ip({"route", "add", "default", "dev", "lan0"}));
        ASSERT_TRUE(lan_->ip({"route", "add", "default", "dev", "lan0"}));
        ASSERT_TRUE(lan_->ip({"addr", "add", std::string(FORGED) + "/32", "dev", "lan0"}));
    }
    void TearDown() override {
        stop_ = true;
        if (forger_.joinable()) forger_.join();
        counters_.clear();
    }

    // The listeners and the forger live in the LAN namespace (their threads inherit it).
    void start_lan() {
        lan_->run([this] {
            for (const std::string ip : {FORGED, LAN_PEER}) {
                for (int port : {8080, 2525, 6379, static_cast<int>(ff::AREAFIX_TCP_PORT)}) {
                    counters_[ip + ":" + std::to_string(port)] = std::make_unique<Counter>(ip, port);
                }
            }
            forger_ = std::thread([this] {
                namespace ns = vesk::near_scout;
                while (!stop_) {
                    for (int port : {8080, 2525, 6379, static_cast<int>(ff::AREAFIX_TCP_PORT)}) {
                        broadcast_from(FORGED, ns::_build_packet("0x0000f0f0", port));
                    }
                    for (int port : {8080, 2525, 6379}) broadcast_from(LAN_PEER, ns::_build_packet("0x0000f0f1", port));
                    broadcast_from(LAN_PEER, ns::_build_packet("0x0000f0f2", ff::AREAFIX_TCP_PORT));
                    for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(100ms);
                }
            });
        });
    }

    std::unique_ptr<vesk::testkit::ProgramNode> start_program() {
        vesk::testkit::ProgramSpec spec;
        spec.netns = prog_->name();
        spec.settings = Json{{"mock_mode", true},
                             {"mock_role", "CLIENT"},
                             {"mock_has_internet", false},
                             {"device", "0xa9ea0071"},
                             {"internet_sync_enabled", true},
                             {"near_scout_enabled", true},
                             {"gateway_lease_enabled", false},
                             {"internet_direct_dht_enabled", false},
                             {"internet_direct_relay_enabled", false},
                             {"new_mail_announce_enabled", false},
                             {"dht_bootstrap_nodes", Json::array({Json::array({"127.0.0.1", 9})})},
                             {"stun_servers", Json::array({Json::array({"127.0.0.1", 9})})}};
        auto node = std::make_unique<vesk::testkit::ProgramNode>("lan-forgery", 9, spec);
        node->start();
        return node;
    }

    int connections(const std::string& key) const { return counters_.at(key)->connections.load(); }

    std::unique_ptr<vesk::testkit::NetNs> prog_, lan_;
    std::map<std::string, std::unique_ptr<Counter>> counters_;
    std::atomic<bool> stop_{false};
    std::thread forger_;
};

TEST_F(LanAnnouncements, ForgedAnnouncementsMakeNoConnection) {
    start_lan();
    auto program = start_program();
    const std::string honest = std::string(LAN_PEER) + ":" + std::to_string(ff::AREAFIX_TCP_PORT);
    // The program uses what the LAN announces: the honest announcement is tried. Then some
    // ten more polls, each a chance to connect to what the forger named.
    const bool tried = clt::wait_until([&] { return connections(honest) > 0; }, 30000ms);
    std::this_thread::sleep_for(20s);
    int forged = 0;
    std::string counts;
    for (const auto& [key, counter] : counters_) {
        const int n = counter->connections.load();
        counts += " " + key + "=" + std::to_string(n);
        if (key != honest) forged += n;
    }
    std::printf("figure: connections to forged addresses and ports: %d; to the LAN peer at the hub port: %d;%s\n",
                forged, connections(honest), counts.c_str());
    EXPECT_TRUE(tried) << program->log();
    EXPECT_EQ(forged, 0) << counts;
    // A peer that does not answer as a hub is given up after a few tries, not tried each poll.
    EXPECT_LE(connections(honest), 8) << counts;
    EXPECT_EQ(program->stop(), 0);
}

}  // namespace
