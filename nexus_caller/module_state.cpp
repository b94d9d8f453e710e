// Process-wide state: wait settings, the clock, the refused-address cache, the
// peer-info sink and the relay connector.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "nexus_caller/constants.h"
#include "nexus_caller/internal.h"
#include "nexus_caller/process_caches.h"
#include "nexus_caller/relay_connector.h"

namespace vesk::nexus_caller {

namespace {

// Setters swap in a whole new object and readers load a shared pointer to it, so a reader sees the
// old settings or the new, never a mixture. This one is never null, which lets `timing()`
// dereference it unchecked.
std::atomic<std::shared_ptr<const Timing>> g_timing{std::make_shared<const Timing>()};
std::atomic<std::shared_ptr<const MonotonicClock>> g_clock{nullptr};
std::atomic<std::shared_ptr<const WallClock>> g_wall_clock{nullptr};

// Address -> monotonic time of the refusal.
std::map<TcpTarget, double> g_dead_tcp_addrs;
// Guards `g_dead_tcp_addrs`; the other state here is atomic and needs no lock.
std::mutex _dead_tcp_lock;

std::atomic<std::shared_ptr<const PeerInfoSink>> _PEER_INFO_SINK{nullptr};
std::atomic<std::shared_ptr<const RelayConnectFn>> g_relay_connector{nullptr};

}  // namespace

// Defined beside the relay connector glue.
StreamPtr default_relay_connect(const std::string& relay_host, int relay_port, const std::string& token,
                                const std::string& target_node_id, double timeout);

Timing timing() { return *g_timing.load(); }
void set_timing(const Timing& t) { g_timing.store(std::make_shared<const Timing>(t)); }

// An empty function is stored as null, so `monotonic_now` goes back to the steady clock instead of
// calling an empty std::function.
void set_monotonic_clock(MonotonicClock clock) {
    if (clock) {
        g_clock.store(std::make_shared<const MonotonicClock>(std::move(clock)));
    } else {
        g_clock.store(nullptr);
    }
}

double monotonic_now() {
    // The local pointer keeps the function alive through the call even if another thread replaces
    // the clock meanwhile.
    if (auto c = g_clock.load()) return (*c)();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void set_wall_clock(WallClock clock) {
    if (clock) {
        g_wall_clock.store(std::make_shared<const WallClock>(std::move(clock)));
    } else {
        g_wall_clock.store(nullptr);
    }
}

double wall_now() {
    if (auto c = g_wall_clock.load()) return (*c)();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An expired entry is dropped when it is looked up. With a 600 s lifetime, an address refused at
// 1000 is still dead at 1599 and free again at 1600.
bool is_dead_tcp_addr(const TcpTarget& addr) {
    // The clock may be a caller's function, so it is read before the mutex is taken and never runs
    // under it.
    const double now = monotonic_now();
    const double ttl = timing().dead_tcp_addr_ttl;
    std::lock_guard lock(_dead_tcp_lock);
    auto it = g_dead_tcp_addrs.find(addr);
    if (it == g_dead_tcp_addrs.end()) return false;
    if (now - it->second >= ttl) {
        g_dead_tcp_addrs.erase(it);
        return false;
    }
    return true;
}

void _mark_dead_tcp_addr(const TcpTarget& addr) {
    const double now = monotonic_now();
    const double ttl = timing().dead_tcp_addr_ttl;
    std::lock_guard lock(_dead_tcp_lock);
    // An address already in the map is only refreshed and adds no entry, so a full map evicts
    // nothing for it.
    if (!g_dead_tcp_addrs.contains(addr) && g_dead_tcp_addrs.size() >= DEAD_TCP_ADDR_MAX) {
        // Addresses come from discovery answers, which are outside input: the cache keeps
        // its bound by forgetting the expired refusals, else the oldest one.
        std::erase_if(g_dead_tcp_addrs, [&](const auto& kv) { return now - kv.second >= ttl; });
        // Only when no expired entry made room does the oldest refusal go: 1024 entries become
        // 1023, and the insertion below brings them back to 1024.
        if (g_dead_tcp_addrs.size() >= DEAD_TCP_ADDR_MAX) {
            g_dead_tcp_addrs.erase(std::min_element(g_dead_tcp_addrs.begin(), g_dead_tcp_addrs.end(),
                                                    [](const auto& x, const auto& y) { return x.second < y.second; }));
        }
    }
    // A repeated refusal overwrites the time, so the address's lifetime starts anew.
    g_dead_tcp_addrs[addr] = now;
}

// Counts expired refusals too, until a lookup or a full map removes them.
std::size_t dead_tcp_addr_count() {
    std::lock_guard lock(_dead_tcp_lock);
    return g_dead_tcp_addrs.size();
}

void clear_dead_tcp_addrs() {
    std::lock_guard lock(_dead_tcp_lock);
    g_dead_tcp_addrs.clear();
}

void set_peer_info_sink(PeerInfoSink sink) {
    if (sink) {
        _PEER_INFO_SINK.store(std::make_shared<const PeerInfoSink>(std::move(sink)));
    } else {
        _PEER_INFO_SINK.store(nullptr);
    }
}

// Passes on only the "node" object of an area list answer; without a sink, a result or such an
// object it does nothing.
void _emit_peer_info(const PeerInfoKey& key, const std::optional<RequestResult>& result) {
    auto sink = _PEER_INFO_SINK.load();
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
        g_relay_connector.store(std::make_shared<const RelayConnectFn>(std::move(fn)));
    } else {
        g_relay_connector.store(nullptr);
    }
}

// Returns a copy, so a caller keeps the connector it got even if another is set before it
// connects.
RelayConnectFn relay_connector() {
    if (auto fn = g_relay_connector.load()) return *fn;
    return default_relay_connect;
}


}  // namespace vesk::nexus_caller
