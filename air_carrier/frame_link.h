// One radio carrier as the hub request client and the hub server use it: whole frames
// in and out over the own channel, whatever carries them (the radio carrier of this
// library through `make_air_link`, or a test's scripted carrier).
//
// Threads: `subscribe`, `unsubscribe`, `send_frame` and `on_fragment` are called on the
// owner's thread; the frame handler and the fragment listener run on whatever thread
// delivers received packets (the board client's receive thread, or the broker link's
// worker for injected frames).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vesk::air_carrier {

struct SendReport;  // air_carrier.h

class FrameLink {
public:
    using Bytes = std::vector<std::uint8_t>;
    // (radio-level sender node number, complete frame bytes)
    using FrameHandler = std::function<void(std::uint32_t sender, const Bytes& frame)>;

    // (sender, frame, true when the frame came over the broker rather than the air, the
    // frame's transport id: its fragments' message id, shared by the copies of one
    // transmission on every road; nothing when the link cannot tell)
    using RoadFrameHandler = std::function<void(std::uint32_t sender, const Bytes& frame, bool via_broker,
                                                std::optional<std::uint16_t> transport_id)>;

    virtual ~FrameLink() = default;
    // The one frame handler of this link, until `unsubscribe`.
    virtual void subscribe(FrameHandler handler) = 0;
    // The same with the road each frame came by and its transport id; a link that cannot tell
    // says "the air" and names no transport id.
    virtual void subscribe_roads(RoadFrameHandler handler) {
        subscribe([h = std::move(handler)](std::uint32_t sender, const Bytes& frame) {
            h(sender, frame, false, std::nullopt);
        });
    }
    virtual void unsubscribe() = 0;
    // Broadcast when `dest` is absent, else an acknowledged delivery to that node in
    // rounds; blocks until done.
    virtual bool send_frame(const Bytes& frame, std::optional<std::uint32_t> dest) = 0;
    // The same, never past `timeout` seconds from now: a send that a rest of the radio, its
    // rounds or their back-off would carry past it ends there, false (`report->too_late`).
    // `report`, when given, says what the send spent (AirCarrier::send_frame). A link that
    // cannot bound its sends sends as `send_frame` does.
    virtual bool send_frame_within(const Bytes& frame, std::optional<std::uint32_t> dest, double timeout,
                                   SendReport* report = nullptr) {
        (void)timeout;
        (void)report;
        return send_frame(frame, dest);
    }
    // Whether the link can send a frame to the broker alone (`send_frame_to_broker`): it has a
    // broker leg and that leg is connected.
    virtual bool broker_leg_up() const { return false; }
    // Sends `frame` to the broker alone, one broadcast pass of its fragments: no board takes
    // it and no air is spent. For an answer to a requester heard only on the broker, which the
    // air would carry to nobody who asked. False when the link has no broker leg up.
    virtual bool send_frame_to_broker(const Bytes& frame) {
        (void)frame;
        return false;
    }
    // True while frames that can wait (the broadcast probes of a background poll) should be
    // left out: the link's radio rests at its duty cycle or nears it. `kind` names the frame
    // for the log line.
    virtual bool holds_back(const std::string& kind) const {
        (void)kind;
        return false;
    }
    // Calls `listener` with the radio sender of every own-channel fragment heard from now
    // until `unsubscribe`, before reassembly, so that a wait can tell an answer still
    // arriving from silence. A link with an addressee reports only the fragments of frames
    // of several fragments sent to it by number (a hub sends its answer to the requester;
    // a frame of one fragment arrives whole), not broadcasts or traffic between other
    // nodes, which on a busy channel never fall silent. A link that cannot tell never
    // calls it.
    virtual void on_fragment(std::function<void(std::uint32_t sender)> listener) { (void)listener; }
};

}  // namespace vesk::air_carrier
