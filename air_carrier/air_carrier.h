// Radio carrier: frames over the Meshtastic private-application port of the own channel.
//
// What it owns
//   Every frame leaves as fragments on port 256 of the own channel, either broadcast (each
//   fragment handed to the board once) or addressed to one node in acknowledged retry rounds
//   (batch rounds or sequential windows, back-off between rounds, presence and cancel tests).
//   Received private-application packets are reassembled per sending node and handed
//   to the single frame handler of each subscribed carrier; a carrier with an addressee leaves
//   out the packets sent to other nodes. Frames that came over MQTT are injected with
//   `dispatch_received_frame`.
//
// Reassembly is fair per road and per sender
//   Roads: packets heard on the air, and packets from a broker (injected with
//   `dispatch_received_frame`, or marked "viaMqtt" by the board). Each carrier keeps one
//   codec per sending node, fed by both roads: a frame whose fragments came partly on the
//   air and partly from a broker (another gateway uplinked the ones missed here) completes.
//   The handler hears the road of the fragment that completed it. Fairness between the
//   roads comes from the budget: the codecs of every carrier draw on one share of the
//   process's reassembly budget (carved out of the 64 MiB every codec of the process keeps
//   within), whose main lane (AIR_REASSEMBLY_SHARE) holds every partial frame with a
//   fragment from the air and whose side lane (BROKER_REASSEMBLY_SHARE) holds those with
//   broker fragments only; inside a lane the partial frame touched least recently goes
//   first, and a broker fragment makes room only in the side lane. A broker fragment never
//   ends or overwrites what the air brought (another count for a frame the air is bringing,
//   an index the air filled: left out). Anyone on a broker can name any sender at any
//   rate: no number of broker senders or fragments can push an air sender's partial frame
//   out.
//   Senders: a carrier keeps at most MAX_RECEIVE_CODECS senders heard on the air and as many
//   heard only from a broker (a new sender takes the place of one of its own class; one the
//   air is heard from joins the air's), and per lane MAX_RECEIVE_ROAD_BYTES bytes of partial
//   frames (as the budget charges them), one sender at most MAX_RECEIVE_SENDER_BYTES. Past a
//   bound the sender with the least progress goes first (progress: the most fragments one
//   of its partial frames holds; a sender with none, or whose latest fragment is older than
//   REASSEMBLY_TIMEOUT, has none), the one heard least recently among equals, and never the
//   sender just heard; past the broker lane's bound only broker partial frames go. A sender
//   that is still sending a frame of several fragments thus outlives any number of senders
//   that only start frames.
//
// Process-wide state (one copy, in this library; gathered in detail::ProcessState)
//   `_send_lock`               re-entrant radio send lock: held while one broadcast or one send
//                              round hands its fragments to the board, never while
//                              acknowledgements are awaited or between rounds.
//   `_receive_dispatch_lock`   plain lock: one injected delivery at a time, and registration of
//                              carriers on the receive topic never overlaps such a delivery.
//   cool-down map              board -> monotonic time until which sends on it are refused;
//                              weakly keyed, guarded by its own leaf lock.
//   channel-health ring        the last 20 "delivered in the first round" flags; leaf lock.
//   transport-id counters      one 16-bit counter per board, shared by every carrier on that
//                              board, so that two carriers never send two frames under one
//                              message id at the same time; weakly keyed, leaf lock. Its ids
//                              start at a random point and follow a keyed permutation, so
//                              nobody who hears them can foretell the next one.
//   MQTT-leg flag, last logged automatic pacing decision: single values replaced whole.
//
// Lock order (the one order of the process)
//   _receive_dispatch_lock  before  _send_lock  before  the leaf locks
//   (cool-down, channel health, transport-id counters, a carrier's reassembly lock, a round's
//   outcome lock). A leaf lock is held only for a short read or update of its own data and
//   never while calling out. Nothing here takes _receive_dispatch_lock while holding
//   _send_lock: a frame handler running inside an injected delivery may send (it then takes
//   _send_lock under _receive_dispatch_lock), but code holding _send_lock must never inject a
//   frame, subscribe or unsubscribe.
//
// Threads
//   `send_frame` runs on its caller's thread and blocks it: for a broadcast while the fragments
//   are handed over, for an addressed frame for the whole delivery (rounds and back-off; no
//   overall deadline). Routing answers arrive on the board client's thread, MQTT
//   acknowledgements on the broker link's MQTT thread; both only record and wake the round.
//   Frame handlers run on the delivering thread (the board client's receive thread, or the
//   broker link's dispatch worker for injected frames). A handler that throws refuses the
//   frame: the carrier writes a summarised warning ("log_radio_frame_refused", a few a minute,
//   then a count) and the error goes no further, whichever road brought the frame. An addressed send started from a received frame must run
//   on a worker of its own: on the delivering thread it would wait for routing answers that the
//   same thread has to deliver.
//
// Waits and clocks
//   Every wait constant is a field of `Timing` (defaults below), carried by each carrier's
//   options (`CarrierOptions::timing`); whoever makes carriers for a board passes the timing
//   on (nexus_caller::air_board, echo_desk::air_carrier_radio). Each carrier reads monotonic
//   time from the clock of its options (`CarrierOptions::clock`): round deadlines, quiet exits
//   and the cool-down of its board. The waits themselves sleep on real time in steps of at most
//   `round_wait_step` (back-off on the cancel event), so a test clock that jumps ends a round at
//   its next step. Tests shrink the constants and run 30 s rounds in milliseconds.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock/clock.h"
#include "platform/clock/event.h"
#include "core/config.h"
#include "platform/meshlink/mesh_interface.h"

