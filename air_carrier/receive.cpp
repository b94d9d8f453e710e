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
        Codec* codec = codec_for(road, sender);
        if (codec == nullptr) return;
        frame = detail::assemble(*codec->forge, packet.payload, road == Road::broker);
        account(sender);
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
    const std::optional<std::uint16_t> transport_id =
        packet.payload.size() >= 2
            ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(packet.payload[0] << 8 | packet.payload[1]))
            : std::nullopt;
    try {
        if (h->four) {
            h->four(sender, *frame, via_broker, transport_id);
        } else if (h->three) {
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

namespace {

// Least progress first, then heard least recently. A sender silent for longer than a partial
// frame lives has no progress left (its frames have expired, or go at its next fragment).
template <class Codecs, class Eligible>
typename Codecs::iterator pick_victim(Codecs& packers, double now, Eligible eligible) {
    const auto progress = [&](const auto& c) {
        return now - c.heard_at > static_cast<double>(REASSEMBLY_TIMEOUT) ? std::size_t{0} : c.progress;
    };
    auto victim = packers.end();
    std::size_t victim_progress = 0;
    for (auto p = packers.begin(); p != packers.end(); ++p) {
        if (!eligible(p->first, p->second)) continue;
        const std::size_t prog = progress(p->second);
        if (victim == packers.end() || prog < victim_progress ||
            (prog == victim_progress && p->second.last_heard < victim->second.last_heard)) {
            victim = p;
            victim_progress = prog;
        }
    }
    return victim;
}

std::size_t road_index(Road road) { return static_cast<std::size_t>(road); }

}  // namespace

void AirCarrier::ReceiveSide::forget(std::map<std::uint32_t, Codec>::iterator it) {
    Codec& c = it->second;
    assert(charged[road_index(Road::air)] >= c.charged - c.side_charged);
    assert(charged[road_index(Road::broker)] >= c.side_charged);
    charged[road_index(Road::air)] -= c.charged - c.side_charged;
    charged[road_index(Road::broker)] -= c.side_charged;
    --senders[road_index(c.on_air ? Road::air : Road::broker)];
    packers.erase(it);
}

bool AirCarrier::ReceiveSide::evict_one(Road road, std::optional<std::uint32_t> keep) {
    const bool air = road == Road::air;
    const auto victim = pick_victim(packers, clock->now(), [&](std::uint32_t node, const Codec& c) {
        return c.on_air == air && !(keep && node == *keep);
    });
    if (victim == packers.end()) return false;
    forget(victim);
    return true;
}

bool AirCarrier::ReceiveSide::evict_broker_frames(std::optional<std::uint32_t> keep) {
    auto victim = pick_victim(packers, clock->now(), [&](std::uint32_t node, const Codec& c) {
        return c.side_charged > 0 && !(keep && node == *keep);
    });
    if (victim == packers.end() && keep) {
        victim = packers.find(*keep);
        if (victim != packers.end() && victim->second.side_charged == 0) victim = packers.end();
    }
    if (victim == packers.end()) return false;
    Codec& c = victim->second;
    // A sender only the broker brought goes whole; a sender of the air keeps what the air
    // brought.
    if (!c.on_air) {
        forget(victim);
        return true;
    }
    detail::drop_broker_frames(*c.forge);
    assert(charged[road_index(Road::broker)] >= c.side_charged && c.charged >= c.side_charged);
    charged[road_index(Road::broker)] -= c.side_charged;
    c.charged -= c.side_charged;
    c.side_charged = 0;
    return true;
}

AirCarrier::ReceiveSide::Codec* AirCarrier::ReceiveSide::codec_for(Road road, std::uint32_t sender) {
    auto it = packers.find(sender);
    if (it == packers.end()) {
        // A new sender takes the place of one of its own class: the broker's senders never
        // push out the air's, nor the air's the broker's.
        while (senders[road_index(road)] >= MAX_RECEIVE_CODECS && evict_one(road, std::nullopt)) {}
        if (senders[road_index(road)] >= MAX_RECEIVE_CODECS) return nullptr;
        it = packers.emplace(sender, Codec{detail::make_receive_codec(mtu, clock)}).first;
        it->second.on_air = road == Road::air;
        ++senders[road_index(road)];
    } else if (road == Road::air && !it->second.on_air) {
        // A sender the broker brought is heard on the air: one of the air's from now on.
        --senders[road_index(Road::broker)];
        it->second.on_air = true;
        ++senders[road_index(Road::air)];
        while (senders[road_index(Road::air)] > MAX_RECEIVE_CODECS && evict_one(Road::air, sender)) {}
    }
    it->second.last_heard = ++heard;
    it->second.heard_at = clock->now();
    assert(senders[0] <= MAX_RECEIVE_CODECS && senders[1] <= MAX_RECEIVE_CODECS);
    assert(senders[0] + senders[1] == packers.size());
    return &it->second;
}

void AirCarrier::ReceiveSide::recount() {
    charged = {};
    for (auto& [node, codec] : packers) {
        const auto f = detail::partial_figures(*codec.forge);
        codec.charged = f.charged;
        codec.side_charged = f.side_charged;
        codec.progress = f.most_fragments;
        charged[road_index(Road::air)] += f.charged - f.side_charged;
        charged[road_index(Road::broker)] += f.side_charged;
    }
}

void AirCarrier::ReceiveSide::account(std::uint32_t sender) {
    auto it = packers.find(sender);
    assert(it != packers.end());
    Codec& c = it->second;
    const auto figures = detail::partial_figures(*c.forge);
    auto& air = charged[road_index(Road::air)];
    auto& broker = charged[road_index(Road::broker)];
    assert(air >= c.charged - c.side_charged && broker >= c.side_charged);
    air = air - (c.charged - c.side_charged) + (figures.charged - figures.side_charged);
    broker = broker - c.side_charged + figures.side_charged;
    c.charged = figures.charged;
    c.side_charged = figures.side_charged;
    c.progress = figures.most_fragments;
    if (air <= MAX_RECEIVE_ROAD_BYTES && broker <= MAX_RECEIVE_ROAD_BYTES) return;
    // Over a bound by the figures kept: count again (the budget may have dropped frames of
    // other senders meanwhile), then drop until it holds: the broker's frames alone for the
    // broker's lane, senders of the air for the air's.
    recount();
    while (broker > MAX_RECEIVE_ROAD_BYTES && evict_broker_frames(sender)) {}
    while (air > MAX_RECEIVE_ROAD_BYTES && evict_one(Road::air, sender)) {}
}

void AirCarrier::_on_receive(const ReceivedPacket& packet) { rx_->on_packet(packet, t_in_injected_delivery); }

bool AirCarrier::wants_via_mqtt() const {
    std::lock_guard lock(rx_->handler_mutex);
    return rx_->handler && (static_cast<bool>(rx_->handler->three) || static_cast<bool>(rx_->handler->four));
}

std::size_t AirCarrier::receive_codec_count() const {
    std::lock_guard lock(rx_->recv_mutex);
    return rx_->packers.size();
}

std::size_t AirCarrier::receive_codec_count(Road road) const {
    std::lock_guard lock(rx_->recv_mutex);
    return rx_->senders[static_cast<std::size_t>(road)];
}

std::size_t AirCarrier::receive_road_bytes(Road road) const {
    std::lock_guard lock(rx_->recv_mutex);
    std::size_t n = 0;
    for (const auto& [node, codec] : rx_->packers) {
        const auto f = detail::partial_figures(*codec.forge);
        n += road == Road::broker ? f.side_charged : f.charged - f.side_charged;
    }
    return n;
}

void AirCarrier::subscribe_impl(FrameHandler2 two, FrameHandler3 three, FrameHandler4 four) {
    std::shared_ptr<const ReceiveSide::Handler> h;
    if (two || three || four)
        h = std::make_shared<const ReceiveSide::Handler>(
            ReceiveSide::Handler{std::move(two), std::move(three), std::move(four)});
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
