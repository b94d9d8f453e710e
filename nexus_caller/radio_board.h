// The radio road's view of a board link.
//
// A radio request builds a carrier of its own for every request (`make_carrier`),
// subscribes its frame handler before it sends, and drops the carrier at its end.
// The board also hands out the process-wide radio send lock, so that an interactive
// request can ask for it with a time-out. `air_board.h` adapts the radio carrier's
// board links to this; tests use boards of their own.
//
// Threads: `make_carrier`, `send_frame`, `unsubscribe` and the send lock are called on
// the requesting thread; frame handlers are called on whatever thread delivers
// received frames.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock/event.h"

namespace vesk::nexus_caller {

using Bytes = std::vector<std::uint8_t>;
using Event = vesk::clock::Event;

// Handed to every carrier: the fragment size, the tests by which an addressed
// delivery is abandoned, and the MQTT test that chooses its pacing.
struct CarrierSettings {
    int mtu = 200;
    std::function<bool(std::uint32_t node)> is_node_present;  // absent: never consulted
    std::shared_ptr<Event> cancel_event;
    std::function<bool()> is_interface_current;
    std::function<std::optional<bool>(const std::string& node_id)> proto_via_mqtt;
};

using RadioFrameHandler = std::function<void(std::uint32_t sender, const Bytes& frame)>;

class RadioCarrier {
public:
    virtual ~RadioCarrier() = default;
    virtual void subscribe(RadioFrameHandler handler) = 0;
    virtual void unsubscribe() = 0;
    // Broadcast when `dest` is absent, else an acknowledged delivery to that node.
    virtual bool send_frame(const Bytes& frame, std::optional<std::uint32_t> dest) = 0;
    // Calls `listener` (on the delivering thread) with the radio sender of every own-channel
    // fragment heard from now until `unsubscribe`, before reassembly, so that a wait can tell
    // an answer still arriving from silence. A carrier that cannot tell never calls it.
    virtual void on_fragment(std::function<void(std::uint32_t sender)> listener) { (void)listener; }
};

class RadioBoard {
public:
    virtual ~RadioBoard() = default;
    virtual std::unique_ptr<RadioCarrier> make_carrier(const CarrierSettings& settings) = 0;
    // The process-wide re-entrant radio send lock.
    virtual bool acquire_send_lock(double timeout_seconds) = 0;
    virtual void release_send_lock() = 0;
};

using RadioBoardPtr = std::shared_ptr<RadioBoard>;

}  // namespace vesk::nexus_caller
