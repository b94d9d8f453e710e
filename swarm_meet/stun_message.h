// STUN Binding messages (RFC 5389, IPv4 only), as the client writes and reads them.
//
// Binding Request as sent, 20 bytes, big-endian, no attributes:
//   0  type 0x0001 | 2  length 0 | 4  magic cookie 21 12 A4 42 | 8  transaction id (12 bytes)
// Binding Success Response as read:
//   0  type, must be 0x0101 | 2  length, bounds the attribute walk | 4  the cookie |
//   8  the request's transaction id | 20  attributes: type (2), value length (2), value,
//   fill to a multiple of 4
// The address comes from XOR-MAPPED-ADDRESS (0x0020, address XORed with the cookie), else
// MAPPED-ADDRESS (0x0001); either only with family 0x01 and a value of at least 8 bytes.
// Ports are never decoded. Pure functions of their input; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::swarm_meet {

inline constexpr std::uint32_t STUN_MAGIC_COOKIE = 0x2112A442;
inline constexpr std::uint16_t STUN_BINDING_REQUEST = 0x0001;
inline constexpr std::uint16_t STUN_BINDING_SUCCESS = 0x0101;
inline constexpr std::uint16_t STUN_ATTR_MAPPED_ADDRESS = 0x0001;
inline constexpr std::uint16_t STUN_ATTR_XOR_MAPPED_ADDRESS = 0x0020;
inline constexpr std::uint8_t STUN_IPV4_FAMILY = 0x01;
inline constexpr std::size_t STUN_HEADER_SIZE = 20;
inline constexpr std::size_t STUN_TRANSACTION_ID_SIZE = 12;

// The Binding Request for `transaction_id` (appended as given).
std::string _build_stun_binding_request(std::string_view transaction_id);

// The mapped IPv4 address of `data` read as the answer to the request with
// `transaction_id`, or nothing when it is no such answer or carries no IPv4 address.
std::optional<std::string> _parse_stun_binding_response(std::string_view data, std::string_view transaction_id);

}  // namespace vesk::swarm_meet
