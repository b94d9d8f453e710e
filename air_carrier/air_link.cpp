/*
 * Adapts an AirCarrier to the FrameLink interface: sends and frame subscriptions go straight to
 * the carrier, while a separate listener on the process bus reports each sender whose fragments
 * are arriving, before a frame is whole. The two subscriptions are independent, so unsubscribe()
 * and the destructor must end the bus one explicitly. The factory at the end is the way in from
 * outside, as the class itself is local.
 */
#include "air_carrier/air_link.h"

#include <algorithm>

#include "frame_forge/frame_forge.h"
#include "platform/bus/bus.h"
#include "platform/bus/topics.h"

namespace vesk::air_carrier {

namespace {

class AirLink final : public FrameLink {
public:
    // The addressee is copied before options is moved into the carrier; this relies on addressee_
    // being declared before carrier_.
    AirLink(InterfacePtr board, CarrierOptions options)
        : addressee_(options.addressee), carrier_(std::move(board), std::move(options)) {}
    ~AirLink() override { drop_fragment_listener(); }

    void subscribe(FrameHandler handler) override {
        // Two parameters: the carrier leaves out the MQTT flag.
        carrier_.subscribe(
            [h = std::move(handler)](std::uint32_t sender, const air_carrier::Bytes& frame) { h(sender, frame); });
    }
    void subscribe_roads(RoadFrameHandler handler) override {
        carrier_.subscribe([h = std::move(handler)](std::uint32_t sender, const air_carrier::Bytes& frame,
                                                    bool via_mqtt, std::optional<std::uint16_t> transport_id) {
            h(sender, frame, via_mqtt, transport_id);
        });
    }
    void unsubscribe() override {
        drop_fragment_listener();
        carrier_.unsubscribe();
    }
    bool send_frame(const Bytes& frame, std::optional<std::uint32_t> dest) override {
        return carrier_.send_frame(frame, dest);
    }
    // The timeout becomes a deadline on the carrier's own clock. A negative timeout counts as 0,
    // so the deadline is already reached and send_frame reports the frame as too late.
    bool send_frame_within(const Bytes& frame, std::optional<std::uint32_t> dest, double timeout,
                           SendReport* report) override {
        return carrier_.send_frame(frame, dest, false, carrier_.now() + std::max(0.0, timeout), report);
    }
    bool broker_leg_up() const override { return mqtt_leg_connected(); }
    bool send_frame_to_broker(const Bytes& frame) override { return carrier_.send_frame_to_broker(frame); }
    // The label and kind serve the carrier's log lines; the answer depends on the board's air.
    bool holds_back(const std::string& kind) const override {
        return carrier_.defers_frames_that_can_wait(BROADCAST_DEST, kind);
    }
    // Replaces any earlier listener; an empty function just removes it. The bus callback holds
    // copies, not this object.
    void on_fragment(std::function<void(std::uint32_t sender)> listener) override {
        drop_fragment_listener();
        if (!listener) return;
        auto on_packet = [l = std::move(listener), addressee = addressee_](const bus::Kwargs& kw) {
            const auto* packet = kw.get_if<nlohmann::ordered_json>("packet");
            if (packet == nullptr) return;
            const auto p = read_packet(*packet);
            // With an addressee, only a frame of several fragments sent to it by number can
            // be its answer still arriving: a frame of one fragment arrives whole, and
            // broadcasts and other nodes' traffic are no answer to it.
            if (addressee && ((p.to && *p.to != *addressee) || frame_forge::FrameForge::fragment_total(p.payload) < 2))
                return;
            if (p.from && !p.payload.empty()) l(*p.from);
        };
        fragment_listener_ = bus::Bus::global().subscribe(vesk::bus::topics::kReceivePrivateApp, std::move(on_packet));
    }

private:
    // Id 0 means no listener, so repeated calls do no harm.
    void drop_fragment_listener() {
        if (fragment_listener_ == 0) return;
        bus::Bus::global().unsubscribe(vesk::bus::topics::kReceivePrivateApp, fragment_listener_);
        fragment_listener_ = 0;
    }

    const std::optional<std::uint32_t> addressee_;
    AirCarrier carrier_;
    bus::ListenerId fragment_listener_ = 0;
};

}  // namespace

std::unique_ptr<FrameLink> make_air_link(InterfacePtr board, CarrierOptions options) {
    return std::make_unique<AirLink>(std::move(board), std::move(options));
}

}  // namespace vesk::air_carrier
