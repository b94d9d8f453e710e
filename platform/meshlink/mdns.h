// mDNS discovery of boards that announce their API port ("_meshtastic._tcp"), through the
// Avahi daemon.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk::meshlink {

struct MdnsService {
    std::string name;     // the instance name as announced (no service type or domain)
    std::string address;  // the first address resolved, as text
    std::uint16_t port;   // as announced; 0 when the service gave none
};

inline constexpr const char* kMeshtasticServiceType = "_meshtastic._tcp";

// Browses for `duration`, resolving every service announced meanwhile (services that cannot
// be resolved are left out; removals and changes are ignored). std::runtime_error when the
// Avahi daemon cannot be reached or the browse fails.
std::vector<MdnsService> browse_meshtastic(std::chrono::milliseconds duration = std::chrono::seconds(4));

}  // namespace vesk::meshlink
