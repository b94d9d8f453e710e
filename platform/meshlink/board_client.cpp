/*
 * Keeps one board connected over a link and turns its messages into bus events, response callbacks
 * and a node table. connect() opens the link, starts two threads and asks for the configuration.
 * The reader thread then takes in messages, sends heartbeats and reopens a lost link, while the
 * callback thread runs response handlers so that they may send and wait. Senders write on their
 * own threads and wait on state_cv_ for what the reader records under state_mutex_. close() ends
 * both threads and is final; references taken on those threads are dropped through release().
 */
#include "platform/meshlink/board_client.h"

#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <ctime>

#include "meshtastic/portnums.pb.h"
#include "meshtastic/telemetry.pb.h"
#include "platform/bus/topics.h"
#include "platform/meshlink/ble.h"
#include "platform/meshlink/log.h"
#include "platform/text/utf8.h"

namespace vesk::meshlink {
namespace {

using Clock = std::chrono::steady_clock;

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

std::string port_topic(meshtastic::PortNum port) {
    const std::string& name = meshtastic::PortNum_Name(port);
    return std::string(bus::topics::kReceiveData) + "." +
           (name.empty() ? std::to_string(static_cast<int>(port)) : name);
}

// True for a bare delivery confirmation: a routing message whose error reason is set and is NONE.
// Another reason reports a failure and counts as a real answer.
bool is_routing_ack(const meshtastic::MeshPacket& p) {
    if (!p.has_decoded() || p.decoded().portnum() != meshtastic::ROUTING_APP) return false;
    meshtastic::Routing r;
    if (!r.ParseFromString(p.decoded().payload())) return false;
    return r.variant_case() == meshtastic::Routing::kErrorReason && r.error_reason() == meshtastic::Routing::NONE;
}

// The thread that destroys clients whose last reference one of their own threads let go of:
// the client's destructor joins those threads, so it must run on another one. One for the
// process; at its end it destroys what is still handed to it and is joined.
class Reaper {
public:
    void take(std::shared_ptr<MeshInterface> ref) {
        {
            std::lock_guard lock(mutex_);
            refs_.push_back(std::move(ref));
        }
        cv_.notify_one();
    }

private:
    void run(std::stop_token stop) {
        pthread_setname_np(pthread_self(), "meshlink-reap");
        for (;;) {
            std::shared_ptr<MeshInterface> ref;
            {
                std::unique_lock lock(mutex_);
                // On a stop request the wait still answers true while references are queued, so
                // the queue is emptied before the thread ends.
                if (!cv_.wait(lock, stop, [&] { return !refs_.empty(); })) return;
                ref = std::move(refs_.front());
                refs_.pop_front();
            }
            ref.reset();  // the client's destructor, outside the lock
        }
    }

