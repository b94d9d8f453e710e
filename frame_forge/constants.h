// Network-wide constants of the frame protocol: every node of one network holds
// the same values. The values an operator chooses per network (relay host and
// token, channel key, root keys, release repository) are not here but in
// deployment.h, read from the deployment file beside the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vesk::frame_forge {

// TCP port of the relay server.
inline constexpr std::uint16_t RELAY_PORT = 9997;
// TCP port of a hub's request server.
inline constexpr std::uint16_t AREAFIX_TCP_PORT = 9999;
// UDP port of local discovery.
inline constexpr std::uint16_t NEAR_SCOUT_PORT = 45895;
// First bytes of every local-discovery datagram (11 bytes, compared as bytes).
inline constexpr std::string_view NEAR_SCOUT_MAGIC = "TKVESK-LAN1";
// Swarm rendezvous key (21 bytes); its SHA-1 is the swarm's DHT info-hash.
inline constexpr std::string_view DHT_SWARM_KEY = "tk-vesk-rendezvous-v1";
// Addressee of the personal control message a node stores for each area it joins or
// leaves: this user at this node (a fixed id in the canonical node-id text, no board's).
inline constexpr std::string_view AREAFIX_USER = "AREAFIX";
inline constexpr std::string_view AREAFIX_NODE_ID = "0xa97e2084";
// Name of the program's own Meshtastic channel (exact, case-sensitive).
inline constexpr std::string_view VESK_MESH_CHANNEL_NAME = "Meshtastic-VESK";

// Protocol versions announced in presence beacons and compared by the version rule.
inline constexpr std::string_view PROTOCOL_VERSION = "1.0";
inline constexpr std::string_view PROTOCOL_MIN_COMPATIBLE = "1.0";
// Version since which the frame format is frozen; empty: not frozen.
inline constexpr std::string_view PROTOCOL_FROZEN_SINCE = "";

// Frame header.
inline constexpr std::uint16_t MAGIC = 0x5456;
inline constexpr std::uint32_t BROADCAST_ADDR = 0xFFFFFFFFu;
inline constexpr std::uint8_t DEFAULT_TTL = 3;
inline constexpr std::size_t HEADER_SIZE = 13;

// Fragments and streams.
inline constexpr std::size_t FRAGMENT_HEADER_SIZE = 4;
inline constexpr std::size_t MAX_FRAGMENTS = 255;
// On the radio a frame that carries messages (a push, a data answer) has at most this many
// fragments of the radio's MTU, both ways: what cannot travel back by radio is not taken in.
inline constexpr std::size_t RADIO_MESSAGE_MAX_FRAGMENTS = 48;

// The most bytes a radio message frame may have at `mtu`.
constexpr std::size_t radio_message_max_bytes(int mtu) {
    const std::size_t room = mtu > static_cast<int>(FRAGMENT_HEADER_SIZE)
                                 ? static_cast<std::size_t>(mtu) - FRAGMENT_HEADER_SIZE
                                 : std::size_t{1};
    return RADIO_MESSAGE_MAX_FRAGMENTS * room;
}
inline constexpr std::size_t LENGTH_PREFIX_SIZE = 2;
inline constexpr int DEFAULT_MTU = 200;
// Longest fragment a length prefix can carry.
inline constexpr std::size_t MAX_STREAM_FRAGMENT = 0xFFFF;
// Seconds a partial frame is kept after its latest fragment.
inline constexpr double REASSEMBLY_TIMEOUT = 120.0;
// Seconds a relayed (sender, transport id) pair counts as seen.
inline constexpr double DEFAULT_DEDUP_WINDOW = 30.0;

// Bounds on network input: an inflated payload, and the partial frames and their
// bytes that one reassembly instance (one sender or one connection) keeps.
inline constexpr std::size_t MAX_INFLATED_PAYLOAD = 16u * 1024u * 1024u;
// Values (scalars, lists, maps) one payload may hold. The largest payloads
// senders write (offers of a whole area, batches of messages) stay far below;
// 16 MiB of empty maps would build a tree of hundreds of megabytes.
inline constexpr std::size_t MAX_PAYLOAD_VALUES = std::size_t{1} << 20;
// The same bounds in proportion to the frame, so that a small frame (one heard on
// the radio, a few kilobytes) cannot make a tree of the size the largest answers
// need: its payload inflates to at most MAX_INFLATE_RATIO times its compressed
// bytes (never less than MIN_INFLATE_ALLOWANCE) and holds at most
// PAYLOAD_VALUES_PER_BYTE values per byte of the frame (never less than
// MIN_PAYLOAD_VALUES). Payloads that senders write compress a few times and hold
// far less than one value per byte.
inline constexpr std::size_t MAX_INFLATE_RATIO = 256;
inline constexpr std::size_t MIN_INFLATE_ALLOWANCE = std::size_t{1} << 20;
inline constexpr std::size_t PAYLOAD_VALUES_PER_BYTE = 16;
inline constexpr std::size_t MIN_PAYLOAD_VALUES = std::size_t{1} << 16;
inline constexpr std::size_t MAX_PARTIAL_FRAMES = 32;
inline constexpr std::size_t MAX_PARTIAL_BYTES = 16u * 1024u * 1024u;
// Bytes of partial frames one process keeps over all its reassembly instances
// (every connection, radio sender and broker link); the partial frames touched
// least recently go first when it is reached.
inline constexpr std::size_t MAX_REASSEMBLY_BYTES = 64u * 1024u * 1024u;

}  // namespace vesk::frame_forge
