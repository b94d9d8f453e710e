// The broker link's shared state (BrokerSpan::State, its queues and items) and the helpers its
// source files share; not part of the library's interface.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "broker_span/broker_span.h"
#include "broker_span/work_queue.h"
#include "platform/bus/bus.h"

namespace vesk::broker_span {

namespace detail {

using Vars = std::map<std::string, std::string>;

// "meshtastic_vesk.broker_span", with the per-PUBLISH filter attached.
std::shared_ptr<spdlog::logger> logger();
std::string tr(std::string_view key, const Vars& vars = {});

std::string bool_text(bool v);

// Calls a callback handed in by another subsystem; an error is logged under `error_key` with
// {error} and goes no further.
void guarded_call(const std::function<void()>& fn, const char* error_key);

}  // namespace detail

struct OutgoingItem {
    Bytes frag;
    std::optional<std::uint32_t> dest;
    OnAck on_ack;
};

struct DispatchItem {
    std::uint32_t sender_id = 0;
    std::uint32_t to = 0;  // the packet's radio-level destination, passed on for the carrier
    Bytes payload;
    double queued_at = 0.0;  // State::now() when it was queued
    static std::size_t weight(const DispatchItem& item) { return sizeof(DispatchItem) + item.payload.size(); }
};

struct ForwardItem {
    std::string topic;
    Bytes payload;
};

struct BrokerSpan::State : std::enable_shared_from_this<BrokerSpan::State> {
    State(InterfacePtr iface, StateChangeFn on_change, BrokerSpanOptions opts);

    const InterfacePtr interface;
    const StateChangeFn on_state_change;
    BrokerSpanOptions options;

    // The client handle; handlers on other threads take a copy, so it is never released
    // under them.
    mutable std::mutex client_mutex;
    std::shared_ptr<MqttClient> client;
    std::shared_ptr<MqttClient> current_client() const;

    // Written by `start` before any thread of the link runs; read-only afterwards.
    std::string root = DEFAULT_MQTT_ROOT;

    // The settings the link reads: taken anew by `start`, replaced by the change notice of
    // every save; any thread.
    config::HeldSettings settings;

    // Caller's side only (start and stop).
    bool start_called = false;
    bool subscribed = false;
    bool direct_bridge_subscribed = false;
    bus::ListenerId proxy_listener = 0;
    bus::ListenerId outgoing_listener = 0;
    // Workers started and not yet sent their end marker.
    bool dispatch_thread = false;
    bool outgoing_thread = false;
    bool board_forward_thread = false;

    mutable std::mutex names_mutex;
    std::shared_ptr<const std::set<std::string>> local_channel_names = std::make_shared<const std::set<std::string>>();
    std::shared_ptr<const std::set<std::string>> channel_names() const;

    // The client's network thread only.
    bool disconnect_already_notified = false;

    WorkQueue<DispatchItem> dispatch_queue{DISPATCH_QUEUE_MAX, DISPATCH_QUEUE_MAX_BYTES, &DispatchItem::weight};
    WorkQueue<OutgoingItem> outgoing_queue;
    WorkQueue<ForwardItem> board_forward_queue{BOARD_FORWARD_QUEUE_MAX};
    std::atomic<std::uint64_t> board_forward_dropped{0};
    std::atomic<std::uint64_t> dispatch_dropped{0};
    std::atomic<std::uint64_t> dispatch_expired{0};  // dropped for waiting too long
    std::atomic<bool> vesk_priority_active{false};

    mutable std::mutex seen_mutex;
    std::map<std::uint32_t, double> seen_vesk_senders;
    // (time, sender) of every record, oldest first; an entry whose time is no longer the
    // sender's in the map was superseded by a later record. Compacted past four times the
    // bound, so each envelope costs amortised logarithmic work, not the table's size.
    std::deque<std::pair<double, std::uint32_t>> seen_order;
    // Records `sender` as heard at `t`; expired senders and, past MAX_SEEN_VESK_SENDERS, the
    // senders heard least recently go (seen_mutex held).
    void note_vesk_sender_locked(std::uint32_t sender, double t);

    // Pending acknowledgement callbacks by message id. While a publish that carries a callback
    // is being handed to the client, acknowledgements without an entry are kept in
    // `early_acks`: the broker may answer before the publish call has returned the id.
    mutable std::mutex pending_acks_lock;
    std::map<int, OnAck> pending_acks;
    bool publish_in_flight = false;
    std::set<int> early_acks;

    double now() const;
    // The pace pause; without a sleep hook it ends at once on a stop request.
    void pause(double seconds, std::stop_token stop) const;

    // Handlers (see broker_span.h for their roles).
    void on_mqtt_connect(MqttClient& client, int reason_code, const std::string& reason_text);
    void on_mqtt_disconnect(int reason_code, const std::string& reason_text);
    void on_mqtt_publish(int mid);
    void on_mqtt_message(const std::string& topic, const Bytes& payload);
    void on_proxy_message(const nlohmann::ordered_json& proxymessage, const InterfacePtr& iface);
    void on_outgoing_frame(const Bytes& frag, std::optional<std::uint32_t> dest, OnAck on_ack);
    void notify_state_change();

    bool should_forward_to_board(const std::string& topic, const std::optional<Bytes>& payload);
    bool should_forward_to_board_vesk_priority(const std::string& topic, const std::optional<Bytes>& payload);
    bool pki_addressed_to_board(const std::optional<Bytes>& payload);
    std::set<std::string> read_local_channel_names() const;
    void do_board_forward(const std::string& topic, const Bytes& payload);
    void handle_direct_channel_message(const std::string& topic, const Bytes& payload);
    void publish_outgoing_frame(const Bytes& frag, std::optional<std::uint32_t> dest, const OnAck& on_ack);

    // Worker bodies. The first two end at their end marker or a stop request, whichever
    // they see first; the board-forward worker ends at its marker.
    static void dispatch_worker(std::stop_token stop, std::shared_ptr<State> self);
    static void outgoing_worker(std::stop_token stop, std::shared_ptr<State> self);
    static void board_forward_worker(std::shared_ptr<State> self);
};

}  // namespace vesk::broker_span