    std::mutex mutex_;  // a leaf: no client is destroyed under it
    std::condition_variable_any cv_;
    std::deque<std::shared_ptr<MeshInterface>> refs_;
    std::jthread thread_{[this](std::stop_token stop) { run(stop); }};  // last: starts after the rest
};

Reaper& reaper() {
    static Reaper r;
    return r;
}

// Drops a strong reference taken by one of the client's own threads. When it is the last one,
// the client is destroyed on the reaper's thread, so that its destructor never runs on (and
// never has to join) the thread that let it go.
void release(std::shared_ptr<MeshInterface>& ref) {
    // A count of 1 means that this reference is the last. Moving it to the reaper leaves ref
    // empty, and the reset below then does nothing.
    if (ref && ref.use_count() == 1) reaper().take(std::move(ref));
    ref.reset();
}

}  // namespace

bool is_board_client(const MeshInterface* iface) { return dynamic_cast<const BoardClient*>(iface) != nullptr; }

// Admin messages from local_ go to the board's own node number with wait_queue false: they skip
// the waits for a connection and for queue room, and fail at once when the link is down.
BoardClient::BoardClient(Private, std::unique_ptr<Link> link, ClientOptions options)
    : link_(std::move(link)),
      options_(options),
      kind_(link_->kind()),
      describe_(link_->describe()),
      bus_(options.bus != nullptr ? *options.bus : bus::Bus::global()),
      local_([this](const meshtastic::AdminMessage& m, ResponseHandler h) {
          meshtastic::MeshPacket p;
          p.set_to(local_.nodeNum());
          p.set_channel(0);
          auto* d = p.mutable_decoded();
          d->set_portnum(meshtastic::ADMIN_APP);
          d->set_payload(m.SerializeAsString());
          d->set_want_response(true);
          send_packet(std::move(p), std::move(h), false, false);
      }),
      rng_(std::random_device{}()) {
    packet_counter_ = rng_();
}

BoardClient::~BoardClient() {
    close();
    // close() has normally joined both threads already; one can still be joinable here when
    // close() was first called on that very thread.
    for (auto* t : {&reader_, &callback_thread_}) {
        if (!t->joinable()) continue;
        if (t->get_id() == std::this_thread::get_id()) {
            // Not joined: the client's own releases never destroy it here (release() and the
            // callback loop hand the last reference to the reaper), so only an outside holder
            // dropping it inside a bus listener or callback gets here; a thread cannot wait
            // for itself.
            t->detach();
        } else {
            t->join();
        }
    }
}

// Blocks until the board has sent its configuration, the link fails or config_timeout runs out. On
// failure the client is closed before the exception leaves, which ends its threads. A link error
// seen by the reader is thrown with its own text; silence becomes a ConnectError.
std::shared_ptr<BoardClient> BoardClient::connect(std::unique_ptr<Link> link, ClientOptions options) {
    // The client is owned by a shared_ptr before its threads start, because self(), and with it
    // publish(), depends on weak_from_this().
    auto client = std::make_shared<BoardClient>(Private{}, std::move(link), options);
    client->link_->open();
    client->start_threads();
    try {
        client->begin_config();
    } catch (...) {
        client->close();
        throw;
    }
    bool ok;
    {
        std::unique_lock lock(client->state_mutex_);
        ok = client->state_cv_.wait_for(lock, options.config_timeout,
                                        [&] { return client->connected_.load() || !client->connect_error_.empty(); });
        ok = ok && client->connected_.load();
    }
    if (!ok) {
        std::string why;
        {
            std::lock_guard lock(client->state_mutex_);
            why = client->connect_error_;
        }
        client->close();
        if (!why.empty()) throw LinkError(why);
        throw ConnectError("the board did not send its configuration within " +
                           std::to_string(options.config_timeout.count()) + " ms");
    }
    return client;
}

std::shared_ptr<BoardClient> BoardClient::open_tcp(const std::string& host, std::uint16_t port, ClientOptions options) {
    return connect(make_stream_link(make_tcp_stream(host, port)), options);
}

std::shared_ptr<BoardClient> BoardClient::open_serial(const std::optional<std::string>& port, ClientOptions options) {
    std::string name;
    if (port && !port->empty()) {
        name = *port;
    } else {
        auto ports = find_serial_ports();
        if (ports.empty()) throw ConnectError("no serial Meshtastic board found");
        name = ports.front();
    }
    return connect(make_stream_link(make_serial_stream(name)), options);
}

std::shared_ptr<BoardClient> BoardClient::open_ble(const std::string& address, ClientOptions options) {
    return connect(ble::make_ble_link(ble::make_bluez_port(address)), options);
}

void BoardClient::start_threads() {
    reader_ = std::jthread([this](std::stop_token st) {
        name_thread("meshlink-rx");
        reader_loop(st);
    });
    callback_thread_ = std::jthread([this](std::stop_token st) {
        name_thread("meshlink-cb");
        callback_loop(st);
    });
}

// Null once the last shared owner is gone, as during the destructor; publish() then sends nothing.
std::shared_ptr<MeshInterface> BoardClient::self() {
    return std::static_pointer_cast<MeshInterface>(weak_from_this().lock());
}

// Starts a configuration download: at the first connect, after a reopened link and after a board
// reboot. The board ends the download by sending the nonce back, which handle() compares.
void BoardClient::begin_config() {
    std::uint32_t nonce;
    {
        std::lock_guard lock(state_mutex_);
        do {
            // Zero is ruled out because it stands for no download under way; the value still
            // pending is ruled out so that the end of an aborted download is not taken for the end
            // of this one.
            nonce = rng_();
        } while (nonce == 0 || nonce == config_nonce_);
        config_nonce_ = nonce;
        config_deadline_ = Clock::now() + options_.config_timeout;
        staged_channels_.clear();
        // -1 means unknown and, being different from 0, lets senders go ahead until the board
        // reports its queue.
        queue_free_ = -1;
    }
    meshtastic::ToRadio tr;
    tr.set_want_config_id(nonce);
    write(tr);
}

// A turn of the loop receives at most one message and then does the timed work. A LinkError,
// whether from receiving, from a heartbeat or from a begin_config() sent here, is handled in one
// place at the bottom.
void BoardClient::reader_loop(std::stop_token stop) {
    auto next_heartbeat = Clock::now() + options_.heartbeat_interval;
    auto next_expiry = Clock::now() + std::chrono::seconds(1);
    while (!stop.stop_requested()) {
        try {
            auto now = Clock::now();
            // The wait is cut to 200 ms so that the timed work runs even on a silent link. A
            // heartbeat due in 0.4 ms would round down to 0 and an overdue one is negative, so 1
            // ms is the floor.
            auto wait = std::min<Clock::duration>(next_heartbeat - now, std::chrono::milliseconds(200));
            auto msg = link_->receive(
                std::max(std::chrono::duration_cast<std::chrono::milliseconds>(wait), std::chrono::milliseconds(1)));
            if (msg) {
                try {
                    handle(*msg);
                } catch (const LinkError&) {
                    throw;
                } catch (const std::exception& e) {
                    log(LogLevel::warning, std::string("board message not handled: ") + e.what());
                }
            }
            now = Clock::now();
            if (now >= next_heartbeat) {
                if (connected_) sendHeartbeat();
                next_heartbeat = now + options_.heartbeat_interval;
            }
            if (now >= next_expiry) {
                expire_pending();
                next_expiry = now + std::chrono::seconds(1);
            }
            bool config_late;
            {
                std::lock_guard lock(state_mutex_);
                config_late = config_nonce_ != 0 && now > config_deadline_;
            }
            // During the first download connect() keeps the time limit itself, so the reader steps
            // in just for later ones.
            if (config_late && connections_ > 0) throw LinkError("the board did not send its configuration in time");
        } catch (const LinkError& e) {
            // close() interrupts the link on purpose; the LinkError this causes ends the loop
            // without a loss being reported.
            if (stop.stop_requested() || closing_) break;
            // exchange() tells whether a working connection was lost, so a reopened link that
            // fails again before its configuration is complete does not publish a second loss.
            bool was = connected_.exchange(false);
            state_cv_.notify_all();
            log(LogLevel::warning, "board link " + describe_ + " lost: " + e.what());
            set_health(LinkHealth::State::lost, std::string(e.what()), e.what(), 0);
            if (was) publish(bus::topics::kConnectionLost, {});
            // No configuration has ever arrived: connect() reports the error text, and the reader
            // ends without trying again.
            if (connections_ == 0) {
                std::lock_guard lock(state_mutex_);
                connect_error_ = e.what();
                state_cv_.notify_all();
                break;
            }
            if (!options_.auto_reconnect || !reestablish(stop)) break;
            next_heartbeat = Clock::now() + options_.heartbeat_interval;
        }
    }
}

// Tries to reopen the link until it works or the client closes; true means that the configuration
// has been requested, not that it has arrived. A pause precedes the first attempt and doubles
// after a failure up to reconnect_delay_max: from 1 s with a limit of 5 s it runs 1, 2, 4, 5, 5.
bool BoardClient::reestablish(std::stop_token stop) {
    auto delay = options_.reconnect_delay;
    int attempts = 0;
    std::string reason;
    {
        std::lock_guard lock(health_mutex_);
        reason = health_.reason;
    }
    while (!stop.stop_requested() && !closing_) {
        auto until = Clock::now() + delay;
        // Slept in slices of at most 20 ms so that close() is not held up by a long pause.
        while (Clock::now() < until && !stop.stop_requested() && !closing_)
            std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(20)));
        if (stop.stop_requested() || closing_) return false;
        set_health(LinkHealth::State::reconnecting, std::nullopt, reason, ++attempts);
        try {
            link_->open();
            // Opening may have wiped out the interrupt of a close() made meanwhile, as the
            // Bluetooth link clears its flag there; interrupting again leaves the link stopped.
            if (closing_) {
                link_->interrupt();
                return false;
            }
            begin_config();
            log(LogLevel::info, "board link " + describe_ + " reopened");
            return true;
        } catch (const LinkError& e) {
            log(LogLevel::debug, "board link " + describe_ + " still down: " + e.what());
            reason = e.what();
            set_health(LinkHealth::State::reconnecting, std::nullopt, reason, attempts);
            delay = std::min(delay * 2, options_.reconnect_delay_max);
        }
    }
    return false;
}

