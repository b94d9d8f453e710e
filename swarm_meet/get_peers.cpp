/*
 * Finds peers of an info-hash by walking the DHT with get_peers queries, and announces a port to
 * nodes that handed out a token. The entry points share two steps: _walk gathers peers and tokens,
 * and _announce_to sends the first of those tokens back to their nodes. discover does both and
 * returns the peers, find_peers stops after the walk, and announce returns how many nodes
 * answered. The walk has to come first, because a node expects the token it gave out itself.
 */
#include "swarm_meet/get_peers.h"

#include <cstdio>

#include "swarm_meet/when_all.h"

namespace vesk::swarm_meet {

// Argument dictionaries are built outside the coroutines: g++ 12 cannot compile braced
// initialisers with string literals inside a co_await expression.
namespace {

bencode::Dict get_peers_args(const NodeId& id, const NodeId& infohash) {
    return {{"id", bencode::Value(id.to_bytes())}, {"info_hash", bencode::Value(infohash.to_bytes())}};
}

// An implied_port of 0 tells the node to store the port given here rather than the source port of
// the datagram.
bencode::Dict announce_peer_args(const NodeId& id, const NodeId& infohash, std::uint16_t port,
                                 const bencode::Value& token) {
    return {{"id", bencode::Value(id.to_bytes())},
            {"info_hash", bencode::Value(infohash.to_bytes())},
            {"port", bencode::Value(port)},
            {"token", token},
            {"implied_port", bencode::Value(0)}};
}

}  // namespace

asio::awaitable<std::optional<bencode::Dict>> GetPeersWalk::invoke(const PeerAddress& addr) {
    // `addr` is copied: the batch that names it is rebuilt while queries are out.
    PeerAddress to = addr;
    std::string_view q = "get_peers";
    bencode::Dict args = get_peers_args(meet_.node_id(), target_);
    co_return co_await meet_._query(to, q, std::move(args));
}

// Takes peers and token independently, since a reply may hold either, both or neither. Peers form
// a set, so an address named by several nodes counts once towards the limit.
void GetPeersWalk::on_reply(const PeerAddress& addr, const bencode::Dict& reply) {
    if (auto it = reply.find("values"); it != reply.end()) {
        for (const auto& peer : _unpack_compact_peers(it->second)) {
            // Leaves the peer loop alone: the token below is still kept once the set is full.
            if (peers.size() >= WALK_MAX_PEERS) break;
            // Any DHT node can hand out any address; those that cannot be another node go.
            if (is_usable_peer(peer)) peers.insert(peer);
        }
    }
    if (auto it = reply.find("token"); it != reply.end()) {
        // Kept as it came, whatever its kind, to be sent back unchanged.
        tokens.emplace_back(addr, it->second);
    }
}

// Logs the totals of the walk; it changes none of its results.
void GetPeersWalk::done() {
    char elapsed_text[32];
    std::snprintf(elapsed_text, sizeof elapsed_text, "%.3f", elapsed().count());
    log_key(meet_.logger(), spdlog::level::debug, "log_dht_walk_stats",
            {{"queried", std::to_string(queried_count())},
             {"known", std::to_string(known_count())},
             {"elapsed", elapsed_text},
             {"peers", std::to_string(peers.size())},
             {"tokens", std::to_string(tokens.size())}});
}

asio::awaitable<WalkResult> SwarmMeet::_walk(const NodeId& infohash, Seconds time_budget, int node_budget,
                                             KnownNodes* known_cache) {
    GetPeersWalk walk(*this, infohash, time_budget, node_budget, known_cache);
    co_await walk.run();
    // The walk object ends with this coroutine, so its results are moved out instead of copied.
    co_return WalkResult{std::move(walk.peers), std::move(walk.tokens)};
}

// An asio awaitable does not start until it is awaited, so the objects behind these references
// must outlive the call expression. They do: the token list and the options live in the frame of
// the entry point, which waits for the whole announce.
asio::awaitable<bool> SwarmMeet::_announce_one(const PeerAddress& addr, const bencode::Value& token, std::uint16_t port,
                                               const NodeId& infohash) {
    PeerAddress to = addr;
    std::string_view q = "announce_peer";
    bencode::Dict args = announce_peer_args(node_id_, infohash, port, token);
    // Any reply that _query returns counts as accepted; an empty result counts as a refusal.
    auto r = co_await _query(to, q, std::move(args));
    co_return r.has_value();
}

asio::awaitable<int> SwarmMeet::_announce_to(const TokenList& tokens, std::uint16_t port, const NodeId& infohash,
                                             int fanout) {
    // The clamp comes before the cast, because -1 as std::size_t would be huge and select every
    // token. With 5 tokens, a fanout of 8 gives 5, and a fanout of -1 gives 0.
    std::size_t n = std::min(tokens.size(), static_cast<std::size_t>(std::max(fanout, 0)));
    if (n == 0) co_return 0;
    std::vector<asio::awaitable<bool>> sends;
    sends.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        sends.push_back(_announce_one(tokens[i].first, tokens[i].second, port, infohash));
    // The coroutines made above have not sent anything yet; they run here, and the count waits for
    // all their results.
    auto accepted = co_await when_all(std::move(sends));
    co_return static_cast<int>(std::count(accepted.begin(), accepted.end(), true));
}

namespace {

// Repeats the limit used in _announce_to so that the log can set answers against tries; the two
// must change together.
int attempted(const TokenList& tokens, int fanout) {
    return static_cast<int>(std::min(tokens.size(), static_cast<std::size_t>(std::max(fanout, 0))));
}

}  // namespace

// The options are taken by value, so o.infohash stays valid across both awaits although the
// callees hold it by reference.
asio::awaitable<PeerSet> SwarmMeet::discover(std::uint16_t port, WalkOptions o) {
    auto [peers, tokens] = co_await _walk(o.infohash, o.time_budget, o.node_budget, o.known_cache);
    int announced = co_await _announce_to(tokens, port, o.infohash, o.fanout);
    log_key(logger_, spdlog::level::debug, "log_dht_discover_result",
            {{"peers", std::to_string(peers.size())},
             {"announced", std::to_string(announced)},
             {"attempted", std::to_string(attempted(tokens, o.fanout))}});
    // A structured binding is not moved from implicitly on return, so without std::move the whole
    // set would be copied.
    co_return std::move(peers);
}

asio::awaitable<PeerSet> SwarmMeet::find_peers(WalkOptions o) {
    auto result = co_await _walk(o.infohash, o.time_budget, o.node_budget, o.known_cache);
    log_key(logger_, spdlog::level::info, "log_dht_find_peers_result",
            {{"count", std::to_string(result.peers.size())}});
    co_return std::move(result.peers);
}

// A result of 0 can mean that no node gave a token, that fanout allowed none, or that none
// answered; the logged numbers tell these apart.
asio::awaitable<int> SwarmMeet::announce(std::uint16_t port, WalkOptions o) {
    auto result = co_await _walk(o.infohash, o.time_budget, o.node_budget, o.known_cache);
    int announced = co_await _announce_to(result.tokens, port, o.infohash, o.fanout);
    log_key(logger_, spdlog::level::info, "log_dht_announce_result",
            {{"announced", std::to_string(announced)},
             {"attempted", std::to_string(attempted(result.tokens, o.fanout))},
             {"tokens", std::to_string(result.tokens.size())}});
    co_return announced;
}

}  // namespace vesk::swarm_meet
