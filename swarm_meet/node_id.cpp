/*
 * Converts ids to and from raw bytes, draws random ones and computes the distance between two.
 */
#include "swarm_meet/node_id.h"

#include "platform/text/hex.h"

#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace vesk::swarm_meet {

std::optional<NodeId> NodeId::from_bytes(std::string_view raw) {
    if (raw.size() != SIZE) return std::nullopt;
    NodeId id;
    std::memcpy(id.bytes.data(), raw.data(), SIZE);
    return id;
}

std::string NodeId::to_bytes() const { return std::string(reinterpret_cast<const char*>(bytes.data()), SIZE); }

std::string NodeId::to_hex() const { return text::to_hex(bytes); }

NodeId _new_node_id() {
    NodeId id;
    // RAND_bytes returns 1 only on success; throwing otherwise keeps a zero or partly filled id
    // from being used.
    if (RAND_bytes(id.bytes.data(), static_cast<int>(NodeId::SIZE)) != 1)
        throw std::runtime_error("secure random source failed");
    return id;
}

NodeId _xor_distance(const NodeId& a, const NodeId& b) {
    NodeId d;
    // For example 0x0f ^ 0x0a gives 0x05; an id's distance to itself is all zeros, the smallest
    // there is.
    for (std::size_t i = 0; i < NodeId::SIZE; ++i) d.bytes[i] = a.bytes[i] ^ b.bytes[i];
    return d;
}

}  // namespace vesk::swarm_meet
