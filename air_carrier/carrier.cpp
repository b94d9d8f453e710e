// The carrier instance: construction, frame label, own-channel lookup and the frame send entry.
#include <algorithm>

#include "air_carrier/air_carrier.h"
#include "air_carrier/air_budget.h"
#include "frame_forge/constants.h"
#include "air_carrier/library_calls.h"
#include "air_carrier/process_state.h"
#include "air_carrier/receive_side.h"
#include "frame_forge/node_id.h"
#include "platform/bus/bus.h"
#include "platform/bus/topics.h"

namespace vesk::air_carrier {

namespace {
// The TTL byte of a frame's header (frame_forge.h).
constexpr std::size_t FRAME_TTL_OFFSET = 12;
}  // namespace

std::string node_label(std::uint32_t node) { return frame_forge::canonical_node_id(node); }

// Both parameters are moved from early in the list, so later initialisers read the members
// interface, mtu and options_ instead.
AirCarrier::AirCarrier(InterfacePtr iface, CarrierOptions options)
    : interface(std::move(iface)),
      mtu(options.mtu),
      options_(std::move(options)),
      send_packer_(detail::make_codec(mtu, detail::shared_transport_counter(interface))),
      rx_(std::make_shared<ReceiveSide>(mtu, options_.addressee,
                                        options_.clock ? options_.clock : vesk::clock::system_clock())) {
    // From here on options_.clock is set, and the send and rest code uses it without a check. The
    // receive side was built earlier and therefore makes the same fallback for itself.
    if (!options_.clock) options_.clock = vesk::clock::system_clock();
    detail::listen_for_board_notices();
}

AirCarrier::AirCarrier(InterfacePtr iface, int mtu_) : AirCarrier(std::move(iface), CarrierOptions{.mtu = mtu_}) {}

AirCarrier::~AirCarrier() {
    // No _receive_dispatch_lock here: a carrier may be dropped by a handler running inside an
    // injected delivery. The bus starts no new call of the listener once this returns, and
    // a call still running holds the receive side itself.
    if (subscribed_.exchange(false)) detail::bus_unsubscribe(listener_id_);
}

std::uint16_t AirCarrier::last_transport_id() const { return send_packer_->transport_id_counter()->last(); }

std::string AirCarrier::_describe_frame(const Bytes& frame) { return detail::describe_frame(frame); }

// A channel is ours when both name and key match; one with the same name and another key is passed
// over. No board, an unreadable channel list and no match all give nullopt.
std::optional<int> AirCarrier::_vesk_channel_index() const {
    if (!interface) return std::nullopt;
    std::vector<meshtastic::Channel> channels;
    try {
        auto list = interface->localNode().channels();
        if (list) channels = std::move(*list);
    } catch (...) {
        return std::nullopt;
    }
    const std::string_view own_name = detail::own_channel_name();
    const Bytes own_psk = detail::own_channel_psk();
    for (const auto& ch : channels) {
        const auto& settings = ch.settings();
        if (settings.name() != own_name) continue;
        const std::string& psk = settings.psk();
        // The sizes are compared first because this form of std::equal does not know where the
        // second range ends. The cast matters where char is signed: byte 0xD4 would read as -44
        // and never equal 212.
        if (psk.size() == own_psk.size() &&
            std::equal(psk.begin(), psk.end(), own_psk.begin(),
                       [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
            return ch.index();
    }
    return std::nullopt;
}

// Sends one frame as fragments, directed with retries or broadcast once. False covers a deferred,
// late, cancelled or failed send; the report tells a deferral or a missed deadline from the rest.
// The checks that need no air come first, so a refused frame leaves no fragments behind.
bool AirCarrier::send_frame(const Bytes& frame, std::optional<std::uint32_t> dest_node_id, bool can_wait,
                            std::optional<double> deadline, SendReport* report) {
    auto log = detail::logger();
    // Makes the deadline and report reachable from deeper calls: wait_out_rest reads the deadline
    // through current_send(). It must exist before the first mark_too_late().
    const detail::SendScope scope(deadline, report);
    // Drawn once, since all fragments of a frame share the id. A frame then deferred or found late
    // has used its id up.
    const std::uint16_t msg_id = send_packer_->next_transport_id();
    const bool broadcast = !dest_node_id.has_value();
    const std::string label = broadcast ? std::string(BROADCAST_DEST) : node_label(*dest_node_id);

    const std::vector<Bytes> frags = detail::fragment(*send_packer_, msg_id, frame);
    const std::string kind = _describe_frame(frame);
    // A presence beacon waits after a probe, before a timed poll (air_budget.h).
    const bool beacon =
        frame.size() > 2 && (frame[2] == frame_forge::HUB_STATUS || frame[2] == frame_forge::CLIENT_HELLO);
    // Tested only for frames whose caller allows waiting; others go on and may wait out a rest
    // instead.
    if (can_wait && defers_frames_that_can_wait(label, kind, beacon ? AirUse::beacon : AirUse::broadcast_probe)) {
        if (report != nullptr) report->deferred = true;
        return false;
    }
    // A deadline equal to now is already late.
    if (deadline && options_.clock->now() >= *deadline) {
        log->info(detail::tr("log_radio_send_too_late", {{"dest", label}, {"kind", kind}}));
        detail::mark_too_late();
        return false;
    }
    const std::shared_ptr<const nlohmann::ordered_json> cfg = settings_.snapshot();

    std::optional<bool> dest_via_mqtt;
    if (!broadcast && options_.proto_via_mqtt) dest_via_mqtt = options_.proto_via_mqtt(label);
    const Pacing pacing = _resolve_pacing(*cfg, dest_via_mqtt);
    // Distrust needs a definite "not via MQTT": an unknown answer and a yes both leave the MQTT
    // ack trusted.
    const bool trust_mqtt_ack = !(dest_via_mqtt.has_value() && !*dest_via_mqtt);

    if (!broadcast) {
        if (!_send_with_retry(frags, *dest_node_id, label, *dest_node_id, kind, pacing.mode, pacing.window_enabled,
                              trust_mqtt_ack)) {
            return false;
        }
    } else {
        // A frame with no TTL left is for the neighbours alone: no board relays it.
        const bool neighbours_only =
            frame.size() > FRAME_TTL_OFFSET && frame[0] == 0x54 && frame[1] == 0x56 && frame[FRAME_TTL_OFFSET] == 0;
        // wait_out_rest takes this by reference and subtracts the time it waits.
        double rest_budget = options_.timing.duty_cycle_wait_max;
        // The rest is waited out before _send_lock is taken, so a long rest does not block other
        // senders at the lock.
        if (!wait_out_rest(label, kind, rest_budget, nullptr)) return false;
        // Held across the whole loop, so that no other sender using this lock gets its fragments
        // in between.
        std::lock_guard lock(_send_lock);
        const std::string total = std::to_string(frags.size());
        for (std::size_t i = 0; i < frags.size(); ++i) {
            // Only a routing error answers a broadcast; one at the duty cycle rests the board
            // (the fragment is lost with its frame: broadcasts are beacons and probes that
            // their senders send again).
            SendDataArgs extra;
            extra.onResponse = duty_cycle_refusal_listener();
            // The test above needs at least 13 bytes, as the TTL is read at offset 12; a shorter
            // frame keeps the default hop limit.
            if (neighbours_only) extra.hopLimit = 0;
            // One failed fragment ends the frame, because the receiver could not complete it.
            // Fragments already handed over are not recalled.
            if (!_safe_send_data(frags[i], Destination{std::string(BROADCAST_DEST)}, false, nullptr, std::move(extra)))
                return false;
            log->debug(detail::tr("log_radio_fragment_sent",
                                  {{"index", std::to_string(i + 1)}, {"total", total}, {"dest", BROADCAST_DEST}}));
        }
    }
    log->info(detail::tr("log_radio_frame_sent", {{"dest", label},
                                                  {"size", std::to_string(frame.size())},
                                                  {"frags", std::to_string(frags.size())},
                                                  {"kind", kind}}));
    // For a broadcast this means that every fragment was handed over, not that anyone received it.
    return true;
}

// Publishes the fragments on the bus instead of handing them to the board, so no rest, deadline or
// send lock applies. With the MQTT leg down it returns before drawing a transport id.
bool AirCarrier::send_frame_to_broker(const Bytes& frame) {
    if (!mqtt_leg_connected()) return false;
    const std::uint16_t msg_id = send_packer_->next_transport_id();
    const std::vector<Bytes> frags = detail::fragment(*send_packer_, msg_id, frame);
    for (const auto& frag : frags) {
        bus::Kwargs kw;
        kw.set("frag", bus::Bytes(frag.begin(), frag.end()));
        // An empty optional marks a broadcast. The value is stored with its full type because
        // readers fetch bus values by type.
        kw.set("dest", std::optional<std::uint32_t>{});
        bus::Bus::global().publish_checked(bus::topics::kFrameOutgoing, kw);
    }
    detail::logger()->info(detail::tr("log_radio_frame_sent_broker", {{"size", std::to_string(frame.size())},
                                                                      {"frags", std::to_string(frags.size())},
                                                                      {"kind", _describe_frame(frame)}}));
    return true;
}

}  // namespace vesk::air_carrier
