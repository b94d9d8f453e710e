// The process-wide state of the hub request client: wait settings, the refused-address
// cache, the push de-duplication table, the peer-info sink and the relay connector.
#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include "nexus_caller/constants.h"
#include "nexus_caller/log_text.h"
#include "nexus_caller/process_caches.h"
#include "nexus_caller/relay_connector.h"
#include "nexus_caller/sync.h"

namespace vesk::nexus_caller {

namespace {

// What every client of the process shares, and why it cannot live in a client:
//   timing           the waits of clients that tests do not build themselves (the network
//                    service's, the passes' per-area clients) must shrink too.
//   dead_tcp_addrs   a refusal learnt by one client spares every other client the same
//                    connect; address -> monotonic time of the refusal.
//   recent_pushes    a push acknowledged by a hub is not repeated by any client (the TCP
//                    pass runs one client per area); (hub, message id) -> monotonic time.
//   relay_backoffs   a failing relay road learnt by one client spares the others too;
//                    road -> (failures in a row, monotonic end of its back-off).
//   peer_info_sink, relay_connector
//                    installed once by the program for every client it builds.
// The times come from the clock of the client that reads or writes an entry.
//
// `lock` (plain, a leaf) guards the maps and the jitter, held for one map operation only: never
// while connecting or sending. The settings and callbacks are replaced whole through
// atomics (a snapshot per read), safe from any thread.
struct ProcessState {
    std::atomic<std::shared_ptr<const PeerInfoSink>> peer_info_sink{nullptr};
    std::atomic<std::shared_ptr<const RelayConnectFn>> relay_connector{nullptr};

