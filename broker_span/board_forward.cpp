// Broker-to-board forwarding: intake of broker messages, the two board-forward decisions,
// the PKI rule, the board's channel names and the board-forward worker.
#include <pthread.h>

#include <chrono>
#include <exception>

#include "broker_span/span_state.h"
#include "core/logging.h"
#include "frame_forge/constants.h"
#include "meshtastic/mqtt.pb.h"

namespace vesk::broker_span {

using detail::logger;
using detail::tr;

namespace {

bool is_own_channel(const std::optional<std::string>& channel) {
    return channel.has_value() && *channel == frame_forge::VESK_MESH_CHANNEL_NAME;
}

// Read on every call, so a settings change applies from the next message on.
bool direct_bridge_enabled(const config::HeldSettings& settings) {
    return settings.get(config::settings::MQTT_DIRECT_CHANNEL_BRIDGE_ENABLED);
}

}  // namespace

// Takes two separate paths for one message: an own-channel message may be handled directly first,
// then the board decision is made for it as for other topics. The client's callback runs this, so
// the board write itself is left to the worker behind the queue.
void BrokerSpan::State::on_mqtt_message(const std::string& topic, const Bytes& payload) {
    // Nothing a board or the own channel carries comes near this size.
    if (payload.size() > MAX_BROKER_MESSAGE_BYTES) {
        logger()->debug(tr("log_mqtt_message_too_large", {{"topic", topic}, {"size", std::to_string(payload.size())}}));
        return;
    }
    const std::optional<std::string> channel = topic_channel(root, topic);
    if (is_own_channel(channel)) {
        logger()->debug(tr("log_mqtt_message_in", {{"topic", topic}, {"size", std::to_string(payload.size())}}));
        if (direct_bridge_enabled(settings)) handle_direct_channel_message(topic, payload);
    }
    // With the bridge on, both filters refuse the own channel, so the board does not get what was
    // just handled above. When the channel filter is off or has no names, and priority is not
    // active, the message goes both ways.
    if (!should_forward_to_board(topic, payload)) return;
    // Does not wait for room: a refused put drops this message and counts it.
    if (board_forward_queue.try_put(ForwardItem{topic, payload})) return;
    const std::uint64_t total = ++board_forward_dropped;
    // Logs the first drop and then one per period: a period of 100 would log drops 1, 101 and 201.
    // The period must be above 1, since a remainder of 1 is otherwise impossible.
    if (total % BOARD_FORWARD_DROP_LOG_PERIOD == 1) {
        logger()->debug(tr("log_mqtt_forward_dropped", {{"topic", topic}, {"total", std::to_string(total)}}));
    }
}

// Priority mode is tested first and bypasses the filter setting. Otherwise a filter that is off,
// or that has no channel names to work with, lets everything through.
bool BrokerSpan::State::should_forward_to_board(const std::string& topic, const std::optional<Bytes>& payload) {
    if (vesk_priority_active.load()) return should_forward_to_board_vesk_priority(topic, payload);
    if (!settings.get(config::settings::MQTT_CHANNEL_FILTER_ENABLED)) return true;
    if (channel_names()->empty()) return true;
    const std::optional<std::string> channel = topic_channel(root, topic);
    // A topic without a channel passes unless it is confirmed as non-mesh; the priority variant
    // refuses it.
    if (!channel) return !is_confirmed_non_mesh_topic(root, topic);
    if (*channel == PKI_CHANNEL_NAME) return pki_addressed_to_board(payload);
    if (is_own_channel(channel)) return !direct_bridge_enabled(settings);
    return false;
}

bool BrokerSpan::State::should_forward_to_board_vesk_priority(const std::string& topic,
                                                              const std::optional<Bytes>& payload) {
    const std::optional<std::string> channel = topic_channel(root, topic);
    if (channel && *channel == PKI_CHANNEL_NAME) return pki_addressed_to_board(payload);
    if (is_own_channel(channel)) return !direct_bridge_enabled(settings);
    return false;
}

// Leans towards forwarding: an empty or unparsable payload, or an exception, gives true. Only a
// recently seen sender or another node's address gives false.
bool BrokerSpan::State::pki_addressed_to_board(const std::optional<Bytes>& payload) {
    if (!payload || payload->empty()) return true;
    try {
        meshtastic::ServiceEnvelope env;
        if (!env.ParseFromArray(payload->data(), static_cast<int>(payload->size()))) return true;
        const std::uint32_t dest = env.packet().to();
        // Protobuf reports an unset number as 0, so a packet without a destination passes like a
        // broadcast.
        if (dest == 0 || dest == BROADCAST_NUM) return true;
        const std::uint32_t src = env.packet().from();
        {
            // The lock covers only the lookup and is released before the board interface is used.
            // An entry exactly as old as the TTL no longer blocks its sender.
            std::lock_guard lock(seen_mutex);
            auto it = seen_vesk_senders.find(src);
            if (it != seen_vesk_senders.end() && now() - it->second < VESK_PKI_SENDER_TTL) return false;
        }
        if (interface == nullptr) return true;
        return dest == interface->localNode().nodeNum();
    } catch (...) {
        return true;
    }
}

// Returns an empty set when there is no interface or no channel list, which leaves the normal
// filter open.
std::set<std::string> BrokerSpan::State::read_local_channel_names() const {
    std::set<std::string> names;
    if (interface == nullptr) return names;
    auto& node = interface->localNode();
    const auto lora = node.localConfig().lora();
    std::optional<std::string> preset_name;
    if (lora.use_preset()) {
        // Preset 0 names an unnamed channel "LongFast"; preset 2 has no entry, so an unnamed
        // channel is then left out.
        auto it = _MODEM_PRESET_DEFAULT_TOPIC_NAME.find(static_cast<int>(lora.modem_preset()));
        if (it != _MODEM_PRESET_DEFAULT_TOPIC_NAME.end()) preset_name = it->second;
    }
    const auto channels = node.channels();
    if (!channels) return names;
    for (const auto& ch : *channels) {
        std::string name = ch.settings().name();
        if (name.empty() && preset_name) name = *preset_name;
        if (!name.empty()) names.insert(name);
    }
    return names;
}

void BrokerSpan::State::do_board_forward(const std::string& topic, const Bytes& payload) {
    const auto t0 = std::chrono::steady_clock::now();
    logger()->debug(tr("log_mqtt_forward_start", {{"topic", topic}}));
    try {
        // Thrown so that a missing interface is logged by the same handler as a failed write.
        if (interface == nullptr) throw std::runtime_error("no board interface");
        interface->sendMqttClientProxyMessage(topic, payload);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        logger()->debug(tr("log_mqtt_forward_done", {{"topic", topic}, {"elapsed_ms", std::to_string(ms)}}));
    } catch (const std::exception& e) {
        // The item has already left the queue, so a failed message is not retried. Catching
        // everything keeps the worker thread alive for the next one.
        logging::log_repeated(logger(), spdlog::level::warn, "log_mqtt_forward_failed",
                              {{"topic", topic}, {"error", e.what()}});
    } catch (...) {
        logging::log_repeated(logger(), spdlog::level::warn, "log_mqtt_forward_failed",
                              {{"topic", topic}, {"error", "unknown error"}});
    }
}

// Holds its own reference to the state because the thread is detached and can outlive the link
// object.
void BrokerSpan::State::board_forward_worker(std::shared_ptr<State> self) {
    pthread_setname_np(pthread_self(), "mqtt-vesk-board-fwd");
    for (;;) {
        std::optional<ForwardItem> item = self->board_forward_queue.take();
        // An empty item is the end marker from the link's stop, which first discards what is still
        // waiting.
        if (!item) return;
        self->do_board_forward(item->topic, item->payload);
    }
}

}  // namespace vesk::broker_span
