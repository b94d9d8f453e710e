// The registry of internet peers: found by the DHT, local discovery or the relay, confirmed
// only by a completed exchange of the protocol. Every operation holds _nodes_lock whole.

#include <algorithm>
#include <arpa/inet.h>
#include <cassert>

#include "app/device/node_registry.h"
#include "app/device/utf8_prefix.h"
#include "frame_forge/node_id.h"

namespace vesk::device {

namespace {

// A dotted IPv4 address text in its canonical form, or nothing.
std::optional<std::string> dotted_ipv4(const std::string& text) {
    // The text goes to binary and back, so that one address yields one key. Host names and IPv6
    // texts fail inet_pton and give nothing.
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &a, buf, sizeof buf) == nullptr) return std::nullopt;
    return std::string(buf);
}

// The reverse of _internet_peer_key: the JSON made here, a string or a [host, port] pair, leads
// back to the same key when passed in again.
ordered_json key_json(const PeerKey& key) {
    if (const auto* s = std::get_if<std::string>(&key)) return *s;
    const auto& p = std::get<AddrKey>(key);
    return ordered_json::array({p.first, p.second});
}

}  // namespace

// Takes a node id string or a [host, port] pair; any other shape gives no key. The callers differ
// on that: reports and registrations are dropped, while should_sync_internet_peer answers true.
std::optional<PeerKey> NodeRegistry::_internet_peer_key(const ordered_json& addr) {
    if (addr.is_string()) return PeerKey{addr.get<std::string>()};
    if (addr.is_array() && addr.size() == 2 && addr[0].is_string() && addr[1].is_number_integer()) {
        // Read as 64 bits and checked before the cast to int: 4294967376 is refused here, where
        // narrowing first would turn it into port 80.
        const auto port = addr[1].get<std::int64_t>();
        if (port < 0 || port > 65535) return std::nullopt;
        // Host names and IPv6 texts are kept as given: the key is the text the peer came as.
        std::string host = addr[0].get<std::string>();
        if (auto dotted = dotted_ipv4(host)) host = *dotted;
        return PeerKey{AddrKey{host, static_cast<int>(port)}};
    }
    return std::nullopt;
}

// The caller holds _nodes_lock. Erasing invalidates iterators to the victim, which may be the
// entry just added, so callers must look their key up again afterwards.
void NodeRegistry::_bound_peers_locked() {
    // Discovery answers are outside input: without a bound a DHT walk could grow the
    // registry without end. Unconfirmed entries found longest ago go first; confirmed
    // ones only when nothing else is left.
    while (_internet_peers.size() > options_.max_internet_peers) {
        auto victim = _internet_peers.end();
        for (auto it = _internet_peers.begin(); it != _internet_peers.end(); ++it) {
            if (victim == _internet_peers.end()) {
                victim = it;
                continue;
            }
            // Compared left to right, lowest goes first: an unconfirmed entry seen at 900 is
            // dropped before a confirmed one seen at 100. Equal times fall back to the
            // registration order, which is unique.
            const auto rank = [](const InternetPeerEntry& e) {
                return std::make_tuple(e.confirmed ? 1 : 0, e.seen_at, e.order);
            };
            if (rank(it->second) < rank(victim->second)) victim = it;
        }
        _internet_peers.erase(victim);
    }
    assert(_internet_peers.size() <= options_.max_internet_peers);
}

// Finding a known peer again refreshes its times and its source but leaves fail_count and the
// confirmation alone, so rediscovery does not give an unresponsive peer new attempts.
void NodeRegistry::register_internet_peer(const ordered_json& addr, const std::string& via) {
    const auto key = _internet_peer_key(addr);
    if (!key) return;
    std::lock_guard lock(_nodes_lock);
    const double now = wall_now();
    const double mono = mono_now();
    auto it = _internet_peers.find(*key);
    if (it == _internet_peers.end()) {
        InternetPeerEntry e;
        e.via = via;
        e.order = ++peer_order_;
        e.last_seen = now;
        e.seen_at = mono;  // a fresh entry must not be the first to go when bounding
        _internet_peers.emplace(*key, std::move(e));
        _bound_peers_locked();
        it = _internet_peers.find(*key);
        // The new entry may itself have been evicted: when the registry is full of confirmed
        // peers, an unconfirmed newcomer ranks lowest.
        if (it == _internet_peers.end()) return;
    }
    it->second.last_seen = now;
    it->second.seen_at = mono;
    it->second.via = via;
}

