// KRPC (BEP 5) messages and the datagram protocol that matches replies to waiting queries.
//
// A KrpcMessage is one UDP datagram holding one bencoded dictionary:
//   "t"  transaction id, 2 bytes: the sender's transaction number, big-endian
//   "y"  "q" query, "r" reply, "e" error
//   "q"  query name, with its arguments in "a"       (queries)
//   "r"  the reply's dictionary                      (replies)
//   "e"  [code, message]                             (errors)
// Keys are written in byte order. Queries from other nodes are never answered.
//
// Threads: everything runs on the event loop of the endpoint; the pending table is touched
// only there, so it has no lock.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/bencode/bencode.h"
#include "swarm_meet/completion.h"
#include "swarm_meet/datagram_endpoint.h"
#include "swarm_meet/log.h"
#include "swarm_meet/peer_address.h"

namespace vesk::swarm_meet {

// A decoded datagram that matched a waiting query, and where it came from.
struct KrpcReply {
    bencode::Value message;
    asio::ip::udp::endpoint source;
};

// The encoded query {"t": tid, "y": "q", "q": q, "a": args}.
std::string encode_query(const std::string& tid, std::string_view q, const bencode::Dict& args);

// A bencoded value as short printable text for a log line: strings quoted with bytes outside
// printable ASCII escaped, at most `max_chars` characters.
std::string describe_value(const bencode::Value& v, std::size_t max_chars = 200);

class KRPCProtocol : public DatagramProtocol {
public:
    explicit KRPCProtocol(Logger logger) : logger_(std::move(logger)) {}

    // Queries waiting for their answer, by 2-byte transaction id. Each entry belongs to the
    // query that put it there, which always takes it out again.
    std::map<std::string, std::shared_ptr<OneShot<KrpcReply>>, std::less<>> pending;
    std::weak_ptr<DatagramEndpoint> transport;

    void connection_made(const std::shared_ptr<DatagramEndpoint>& t) override { transport = t; }
    // Completes the waiting query whose "t" the datagram carries; anything else is dropped.
    void datagram_received(std::string_view data, const asio::ip::udp::endpoint& source) override;
    // Logs DEBUG "log_dht_udp_error"; waiting queries wait on.
    void error_received(const std::error_code& error) override;

private:
    Logger logger_;
};

}  // namespace vesk::swarm_meet
