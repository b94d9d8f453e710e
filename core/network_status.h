// The network status snapshot the user interface reads.
//
// The device link's registry and counters change on the radio receive
// thread, and some of its reads clean the registry while they read. So only
// the network service's thread reads the live objects (`collect_once`, in the
// pauses of its loop) and publishes an immutable `NetworkStatus`; the UI reads
// the published record through `get` and never touches the live objects.
//
// Publication swaps the whole record (std::atomic<std::shared_ptr<const>>):
// `get` takes no lock, does no I/O and returns a record that never changes
// afterwards. Publishers serialise on one lock (a leaf lock), so two
// publications never lose each other's fields.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/clock/clock.h"

namespace vesk::network_status {

// The board link as the user is shown it (the board client's link health).
struct BoardLinkStatus {
    std::string state = "up";   // "up", "lost" or "reconnecting"
    std::string dropped;        // why it dropped
    std::string reason;         // the last failed attempt's error (why it dropped before one)
    std::int64_t attempts = 0;  // attempts to open it again since it dropped
    bool operator==(const BoardLinkStatus&) const = default;
};

struct NetworkStatus {
    bool is_mock = true;
    std::string role = "CLIENT";
    bool is_hub = false;
    bool is_base = false;
    std::int64_t nearby_clients = 0;
    std::int64_t nearby_hubs = 0;
    std::int64_t reachable_hubs = 0;
    bool has_internet_route = false;
    std::optional<std::string> newer_version;
    std::optional<std::string> incompatible_reason;
    std::optional<double> seconds_since_radio_activity;
    std::optional<std::string> board_region;
    // Nothing on the demo device; a board link's state otherwise.
    std::optional<BoardLinkStatus> board_link;
    bool mqtt_connected = false;
    // Seconds since the epoch until which the radio rests at its board's duty cycle, while it does.
    std::optional<double> radio_resting_until;
    std::string channel_health = "unknown";
    std::optional<nlohmann::ordered_json> network_census;
    double updated_at = 0.0;

    bool operator==(const NetworkStatus&) const = default;
};

// The current record; the initial one until the first publication.
std::shared_ptr<const NetworkStatus> get();

// Copies the current record, lets `change` set fields, stamps `updated_at`
// with the current Unix time and makes the copy current. Returns it.
std::shared_ptr<const NetworkStatus> publish(const std::function<void(NetworkStatus&)>& change);
// The same from a map of field names to values; a name the record does not
// have, `updated_at`, or a value of the wrong kind throws
// std::invalid_argument and publishes nothing.
std::shared_ptr<const NetworkStatus> publish(const nlohmann::ordered_json& changes);

// The live objects a collection pass reads, as callbacks (the device link and
// the broker link are reached only through them). An empty callback is a
// member the object lacks.
struct DeviceLinkView {
    // Attributes: empty or nothing reads as the field's default.
    std::function<std::optional<bool>()> is_mock;
    std::function<std::optional<std::string>()> role;
    std::function<std::optional<bool>()> is_hub;
    std::function<std::optional<bool>()> is_base;
    std::function<std::optional<std::int64_t>()> nearby_clients;
    std::function<std::optional<std::int64_t>()> nearby_hubs;
    std::function<std::optional<std::int64_t>()> reachable_hubs;
    std::function<std::optional<std::string>()> board_region;
    // Operations: missing, or failing, leave their field absent (false for
    // has_internet_route).
    std::function<bool()> has_internet_route;
    std::function<std::optional<std::string>()> get_newer_version;
    std::function<std::optional<std::string>()> get_incompatible_reason;
    std::function<std::optional<double>()> seconds_since_radio_activity;
    std::function<std::optional<nlohmann::ordered_json>()> get_network_census;
    std::function<std::optional<BoardLinkStatus>()> board_link;
};

struct StatusSources {
    std::optional<DeviceLinkView> device;                        // nothing: no device link
    std::function<bool()> broker_is_connected;                   // empty: no broker link
    std::function<std::string()> channel_health;                 // the radio carrier's; failure: "unknown"
    std::function<std::optional<double>()> radio_resting_until;  // the radio carrier's duty-cycle rest
};

// One collection pass; never throws. A failure while reading the attributes
// logs one DEBUG line and leaves the previous record current.
void collect_once(const StatusSources& sources);

// The clock whose wall() stamps `updated_at` (seconds since the epoch).
// Process-wide, like the published record, because the module has no
// instance. The one seam by which a process hands its clock down to the
// network status: the program's application object sets it once at start,
// tests put a ManualClock here. Null: the system clock. Any thread.
void set_clock(std::shared_ptr<clock::Clock> clock);

}  // namespace vesk::network_status