// Stores what a peer says of itself, and only for a peer already registered; it never creates an
// entry. The text is outside input, so it is reduced before the lock is taken.
void NodeRegistry::report_internet_peer_info(const ordered_json& addr, const ordered_json& info) {
    if (!info.is_object()) return;
    const auto key = _internet_peer_key(addr);
    if (!key) return;
    ordered_json cleaned = ordered_json::object();
    // Only these fields are kept, each cut to its limit, so a peer cannot make its entry grow with
    // long or extra values.
    const std::pair<const char*, std::size_t> fields[] = {{"id", 24}, {"role", 32}, {"name", 40}};
    for (const auto& [name, limit] : fields) {
        const auto it = info.find(name);
        if (it == info.end() || !it->is_string()) continue;
        const auto& text = it->get_ref<const std::string&>();
        if (text.empty()) continue;
        cleaned[name] = utf8_prefix(text, limit);
    }
    // An answer with nothing usable leaves the earlier info in place. One with some usable fields
    // replaces it whole: if only "id" comes, a name stored before is gone.
    if (cleaned.empty()) return;
    std::lock_guard lock(_nodes_lock);
    const auto it = _internet_peers.find(*key);
    if (it != _internet_peers.end()) it->second.info = std::move(cleaned);
}

bool NodeRegistry::should_sync_internet_peer(const ordered_json& addr) {
    const auto key = _internet_peer_key(addr);
    if (!key) return true;
    std::lock_guard lock(_nodes_lock);
    const auto it = _internet_peers.find(*key);
    // Unknown peers are worth a try. With a maximum of 3, a peer with two failures is still tried
    // and one with three is not, until a success resets the count.
    return it == _internet_peers.end() || it->second.fail_count < internet_peer_max_failures();
}

// A peer not seen before gets an entry even when the result is a failure, so that its failures are
// counted from the first one.
void NodeRegistry::report_internet_peer_result(const ordered_json& addr, bool responded, bool incoming) {
    const auto key = _internet_peer_key(addr);
    if (!key) return;
    std::lock_guard lock(_nodes_lock);
    const double now = wall_now();
    const double mono = mono_now();
    auto it = _internet_peers.find(*key);
    if (it == _internet_peers.end()) {
        InternetPeerEntry e;
        e.via = "dht";
        e.order = ++peer_order_;
        e.last_seen = now;
        e.seen_at = mono;
        _internet_peers.emplace(*key, std::move(e));
        _bound_peers_locked();
        it = _internet_peers.find(*key);
        if (it == _internet_peers.end()) return;
    }
    auto& e = it->second;
    if (responded) {
        // fail_count therefore counts failures in a row, not over the peer's lifetime.
        e.fail_count = 0;
        e.confirmed = true;
        e.confirmed_at = now;
        // An incoming exchange confirms the peer and the route, but does not make it count in
        // internet_hub_keys.
        if (!incoming) {
            e.confirmed_outgoing = true;
            e.confirmed_outgoing_at = mono;
        }
        _internet_route_confirmed_at = mono;
    } else {
        // The confirmation stays: a confirmed peer that stops answering keeps its status, though
        // should_sync_internet_peer turns it down once the maximum is reached.
        e.fail_count += 1;
    }
}

// Moves the same stamp as a successful exchange does, without touching any peer's entry.
void NodeRegistry::note_relay_route_alive() {
    std::lock_guard lock(_nodes_lock);
    _internet_route_confirmed_at = clock_->now();
}

bool NodeRegistry::has_internet_route() {
    std::lock_guard lock(_nodes_lock);
    if (!_internet_route_confirmed_at) return false;
    // Freshness is worked out at each call, so the route lapses by itself when nothing renews the
    // stamp; an age of exactly the window still counts.
    return clock_->now() - *_internet_route_confirmed_at <= INTERNET_ROUTE_FRESH_WINDOW;
}