// Runs on the reader thread and dispatches one message by its kind. Bus events go out after
// state_mutex_ is released, so that a listener can call the getters, which take the same lock.
void BoardClient::handle(const Bytes& raw) {
    meshtastic::FromRadio fr;
    if (!fr.ParseFromArray(raw.data(), static_cast<int>(raw.size()))) {
        log(LogLevel::debug, "undecodable message from the board skipped (" + std::to_string(raw.size()) + " bytes)");
        return;
    }
    switch (fr.payload_variant_case()) {
        case meshtastic::FromRadio::kMyInfo: {
            std::lock_guard lock(state_mutex_);
            my_info_ = fr.my_info();
            local_.setNodeNum(fr.my_info().my_node_num());
            break;
        }
        case meshtastic::FromRadio::kNodeInfo:
            store_node(fr.node_info());
            break;
        case meshtastic::FromRadio::kConfig:
            local_.applyConfig(fr.config());
            break;
        case meshtastic::FromRadio::kModuleConfig:
            local_.applyModuleConfig(fr.moduleconfig());
            break;
        case meshtastic::FromRadio::kChannel: {
            std::lock_guard lock(state_mutex_);
            // During a download channels are gathered and handed over together at the end, so a
            // partial list does not replace the old one; at other times a single channel is
            // applied directly if its index is in range.
            if (config_nonce_ != 0) {
                staged_channels_.push_back(fr.channel());
                break;
            }
            if (fr.channel().index() >= 0 && fr.channel().index() < kMaxChannels) local_.setChannel(fr.channel());
            break;
        }
        case meshtastic::FromRadio::kMetadata: {
            std::lock_guard lock(state_mutex_);
            metadata_ = fr.metadata();
            break;
        }
        case meshtastic::FromRadio::kConfigCompleteId: {
            std::vector<meshtastic::Channel> channels;
            {
                std::lock_guard lock(state_mutex_);
                // A completion with another nonce belongs to an earlier request and is ignored.
                if (config_nonce_ == 0 || fr.config_complete_id() != config_nonce_) break;
                config_nonce_ = 0;
                for (auto& c : staged_channels_)
                    if (c.index() >= 0 && c.index() < kMaxChannels) channels.push_back(std::move(c));
                staged_channels_.clear();
            }
            // The channels are in place before connected_ is raised, because connect() and waiting
            // senders go ahead once they see it.
            local_.setChannels(std::move(channels));
            const std::uint64_t connection = connections_.fetch_add(1) + 1;
            connected_ = true;
            set_health(LinkHealth::State::up, std::string(), "", 0);
            state_cv_.notify_all();
            log(LogLevel::info, "board " + describe_ + " configured");
            bus::Kwargs established;
            established.set("connection", connection);
            publish(bus::topics::kConnectionEstablished, std::move(established));
            break;
        }
        case meshtastic::FromRadio::kPacket:
            handle_packet(fr.packet());
            break;
        case meshtastic::FromRadio::kQueueStatus: {
            std::lock_guard lock(state_mutex_);
            const auto& q = fr.queuestatus();
            queue_free_ = static_cast<int>(q.free());
            // Results are kept just for packets a sender is waiting on, so answers to other
            // packets do not pile up in the map.
            if (q.mesh_packet_id() != 0 && awaiting_queue_.count(q.mesh_packet_id()) != 0)
                queue_results_[q.mesh_packet_id()] = q.res();
            state_cv_.notify_all();
            break;
        }
        case meshtastic::FromRadio::kMqttClientProxyMessage:
            publish(bus::topics::kMqttClientProxyMessage,
                    {{"proxymessage", proxy_message_to_json(fr.mqttclientproxymessage())}});
            break;
        case meshtastic::FromRadio::kClientNotification: {
            const auto& n = fr.clientnotification();
            Json notice = Json::object();
            notice["replyId"] = n.reply_id();
            notice["level"] = meshtastic::LogRecord_Level_Name(n.level());
            // The cut at 400 bytes may split a character, so the repair of invalid UTF-8 has to
            // follow it.
            notice["message"] = text::replace_invalid_utf8(n.message().substr(0, 400));
            log(LogLevel::info, "board " + describe_ + " says: " + notice["message"].get<std::string>());
            publish(bus::topics::kClientNotification, {{"notification", std::move(notice)}});
            break;
        }
        case meshtastic::FromRadio::kRebooted:
            log(LogLevel::info, "board " + describe_ + " rebooted; reading its configuration again");
            // The download starts again while connected_ stays true, so senders are not held up by
            // it.
            begin_config();
            break;
        default:
            break;
    }
}