namespace vesk::frame_forge {
class FrameForge;
class ReassemblyBudget;
class TransportIdCounter;
}  // namespace vesk::frame_forge

namespace vesk::air_carrier {

using Bytes = std::vector<std::uint8_t>;

// What a transmission is for: the order in which a board's air budget leaves things out as its
// share nears the limit (air_budget.h).
enum class AirUse : int {
    broadcast_probe = 0,  // a background poll's broadcast probe
    beacon = 1,           // a presence beacon
    background_poll = 2,  // a timed background poll as a whole
    must_go = 3,          // an answer, a push, a poll the user asked for
};
// The board interface object: the board client's own links (serial, TCP, BLE), or an
// in-process object deriving from MeshInterface (a simulated board). The carrier keys
// process-wide state by this object and holds it weakly there.
using InterfacePtr = std::shared_ptr<meshlink::MeshInterface>;
using Destination = meshlink::Destination;
using SendDataArgs = meshlink::SendDataOptions;
using ResponseCallback = meshlink::ResponseHandler;

// The board client's broadcast destination.
inline constexpr const char* BROADCAST_DEST = "^all";

// ---- constants -----------------------------------------------------------------------------

using vesk::config::HEARTBEAT_INTERVAL;

inline constexpr int PRIVATE_APP_PORTNUM = 256;
inline constexpr double ROUND_SETTLE_TIMEOUT = HEARTBEAT_INTERVAL / 2;
inline constexpr double ROUND_QUIET_EXIT = ROUND_SETTLE_TIMEOUT / 3;
inline constexpr double RETRY_BACKOFF_BASE = HEARTBEAT_INTERVAL / 20;
inline constexpr double RETRY_BACKOFF_MAX = HEARTBEAT_INTERVAL / 3;
inline constexpr const char* _PACING_FALLBACK = "batch";
inline constexpr bool RADIO_SEQUENTIAL_WINDOW_ENABLED_DEFAULT =
    config::settings::RADIO_SEQUENTIAL_WINDOW_ENABLED.fallback;
inline constexpr int SEQUENTIAL_WINDOW_SIZE = 3;
inline constexpr int MAX_RETRY_ROUNDS = 20;
inline constexpr std::size_t _CHANNEL_HEALTH_WINDOW = 20;
inline constexpr double LINK_DEGRADED_COOLDOWN = 10.0;
inline constexpr double SEND_DATA_HARD_TIMEOUT = HEARTBEAT_INTERVAL;
// The longest step of a round's wait, so that its deadline is checked at least this often.
inline constexpr double ROUND_WAIT_STEP = 1.0;
// Partial frames are dropped this long after their latest fragment.
inline constexpr int REASSEMBLY_TIMEOUT = 120;
// The roads a received packet comes by (see "Reassembly" above).
enum class Road : std::size_t { air = 0, broker = 1 };
inline constexpr std::size_t ROAD_COUNT = 2;
// Reassembly codecs one carrier keeps per class of sender (heard on the air; heard only from
// a broker), one per sending node.
inline constexpr std::size_t MAX_RECEIVE_CODECS = 256;
// Transport ids a board's counter issues before an id may come back (far more frames than
// a board sends within the reassembly time-out or the window of heard_once.h).
inline constexpr std::size_t TRANSPORT_ID_WINDOW = 4096;
// Bytes of partial frames (chunk bytes and the budget's per-fragment overhead) one carrier
// keeps per lane (the air's, the broker's), and one sender at most (chunk bytes; a frame on the air is at most 255
// fragments of the MTU, some 50 KB).
inline constexpr std::size_t MAX_RECEIVE_ROAD_BYTES = 2u * 1024u * 1024u;
inline constexpr std::size_t MAX_RECEIVE_SENDER_BYTES = 256u * 1024u;
// The lanes of the carriers' share of the process's reassembly budget.
inline constexpr std::size_t AIR_REASSEMBLY_SHARE = 8u * 1024u * 1024u;
inline constexpr std::size_t BROKER_REASSEMBLY_SHARE = 8u * 1024u * 1024u;

// ---- duty cycle ----------------------------------------------------------------------------
//
// A board in a region with a duty cycle (EU868: 10 % of a rolling hour) refuses its client's
// packets past it: a routing error DUTY_CYCLE_LIMIT for the packet, which never reached the
// air, after a notification naming the minutes until it sends again. The carrier then rests
// on that board until then (the board's minutes, else DUTY_CYCLE_REST_DEFAULT):
//   - nothing is handed to a resting board;
//   - an addressed delivery waits the rest out without spending a round, and sends the
//     refused fragments then (they never went out, so nothing is sent twice), for at most
//     DUTY_CYCLE_WAIT_MAX of rests in all, after which it fails as undelivered and its frame
//     stays with its owner for a later try;
//   - a frame that can wait (send_frame's `can_wait`: beacons, broadcast probes of a poll) is
//     skipped instead, and so is it while the estimate of the board's share of the window
//     (`duty_cycle_used_estimate`, below) is above DUTY_CYCLE_RESERVE of the limit, so that
//     the rest of the share stays for answers and pushes.
// The estimate of a board's share is the larger of
//   - the LoRa air time of the fragments the carriers handed to it in the window, at the
//     board's preset, and
//   - the share the board itself last reported (air_util_report: air_util_tx, about once a
//     minute), plus the air of the fragments handed to it since that report.
// The board's figure also counts what the carrier cannot see: its acknowledgements of the
// packets it receives, its relays of others' packets and its retransmissions, often more than
// half of its air. A report older than BOARD_AIR_REPORT_MAX_AGE (a few report intervals)
// counts no longer: the board may have been reset, or its reports stopped with the link. A
// board that never reports is judged by the first figure alone. (Fragments still in the
// board's transmit queue when it reported are in neither part of the second figure; the
// first still holds them, and the reserve leaves room for such a queue.)
// Rests are monotonic deadlines of the carriers' clock, kept per board beside the cool-down;
// `radio_resting_until` gives the latest as wall-clock time, for the screens.
inline constexpr double DUTY_CYCLE_WINDOW = 3600.0;
inline constexpr double DUTY_CYCLE_REST_DEFAULT = 600.0;
inline constexpr double DUTY_CYCLE_RESERVE = 0.8;
inline constexpr double DUTY_CYCLE_WAIT_MAX = 2 * DUTY_CYCLE_WINDOW;
inline constexpr double BOARD_AIR_REPORT_MAX_AGE = 180.0;
// The firmware's retransmissions of an addressed packet that is not acknowledged.
inline constexpr int BOARD_RETRANSMISSIONS = 3;

// ---- waits ---------------------------------------------------------------------------------

// The carrier's wait constants, one set per carrier (its options). Production uses the defaults;
// tests and time-scaled runs on simulated boards pass shorter ones.
struct Timing {
    double round_settle_timeout = ROUND_SETTLE_TIMEOUT;
    double round_quiet_exit = ROUND_QUIET_EXIT;
    double round_wait_step = ROUND_WAIT_STEP;
    double retry_backoff_base = RETRY_BACKOFF_BASE;
    double retry_backoff_max = RETRY_BACKOFF_MAX;
    double send_data_hard_timeout = SEND_DATA_HARD_TIMEOUT;
    double link_degraded_cooldown = LINK_DEGRADED_COOLDOWN;
    // Seconds of this carrier's clock per minute that a board names in its duty-cycle notice
    // (a time-scaled run shrinks it with the others), and the duty-cycle waits above.
    double duty_cycle_minute = 60.0;
    double duty_cycle_rest_default = DUTY_CYCLE_REST_DEFAULT;
    double duty_cycle_window = DUTY_CYCLE_WINDOW;
    double duty_cycle_wait_max = DUTY_CYCLE_WAIT_MAX;
    // Seconds of this carrier's clock after which a board's own air report counts no longer.
    double board_air_report_max_age = BOARD_AIR_REPORT_MAX_AGE;
    // Seconds of this carrier's clock per second of LoRa air time, for the estimate of the
    // board's share: 1 on real boards; a time-scaled run against simulated boards whose air
    // is scaled alike passes the same factor.
    double airtime_scale = 1.0;
    // How often the board sends an addressed packet again when no acknowledgement comes
    // (the firmware's retransmissions), for the air a send reports (SendReport).
    int board_retransmissions = BOARD_RETRANSMISSIONS;
};

// ---- send deadline and report --------------------------------------------------------------
//
//   struct SendReport { double air_seconds; bool too_late; bool deferred; int fragments_handed; };
//   bool AirCarrier::send_frame(const Bytes& frame, std::optional<std::uint32_t> dest = {},
//                               bool can_wait = false, std::optional<double> deadline = {},
//                               SendReport* report = nullptr);
//   std::uint64_t sends_too_late();
//
// `deadline` is a monotonic time of the carrier's own clock (`CarrierOptions::clock`, e.g.
// `clock->now() + SYNC_REQUEST_TIMEOUT`). A send with a deadline waits for the board's rest
// only while the rest ends before it (a rest that ends later is not waited for at all), and
// starts no round, waits no acknowledgement and no back-off past it. What cannot go in time
// returns false with `too_late` set, and counts in the process-wide `sends_too_late()`.
// Without a deadline a send waits as before (DUTY_CYCLE_WAIT_MAX of rests at most).
// `report`, when given, is reset at the call's start and filled as the send goes:
//   air_seconds       the LoRa air the send spent on the board, in seconds of the carrier's
//                     clock (LoRa seconds times `timing.airtime_scale`, 1 on real boards):
//                     every fragment handed over in every round, plus for an addressed
//                     fragment whose acknowledgement never came the board's own
//                     retransmissions (`timing.board_retransmissions` more copies); a fragment
//                     the board refused at its duty cycle never reached the air and costs none;
//   too_late          the deadline ended the send (see above);
//   deferred          a frame that can wait was left out (the board rests or nears its limit);
//   fragments_handed  fragments handed to the board, every round counted.
struct SendReport {
    double air_seconds = 0;
    bool too_late = false;
    bool deferred = false;
    int fragments_handed = 0;
};
// Sends of this process that their deadline ended (never reset but by a fresh process).
std::uint64_t sends_too_late();

// ---- module state --------------------------------------------------------------------------

// The process-wide radio send lock. Re-entrant; `acquire(timeout)` answers whether it was
// obtained. Satisfies TimedLockable, so std::unique_lock works with it.
class SendLock {
public:
    void lock() {
        mutex_.lock();
        took();
    }
    void unlock() {
        gave();
        mutex_.unlock();
    }
    bool try_lock() { return mutex_.try_lock() && took(); }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& d) {
        return mutex_.try_lock_for(d) && took();
    }
    bool acquire(double timeout_seconds);
    void acquire() { lock(); }
    void release() { unlock(); }

