/*
 * Converts between textual addresses and asio endpoints, and decides which addresses are worth
 * using. Addresses are compared as text, so both sides of a comparison need the same spelling. The
 * two filters parse that text first and reject whatever is not IPv4.
 */
#include "swarm_meet/peer_address.h"

#include <asio/ip/address_v4.hpp>

namespace vesk::swarm_meet {

std::string PeerAddress::to_string() const { return ip + ":" + std::to_string(port); }

std::optional<asio::ip::udp::endpoint> PeerAddress::endpoint() const {
    std::error_code ec;
    auto a = asio::ip::make_address_v4(ip, ec);
    if (ec) return std::nullopt;
    return asio::ip::udp::endpoint(a, port);
}

PeerAddress PeerAddress::from_endpoint(const asio::ip::udp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return PeerAddress{a.to_string(), ep.port()};
}

std::string HostPort::to_string() const { return host + ":" + std::to_string(port); }

namespace {

std::optional<asio::ip::address_v4> parse(const PeerAddress& addr) {
    std::error_code ec;
    auto a = asio::ip::make_address_v4(addr.ip, ec);
    if (ec) return std::nullopt;
    return a;
}

}  // namespace

bool is_usable_peer(const PeerAddress& addr) {
    auto a = parse(addr);
    return a && addr.port != 0 && !a->is_loopback() && !a->is_multicast() && !a->is_unspecified();
}

bool is_queryable_node(const PeerAddress& addr, bool allow_loopback) {
    auto a = parse(addr);
    // Differs from is_usable_peer only in the loopback test, which `allow_loopback` switches off.
    return a && addr.port != 0 && !a->is_multicast() && !a->is_unspecified() && (allow_loopback || !a->is_loopback());
}

std::string ipv4_text(const unsigned char* four) {
    return std::to_string(four[0]) + "." + std::to_string(four[1]) + "." + std::to_string(four[2]) + "." +
           std::to_string(four[3]);
}

}  // namespace vesk::swarm_meet
