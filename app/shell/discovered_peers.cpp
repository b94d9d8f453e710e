/*
 * Sorts the addresses of one discovery pass into three outcomes: wrong port, over the budget of
 * new ones, or registered. Each peer raises exactly one counter of the returned tally.
 */
#include "app/shell/discovered_peers.h"

#include "app/device/node_registry.h"
#include "core/logging.h"
#include "frame_forge/constants.h"

namespace vesk::shell {

namespace {

auto log() { return logging::get_logger("network_service"); }

}  // namespace

DiscoveredAdmission admit_discovered_peers(device::NodeRegistry& registry,
                                           const std::vector<std::pair<std::string, int>>& peers,
                                           const std::string& via, std::size_t new_per_pass) {
    DiscoveredAdmission out;
    std::size_t fresh = 0;
    for (const auto& [ip, port] : peers) {
        const auto addr = nlohmann::ordered_json::array({ip, port});
        if (port != frame_forge::AREAFIX_TCP_PORT) {
            ++out.other_port;
            // Anyone can announce such addresses at will: counted past a few lines.
            logging::log_repeated(log(), spdlog::level::warn, "log_net_discovered_peer_port",
                                  {{"peer", ip + ":" + std::to_string(port)},
                                   {"via", via},
                                   {"port", std::to_string(frame_forge::AREAFIX_TCP_PORT)}});
            continue;
        }
        if (!registry.get_internet_peer_via(addr)) {
            // Skips this peer but goes on with the loop, because known peers further down must
            // still be renewed. With a budget of 4, six new addresses followed by a known one give
            // registered 5 and over_budget 2.
            if (fresh >= new_per_pass) {
                ++out.over_budget;
                continue;
            }
            ++fresh;
        }
        registry.register_internet_peer(addr, via);
        ++out.registered;
    }
    return out;
}

}  // namespace vesk::shell