    // Whether the calling thread holds the lock (for the lock-order checks of debug builds).
    bool held_by_this_thread() const { return owner_.load() == std::this_thread::get_id(); }

private:
    // Only the holder changes the depth, so it needs no lock of its own.
    bool took() {
        if (depth_++ == 0) owner_.store(std::this_thread::get_id());
        return true;
    }
    void gave() {
        if (--depth_ == 0) owner_.store(std::thread::id{});
    }

    std::recursive_timed_mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0;
};

// Members of detail::ProcessState, under their public names.
extern SendLock& _send_lock;
extern std::mutex& _receive_dispatch_lock;

// Marker of a bounded call that ran out of time; compared by identity.
struct SendTimeoutMarker {};
extern const SendTimeoutMarker _SEND_TIMEOUT;

// Result of `_call_with_timeout`.
struct BoundedCallResult {
    bool ok = false;
    bool timed_out = false;  // the error is _SEND_TIMEOUT
    std::string error;       // the error's text when the call failed
};

// Runs `fn` on a detached "radio-send-bounded" thread and waits at most `timeout` seconds.
BoundedCallResult _call_with_timeout(std::function<void()> fn, double timeout);
// True exactly for the board client's own links; they are called on a bounded worker. Any
// other object is called on the caller's thread: it may deliver synchronously into a peer
// that takes the radio send lock again.
bool _needs_send_timeout(const meshlink::MeshInterface* iface);

