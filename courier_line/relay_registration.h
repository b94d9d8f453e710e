// A hub's presence on the relay: RelayRegistration.
//
// The registration thread ("relay-registration") keeps from `registrations_held`
// (2 by default) up to `registrations_max` (8 by default) REGISTERs, never more
// than `max_pairings`, parked on the relay
// under the hub's node id, each on a connection of its own. The relay sends
// nothing on one until a node CONNECTs to this hub; the connecting node's first
// bytes are the pairing. They are handed to a "relay-pairing" thread, which
// pipes the connection to the hub request server on 127.0.0.1:`local_port`
// with two pump threads, while the registration thread registers again in its
// place at once (within the back-off below). A refusal or a network error
// waits RECONNECT_DELAY before the next REGISTER that fills a place. The wait
// for a pairing uses TCP keep-alive, so that a connection the network dropped
// silently fails and is registered again.
//
// Why more than one: the relay gives no notice of a pairing, so a registration
// paired with a node that stays silent cannot be told from an idle one. Each
// registration therefore waits `pairing_wait` (the first-record deadline) and
// is then renewed: the next REGISTER goes out at once (a renewal does not wait
// out the back-off, which follows only pairings that served no one), and once
// it is accepted the silent connection is ended, or handed over when a
// pairing's bytes came meanwhile, so that the hub stays registered without a
// gap. A stranger that pairs again as soon as it is let go would still hold a
// single registration nearly all the time; with several held, it must hold as
// many silent pairings at once to keep an honest node out, and a relay that
// gives a CONNECT the registration parked longest hands the stranger the one
// renewed next. Their deadlines are staggered: a registration that fills a
// place takes the middle of the widest gap between the others' deadlines for
// its first wait (at most `pairing_wait`), and a renewal keeps the phase of the
// deadline it renews (one wait after it, but at least half a wait after it was
// accepted), so that slow exchanges do not draw the deadlines together.
// Against as many strangers as places, each renewal still leaves a fresh
// registration free only until a stranger's next CONNECT, so strangers that
// pair again as soon as they are let go would keep an honest node out. So the
// number held grows: each wait that ends silent (a registration renewed without
// a complete record) adds a place, up to `registrations_max`, and each pairing
// the hub answers takes one away, down to `registrations_held`. Silent
// strangers can hold only as many registrations as they have connections: with
// fewer than `registrations_max` of them, a registration stays free, and an
// honest node that CONNECTs is paired with it (within a few pairing waits of
// the first stranger's pairing, while the places grow). At the bound, with its
// waits still ending silent, the hub CONNECTs to itself through the relay once
// per REGISTER_PROBE_WAITS pairing waits: paired, it closes at once (the end of
// the registration it took is not counted against the back-off); refused for
// want of a free registration, it says once in its log that it cannot keep one
// (again only after it came back down to `registrations_held`).
//
// The cost, bounded: a hub sends one REGISTER per place per `pairing_wait`:
// 24 signed REGISTERs a minute with the 2 places it starts with, and, because
// an idle registration and a silently paired one look the same, 96 a minute at
// the defaults (8 places, one every 0.6 s) once it has been idle or silently
// held for a few waits; a hub that answers its clients stays near the start.
// At the bound, its own CONNECTs add at most 3 a minute.
// Each is about a kilobyte on the wire both ways with its TCP set-up: internet
// traffic to the relay only, no radio air. Only the first registration of a hub
// that was off the relay logs at INFO; renewals are counted past a few lines.
//
// A relay that parks one registration per node id: one that replaces the older
// registration (and ends it) gets the ended place registered again within the
// shared back-off, which such a registration, ended at once, feeds; one that
// refuses a REGISTER made beside another of the hub's registrations puts the
// hub on one registration for `register_single_retry` (300 s), renewed by
// ending the silent one first and registering again at once (refused then,
// as when the relay had not yet seen that end: once more after
// `register_backoff_first`); one INFO line, and one refused REGISTER per
// period after that.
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
//   The first pairing the hub answers ends the back-off. It is the thread's, not
//   a place's: every REGISTER that fills a place waits it out, so a relay that
//   pairs every registration with strangers gets a few REGISTERs a minute
//   however many places the hub holds.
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
// pairings, when it stops. `stop` sets the stop event and shuts the parked
// registrations down while it waits for a pairing; the event is seen before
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
