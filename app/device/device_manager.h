#pragma once
// DeviceManager: the program's link to its one Meshtastic board, and what it knows of the
// nodes around it.
//
// Owns: the board link (or the demo device), the neighbour registry fed from the board's
// node table and from every frame of the protocol, the versions, compatibility marks,
// presence-signature marks and census learnt from beacons, and the registry of internet
// peers.
//
// Threads: frames arrive on the board's receive thread or the broker link's dispatch worker;
// node updates and the activity clock on the receive thread; the internet-peer registry is
// written by the network service, the hub request server and the relay registration; readers
// are the user interface, the status collector and the hub request client. Store writes run on
// the process-wide "tvesk-contacts" thread.
//
// Locks: `_nodes_lock` (re-entrant) guards every registry, per-node clock and mark and the
// internet-peer registry. Callbacks are raised and store tasks run outside it. Lock order:
// _nodes_lock before the beacon-carrier lock before the identity lock (a leaf); the radio send
// lock is only taken by the close thread, never under _nodes_lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "air_carrier/air_carrier.h"
#include "frame_forge/constants.h"
#include "platform/clock/clock.h"
#include "platform/meshlink/mesh_interface.h"

namespace vesk::device {

using frame_forge::AREAFIX_TCP_PORT;
using nlohmann::ordered_json;
using InterfacePtr = std::shared_ptr<meshlink::MeshInterface>;

// ---- role sets ------------------------------------------------------------------------------
extern const std::set<std::string> ALL_MESHTASTIC_ROLES;
extern const std::set<std::string> HUB_ROLES;
extern const std::set<std::string> CLIENT_ROLES;
extern const std::set<std::string> PARTICIPANT_ROLES;
extern const std::set<std::string> TECHNICAL_ROLES;

// Key of the internet-peer registry: (dotted IPv4 text, port) for a peer found by address,
// the node id text for a relay peer.
using AddrKey = std::pair<std::string, int>;
using PeerKey = std::variant<AddrKey, std::string>;

// A hub key of internet_hub_keys(): a node id, or ("addr", peer key) when none is known.
using HubKey = std::variant<std::string, PeerKey>;

struct InternetPeerEntry {
    double last_seen = 0.0;
    int fail_count = 0;
    bool confirmed = false;
    std::string via = "dht";
    std::optional<double> confirmed_at;
    std::optional<ordered_json> info;
    // Confirmed by an exchange this node started (an outgoing one): only such a peer counts
    // as a reachable hub.
    bool confirmed_outgoing = false;
    std::optional<double> confirmed_outgoing_at;
    std::uint64_t order = 0;  // registration order
};

struct DeviceOptions {
    std::function<void(const std::string& node_id)> on_new_protocol_peer;
    std::function<void(const std::vector<std::string>& areas)> on_new_mail_announced;
    // Wall time of the registries and stamps, monotonic time of the radio activity, and the
    // clock of every bounded wait (open, close, send lock, BLE grace, session key, read-back).
    std::shared_ptr<clock::Clock> clock = clock::system_clock();
    // Bound of the internet-peer registry; the oldest unconfirmed entries go first.
    std::size_t max_internet_peers = 4096;
    // Bound of each per-sender table of the neighbour registry (sightings, transports, key
    // and signature states): sender numbers are outside input, so a flood of made-up ones
    // evicts the longest-unheard entries instead of growing the tables.
    std::size_t max_tracked_nodes = 4096;
    // Opens a board link for the connect sequence; empty: the board client by connection type.
    std::function<InterfacePtr(const ordered_json& config)> opener;
    // The host's internet probe; empty: two TCP connections to public resolvers.
    std::function<bool()> internet_probe;
    double open_timeout = 150.0;
    double close_timeout = 10.0;
    double send_lock_wait_timeout = 5.0;
    double channel_verify_timeout = 15.0;
    double session_key_timeout = 5.0;
};

class DeviceManager;

// The program's own channel on a board (channel.cpp): found by name and key, or created in the
// first free slot after the admin session key has come, then read back. They block for up to
// their time-outs while the board client's reader thread delivers the answers, so they never
// run on that thread.
void ensure_own_channel(meshlink::LocalNode& local_node, const InterfacePtr& link,
                        const std::shared_ptr<clock::Clock>& clock, double session_key_timeout, double verify_timeout);
void wait_for_session_key(meshlink::LocalNode& local_node, const InterfacePtr& link, clock::Clock& clock,
                          double timeout);
void verify_own_channel(meshlink::LocalNode& local_node, clock::Clock& clock, double verify_timeout, int channel_index);

// Shared by the manager and its bus and carrier handlers, which may still run on a board's
// reader thread after the manager has gone: a handler takes `mu` and calls through only while
// `self` is set.
struct HandlerGuard {
    std::mutex mu;
    DeviceManager* self = nullptr;
};

class DeviceManager {
public:
    static constexpr double CONNECT_TIMEOUT = 90.0;
    static constexpr double OPEN_TIMEOUT = CONNECT_TIMEOUT + 60.0;
    static constexpr double CLOSE_TIMEOUT = 10.0;
    static constexpr double SEND_LOCK_WAIT_TIMEOUT = 5.0;
    static constexpr double BLE_CLOSE_GRACE = 3.0;
    static constexpr double BLE_FORCE_DISCONNECT_TIMEOUT = 4.0;
    static constexpr double VESK_CHANNEL_VERIFY_TIMEOUT = 15.0;
    static constexpr int HUB_STATUS_FRESH_WINDOW = 150;
    static constexpr int CLIENT_HELLO_FRESH_WINDOW = 1500;
    static constexpr int INTERNET_ROUTE_FRESH_WINDOW = 1200;
    static constexpr int NETWORK_CENSUS_FRESH_WINDOW = 10800;