// Pacing and channel health.
struct Pacing {
    nlohmann::ordered_json mode;  // "batch", "sequential", or a stored value passed through
    bool window_enabled = false;
};
void set_mqtt_leg_connected(bool connected);
bool mqtt_leg_connected();
Pacing _resolve_pacing(const nlohmann::ordered_json& cfg, std::optional<bool> dest_via_mqtt = std::nullopt);
void _record_channel_health_sample(bool delivered_on_first_round);
std::string get_channel_health();
// The samples held now, oldest first (diagnostics and tests).
std::vector<bool> channel_health_samples();

// The cool-down deadline recorded for a board (0.0 when none).
double link_degraded_until(const InterfacePtr& iface);

// The monotonic deadline until which a board rests at its duty cycle (0.0 when none).
double duty_cycle_resting_until(const InterfacePtr& iface);
// Wall-clock time (seconds since the epoch) until which a board of this process rests at its
// duty cycle, while one does; nothing otherwise.
std::optional<double> radio_resting_until();
// Called with the wall-clock end (seconds since the epoch) of every rest a board of this
// process starts, outside every lock of the carrier: the program keeps it across a restart.
// One listener per process; an empty one removes it.
void set_rest_listener(std::function<void(double wall_until)> listener);
// Rests a board until wall-clock `wall_until` (a rest kept from before a restart), on the
// monotonic time of `clock` (the carriers' of that board); nothing when it is past. A rest
// longer than the window a board counts (`timing.duty_cycle_window`) is cut to it: no board
// rests longer.
void resume_duty_cycle_rest(const InterfacePtr& board, double wall_until,
                            const std::shared_ptr<vesk::clock::Clock>& clock, const Timing& timing = {});
