// Receive state of one carrier, shared between the carrier and its bus listener.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "air_carrier/air_carrier.h"

namespace vesk::frame_forge {
class FrameForge;
}

namespace vesk::air_carrier {

struct AirCarrier::ReceiveSide {
    ReceiveSide(int mtu_, std::optional<std::uint32_t> addressee_) : mtu(mtu_), addressee(addressee_) {}
    ~ReceiveSide();

    // Reassembles one packet and calls the handler when it completes a frame. A handler that
    // throws (std::exception) refuses the frame: a summarised warning, and nothing is passed on.
    void on_packet(const ReceivedPacket& packet);

    struct Handler {
        FrameHandler2 two;
        FrameHandler3 three;
    };

    const int mtu;
    const std::optional<std::uint32_t> addressee;  // CarrierOptions::addressee

    struct Codec {
        std::unique_ptr<frame_forge::FrameForge> forge;
        std::uint64_t last_heard = 0;  // sequence number of the sender's latest fragment
    };
    // The codec of `sender`, made on its first fragment; keeps at most MAX_RECEIVE_CODECS.
    frame_forge::FrameForge& codec_for(std::uint32_t sender);

    std::mutex recv_mutex;  // leaf: lookups in packers and the reassembly step
    std::map<std::uint32_t, Codec> packers;
    std::uint64_t heard = 0;

    std::mutex handler_mutex;  // leaf: the handler slot
    std::shared_ptr<const Handler> handler;
};

}  // namespace vesk::air_carrier
