// A hub's presence on the relay: RelayRegistration.
//
// The registration thread ("relay-registration") keeps a REGISTER open on the
// relay under the hub's node id. The relay sends nothing on it until a node
// CONNECTs to this hub; the connecting node's first bytes are the pairing.
// They are handed to a "relay-pairing" thread, which pipes the connection to
// the hub request server on 127.0.0.1:`local_port` with two pump threads,
// while the registration thread registers again at once. A refusal or a
// network error waits RECONNECT_DELAY before the next REGISTER. The wait for
// a pairing uses TCP keep-alive, so that a connection the network dropped
// silently fails and is registered again, and ends after `pairing_wait` (the
// first-record deadline): the relay gives no notice of a pairing, so a node
// paired with this registration that stays silent cannot be told from no
// pairing, and holds the registration only that long. The next REGISTER then
// goes out at once (a renewal does not wait out the back-off, which follows
// only pairings that served no one); once it is accepted the silent
// connection is ended, or handed over when a pairing's bytes came meanwhile,
// so that the hub is registered without a gap. The registration thread is
// thus never parked longer than that deadline on one pairing.
//
// Strangers can reach a hub's pairings through the relay at will, so:
// - at most `max_pairings` pairings run at once; a new one takes the place of
//   the one whose last complete record (either way) lies furthest back, as
//   the hub request server's listener does (net::RecordSlots);
// - a pairing that has not completed its first record (2-byte length and
//   fragment) within `pairing_first_record` of its first bytes ends;
// - pairings that served no one (one that had to take another's place, one
//   that came while another still waited for its answer, one that ended
//   unanswered, a registration the relay ended at once) make the next REGISTER
//   wait: `register_backoff_first`, doubled for each further one up to
//   `register_backoff_max`, each wait drawn between half of it and all of it.
//   The first pairing the hub answers ends the back-off. A relay that pairs
//   every registration with strangers thus gets a few REGISTERs a minute.
//
// With a known-clients provider a reporter thread ("relay-reporter") runs a
// cycle at once and then every REPORT_INTERVAL: the hub's own signed
// statistics report into the report store, REPORT, META, and, when the relay
// accepted one of those, the other hubs' fresh reports (REPORT_FORWARDED) and
// `on_relay_alive`.
//
// Threads: the constructor, `start` and `stop` run on the caller's thread
// (the shell's UI thread). The registration and reporter threads are the
// object's own: the destructor stops them and waits for them. The
// registration thread joins the pairing threads (each joins its two pumps):
// finished ones before every REGISTER, the rest, after ending their
// pairings, when it stops. `stop` sets the stop event and shuts the
// registration down while it waits for a pairing; the event is seen before
// every REGISTER, during the back-offs and the reporter's wait, and before
// each forwarded report. A network exchange under way ends within its
// time-outs. Apart from a stop, a running pairing ends only with its sockets.
// `on_relay_alive` may run on the registration and reporter threads at once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "courier_line/relay_protocol.h"
#include "platform/net/socket.h"
#include "frame_forge/constants.h"
#include "platform/clock/event.h"

namespace vesk::courier_line {

// The one-way pump of a pairing: copies `src` to `dst` until the end of the
// stream or a network error, then shuts down both directions of `dst`.
void _pipe_blocking(net::Socket& src, net::Socket& dst);

class RelayRegistration {
public:
    using KnownClientsProvider = std::function<std::vector<std::string>()>;
    using MetaProvider = std::function<nlohmann::ordered_json()>;
    using AliveCallback = std::function<void()>;

    // `timing`: every wait and bound of the registration, its pairings and its reporter.
    RelayRegistration(std::string relay_host, int relay_port, std::string token, std::string node_id,
                      int local_port = frame_forge::AREAFIX_TCP_PORT, KnownClientsProvider known_clients_provider = {},
                      MetaProvider meta_provider = {}, AliveCallback on_relay_alive = {}, Timing timing = {});
    ~RelayRegistration();
    RelayRegistration(const RelayRegistration&) = delete;
    RelayRegistration& operator=(const RelayRegistration&) = delete;

    // Starts the registration thread, and the reporter when a known-clients
    // provider was given; each at most once in the object's life.
    void start();
    // Sets the stop event and ends a wait for a pairing; waits for nothing
    // (the destructor waits for the threads).
    void stop();

    // Diagnostics and tests: pairings running now; whether the service threads
    // that were started have all ended (waits at most `seconds`).
    std::size_t active_pairings() const;
    bool wait_finished(double seconds) const;

    struct State;

private:
    std::shared_ptr<State> state_;
    bool thread_started_ = false;
    bool reporter_started_ = false;
    std::jthread registration_thread_;
    std::jthread reporter_thread_;
};

}  // namespace vesk::courier_line