// The estimate of the share of the last `timing.duty_cycle_window` seconds (monotonic, up to
// `now`) that a board spent transmitting, in percent (see "duty cycle" above): the one figure
// every rule on a board's share reads.
double duty_cycle_used_estimate(const InterfacePtr& iface, double now, const Timing& timing);
// The share of the air a board's region allows it, in percent (100: no limit, also when the
// board has not said its region).
double duty_cycle_limit(const InterfacePtr& iface);
// The minutes a board's notice names ("You can send again in 3 mins"), or nothing.
std::optional<int> duty_cycle_notice_minutes(std::string_view message);

// ---- received packets ----------------------------------------------------------------------

// The part of a received private-application packet that the carrier reads.
struct ReceivedPacket {
    std::optional<std::uint32_t> from;
    // The radio-level destination ("to"); absent when the packet map does not say.
    std::optional<std::uint32_t> to;
    Bytes payload;
    bool via_mqtt = false;
};

// Reads "from", "to", "decoded" -> "payload" and "viaMqtt" of a packet map as the board client
// and the broker link publish it. The payload may be a JSON binary value or an array of bytes.
ReceivedPacket read_packet(const nlohmann::ordered_json& packet);

// Whether a packet whose radio-level destination is `to` was sent to `node`: to it, to
// everyone (0xFFFFFFFF or 0), or to nobody named (no "to").
bool sent_to(const ReceivedPacket& packet, std::uint32_t node);

