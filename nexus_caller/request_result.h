// The answer of one hub request, whichever road it came by.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "frame_forge/packet_type.h"

namespace vesk::nexus_caller {

struct RequestResult {
    frame_forge::PacketType resp_type;
    std::uint32_t sender = 0;        // the sender field of the answer frame's header
    nlohmann::ordered_json payload;  // the answer's decoded JSON; empty is still an answer
};

}  // namespace vesk::nexus_caller
