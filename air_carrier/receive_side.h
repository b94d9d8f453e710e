// Receive state of one carrier, shared between the carrier and its bus listener.
#pragma once

#include <array>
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
    ReceiveSide(int mtu_, std::optional<std::uint32_t> addressee_, std::shared_ptr<vesk::clock::Clock> clock_)
        : mtu(mtu_), addressee(addressee_), clock(std::move(clock_)) {}
    ~ReceiveSide();

    // Reassembles one packet and calls the handler when it completes a frame. A handler that
    // throws (std::exception) refuses the frame: a summarised warning, and nothing is passed on.
    // `injected`: the packet came through dispatch_received_frame (the broker road whatever
    // the packet says).
    void on_packet(const ReceivedPacket& packet, bool injected);

    struct Handler {
        FrameHandler2 two;
        FrameHandler3 three;
    };

    const int mtu;
    const std::optional<std::uint32_t> addressee;  // CarrierOptions::addressee
    const std::shared_ptr<vesk::clock::Clock> clock;

    struct Codec {
        std::unique_ptr<frame_forge::FrameForge> forge;
        std::uint64_t last_heard = 0;  // sequence number of the sender's latest fragment
        double heard_at = 0;           // monotonic time of that fragment
        // As the codec said after the sender's latest fragment (or the road's last recount):
        // the bytes its partial frames are charged, and the most fragments one of them holds.
        std::size_t charged = 0;
        std::size_t progress = 0;
    };
    // One road's senders (see "Reassembly" in air_carrier.h).
    struct RoadTable {
        std::map<std::uint32_t, Codec> packers;
        // Sum of the codecs' `charged`: never below what they hold (the budget's evictions and
        // expiry only lower it behind the table's back), recounted when it passes the bound.
        std::size_t charged = 0;
    };
    // The codec of `sender` on `road`, made on its first fragment, within the road's bound
    // of senders.
    Codec& codec_for(Road road, std::uint32_t sender);
    // After a fragment of `sender` was filed: its new figures, and the road's byte bound kept.
    void account(Road road, std::uint32_t sender);
    // Drops the sender of `table` that goes first (never `keep`); false when there is none.
    bool evict_one(RoadTable& table, std::optional<std::uint32_t> keep);

    std::mutex recv_mutex;  // leaf: lookups in the road tables and the reassembly step
    std::array<RoadTable, ROAD_COUNT> roads;
    std::uint64_t heard = 0;

    std::mutex handler_mutex;  // leaf: the handler slot
    std::shared_ptr<const Handler> handler;
};

}  // namespace vesk::air_carrier
