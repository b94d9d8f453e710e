#pragma once
// NodeRegistry: what the program knows of the nodes around it.
//
// Owns: the neighbour registry fed from the board's node table and from every frame of the
// protocol; the versions, compatibility marks, presence-signature marks and census learnt from
// beacons; the registry of internet peers; and the store-task worker "tvesk-contacts" that
// writes the contacts and board keys learnt on the way (joined in the destructor once the tasks
// queued before it have run).
//
// Reads of the board link (own id, role, demo flag, node table) go through LinkState.
//
// Threads: frames and node updates arrive on the board's receive thread (through the board
// link, as its BoardLinkListener) or the broker link's dispatch worker; the internet-peer
// registry is written by the network service, the hub request server and the relay
// registration; readers are the user interface, the status collector and the hub request
// client.
//
// Time: every age, window and expiry of these tables runs on the monotonic clock, so a wall
// clock set back or forward neither keeps a departed node live nor drops a present one. A
// time that comes as a wall time (the board's "lastHeard", a census's stamp) is turned once,
// when it arrives, into a monotonic time less its age then; the wall time is kept only to be
// shown.
//
// Locks: `_nodes_lock` (re-entrant) guards every table, per-node clock and mark below. Calls
// into LinkState are made under it (their lock is a leaf of the link's); callbacks are raised and
// store tasks run outside it. The store-task queue's lock `tasks_mu_` is a leaf. Lock order:
// board link handler guard -> _nodes_lock -> board link identity lock (leaf); tasks_mu_ leaf.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "air_carrier/air_carrier.h"
#include "app/device/board_link.h"
#include "app/device/device_types.h"

namespace vesk::device {

class NodeRegistry final : public BoardLinkListener {
public:
    static constexpr int HUB_STATUS_FRESH_WINDOW = 150;
    static constexpr int CLIENT_HELLO_FRESH_WINDOW = 1500;
    static constexpr int INTERNET_ROUTE_FRESH_WINDOW = 1200;
    static constexpr int NETWORK_CENSUS_FRESH_WINDOW = 10800;

    // `link` must outlive the registry.
    NodeRegistry(const LinkState& link, const DeviceOptions& options);
    ~NodeRegistry() override;
    NodeRegistry(const NodeRegistry&) = delete;
    NodeRegistry& operator=(const NodeRegistry&) = delete;

    // ---- settings (any thread) ----
    int node_timeout() const { return node_timeout_.load(); }
    void set_node_timeout(int seconds) { node_timeout_.store(seconds); }
    double peer_pulling_ttl() const { return peer_pulling_ttl_.load(); }
    int internet_peer_max_failures() const { return internet_peer_max_failures_.load(); }

    // ---- what the board link hands in (BoardLinkListener) ----
    // A frame of the protocol heard by the listener carrier (or injected by the broker link).
    void on_protocol_frame(std::uint32_t sender, const air_carrier::Bytes& frame, bool via_mqtt) override;
    // One entry of the board's node table (read at discovery, or updated by the board).
    void on_node_info(const ordered_json& node_info) override;
    // The link is open and its node table can be read: takes the whole table in.
    void on_link_opened() override;
    // A reconnect: forgets the neighbours, transports, farewells and internet peers of the old link.
    void forget_link();

    // ---- neighbour registry ----
    void register_node_event(const std::string& node_id, const std::string& role = "CLIENT",
                             std::optional<int> hops_away = std::nullopt, bool via_mqtt = false,
                             const std::string& short_name = "", std::optional<double> last_heard = std::nullopt,
                             std::optional<int> battery_level = std::nullopt);
    std::string get_node_role(const std::string& node_id);
    bool is_node_present(const std::string& node_id);
    std::optional<bool> proto_via_mqtt(const std::string& node_id);
    bool in_protocol_contact_via_layer1(const std::string& node_id);
    bool has_fresh_hub_beacon();
    std::optional<std::string> visible_vesk_hub_peer();
    std::vector<std::string> get_known_vesk_node_ids();
    // The same, only the programs heard on the air (a program heard only on the broker, under
    // an id anyone may invent, is left out), and the own node.
    std::vector<std::string> get_air_vesk_node_ids();
    std::vector<ordered_json> get_active_nodes_snapshot();
    ordered_json get_self_node_info();
    int known_nodes_total();
    // Entries held by all per-sender tables of the registry together (bounded by
    // max_tracked_nodes per table). Past the bound, a table drops the entries of nodes known
    // only from a broker first (anyone there can name any number of senders), oldest first,
    // and those of nodes heard on the air only when the air's alone fill it.
    std::size_t tracked_entries();
    int nearby_clients();
    int nearby_hubs();
    void set_nearby_clients(int n);
    void set_nearby_hubs(int n);
    // Hubs reachable on any road: internet peers and, with `board_up`, the hubs heard through
    // the board (while its link is down nothing heard through it counts).
    int reachable_hubs(bool board_up = true);
    void note_peer_pulling(const std::string& node_id);
    bool is_peer_pulling(const std::string& node_id);
    void remember_radio_sync_peer(const std::optional<std::string>& node_id);
    std::optional<std::string> last_radio_sync_peer();
    // Waits until every store task queued so far has run.
    void flush_db_tasks();

    // ---- versions, compatibility, presence, census ----
    void note_network_version_info(const ordered_json& info);
    void note_network_census(const ordered_json& compact);
    std::optional<ordered_json> get_network_census();
    std::optional<std::string> get_newer_version();
    bool is_peer_compatible(const ordered_json& peer);
    bool is_node_compatible(const std::string& node_id);
    std::optional<std::string> get_incompatible_reason();
    bool is_identity_verified(const std::string& node_id);
    // (reason key, detail map) or nothing.
    static std::optional<std::pair<std::string, ordered_json>> _peer_incompat_reason(const ordered_json& protocol,
                                                                                     const ordered_json& protocol_min,
                                                                                     const ordered_json& client,
                                                                                     const ordered_json& client_min);

