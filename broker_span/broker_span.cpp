// Broker connection, the proxy uplink, publish acknowledgements and the log filter.
#include "broker_span/broker_span.h"

#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "air_carrier/air_carrier.h"
#include "core/config.h"
#include "core/locale_manager.h"
#include "core/logging.h"
#include "broker_span/outage_report.h"
#include "broker_span/span_state.h"
#include "frame_forge/constants.h"
#include "platform/bus/topics.h"
#include "platform/meshlink/packet_json.h"
#include "platform/text/truth.h"
#include "frame_forge/node_id.h"

namespace vesk::broker_span {

const std::map<int, std::string> _MODEM_PRESET_DEFAULT_TOPIC_NAME = {
    {0, "LongFast"},  {1, "LongSlow"}, {3, "MediumSlow"}, {4, "MediumFast"}, {5, "ShortSlow"},
    {6, "ShortFast"}, {7, "LongMod"},  {8, "ShortTurbo"}, {9, "LongTurbo"},
};

bool publish_log_spam_filter(std::string_view message) {
    if (message.starts_with("Received PUBLISH") || message.starts_with("Sending PUBLISH")) return false;
    // libmosquitto words them "Client <id> sending PUBLISH (...)" and "... received PUBLISH".
    if (message.starts_with("Client ")) {
        const std::size_t space = message.find(' ', 7);
        if (space != std::string_view::npos) {
            const std::string_view rest = message.substr(space + 1);
            if (rest.starts_with("sending PUBLISH") || rest.starts_with("received PUBLISH")) return false;
        }
    }
    return true;
}

namespace detail {
namespace {

constexpr const char* kModule = "broker_span";

// The filter is on the logger from the moment the library is loaded.
const bool g_filter_installed = [] {
    logging::add_filter(kModule, &publish_log_spam_filter);
    return true;
}();

}  // namespace

std::shared_ptr<spdlog::logger> logger() {
    (void)g_filter_installed;
    return logging::get_logger(kModule);
}

std::string tr(std::string_view key, const Vars& vars) { return locale::LocaleManager::tr(key, vars); }

std::string bool_text(bool v) { return v ? "True" : "False"; }

void guarded_call(const std::function<void()>& fn, const char* error_key) {
    if (!fn) return;
    try {
        fn();
    } catch (const std::exception& e) {
        logger()->warn(tr(error_key, {{"error", e.what()}}));
    } catch (...) {
        logger()->warn(tr(error_key, {{"error", "unknown error"}}));
    }
}

}  // namespace detail

namespace {

using detail::logger;
using detail::tr;

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Keepalive as stored: a whole number of seconds.
int keepalive_setting(const nlohmann::ordered_json& cfg) {
    const char* key = config::settings::MQTT_KEEPALIVE_SECONDS.key;
    const nlohmann::ordered_json* it = config::stored(cfg, key);
    if (it == nullptr) return MQTT_KEEPALIVE_DEFAULT_SECONDS;
    if (it->is_number_integer() || it->is_number_unsigned()) {
        const long long v = it->get<long long>();
        if (v >= 0 && v <= 65535) return static_cast<int>(v);
    } else if (it->is_number_float()) {
        const double v = it->get<double>();
        if (v >= 0 && v <= 65535 && std::floor(v) == v) return static_cast<int>(v);
    }
    throw std::invalid_argument(std::string(key) + " is not a whole number of seconds from 0 to 65535");
}

// "host[:port]": the port after the first colon when it is not empty, else the default.
std::pair<std::string, int> split_address(const std::string& address, bool tls) {
    const std::size_t colon = address.find(':');
    const std::string host = colon == std::string::npos ? address : address.substr(0, colon);
    const std::string port_text = colon == std::string::npos ? std::string() : address.substr(colon + 1);
    if (port_text.empty()) return {host, tls ? 8883 : 1883};
    if (port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw std::invalid_argument("broker port is not a decimal number: " + port_text);
    return {host, std::stoi(port_text)};
}

std::string joined_names(const std::set<std::string>& names) {
    if (names.empty()) return "-";
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

}  // namespace

// ---- State -----------------------------------------------------------------------------------

BrokerSpan::State::State(InterfacePtr iface, StateChangeFn on_change, BrokerSpanOptions opts)
    : interface(std::move(iface)), on_state_change(std::move(on_change)), options(std::move(opts)) {
    assert(options.clock && "the link's waits need a clock");
}

std::shared_ptr<MqttClient> BrokerSpan::State::current_client() const {
    std::lock_guard lock(client_mutex);
    return client;
}

std::shared_ptr<const std::set<std::string>> BrokerSpan::State::channel_names() const {
    std::lock_guard lock(names_mutex);
    return local_channel_names;
}

double BrokerSpan::State::now() const { return options.clock->now(); }

void BrokerSpan::State::pause(double seconds, std::stop_token stop) const {
    if (options.sleep) {
        options.sleep(seconds);
        return;
    }
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; });
}

void BrokerSpan::State::notify_state_change() {
    detail::guarded_call(on_state_change, "log_mqtt_state_callback_error");
}

void BrokerSpan::State::on_mqtt_connect(MqttClient& c, int reason_code, const std::string& reason_text) {
    if (reason_code >= 0x80) {
        air_carrier::set_mqtt_leg_connected(false);
        logger()->info(tr("log_mqtt_connect_failed", {{"reason_code", reason_text}}));
        notify_state_change();
        return;
    }
    const std::string topic = root + "/#";
    c.subscribe(topic);
    disconnect_already_notified = false;
    air_carrier::set_mqtt_leg_connected(true);
    logger()->info(tr("log_mqtt_connected", {{"topic", topic}}));
    notify_state_change();
}

void BrokerSpan::State::on_mqtt_disconnect(int reason_code, const std::string& reason_text) {
    air_carrier::set_mqtt_leg_connected(false);
    if (disconnect_already_notified) return;
    disconnect_already_notified = true;
    const bool expected = reason_code == 0;
    logger()->info(
        tr("log_mqtt_disconnected", {{"reason_code", reason_text}, {"expected", detail::bool_text(expected)}}));
    notify_state_change();
}

void BrokerSpan::State::on_mqtt_publish(int mid) {
    OnAck cb;
    {
        std::lock_guard lock(pending_acks_lock);
        // Early acknowledgements are kept only while a publish call runs.
        assert(publish_in_flight || early_acks.empty());
        auto it = pending_acks.find(mid);
        if (it != pending_acks.end()) {
            cb = std::move(it->second);
            pending_acks.erase(it);
        } else if (publish_in_flight) {
            early_acks.insert(mid);
        }
    }
    if (!cb) return;
    detail::guarded_call(cb, "log_mqtt_publish_ack_callback_error");
}

void BrokerSpan::State::on_proxy_message(const nlohmann::ordered_json& proxymessage, const InterfacePtr& iface) {
    if (iface.get() != interface.get() || interface == nullptr) return;
    auto c = current_client();
    if (!c || !proxymessage.is_object()) return;
    auto topic_it = proxymessage.find("topic");
    if (topic_it == proxymessage.end() || !topic_it->is_string()) return;
    const std::string topic = topic_it->get<std::string>();

    Bytes payload;
    if (auto d = proxymessage.find("data"); d != proxymessage.end()) {
        if (auto bytes = meshlink::json_bytes(*d)) payload = std::move(*bytes);
    }
    if (payload.empty()) {
        if (auto t = proxymessage.find("text"); t != proxymessage.end() && t->is_string()) {
            const auto& text = t->get_ref<const std::string&>();
            payload.assign(text.begin(), text.end());
        }
    }
    bool retained = false;
    if (auto r = proxymessage.find("retained"); r != proxymessage.end()) retained = vesk::text::truth(*r);

    const PublishResult res = c->publish(topic, payload, 0, retained);
    if (res.rc == MQTT_ERR_SUCCESS) {
        logger()->debug(tr("log_mqtt_message_out", {{"topic", topic}, {"size", std::to_string(payload.size())}}));
    } else if (res.rc == MQTT_ERR_NO_CONN) {
        logger()->debug(tr("log_mqtt_message_out_held", {{"topic", topic}}));
    } else {
        logging::log_repeated(logger(), spdlog::level::warn, "log_mqtt_publish_failed",
                              {{"topic", topic}, {"rc", std::to_string(res.rc)}});
    }
}

// ---- BrokerSpan ------------------------------------------------------------------------------

BrokerSpan::BrokerSpan(InterfacePtr interface, StateChangeFn on_state_change, BrokerSpanOptions options)
    : state_(std::make_shared<State>(std::move(interface), std::move(on_state_change), std::move(options))) {}

BrokerSpan::~BrokerSpan() {
    // Only a link that still runs is stopped: dropping a stopped or never started instance
    // must not clear the leg flag that a newer instance may have set.
    if (state_->start_called && state_->current_client()) {
        try {
            stop();
        } catch (...) {}
    }
    // Both have their end marker by now, and the dispatch worker has ended unless this runs on
    // it; the stop request cuts short what they still hold.
    for (auto* t : {&dispatch_thread_, &outgoing_thread_}) {
        t->request_stop();
        if (!t->joinable()) continue;
        if (t->get_id() == std::this_thread::get_id()) {
            // Not joined: the last reference to the link was dropped by the worker itself
            // (inside a delivery), which cannot wait for itself. It holds the shared state it
            // uses and ends as soon as this delivery returns.
            t->detach();
        } else {
            t->join();
        }
    }
}

namespace {

using MqttConfig = meshtastic::ModuleConfig_MQTTConfig;

// Steps 1-4 of the start: the board's broker settings when the link is enabled and the board
// has a broker to proxy to, else nothing (logged). Changes nothing on the instance.
std::optional<MqttConfig> enabled_broker_config(const BrokerSpan::State& s) {
    auto log = logger();
    if (!s.settings.get(config::settings::BROKER_SPAN_ENABLED)) {
        log->info(tr("log_mqtt_not_enabled"));
        return std::nullopt;
    }
    if (s.interface == nullptr) {
        log->info(tr("log_mqtt_not_enabled"));
        return std::nullopt;
    }
    MqttConfig mqtt;
    try {
        mqtt = s.interface->localNode().moduleConfig().mqtt();
    } catch (const std::exception& e) {
        log->warn(tr("log_mqtt_start_failed", {{"error", e.what()}}));
        return std::nullopt;
    }
    if (!mqtt.enabled() || !mqtt.proxy_to_client_enabled()) {
        log->info(tr("log_mqtt_not_enabled"));
        return std::nullopt;
    }
    if (mqtt.address().empty()) {
        log->info(tr("log_mqtt_no_address"));
        return std::nullopt;
    }
    return mqtt;
}

// The MQTT client of the options' factory (or libmosquitto); null, logged, when none is available.
std::shared_ptr<MqttClient> make_client(const BrokerSpan::State& s) {
    std::unique_ptr<MqttClient> made;
    try {
        made = s.options.client_factory ? s.options.client_factory() : make_mosquitto_client();
    } catch (const std::exception&) {
        made = nullptr;
    }
    if (!made) logger()->info(tr("log_mqtt_package_missing"));
    return std::shared_ptr<MqttClient>(std::move(made));
}

// Steps 5-6: the topic root and the names of the board's own channels, which the
// board-forward filter reads from now on.
void arm_channel_filter(BrokerSpan::State& s, const MqttConfig& mqtt) {
    s.root = mqtt.root().empty() ? std::string(DEFAULT_MQTT_ROOT) : mqtt.root();
    auto names = std::make_shared<const std::set<std::string>>(s.read_local_channel_names());
    {
        std::lock_guard lock(s.names_mutex);
        s.local_channel_names = names;
    }
    logger()->info(tr("log_mqtt_channel_filter_armed",
                      {{"count", std::to_string(names->size())}, {"names", joined_names(*names)}}));
}

// Steps 8-13: the client becomes the instance's, with the board's credentials and TLS switch and
// callbacks that reach the state only while it lives.
void install_client(const std::shared_ptr<BrokerSpan::State>& state, const std::shared_ptr<MqttClient>& client,
                    const MqttConfig& mqtt, const std::string& host, int port) {
    {
        std::lock_guard lock(state->client_mutex);
        state->client = client;
    }
    if (!mqtt.username().empty()) {
        std::optional<std::string> password;
        if (!mqtt.password().empty()) password = mqtt.password();
        client->set_credentials(mqtt.username(), password);
    }
    if (mqtt.tls_enabled()) client->enable_tls();
    std::weak_ptr<BrokerSpan::State> weak = state;
    // Both callbacks that use it run on the client's network thread.
    auto outage = std::make_shared<OutageReport>(host, port);
    const auto write = [](const std::optional<OutageReport::Line>& line) {
        if (line) logger()->log(line->level, tr(line->key, line->vars));
    };
    MqttCallbacks cb;
    cb.on_connect = [weak, outage, write](MqttClient& c, int rc, const std::string& text) {
        auto st = weak.lock();
        if (!st) return;
        st->on_mqtt_connect(c, rc, text);
        if (rc < 0x80) write(outage->connected(st->now()));
    };
    cb.on_disconnect = [weak](MqttClient&, int rc, const std::string& text) {
        if (auto st = weak.lock()) st->on_mqtt_disconnect(rc, text);
    };
    cb.on_message = [weak](MqttClient&, const std::string& topic, const Bytes& payload) {
        if (auto st = weak.lock()) st->on_mqtt_message(topic, payload);
    };
    cb.on_publish = [weak](MqttClient&, int mid) {
        if (auto st = weak.lock()) st->on_mqtt_publish(mid);
    };
    cb.on_log = [](int level, const std::string& line) {
        logger()->log(static_cast<spdlog::level::level_enum>(level), line);
    };
    cb.on_attempt_failed = [weak, outage, write](const AttemptFailure& failure, double next_seconds) {
        if (auto st = weak.lock()) write(outage->failed(failure, next_seconds, st->now()));
    };
    client->set_callbacks(std::move(cb));
}

// Steps 16-17: the proxy uplink and the radio carrier's outgoing fragments reach the state
// through the bus.
void subscribe_bus(const std::shared_ptr<BrokerSpan::State>& state) {
    BrokerSpan::State& s = *state;
    std::weak_ptr<BrokerSpan::State> weak = state;
    auto& bus = bus::Bus::global();
    s.proxy_listener = bus.subscribe(vesk::bus::topics::kMqttClientProxyMessage, [weak](const bus::Kwargs& kw) {
        auto st = weak.lock();
        if (!st) return;
        const auto* pm = kw.get_if<nlohmann::ordered_json>("proxymessage");
        if (pm == nullptr) return;
        const auto* iface = kw.get_if<InterfacePtr>("interface");
        st->on_proxy_message(*pm, iface != nullptr ? *iface : InterfacePtr());
    });
    s.subscribed = true;
    s.outgoing_listener = bus.subscribe(vesk::bus::topics::kFrameOutgoing, [weak](const bus::Kwargs& kw) {
        auto st = weak.lock();
        if (!st) return;
        const auto* frag = kw.get_if<bus::Bytes>("frag");
        if (frag == nullptr) return;
        std::optional<std::uint32_t> dest;
        if (const auto* d = kw.get_if<std::optional<std::uint32_t>>("dest"))
            dest = *d;
        else if (const auto* n = kw.get_if<std::uint32_t>("dest"))
            dest = *n;
        OnAck ack;
        if (const auto* a = kw.get_if<std::function<void()>>("on_ack")) ack = *a;
        st->on_outgoing_frame(*frag, dest, std::move(ack));
    });
    s.direct_bridge_subscribed = true;
}

// Step 18: the three workers, each holding the state. The first two are the link's own and
// joined by its destructor.
void start_workers(const std::shared_ptr<BrokerSpan::State>& state, std::jthread& dispatch, std::jthread& outgoing) {
    BrokerSpan::State& s = *state;
    dispatch = std::jthread(&BrokerSpan::State::dispatch_worker, state);
    s.dispatch_thread = true;
    outgoing = std::jthread(&BrokerSpan::State::outgoing_worker, state);
    s.outgoing_thread = true;
    // Not joined: its board write (the MQTT client proxy message) can block for as long as
    // the board takes nothing, and the board's link is closed only after the services
    // stopped. It holds the shared state, and with it the interface, for as long as it runs,
    // and ends at the end marker that `stop` puts behind the write under way.
    std::thread(&BrokerSpan::State::board_forward_worker, state).detach();
    s.board_forward_thread = true;
}

}  // namespace

bool BrokerSpan::start() {
    State& s = *state_;
    if (s.start_called) return false;  // an instance is started once

    // The snapshot of this start: the file is read here, and later only the change notices
    // of saves replace it.
    s.settings.reload();
    const std::optional<MqttConfig> mqtt = enabled_broker_config(s);
    if (!mqtt) return false;
    const std::shared_ptr<MqttClient> client = make_client(s);
    if (!client) return false;

    s.start_called = true;
    try {
        arm_channel_filter(s, *mqtt);
        // 7
        const auto [host, port] = split_address(mqtt->address(), mqtt->tls_enabled());
        install_client(state_, client, *mqtt, host, port);
        // 14-15
        const int keepalive = keepalive_setting(*s.settings.snapshot());
        client->connect_async(host, port, keepalive);
        client->loop_start();
        subscribe_bus(state_);
        start_workers(state_, dispatch_thread_, outgoing_thread_);
        // 19
        logger()->info(tr("log_mqtt_started", {{"host", host}, {"port", std::to_string(port)}, {"root", s.root}}));
        return true;
    } catch (const std::exception& e) {
        logger()->warn(tr("log_mqtt_start_failed", {{"error", e.what()}}));
        stop();
        return false;
    }
}

namespace {

// The link whose dispatch worker runs on this thread, if any.
thread_local const BrokerSpan::State* t_dispatching_for = nullptr;

}  // namespace

void BrokerSpan::stop() {
    State& s = *state_;
    const bool on_dispatch_worker = t_dispatching_for == &s;
    // The dispatch worker must not wait for a stop that waits for it: when another thread
    // stops the link already, that one ends it.
    std::unique_lock lock(stop_mutex_, std::defer_lock);
    if (on_dispatch_worker) {
        if (!lock.try_lock()) return;
    } else {
        lock.lock();
    }
    // 1
    air_carrier::set_mqtt_leg_connected(false);
    auto& bus = bus::Bus::global();
    // 2-3
    if (s.subscribed) {
        try {
            bus.unsubscribe(vesk::bus::topics::kMqttClientProxyMessage, s.proxy_listener);
        } catch (...) {}
        s.subscribed = false;
    }
    if (s.direct_bridge_subscribed) {
        try {
            bus.unsubscribe(vesk::bus::topics::kFrameOutgoing, s.outgoing_listener);
        } catch (...) {}
        s.direct_bridge_subscribed = false;
    }
    // 4-5: what was queued before the marker is still handled (the dispatch queue's before
    // this call returns).
    if (s.dispatch_thread) {
        s.dispatch_queue.put_end();
        s.dispatch_thread = false;
    }
    if (s.outgoing_thread) {
        s.outgoing_queue.put_end();
        s.outgoing_thread = false;
    }
    // 6: what waits for the board is thrown away; the marker is always accepted, so the
    // worker ends even when the client's thread refilled the queue meanwhile.
    if (s.board_forward_thread) {
        while (s.board_forward_queue.try_take()) {}
        s.board_forward_queue.put_end();
        s.board_forward_thread = false;
    }
    // 7
    std::shared_ptr<MqttClient> c = s.current_client();
    if (c) {
        c->loop_stop();
        c->clear_connection_callbacks();
        c->disconnect();
        std::lock_guard client_lock(s.client_mutex);
        s.client = nullptr;
    }
    // 8: the client's thread, which fills the dispatch queue, has ended; the worker delivers
    // what precedes its marker and ends. It is not asked to stop, which would drop that.
    if (!on_dispatch_worker && dispatch_thread_.joinable()) dispatch_thread_.join();
}

bool BrokerSpan::is_connected() const {
    auto c = state_->current_client();
    return c != nullptr && c->is_connected();
}

void BrokerSpan::set_vesk_priority(bool active) { state_->vesk_priority_active = active; }

// ---- workers ---------------------------------------------------------------------------------

void BrokerSpan::State::dispatch_worker(std::stop_token stop, std::shared_ptr<State> self) {
    name_thread("mqtt-vesk-dispatch");
    t_dispatching_for = self.get();
    for (;;) {
        std::optional<DispatchItem> item = self->dispatch_queue.take();
        if (!item || stop.stop_requested()) return;
        const std::uint32_t sender = item->sender_id;
        if (self->now() - item->queued_at > DISPATCH_MAX_AGE_SECONDS) {
            self->dispatch_expired.fetch_add(1);
            logging::log_repeated(logger(), spdlog::level::warn, "log_mqtt_direct_dispatch_expired",
                                  {{"sender", frame_forge::canonical_node_id(sender)},
                                   {"seconds", std::to_string(static_cast<int>(DISPATCH_MAX_AGE_SECONDS))}});
            continue;
        }
        nlohmann::ordered_json packet = nlohmann::ordered_json::object();
        packet["from"] = sender;
        packet["to"] = item->to;
        packet["decoded"] = nlohmann::ordered_json::object();
        packet["decoded"]["payload"] = nlohmann::ordered_json::binary(std::move(item->payload));
        packet["viaMqtt"] = true;
        // Anyone on the broker can send frames that nothing takes: counted past a few lines.
        try {
            air_carrier::dispatch_received_frame(packet, self->interface);
        } catch (const std::exception& e) {
            logging::log_repeated(logger(), spdlog::level::warn, "log_mqtt_direct_dispatch_error",
                                  {{"sender", frame_forge::canonical_node_id(sender)}, {"error", e.what()}});
        } catch (...) {
            logging::log_repeated(logger(), spdlog::level::warn, "log_mqtt_direct_dispatch_error",
                                  {{"sender", frame_forge::canonical_node_id(sender)}, {"error", "unknown error"}});
        }
    }
}

void BrokerSpan::State::outgoing_worker(std::stop_token stop, std::shared_ptr<State> self) {
    name_thread("mqtt-vesk-outgoing");
    for (;;) {
        std::optional<OutgoingItem> item = self->outgoing_queue.take();
        if (!item || stop.stop_requested()) return;
        // The pause after an item is the pace set when the item is taken, read before it is
        // published: whoever sees it published knows which pace it got.
        // A value that is no number keeps the default pause.
        const double pace = self->settings.get(config::settings::MQTT_OUTGOING_PUBLISH_PACE_SECONDS);
        try {
            self->publish_outgoing_frame(item->frag, item->dest, item->on_ack);
        } catch (const std::exception& e) {
            logging::log_repeated(logger(), spdlog::level::warn, "log_mqtt_direct_publish_error",
                                  {{"error", e.what()}});
        }
        if (pace > 0) self->pause(pace, stop);
    }
}

}  // namespace vesk::broker_span
