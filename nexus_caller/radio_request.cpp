// A request on the radio and the correlation of its answer.
//
// Every request has a carrier of its own, subscribed before the frame goes out and
// unsubscribed on every way out. Every reassembled frame of the port reaches every
// pending request, so the answer is picked out by sender (never the node itself;
// only the addressee when there is one), answer type and, for area-scoped requests,
// the "area" it names. The first answer recorded stands. A hub's answer names the
// broadcast destination in the frame and the requester only at the radio level, so the
// carrier hands over only packets sent to this node or to everyone.
#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <mutex>

#include "nexus_caller/log_text.h"
#include "nexus_caller/nexus_caller.h"
#include "platform/text/number_text.h"
#include "frame_forge/node_id.h"

namespace vesk::nexus_caller {

using frame_forge::FrameForge;
using frame_forge::packet_type_name;

namespace {

// State shared by the waiting thread and the delivering thread.
struct Correlation {
    std::uint32_t own_id = 0;
    std::optional<std::uint32_t> dest_int;
    std::optional<PacketType> expected_type;
    std::optional<Payload> expected_area;       // absent: the area is not compared
    std::shared_ptr<vesk::clock::Clock> clock;  // the requesting client's
    Event event;
    std::mutex lock;  // makes "not yet answered" and "record" one step
    std::optional<RequestResult> result;
    // Monotonic time of the last fragment heard from an eligible sender (-1: none yet).
    std::atomic<double> last_fragment{-1.0};

    void on_fragment(std::uint32_t sender_id) {
        if (sender_id == own_id) return;
        if (dest_int && sender_id != *dest_int) return;
        last_fragment.store(clock->now());
    }

