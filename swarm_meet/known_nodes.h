// A map from node address to node id that iterates in insertion order: the walk's table of
// known nodes and the swarm cache that the caller keeps between walks.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "swarm_meet/node_id.h"
#include "swarm_meet/peer_address.h"

namespace vesk::swarm_meet {

class KnownNodes {
public:
    using Entry = std::pair<PeerAddress, NodeId>;

    // Adds the entry at the end unless the address is known; true when it was added.
    bool insert(const PeerAddress& addr, const NodeId& id);
    // Sets the id of an address: a known address keeps its place, a new one goes last.
    void assign(const PeerAddress& addr, const NodeId& id);
    bool contains(const PeerAddress& addr) const { return index_.count(addr) != 0; }
    const NodeId* find(const PeerAddress& addr) const;
    // Position of a known address in iteration order.
    std::optional<std::size_t> position(const PeerAddress& addr) const;

    const std::vector<Entry>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear();

    friend bool operator==(const KnownNodes& a, const KnownNodes& b) { return a.entries_ == b.entries_; }

private:
    std::vector<Entry> entries_;
    std::map<PeerAddress, std::size_t> index_;
};

}  // namespace vesk::swarm_meet
