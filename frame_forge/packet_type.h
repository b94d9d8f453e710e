// Frame types: the value is the header's type byte. The enumeration is unscoped
// on purpose so that members compare equal to their numbers (ACK == 6).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::frame_forge {

enum PacketType : std::uint8_t {
    REQ_AREA_LIST = 1,
    RESP_AREA_LIST = 2,
    AREAFIX_CMD = 3,
    ECHO_MSG = 4,
    // 5 is not assigned.
    ACK = 6,
    SYNC_REQ = 7,
    SYNC_OFFER = 8,
    GET_DATA = 9,
    RESP_DATA = 10,
    HUB_STATUS = 11,
    CLIENT_HELLO = 12,
};

// True for the eleven assigned values.
constexpr bool is_packet_type(long long value) { return (value >= 1 && value <= 4) || (value >= 6 && value <= 12); }

constexpr std::optional<PacketType> packet_type_from(long long value) {
    if (!is_packet_type(value)) {
        return std::nullopt;
    }
    return static_cast<PacketType>(value);
}

// The member's name as logs write it ("SYNC_REQ"); the number as text for other values.
std::string packet_type_name(int type);

}  // namespace vesk::frame_forge
