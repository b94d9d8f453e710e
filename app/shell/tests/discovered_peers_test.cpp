// The door from discovery (LAN, DHT) to the internet-peer registry: only the hub request
// port, a bounded number of new addresses per road and pass, known ones renewed.
#include "app/shell/discovered_peers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/device/device_manager.h"
#include "app/shell/tests/shell_fixture.h"
#include "frame_forge/constants.h"

namespace vesk::shell {
namespace {

using ordered_json = nlohmann::ordered_json;
using Peers = std::vector<std::pair<std::string, int>>;
constexpr int HUB_PORT = frame_forge::AREAFIX_TCP_PORT;

// The probe always answers no, so the device does not depend on the machine's internet access.
std::shared_ptr<device::DeviceManager> demo_device() {
    device::DeviceOptions o;
    o.internet_probe = [] { return false; };
    return std::make_shared<device::DeviceManager>(
        ordered_json{{"mock_mode", true}, {"mock_role", "CLIENT"}, {"device", "0xc11e0003"}}, o);
}

bool registered(device::DeviceManager& dev, const std::string& ip, int port) {
    for (const auto& p : dev.get_internet_peers_snapshot()) {
        if (p["addr"] == ordered_json::array({ip, port})) return true;
    }
    return false;
}

TEST(DiscoveredPeers, OnlyTheHubPortIsTaken) {
    testing::TempHome home;
    auto dev = demo_device();
    struct Case {
        std::string ip;
        int port;
        bool taken;
    };
    // The first two cases share an address, so the port alone decides; the last two sit one either
    // side of the hub port, so the match must be exact.
    const std::vector<Case> cases = {
        {"192.168.1.20", HUB_PORT, true}, {"192.168.1.20", 8080, false},         {"192.168.1.21", 2525, false},
        {"192.168.1.22", 6379, false},    {"192.168.1.23", HUB_PORT - 1, false}, {"192.168.1.23", HUB_PORT + 1, false},
    };
    // Both passes use the same device: on "dht" the address is already known from "lan".
    for (const std::string via : {"lan", "dht"}) {
        Peers peers;
        for (const auto& c : cases) peers.emplace_back(c.ip, c.port);
        const auto r = admit_discovered_peers(dev->registry(), peers, via);
        // Renewed addresses count as registered, so the second pass gives 1 again; the other five
        // cases go to other_port.
        EXPECT_EQ(r.registered, 1) << via;
        EXPECT_EQ(r.other_port, 5) << via;
        for (const auto& c : cases)
            EXPECT_EQ(registered(*dev, c.ip, c.port), c.taken) << via << " " << c.ip << ":" << c.port;
        // The latest pass sets the road: "dht" replaces the "lan" recorded before.
        EXPECT_EQ(dev->get_internet_peer_via(ordered_json::array({"192.168.1.20", HUB_PORT})), via);
    }
}

TEST(DiscoveredPeers, NewAddressesPerPassAreBoundedAndKnownOnesRenewed) {
    testing::TempHome home;
    auto dev = demo_device();
    Peers flood;
    for (int i = 1; i <= 50; ++i) flood.emplace_back("10.0.0." + std::to_string(i), HUB_PORT);
    // The last argument bounds new addresses in this pass: 4 of the 50 are taken and 46 are over
    // budget.
    const auto first = admit_discovered_peers(dev->registry(), flood, "lan", 4);
    EXPECT_EQ(first.registered, 4);
    EXPECT_EQ(first.over_budget, 46);
    EXPECT_EQ(dev->get_internet_peers_snapshot().size(), 4u);
    // The next pass renews the four it knows and takes four more.
    const auto second = admit_discovered_peers(dev->registry(), flood, "lan", 4);
    // Four renewals, which cost no budget, plus four new ones make 8, leaving 50 - 8 = 42 over.
    EXPECT_EQ(second.registered, 8);
    EXPECT_EQ(second.over_budget, 42);
    EXPECT_EQ(dev->get_internet_peers_snapshot().size(), 8u);
    for (int i = 1; i <= 8; ++i) EXPECT_TRUE(registered(*dev, "10.0.0." + std::to_string(i), HUB_PORT)) << i;
}

}  // namespace
}  // namespace vesk::shell