// Replaces the node's entry with the board's record. The session passkey is learned from admin
// answers in handle_packet(), so it is carried over from the old entry.
void BoardClient::store_node(const meshtastic::NodeInfo& info) {
    Json node = node_info_to_json(info);
    {
        std::lock_guard lock(state_mutex_);
        auto it = nodes_.find(info.num());
        if (it != nodes_.end() && it->second.contains("adminSessionPassKey"))
            node["adminSessionPassKey"] = it->second["adminSessionPassKey"];
        const std::uint32_t own = local_.nodeNum();
        if (own != 0 && info.num() == own && info.has_device_metrics()) note_air_util_locked(info.device_metrics());
        nodes_[info.num()] = node;
        evict_nodes_locked();
    }
    publish(bus::topics::kNodeUpdated, {{"node", node}});
}

// Merges what a packet tells about its sender into the node table. changed is set for a new node
// or for new user, position or metrics data, but not for a mere lastHeard or snr update, so
// routine traffic raises no node event.
void BoardClient::update_node_from_packet(const meshtastic::MeshPacket& p, bool& changed) {
    if (p.from() == 0) return;
    std::lock_guard lock(state_mutex_);
    auto [it, fresh] = nodes_.try_emplace(p.from(), Json::object());
    Json& node = it->second;
    if (fresh) {
        node["num"] = p.from();
        changed = true;
    }
    node["lastHeard"] =
        p.rx_time() != 0 ? static_cast<std::uint32_t>(p.rx_time()) : static_cast<std::uint32_t>(std::time(nullptr));
    if (p.rx_snr() != 0) node["snr"] = p.rx_snr();
    // A packet that started with 3 hops and has 1 left travelled 2. A start of 0 gives no
    // distance, and a limit above the start would wrap around in the unsigned subtraction.
    if (p.hop_start() > 0 && p.hop_start() >= p.hop_limit()) node["hopsAway"] = p.hop_start() - p.hop_limit();
    node["viaMqtt"] = p.via_mqtt();
    if (p.has_decoded()) {
        const auto& d = p.decoded();
        if (d.portnum() == meshtastic::NODEINFO_APP) {
            meshtastic::User u;
            if (u.ParseFromString(d.payload())) {
                node["user"] = to_json(u);
                changed = true;
            }
        } else if (d.portnum() == meshtastic::POSITION_APP) {
            meshtastic::Position pos;
            if (pos.ParseFromString(d.payload())) {
                node["position"] = to_json(pos);
                changed = true;
            }
        } else if (d.portnum() == meshtastic::TELEMETRY_APP) {
            meshtastic::Telemetry t;
            if (t.ParseFromString(d.payload()) && t.has_device_metrics()) {
                node["deviceMetrics"] = to_json(t.device_metrics());
                changed = true;
                // The report is about this board's own radio, so telemetry of other nodes or
                // telemetry that came through MQTT is left out.
                if (p.from() == local_.nodeNum() && !p.via_mqtt()) note_air_util_locked(t.device_metrics());
            }
        }
    }
    // Comes last because the eviction may erase the very entry that node refers to.
    if (fresh) evict_nodes_locked();
}

