// Endpoints: a peer address as the DHT hands it out, and a (host name, port) setting.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include <asio/ip/udp.hpp>

namespace vesk::swarm_meet {

// An IPv4 address as dotted-decimal text and a port. Every DHT node and every peer of the
// swarm is keyed by one.
struct PeerAddress {
    std::string ip;
    std::uint16_t port = 0;

    // "ip:port", the form used in log lines.
    std::string to_string() const;
    // The UDP endpoint, or nothing when `ip` is no IPv4 address.
    std::optional<asio::ip::udp::endpoint> endpoint() const;
    static PeerAddress from_endpoint(const asio::ip::udp::endpoint& ep);

    friend auto operator<=>(const PeerAddress&, const PeerAddress&) = default;
};

// A host name (or dotted IPv4 text) and a port, as the router and STUN settings name them.
struct HostPort {
    std::string host;
    std::uint16_t port = 0;

    std::string to_string() const;
    friend auto operator<=>(const HostPort&, const HostPort&) = default;
};

// Whether a peer address that the DHT handed out can name another node: port 0 and loopback,
// multicast and unspecified addresses cannot (any DHT node may hand out any address, and
// these would only make the caller connect to itself or to nothing).
bool is_usable_peer(const PeerAddress& addr);

// Whether a node address that the DHT handed out is worth a query: port 0, multicast and
// unspecified addresses are not, nor loopback ones unless `allow_loopback` (a DHT on the same
// host, as tests run one): a reply naming this host would only make the walk query itself or
// whatever listens on this host's ports.
bool is_queryable_node(const PeerAddress& addr, bool allow_loopback);

// The dotted-decimal text of 4 bytes in network order.
std::string ipv4_text(const unsigned char* four);

}  // namespace vesk::swarm_meet
