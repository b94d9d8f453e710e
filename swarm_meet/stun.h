// STUN client: the node's public IPv4 address as STUN servers on the internet see it (the
// message format is in stun_message.h).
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
#include "swarm_meet/stun_message.h"

namespace vesk::swarm_meet {

struct StunOptions {
    // Where the lines go; empty: "meshtastic_vesk.swarm_meet".
    Logger logger;
};

// The node's public IPv4 address as dotted-decimal text, or nothing. Empty `servers`:
// STUN_SERVERS(). `timeout` is the wait for each server's answer, counted from its send.
// Throws only when the endpoint cannot be bound, or when the caller is cancelled.
asio::awaitable<std::optional<std::string>> get_external_ip(std::vector<HostPort> servers = {},
                                                            Seconds timeout = QUERY_TIMEOUT, StunOptions options = {});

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
