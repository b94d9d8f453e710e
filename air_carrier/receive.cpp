// Receive path: per-sender reassembly, frame handlers, injection of frames from MQTT.
#include <cassert>

#include "air_carrier/air_carrier.h"
#include "air_carrier/library_calls.h"
#include "air_carrier/receive_side.h"
#include "core/logging.h"
#include "frame_forge/frame_forge.h"
#include "platform/bus/bus.h"
#include "platform/bus/topics.h"
#include "platform/text/truth.h"

namespace vesk::air_carrier {

AirCarrier::ReceiveSide::~ReceiveSide() = default;

namespace {

// Whether the calling thread runs an injected delivery (it holds _receive_dispatch_lock),
// for the lock-order checks of debug builds.
thread_local bool t_in_injected_delivery = false;

// The transport id of the frame whose handler runs on this thread (DeliveryScope).
thread_local std::optional<std::uint16_t> t_delivered_transport_id;

// Registration on the receive topic takes _receive_dispatch_lock: never from inside an
// injected delivery, never while holding _send_lock (the lock order of air_carrier.h).
void assert_may_register() {
    assert(!t_in_injected_delivery && "a frame handler of an injected delivery may not (un)subscribe");
    assert(!_send_lock.held_by_this_thread() && "code holding the radio send lock may not (un)subscribe");
}

// A node number of the packet map (its low 32 bits, signed or not), or nothing.
std::optional<std::uint32_t> node_number(const nlohmann::ordered_json& packet, const char* key) {
    auto it = packet.find(key);
    if (it == packet.end()) return std::nullopt;
    if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
    if (it->is_number_integer()) return static_cast<std::uint32_t>(it->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

ReceivedPacket read_packet(const nlohmann::ordered_json& packet) {
    ReceivedPacket out;
    if (!packet.is_object()) return out;
    out.from = node_number(packet, "from");
    out.to = node_number(packet, "to");
    if (auto d = packet.find("decoded"); d != packet.end() && d->is_object()) {
        if (auto p = d->find("payload"); p != d->end()) out.payload = detail::json_bytes(*p);
    }
    if (auto m = packet.find("viaMqtt"); m != packet.end()) out.via_mqtt = vesk::text::truth(*m);
    return out;
}

bool sent_to(const ReceivedPacket& packet, std::uint32_t node) {
    return !packet.to || *packet.to == node || *packet.to == 0 || frame_forge::is_broadcast(*packet.to);
}

void AirCarrier::ReceiveSide::on_packet(const ReceivedPacket& packet) {
    if (!packet.from.has_value() || packet.payload.empty()) return;
    if (addressee && !sent_to(packet, *addressee)) return;
    const std::uint32_t sender = *packet.from;
    auto log = detail::logger();
    log->debug(detail::tr("log_radio_fragment_received",
                          {{"sender", node_label(sender)}, {"size", std::to_string(packet.payload.size())}}));

    std::optional<Bytes> frame;
    {
        std::lock_guard lock(recv_mutex);
        frame = detail::assemble(codec_for(sender), packet.payload);
    }
    if (!frame) return;

    // The label needs the frame unpacked: only when the line is written, and
    // then the handler's own unpack on this thread takes that result over.
    frame_forge::UnpackScope once(frame_forge::ByteView(frame->data(), frame->size()));
    if (log->should_log(spdlog::level::info)) {
        log->info(detail::tr("log_radio_frame_received", {{"sender", node_label(sender)},
                                                          {"size", std::to_string(frame->size())},
                                                          {"via_mqtt", packet.via_mqtt ? "True" : "False"},
                                                          {"kind", detail::describe_unpacked(once.unpacked())}}));
    }
    std::shared_ptr<const Handler> h;
    {
        std::lock_guard lock(handler_mutex);
        h = handler;
    }
    if (!h) return;
    // The completing fragment's header names the frame's transport id.
    const DeliveryScope delivery(packet.payload.size() >= 2 ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(
                                                                  packet.payload[0] << 8 | packet.payload[1]))
                                                            : std::nullopt);
    try {
        if (h->three) {
            h->three(sender, *frame, packet.via_mqtt);
        } else if (h->two) {
            h->two(sender, *frame);
        }
    } catch (const std::exception& e) {
        // A handler that cannot take a frame refuses it. Anyone on the channel (or on the
        // broker) can send such frames at will: counted past a few lines, never passed on.
        logging::log_repeated(log, spdlog::level::warn, "log_radio_frame_refused",
                              {{"sender", node_label(sender)}, {"error", e.what()}});
    }
}

frame_forge::FrameForge& AirCarrier::ReceiveSide::codec_for(std::uint32_t sender) {
    auto it = packers.find(sender);
    if (it == packers.end()) {
        if (packers.size() >= MAX_RECEIVE_CODECS) {
            // Evict the sender heard least recently, preferring one with no partial frame.
            auto victim = packers.end();
            bool victim_idle = false;
            for (auto p = packers.begin(); p != packers.end(); ++p) {
                const bool idle = detail::partial_frames(*p->second.forge) == 0;
                if (victim == packers.end() || (idle && !victim_idle) ||
                    (idle == victim_idle && p->second.last_heard < victim->second.last_heard)) {
                    victim = p;
                    victim_idle = idle;
                }
            }
            packers.erase(victim);
        }
        it = packers.emplace(sender, Codec{detail::make_codec(mtu), 0}).first;
    }
    it->second.last_heard = ++heard;
    assert(packers.size() <= MAX_RECEIVE_CODECS);
    return *it->second.forge;
}

std::optional<std::uint16_t> delivered_transport_id() { return t_delivered_transport_id; }

DeliveryScope::DeliveryScope(std::optional<std::uint16_t> transport_id) : saved_(t_delivered_transport_id) {
    t_delivered_transport_id = transport_id;
}

DeliveryScope::~DeliveryScope() { t_delivered_transport_id = saved_; }

void AirCarrier::_on_receive(const ReceivedPacket& packet) { rx_->on_packet(packet); }

bool AirCarrier::wants_via_mqtt() const {
    std::lock_guard lock(rx_->handler_mutex);
    return rx_->handler && static_cast<bool>(rx_->handler->three);
}

std::size_t AirCarrier::receive_codec_count() const {
    std::lock_guard lock(rx_->recv_mutex);
    return rx_->packers.size();
}

void AirCarrier::subscribe_impl(FrameHandler2 two, FrameHandler3 three) {
    std::shared_ptr<const ReceiveSide::Handler> h;
    if (two || three)
        h = std::make_shared<const ReceiveSide::Handler>(ReceiveSide::Handler{std::move(two), std::move(three)});
    {
        std::lock_guard lock(rx_->handler_mutex);
        rx_->handler = std::move(h);
    }
    if (subscribed_.load()) return;
    assert_may_register();
    std::uint64_t id = 0;
    {
        std::lock_guard lock(_receive_dispatch_lock);
        id = detail::bus_subscribe([rx = rx_](const bus::Kwargs& kw) {
            const auto* packet = kw.get_if<nlohmann::ordered_json>("packet");
            if (packet == nullptr) return;
            rx->on_packet(read_packet(*packet));
        });
    }
    listener_id_ = id;
    subscribed_.store(true);
}

void AirCarrier::unsubscribe() {
    if (!subscribed_.load()) return;
    assert_may_register();
    {
        std::lock_guard lock(_receive_dispatch_lock);
        detail::bus_unsubscribe(listener_id_);
    }
    subscribed_.store(false);
}

void dispatch_received_frame(const nlohmann::ordered_json& packet, const InterfacePtr& interface) {
    bus::Kwargs kw;
    kw.set("packet", packet);
    kw.set("interface", interface);
    assert(!_send_lock.held_by_this_thread() && "code holding the radio send lock may not inject a frame");
    assert(!t_in_injected_delivery && "an injected delivery may not inject another frame");
    std::lock_guard lock(_receive_dispatch_lock);
    struct Inside {
        Inside() { t_in_injected_delivery = true; }
        ~Inside() { t_in_injected_delivery = false; }
    } inside;
    bus::Bus::global().publish_checked(bus::topics::kReceivePrivateApp, kw);
}

namespace detail {

std::uint64_t bus_subscribe(std::function<void(const bus::Kwargs&)> listener) {
    return bus::Bus::global().subscribe(bus::topics::kReceivePrivateApp, std::move(listener));
}

void bus_unsubscribe(std::uint64_t id) { bus::Bus::global().unsubscribe(bus::topics::kReceivePrivateApp, id); }

}  // namespace detail

}  // namespace vesk::air_carrier