    explicit DeviceManager(ordered_json config, DeviceOptions options = {});
    ~DeviceManager();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // ---- public fields (read by other subsystems) ----
    // `config` is the map given at construction; only the connecting thread touches it.
    ordered_json config;
    std::atomic<bool> is_mock{false};
    std::atomic<bool> has_internet{false};
    std::atomic<std::int64_t> interface_generation{0};
    // The identity of the own board, written by the connecting or closing thread and read by
    // any thread: copies taken under a leaf lock of their own, so a reader never sees a value
    // being replaced. A reader that took the link must tolerate its being closed under it.
    std::string role() const;                         // Meshtastic role name; "CLIENT" at first
    std::optional<std::string> board_region() const;  // LoRa region name; none when unset
    std::string node_id() const;                      // "0xDEMO1234" until the first connect
    InterfacePtr interface() const;                   // the open link, or none
    std::optional<std::string> mock_reason() const;   // why the demo device runs; none on a board
    int node_timeout = 300;
    double PEER_PULLING_TTL = 120.0;
    int internet_peer_max_failures = 3;

    // ---- connection ----
    bool reconnect();
    void close();

    // ---- neighbour registry ----
    // Frame handler of the listener carrier.
    void _on_protocol_frame(std::uint32_t sender, const air_carrier::Bytes& frame, bool via_mqtt = false);
    void _register_from_node_info(const ordered_json& node_info);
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
    std::vector<ordered_json> get_active_nodes_snapshot();
    ordered_json get_self_node_info();
    int known_nodes_total();
    // Entries held by all per-sender tables of the registry together (bounded by
    // max_tracked_nodes per table).
    std::size_t tracked_entries();
    int nearby_clients();
    int nearby_hubs();
    void set_nearby_clients(int n);
    void set_nearby_hubs(int n);
    int reachable_hubs();
    bool is_hub() const;
    bool is_base() const;
    void note_peer_pulling(const std::string& node_id);
    bool is_peer_pulling(const std::string& node_id);
    void remember_radio_sync_peer(const std::optional<std::string>& node_id);
    std::optional<std::string> last_radio_sync_peer();
    std::optional<double> seconds_since_radio_activity() const;
    std::shared_ptr<air_carrier::AirCarrier> get_beacon_radio();
    void flush_db_tasks();
    // Starts node discovery and the listeners on the open link.
    void _start_node_discovery();