std::optional<std::string> NodeRegistry::get_internet_peer_via(const ordered_json& addr) {
    auto key = _internet_peer_key(addr);
    if (!key) return std::nullopt;
    std::lock_guard lock(_nodes_lock);
    auto it = _internet_peers.find(*key);
    // An incoming connection comes from an ephemeral port: the peer was registered under
    // its hub request server's port.
    if (it == _internet_peers.end()) {
        // A peer registered under AREAFIX_TCP_PORT that connects from port 50123 misses the first
        // lookup and is found here by its host. Relay peers have no port, so they get no second
        // try.
        if (auto* a = std::get_if<AddrKey>(&*key)) {
            it = _internet_peers.find(PeerKey{AddrKey{a->first, AREAFIX_TCP_PORT}});
        }
    }
    if (it == _internet_peers.end()) return std::nullopt;
    return it->second.via;
}

std::optional<std::string> NodeRegistry::get_internet_via(const ordered_json& addr) {
    return get_internet_peer_via(addr);
}

// The caller holds _nodes_lock, as `e` refers into the registry.
ordered_json NodeRegistry::_peer_record(const PeerKey& key, const InternetPeerEntry& e) const {
    ordered_json r = ordered_json::object();
    r["addr"] = key_json(key);
    r["via"] = e.via.empty() ? std::string("dht") : e.via;
    r["last_seen"] = e.last_seen;
    r["confirmed_at"] = e.confirmed_at ? ordered_json(*e.confirmed_at) : ordered_json(nullptr);
    r["info"] = e.info ? *e.info : ordered_json(nullptr);
    r["fail_count"] = e.fail_count;
    // Confirmation is tested first, so "unresponsive" is only shown for peers that never completed
    // an exchange.
    r["status"] = e.confirmed ? "confirmed" : e.fail_count >= internet_peer_max_failures() ? "unresponsive" : "pending";
    return r;
}

std::vector<ordered_json> NodeRegistry::get_internet_peers_snapshot() {
    std::lock_guard lock(_nodes_lock);
    // Pointers spare copying the entries for the sort. They are valid only under the lock, which
    // is held until the records, copies of their own, are built.
    std::vector<std::pair<const PeerKey*, const InternetPeerEntry*>> rows;
    rows.reserve(_internet_peers.size());
    for (const auto& [k, e] : _internet_peers) rows.emplace_back(&k, &e);
    // Latest seen first; entries seen at the same moment keep their registration order.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        if (a.second->seen_at != b.second->seen_at) return a.second->seen_at > b.second->seen_at;
        return a.second->order < b.second->order;
    });
    std::vector<ordered_json> out;
    out.reserve(rows.size());
    for (const auto& [k, e] : rows) out.push_back(_peer_record(*k, *e));
    return out;
}

// A set, so that one hub reached by several roads counts once, provided its node id is known on
// each of them.
std::set<HubKey> NodeRegistry::internet_hub_keys() {
    std::lock_guard lock(_nodes_lock);
    const double now = mono_now();
    std::set<HubKey> keys;
    for (const auto& [k, e] : _internet_peers) {
        // A peer that only connected to us proves no route to a hub of its own.
        if (!e.confirmed_outgoing || !e.confirmed_outgoing_at) continue;
        if (now - *e.confirmed_outgoing_at > INTERNET_ROUTE_FRESH_WINDOW) continue;
        std::optional<std::string> info_id;
        if (e.info) {
            const auto r = e.info->find("role");
            // Only a stated role outside HUB_ROLES rules a peer out; one without info or without a
            // role is taken for a hub.
            if (r != e.info->end() && r->is_string() && !HUB_ROLES.contains(r->get<std::string>())) continue;
            const auto i = e.info->find("id");
            if (i != e.info->end() && i->is_string()) info_id = i->get<std::string>();
        }
        // The best identity wins: the id the peer reported, then a relay key that reads as a node
        // id, then the bare key. Both ids are put in canonical form so that different spellings of
        // one id merge.
        if (info_id) {
            keys.insert(HubKey{frame_forge::canonicalize_node_id_text(*info_id)});
        } else if (const auto* s = std::get_if<std::string>(&k);
                   s != nullptr && frame_forge::try_canonical_node_id(*s)) {
            keys.insert(HubKey{*frame_forge::try_canonical_node_id(*s)});
        } else {
            // Without an id, two addresses of the same hub cannot be told apart from two hubs and
            // count as two.
            keys.insert(HubKey{k});
        }
    }
    // Our own board may appear among the peers and must not count as a hub we can reach. The
    // identity lock behind node_id() is a leaf, so taking it under _nodes_lock keeps the lock
    // order.
    keys.erase(HubKey{link_.node_id()});
    return keys;
}

}  // namespace vesk::device