// Publishes `packet` on bus::topics::kReceivePrivateApp with `packet` and `interface` under
// _receive_dispatch_lock, for the whole synchronous delivery. An error of another listener
// reaches the caller after the lock is released; a carrier's frame handler that throws refuses
// the frame itself (see "Threads" above), and its error does not reach the caller.
// `interface` (the board the packet is attributed to; may be null) travels as the bus
// argument "interface", a std::shared_ptr<vesk::meshlink::MeshInterface>, as the board
// client publishes it.
void dispatch_received_frame(const nlohmann::ordered_json& packet, const InterfacePtr& interface);

// ---- the carrier ---------------------------------------------------------------------------

using NodePresentFn = std::function<bool(std::uint32_t node)>;
using InterfaceCurrentFn = std::function<bool()>;
// Node id text -> true (last protocol frame came over MQTT), false (over the radio), nothing.
using ProtoViaMqttFn = std::function<std::optional<bool>(const std::string& node_id)>;
using OnAck = std::function<void()>;

using FrameHandler2 = std::function<void(std::uint32_t sender, const Bytes& frame)>;
using FrameHandler3 = std::function<void(std::uint32_t sender, const Bytes& frame, bool via_mqtt)>;
// The same with the frame's transport id (the message id in the header of the fragment that
// completed it; nothing when that fragment is too short to name one). Copies of one
// transmission share it on every road, and a frame sent again gets a new one (heard_once.h).
using FrameHandler4 = std::function<void(std::uint32_t sender, const Bytes& frame, bool via_mqtt,
                                         std::optional<std::uint16_t> transport_id)>;

struct CarrierOptions {
    int mtu = 200;
    NodePresentFn is_node_present;
    std::shared_ptr<vesk::clock::Event> cancel_event;
    InterfaceCurrentFn is_interface_current;
    ProtoViaMqttFn proto_via_mqtt;
    // When set, only packets sent to this node number (`sent_to`) are reassembled and
    // delivered. A hub's answer names the broadcast destination in the frame itself and the
    // requester only at the radio level, and frames that crossed a broker reach every hub
    // whoever they were sent to: a request client sets its own number here, so that it
    // never takes an answer to another node's request for its own.
    std::optional<std::uint32_t> addressee;
    // Set by the sender once the frame has done its work whatever the acknowledgements say:
    // the addressee's answer to a request proves that the request reached it. An addressed
    // delivery then ends as delivered after the running round, or at once in a back-off,
    // instead of sending the frame again (which makes the addressee answer it again).
    // Null: the delivery ends only by its acknowledgements, cancel, presence or round limit.
    std::shared_ptr<vesk::clock::Event> settled_event;
    // Monotonic time of round deadlines and of the board's cool-down; null: the system clock.
    // Carriers of one board share one clock (the cool-down deadline is kept per board).
    std::shared_ptr<vesk::clock::Clock> clock = vesk::clock::system_clock();
    // The waits of this carrier's rounds, back-offs and board guard.
    Timing timing;
};

// Fragment index -> fragment bytes, in hand-over order.
using PendingFragments = std::vector<std::pair<int, Bytes>>;
// Fragment index -> delivered, in index order of the map.
using RoundOutcomes = std::map<int, bool>;

