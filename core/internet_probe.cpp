/*
 * Turns the configured resolver entries into one yes or no by trying each as a host and port, in
 * list order, until a connection succeeds. Each attempt gets the full time-out, so the wait grows
 * with the list: two silent entries at 3 seconds each can take about 6.
 */
#include "core/internet_probe.h"

#include <charconv>

#include "core/config.h"
#include "platform/net/socket.h"

namespace vesk::internet_probe {

namespace {

// One TCP connection attempt to an IPv4 address with a time-out; true when it was accepted.
bool tcp_reachable(const std::string& host, int port, double timeout_sec) {
    try {
        net::connect(host, port, timeout_sec, {.ipv4_only = true, .numeric_host = true});
        return true;
    } catch (const net::Error&) {
        return false;
    }
}

}  // namespace

std::vector<std::string> resolvers(const nlohmann::ordered_json& settings) {
    if (auto list = config::get(settings, config::settings::INTERNET_PROBE_RESOLVERS); !list.empty()) {
        return list;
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
            // from_chars stops at the first character that is no digit, so the end check refuses
            // "53x"; an entry that ends in a colon leaves no digits and is refused too.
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
