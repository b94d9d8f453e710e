#pragma once
// DeviceManager: the program's device link, as the rest of the program holds it (one per
// connect; the shell replaces it on a board switch). A thin facade over its two parts:
//
//   BoardLink    (board_link.h)    the link to the board: connect, identity, own channel,
//                                  carriers, radio activity, close;
//   NodeRegistry (node_registry.h) what is known of the nodes around: neighbours, versions,
//                                  compatibility, presence, census, internet peers.
//
// What it adds is what ties them together: the registry is the link's listener and reads the
// link's identity; a reconnect closes the link, makes the registry forget the old link's nodes and
// connects again; the destructor stops the link's handlers before the registry goes. The calls
// below forward to one part each, for the callers that hold the whole link; a function that
// needs only one part takes that part (BoardLink& or NodeRegistry&), which its caller passes by
// `board()` or `registry()`. Screens see the link only as a DeviceView.
//
// Threads and locks: those of the two parts. Lock order: BoardLink's handler guard ->
// NodeRegistry::_nodes_lock -> BoardLink's identity lock (leaf); the radio send lock is taken only
// by the link's close thread, never under any of them.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/device/board_link.h"
#include "app/device/device_types.h"
#include "app/device/device_view.h"
#include "app/device/node_registry.h"

namespace vesk::device {

class DeviceManager final : public DeviceView {
public:
    static constexpr double OPEN_TIMEOUT = BoardLink::OPEN_TIMEOUT;
    static constexpr double CLOSE_TIMEOUT = BoardLink::CLOSE_TIMEOUT;
    static constexpr double SEND_LOCK_WAIT_TIMEOUT = BoardLink::SEND_LOCK_WAIT_TIMEOUT;
    static constexpr double VESK_CHANNEL_VERIFY_TIMEOUT = BoardLink::VESK_CHANNEL_VERIFY_TIMEOUT;

    // Connects at once (on the calling thread).
    explicit DeviceManager(ordered_json config, DeviceOptions options = {});
    ~DeviceManager() override;
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    BoardLink& board() { return *link_; }
    const BoardLink& board() const { return *link_; }
    NodeRegistry& registry() { return *registry_; }

    // ---- connection (the connecting thread) ----
    // Closes the link, forgets the old link's nodes and internet peers, looks for a board again.
    bool reconnect();
    void close() { link_->close(); }
    ordered_json config() const { return link_->config(); }
    void set_config_value(const std::string& key, ordered_json value) {
        link_->set_config_value(key, std::move(value));
    }

    // ---- identity (any thread) ----
    std::string role() const override { return link_->role(); }
    std::optional<std::string> board_region() const { return link_->board_region(); }
    std::string node_id() const override { return link_->node_id(); }
    InterfacePtr interface() const { return link_->interface(); }
    std::optional<std::string> mock_reason() const { return link_->mock_reason(); }
    std::optional<std::string> connect_error() const { return link_->connect_error(); }
    bool is_mock() const { return link_->is_mock(); }
    bool has_internet() const { return link_->has_internet(); }
    std::int64_t interface_generation() const { return link_->interface_generation(); }
    bool is_hub() const { return link_->is_hub(); }
    bool is_base() const { return link_->is_base(); }
    std::optional<double> seconds_since_radio_activity() const { return link_->seconds_since_radio_activity(); }
    std::optional<meshlink::LinkHealth> link_health() const { return link_->link_health(); }
    std::shared_ptr<air_carrier::AirCarrier> get_beacon_radio() { return link_->get_beacon_radio(); }
    // The waits of every carrier made on this board (DeviceOptions::carrier_timing).
    const air_carrier::Timing& carrier_timing() const { return link_->carrier_timing(); }
    // The clock of the link and of every carrier made on this board (DeviceOptions::clock).
    const std::shared_ptr<clock::Clock>& clock() const { return link_->clock(); }

