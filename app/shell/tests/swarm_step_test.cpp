// The DHT step of InternetSync against real UDP peers: a router on loopback that never answers
// (the bounded wait, the walk that is not started twice, the swarm cache kept between cycles),
// and a small DHT of real libtorrent nodes with a real STUN server on a private network of two
// namespaces (peers registered as found via "dht", the own address left out, the served port
// announced).
#include "app/shell/swarm_step.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/device/device_manager.h"
#include "app/shell/tests/shell_fixture.h"
#include "swarm_meet/stun.h"
#include "swarm_meet/swarm_meet.h"
#include "tools/testkit/netns.h"
#include "tools/testkit/peers.h"

namespace vesk::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing::eventually;
using testing::TempHome;
using Outcome = SwarmStepResult::Outcome;

// A UDP socket on loopback that reads every datagram and answers none.
class SilentRouter {
public:
    SilentRouter() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        timeval tv{0, 50000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::thread([this] {
            char buf[2048];
            while (!stop_) {
                if (::recv(fd_, buf, sizeof buf, 0) > 0) ++received_;
            }
        });
    }
    ~SilentRouter() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    int received() const { return received_.load(); }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> received_{0};
    std::thread thread_;
};

// An event loop on a thread of its own, as the network service runs one.
class Loop {
public:
    Loop() : work_(asio::make_work_guard(io)), thread_([this] { io.run(); }) {}
    ~Loop() {
        work_.reset();
        io.stop();
        thread_.join();
    }
    asio::io_context io;

private:
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

std::shared_ptr<device::DeviceManager> demo_device() {
    device::DeviceOptions o;
    o.internet_probe = [] { return false; };
    return std::make_shared<device::DeviceManager>(
        ordered_json{{"mock_mode", true}, {"mock_role", "CLIENT"}, {"device", "0xc11e0002"}}, o);
}

// Settings with one DHT router and at most one STUN server. The lists are spelt out: a braced
// list of [text, number] pairs would be read as an object, and an object is no list of hosts.
ordered_json settings(const ordered_json& router, const std::optional<ordered_json>& stun) {
    return {{"dht_bootstrap_nodes", ordered_json::array({router})},
            {"stun_servers", stun ? ordered_json::array({*stun}) : ordered_json::array()}};
}

std::optional<ordered_json> peer_record(device::DeviceManager& dev, const ordered_json& addr) {
    for (const auto& p : dev.get_internet_peers_snapshot()) {
        if (p.value("addr", ordered_json()) == addr) return p;
    }
    return std::nullopt;
}

TEST(SwarmStep, AWalkStillRunningIsNeitherWaitedForNorStartedTwiceAndItsCacheCarriesOver) {
    TempHome home;
    SilentRouter router;
    home.write_config(settings({"127.0.0.1", router.port()}, std::nullopt));
    Loop loop;
    auto dev = demo_device();
    SwarmStepOptions o;
    o.wait = 0.2;  // far shorter than one query's time-out: every walk outlives the wait
    o.progress_every = 0.05;
    o.query_timeout = 5.0;
    SwarmStep step(o);
    vesk::clock::Event cancel;
    int progress = 0;
    auto count = [&] { ++progress; };

    const auto first = step.run(
        loop.io, dev->registry(), [] { return 0; }, count, cancel);
    EXPECT_EQ(first.outcome, Outcome::StillRunning);
    EXPECT_GE(progress, 1);  // the wait is a sign of life for the watchdog
    EXPECT_TRUE(step.walk_running());
    const auto second = step.run(
        loop.io, dev->registry(), [] { return 0; }, count, cancel);
    EXPECT_EQ(second.outcome, Outcome::Skipped);

    ASSERT_TRUE(eventually([&] { return !step.walk_running(); }, 60s));
    EXPECT_EQ(router.received(), 1);     // one get_peers: the skipped cycle sent nothing
    EXPECT_EQ(step.cached_nodes(), 1u);  // the router, kept for the next cycle

    // A cancelled intent (the service stopping) ends the wait at once; the walk of this cycle
    // starts from the cache and still runs to its end on the loop.
    cancel.set();
    const auto third = step.run(
        loop.io, dev->registry(), [] { return 0; }, count, cancel);
    EXPECT_EQ(third.outcome, Outcome::StillRunning);
    ASSERT_TRUE(eventually([&] { return !step.walk_running(); }, 60s));
    EXPECT_EQ(router.received(), 2);
    EXPECT_TRUE(dev->get_internet_peers_snapshot().empty());
}

TEST(SwarmStep, AWalkThatEndsWithinTheWaitIsDoneAndRegistersNothingWithoutPeers) {
    TempHome home;
    SilentRouter router;
    home.write_config(settings({"127.0.0.1", router.port()}, std::nullopt));
    Loop loop;
    auto dev = demo_device();
    SwarmStepOptions o;
    o.query_timeout = 0.2;
    SwarmStep step(o);
    vesk::clock::Event cancel;
    const auto r = step.run(
        loop.io, dev->registry(), [] { return 0; }, {}, cancel);
    EXPECT_EQ(r.outcome, Outcome::Done);
    EXPECT_EQ(r.found, 0);
    EXPECT_EQ(r.registered, 0);
    EXPECT_EQ(r.announced_port, 0);
    EXPECT_FALSE(r.own_ip.has_value());
    EXPECT_FALSE(step.walk_running());
}

// ---- a real DHT and a real STUN server on a private network -----------------------------------

constexpr const char* DHT_IP = "10.79.0.1";
constexpr const char* NODE_IP = "10.79.0.2";

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

template <class T>
T run_to_end(asio::awaitable<T> aw) {
    asio::io_context io;
    auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
    io.run();
    return fut.get();
}

TEST(SwarmStep, PeersButTheOwnAddressAreRegisteredAsDhtAndTheServedPortIsAnnounced) {
    VESK_NEED_NETNS();
    ASSERT_NE(vesk::testkit::dht_python(), "") << "no python3 with the libtorrent module was found";
    const std::string turnserver = vesk::testkit::find_program("turnserver");
    ASSERT_NE(turnserver, "") << "coturn (turnserver) is not installed";
    vesk::testkit::NetNs dht_ns("ssdh"), node_ns("ssnd");
    ASSERT_TRUE(dht_ns.ok() && node_ns.ok());
    ASSERT_TRUE(vesk::testkit::link_pair(dht_ns, "ssdh0", std::string(DHT_IP) + "/24", node_ns, "ssnd0",
                                         std::string(NODE_IP) + "/24"));
    TempHome home;

    const auto ports = vesk::testkit::free_udp_ports(6);
    const auto dht_log = home.path() / "dht.log";
    auto dht = dht_ns.spawn(vesk::testkit::dht_command(DHT_IP, {ports.begin(), ports.begin() + 5}, "signal"),
                            dht_log.string());
    ASSERT_TRUE(dht.started());
    ASSERT_TRUE(eventually([&] { return slurp(dht_log).find("ready") != std::string::npos || !dht.alive(); }, 60s));
    ASSERT_NE(slurp(dht_log).find("ready"), std::string::npos) << slurp(dht_log);

    const std::uint16_t stun_port = ports[5];
    const auto conf = home.path() / "turnserver.conf";
    std::ofstream(conf) << "listening-ip=" << DHT_IP << "\nlistening-port=" << stun_port << "\n"
                        << "stun-only\nno-rfc5780\nno-cli\nno-tls\nno-dtls\nno-tcp\nno-stdout-log\nsimple-log\n"
                        << "log-file=" << (home.path() / "turn.log").string() << "\n"
                        << "pidfile=" << (home.path() / "turn.pid").string() << "\n"
                        << "userdb=" << (home.path() / "turndb").string() << "\n";
    auto stun = dht_ns.spawn({turnserver, "-c", conf.string()}, (home.path() / "turn.out").string());
    ASSERT_TRUE(stun.started());

    const std::vector<swarm_meet::HostPort> routers = {{DHT_IP, ports[0]}};
    const std::vector<swarm_meet::HostPort> stun_servers = {{DHT_IP, stun_port}};
    // The STUN server is up once it tells the node its address.
    ASSERT_TRUE(eventually(
        [&] {
            return node_ns.run([&] {
                return run_to_end(swarm_meet::get_external_ip(stun_servers, swarm_meet::Seconds(0.5)));
            }) == std::optional<std::string>(NODE_IP);
        },
        30s));

    // Another hub, on the DHT's side, is in the swarm already.
    const int announced = dht_ns.run([&] {
        return run_to_end([&]() -> asio::awaitable<int> {
            swarm_meet::SwarmMeet other(routers);
            co_await other.start();
            const int n = co_await other.announce(9999);
            other.close();
            co_return n;
        }());
    });
    ASSERT_GT(announced, 0);

    home.write_config(settings({DHT_IP, ports[0]}, ordered_json::array({DHT_IP, stun_port})));
    auto dev = demo_device();
    const auto results = node_ns.run([&] {
        Loop loop;  // its thread is born inside the namespace, and so is the walk's socket
        SwarmStep step;
        vesk::clock::Event cancel;
        auto first = step.run(
            loop.io, dev->registry(), [] { return 9999; }, {}, cancel);
        auto second = step.run(
            loop.io, dev->registry(), [] { return 9999; }, {}, cancel);
        return std::make_pair(first, second);
    });
    const auto& [first, second] = results;
    const auto other_hub = ordered_json::array({DHT_IP, 9999});
    const auto itself = ordered_json::array({NODE_IP, 9999});

    ASSERT_EQ(first.outcome, Outcome::Done);
    EXPECT_EQ(first.own_ip, std::optional<std::string>(NODE_IP));
    EXPECT_EQ(first.announced_port, 9999);
    EXPECT_EQ(first.registered, 1);
    // The next cycle finds the node's own announcement too, and leaves it out.
    ASSERT_EQ(second.outcome, Outcome::Done);
    EXPECT_EQ(second.found, 2);
    EXPECT_EQ(second.registered, 1);
    const auto rec = peer_record(*dev, other_hub);
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)["via"], "dht");
    EXPECT_FALSE(peer_record(*dev, itself));
    EXPECT_EQ(dev->get_internet_peers_snapshot().size(), 1u);
    stun.stop();
    dht.stop();
}

}  // namespace
}  // namespace vesk::shell