// Call with state_mutex_ held. Removes the least recently heard node until the bound is met; a
// node with no lastHeard counts as 0 and goes first. With a bound of 2 and nodes heard at 50, 10
// and 30, the one at 10 is erased.
void BoardClient::evict_nodes_locked() {
    const std::uint32_t own = local_.nodeNum();
    while (nodes_.size() > options_.max_nodes) {
        auto victim = nodes_.end();
        std::uint64_t oldest = UINT64_MAX;
        for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
            if (it->first == own) continue;
            std::uint64_t heard = it->second.value("lastHeard", 0ull);
            if (heard < oldest) {
                oldest = heard;
                victim = it;
            }
        }
        if (victim == nodes_.end()) break;
        nodes_.erase(victim);
    }
    // Only the board's own entry is kept beyond the bound.
    assert(nodes_.size() <= options_.max_nodes + 1);
}

// The node table and local_ are brought up to date first, then the response handler is queued and
// the packet published, so handlers and listeners find the new state.
void BoardClient::handle_packet(const meshtastic::MeshPacket& p) {
    bool node_changed = false;
    update_node_from_packet(p, node_changed);
    Json packet = packet_to_json(p);
    const std::uint32_t own = local_.nodeNum();

    // Admin contents are taken from the board itself or from sender 0; an admin packet of another
    // node must not change the local settings.
    if (p.has_decoded() && p.decoded().portnum() == meshtastic::ADMIN_APP && (p.from() == own || p.from() == 0)) {
        meshtastic::AdminMessage admin;
        if (admin.ParseFromString(p.decoded().payload())) {
            local_.noteAdminMessage(admin);
            if (!admin.session_passkey().empty()) {
                std::lock_guard lock(state_mutex_);
                nodes_[own]["adminSessionPassKey"] =
                    bytes_json(Bytes(admin.session_passkey().begin(), admin.session_passkey().end()));
            }
        }
    }

    if (p.has_decoded() && p.decoded().request_id() != 0) {
        ResponseHandler fn;
        {
            std::lock_guard lock(state_mutex_);
            auto it = pending_.find(p.decoded().request_id());
            // A mere delivery confirmation leaves the handler in place unless ack_permitted is
            // set, so the real answer can still find it. Otherwise the handler is removed, which
            // makes it fire at most once.
            if (it != pending_.end() && (!is_routing_ack(p) || it->second.ack_permitted)) {
                fn = std::move(it->second.fn);
                pending_.erase(it);
            }
        }
        // The handler gets its own copy of the packet and runs on the callback thread, since one
        // that sends and waits would block the reader that brings the queue answer.
        if (fn) post_callback([fn = std::move(fn), packet]() { fn(packet); });
    }

    publish(p.has_decoded() ? port_topic(p.decoded().portnum()) : std::string(bus::topics::kReceive),
            {{"packet", packet}});
    if (node_changed) {
        Json node;
        {
            std::lock_guard lock(state_mutex_);
            auto it = nodes_.find(p.from());
            if (it == nodes_.end()) return;
            node = it->second;
        }
        publish(bus::topics::kNodeUpdated, {{"node", node}});
    }
}

