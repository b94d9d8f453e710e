/*
 * Binds sockets to loopback with port 0 and asks getsockname which port the kernel chose. The
 * picking functions close their sockets before they return, so a number they give is no longer
 * reserved, while LoopbackListener keeps its socket open and listening until it is destroyed.
 */
#include "tools/testkit/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vesk::testkit {
namespace {

// A socket bound to a kernel-chosen loopback port, and that port.
std::pair<int, std::uint16_t> bound(int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("no free loopback port");
    }
    return {fd, ntohs(a.sin_port)};
}

std::vector<std::uint16_t> ports(int type, int n) {
    std::vector<std::uint16_t> out;
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        const auto [fd, port] = bound(type);
        fds.push_back(fd);
        out.push_back(port);
    }
    // Closed only after the last pick: a socket closed inside the loop would let the kernel hand
    // out its port a second time.
    for (int fd : fds) ::close(fd);
    return out;
}

}  // namespace

std::uint16_t free_tcp_port() { return ports(SOCK_STREAM, 1).front(); }
std::uint16_t free_udp_port() { return ports(SOCK_DGRAM, 1).front(); }
std::vector<std::uint16_t> free_udp_ports(int n) { return ports(SOCK_DGRAM, n); }
std::vector<std::uint16_t> free_tcp_ports(int n) { return ports(SOCK_STREAM, n); }

LoopbackListener::LoopbackListener() {
    auto [fd, port] = bound(SOCK_STREAM);
    if (::listen(fd, 64) != 0) {
        ::close(fd);
        throw std::runtime_error("listen failed");
    }
    // Stored only once listening works, because no destructor runs for a constructor that throws;
    // the failing branch closes the socket itself.
    fd_ = fd;
    port_ = port;
}

LoopbackListener::~LoopbackListener() { ::close(fd_); }

}  // namespace vesk::testkit