    // ---- internet-peer registry ----
    // `addr`: a node id text, or an [address, port] list.
    void register_internet_peer(const ordered_json& addr, const std::string& via = "dht");
    void report_internet_peer_info(const ordered_json& addr, const ordered_json& info);
    bool should_sync_internet_peer(const ordered_json& addr);
    // `incoming`: the exchange was one a peer started with this node's hub request server.
    void report_internet_peer_result(const ordered_json& addr, bool responded, bool incoming = false);
    void note_relay_route_alive();
    bool has_internet_route();
    std::optional<std::string> get_internet_via(const ordered_json& addr);
    std::optional<std::string> get_internet_peer_via(const ordered_json& addr);
    std::vector<ordered_json> get_internet_peers_snapshot();
    std::set<HubKey> internet_hub_keys();
    // Nothing for a value that is neither node id text nor an (address, port) pair.
    static std::optional<PeerKey> _internet_peer_key(const ordered_json& addr);

private:
    struct NodeEntry {
        std::string role = "CLIENT";
        // When the node was last heard: `last_seen` is the wall time shown, `heard_at` the
        // monotonic time every age and expiry is read from.
        double last_seen = 0.0;
        double heard_at = 0.0;
        // The board's last "lastHeard" for the node as it came (its own wall time): the same
        // value read again from the node table is no new sighting.
        std::optional<double> board_last_heard;
        std::optional<int> hops_away;
        bool via_mqtt = false;
        std::string short_name;
        std::optional<int> battery_level;
        std::uint64_t order = 0;
        // Heard on the air at least once (its node-table entry or a protocol frame not from
        // a broker); entries of nodes known only from a broker are dropped first.
        bool on_air = false;
    };

    // Wall time: only for what is shown, stored or sent, and for stamps that came from outside.
    double wall_now() const { return clock_->wall(); }
    // Monotonic time: every age, window and expiry of the registry.
    double mono_now() const { return clock_->now(); }
    void _sync_from_node_db();
    void _clean_stale_nodes();
    void _forget_node(const std::string& node_id);
    bool _register_from_protocol_frame(std::uint32_t sender, bool via_mqtt);
    void _queue_db_task(std::function<void()> task);
    void _run_db_tasks(std::stop_token stop);
    void _raise_new_peer(const std::string& node_id);
    ordered_json _peer_record(const PeerKey& key, const InternetPeerEntry& e) const;
    void _bound_peers_locked();
    void _bound_nodes_locked();
    bool _fresh(const std::map<std::string, double>& m, const std::string& id, double window, bool strict) const;
    void _maybe_bump_latest_client_version(const ordered_json& version);
    void _maybe_bump_latest_protocol_version(const ordered_json& version);
    static std::string _format_incompat_detail(const ordered_json& detail);
    void _note_peer_compatibility(const ordered_json& payload, const std::string& node_id);
    std::optional<std::string> _network_floor_reason();
    // The signature status ("ok", "mismatch", "stale", "bad", "unsigned").
    std::string _note_presence_signature(const ordered_json& payload, const std::string& node_id);

    const LinkState& link_;
    const DeviceOptions options_;
    const std::shared_ptr<clock::Clock> clock_;
    std::atomic<int> node_timeout_{300};
    std::atomic<double> peer_pulling_ttl_{120.0};
    std::atomic<int> internet_peer_max_failures_{3};

    mutable std::recursive_mutex _nodes_lock;
    int stub_clients_ = 0;
    int stub_hubs_ = 0;

    std::map<std::string, NodeEntry> _active_nodes;
    std::uint64_t node_order_ = 0;
    std::set<std::string> _known_node_ids;
    std::map<std::string, double> _vesk_nodes_seen;
    std::map<std::string, double> _hub_internet_seen;
    std::map<std::string, std::pair<bool, double>> _proto_transport_seen;
    std::map<std::string, double> _said_bye;
    std::map<std::string, std::string> _board_key_seen;
    std::map<std::string, double> _peer_pulling_seen;
    std::optional<std::string> _last_radio_sync_peer;

    std::optional<std::string> _latest_known_client_version;
    std::optional<std::string> _latest_known_protocol_version;
    std::optional<std::string> _network_client_min;
    std::optional<std::string> _network_protocol_min;
    std::optional<std::string> _incompat_reason_key;
    double _incompat_seen_at = 0.0;
    std::map<std::string, double> _peer_incompat;
    std::map<std::string, double> _identity_verified;
    std::map<std::string, std::string> _presence_sig_last_status;
    std::optional<ordered_json> _network_census;
    double _network_census_heard_at = 0.0;  // monotonic, less the census's age when it came

    std::map<PeerKey, InternetPeerEntry> _internet_peers;
    std::uint64_t peer_order_ = 0;
    std::optional<double> _internet_route_confirmed_at;  // monotonic

    // The store-task queue and its worker (started with the first task).
    std::mutex tasks_mu_;
    std::condition_variable_any tasks_cv_;
    std::condition_variable tasks_done_cv_;
    std::deque<std::function<void()>> tasks_;
    std::uint64_t tasks_queued_ = 0;
    std::uint64_t tasks_done_ = 0;
    std::jthread tasks_worker_;  // last member: joined before the queue goes
};

}  // namespace vesk::device