void BoardClient::publish(const std::string& topic, bus::Kwargs kwargs) {
    auto me = self();
    if (!me) return;
    kwargs.set("interface", me);
    bus_.publish(topic, kwargs);
    // kwargs holds a second reference to the client; it is emptied first, or release() would not
    // see a count of 1 for the last one.
    kwargs = bus::Kwargs{};
    release(me);
}

void BoardClient::post_callback(std::function<void()> fn) {
    {
        std::lock_guard lock(cb_mutex_);
        if (callbacks_.size() >= options_.max_queued_callbacks) {
            log(LogLevel::warning, "response callback queue full; oldest answer dropped");
            callbacks_.pop_front();
        }
        callbacks_.push_back(std::move(fn));
    }
    cb_cv_.notify_one();
}

void BoardClient::callback_loop(std::stop_token stop) {
    while (true) {
        std::function<void()> fn;
        {
            std::unique_lock lock(cb_mutex_);
            cb_cv_.wait(lock, stop, [&] { return !callbacks_.empty(); });
            // Callbacks still queued at a stop are dropped, not run.
            if (stop.stop_requested()) return;
            fn = std::move(callbacks_.front());
            callbacks_.pop_front();
        }
        try {
            fn();
        } catch (const std::exception& e) {
            log(LogLevel::warning, std::string("response callback failed: ") + e.what());
        } catch (...) {
            log(LogLevel::warning, "response callback failed");
        }
        // A callback may hold the last outside reference to the client: it is dropped while
        // this thread holds one of its own, which goes to the reaper if it is the last.
        auto me = self();
        fn = nullptr;
        release(me);
    }
}

void BoardClient::write(const meshtastic::ToRadio& message) {
    std::string s = message.SerializeAsString();
    link_->send(Bytes(s.begin(), s.end()));
}

// Id 0 is skipped, also after the counter wraps, because handle_packet() and the queue status
// treat 0 as no packet.
std::uint32_t BoardClient::next_packet_id() {
    std::lock_guard lock(state_mutex_);
    do {
        ++packet_counter_;
    } while (packet_counter_ == 0);
    return packet_counter_;
}

std::uint32_t BoardClient::resolve(const Destination& dest) const {
    if (const auto* num = std::get_if<std::uint32_t>(&dest.value)) return *num;
    const std::string& text = std::get<std::string>(dest.value);
    if (text == "^all") return kBroadcastNum;
    if (text == "^local") return local_.nodeNum();
    if (auto n = node_id_to_num(text)) return *n;
    throw std::invalid_argument("not a destination: " + text);
}

bool BoardClient::wait_connected(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_mutex_);
    return state_cv_.wait_for(lock, timeout, [&] { return connected_.load() || closing_.load(); }) && !closing_;
}

