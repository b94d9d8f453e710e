/*
 * Drives one lookup from its seeds to the refilled cache. Each iteration ranks the known nodes by
 * distance, queries the nearest unasked ones together and folds their replies, which may add nodes
 * for the next ranking. Known nodes and their distances are parallel lists sharing positions, so
 * both must grow and change together. The set of queried addresses serves both the node budget and
 * the convergence check.
 */
#include "swarm_meet/traversal.h"

#include <algorithm>
#include <numeric>

#include "swarm_meet/compact.h"
#include "swarm_meet/resolve.h"
#include "swarm_meet/swarm_meet.h"
#include "swarm_meet/when_all.h"

namespace vesk::swarm_meet {

Traversal::Traversal(SwarmMeet& meet, const NodeId& target, Seconds time_budget, int node_budget,
                     KnownNodes* known_cache)
    : meet_(meet), target_(target), time_budget_(time_budget), node_budget_(node_budget), known_cache_(known_cache) {}

Seconds Traversal::elapsed() const { return Seconds(meet_.now() - start_); }

// A distance is appended only when the address is new; a duplicate must add none, or later
// positions would point at the wrong distance.
void Traversal::add_known(const PeerAddress& addr, const NodeId& id) {
    if (known_.insert(addr, id)) distance_.push_back(_xor_distance(id, target_));
}

void Traversal::seed(const std::vector<PeerAddress>& routers) {
    if (known_cache_ != nullptr) {
        for (const auto& [addr, id] : known_cache_->entries()) {
            if (is_queryable_node(addr, meet_.options().allow_loopback_nodes)) add_known(addr, id);
        }
    }
    // Routers are seeded on every walk; one the cache already holds keeps its place.
    for (const auto& addr : routers) {
        if (auto pos = known_.position(addr)) {
            known_.assign(addr, ZERO_NODE_ID);
            // The id just became zero, so the stored distance must follow; XOR with zero gives the
            // target's own value.
            distance_[*pos] = _xor_distance(ZERO_NODE_ID, target_);
        } else {
            add_known(addr, ZERO_NODE_ID);
        }
    }
}

std::vector<std::size_t> Traversal::by_distance() const {
    std::vector<std::size_t> order(known_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return distance_[a] < distance_[b]; });
    return order;
}

void Traversal::fold(const PeerAddress& addr, const bencode::Dict& reply) {
    got_response_ = true;
    on_reply(addr, reply);
    auto it = reply.find("nodes");
    if (it == reply.end()) return;
    for (const auto& node : _unpack_compact_nodes(it->second)) {
        // The cap is tested per node, so a long reply can be taken in part; seeding has no such
        // cap.
        if (known_.size() >= WALK_MAX_KNOWN) break;
        if (!is_queryable_node(node.addr, meet_.options().allow_loopback_nodes)) continue;
        add_known(node.addr, node.id);  // the first id seen for an address stays
    }
}

void Traversal::refill_cache() {
    if (known_cache_ == nullptr) return;
    auto order = by_distance();
    if (order.size() > static_cast<std::size_t>(WALK_NODE_BUDGET)) order.resize(WALK_NODE_BUDGET);
    known_cache_->clear();
    for (auto pos : order) {
        // Every known node passed the address rule when it became known, or is a router.
        const auto& [addr, id] = known_.entries()[pos];
        // Inserted closest first, so the next walk seeds in that order; nodes that never answered
        // are kept too.
        known_cache_->insert(addr, id);
    }
}

asio::awaitable<void> Traversal::run() {
    std::vector<PeerAddress> routers;
    for (const auto& r : meet_.bootstrap_nodes()) {
        if (auto ip = co_await resolve_ipv4(r, meet_.logger())) routers.push_back(PeerAddress{*ip, r.port});
    }
    seed(routers);
    // Started after the routers are resolved, so name lookups do not use up the time budget.
    start_ = meet_.now();

    // Both budgets are checked only between batches: a node budget of 1 still sends one whole
    // batch. A negative one counts as 0, not as a huge unsigned number.
    while (queried_.size() < static_cast<std::size_t>(std::max(node_budget_, 0)) && elapsed() < time_budget_) {
        auto order = by_distance();
        std::vector<PeerAddress> unqueried;
        for (auto pos : order) {
            const auto& addr = known_.entries()[pos].first;
            if (!queried_.count(addr)) unqueried.push_back(addr);
        }
        if (unqueried.empty()) break;
        // Until something answers, silent close nodes must not end the walk while farther ones
        // remain unasked.
        if (got_response_) {
            std::size_t k = std::min(CONVERGENCE_K, order.size());
            bool converged = std::all_of(order.begin(), order.begin() + static_cast<long>(k), [&](std::size_t pos) {
                return queried_.count(known_.entries()[pos].first) != 0;
            });
            if (converged) break;
        }
        if (unqueried.size() > WALK_BATCH_SIZE) unqueried.resize(WALK_BATCH_SIZE);
        const auto& batch = unqueried;
        // Marked before sending, so a node that stays silent also counts as queried.
        for (const auto& addr : batch) queried_.insert(addr);

        std::vector<asio::awaitable<std::optional<bencode::Dict>>> queries;
        queries.reserve(batch.size());
        for (const auto& addr : batch) queries.push_back(invoke(addr));
        auto results = co_await when_all(std::move(queries));
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (results[i]) fold(batch[i], *results[i]);
        }
    }
    done();
    refill_cache();
}

}  // namespace vesk::swarm_meet