    std::mutex lock;
    std::map<TcpTarget, double> dead_tcp_addrs;
    std::map<std::pair<std::string, std::string>, double> recent_pushes;
    struct Backoff {
        int failures = 0;
        double until = 0.0;
    };
    std::map<RelayRoad, Backoff> relay_backoffs;
    std::mt19937 jitter{std::random_device{}()};
};

ProcessState& state() {
    // Never destroyed: detached workers may still read it while the process exits.
    static auto* s = new ProcessState;
    return *s;
}

}  // namespace

// Defined beside the relay connector glue.
StreamPtr default_relay_connect(const std::string& relay_host, int relay_port, const std::string& token,
                                const std::string& target_node_id, double timeout);

// ---- refused addresses ---------------------------------------------------------------------

bool is_dead_tcp_addr(const TcpTarget& addr, double now, double ttl) {
    auto& s = state();
    std::lock_guard lock(s.lock);
    auto it = s.dead_tcp_addrs.find(addr);
    if (it == s.dead_tcp_addrs.end()) return false;
    if (now - it->second >= ttl) {
        s.dead_tcp_addrs.erase(it);
        return false;
    }
    return true;
}

void _mark_dead_tcp_addr(const TcpTarget& addr, double now, double ttl) {
    auto& s = state();
    std::lock_guard lock(s.lock);
    auto& dead = s.dead_tcp_addrs;
    if (!dead.contains(addr) && dead.size() >= DEAD_TCP_ADDR_MAX) {
        // Addresses come from discovery answers, which are outside input: the cache keeps
        // its bound by forgetting the expired refusals, else the oldest one.
        std::erase_if(dead, [&](const auto& kv) { return now - kv.second >= ttl; });
        if (dead.size() >= DEAD_TCP_ADDR_MAX) {
            dead.erase(std::min_element(dead.begin(), dead.end(),
                                        [](const auto& x, const auto& y) { return x.second < y.second; }));
        }
    }
    dead[addr] = now;
    assert(dead.size() <= DEAD_TCP_ADDR_MAX);
}

std::size_t dead_tcp_addr_count() {
    auto& s = state();
    std::lock_guard lock(s.lock);
    return s.dead_tcp_addrs.size();
}

void clear_dead_tcp_addrs() {
    auto& s = state();
    std::lock_guard lock(s.lock);
    s.dead_tcp_addrs.clear();
}

// ---- relay back-off ------------------------------------------------------------------------

bool relay_road_backing_off(const RelayRoad& road, double now) {
    auto& s = state();
    std::lock_guard lock(s.lock);
    auto it = s.relay_backoffs.find(road);
    return it != s.relay_backoffs.end() && now < it->second.until;
}

void _note_relay_road(const RelayRoad& road, bool answered, double now, double first, double longest_wait) {
    auto& s = state();
    std::lock_guard lock(s.lock);
    auto& roads = s.relay_backoffs;
    if (answered) {
        roads.erase(road);
        return;
    }
    if (!roads.contains(road) && roads.size() >= RELAY_BACKOFF_ROADS) {
        roads.erase(std::min_element(roads.begin(), roads.end(),
                                     [](const auto& x, const auto& y) { return x.second.until < y.second.until; }));
    }
    auto& b = roads[road];
    b.failures = std::min(b.failures + 1, 64);
    const double longest = std::max(longest_wait, 0.0);
    double wait = std::max(first, 0.0);
    for (int i = 1; i < b.failures && wait < longest; ++i) wait *= 2.0;
    wait = std::min(wait, longest);
    b.until = now + (wait > 0.0 ? std::uniform_real_distribution<double>(wait / 2.0, wait)(s.jitter) : 0.0);
    assert(roads.size() <= RELAY_BACKOFF_ROADS);
}

void clear_relay_backoffs() {
    auto& s = state();
    std::lock_guard lock(s.lock);
    s.relay_backoffs.clear();
}

// ---- recent pushes -------------------------------------------------------------------------

bool _was_recently_pushed(const std::string& dest_key, const std::string& msg_id, const clock::Clock& clock) {
    const double now = clock.now();
    std::optional<double> at;
    {
        auto& s = state();
        std::lock_guard lock(s.lock);
        auto it = s.recent_pushes.find({dest_key, msg_id});
        if (it != s.recent_pushes.end()) at = it->second;
    }
    // A time ahead of now (a push remembered by another clock of the process) counts as recent.
    return at && now - *at <= _PUSH_DEDUP_WINDOW;
}

void _remember_push(const std::string& dest_key, const std::string& msg_id, const clock::Clock& clock) {
    const double now = clock.now();
    auto& s = state();
    std::lock_guard lock(s.lock);
    s.recent_pushes[{dest_key, msg_id}] = now;
    std::erase_if(s.recent_pushes, [&](const auto& kv) { return now - kv.second > _PUSH_DEDUP_WINDOW; });
}

void RecentPushes::clear() {
    auto& s = state();
    std::lock_guard lock(s.lock);
    s.recent_pushes.clear();
}

// ---- installed callbacks -------------------------------------------------------------------

void set_peer_info_sink(PeerInfoSink sink) {
    if (sink) {
        state().peer_info_sink.store(std::make_shared<const PeerInfoSink>(std::move(sink)));
    } else {
        state().peer_info_sink.store(nullptr);
    }
}

void _emit_peer_info(const PeerInfoKey& key, const std::optional<RequestResult>& result) {
    auto sink = state().peer_info_sink.load();
    if (!sink || !result) return;
    try {
        if (result->resp_type != frame_forge::RESP_AREA_LIST || !result->payload.is_object()) return;
        auto it = result->payload.find("node");
        if (it == result->payload.end() || !it->is_object()) return;
        (*sink)(key, *it);
    } catch (...) {
        // The sink's failure is its own; the request's answer stands.
    }
}

void set_relay_connector(RelayConnectFn fn) {
    if (fn) {
        state().relay_connector.store(std::make_shared<const RelayConnectFn>(std::move(fn)));
    } else {
        state().relay_connector.store(nullptr);
    }
}

RelayConnectFn relay_connector() {
    if (auto fn = state().relay_connector.load()) return *fn;
    return default_relay_connect;
}

}  // namespace vesk::nexus_caller
