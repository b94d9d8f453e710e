// Loopback ports that were free a moment ago, for servers a test starts. The kernel picks
// them (bind to port 0), so parallel tests do not meet; a port may still be taken by someone
// else before the server binds it, which is why servers that can report their own port
// should be started on port 0 instead.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::testkit {

std::uint16_t free_tcp_port();
std::uint16_t free_udp_port();
// `n` distinct UDP ports (all held until all are picked).
std::vector<std::uint16_t> free_udp_ports(int n);
// `n` distinct TCP ports (all held until all are picked).
std::vector<std::uint16_t> free_tcp_ports(int n);

// A TCP socket listening on a kernel-chosen loopback port for as long as it lives, for a
// program that only checks that something accepts there (the internet probe's resolvers).
class LoopbackListener {
public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    std::uint16_t port() const { return port_; }
    // "127.0.0.1:PORT"
    std::string entry() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace vesk::testkit
