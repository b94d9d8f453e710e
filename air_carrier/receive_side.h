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
        FrameHandler4 four;
    };

    const int mtu;
    const std::optional<std::uint32_t> addressee;  // CarrierOptions::addressee
    const std::shared_ptr<vesk::clock::Clock> clock;

    struct Codec {
        std::unique_ptr<frame_forge::FrameForge> forge;
        std::uint64_t last_heard = 0;  // sequence number of the sender's latest fragment
        double heard_at = 0;           // monotonic time of that fragment
        bool on_air = false;           // heard on the air: a sender of the air's class
        // As the codec said after the sender's latest fragment (or the last recount): the
        // bytes its partial frames are charged (all, and of the broker's lane), and the most
        // fragments one of them holds.
        std::size_t charged = 0;
        std::size_t side_charged = 0;
        std::size_t progress = 0;
    };
    // One codec per sender, fed by both roads (see "Reassembly" in air_carrier.h).
    std::map<std::uint32_t, Codec> packers;
    // Senders of each class (heard on the air; heard only from the broker).
    std::array<std::size_t, ROAD_COUNT> senders{};
    // Sums of the codecs' figures per lane (the air's: charged - side_charged; the broker's:
    // side_charged): never below what they hold (the budget's evictions and expiry only lower
    // them behind the table's back), recounted when one passes its bound.
    std::array<std::size_t, ROAD_COUNT> charged{};

    // The codec of `sender`, made on its first fragment within its class's bound of senders;
    // null when the broker brings a new sender and no sender of the broker's class can go.
    Codec* codec_for(Road road, std::uint32_t sender);
    // After a fragment of `sender` was filed: its new figures, and the lanes' byte bounds kept.
    void account(std::uint32_t sender);
    // Drops the sender of `road`'s class that goes first (never `keep`); false when there is none.
    bool evict_one(Road road, std::optional<std::uint32_t> keep);
    // Drops the broker's partial frames of the sender that goes first (never `keep` while
    // another holds some); false when none holds any.
    bool evict_broker_frames(std::optional<std::uint32_t> keep);
    void forget(std::map<std::uint32_t, Codec>::iterator it);
    void recount();

    std::mutex recv_mutex;  // leaf: lookups in the sender table and the reassembly step
    std::uint64_t heard = 0;

    std::mutex handler_mutex;  // leaf: the handler slot
    std::shared_ptr<const Handler> handler;
};

}  // namespace vesk::air_carrier
