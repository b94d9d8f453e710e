// A request on the radio and the correlation of its answer.
//
// Every request has a carrier of its own, subscribed before the frame goes out and
// unsubscribed on every way out. Every reassembled frame of the port reaches every
// pending request, so the answer is picked out by sender (never the node itself;
// only the addressee when there is one), answer type and, for area-scoped requests,
// the "area" it names; an acknowledgement that names a message is the answer only to the
// push of that message (one sent twice is acknowledged twice, and the second one may
// arrive while the next push waits). An answer heard twice (over the air and over the broker) is
// taken once: a copy that a request on the same board took already is no other request's answer
// (RadioBoard::answers_taken). The first answer recorded stands. A hub's answer names the
// broadcast destination in the frame and the requester only at the radio level, so the
// carrier hands over only packets sent to this node or to everyone.
#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <mutex>

#include "air_carrier/air_carrier.h"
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
    std::optional<Payload> expected_area;  // absent: the area is not compared
    // The id of the pushed message (ECHO_MSG), absent for any other request: an ACK naming a
    // message answers only the push of that message. An ACK that names none still answers,
    // as a hub that does not name the message acknowledges.
    std::optional<Payload> pushed_msg_id;
    std::shared_ptr<vesk::clock::Clock> clock;  // the requesting client's
    // The answers taken on this board (RadioBoard::answers_taken); null: none are compared.
    std::shared_ptr<air_carrier::HeardOnce> taken;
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

    void on_frame(std::uint32_t sender_id, const Bytes& resp_frame, bool via_broker,
                  std::optional<std::uint16_t> transport_id) {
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
        if (unpacked.packet_type == frame_forge::ACK && !acknowledges_own_push(unpacked.payload)) {
            detail::log()->debug(
                detail::tr("log_hub_ack_of_another_push", {{"sender", frame_forge::canonical_node_id(sender_id)},
                                                           {"msg_id", unpacked.payload["msg_id"].dump()}}));
            return;
        }
        std::lock_guard guard(lock);
        if (result) return;
        if (taken && transport_id &&
            !taken->first_copy(sender_id, *transport_id, resp_frame, via_broker, clock->now())) {
            detail::log()->debug(
                detail::tr("log_hub_answer_repeat", {{"sender", frame_forge::canonical_node_id(sender_id)},
                                                     {"type", packet_type_name(unpacked.packet_type)}}));
            return;
        }
        result = RequestResult{unpacked.packet_type, unpacked.sender, std::move(unpacked.payload)};
        event.set();
    }

    bool acknowledges_own_push(const Payload& ack) const {
        if (!ack.is_object()) return true;
        const auto it = ack.find("msg_id");
        if (it == ack.end()) return true;
        return pushed_msg_id && *it == *pushed_msg_id;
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

double broadcast_wait_length(PacketType packet_type, double timeout, const Timing& t) {
    if (_PROBE_RESEND_TYPES.count(packet_type) == 0) return timeout;
    if (packet_type == frame_forge::SYNC_REQ && t.probe_wait == ProbeWait::longer)
        return std::max(timeout, t.probe_broadcast_timeout);
    return std::min(timeout, t.probe_broadcast_timeout);
}

// The state of one radio request, shared by its steps.
struct NexusCaller::RadioExchange {
    Bytes frame;
    // Held by the carrier's handlers too: it may outlive the request on the delivering thread.
    std::shared_ptr<Correlation> corr;
    std::function<bool(std::uint32_t)> presence;  // by node number; empty without a presence test
    std::string type_name;
    std::string dest_label;  // the addressee, or "^all"
    std::unique_ptr<RadioCarrier> radio;
};

namespace {

// What the answer to this request must be: from whom (never this node; only the
// addressee when there is one), of which type and naming which area.
std::shared_ptr<Correlation> correlation_for(PacketType packet_type, const Payload& payload_dict,
                                             const RequestOptions& options, const RequestContext& ctx) {
    auto corr = std::make_shared<Correlation>();
    corr->clock = ctx.clock;
    corr->taken = ctx.interface->answers_taken();
    if (options.dest_node_id) corr->dest_int = FrameForge::_normalize_node_id(*options.dest_node_id);
    corr->own_id = FrameForge::_normalize_node_id(ctx.node_id);
    if (auto it = _EXPECTED_RESPONSE_TYPE.find(packet_type); it != _EXPECTED_RESPONSE_TYPE.end()) {
        corr->expected_type = it->second;
    }
    if (_AREA_SCOPED_REQUESTS.count(packet_type) != 0 && payload_dict.is_object()) {
        if (auto it = payload_dict.find("area"); it != payload_dict.end()) corr->expected_area = *it;
    }
    if (packet_type == frame_forge::ECHO_MSG && payload_dict.is_object()) {
        if (auto it = payload_dict.find("msg_id"); it != payload_dict.end()) corr->pushed_msg_id = *it;
    }
    return corr;
}

// The context's presence test by node number; empty without one.
std::function<bool(std::uint32_t)> presence_by_number(const NodeTest& is_node_present) {
    if (!is_node_present) return {};
    return [test = is_node_present](std::uint32_t node) { return test(frame_forge::canonical_node_id(node)); };
}

// The options of the request's own carrier.
CarrierSettings carrier_settings(const RequestContext& ctx, int mtu, const std::shared_ptr<Correlation>& corr,
                                 const std::function<bool(std::uint32_t)>& presence) {
    CarrierSettings settings;
    settings.mtu = mtu;
    settings.is_node_present = presence;
    settings.cancel_event = ctx.cancel_event;
    settings.is_interface_current = ctx.is_interface_current;
    settings.proto_via_mqtt = ctx.proto_via_mqtt;
    settings.addressee = corr->own_id;
    settings.clock = ctx.clock;
    // The answer proves that the request arrived: once it is in, the request is not sent again
    // however its acknowledgements went (the board may have given up waiting for one that was
    // queued behind the hub's own packets), so the hub does not answer it a second time.
    settings.settled_event = std::shared_ptr<Event>(corr, &corr->event);
    return settings;
}

}  // namespace

std::optional<RequestResult> NexusCaller::_radio_request(PacketType packet_type, const Payload& payload_dict,
                                                         const RequestOptions& options) {
    RadioExchange x;
    x.frame = FrameForge::pack(packet_type, ctx_.node_id, payload_dict, options.dest_node_id);
    assert(ctx_.interface);
    // A push larger than a radio message frame is never sent by radio: no hub takes in what it
    // could not give back by radio, and the air it would spend is lost.
    if (packet_type == frame_forge::ECHO_MSG && x.frame.size() > frame_forge::radio_message_max_bytes(packer.mtu)) {
        std::string msg_id = "-";
        if (payload_dict.is_object()) {
            if (auto it = payload_dict.find("msg_id"); it != payload_dict.end() && it->is_string())
                msg_id = it->get<std::string>();
        }
        logging::log_repeated(detail::log(), spdlog::level::warn, "log_hub_push_too_large_for_radio",
                              {{"msg_id", msg_id}, {"size", std::to_string(x.frame.size())}});
        return std::nullopt;
    }
    x.corr = correlation_for(packet_type, payload_dict, options, ctx_);
    x.presence = presence_by_number(ctx_.is_node_present);
    x.radio = ctx_.interface->make_carrier(carrier_settings(ctx_, packer.mtu, x.corr, x.presence));
    x.type_name = packet_type_name(packet_type);
    x.dest_label = x.corr->dest_int ? frame_forge::canonical_node_id(*x.corr->dest_int) : std::string("^all");

    // The handlers hold the correlation state, not the exchange.
    x.radio->subscribe_roads([corr = x.corr](std::uint32_t sender, const Bytes& f, bool via_broker,
                                             std::optional<std::uint16_t> transport_id) {
        corr->on_frame(sender, f, via_broker, transport_id);
    });
    SubscriptionGuard guard{*x.radio};
    x.radio->on_fragment([corr = x.corr](std::uint32_t sender) { corr->on_fragment(sender); });

    if (!_radio_send(x, options)) return std::nullopt;
    detail::log()->debug(detail::tr("log_hub_request_sent", {{"type", x.type_name}, {"target", x.dest_label}}));

    if (!_radio_await_answer(x, packet_type, options)) {
        detail::log()->debug(detail::tr("log_hub_request_timeout", {{"type", x.type_name}, {"targets", x.dest_label}}));
        return std::nullopt;
    }
    RequestResult result;
    {
        std::lock_guard lock(x.corr->lock);
        result = *x.corr->result;
    }
    detail::log()->debug(detail::tr("log_hub_request_reply", {{"resp_type", packet_type_name(result.resp_type)},
                                                              {"sender", frame_forge::canonical_node_id(result.sender)},
                                                              {"target", x.dest_label}}));
    last_channel_ = "radio";
    return result;
}

namespace {

// Sends the request within the request's time-out. Only a send that ran out of time ends the
// exchange: any other outcome leaves the wait for the answer to say (an answer also proves a
// delivery whose acknowledgements were lost).
bool send_in_time(RadioCarrier& radio, const Bytes& frame, std::optional<std::uint32_t> dest,
                  const std::string& type_name, const std::string& dest_label, double timeout) {
    air_carrier::SendReport report;
    (void)radio.send_frame_within(frame, dest, timeout, &report);
    if (report.too_late)
        detail::log()->info(detail::tr("log_hub_request_radio_resting", {{"type", type_name}, {"target", dest_label}}));
    return !report.too_late;
}

}  // namespace

bool NexusCaller::_radio_send(RadioExchange& x, const RequestOptions& options) {
    if (!options.interactive) {
        // A background poll's broadcast probe can wait: while the radio rests at its duty
        // cycle, or nears it, it is left out, so that the air left goes to answers and pushes.
        if (!x.corr->dest_int && x.radio->holds_back(x.type_name)) return false;
        return send_in_time(*x.radio, x.frame, x.corr->dest_int, x.type_name, x.dest_label, options.timeout);
    }
    // A dialog asks for the radio at most its own time-out and gives up when another
    // send holds it. It keeps the lock while fragments are handed to the board, never
    // across the acknowledgement waits of an addressed delivery.
    if (!ctx_.interface->acquire_send_lock(options.timeout)) {
        detail::log()->info(detail::tr("log_hub_request_busy", {{"type", x.type_name}}));
        return false;
    }
    // The send itself never outlasts the dialog's time-out either: a radio resting at its duty
    // cycle past it ends the request at once (the poll says that the radio rests).
    if (x.corr->dest_int) {
        ctx_.interface->release_send_lock();
        return send_in_time(*x.radio, x.frame, x.corr->dest_int, x.type_name, x.dest_label, options.timeout);
    }
    struct Release {
        RadioBoard& board;
        ~Release() { board.release_send_lock(); }
    } release{*ctx_.interface};
    return send_in_time(*x.radio, x.frame, x.corr->dest_int, x.type_name, x.dest_label, options.timeout);
}

bool NexusCaller::_radio_await_answer(RadioExchange& x, PacketType packet_type, const RequestOptions& options) {
    const Event& answered = x.corr->event;
    if (x.corr->dest_int && x.presence) {
        detail::log()->debug(detail::tr("log_hub_wait_presence", {{"type", x.type_name}, {"target", x.dest_label}}));
        std::optional<double> cap;
        if (options.interactive) cap = options.timeout;
        return _wait_for_addressed_response(answered, *x.corr->dest_int, x.presence, cap);
    }
    const bool is_probe = _PROBE_RESEND_TYPES.count(packet_type) != 0;
    const double probe_timeout = broadcast_wait_length(packet_type, options.timeout, ctx_.timing);
    detail::log()->debug(detail::tr(
        "log_hub_wait_broadcast",
        {{"type", x.type_name}, {"target", x.dest_label}, {"timeout", vesk::text::seconds_text(probe_timeout)}}));
    std::function<void()> resend;
    if (is_probe) {
        // A resend never waits out a rest of the radio past the probe's own wait either.
        resend = [&x, probe_timeout] {
            detail::log()->debug(detail::tr("log_hub_broadcast_probe_resend", {{"type", x.type_name}}));
            (void)x.radio->send_frame_within(x.frame, std::nullopt, probe_timeout);
        };
    }
    if (is_probe && ctx_.timing.probe_wait == ProbeWait::while_answer_arrives) {
        return _wait_for_probe_answer(
            answered, probe_timeout, std::max(probe_timeout, options.timeout),
            [corr = x.corr] { return corr->last_fragment.load(); }, resend);
    }
    return _wait_for_broadcast_response(answered, probe_timeout, resend);
}

}  // namespace vesk::nexus_caller