    // ---- neighbour registry ----
    int node_timeout() const override { return registry_->node_timeout(); }
    int internet_peer_max_failures() const { return registry_->internet_peer_max_failures(); }
    void register_node_event(const std::string& node_id, const std::string& role = "CLIENT",
                             std::optional<int> hops_away = std::nullopt, bool via_mqtt = false,
                             const std::string& short_name = "", std::optional<double> last_heard = std::nullopt,
                             std::optional<int> battery_level = std::nullopt) {
        registry_->register_node_event(node_id, role, hops_away, via_mqtt, short_name, last_heard, battery_level);
    }
    std::string get_node_role(const std::string& id) { return registry_->get_node_role(id); }
    bool is_node_present(const std::string& id) { return registry_->is_node_present(id); }
    std::optional<bool> proto_via_mqtt(const std::string& id) { return registry_->proto_via_mqtt(id); }
    bool has_fresh_hub_beacon() { return registry_->has_fresh_hub_beacon(); }
    std::vector<std::string> get_known_vesk_node_ids() { return registry_->get_known_vesk_node_ids(); }
    std::vector<std::string> get_air_vesk_node_ids() { return registry_->get_air_vesk_node_ids(); }
    std::vector<ordered_json> get_active_nodes_snapshot() const override {
        return registry_->get_active_nodes_snapshot();
    }
    ordered_json get_self_node_info() const override { return registry_->get_self_node_info(); }
    int known_nodes_total() const override { return registry_->known_nodes_total(); }
    int nearby_clients() { return registry_->nearby_clients(); }
    int nearby_hubs() { return registry_->nearby_hubs(); }
    // While the board link is down, only the hubs of the internet roads.
    int reachable_hubs() {
        const auto health = link_health();
        return registry_->reachable_hubs(!health || health->state == meshlink::LinkHealth::State::up);
    }
    void note_peer_pulling(const std::string& id) { registry_->note_peer_pulling(id); }
    bool is_peer_pulling(const std::string& id) { return registry_->is_peer_pulling(id); }
    void remember_radio_sync_peer(const std::optional<std::string>& id) { registry_->remember_radio_sync_peer(id); }
    std::optional<std::string> last_radio_sync_peer() { return registry_->last_radio_sync_peer(); }

    // ---- versions, compatibility, presence, census ----
    void note_network_version_info(const ordered_json& info) { registry_->note_network_version_info(info); }
    void note_network_census(const ordered_json& compact) { registry_->note_network_census(compact); }
    std::optional<ordered_json> get_network_census() { return registry_->get_network_census(); }
    std::optional<std::string> get_newer_version() { return registry_->get_newer_version(); }
    bool is_node_compatible(const std::string& id) { return registry_->is_node_compatible(id); }
    std::optional<std::string> get_incompatible_reason() { return registry_->get_incompatible_reason(); }
    bool is_identity_verified(const std::string& id) const override { return registry_->is_identity_verified(id); }

    // ---- internet-peer registry ----
    void register_internet_peer(const ordered_json& addr, const std::string& via = "dht") {
        registry_->register_internet_peer(addr, via);
    }
    void report_internet_peer_info(const ordered_json& addr, const ordered_json& info) {
        registry_->report_internet_peer_info(addr, info);
    }
    bool should_sync_internet_peer(const ordered_json& addr) { return registry_->should_sync_internet_peer(addr); }
    void report_internet_peer_result(const ordered_json& addr, bool responded, bool incoming = false) {
        registry_->report_internet_peer_result(addr, responded, incoming);
    }
    void note_relay_route_alive() { registry_->note_relay_route_alive(); }
    bool has_internet_route() { return registry_->has_internet_route(); }
    std::optional<std::string> get_internet_peer_via(const ordered_json& addr) {
        return registry_->get_internet_peer_via(addr);
    }
    std::vector<ordered_json> get_internet_peers_snapshot() const override {
        return registry_->get_internet_peers_snapshot();
    }

private:
    // Declared in this order: the registry reads the link, the link calls the registry.
    std::unique_ptr<BoardLink> link_;
    std::unique_ptr<NodeRegistry> registry_;
};

// A link to a real board whose interface is up: not the demo device, not a link
// still connecting or lost.
inline bool real_board(const std::shared_ptr<DeviceManager>& dev) { return dev && !dev->is_mock() && dev->interface(); }

}  // namespace vesk::device
