// The iterative Kademlia lookup, written once. A derived walk says what one query sends
// (`invoke`), what a reply gives it beyond the nodes that every reply may name (`on_reply`),
// and what it reports at the end (`done`).
//
// One run, in order: resolve the routers; seed the known nodes from the caller's cache and
// the routers (zero ids); then iterate while fewer than `node_budget` nodes were queried and
// less than `time_budget` has passed: take the closest not-yet-queried known nodes, end when
// there are none or, once any reply came, when the CONVERGENCE_K closest known nodes have all
// been queried; otherwise query the next WALK_BATCH_SIZE of them at once, wait for all, and
// fold the replies in batch order. At the end `done`, then the cache is refilled with the
// WALK_NODE_BUDGET closest known nodes.
//
// Every tie in distance keeps the order in which nodes became known. A node is queried at
// most once per walk; nothing is ever removed from the known nodes.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/bencode/bencode.h"
#include "swarm_meet/constants.h"
#include "swarm_meet/known_nodes.h"
#include "swarm_meet/node_id.h"
#include "swarm_meet/peer_address.h"

namespace vesk::swarm_meet {

class SwarmMeet;

class Traversal {
public:
    Traversal(SwarmMeet& meet, const NodeId& target, Seconds time_budget, int node_budget, KnownNodes* known_cache);
    virtual ~Traversal() = default;

    asio::awaitable<void> run();

protected:
    // One query to `addr`; its reply dictionary, or nothing.
    virtual asio::awaitable<std::optional<bencode::Dict>> invoke(const PeerAddress& addr) = 0;
    // A reply from `addr`, folded in batch order before the nodes it names.
    virtual void on_reply(const PeerAddress& addr, const bencode::Dict& reply) = 0;
    // After the last iteration, before the cache is refilled.
    virtual void done() = 0;

    std::size_t queried_count() const { return queried_.size(); }
    std::size_t known_count() const { return known_.size(); }
    Seconds elapsed() const;

    SwarmMeet& meet_;
    const NodeId target_;

private:
    void seed(const std::vector<PeerAddress>& routers);
    void add_known(const PeerAddress& addr, const NodeId& id);
    // Positions in `known_`, closest to the target first, ties in known order.
    std::vector<std::size_t> by_distance() const;
    void fold(const PeerAddress& addr, const bencode::Dict& reply);
    void refill_cache();

    Seconds time_budget_;
    int node_budget_;
    KnownNodes* known_cache_;
    KnownNodes known_;
    std::vector<NodeId> distance_;  // by position in known_
    std::set<PeerAddress> queried_;
    bool got_response_ = false;
    double start_ = 0.0;  // monotonic seconds of the walk's start
};

}  // namespace vesk::swarm_meet
