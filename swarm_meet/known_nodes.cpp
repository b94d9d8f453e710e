/*
 * Pairs a vector of entries in insertion order with a map from address to vector position. No
 * entry is removed singly, so a stored position holds until clear() empties both together.
 */
#include "swarm_meet/known_nodes.h"

namespace vesk::swarm_meet {

bool KnownNodes::insert(const PeerAddress& addr, const NodeId& id) {
    // emplace changes nothing for a known address, so the first id stays. size() is read before
    // the append and is therefore the new entry's position.
    if (!index_.emplace(addr, entries_.size()).second) return false;
    entries_.emplace_back(addr, id);
    return true;
}

void KnownNodes::assign(const PeerAddress& addr, const NodeId& id) {
    if (auto it = index_.find(addr); it != index_.end())
        entries_[it->second].second = id;
    else
        insert(addr, id);
}

const NodeId* KnownNodes::find(const PeerAddress& addr) const {
    auto it = index_.find(addr);
    // The pointer leads into the vector: a later insert or clear can leave it dangling.
    return it == index_.end() ? nullptr : &entries_[it->second].second;
}

std::optional<std::size_t> KnownNodes::position(const PeerAddress& addr) const {
    auto it = index_.find(addr);
    if (it == index_.end()) return std::nullopt;
    return it->second;
}

void KnownNodes::clear() {
    entries_.clear();
    index_.clear();
}

}  // namespace vesk::swarm_meet