class AirCarrier {
public:
    explicit AirCarrier(InterfacePtr interface, CarrierOptions options = {});
    AirCarrier(InterfacePtr interface, int mtu);
    ~AirCarrier();
    AirCarrier(const AirCarrier&) = delete;
    AirCarrier& operator=(const AirCarrier&) = delete;

    const InterfacePtr interface;
    const int mtu;

    // Short label of a frame for log lines: the packet type's name, " area=<area>" when the
    // payload names a non-empty area; "?" for bytes that are not a frame. Never throws.
    static std::string _describe_frame(const Bytes& frame);

    // Sends one packed frame: broadcast when `dest_node_id` is absent, else addressed. A frame
    // that `can_wait` is skipped (false) while the board rests or nears its duty cycle; any
    // other waits for the rest to end (see "duty cycle" above), never past `deadline` (see
    // "send deadline and report" above). A broadcast frame whose TTL is 0 is meant for the
    // neighbours: it goes to the board with hop limit 0, so that no board relays it; every
    // other frame keeps the board's default hop limit.
    bool send_frame(const Bytes& frame, std::optional<std::uint32_t> dest_node_id = std::nullopt, bool can_wait = false,
                    std::optional<double> deadline = std::nullopt, SendReport* report = nullptr);

    // Sends `frame` to the broker leg alone: each fragment is offered to the MQTT leg as a
    // broadcast and none is handed to the board, so no air is spent and no rest waited for.
    // False (nothing sent) while the MQTT leg is not connected.
    bool send_frame_to_broker(const Bytes& frame);

    // Monotonic now of the carrier's clock (`CarrierOptions::clock`): what deadlines count from.
    double now() const { return options_.clock->now(); }

    // Whether a frame that can wait should be left out now: the board rests at its duty cycle,
    // or the carrier's estimate of its share is past the share of the limit from which `use`
    // waits (air_budget.h: probes first, then beacons, then timed polls). Logs why.
    bool defers_frames_that_can_wait(const std::string& label, const std::string& kind,
                                     AirUse use = AirUse::broadcast_probe) const;

    // The board's slot of the own channel (name and key both match), or nothing.
    std::optional<int> _vesk_channel_index() const;

    // One guarded hand-over of one fragment (published on bus::topics::kFrameOutgoing first).
    bool _safe_send_data(const Bytes& frag, const Destination& dest, bool want_ack, OnAck on_mqtt_ack = nullptr,
                         SendDataArgs extra = {});

    bool _send_with_retry(const std::vector<Bytes>& frags, std::uint32_t dest, const std::string& dest_label,
                          std::uint32_t dest_node_id, const std::string& kind_label,
                          const nlohmann::ordered_json& pacing_mode = _PACING_FALLBACK,
                          bool window_enabled = RADIO_SEQUENTIAL_WINDOW_ENABLED_DEFAULT, bool trust_mqtt_ack = true);
    // After a round that left fragments pending: how the send ends when the answer came, it
    // was cancelled, its peer is gone or its rounds are spent (logged); nothing while it goes on.
    std::optional<bool> _end_after_round(int round, std::uint32_t dest_node_id, const std::string& dest_label,
                                         const std::string& kind_label);
    // Waits `delay` before the next round, ended early by the cancel or the answer: how the send
    // ends then (logged); nothing when the next round goes.
    std::optional<bool> _back_off(double delay, const std::string& dest_label, const std::string& kind_label);

    RoundOutcomes _send_round(const PendingFragments& pending, std::uint32_t dest, const std::string& dest_label,
                              int total, bool trust_mqtt_ack = true);
    RoundOutcomes _send_round_sequential(const PendingFragments& pending, std::uint32_t dest,
                                         const std::string& dest_label, int total,
                                         bool window_enabled = RADIO_SEQUENTIAL_WINDOW_ENABLED_DEFAULT,
                                         bool trust_mqtt_ack = true);