    // ---- versions, compatibility, presence, census ----
    void note_network_version_info(const ordered_json& info);
    void note_network_census(const ordered_json& compact);
    std::optional<ordered_json> get_network_census();
    std::optional<std::string> get_newer_version();
    bool is_peer_compatible(const ordered_json& peer);
    bool is_node_compatible(const std::string& node_id);
    std::optional<std::string> get_incompatible_reason();
    bool is_identity_verified(const std::string& node_id);
    void _maybe_bump_latest_client_version(const ordered_json& version);
    void _maybe_bump_latest_protocol_version(const ordered_json& version);
    // (reason key, detail map) or nothing.
    static std::optional<std::pair<std::string, ordered_json>> _peer_incompat_reason(const ordered_json& protocol,
                                                                                     const ordered_json& protocol_min,
                                                                                     const ordered_json& client,
                                                                                     const ordered_json& client_min);
    static std::string _format_incompat_detail(const ordered_json& detail);
    void _note_peer_compatibility(const ordered_json& payload, const std::string& node_id);
    std::optional<std::string> _network_floor_reason();
    // The signature status ("ok", "mismatch", "stale", "bad", "unsigned").
    std::string _note_presence_signature(const ordered_json& payload, const std::string& node_id);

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

    // ---- own channel ----
    void _ensure_vesk_mesh_channel(meshlink::LocalNode& local_node);
    void _wait_for_admin_session_key(meshlink::LocalNode& local_node, double timeout = 5.0);
    void _verify_vesk_channel_persisted(meshlink::LocalNode& local_node, int channel_index);

    // The internet probe: TCP port 53 of each resolver of settings "internet_probe_resolvers"
    // (two public resolvers by default) in turn; an entry "a.b.c.d:PORT" names another port,
    // and an entry whose port is no number from 1 to 65535 is skipped.
    static bool _check_internet(const ordered_json& config, double timeout = 1.5);
    // The close thread's work: under the radio send lock (waited for at most `send_lock_wait`
    // seconds of `clock`), with a forced BLE disconnect after BLE_CLOSE_GRACE.
    static void _close_interface(const InterfacePtr& link, double send_lock_wait,
                                 const std::shared_ptr<clock::Clock>& clock);
    static void _force_ble_disconnect(const InterfacePtr& link, const std::shared_ptr<clock::Clock>& clock);

    double wall_now() const;
    double mono_now() const;

private:
    struct NodeEntry {
        std::string role = "CLIENT";
        double last_seen = 0.0;
        std::optional<int> hops_away;
        bool via_mqtt = false;
        std::string short_name;
        std::optional<int> battery_level;
        std::uint64_t order = 0;
    };

    void _connect();
    void _setup_mock(const std::string& reason);
    void _persist_real_result();
    // Runs on the "device-open" thread, which may outlive the manager: it uses only its
    // arguments.
    static InterfacePtr _open_interface(const ordered_json& config,
                                        const std::function<InterfacePtr(const ordered_json&)>& opener);
    InterfacePtr _open_interface_bounded();
    void _unsubscribe_bus();
    void _sync_from_node_db();
    void _clean_stale_nodes();
    void _forget_node(const std::string& node_id);
    bool _register_from_protocol_frame(std::uint32_t sender, bool via_mqtt);
    void _queue_db_task(std::function<void()> task);
    void _raise_new_peer(const std::string& node_id);
    ordered_json _peer_record(const PeerKey& key, const InternetPeerEntry& e) const;
    void _bound_peers_locked();
    void _bound_nodes_locked();
    bool _fresh(const std::map<std::string, double>& m, const std::string& id, double window, bool strict) const;

    void _set_interface(InterfacePtr link);

    DeviceOptions options_;
    std::shared_ptr<clock::Clock> clock_;
    std::shared_ptr<HandlerGuard> guard_;
    // Leaf lock of the identity fields below; nothing is called while it is held.
    mutable std::mutex ident_mu_;
    std::string role_ = "CLIENT";
    std::optional<std::string> board_region_;
    std::string node_id_ = "0xDEMO1234";
    InterfacePtr interface_;
    std::optional<std::string> mock_reason_;
    mutable std::recursive_mutex _nodes_lock;

    std::string own_short_name_;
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

    std::map<PeerKey, InternetPeerEntry> _internet_peers;
    std::uint64_t peer_order_ = 0;
    std::optional<double> _internet_route_confirmed_at;

    std::shared_ptr<air_carrier::AirCarrier> _hub_status_radio;
    std::mutex beacon_lock_;
    std::shared_ptr<air_carrier::AirCarrier> _beacon_radio;
    std::int64_t beacon_generation_ = -1;
    // Monotonic seconds of the last packet of any kind; NaN while absent.
    std::atomic<double> _last_radio_activity_monotonic;
    std::uint64_t node_sub_ = 0;
    std::uint64_t receive_sub_ = 0;
    std::uint64_t established_sub_ = 0;
};

}  // namespace vesk::device
