// The library's client of a real Meshtastic board over one Link (serial, TCP or BLE).
//
// Start-up: `connect` opens the link, sends want_config_id with a fresh nonce and waits (at
// most ClientOptions::config_timeout) until the board has sent my_info, its own and the other
// nodes' node_info, config, module_config, the channel slots and config_complete_id with that
// nonce. Until then nothing is published on the bus except node updates.
//
// Threads:
//   - "meshlink-rx", the reader: receives FromRadio messages, keeps the node table and the
//     local node current, publishes on the bus (Bus::publish: a failing listener is reported
//     to the bus's error sink and never stops the reader), sends the heartbeat and, after a
//     link failure, reconnects (with auto_reconnect) and downloads the configuration again.
//   - "meshlink-cb", the callback thread: runs every sendData onResponse callback, in arrival
//     order, so that a callback may itself send and wait (it never runs on the reader).
//   - "meshlink-reap", one for the process: destroys a client whose last reference one of its
//     own threads let go of (the destructor joins those threads, so it never runs on them).
//   - callers' threads: sendData, sendMqttClientProxyMessage and the admin operations; a
//     sendData waits for a free slot in the board's transmit queue and, while the link is
//     being re-established, for the link.
// Lock order: `state_mutex_` (node table, response handlers, transmit-queue state) is a leaf:
// nothing is called out of it, neither the bus, nor a callback, nor the link. The link's own
// write lock is taken without `state_mutex_` held.
//
// Published on the bus (platform/bus/topics.h for the keyword arguments):
//   "meshtastic.receive.data.<PortNum name>" for each decoded packet, "meshtastic.receive"
//   for packets the client could not decode, "meshtastic.node.updated" when a node's entry
//   gains or changes user, position or metrics, "meshtastic.mqttclientproxymessage" for the
//   board's MQTT uplink, and "meshtastic.connection.established"/".lost".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "platform/bus/bus.h"
#include "platform/meshlink/link.h"
#include "platform/meshlink/mesh_interface.h"

namespace vesk::meshlink {

// The board did not complete the start-up exchange.
class ConnectError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ClientOptions {
    std::chrono::milliseconds config_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds heartbeat_interval{std::chrono::seconds(300)};
    bool auto_reconnect = true;
    std::chrono::milliseconds reconnect_delay{std::chrono::seconds(1)};       // first retry
    std::chrono::milliseconds reconnect_delay_max{std::chrono::seconds(10)};  // doubling up to this
    // How long sendData waits for a lost link to come back before it fails.
    std::chrono::milliseconds send_link_wait{std::chrono::seconds(10)};
    // How long sendData waits for a free slot in the board's transmit queue.
    std::chrono::milliseconds queue_wait{std::chrono::seconds(60)};
    // How long sendData waits for the board to confirm that it queued a packet; a board that
    // never confirms (old firmware) is taken to have queued it after this time.
    std::chrono::milliseconds queue_confirm_wait{std::chrono::seconds(2)};
    int queue_retries = 8;  // a packet the board refused for a full queue is offered again
    // Response callbacks not answered within this time are forgotten.
    std::chrono::milliseconds response_ttl{std::chrono::minutes(10)};
    std::size_t max_nodes = 4096;  // node table bound; the longest unheard go first
    std::size_t max_pending_responses = 4096;
    std::size_t max_queued_callbacks = 4096;
    // nullptr: the process-wide bus. Another bus must outlive the client's threads: close()
    // the client before destroying it (a publication may hold the client past its last
    // outside reference).
    bus::Bus* bus = nullptr;
};

class BoardClient final : public MeshInterface, public std::enable_shared_from_this<BoardClient> {
    struct Private {};

public:
    // Opens the link and downloads the configuration; ConnectError or LinkError on failure
    // (the link is then closed again).
    static std::shared_ptr<BoardClient> connect(std::unique_ptr<Link> link, ClientOptions options = {});
    static std::shared_ptr<BoardClient> open_tcp(const std::string& host, std::uint16_t port = kDefaultTcpPort,
                                                 ClientOptions options = {});
    // The named port, or the first port find_serial_ports() reports (ConnectError when none).
    static std::shared_ptr<BoardClient> open_serial(const std::optional<std::string>& port, ClientOptions options = {});
    // Over BlueZ; an empty address takes the first Meshtastic device a scan finds.
    static std::shared_ptr<BoardClient> open_ble(const std::string& address, ClientOptions options = {});

    BoardClient(Private, std::unique_ptr<Link> link, ClientOptions options);
    ~BoardClient() override;

