/*
 * Decodes the packed peer and node records of DHT replies into addresses. Both readers check kind
 * and size first and then share read_addr, which does no checking of its own.
 */
#include "swarm_meet/compact.h"

namespace vesk::swarm_meet {

namespace {

// Needs six readable bytes at p. The port's high byte comes first: 0x1A, 0xE1 gives 26 * 256 + 225
// = 6881.
PeerAddress read_addr(const unsigned char* p) {
    return PeerAddress{ipv4_text(p), static_cast<std::uint16_t>((p[4] << 8) | p[5])};
}

}  // namespace

PeerSet _unpack_compact_peers(const bencode::Value& raw_values) {
    PeerSet peers;
    const auto* list = raw_values.list();
    if (list == nullptr) return peers;
    for (const auto& element : *list) {
        const auto* s = element.string();
        if (s == nullptr || s->size() != COMPACT_PEER_SIZE) continue;
        peers.insert(read_addr(reinterpret_cast<const unsigned char*>(s->data())));
    }
    return peers;
}

std::vector<CompactNode> _unpack_compact_nodes(const bencode::Value& raw) {
    std::vector<CompactNode> nodes;
    const auto* s = raw.string();
    if (s == nullptr) return nodes;
    const auto* p = reinterpret_cast<const unsigned char*>(s->data());
    // Whole records by integer division: 60 bytes give 2 nodes, and 8 bytes stay unread.
    std::size_t count = s->size() / COMPACT_NODE_SIZE;
    nodes.reserve(count);
    for (std::size_t i = 0; i < count; ++i, p += COMPACT_NODE_SIZE) {
        CompactNode n;
        std::copy(p, p + NodeId::SIZE, n.id.bytes.begin());
        n.addr = read_addr(p + NodeId::SIZE);
        nodes.push_back(std::move(n));
    }
    return nodes;
}

}  // namespace vesk::swarm_meet
