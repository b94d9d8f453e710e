// The relay control protocol as this node speaks it, and the common ground of
// the relay connector: its constants, the transport and the signed exchange.
//
// Wire form (UTF-8 text lines, each ended by one line feed, fields separated by
// single blanks; the payload is the last field and may hold blanks):
//   signed request  CMD "_SIGNED " token " " node_id " " pubkey_hex [" " payload]
//   token request   CMD " " token " " node_id [" " payload]
//   challenge       "CHALLENGE " nonce            (relay; nonce = all after the first blank)
//   authentication  "AUTH " signature_hex         (128 lower-case hex digits)
// REGISTER carries no payload tail; every other command carries " " payload,
// also an empty one. The signature covers the UTF-8 bytes of
//   "tvesk-relay-v1\n" CMD "\n" node_id "\n" nonce "\n" hex(SHA-256(payload))
// with the bare command word. Replies are compared as whole lines, exactly as
// read: no trimming, no case folding.
//
// The reader takes one byte per receive call and never reads past the line
// feed: after "OK" the same connection may carry a paired byte stream, whose
// first bytes must stay in the socket for whoever takes it over. A line is at
// most `max_line_bytes` (64 KiB) and must be complete within its deadline;
// either bound drops the connection's input and raises a network error.
//
// Every request opens a connection of its own. The only state that outlives
// a request is the process-wide set of relays demoted to the token form
// (guarded by one mutex held only for its test or its insertion). No call
// holds a lock while it waits on the network; any thread may make requests.
// The access token is sent as the protocol requires and never logged; nor
// are the deployment's relay host and fallback address (log lines name them
// by a label).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/net/socket.h"

