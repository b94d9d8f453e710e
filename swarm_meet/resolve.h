// Host-name resolution to one IPv4 address, off the event loop (asio hands the blocking
// system resolver to a thread of its own), with the failure logged as the walk and the STUN
// client both log it.
#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "swarm_meet/log.h"
#include "swarm_meet/peer_address.h"

namespace vesk::swarm_meet {

// The first IPv4 address of `host` (dotted IPv4 text resolves to itself), or nothing after
// logging DEBUG "log_dht_resolve_failed" {host} {error}. Names with only IPv6 addresses do not
// resolve.
asio::awaitable<std::optional<std::string>> resolve_ipv4(const HostPort& where, const Logger& logger);

}  // namespace vesk::swarm_meet
