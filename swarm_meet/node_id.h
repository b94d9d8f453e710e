// Kademlia ids: 160-bit node ids and info-hashes, and the XOR metric between them.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::swarm_meet {

// 20 raw bytes. Also used for info-hashes and for XOR distances: compared byte by byte from
// the first, which for equal-length big-endian numbers is numeric order.
struct NodeId {
    static constexpr std::size_t SIZE = 20;
    std::array<std::uint8_t, SIZE> bytes{};

    // The id held by exactly 20 bytes, or nothing for any other length.
    static std::optional<NodeId> from_bytes(std::string_view raw);
    std::string to_bytes() const;
    std::string to_hex() const;

    friend auto operator<=>(const NodeId&, const NodeId&) = default;
};

// Twenty zero bytes: the id the walk gives to routers whose id it does not know.
inline constexpr NodeId ZERO_NODE_ID{};

// 20 bytes from the secure random source; a new one per SwarmMeet.
NodeId _new_node_id();

// Byte-wise XOR of `a` and `b`, read as one unsigned big-endian number: smaller is closer.
NodeId _xor_distance(const NodeId& a, const NodeId& b);

}  // namespace vesk::swarm_meet
