// Against a small DHT of real libtorrent nodes: two clients of ours announce the swarm and
// find each other (in a private network of two namespaces, since the DHT hands out the
// announcing address and loopback peers are dropped); on 127.0.0.1 the same nodes store the
// loopback announcements, which the walk then leaves out. Also name resolution failing
// where there is no network at all.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support.h"
#include "swarm_meet/stun.h"
#include "swarm_meet/swarm_meet.h"
#include "tools/testkit/netns.h"
#include "tools/testkit/peers.h"

namespace vesk::swarm_meet {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view GET_PEERS = "get_peers";

SwarmMeetOptions client_options(const Logger& logger) {
    SwarmMeetOptions o;
    o.query_timeout = 1s;
    o.logger = logger;
    o.allow_loopback_nodes = true;  // the DHT runs on this host
    return o;
}

WalkOptions swarm(KnownNodes* cache) {
    WalkOptions o;
    o.known_cache = cache;
    return o;
}

class DhtTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(testkit::dht_python(), "") << "no python3 with the libtorrent module was found"; }
    test::CapturedLog log;
};

TEST_F(DhtTest, LoopbackAnnouncementsAreStoredButNotHandedOut) {
    auto ports = test::free_udp_ports(5);
    test::Child dht(testkit::dht_command("127.0.0.1", ports, "stdin"));
    auto ready = dht.read_line(60s);
    ASSERT_TRUE(ready && ready->rfind("ready", 0) == 0) << ready.value_or("(no output)");

    asio::io_context io;
    std::vector<HostPort> routers = {{"127.0.0.1", ports[0]}};
    KnownNodes cache;
    SwarmMeet a(routers, client_options(log.logger));
    test::run(io, a.start());
    int accepted = test::run(io, a.announce(9101, swarm(&cache)));
    EXPECT_GT(accepted, 0);
    EXPECT_GE(cache.size(), 2u);  // the walk learned nodes beyond the router

    // The nodes hold 127.0.0.1:9101 under the swarm's info-hash...
    SwarmMeet b(routers, client_options(log.logger));
    test::run(io, b.start());
    bool stored = false;
    for (auto port : ports) {
        PeerAddress node{"127.0.0.1", port};
        bencode::Dict args{{"id", bencode::Value(b.node_id().to_bytes())},
                           {"info_hash", bencode::Value(SWARM_INFOHASH.to_bytes())}};
        auto r = test::run(io, b._query(node, GET_PEERS, std::move(args)));
        if (r && r->count("values") && _unpack_compact_peers(r->at("values")).count(PeerAddress{"127.0.0.1", 9101}))
            stored = true;
    }
    EXPECT_TRUE(stored);
    // ...and the walk leaves it out, as it would any loopback address handed out by the DHT.
    auto peers = test::run(io, b.find_peers(swarm(nullptr)));
    EXPECT_TRUE(peers.empty()) << peers.size();
}

TEST_F(DhtTest, TwoClientsFindEachOtherInAPrivateNetwork) {
    VESK_NEED_NETNS();
    testkit::NetNs dht_ns("swdht"), client_ns("swcli");
    ASSERT_TRUE(dht_ns.ok() && client_ns.ok());
    ASSERT_TRUE(testkit::link_pair(dht_ns, "swdht0", "10.77.0.1/24", client_ns, "swcli0", "10.77.0.2/24"));

    const testkit::ScratchDir dir("swarm-meet-dht");
    const std::string dht_log = (dir / "dht.log").string();
    // Ports are taken on this side; the namespace has nothing bound, so they are free there.
    auto ports = test::free_udp_ports(6);
    auto dht = dht_ns.spawn(testkit::dht_command("10.77.0.1", ports, "signal"), dht_log);
    ASSERT_TRUE(dht.started());
    auto deadline = std::chrono::steady_clock::now() + 60s;
    std::string out;
    while (std::chrono::steady_clock::now() < deadline && out.find("ready") == std::string::npos) {
        std::this_thread::sleep_for(50ms);
        std::ifstream f(dht_log);
        out.assign(std::istreambuf_iterator<char>(f), {});
        ASSERT_TRUE(dht.alive()) << out;
    }
    ASSERT_NE(out.find("ready"), std::string::npos) << out;

    auto found = client_ns.run([&] {
        asio::io_context io;
        std::vector<HostPort> routers = {{"10.77.0.1", ports[0]}};
        KnownNodes cache_a, cache_b;
        SwarmMeet a(routers, client_options(log.logger));
        SwarmMeet b(routers, client_options(log.logger));
        test::run(io, a.start());
        test::run(io, b.start());
        test::run(io, a.discover(9101, swarm(&cache_a)));  // a announces itself
        auto seen_by_b = test::run(io, b.discover(9102, swarm(&cache_b)));
        // A new instance for the next cycle, started from the cache of the last one.
        SwarmMeet a2({{"10.77.0.1", ports[1]}}, client_options(log.logger));
        test::run(io, a2.start());
        auto seen_by_a = test::run(io, a2.discover(9101, swarm(&cache_a)));
        return std::make_pair(seen_by_a, seen_by_b);
    });
    EXPECT_TRUE(found.second.count(PeerAddress{"10.77.0.2", 9101})) << "b did not find a";
    EXPECT_TRUE(found.first.count(PeerAddress{"10.77.0.2", 9102})) << "a did not find b";
    EXPECT_EQ(log.with_key("log_dht_discover_result").size(), 3u);
}

TEST_F(DhtTest, UnresolvableRouterIsLoggedAndSkipped) {
    VESK_NEED_NETNS();
    // No network but loopback: a name lookup cannot reach any resolver.
    testkit::NetNs ns("swres");
    ASSERT_TRUE(ns.ok());
    auto result = ns.run([&] {
        asio::io_context io;
        test::FakeUdpNode router(io, [](const test::Received& q) {
            return std::vector<std::string>{test::krpc_reply(test::tid_of(q), {{"token", bencode::Value("t")}})};
        });
        SwarmMeet m({{"router.swarm-meet-test.invalid", 6881}, {"127.0.0.1", router.addr().port}},
                    client_options(log.logger));
        test::run(io, m.start());
        auto r = test::run(io, m._walk(SWARM_INFOHASH, 15s, WALK_NODE_BUDGET, nullptr));
        return std::make_pair(r.tokens.size(), router.received.size());
    });
    EXPECT_EQ(result.first, 1u);
    EXPECT_EQ(result.second, 1u);
    auto lines = log.with_key("log_dht_resolve_failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::debug);
}

TEST_F(DhtTest, UnresolvableStunServerIsLoggedAndTheNextAsked) {
    VESK_NEED_NETNS();
    testkit::NetNs ns("swstun");
    ASSERT_TRUE(ns.ok());
    auto answer = ns.run([&] {
        asio::io_context io;
        test::FakeUdpNode server(io, [](const test::Received& r) {
            std::string resp = std::string("\x01\x01\x00\x0c\x21\x12\xa4\x42", 8) + r.raw.substr(8, 12);
            resp += std::string("\x00\x01\x00\x08\x00\x01\x00\x00\xc0\x00\x02\x01", 12);
            return std::vector<std::string>{resp};
        });
        StunOptions o;
        o.logger = log.logger;
        std::vector<HostPort> servers = {{"stun.swarm-meet-test.invalid", 3478}, {"127.0.0.1", server.addr().port}};
        return test::run(io, get_external_ip(servers, 1s, o));
    });
    EXPECT_EQ(answer, "192.0.2.1");
    EXPECT_EQ(log.with_key("log_dht_resolve_failed").size(), 1u);
}

}  // namespace
}  // namespace vesk::swarm_meet
