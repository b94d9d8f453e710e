// Constants and wait settings of the hub request client.
//
// Every wait of the client reads the `Timing` of its request context, so that tests and
// time-scaled runs shrink a 300 s wait to milliseconds (the time itself comes from the
// clock of the same context).
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string_view>

#include "core/config.h"
#include "frame_forge/constants.h"
#include "frame_forge/packet_type.h"

namespace vesk::nexus_caller {

using frame_forge::PacketType;

using vesk::config::HEARTBEAT_INTERVAL;

// The only answer type a radio request accepts for its request type; a request type
// that is not listed accepts an answer of any type.
inline const std::map<PacketType, PacketType> _EXPECTED_RESPONSE_TYPE = {
    {frame_forge::REQ_AREA_LIST, frame_forge::RESP_AREA_LIST},
    {frame_forge::ECHO_MSG, frame_forge::ACK},
    {frame_forge::AREAFIX_CMD, frame_forge::ACK},
    {frame_forge::SYNC_REQ, frame_forge::SYNC_OFFER},
    {frame_forge::GET_DATA, frame_forge::RESP_DATA},
};
// Request types whose radio answer must name the request's "area".
inline const std::set<PacketType> _AREA_SCOPED_REQUESTS = {frame_forge::SYNC_REQ, frame_forge::GET_DATA};
// Request types sent again during a broadcast wait.
inline const std::set<PacketType> _PROBE_RESEND_TYPES = {frame_forge::SYNC_REQ, frame_forge::REQ_AREA_LIST};
// How a broadcast probe waits for its answer. `while_answer_arrives` is the one in use;
// the other two are kept so that a benchmark measures the three on the same air.
enum class ProbeWait {
    // The shorter of the request's time-out and `probe_broadcast_timeout`, sent again
    // every `broadcast_probe_resend` while it waits (once in 60 s).
    shorter,
    // The longer of the two, sent again every `broadcast_probe_resend` (six times in 210 s).
    longer,
    // The shorter of the two, extended up to the request's time-out for as long as
    // fragments of a frame of several fragments from another node, sent to this one,
    // keep arriving (an answer of many fragments on a slow air is not cut off); sent
    // again at most once, and only while no such fragment was heard.
    while_answer_arrives,
};

inline constexpr double _PRESENCE_POLL_INTERVAL = 1.0;
inline constexpr double BROADCAST_PROBE_RESEND = HEARTBEAT_INTERVAL / 2;
inline constexpr double PROBE_BROADCAST_TIMEOUT = HEARTBEAT_INTERVAL;
inline constexpr double CATALOG_REQUEST_TIMEOUT = HEARTBEAT_INTERVAL / 3;
inline constexpr double ADDRESSED_WAIT_SAFETY_CAP = HEARTBEAT_INTERVAL * 5;
inline constexpr double DEFAULT_REQUEST_TIMEOUT = 3.0;

// A refused TCP address is skipped for this long, then tried again.
inline constexpr double DEAD_TCP_ADDR_TTL = 600.0;
// The most refused addresses remembered at once.
inline constexpr std::size_t DEAD_TCP_ADDR_MAX = 1024;
// A relay road (relay, port, hub) that just failed (no pairing, or a paired stream
// without an answer) is skipped by every client for a back-off: the first one, doubled
// with each further failure in a row up to the longest, each drawn between half of it
// and all of it; an answer ends it. The relay roads remembered at once.
inline constexpr double RELAY_BACKOFF_FIRST = 1.0;
inline constexpr double RELAY_BACKOFF_MAX = 20.0;
inline constexpr std::size_t RELAY_BACKOFF_ROADS = 64;
// A reply on a stream must be complete within this many times the request's
// time-out, however steadily its fragments trickle in.
inline constexpr double REPLY_DEADLINE_FACTOR = 4.0;
// The most bytes (prefixes and fragments) read for one reply on a stream.
inline constexpr std::size_t MAX_REPLY_BYTES = frame_forge::MAX_INFLATED_PAYLOAD;

// Subscription sync. Offers, data and catalogue requests of the sync wait this long by
// default: a multi-fragment answer on a busy radio channel can take over a minute.
inline constexpr double SYNC_REQUEST_TIMEOUT = HEARTBEAT_INTERVAL * 3.5;
// Rounds of one area's synchronisation, and the pause before each further round.
inline constexpr int AREA_SYNC_MAX_ROUNDS = 5;
// Pages of radio offers one area's synchronisation walks at most (rounds of retry aside);
// the next poll walks on from where it stopped.
inline constexpr int AREA_SYNC_MAX_OFFER_PAGES = 32;
inline constexpr double AREA_SYNC_RETRY_BACKOFF = HEARTBEAT_INTERVAL / 20;
// Room the store's disk must have free before a sync asks a hub for anything: what an answer
// may bring (a radio answer is a few dozen KiB) with the store's journal beside it. A sync on a
// fuller disk fails at once as the store would, asking nothing: each answer it could not store
// would still spend the hub's air and this requester's share of it.
inline constexpr std::size_t STORE_ROOM_FOR_INTAKE = 256 * 1024;
// A push acknowledged by a hub is not repeated to that hub within this many seconds
// by any client of the process (monotonic clock).
inline constexpr double _PUSH_DEDUP_WINDOW = 120.0;
// The time-out of the catalogue query that runs before a pass without radio.
inline constexpr double CATALOG_DISCOVERY_TIMEOUT = 3.0;

inline constexpr std::string_view DEFAULT_HOST = "127.0.0.1";
inline constexpr std::string_view DEFAULT_NODE_ID = "0xDEMO1234";

struct Timing {
    double presence_poll_interval = _PRESENCE_POLL_INTERVAL;
    double broadcast_probe_resend = BROADCAST_PROBE_RESEND;
    double probe_broadcast_timeout = PROBE_BROADCAST_TIMEOUT;
    ProbeWait probe_wait = ProbeWait::while_answer_arrives;
    double addressed_wait_safety_cap = ADDRESSED_WAIT_SAFETY_CAP;
    double dead_tcp_addr_ttl = DEAD_TCP_ADDR_TTL;
    double relay_backoff_first = RELAY_BACKOFF_FIRST;
    double relay_backoff_max = RELAY_BACKOFF_MAX;
    double reply_deadline_factor = REPLY_DEADLINE_FACTOR;
    std::size_t max_reply_bytes = MAX_REPLY_BYTES;
    // The default time-out of the sync's offer, data and catalogue requests.
    double sync_request_timeout = SYNC_REQUEST_TIMEOUT;
    // The pause before a further round of an area, and between radio probe rounds.
    double area_sync_retry_backoff = AREA_SYNC_RETRY_BACKOFF;
};

// How long a broadcast of `packet_type` waits before it gives up on silence, given the
// request's time-out: a probe the shorter of it and `probe_broadcast_timeout` (the longer
// under ProbeWait::longer), any other type its time-out.
double broadcast_wait_length(PacketType packet_type, double timeout, const Timing& timing);

}  // namespace vesk::nexus_caller
