// Process-wide facilities shared by every hub request client.
//
// The refused-address cache: TCP addresses whose connection was refused, skipped by
// every client until they expire (`Timing::dead_tcp_addr_ttl`, 10 minutes) or the
// cache is cleared. It holds at most DEAD_TCP_ADDR_MAX addresses: a new refusal in a
// full cache first drops the expired ones, else the oldest. `now` is the monotonic time
// of the caller's clock. The process state's lock (process_state.cpp) guards it, held
// for one map operation only, never while connecting.
//
// The relay back-off: relay roads (relay host, port, the hub's node id) that failed
// just now, skipped by every client until their back-off ends (RELAY_BACKOFF_FIRST,
// doubled with each failure in a row up to RELAY_BACKOFF_MAX, jittered), so that a
// relay that refuses or a hub whose pairings fail is not asked again at once by each
// request of a pass. An answer on the road forgets it. At most RELAY_BACKOFF_ROADS
// roads are held (the one whose back-off ends first goes); same lock as above.
//
// The peer-info sink: receives the "node" map of every area-list answer that came
// over direct TCP (keyed by host and port) or the relay (keyed by the hub's node id).
// It is called on the requesting thread, possibly on several threads at once, and
// must be safe for that; the map is outside input.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "nexus_caller/constants.h"
#include "nexus_caller/request_result.h"

namespace vesk::nexus_caller {

using TcpTarget = std::pair<std::string, int>;

// A refusal is remembered for `ttl` seconds of the caller's monotonic clock (the caller's
// Timing::dead_tcp_addr_ttl).
bool is_dead_tcp_addr(const TcpTarget& addr, double now, double ttl = DEAD_TCP_ADDR_TTL);
void _mark_dead_tcp_addr(const TcpTarget& addr, double now, double ttl = DEAD_TCP_ADDR_TTL);
void clear_dead_tcp_addrs();
// Addresses held (expired ones not yet dropped included).
std::size_t dead_tcp_addr_count();

// (relay host, relay port, hub node id)
struct RelayRoad {
    std::string host;
    int port = 0;
    std::string target;
    auto operator<=>(const RelayRoad&) const = default;
};
// Whether the road is in its back-off at `now` (the caller's monotonic clock).
bool relay_road_backing_off(const RelayRoad& road, double now);
// The outcome of one attempt on the road: an answer forgets it, a failure starts or
// lengthens its back-off (`first` doubled per failure in a row up to `longest`: the caller's
// Timing::relay_backoff_first and relay_backoff_max).
void _note_relay_road(const RelayRoad& road, bool answered, double now, double first = RELAY_BACKOFF_FIRST,
                      double longest = RELAY_BACKOFF_MAX);
void clear_relay_backoffs();

using PeerInfoKey = std::variant<TcpTarget, std::string>;
using PeerInfoSink = std::function<void(const PeerInfoKey& key, const nlohmann::ordered_json& info)>;

// Installs the sink (an empty function switches emission off).
void set_peer_info_sink(PeerInfoSink sink);
// Hands an area-list answer's "node" map to the sink; never fails, logs nothing.
void _emit_peer_info(const PeerInfoKey& key, const std::optional<RequestResult>& result);

}  // namespace vesk::nexus_caller
