// STUN client (RFC 5389 Binding, IPv4 only): the node's public address as servers on the
// internet see it.
//
// Binding Request as sent, 20 bytes, big-endian, no attributes:
//   0  type 0x0001 | 2  length 0 | 4  magic cookie 21 12 A4 42 | 8  transaction id (12 bytes)
// Binding Success Response as read:
//   0  type, must be 0x0101 | 2  length, bounds the attribute walk | 4  the cookie |
//   8  the request's transaction id | 20  attributes: type (2), value length (2), value,
//   fill to a multiple of 4
// The address comes from XOR-MAPPED-ADDRESS (0x0020, address XORed with the cookie), else
// MAPPED-ADDRESS (0x0001); either only with family 0x01 and a value of at least 8 bytes.
// Ports are never decoded.
//
// `get_external_ip` asks the servers one after another, one request each without
// retransmission, from one endpoint of its own that it always closes before it ends. Every
// failure of a server (name, send, time-out, unusable answer) only moves on to the next one.
// Threads: the call and the endpoint's callbacks run on the caller's event loop; no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "swarm_meet/completion.h"
#include "swarm_meet/constants.h"
#include "swarm_meet/datagram_endpoint.h"
#include "swarm_meet/log.h"
#include "swarm_meet/peer_address.h"

namespace vesk::swarm_meet {

inline constexpr std::uint32_t STUN_MAGIC_COOKIE = 0x2112A442;
inline constexpr std::uint16_t STUN_BINDING_REQUEST = 0x0001;
inline constexpr std::uint16_t STUN_BINDING_SUCCESS = 0x0101;
inline constexpr std::uint16_t STUN_ATTR_MAPPED_ADDRESS = 0x0001;
inline constexpr std::uint16_t STUN_ATTR_XOR_MAPPED_ADDRESS = 0x0020;
inline constexpr std::uint8_t STUN_IPV4_FAMILY = 0x01;
inline constexpr std::size_t STUN_HEADER_SIZE = 20;
inline constexpr std::size_t STUN_TRANSACTION_ID_SIZE = 12;

struct StunOptions {
    // Where the lines go; empty: "meshtastic_vesk.swarm_meet".
    Logger logger;
};

// The node's public IPv4 address as dotted-decimal text, or nothing. Empty `servers`:
// STUN_SERVERS(). `timeout` is the wait for each server's answer, counted from its send.
// Throws only when the endpoint cannot be bound, or when the caller is cancelled.
asio::awaitable<std::optional<std::string>> get_external_ip(std::vector<HostPort> servers = {},
                                                            Seconds timeout = QUERY_TIMEOUT,
                                                            StunOptions options = {});

// The Binding Request for `transaction_id` (appended as given).
std::string _build_stun_binding_request(std::string_view transaction_id);

// The mapped IPv4 address of `data` read as the answer to the request with
// `transaction_id`, or nothing when it is no such answer or carries no IPv4 address.
std::optional<std::string> _parse_stun_binding_response(std::string_view data,
                                                        std::string_view transaction_id);

class StunProtocol : public DatagramProtocol {
public:
    explicit StunProtocol(Logger logger) : logger_(std::move(logger)) {}

    std::weak_ptr<DatagramEndpoint> transport;
    // The completion the request in flight waits for; replaced before every request.
    std::shared_ptr<OneShot<std::string>> future;

    void connection_made(const std::shared_ptr<DatagramEndpoint>& t) override { transport = t; }
    // The first datagram from any source completes a pending `future`; others are dropped.
    void datagram_received(std::string_view data, const asio::ip::udp::endpoint& source) override;
    // Logs DEBUG "log_dht_udp_error"; the wait goes on.
    void error_received(const std::error_code& error) override;

private:
    Logger logger_;
};

}  // namespace vesk::swarm_meet
