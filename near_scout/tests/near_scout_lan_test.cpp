// Local discovery between two nodes on a private LAN made of two network
// namespaces joined by a veth pair, with the production broadcast address and
// port: nothing reaches a real network.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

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

    // A node with the production addresses and port, inside `ns`.
    std::unique_ptr<NearScout> node(const vesk::testkit::NetNs& ns, const std::string& id, int port) {
        return ns.run([&] {
            NearScoutOptions o;  // 255.255.255.255 and port 45895, as deployed
            o.announce_interval = 0.1;
            o.wait_step = 0.01;
            o.peer_ttl = 0.6;
            auto scout = std::make_unique<NearScout>(id, port, o);
            scout->start();  // the thread inherits the namespace
            return scout;
        });
    }

    std::unique_ptr<vesk::testkit::NetNs> a_, b_;
};

TEST_F(NearScoutLan, TwoNodesFindEachOtherAndLoseOneThatStops) {
    auto na = node(*a_, "0x000000aa", 9999);
    auto nb = node(*b_, "0x000000bb", 7000);

    const PeerSet a_sees{{"10.55.0.2", 7000}};
    const PeerSet b_sees{{"10.55.0.1", 9999}};
    ASSERT_TRUE(wait_until([&] { return na->get_peers() == a_sees; }));
    ASSERT_TRUE(wait_until([&] { return nb->get_peers() == b_sees; }));

    nb->stop();
    ASSERT_TRUE(wait_until([&] { return !nb->running(); }));
    EXPECT_TRUE(wait_until([&] { return na->get_peers().empty(); }));

    // The replacement binds the port at once and is heard again.
    nb = node(*b_, "0x000000bb", 7000);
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

}  // namespace
}  // namespace vesk::near_scout
