#pragma once
// The network service's road into the subscription sync: the mail poll, the internet peers'
// pass of InternetSync and the one-area sync, with the arguments gathered from the device link,
// the broker link and the settings at the start of each run.
//
// Threads: everything here runs on the network service's poll thread; the TCP pool of the sync
// calls the device link's tests from its workers too (the device link guards itself).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/network_service.h"
#include "nexus_caller/nexus_caller.h"

namespace vesk::device {
class NodeRegistry;
}

namespace vesk::shell {

using ProgressFn = std::function<void(int, int, const std::string&, int, int)>;

// The request context of the device link for one intent: the node id, the link's tests, the
// intent's cancel event and request waits, no road.
nexus_caller::RequestContext device_context(const std::shared_ptr<device::DeviceManager>& dev,
                                            const std::shared_ptr<CancelEvent>& cancel,
                                            const nexus_caller::Timing& timing);
// The device context with the device's road: its board when it is a real one, else the internet
// peers as direct targets. Empty without a device.
nexus_caller::RequestContext request_context(const std::shared_ptr<device::DeviceManager>& dev,
                                             const std::shared_ptr<CancelEvent>& cancel,
                                             const nexus_caller::Timing& timing);
// The idle hook of a hub request client that one intent uses: every step of a radio wait (a
// sync probe waits up to 210 s, and an area may take several) moves the intent's progress
// stamp, so that the network-service watchdog tells a long live exchange from a hung one.
nexus_caller::IdleHook radio_wait_progress(const IntentContext& ctx);
// Direct TCP addresses of the internet-peer registry, confirmed peers first. A peer that has
// never answered and failed its last try is left out: every request would wait on it in turn.
std::vector<nexus_caller::TcpTarget> internet_targets(device::NodeRegistry& registry);

// The replication period that bounds one area: the area's own period, else the setting
// "replication_period" ("week" by default); capped at "week" on a node that reaches the network
// only by radio (no broker link up and no internet route).
std::string area_replication_period(const std::optional<std::string>& own_period, const ordered_json& cfg,
                                    bool radio_only);
// The lower time bound of that period before `now` ("%Y-%m-%d %H:%M" local time; empty for no
// bound). The runs below take `now` from the network service's clock.
std::string area_since_ts(const std::optional<std::string>& own_period, const ordered_json& cfg, bool radio_only,
                          std::chrono::system_clock::time_point now);

// One mail poll: every area of the store and NETMAIL with the hubs the node reaches (the radio
// pass on a board, else the TCP pass over the internet peers). The result has integer "pulled"
// and "expected", and whether a hub answered: "radio_peer" (the peer's id, empty for none) after
// the radio pass, "responded" after the TCP pass. A board link that drops under the radio pass
// ends it at its next radio wait with meshlink::LinkError (why it dropped).
ordered_json run_mail_poll(const IntentContext& ctx, const std::shared_ptr<device::DeviceManager>& dev,
                           const ProgressFn& on_progress);
// A direct peer that has never answered must accept a TCP connection within this many seconds
// before it is synchronised. The sync's own requests wait minutes (a radio answer can take
// that long), and an address whose packets are silently dropped (a hub gone offline whose
// announcement is still in the DHT) would hold the whole pass that long, far beyond the
// network-service watchdog's bound.
inline constexpr double INTERNET_PEER_CONNECT_PROBE = 5.0;

struct InternetPassOptions {
    double connect_probe = INTERNET_PEER_CONNECT_PROBE;  // seconds
};

// The internet peers' pass of InternetSync: each registered peer that is still worth trying is
// synchronised over TCP (a relay peer through the relay) and its outcome reported to the
// registry. A direct peer not yet confirmed that does not accept a connection within the
// probe counts as not answering. The number of messages pulled.
int run_internet_pass(const IntentContext& ctx, const std::shared_ptr<device::DeviceManager>& dev,
                      const InternetPassOptions& options = {});
// One area (or "NETMAIL"); the result with "pulled".
ordered_json run_sync_area(const IntentContext& ctx, const std::shared_ptr<device::DeviceManager>& dev,
                           const std::string& area_name);

// Peers tried by one internet pass at most, the freshest first; the others wait for the next.
inline constexpr std::size_t MAX_INTERNET_PEERS_PER_PASS = 16;

}  // namespace vesk::shell
