// BEP 5 compact formats, as they arrive in get_peers replies.
//
//   compact peer info: 6 bytes = IPv4 address (network order) + port (big-endian)
//   compact node info: 26 bytes = node id (20 raw bytes) + IPv4 address + port
//
// "values" is a list of peer infos; "nodes" is one byte string of node infos end to end.
// The readers take whatever a reply holds: a value of the wrong kind or size yields nothing
// and never an error.
#pragma once

#include <set>
#include <vector>

#include "platform/bencode/bencode.h"
#include "swarm_meet/node_id.h"
#include "swarm_meet/peer_address.h"

namespace vesk::swarm_meet {

inline constexpr std::size_t COMPACT_PEER_SIZE = 6;
inline constexpr std::size_t COMPACT_NODE_SIZE = 26;

using PeerSet = std::set<PeerAddress>;

struct CompactNode {
    NodeId id;
    PeerAddress addr;
    friend bool operator==(const CompactNode&, const CompactNode&) = default;
};

// Every 6-byte string element of a "values" list; other elements are skipped, and a value
// that is no list gives the empty set. Addresses are kept exactly as read (port 0 included):
// what may be used is for the caller to decide.
PeerSet _unpack_compact_peers(const bencode::Value& raw_values);

// The whole 26-byte records of a "nodes" string, in order; a trailing remainder is ignored
// and a value that is no string gives nothing.
std::vector<CompactNode> _unpack_compact_nodes(const bencode::Value& raw);

}  // namespace vesk::swarm_meet