namespace vesk::courier_line {

// ---- constants (seconds) ------------------------------------------------------

inline constexpr double RECONNECT_DELAY = 10.0;
inline constexpr double CONTROL_TIMEOUT = 10.0;
inline constexpr double REPORT_INTERVAL = 300.0;
inline constexpr std::size_t CHUNK_SIZE = 65536;
inline constexpr double WATCH_READ_TIMEOUT = 150.0;
inline constexpr double WATCH_UNSUPPORTED_RETRY = 1800.0;
// Longest control line read from the relay, in bytes (without its line feed).
inline constexpr std::size_t MAX_CONTROL_LINE = 65536;
// Least time a whole reply line may take; a longer per-read time-out of the
// caller (such as the watch read time-out) extends it to that time-out.
inline constexpr double CONTROL_LINE_DEADLINE = 30.0;
// Pairings that one hub's registration serves at once.
inline constexpr std::size_t MAX_PAIRINGS = 16;
// Keep-alive of a registration waiting for its pairing.
inline constexpr int REGISTER_KEEPALIVE_IDLE = 60;
inline constexpr int REGISTER_KEEPALIVE_INTERVAL = 15;
inline constexpr int REGISTER_KEEPALIVE_COUNT = 4;
// Seconds a pairing has, from its first bytes, to complete its first record
// (length and fragment); past it the pairing gives up its place. A client
// sends its request right after the relay's "OK", so this is short.
inline constexpr double PAIRING_FIRST_RECORD_DEADLINE = 5.0;
// Longest wait of a registration for its pairing's first bytes. The relay
// announces a pairing only by the paired node's bytes, so an idle registration
// and one paired with a stranger that stays silent look the same; a longer
// wait would let each silent stranger take the hub off the relay for that
// long. So the wait is the first-record deadline: a registration that heard
// nothing for it is renewed (the next REGISTER is accepted before the silent
// connection is closed, so the hub stays registered). The cost: an idle hub
// sends a REGISTER every few seconds for each registration it holds.
inline constexpr double REGISTER_PAIRING_WAIT = PAIRING_FIRST_RECORD_DEADLINE;
// Registrations a hub keeps parked on the relay at once (never more than its
// pairings): a stranger must hold that many silent pairings at once to keep an
// honest node out. Each costs a REGISTER per pairing wait while the hub is idle.
inline constexpr std::size_t REGISTRATIONS_HELD = 2;
// The most registrations a hub keeps parked: one more is held each time a
// registration's wait ends silent, up to this, and one less (never below
// REGISTRATIONS_HELD) for each pairing the hub answers. An idle registration
// and one paired with a silent stranger look the same, so a hub nobody reaches
// holds this many: 8 REGISTERs per pairing wait, 96 a minute at the defaults.
// Strangers need more silent pairings at once than this to keep an honest
// node off the hub.
inline constexpr std::size_t REGISTRATIONS_MAX = 8;
// At that bound, with its waits still ending silent, the hub CONNECTs to
// itself through the relay once per this many pairing waits (20 s at the
// defaults, 3 a minute), until the relay refuses it for want of a free
// registration: then it logs that once.
inline constexpr double REGISTER_PROBE_WAITS = 4.0;
// How long a hub keeps a single registration after the relay refused one made
// beside another of its registrations (a relay that parks one per node id).
inline constexpr double REGISTER_SINGLE_RETRY = 300.0;
// Back-off of the registration after pairings that did not serve anyone (the
// pairing places were full, a pairing came while others had not been answered
// yet, a pairing ended unanswered, a registration ended at once): the first
// wait, doubled with each further such pairing up to the longest; each wait is
// drawn between half of that and all of it. A pairing the hub answers ends it.
inline constexpr double REGISTER_BACKOFF_FIRST = 1.0;
inline constexpr double REGISTER_BACKOFF_MAX = 20.0;

inline constexpr std::string_view RELAY_SIGN_PURPOSE = "tvesk-relay-v1\n";

// The waits and bounds of the relay protocol. Each service object carries its
// own (the last argument of RelayRegistration and RelayWatcher), and the line
// reader takes the caller's; the defaults are the constants above, and a test
// hands shorter ones so that a 300 s rule runs in milliseconds.
struct Timing {
    double reconnect_delay = RECONNECT_DELAY;
    double control_timeout = CONTROL_TIMEOUT;
    double report_interval = REPORT_INTERVAL;
    double watch_read_timeout = WATCH_READ_TIMEOUT;
    double watch_unsupported_retry = WATCH_UNSUPPORTED_RETRY;
    double line_deadline = CONTROL_LINE_DEADLINE;
    std::size_t max_line_bytes = MAX_CONTROL_LINE;
    std::size_t chunk_size = CHUNK_SIZE;
    std::size_t max_pairings = MAX_PAIRINGS;
    int keepalive_idle = REGISTER_KEEPALIVE_IDLE;
    int keepalive_interval = REGISTER_KEEPALIVE_INTERVAL;
    int keepalive_count = REGISTER_KEEPALIVE_COUNT;
    double pairing_wait = REGISTER_PAIRING_WAIT;
    double pairing_first_record = PAIRING_FIRST_RECORD_DEADLINE;
    double register_backoff_first = REGISTER_BACKOFF_FIRST;
    double register_backoff_max = REGISTER_BACKOFF_MAX;
    std::size_t registrations_held = REGISTRATIONS_HELD;
    std::size_t registrations_max = REGISTRATIONS_MAX;
    double register_single_retry = REGISTER_SINGLE_RETRY;
};

// ---- the node's signing key -------------------------------------------------------

// What the protocol uses of the node's Ed25519 key: its public key and
// detached signatures.
struct RelayIdentity {
    std::array<std::uint8_t, 32> public_key{};
    std::function<std::array<std::uint8_t, 64>(std::span<const std::uint8_t>)> sign;
};
using IdentityProvider = std::function<std::shared_ptr<const RelayIdentity>()>;

// Installs where `_identity_key` takes the key from (empty: the node's
// identity key file); returns the previous provider.
IdentityProvider set_identity_provider(IdentityProvider provider);

// The node's signing key, asked for anew at every request; nothing when it
// cannot be had (no log line).
std::shared_ptr<const RelayIdentity> _identity_key();

// ---- transport ----------------------------------------------------------------------

// Appends "\n" and sends the line. Network errors propagate.
void _send_control_line(net::Socket& sock, std::string_view line);
// Sets the connection's time-out to `timeout` and reads one line without its
// line feed (the peer's end also ends it), invalid UTF-8 replaced by U+FFFD.
// Network errors, time-outs and the two bounds (`timing`: line_deadline and
// max_line_bytes) raise net::Error.
std::string _recv_control_line(net::Socket& sock, double timeout, const Timing& timing = {});

// The fallback address of the default relay host, or nothing.
std::optional<std::string> _relay_fallback_ip(const std::string& relay_host);
// A connection to the relay with `timeout`, retried once on the fallback
// address of the default relay host. The error of the last attempt propagates.
net::SocketPtr _relay_connect(const std::string& relay_host, int relay_port, double timeout);

// ---- exchanges ----------------------------------------------------------------------

struct ControlResult {
    net::SocketPtr sock;  // open, owned by the caller; empty only for "ERR no-identity"
    std::string reply;    // the final reply line as read
};

// One REGISTER, REPORT or META exchange: the signed form first (unless the
// node has no key or the relay was demoted), the token form after a demoting
// reply ("ERR bad-request", "ERR sig-unsupported") in the same call. Network
// errors propagate after the connection was closed. Writes no log line.
ControlResult _control_request(const std::string& relay_host, int relay_port, const std::string& token,
                               const std::string& cmd, const std::string& node_id, const std::string& payload,
                               double timeout, const Timing& timing = {});

// One WATCH or NOTIFY exchange in the signed form only, without the demoted
// set. Without a key: no socket and the reply "ERR no-identity".
ControlResult _signed_only_request(const std::string& relay_host, int relay_port, const std::string& token,
                                   const std::string& cmd, const std::string& node_id, const std::string& payload,
                                   double timeout, const Timing& timing = {});

// The text the node signs for a challenge (exposed for tests).
std::string relay_signed_text(std::string_view cmd, std::string_view node_id, std::string_view nonce,
                              std::string_view payload);

// The relays demoted to the token form, as (host as passed, port).
std::set<std::pair<std::string, int>> legacy_only_servers();

// ---- helpers shared by the operations -------------------------------------------

// How log lines name a relay host: the deployment's relay host and its
// fallback address are never logged and read "<relay>" and "<relay fallback>";
// any other host as given.
std::string relay_host_label(const std::string& relay_host);
// relay_host_label(relay_host) ":" relay_port, the `addr` of log lines.
std::string relay_addr(const std::string& relay_host, int relay_port);

}  // namespace vesk::courier_line
