// SwarmMeet: a Mainline DHT (BEP 5) rendezvous client. It walks toward the swarm's info-hash,
// collects the peer addresses stored there and stores the caller's own port there. It keeps
// no routing table, answers no queries and stores nothing for other nodes.
//
// Life cycle: construct, `co_await start()` (binds one UDP endpoint on an ephemeral port),
// run walks, `close()` (also done by the destructor). One endpoint serves every query of the
// instance; concurrent queries are told apart by their KRPC transaction id. A new instance
// (and so a new random node id) is meant for every sync cycle; only the caller's swarm cache
// (`KnownNodes`) carries knowledge from one walk to the next.
//
// Threads: every operation runs on the one event loop on which `start` ran (the network
// service's loop); the endpoint's callbacks run there too, between the suspensions of the
// queries. No locks. The instance must outlive every operation started on it.
//
// The peers a walk hands out are whatever the swarm's nodes stored: any announcer may name any
// address and any port. This module drops only what can name no other node (is_usable_peer);
// its caller reaches the peers only at the port every hub announces, the hub request port, and
// a bounded number of new ones per walk (app/shell/discovered_peers.h).
//
// Trouble on the network is reported by DEBUG lines and empty results, never by exceptions;
// only misuse throws (a query before `start` or after `close`), and a bind failure in `start`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/bencode/bencode.h"
#include "swarm_meet/compact.h"
#include "swarm_meet/constants.h"
#include "swarm_meet/known_nodes.h"
#include "swarm_meet/krpc.h"
#include "swarm_meet/log.h"
#include "swarm_meet/node_id.h"
#include "swarm_meet/peer_address.h"
#include "platform/clock/clock.h"

namespace vesk::swarm_meet {

// (address of the node that answered, its token exactly as received, of whatever kind), in
// fold-in order.
using TokenList = std::vector<std::pair<PeerAddress, bencode::Value>>;

struct WalkResult {
    PeerSet peers;
    TokenList tokens;
};

struct SwarmMeetOptions {
    // Wait for the answer to one query.
    Seconds query_timeout = QUERY_TIMEOUT;
    // Monotonic time (Clock::now) of the walk's time budget; null: the system clock.
    std::shared_ptr<clock::Clock> clock = clock::system_clock();
    // Where the lines go; empty: "meshtastic_vesk.swarm_meet".
    Logger logger;
    // Nodes on loopback addresses named in replies (and held in a cache) are queried and kept:
    // only for a DHT on this host, as tests run one. The bootstrap routers are queried
    // whatever their address.
    bool allow_loopback_nodes = false;
};

// Arguments of the walk operations after the required ones.
struct WalkOptions {
    NodeId infohash = SWARM_INFOHASH;
    Seconds time_budget = WALK_TIME_BUDGET;
    int node_budget = WALK_NODE_BUDGET;
    int fanout = ANNOUNCE_FANOUT;
    // The caller's swarm cache: read when the walk starts, replaced by the 200 closest nodes
    // when it ends. Nothing else may use it while the walk runs. Null: no cache.
    KnownNodes* known_cache = nullptr;
};

class SwarmMeet {
public:
    // Empty `bootstrap_nodes`: BOOTSTRAP_NODES() (the setting, else the built-in routers).
    explicit SwarmMeet(std::vector<HostPort> bootstrap_nodes = {}, SwarmMeetOptions options = {});
    ~SwarmMeet();
    SwarmMeet(const SwarmMeet&) = delete;
    SwarmMeet& operator=(const SwarmMeet&) = delete;

    const NodeId& node_id() const { return node_id_; }
    const std::vector<HostPort>& bootstrap_nodes() const { return bootstrap_nodes_; }
    const SwarmMeetOptions& options() const { return options_; }
    const Logger& logger() const { return logger_; }

    // Binds the endpoint on the running loop. A bind failure throws std::system_error.
    asio::awaitable<void> start();
    // Closes the endpoint if one is open; safe to call more than once.
    void close();
    bool is_open() const { return _transport != nullptr; }
    // The bound UDP port, while open.
    std::optional<std::uint16_t> local_port() const;

    // The next transaction id: the counter plus one, modulo 65536, as 2 bytes big-endian.
    std::string _next_tid();

    // Sends query `q` with arguments `args` to `addr` once and returns the reply's "r"
    // dictionary, or nothing on time-out, send failure, error reply, a reply of another kind
    // or from another address. Throws std::logic_error before `start` or after `close`.
    asio::awaitable<std::optional<bencode::Dict>> _query(const PeerAddress& addr, std::string_view q,
                                                         bencode::Dict args);
    // True when `addr` answered a ping.
    asio::awaitable<bool> ping(const PeerAddress& addr);

    // One walk, then the caller's `port` announced to token holders of that walk; the peers.
    asio::awaitable<PeerSet> discover(std::uint16_t port, WalkOptions options = {});
    // One walk without announcement; the peers.
    asio::awaitable<PeerSet> find_peers(WalkOptions options = {});
    // One walk and the announcement; how many nodes accepted it.
    asio::awaitable<int> announce(std::uint16_t port, WalkOptions options = {});

    // The iterative get_peers lookup toward `infohash`.
    asio::awaitable<WalkResult> _walk(const NodeId& infohash, Seconds time_budget, int node_budget,
                                      KnownNodes* known_cache = nullptr);
    // announce_peer to the first `fanout` token holders at once; how many answered.
    asio::awaitable<int> _announce_to(const TokenList& tokens, std::uint16_t port, const NodeId& infohash, int fanout);
    // announce_peer to one node with its token; true when it answered.
    asio::awaitable<bool> _announce_one(const PeerAddress& addr, const bencode::Value& token, std::uint16_t port,
                                        const NodeId& infohash);

    // The endpoint's protocol while open (its pending table, its callbacks); null otherwise.
    KRPCProtocol* _protocol_ptr() const { return _protocol.get(); }

    // Monotonic seconds of the options' clock.
    double now() const;

private:
    NodeId node_id_;
    std::vector<HostPort> bootstrap_nodes_;
    SwarmMeetOptions options_;
    Logger logger_;
    std::shared_ptr<DatagramEndpoint> _transport;
    std::shared_ptr<KRPCProtocol> _protocol;
    std::uint16_t _tid_counter = 0;
};

}  // namespace vesk::swarm_meet
