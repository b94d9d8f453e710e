#include "core/internet_probe.h"

#include <cerrno>
#include <charconv>
#include <cstdint>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/config.h"

namespace vesk::internet_probe {

namespace {

// One TCP connection attempt with a time-out; true when it was accepted.
bool tcp_reachable(const std::string& host, int port, double timeout_sec) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(timeout_sec * 1000)) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

std::vector<std::string> resolvers(const nlohmann::ordered_json& settings) {
    if (auto list = config::get_string_list(settings, "internet_probe_resolvers"); list && !list->empty()) {
        return *list;
    }
    return {"1.1.1.1", "8.8.8.8"};
}

bool internet_reachable(const nlohmann::ordered_json& settings, double timeout_sec) {
    for (const auto& entry : resolvers(settings)) {
        std::string host = entry;
        int port = 53;
        if (const auto colon = entry.rfind(':'); colon != std::string::npos) {
            const std::string digits = entry.substr(colon + 1);
            int p = 0;
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), p);
            if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || p < 1 || p > 65535) {
                continue;
            }
            host = entry.substr(0, colon);
            port = p;
        }
        if (tcp_reachable(host, port, timeout_sec)) return true;
    }
    return false;
}

}  // namespace vesk::internet_probe
