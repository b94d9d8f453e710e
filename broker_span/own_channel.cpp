// The own channel's leg: fragments out as encrypted envelopes, envelopes in as frames that
// came over MQTT.
#include <openssl/rand.h>

#include <algorithm>
#include <cassert>
#include <exception>
#include <stdexcept>
#include <vector>

#include "air_carrier/air_carrier.h"
#include "core/logging.h"
#include "broker_span/span_state.h"
#include "frame_forge/constants.h"
#include "frame_forge/deployment.h"
#include "meshtastic/mesh.pb.h"
#include "meshtastic/mqtt.pb.h"
#include "frame_forge/node_id.h"

namespace vesk::broker_span {

using detail::logger;
using detail::tr;

namespace {

// Carries the own channel's fragments to and from the broker. An outgoing fragment is queued, then
// wrapped in a Data message, encrypted, put in a MeshPacket and a ServiceEnvelope, and published;
// an incoming envelope is unwrapped in the reverse order, its sender is recorded, and the fragment
// is queued for dispatch. The packet id and the sender's number go into the encryption and also
// travel in the packet, since the receiving side needs both to decrypt. Acknowledgement callbacks
// are shared with the client's publish handler under pending_acks_lock.
Bytes channel_psk() {
    const auto key = frame_forge::VESK_MESH_CHANNEL_PSK();
    return Bytes(key.begin(), key.end());
}

// Puts the first byte lowest: bytes 01 02 00 00 give 0x0201, which is 513. The id is an input of
// the encryption, so a failed random source throws instead of yielding a predictable id; the
// publishing method logs that and drops the fragment.
std::uint32_t random_packet_id() {
    std::uint8_t b[4];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for the packet id");
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

bool gateway_is(std::string_view gateway_id, std::uint32_t node) {
    // Meshtastic writes "!" and eight hexadecimal digits; any spelling of the node's number
    // names it too.
    std::optional<std::uint32_t> number;
    if (gateway_id.starts_with('!')) {
        const std::string_view digits = gateway_id.substr(1);
        // One to eight digits are accepted, so "!abcd" and "!0000abcd" both name node 43981. A
        // bare "!", a ninth digit or another character leaves the number empty, and the answer is
        // then false for every node.
        if (!digits.empty() && digits.size() <= 8 &&
            digits.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos)
            number = frame_forge::try_normalize_node_id("0x" + std::string(digits));
    } else {
        number = frame_forge::try_normalize_node_id(gateway_id);
    }
    return number && *number == node;
}

// Takes its own copy of the fragment, so the caller's buffer may change once this returns.
// Encryption and publishing happen later, in publish_outgoing_frame.
void BrokerSpan::State::on_outgoing_frame(const Bytes& frag, std::optional<std::uint32_t> dest, OnAck on_ack) {
    outgoing_queue.try_put(OutgoingItem{frag, dest, std::move(on_ack)});
}

void BrokerSpan::State::publish_outgoing_frame(const Bytes& frag, std::optional<std::uint32_t> dest,
                                               const OnAck& on_ack) {
    // Only an early way out: the client may still be released while the envelope is built, so it
    // is fetched again before the publish. Leaving here, or in the catch below, drops the fragment
    // without calling on_ack.
    if (!current_client()) return;
    if (!settings.get(config::settings::MQTT_DIRECT_CHANNEL_BRIDGE_ENABLED)) return;

    std::string topic;
    std::size_t size = 0;
    PublishResult res;
    try {
        if (interface == nullptr) throw std::runtime_error("no board interface");
        const std::uint32_t from_node = interface->localNode().nodeNum();
        const std::uint32_t packet_id = random_packet_id();
        const Bytes psk = channel_psk();

        meshtastic::Data data;
        data.set_portnum(static_cast<meshtastic::PortNum>(air_carrier::PRIVATE_APP_PORTNUM));
        data.set_payload(std::string(frag.begin(), frag.end()));
        const Bytes encrypted = _encrypt_channel_data(to_bytes(data.SerializeAsString()), packet_id, from_node, psk);
        size = encrypted.size();

        meshtastic::MeshPacket packet;
        packet.set_from(from_node);
        packet.set_to(dest ? *dest : BROADCAST_NUM);
        packet.set_id(packet_id);
        // The packet names its channel by a hash of name and key, not by an index, so both must
        // match what the receiving nodes use.
        packet.set_channel(static_cast<std::uint32_t>(_channel_hash(frame_forge::VESK_MESH_CHANNEL_NAME, psk)));
        packet.set_hop_limit(OWN_CHANNEL_HOP_LIMIT);
        packet.set_encrypted(std::string(encrypted.begin(), encrypted.end()));

        const std::string gw = frame_forge::meshtastic_node_id(from_node);
        meshtastic::ServiceEnvelope env;
        *env.mutable_packet() = packet;
        env.set_channel_id(std::string(frame_forge::VESK_MESH_CHANNEL_NAME));
        env.set_gateway_id(gw);
        topic = root + "/2/e/" + std::string(frame_forge::VESK_MESH_CHANNEL_NAME) + "/" + gw;
        const Bytes body = to_bytes(env.SerializeAsString());

        // This shared copy keeps the client alive until the publish has returned, even if the link
        // releases its own handle meanwhile.
        auto c = current_client();
        if (!c) throw std::runtime_error("the MQTT client was released");
        // An acknowledgement may come back before the publish call returns its id; while the
        // call runs, such early acknowledgements are kept (see on_mqtt_publish).
        if (on_ack) {
            std::lock_guard lock(pending_acks_lock);
            // One worker publishes the own channel's fragments, one call at a time.
            assert(!publish_in_flight && early_acks.empty());
            publish_in_flight = true;
            early_acks.clear();
        }
        try {
            // Quality of service 1 makes the broker acknowledge the message, which on_ack depends
            // on. The lock is not held here, so that acknowledgements can be recorded during the
            // call.
            res = c->publish(topic, body, 1, false);
        } catch (...) {
            // Without this reset, acknowledgements would go on being collected and the next
            // publish with a callback would fail the assertion above.
            std::lock_guard lock(pending_acks_lock);
            publish_in_flight = false;
            early_acks.clear();
            throw;
        }
    } catch (const std::exception& e) {
        logging::log_repeated(logger(), spdlog::level::warn, "log_mqtt_direct_publish_error", {{"error", e.what()}});
        return;
    }

    if (on_ack) {
        bool acked_already = false;
        {
            // Looking for an early acknowledgement and storing the callback must happen under one
            // lock. If the lock were released in between, an acknowledgement arriving there would
            // find no entry and the callback would stay pending.
            std::lock_guard lock(pending_acks_lock);
            publish_in_flight = false;
            // Without a connection the client holds the message and it is acknowledged after
            // reconnecting, so the callback is kept. Any other error code discards it.
            if (res.rc == MQTT_ERR_SUCCESS || res.rc == MQTT_ERR_NO_CONN) {
                if (early_acks.count(res.mid) != 0) {
                    acked_already = true;
                } else {
                    pending_acks[res.mid] = on_ack;
                }
            }
            early_acks.clear();
        }
        // Called after the lock is released, because the mutex is not recursive and a callback
        // that led back to the pending entries would deadlock.
        if (acked_already) detail::guarded_call(on_ack, "log_mqtt_publish_ack_callback_error");
    }

    if (res.rc == MQTT_ERR_SUCCESS) {
        logger()->debug(tr("log_mqtt_direct_publish", {{"topic", topic}, {"size", std::to_string(size)}}));
    } else if (res.rc == MQTT_ERR_NO_CONN) {
        logger()->debug(tr("log_mqtt_direct_publish_queued", {{"topic", topic}}));
    } else {
        logging::log_repeated(logger(), spdlog::level::warn, "log_mqtt_direct_publish_failed",
                              {{"topic", topic}, {"rc", std::to_string(res.rc)}});
    }
}

void BrokerSpan::State::handle_direct_channel_message(const std::string& topic, const Bytes& payload) {
    try {
        meshtastic::ServiceEnvelope env;
        if (!env.ParseFromArray(payload.data(), static_cast<int>(payload.size())))
            throw std::runtime_error("payload is not a ServiceEnvelope");
        const meshtastic::MeshPacket& packet = env.packet();
        if (packet.payload_variant_case() != meshtastic::MeshPacket::kEncrypted) return;
        const std::uint32_t sender_id = packet.from();
        if (interface == nullptr) throw std::runtime_error("no board interface");
        const std::uint32_t own_node = interface->localNode().nodeNum();
        // The broker echoes the link's own publications to its subscription; they end here.
        if (sender_id == own_node) return;
        // The own board's uplink of what it heard: the board gave the same packet to this
        // program over its own link already.
        if (gateway_is(env.gateway_id(), own_node)) return;
        const Bytes plaintext =
            _decrypt_channel_data(to_bytes(packet.encrypted()), packet.id(), sender_id, channel_psk());
        meshtastic::Data data;
        if (!data.ParseFromArray(plaintext.data(), static_cast<int>(plaintext.size())))
            throw std::runtime_error("decrypted bytes are not a Data message");
        // Other applications' messages on this channel are normal traffic and are left without a
        // log line.
        if (static_cast<int>(data.portnum()) != air_carrier::PRIVATE_APP_PORTNUM) return;
        const std::string& frag = data.payload();
        logger()->debug(tr("log_mqtt_direct_received", {{"sender", frame_forge::canonical_node_id(sender_id)},
                                                        {"size", std::to_string(frag.size())}}));

        // One reading serves both the sender's record and the queued item.
        const double t = now();
        {
            std::lock_guard lock(seen_mutex);
            note_vesk_sender_locked(sender_id, t);
            assert(seen_vesk_senders.size() <= MAX_SEEN_VESK_SENDERS);
        }

        // A refused item loses only the fragment: its sender has already been recorded as heard.
        if (!dispatch_queue.try_put(DispatchItem{sender_id, packet.to(), Bytes(frag.begin(), frag.end()), t})) {
            const std::uint64_t total = ++dispatch_dropped;
            logging::log_repeated(
                logger(), spdlog::level::warn, "log_mqtt_direct_dispatch_dropped",
                {{"sender", frame_forge::canonical_node_id(sender_id)}, {"total", std::to_string(total)}});
        }
    } catch (const std::exception& e) {
        // Anyone on the broker can publish to the channel's topics: counted past a few lines.
        logging::log_repeated(logger(), spdlog::level::warn, "log_mqtt_direct_decrypt_failed",
                              {{"topic", topic}, {"error", e.what()}});
    }
}

// Adds the new record, then trims from the oldest end. If sender 7 is heard at 10 and again at 20,
// the map holds 20 and the deque both times; the entry for 10 no longer matches the map and is
// popped, and the one for 20 stays because the current sender is never evicted. Times must not run
// backwards, or the deque would lose its order.
void BrokerSpan::State::note_vesk_sender_locked(std::uint32_t sender, double t) {
    seen_vesk_senders[sender] = t;
    seen_order.emplace_back(t, sender);
    while (!seen_order.empty()) {
        const auto [at, node] = seen_order.front();
        const auto it = seen_vesk_senders.find(node);
        if (it == seen_vesk_senders.end() || it->second != at) {
            seen_order.pop_front();  // superseded by a later record
            continue;
        }
        const bool expired = t - at >= VESK_PKI_SENDER_TTL && node != sender;
        const bool over = seen_vesk_senders.size() > MAX_SEEN_VESK_SENDERS && node != sender;
        // Later entries are no older than this one, so once the front is live, unexpired and
        // within the bound, the search can stop.
        if (!expired && !over) break;
        seen_vesk_senders.erase(it);
        seen_order.pop_front();
    }
    // Superseded entries behind a live front are not reached by the loop above, so a few busy
    // senders could grow the deque without limit. The rebuild keeps one entry per sender; the map
    // is ordered by node number, hence the sort by time.
    if (seen_order.size() > 4 * MAX_SEEN_VESK_SENDERS) {
        seen_order.clear();
        for (const auto& [node, at] : seen_vesk_senders) seen_order.emplace_back(at, node);
        std::sort(seen_order.begin(), seen_order.end());
    }
    assert(seen_vesk_senders.size() <= MAX_SEEN_VESK_SENDERS);
}

}  // namespace vesk::broker_span
