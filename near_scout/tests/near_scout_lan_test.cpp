// Local discovery between two nodes on a private LAN made of two network
// namespaces joined by a veth pair, with the production broadcast address and
// port: nothing reaches a real network.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "frame_forge/constants.h"
#include "near_scout/near_scout.h"
#include "tools/testkit/netns.h"

namespace vesk::near_scout {
namespace {

using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// ---- two nodes on one private LAN ------------------------------------------

class NearScoutLan : public ::testing::Test {
protected:
    void SetUp() override {
        VESK_NEED_NETNS();
        a_ = std::make_unique<vesk::testkit::NetNs>("lana");
        b_ = std::make_unique<vesk::testkit::NetNs>("lanb");
        ASSERT_TRUE(a_->ok() && b_->ok());
        ASSERT_TRUE(vesk::testkit::link_pair(*a_, "lan0", "10.55.0.1/24", *b_, "lan0", "10.55.0.2/24"));
        // The limited broadcast leaves through the default route's interface.
        ASSERT_TRUE(a_->ip({"route", "add", "default", "dev", "lan0"}));
        ASSERT_TRUE(b_->ip({"route", "add", "default", "dev", "lan0"}));
    }

    // A node with the production addresses and port, inside `ns`; it listens once this returns.
    // A peer that stops announcing is lost after `peer_ttl` seconds.
    std::unique_ptr<NearScout> node(const vesk::testkit::NetNs& ns, const std::string& id, int port,
                                    double peer_ttl = 0.6) {
        return ns.run([&] {
            NearScoutOptions o;  // 255.255.255.255 and port 45895, as deployed
            o.announce_interval = 0.1;
            o.wait_step = 0.01;
            o.peer_ttl = peer_ttl;
            auto scout = std::make_unique<NearScout>(id, port, o);
            scout->start();  // binds its socket inside the namespace
            return scout;
        });
    }

    std::unique_ptr<vesk::testkit::NetNs> a_, b_;
};

TEST_F(NearScoutLan, TwoNodesFindEachOtherAndLoseOneThatStops) {
    auto na = node(*a_, "0x000000aa", 9999);
    auto nb = node(*b_, "0x000000bb", 9999);

    const PeerSet a_sees{{"10.55.0.2", 9999}};
    const PeerSet b_sees{{"10.55.0.1", 9999}};
    ASSERT_TRUE(wait_until([&] { return na->get_peers() == a_sees; }));
    ASSERT_TRUE(wait_until([&] { return nb->get_peers() == b_sees; }));

    nb->stop();
    ASSERT_TRUE(wait_until([&] { return !nb->running(); }));
    EXPECT_TRUE(wait_until([&] { return na->get_peers().empty(); }));

    // The replacement binds the port at once and is heard again.
    nb = node(*b_, "0x000000bb", 9999);
    EXPECT_TRUE(wait_until([&] { return na->get_peers() == a_sees; }));
    EXPECT_TRUE(nb->running());
    na->stop();
    nb->stop();
    wait_until([&] { return !na->running() && !nb->running(); });
}

TEST_F(NearScoutLan, ARestartedServiceRebindsWithoutLosingItsPeer) {
    auto na = node(*a_, "0x000000aa", 9999);
    auto nb = node(*b_, "0x000000bb", 9999);
    ASSERT_TRUE(wait_until([&] { return nb->get_peers() == PeerSet{{"10.55.0.1", 9999}}; }));
    // Stop and replace at once, as the shell does after a reconnect.
    na->stop();
    na = node(*a_, "0x000000aa", 9999);
    EXPECT_TRUE(wait_until([&] { return na->get_peers() == PeerSet{{"10.55.0.2", 9999}}; }));
    EXPECT_TRUE(na->running());
    na->stop();
    nb->stop();
    wait_until([&] { return !na->running() && !nb->running(); });
}

// One announcement broadcast from `source` (an address of the calling thread's namespace)
// to the discovery port, as any program on the LAN can send it.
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
    to.sin_port = htons(frame_forge::NEAR_SCOUT_PORT);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                    ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                        static_cast<ssize_t>(packet.size());
    ::close(fd);
    return ok;
}

// Announcements forged on the LAN: from an address on none of the receiver's subnets (it is
// only an extra address of the sender's interface), and from a LAN address naming ports other
// than the hub request port. Only the LAN address at the hub port becomes a peer.
TEST_F(NearScoutLan, ForgedSourcesAndOtherPortsBecomeNoPeer) {
    ASSERT_TRUE(b_->ip({"addr", "add", "198.51.100.7/32", "dev", "lan0"}));
    // The honest peer announces only in the bursts below, so it keeps the production lifetime,
    // which outlasts the test.
    auto na = node(*a_, "0x000000aa", 9999, PEER_TTL);
    ASSERT_TRUE(na->running());
    const IgnoredCounts before = na->ignored();
    ASSERT_TRUE(b_->run([] {
        bool sent = true;
        for (int round = 0; round < 3; ++round) {
            for (int port : {8080, 2525, 6379, 9999}) {
                sent = broadcast_from("198.51.100.7", _build_packet("0x0000f0f0", port)) && sent;
            }
            for (int port : {8080, 2525, 6379}) {
                sent = broadcast_from("10.55.0.2", _build_packet("0x0000f0f1", port)) && sent;
            }
            sent = broadcast_from("10.55.0.2", _build_packet("0x000000bb", 9999)) && sent;
        }
        return sent;
    }));
    const PeerSet honest{{"10.55.0.2", 9999}};
    ASSERT_TRUE(wait_until([&] { return na->get_peers() == honest; }));
    EXPECT_TRUE(wait_until([&] {
        const auto n = na->ignored();
        return n.off_link - before.off_link == 12 && n.other_port - before.other_port == 9;
    })) << na->ignored().off_link
        << " " << na->ignored().other_port;
    EXPECT_EQ(na->get_peers(), honest);
    na->stop();
    wait_until([&] { return !na->running(); });
}

}  // namespace
}  // namespace vesk::near_scout