meshtastic::MeshPacket BoardClient::sendData(const Bytes& data, const SendDataOptions& o) {
    if (data.size() > kMaxDataPayload)
        throw std::invalid_argument("payload of " + std::to_string(data.size()) + " bytes is above the packet limit");
    if (o.channelIndex && (*o.channelIndex < 0 || *o.channelIndex >= kMaxChannels))
        throw std::invalid_argument("channel index outside 0..7");
    if (o.portNum < 0 || o.portNum > 511) throw std::invalid_argument("port number outside 0..511");
    if (o.hopLimit && (*o.hopLimit < 0 || *o.hopLimit > 7)) throw std::invalid_argument("hop limit outside 0..7");
    meshtastic::MeshPacket p;
    p.set_to(resolve(o.destinationId));
    p.set_channel(static_cast<std::uint32_t>(o.channelIndex.value_or(0)));
    p.set_want_ack(o.wantAck);
    std::uint32_t hop = o.hopLimit ? static_cast<std::uint32_t>(*o.hopLimit) : local_.localConfig().lora().hop_limit();
    // An explicit hop limit of 0 is kept, while a 0 from the board's settings becomes 3.
    p.set_hop_limit(hop == 0 && !o.hopLimit ? 3 : hop);
    auto* d = p.mutable_decoded();
    d->set_portnum(static_cast<meshtastic::PortNum>(o.portNum));
    d->set_payload(std::string(data.begin(), data.end()));
    d->set_want_response(o.wantResponse);
    return send_packet(std::move(p), o.onResponse, o.onResponseAckPermitted, true);
}

// Sends one packet and returns it with its id. With wait_queue it waits for a configured link and
// queue room, then for the board's verdict, and offers a refused packet again under the same id.
// Without it the packet is written once. state_mutex_ is free during a write, because the reader
// needs it to take in the answer.
meshtastic::MeshPacket BoardClient::send_packet(meshtastic::MeshPacket p, ResponseHandler on_response,
                                                bool ack_permitted, bool wait_queue) {
    if (closing_) throw LinkError("board link closed");
    // The reader alone takes in the board's queue answers: waiting for one there never ends
    // before the time-out.
    assert((!wait_queue || std::this_thread::get_id() != reader_.get_id()) &&
           "the reader thread does not send and wait");
    if (wait_queue) {
        if (!wait_connected(options_.send_link_wait)) throw LinkError("board link " + describe_ + " is down");
        std::unique_lock lock(state_mutex_);
        bool ok =
            state_cv_.wait_for(lock, options_.queue_wait, [&] { return queue_free_ != 0 || !connected_ || closing_; });
        if (closing_ || !connected_) throw LinkError("board link " + describe_ + " is down");
        if (!ok) throw LinkError("the board's transmit queue stayed full");
    } else if (!connected_) {
        throw LinkError("board link " + describe_ + " is down");
    }
    p.set_id(next_packet_id());
    if (on_response) {
        // Registered before the write, as the answer can arrive before write() returns. When the
        // table is full, the handler closest to expiry is dropped without being called.
        std::lock_guard lock(state_mutex_);
        if (pending_.size() >= options_.max_pending_responses) {
            auto oldest = std::min_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
                return a.second.expires < b.second.expires;
            });
            pending_.erase(oldest);
        }
        pending_[p.id()] = Pending{std::move(on_response), ack_permitted, Clock::now() + options_.response_ttl};
    }
    meshtastic::ToRadio tr;
    *tr.mutable_packet() = p;
    const std::uint32_t id = p.id();
    auto forget = [&] {
        std::lock_guard lock(state_mutex_);
        awaiting_queue_.erase(id);
        queue_results_.erase(id);
    };
    for (int attempt = 0;; ++attempt) {
        if (wait_queue) {
            // The id is announced before the write, since the reader discards results for ids that
            // nobody awaits.
            std::lock_guard lock(state_mutex_);
            awaiting_queue_.insert(id);
            queue_results_.erase(id);
        }
        try {
            write(tr);
        } catch (...) {
            // After a failed write neither a queue entry nor a handler that could fire after the
            // exception may stay behind.
            forget();
            std::lock_guard lock(state_mutex_);
            pending_.erase(id);
            throw;
        }
        if (!wait_queue) break;
        // The board answers every packet with its queue state: accepted, or refused because
        // the queue is full, in which case the packet is offered again once there is room.
        std::unique_lock lock(state_mutex_);
        state_cv_.wait_for(lock, options_.queue_confirm_wait,
                           [&] { return queue_results_.count(id) != 0 || !connected_ || closing_; });
        auto it = queue_results_.find(id);
        const bool answered = it != queue_results_.end();
        // No answer in time counts as accepted, so the packet is not offered a second time.
        const int res = answered ? it->second : 0;
        awaiting_queue_.erase(id);
        queue_results_.erase(id);
        if (res == 0) {
            // Without a status from the board the free count is lowered by hand; an answer has
            // already set it, and 0 and -1 stay as they are.
            if (!answered && queue_free_ > 0) --queue_free_;
            break;
        }
        // With queue_retries at 3 the packet is written at attempts 0, 1 and 2, and a third
        // refusal throws.
        if (attempt + 1 >= options_.queue_retries || !connected_ || closing_) {
            pending_.erase(id);
            throw LinkError("the board's transmit queue stayed full");
        }
        state_cv_.wait_for(lock, options_.queue_wait, [&] { return queue_free_ != 0 || !connected_ || closing_; });
    }
    return p;
}