    meshtastic::MeshPacket sendData(const Bytes& data, const SendDataOptions& options) override;
    void sendMqttClientProxyMessage(const std::string& topic, const Bytes& payload) override;
    LocalNode& localNode() override { return local_; }
    std::map<std::uint32_t, Json> nodesByNum() const override;
    std::map<std::string, Json> nodes() const override;
    std::optional<Json> getMyNodeInfo() const override;
    // Stops the threads and closes the link; idempotent; safe from any thread, also from a
    // bus listener or a response callback of this client.
    void close() override;

    std::optional<LinkHealth> link_health() const override;
    // From the own node's Telemetry packets and its node_info (not from packets that came
    // over MQTT); a value outside 0..100 is bounded to it, one that is not a number ignored.
    std::optional<AirUtilReport> air_util_report() const override;
    bool connected() const { return connected_.load(); }
    bool closed() const { return closing_.load(); }
    LinkKind kind() const { return kind_; }
    std::string describe() const { return describe_; }
    std::optional<meshtastic::MyNodeInfo> myInfo() const;
    std::optional<meshtastic::DeviceMetadata> metadata() const;
    // Completed start-up exchanges: 1 after connect, +1 for every reconnect.
    std::uint64_t connection_count() const { return connections_.load(); }
    // Interrupts the link as a lost connection would (a forced disconnect).
    void drop_link();
    void sendHeartbeat();
    // Waits until the link is up (true) or `timeout` passed (false).
    bool wait_connected(std::chrono::milliseconds timeout) const;

private:
    struct Pending {
        ResponseHandler fn;
        bool ack_permitted;
        std::chrono::steady_clock::time_point expires;
    };

    void start_threads();
    void reader_loop(std::stop_token stop);
    void callback_loop(std::stop_token stop);
    bool reestablish(std::stop_token stop);
    void begin_config();
    void handle(const Bytes& raw);
    void handle_packet(const meshtastic::MeshPacket& packet);
    void update_node_from_packet(const meshtastic::MeshPacket& packet, bool& changed);
    void store_node(const meshtastic::NodeInfo& info);
    void note_air_util_locked(const meshtastic::DeviceMetrics& metrics);
    void publish(const std::string& topic, bus::Kwargs kwargs);
    void post_callback(std::function<void()> fn);
    void write(const meshtastic::ToRadio& message);
    meshtastic::MeshPacket send_packet(meshtastic::MeshPacket packet, ResponseHandler on_response, bool ack_permitted,
                                       bool wait_queue);
    std::uint32_t resolve(const Destination& dest) const;
    std::uint32_t next_packet_id();
    void expire_pending();
    void evict_nodes_locked();
    std::shared_ptr<MeshInterface> self();

    std::unique_ptr<Link> link_;
    const ClientOptions options_;
    const LinkKind kind_;
    const std::string describe_;
    bus::Bus& bus_;
    LocalNode local_;

    mutable std::mutex state_mutex_;
    mutable std::condition_variable state_cv_;
    std::map<std::uint32_t, Json> nodes_;
    std::map<std::uint32_t, Pending> pending_;
    std::optional<meshtastic::MyNodeInfo> my_info_;
    std::optional<meshtastic::DeviceMetadata> metadata_;
    std::optional<AirUtilReport> air_util_;  // the own node's latest
    std::vector<meshtastic::Channel> staged_channels_;
    std::uint32_t config_nonce_ = 0;
    std::chrono::steady_clock::time_point config_deadline_{};
    int queue_free_ = -1;                         // -1: the board has not reported its queue yet
    std::map<std::uint32_t, int> queue_results_;  // packet id -> the board's queue answer
    std::set<std::uint32_t> awaiting_queue_;      // packets whose queue answer is awaited
    std::uint32_t packet_counter_ = 0;
    std::mt19937 rng_;
    std::string connect_error_;

    // The link's state for the user (link_health); a leaf lock, set by the reader thread.
    mutable std::mutex health_mutex_;
    LinkHealth health_;
    // `dropped`: why the link dropped (nothing: as before).
    void set_health(LinkHealth::State state, const std::optional<std::string>& dropped, const std::string& reason,
                    int attempts);

    std::atomic<bool> connected_{false};
    std::atomic<bool> closing_{false};
    std::atomic<std::uint64_t> connections_{0};
    std::chrono::steady_clock::time_point last_write_{};

    std::mutex cb_mutex_;
    std::condition_variable_any cb_cv_;
    std::deque<std::function<void()>> callbacks_;

    std::jthread reader_;
    std::jthread callback_thread_;
};

}  // namespace vesk::meshlink