    void on_frame(std::uint32_t sender_id, const Bytes& resp_frame) {
        if (event.is_set()) return;
        if (sender_id == own_id) return;
        if (dest_int && sender_id != *dest_int) return;
        frame_forge::UnpackedFrame unpacked;
        try {
            unpacked = FrameForge::unpack(resp_frame);
        } catch (...) {
            return;
        }
        // Frames that crossed a broker reach every hub, whoever they are addressed to: an
        // answer to another node's request is never this request's answer.
        if (!FrameForge::is_broadcast(unpacked.dest) && unpacked.dest != own_id) return;
        if (expected_type && unpacked.packet_type != *expected_type) return;
        if (expected_area) {
            if (!unpacked.payload.is_object()) return;
            auto it = unpacked.payload.find("area");
            if (it == unpacked.payload.end() || *it != *expected_area) return;
        }
        std::lock_guard guard(lock);
        if (result) return;
        result = RequestResult{unpacked.packet_type, unpacked.sender, std::move(unpacked.payload)};
        event.set();
    }
};

// Unsubscribes the request's carrier on every way out.
struct SubscriptionGuard {
    RadioCarrier& carrier;
    ~SubscriptionGuard() {
        try {
            carrier.unsubscribe();
        } catch (const std::exception& e) {
            detail::log()->debug(detail::tr("log_hub_radio_unsubscribe_failed", {{"error", e.what()}}));
        }
    }
};

}  // namespace

double broadcast_wait_length(PacketType packet_type, double timeout) {
    if (_PROBE_RESEND_TYPES.count(packet_type) == 0) return timeout;
    const Timing t = timing();
    if (packet_type == frame_forge::SYNC_REQ && t.probe_wait == ProbeWait::longer)
        return std::max(timeout, t.probe_broadcast_timeout);
    return std::min(timeout, t.probe_broadcast_timeout);
}

std::optional<RequestResult> NexusCaller::_radio_request(PacketType packet_type, const Payload& payload_dict,
                                                         const RequestOptions& options) {
    const Bytes frame = FrameForge::pack(packet_type, node_id, payload_dict, options.dest_node_id);
    assert(_interface);
    auto corr = std::make_shared<Correlation>();
    corr->clock = clock_;
    if (options.dest_node_id) corr->dest_int = FrameForge::_normalize_node_id(*options.dest_node_id);
    corr->own_id = FrameForge::_normalize_node_id(node_id);
    if (auto it = _EXPECTED_RESPONSE_TYPE.find(packet_type); it != _EXPECTED_RESPONSE_TYPE.end()) {
        corr->expected_type = it->second;
    }
    if (_AREA_SCOPED_REQUESTS.count(packet_type) != 0 && payload_dict.is_object()) {
        if (auto it = payload_dict.find("area"); it != payload_dict.end()) corr->expected_area = *it;
    }

    std::function<bool(std::uint32_t)> presence;
    if (_is_node_present) {
        presence = [test = _is_node_present](std::uint32_t node) { return test(frame_forge::canonical_node_id(node)); };
    }

    CarrierSettings settings;
    settings.mtu = packer.mtu;
    settings.is_node_present = presence;
    settings.cancel_event = _cancel_event;
    settings.is_interface_current = _is_interface_current;
    settings.proto_via_mqtt = _proto_via_mqtt;
    settings.addressee = corr->own_id;
    settings.clock = clock_;
    // The answer proves that the request arrived: once it is in, the request is not sent again
    // however its acknowledgements went (the board may have given up waiting for one that was
    // queued behind the hub's own packets), so the hub does not answer it a second time.
    settings.answered = std::shared_ptr<Event>(corr, &corr->event);
    std::unique_ptr<RadioCarrier> radio = _interface->make_carrier(settings);

    const std::string type_name = packet_type_name(packet_type);
    const std::string dest_label =
        corr->dest_int ? frame_forge::canonical_node_id(*corr->dest_int) : std::string("^all");

    // The handler holds the correlation state, which may outlive this call on the
    // delivering thread.
    radio->subscribe([corr](std::uint32_t sender, const Bytes& f) { corr->on_frame(sender, f); });
    SubscriptionGuard guard{*radio};
    radio->on_fragment([corr](std::uint32_t sender) { corr->on_fragment(sender); });

    if (options.interactive) {
        // A dialog asks for the radio at most its own time-out and gives up when
        // another send holds it. It keeps the lock while fragments are handed to the
        // board, never across the acknowledgement waits of an addressed delivery.
        if (!_interface->acquire_send_lock(options.timeout)) {
            detail::log()->info(detail::tr("log_hub_request_busy", {{"type", type_name}}));
            return std::nullopt;
        }
        if (corr->dest_int) {
            _interface->release_send_lock();
            radio->send_frame(frame, corr->dest_int);
        } else {
            struct Release {
                RadioBoard& board;
                ~Release() { board.release_send_lock(); }
            } release{*_interface};
            radio->send_frame(frame, std::nullopt);
        }
    } else {
        radio->send_frame(frame, corr->dest_int);
    }
    detail::log()->debug(detail::tr("log_hub_request_sent", {{"type", type_name}, {"target", dest_label}}));

    bool answered = false;
    if (corr->dest_int && presence) {
        detail::log()->debug(detail::tr("log_hub_wait_presence", {{"type", type_name}, {"target", dest_label}}));
        std::optional<double> cap;
        if (options.interactive) cap = options.timeout;
        answered = _wait_for_addressed_response(corr->event, *corr->dest_int, presence, cap);
    } else {
        const bool is_probe = _PROBE_RESEND_TYPES.count(packet_type) != 0;
        const double probe_timeout = broadcast_wait_length(packet_type, options.timeout);
        detail::log()->debug(detail::tr(
            "log_hub_wait_broadcast",
            {{"type", type_name}, {"target", dest_label}, {"timeout", vesk::text::seconds_text(probe_timeout)}}));
        std::function<void()> resend;
        if (is_probe) {
            resend = [&] {
                detail::log()->debug(detail::tr("log_hub_broadcast_probe_resend", {{"type", type_name}}));
                radio->send_frame(frame, std::nullopt);
            };
        }
        if (is_probe && timing().probe_wait == ProbeWait::while_answer_arrives) {
            answered = _wait_for_probe_answer(
                corr->event, probe_timeout, std::max(probe_timeout, options.timeout),
                [corr] { return corr->last_fragment.load(); }, resend);
        } else {
            answered = _wait_for_broadcast_response(corr->event, probe_timeout, resend);
        }
    }

    if (!answered) {
        detail::log()->debug(detail::tr("log_hub_request_timeout", {{"type", type_name}, {"targets", dest_label}}));
        return std::nullopt;
    }
    RequestResult result;
    {
        std::lock_guard lock(corr->lock);
        result = *corr->result;
    }
    detail::log()->debug(detail::tr("log_hub_request_reply", {{"resp_type", packet_type_name(result.resp_type)},
                                                              {"sender", frame_forge::canonical_node_id(result.sender)},
                                                              {"target", dest_label}}));
    last_channel_ = "radio";
    return result;
}

}  // namespace vesk::nexus_caller
