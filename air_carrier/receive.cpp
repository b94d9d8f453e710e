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

void AirCarrier::ReceiveSide::on_packet(const ReceivedPacket& packet, bool injected) {
    if (!packet.from.has_value() || packet.payload.empty()) return;
    if (addressee && !sent_to(packet, *addressee)) return;
    const std::uint32_t sender = *packet.from;
    const Road road = injected || packet.via_mqtt ? Road::broker : Road::air;
    auto log = detail::logger();
    log->debug(detail::tr("log_radio_fragment_received",
                          {{"sender", node_label(sender)}, {"size", std::to_string(packet.payload.size())}}));

    std::optional<Bytes> frame;
    {
        std::lock_guard lock(recv_mutex);
        frame = detail::assemble(*codec_for(road, sender).forge, packet.payload);
        account(road, sender);
    }
    if (!frame) return;

    // The label needs the frame unpacked: only when the line is written, and
    // then the handler's own unpack on this thread takes that result over.
    frame_forge::UnpackScope once(frame_forge::ByteView(frame->data(), frame->size()));
    const bool via_broker = road == Road::broker;
    if (log->should_log(spdlog::level::info)) {
        log->info(detail::tr("log_radio_frame_received", {{"sender", node_label(sender)},
                                                          {"size", std::to_string(frame->size())},
                                                          {"via_mqtt", via_broker ? "True" : "False"},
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
            h->three(sender, *frame, via_broker);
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

bool AirCarrier::ReceiveSide::evict_one(RoadTable& table, std::optional<std::uint32_t> keep) {
    // Least progress first, then heard least recently. A sender silent for longer than a
    // partial frame lives has no progress left (its frames have expired, or go at its next
    // fragment).
    const double now = clock->now();
    const auto progress = [&](const Codec& c) {
        return now - c.heard_at > static_cast<double>(REASSEMBLY_TIMEOUT) ? std::size_t{0} : c.progress;
    };
    auto victim = table.packers.end();
    std::size_t victim_progress = 0;
    for (auto p = table.packers.begin(); p != table.packers.end(); ++p) {
        if (keep && p->first == *keep) continue;
        const std::size_t prog = progress(p->second);
        if (victim == table.packers.end() || prog < victim_progress ||
            (prog == victim_progress && p->second.last_heard < victim->second.last_heard)) {
            victim = p;
            victim_progress = prog;
        }
    }
    if (victim == table.packers.end()) return false;
    assert(table.charged >= victim->second.charged);
    table.charged -= victim->second.charged;
    table.packers.erase(victim);
    return true;
}

std::optional<std::uint16_t> delivered_transport_id() { return t_delivered_transport_id; }

DeliveryScope::DeliveryScope(std::optional<std::uint16_t> transport_id) : saved_(t_delivered_transport_id) {
    t_delivered_transport_id = transport_id;
}

DeliveryScope::~DeliveryScope() { t_delivered_transport_id = saved_; }

AirCarrier::ReceiveSide::Codec& AirCarrier::ReceiveSide::codec_for(Road road, std::uint32_t sender) {
    RoadTable& table = roads[static_cast<std::size_t>(road)];
    auto it = table.packers.find(sender);
    if (it == table.packers.end()) {
        while (table.packers.size() >= MAX_RECEIVE_CODECS && evict_one(table, std::nullopt)) {}
        it = table.packers.emplace(sender, Codec{detail::make_receive_codec(mtu, road, clock)}).first;
    }
    it->second.last_heard = ++heard;
    it->second.heard_at = clock->now();
    assert(table.packers.size() <= MAX_RECEIVE_CODECS);
    return it->second;
}

void AirCarrier::ReceiveSide::account(Road road, std::uint32_t sender) {
    RoadTable& table = roads[static_cast<std::size_t>(road)];
    auto it = table.packers.find(sender);
    assert(it != table.packers.end());
    const auto figures = detail::partial_figures(*it->second.forge);
    assert(table.charged >= it->second.charged);
    table.charged = table.charged - it->second.charged + figures.charged;
    it->second.charged = figures.charged;
    it->second.progress = figures.most_fragments;
    if (table.charged <= MAX_RECEIVE_ROAD_BYTES) return;
    // Over the bound by the figures kept: count again (the budget may have dropped frames
    // of other senders meanwhile), then drop senders until it holds.
    table.charged = 0;
    for (auto& [node, codec] : table.packers) {
        const auto f = detail::partial_figures(*codec.forge);
        codec.charged = f.charged;
        codec.progress = f.most_fragments;
        table.charged += f.charged;
    }
    while (table.charged > MAX_RECEIVE_ROAD_BYTES && evict_one(table, sender)) {}
}

void AirCarrier::_on_receive(const ReceivedPacket& packet) { rx_->on_packet(packet, t_in_injected_delivery); }

bool AirCarrier::wants_via_mqtt() const {
    std::lock_guard lock(rx_->handler_mutex);
    return rx_->handler && static_cast<bool>(rx_->handler->three);
}

std::size_t AirCarrier::receive_codec_count() const {
    return receive_codec_count(Road::air) + receive_codec_count(Road::broker);
}

std::size_t AirCarrier::receive_codec_count(Road road) const {
    std::lock_guard lock(rx_->recv_mutex);
    return rx_->roads[static_cast<std::size_t>(road)].packers.size();
}

std::size_t AirCarrier::receive_road_bytes(Road road) const {
    std::lock_guard lock(rx_->recv_mutex);
    std::size_t n = 0;
    for (const auto& [node, codec] : rx_->roads[static_cast<std::size_t>(road)].packers)
        n += detail::partial_figures(*codec.forge).charged;
    return n;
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
            rx->on_packet(read_packet(*packet), t_in_injected_delivery);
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