    // Sets the single frame handler and starts listening on kReceivePrivateApp. A handler that can
    // be called with (sender, frame, via_mqtt) gets the MQTT flag (defaults and variadic
    // parameters count); else one that can be called with (sender, frame, via_mqtt,
    // transport_id) gets the MQTT flag and the frame's transport id; any other gets (sender,
    // frame). A second call replaces the handler.
    // Must not be called from a handler running inside an injected delivery.
    template <class F>
    void subscribe(F&& on_frame) {
        using D = std::decay_t<F>;
        if constexpr (std::is_same_v<D, std::nullptr_t>) {
            subscribe_impl(nullptr, nullptr, nullptr);
        } else if constexpr (std::is_invocable_v<D&, std::uint32_t, const Bytes&, bool>) {
            subscribe_impl(nullptr, FrameHandler3(std::forward<F>(on_frame)), nullptr);
        } else if constexpr (std::is_invocable_v<D&, std::uint32_t, const Bytes&, bool, std::optional<std::uint16_t>>) {
            subscribe_impl(nullptr, nullptr, FrameHandler4(std::forward<F>(on_frame)));
        } else {
            static_assert(std::is_invocable_v<D&, std::uint32_t, const Bytes&>,
                          "a frame handler takes (sender, frame), (sender, frame, via_mqtt) or "
                          "(sender, frame, via_mqtt, transport_id)");
            subscribe_impl(FrameHandler2(std::forward<F>(on_frame)), nullptr, nullptr);
        }
    }
    void unsubscribe();
    bool subscribed() const { return subscribed_.load(); }
    bool wants_via_mqtt() const;

    // The listener of kReceivePrivateApp. Catches nothing.
    void _on_receive(const ReceivedPacket& packet);

    // Number of sending nodes this carrier keeps reassembly state for (all, or those of one
    // class: heard on the air, heard only from a broker).
    std::size_t receive_codec_count() const;
    std::size_t receive_codec_count(Road road) const;
    // Bytes the partial frames of `road`'s lane hold in this carrier, as the budget charges them.
    std::size_t receive_road_bytes(Road road) const;

    // The last transport id this carrier's board counter issued (0 before the first).
    std::uint16_t last_transport_id() const;

private:
    struct ReceiveSide;
    void subscribe_impl(FrameHandler2 two, FrameHandler3 three, FrameHandler4 four);
    // A routing-answer callback that rests the board when it names DUTY_CYCLE_LIMIT.
    ResponseCallback duty_cycle_refusal_listener() const;
    // Waits while the board rests: true once it may send again, false when cancelled, when
    // `settled` says the frame did its work, or when `budget` (seconds of rest left to this
    // delivery, reduced by the wait) runs out.
    // With a deadline (of the send on this thread) a rest that ends after it is not waited for:
    // false, and the send is marked too late.
    bool wait_out_rest(const std::string& label, const std::string& kind, double& budget,
                       const std::function<bool()>& settled) const;

    CarrierOptions options_;
    // The settings a send reads (the fragment pacing, the sequential window, the direct
    // channel bridge): read when the carrier is made, replaced by the change notice of every
    // save, never read from the file per frame.
    config::HeldSettings settings_;
    // The send codec; its transport ids come from the counter of this carrier's board,
    // shared by every carrier on that board.
    std::unique_ptr<frame_forge::FrameForge> send_packer_;
    // Reassembly codecs and the handler; shared with the bus listener, which may still be
    // running on another thread when the carrier goes away.
    std::shared_ptr<ReceiveSide> rx_;
    std::atomic<bool> subscribed_{false};
    std::uint64_t listener_id_ = 0;
};

using CarrierPtr = std::shared_ptr<AirCarrier>;

// The share of the process's reassembly budget every carrier's receive codecs draw on: the
// air's fragments in its main lane (AIR_REASSEMBLY_SHARE), the broker's in its side lane
// (BROKER_REASSEMBLY_SHARE).
const std::shared_ptr<frame_forge::ReassemblyBudget>& receive_reassembly_budget();

// Text form of a node number: "0x" and lower-case hexadecimal digits without leading zeros.
std::string node_label(std::uint32_t node);

}  // namespace vesk::air_carrier
