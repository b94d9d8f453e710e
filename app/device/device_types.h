#pragma once
// The vocabulary shared by the board link, the node registry and the device manager: role sets,
// the keys and entries of the internet-peer registry, the options of a device link, and the
// board link's identity as the registry reads it (LinkState).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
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
    double last_seen = 0.0;  // wall time, shown
    double seen_at = 0.0;    // monotonic: ranks the entries for bounding and listing
    int fail_count = 0;
    bool confirmed = false;
    std::string via = "dht";
    std::optional<double> confirmed_at;
    std::optional<ordered_json> info;
    // Confirmed by an exchange this node started (an outgoing one): only such a peer counts
    // as a reachable hub.
    bool confirmed_outgoing = false;
    std::optional<double> confirmed_outgoing_at;  // monotonic
    std::uint64_t order = 0;                      // registration order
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
    // The waits of every radio carrier on the board: the link's own listener and beacon
    // carriers, and those the request client and the hub make on it (carrier_timing()).
    air_carrier::Timing carrier_timing;
};

// What the node registry reads of the board link: the own board's identity and its open link
// (for the node table). Any thread; each call takes a leaf lock of the link's own, so it may be
// called under the registry's lock.
class LinkState {
public:
    virtual ~LinkState() = default;
    virtual std::string node_id() const = 0;         // "0xDEMO1234" until the first connect
    virtual std::string role() const = 0;            // Meshtastic role name; "CLIENT" at first
    virtual std::string own_short_name() const = 0;  // the own board's short name; empty unknown
    virtual bool is_mock() const = 0;                // the demo device runs
    virtual InterfacePtr interface() const = 0;      // the open link, or none
};

// The program's own channel on a board (channel.cpp): found by name and key, or created in the
// first free slot after the admin session key has come, then read back. They block for up to
// their time-outs while the board client's reader thread delivers the answers, so they never
// run on that thread; a stop requested through `stop` ends every wait at once.
void ensure_own_channel(meshlink::LocalNode& local_node, const InterfacePtr& link,
                        const std::shared_ptr<clock::Clock>& clock, double session_key_timeout, double verify_timeout,
                        std::stop_token stop = {});
void wait_for_session_key(meshlink::LocalNode& local_node, const InterfacePtr& link, clock::Clock& clock,
                          double timeout, std::stop_token stop = {});
void verify_own_channel(meshlink::LocalNode& local_node, clock::Clock& clock, double verify_timeout, int channel_index,
                        std::stop_token stop = {});

}  // namespace vesk::device