void BoardClient::sendMqttClientProxyMessage(const std::string& topic, const Bytes& payload) {
    if (closing_) throw LinkError("board link closed");
    if (!wait_connected(options_.send_link_wait)) throw LinkError("board link " + describe_ + " is down");
    meshtastic::ToRadio tr;
    auto* m = tr.mutable_mqttclientproxymessage();
    m->set_topic(topic);
    m->set_data(std::string(payload.begin(), payload.end()));
    write(tr);
}

void BoardClient::sendHeartbeat() {
    meshtastic::ToRadio tr;
    tr.mutable_heartbeat();
    write(tr);
}

// An expired handler is dropped without a call, so whoever waits for the answer needs a time limit
// of its own.
void BoardClient::expire_pending() {
    auto now = Clock::now();
    std::lock_guard lock(state_mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.expires < now) {
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
}

std::map<std::uint32_t, Json> BoardClient::nodesByNum() const {
    std::lock_guard lock(state_mutex_);
    return nodes_;
}

std::map<std::string, Json> BoardClient::nodes() const {
    std::map<std::string, Json> out;
    std::lock_guard lock(state_mutex_);
    for (const auto& [num, node] : nodes_) out[node_num_to_id(num)] = node;
    return out;
}

std::optional<Json> BoardClient::getMyNodeInfo() const {
    std::uint32_t own = local_.nodeNum();
    std::lock_guard lock(state_mutex_);
    auto it = nodes_.find(own);
    if (it == nodes_.end()) return std::nullopt;
    return it->second;
}

std::optional<meshtastic::MyNodeInfo> BoardClient::myInfo() const {
    std::lock_guard lock(state_mutex_);
    return my_info_;
}

std::optional<meshtastic::DeviceMetadata> BoardClient::metadata() const {
    std::lock_guard lock(state_mutex_);
    return metadata_;
}

// Makes the reader's receive() fail as if the link had broken. closing_ stays false, so the normal
// loss handling follows, with a reconnect if auto_reconnect is on.
void BoardClient::drop_link() { link_->interrupt(); }

std::optional<LinkHealth> BoardClient::link_health() const {
    std::lock_guard lock(health_mutex_);
    return health_;
}

// Call with state_mutex_ held. NaN has to be refused before std::clamp, which would let it
// through; a finite 130 is stored as 100. A refused value leaves the previous report in place.
void BoardClient::note_air_util_locked(const meshtastic::DeviceMetrics& metrics) {
    if (!metrics.has_air_util_tx() || !std::isfinite(metrics.air_util_tx())) return;
    air_util_ = AirUtilReport{std::clamp(static_cast<double>(metrics.air_util_tx()), 0.0, 100.0),
                              std::chrono::steady_clock::now()};
}

std::optional<AirUtilReport> BoardClient::air_util_report() const {
    std::lock_guard lock(state_mutex_);
    return air_util_;
}

namespace {

// An error text of the link (the system's, or one that quotes what the board sent): bounded,
// and cut on a UTF-8 character boundary.
std::string bounded_reason(const std::string& text) {
    // The loop steps back while the first byte cut off is a continuation byte. Were the limit 4,
    // the 5 bytes of abcé would be cut inside é, so n goes from 4 to 3 and abc remains. A text
    // within the limit is kept whole.
    std::size_t n = std::min(text.size(), kMaxLinkReasonBytes);
    while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

}  // namespace

// An absent dropped leaves the reason of the last loss unchanged, as during reconnect attempts;
// the empty string given when the link is up clears it.
void BoardClient::set_health(LinkHealth::State state, const std::optional<std::string>& dropped,
                             const std::string& reason, int attempts) {
    std::lock_guard lock(health_mutex_);
    health_.state = state;
    if (dropped) health_.dropped = bounded_reason(*dropped);
    health_.reason = bounded_reason(reason);
    health_.attempts = attempts;
}

// The first call does the work and later ones return at once. closing_ is set before the
// interrupt, so the reader takes the resulting error for the end and does not reconnect. A client
// thread that calls this is not joined here, as it cannot wait for itself; the destructor deals
// with it.
void BoardClient::close() {
    if (closing_.exchange(true)) return;
    connected_ = false;
    reader_.request_stop();
    callback_thread_.request_stop();
    link_->interrupt();
    state_cv_.notify_all();
    cb_cv_.notify_all();
    for (auto* t : {&reader_, &callback_thread_}) {
        if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
    }
}

}  // namespace vesk::meshlink
