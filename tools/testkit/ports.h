// Loopback ports that were free a moment ago, for servers a test starts. The kernel picks
// them (bind to port 0), so parallel tests do not meet; a port may still be taken by someone
// else before the server binds it, which is why servers that can report their own port
// should be started on port 0 instead.
#pragma once

#include <cstdint>
#include <vector>

namespace vesk::testkit {

std::uint16_t free_tcp_port();
std::uint16_t free_udp_port();
// `n` distinct UDP ports (all held until all are picked).
std::vector<std::uint16_t> free_udp_ports(int n);
// `n` distinct TCP ports (all held until all are picked).
std::vector<std::uint16_t> free_tcp_ports(int n);

}  // namespace vesk::testkit
