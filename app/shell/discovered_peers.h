#pragma once
// The door from discovery to the internet-peer registry. A peer address found on the LAN
// (near_scout) or in the DHT swarm (swarm_meet) is outside input: anyone on the LAN can
// announce one, and anyone can announce into the swarm under any port (a DHT stores whatever
// port an announcer names). Each registered address becomes a TCP target of every internet
// pass, so a forged one would make the program a connection source against any address and
// port. So, for both roads:
// - only the hub request port (`AREAFIX_TCP_PORT`, the port every hub serves and announces)
//   is taken; an address at any other port is dropped, counted and logged (a few lines a
//   minute, then a count);
// - at most `new_per_pass` addresses not in the registry yet are taken per road and pass
//   (DISCOVERED_NEW_PER_PASS); known ones are renewed without bound;
// - a taken peer is tried at most once per internet pass (poll), and given up once it has
//   failed the registry's failure bound of passes without answering as a hub (three): it
//   stays in the registry as unresponsive and is not tried again.
// Runs on the network service's poll thread; touches only the device link's registry.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vesk::device {
class NodeRegistry;
}

namespace vesk::shell {

// New addresses one road may add to the registry in one pass.
inline constexpr std::size_t DISCOVERED_NEW_PER_PASS = 4;

struct DiscoveredAdmission {
    int registered = 0;   // registered or renewed as found via the road
    int other_port = 0;   // dropped: not at the hub request port
    int over_budget = 0;  // dropped: new, past this pass's budget of new addresses
};

// Registers the usable ones of `peers` ((IPv4 text, port)) as found via `via` ("lan", "dht").
DiscoveredAdmission admit_discovered_peers(device::NodeRegistry& registry,
                                           const std::vector<std::pair<std::string, int>>& peers,
                                           const std::string& via, std::size_t new_per_pass = DISCOVERED_NEW_PER_PASS);

}  // namespace vesk::shell
