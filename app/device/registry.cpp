// The neighbour registry: fed from the board's node table and from every frame of the
// protocol, read by the hub request client and server, the network service, the status
// collector and the neighbour dialog. All state is under _nodes_lock; callbacks are raised
// after it is released and store work goes to the registry's "tvesk-contacts" worker.

#include <algorithm>
#include <cassert>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <thread>
#include <type_traits>

#include <pthread.h>

#include "store/crypto_utils.h"
#include "store/database.h"
#include "core/locale_manager.h"
#include "core/logging.h"
#include "app/device/node_registry.h"
#include "frame_forge/frame_forge.h"
#include "platform/bus/bus.h"
#include "platform/bus/topics.h"
#include "platform/text/ascii.h"
#include "platform/text/time_text.h"
#include "platform/text/truth.h"

namespace vesk::device {

namespace {

using locale::LocaleManager;

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("device"); }

std::optional<int> int_field(const ordered_json& m, const char* key) {
    if (!m.is_object()) return std::nullopt;
    const auto it = m.find(key);
    if (it == m.end() || !it->is_number_integer()) return std::nullopt;
    return static_cast<int>(it->get<std::int64_t>());
}

// Drops the entries of `m` with the lowest ranks until it holds 7/8 of `cap`; nothing
// while it holds no more than `cap`. Trimming below the cap lets one pass (linear in the
// map) pay for the next cap/8 insertions.
template <class Map, class Rank>
void drop_oldest(Map& m, std::size_t cap, Rank rank) {
    if (m.size() <= cap) return;
    const std::size_t keep = cap - cap / 8;
    using R = decltype(rank(*m.begin()));
    std::vector<std::pair<R, typename Map::iterator>> order;
    order.reserve(m.size());
    for (auto it = m.begin(); it != m.end(); ++it) order.emplace_back(rank(*it), it);
    const std::size_t drop = m.size() - keep;
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(drop), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < drop; ++i) m.erase(order[i].second);
    assert(m.size() == keep && m.size() <= cap);
}

template <class Map>
void drop_older_than(Map& m, double now, double window) {
    std::erase_if(m, [&](const auto& kv) {
        if constexpr (std::is_same_v<typename Map::mapped_type, double>) {
            return now - kv.second > window;
        } else {
            return now - kv.second.second > window;
        }
    });
}

}  // namespace

NodeRegistry::NodeRegistry(const LinkState& link, const DeviceOptions& options)
    : link_(link), options_(options), clock_(options.clock ? options.clock : clock::system_clock()) {}

NodeRegistry::~NodeRegistry() {
    // The worker runs what was queued before it stops (std::jthread: stop, then join).
    if (tasks_worker_.joinable()) {
        tasks_worker_.request_stop();
        tasks_worker_.join();
    }
}

void NodeRegistry::_queue_db_task(std::function<void()> task) {
    {
        std::lock_guard lock(tasks_mu_);
        if (!tasks_worker_.joinable()) {
            tasks_worker_ = std::jthread([this](std::stop_token stop) { _run_db_tasks(stop); });
        }
        tasks_.push_back(std::move(task));
        ++tasks_queued_;
    }
    tasks_cv_.notify_one();
}

void NodeRegistry::_run_db_tasks(std::stop_token stop) {
    pthread_setname_np(pthread_self(), "tvesk-contacts");
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(tasks_mu_);
            // Ends only once the queue is empty: a stop lets the tasks already queued run.
            if (!tasks_cv_.wait(lock, stop, [&] { return !tasks_.empty(); })) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        try {
            task();
        } catch (const std::exception& e) {
            log()->debug(LocaleManager::tr("log_db_background_task_failed", {{"error", e.what()}}));
        } catch (...) {
            log()->debug(LocaleManager::tr("log_db_background_task_failed", {{"error", "?"}}));
        }
        {
            std::lock_guard lock(tasks_mu_);
            ++tasks_done_;
        }
        tasks_done_cv_.notify_all();
    }
}

void NodeRegistry::flush_db_tasks() {
    std::unique_lock lock(tasks_mu_);
    const auto target = tasks_queued_;
    tasks_done_cv_.wait(lock, [&] { return tasks_done_ >= target; });
}

void NodeRegistry::_raise_new_peer(const std::string& id) {
    if (!options_.on_new_protocol_peer) return;
    try {
        options_.on_new_protocol_peer(id);
    } catch (const std::exception& e) {
        log()->debug(
            LocaleManager::tr("log_callback_failed", {{"callback", "on_new_protocol_peer"}, {"error", e.what()}}));
    } catch (...) {}
}

// ---- registration ---------------------------------------------------------------------------

void NodeRegistry::register_node_event(const std::string& node_text, const std::string& node_role,
                                       std::optional<int> hops_away, bool via_mqtt, const std::string& short_name,
                                       std::optional<double> last_heard, std::optional<int> battery_level) {
    // Every table of the registry is keyed by the node's canonical id.
    const std::string id = frame_forge::canonicalize_node_id_text(node_text);
    bool note_due = false;
    {
        std::lock_guard lock(_nodes_lock);
        _known_node_ids.insert(id);
        // A board's lastHeard is a wall time of the board's clock: taken once, when it is new,
        // as an age (never below zero) from now on the monotonic clock.
        const double mono = mono_now();
        const double wall = wall_now();
        const bool has_board_time = last_heard && *last_heard != 0.0;
        double heard_at = mono;
        double shown = wall;
        auto it = _active_nodes.find(id);
        if (has_board_time) {
            shown = *last_heard;
            if (it != _active_nodes.end() && it->second.board_last_heard == *last_heard) {
                heard_at = it->second.heard_at;  // the same sighting read again
                shown = it->second.last_seen;
            } else {
                heard_at = mono - std::max(0.0, wall - *last_heard);
            }
        }
        std::uint64_t order = 0;
        if (it != _active_nodes.end()) {
            // An older sighting never moves the time back.
            if (it->second.heard_at > heard_at) {
                heard_at = it->second.heard_at;
                shown = it->second.last_seen;
            }
            order = it->second.order;
        } else {
            order = ++node_order_;
        }
        note_due = !short_name.empty() && (it == _active_nodes.end() || it->second.short_name != short_name);
        NodeEntry e;
        // Once heard on the air, a node keeps its place among the air's neighbours.
        e.on_air = !via_mqtt || (it != _active_nodes.end() && it->second.on_air);
        e.role = text::ascii_upper(node_role.empty() ? std::string("CLIENT") : node_role);
        e.last_seen = shown;
        e.heard_at = heard_at;
        e.board_last_heard =
            has_board_time ? last_heard : (it != _active_nodes.end() ? it->second.board_last_heard : std::nullopt);
        e.hops_away = hops_away;
        e.via_mqtt = via_mqtt;
        e.short_name = short_name;
        e.battery_level = battery_level;
        e.order = order;
        _active_nodes[id] = std::move(e);
        _bound_nodes_locked();
    }
    if (note_due) {
        _queue_db_task([id, short_name] { database::DatabaseManager::note_contact(id, short_name, "beacon"); });
    }
}

void NodeRegistry::on_node_info(const ordered_json& info) {
    if (!info.is_object()) return;
    const auto num_it = info.find("num");
    if (num_it == info.end() || !num_it->is_number_integer()) return;
    const auto num = num_it->get<std::int64_t>();
    if (num < 0 || num > 0xFFFFFFFFLL) return;
    const std::string id = air_carrier::node_label(static_cast<std::uint32_t>(num));
    std::lock_guard lock(_nodes_lock);
    if (id == link_.node_id()) return;
    if (const auto bye = _said_bye.find(id); bye != _said_bye.end()) {
        if (mono_now() - bye->second <= node_timeout()) return;
        _said_bye.erase(bye);
    }
    static const ordered_json empty = ordered_json::object();
    const auto u = info.find("user");
    const ordered_json& user = (u != info.end() && u->is_object()) ? *u : empty;
    std::string node_role = "CLIENT";
    if (const auto r = user.find("role"); r != user.end() && r->is_string()) node_role = r->get<std::string>();
    const std::string key =
        crypto::clean_board_key_json(user.contains("publicKey") ? user["publicKey"] : ordered_json());
    if (!key.empty() && _board_key_seen[id] != key) {
        _board_key_seen[id] = key;
        _bound_nodes_locked();
        _queue_db_task([id, key] { crypto::learn_node_board_key(id, key); });
    }
    std::string short_name;
    if (const auto s = user.find("shortName"); s != user.end() && s->is_string()) short_name = s->get<std::string>();
    std::optional<double> last_heard;
    if (const auto l = info.find("lastHeard"); l != info.end() && l->is_number()) last_heard = l->get<double>();
    // As the carrier reads it of a received packet: the value's truth, false when absent.
    const auto mqtt = info.find("viaMqtt");
    const bool via_mqtt = mqtt != info.end() && vesk::text::truth(*mqtt);
    std::optional<int> battery;
    if (const auto d = info.find("deviceMetrics"); d != info.end()) battery = int_field(*d, "batteryLevel");
    register_node_event(id, node_role, int_field(info, "hopsAway"), via_mqtt, short_name, last_heard, battery);
}

bool NodeRegistry::_register_from_protocol_frame(std::uint32_t sender, bool via_mqtt) {
    const std::string id = air_carrier::node_label(sender);
    {
        std::lock_guard lock(_nodes_lock);
        _said_bye.erase(id);
        const double now = mono_now();
        _proto_transport_seen[id] = {via_mqtt, now};
        _bound_nodes_locked();
        if (auto it = _active_nodes.find(id); it != _active_nodes.end()) {
            it->second.heard_at = now;
            it->second.last_seen = wall_now();
            if (!via_mqtt) it->second.on_air = true;
            log()->debug(LocaleManager::tr(
                "log_protocol_node_refreshed",
                {{"node_id", id},
                 {"hops_away", it->second.hops_away ? std::to_string(*it->second.hops_away) : std::string("-")},
                 {"via_mqtt", it->second.via_mqtt ? "true" : "false"},
                 {"role", it->second.role}}));
            return false;
        }
        // Any sender number can be made up: a flood of new ones is counted, not written.
        logging::log_repeated(log(), spdlog::level::info, "log_protocol_node_registered", {{"node_id", id}});
        register_node_event(id, "CLIENT", std::nullopt, via_mqtt);
    }
    _raise_new_peer(id);
    return true;
}

void NodeRegistry::_forget_node(const std::string& id) {
    std::lock_guard lock(_nodes_lock);
    _active_nodes.erase(id);
    _vesk_nodes_seen.erase(id);
    _hub_internet_seen.erase(id);
    _proto_transport_seen.erase(id);
    _internet_peers.erase(PeerKey{id});
    _identity_verified.erase(id);
    _presence_sig_last_status.erase(id);
    if (_last_radio_sync_peer == id) _last_radio_sync_peer.reset();
    _said_bye[id] = mono_now();
    _bound_nodes_locked();
}

// ---- the listener ---------------------------------------------------------------------------

void NodeRegistry::on_protocol_frame(std::uint32_t sender, const air_carrier::Bytes& frame, bool via_mqtt) {
    const std::string id = air_carrier::node_label(sender);
    bool own = false;
    {
        std::lock_guard lock(_nodes_lock);
        own = id == link_.node_id();
    }
    if (own) {
        log()->info(LocaleManager::tr("log_protocol_self_echo", {{"node_id", id}}));
        return;
    }
    frame_forge::UnpackedFrame unpacked;
    try {
        unpacked = frame_forge::FrameForge::unpack(frame_forge::ByteView(frame.data(), frame.size()));
    } catch (...) {
        _register_from_protocol_frame(sender, via_mqtt);
        return;
    }
    // A payload that is not a map carries no beacon: the frame is contact, nothing more.
    const ordered_json& payload = unpacked.payload;
    const bool is_map = payload.is_object();
    const auto type = unpacked.packet_type;
    if (type == frame_forge::PacketType::CLIENT_HELLO && is_map) {
        const auto bye = payload.find("bye");
        if (bye != payload.end() && bye->is_boolean() && bye->get<bool>()) {
            const auto check = crypto::verify_presence_blob(payload, id, crypto::PRESENCE_MAX_AGE_SEC, wall_now());
            // Anyone can send a farewell in a node's name: only a signature that holds
            // removes the node.
            if (check.status != "ok") {
                logging::log_repeated(log(), spdlog::level::warn, "log_presence_sig_bad_bye",
                                      {{"node_id", id}, {"status", check.status}});
                return;
            }
            log()->info(LocaleManager::tr("log_protocol_node_said_bye", {{"node_id", id}}));
            _forget_node(id);
            return;
        }
    }
    _register_from_protocol_frame(sender, via_mqtt);
    {
        std::lock_guard lock(_nodes_lock);
        _vesk_nodes_seen[id] = mono_now();
        _bound_nodes_locked();
    }
    if (!is_map) return;
    // What a beacon says about the network (release hints, minimums, census) is taken only
    // from a beacon whose signature holds; an unsigned one still counts as a neighbour.
    if (type == frame_forge::PacketType::HUB_STATUS) {
        const bool trusted = _note_presence_signature(payload, id) == "ok";
        {
            std::lock_guard lock(_nodes_lock);
            _hub_internet_seen[id] = mono_now();
            _bound_nodes_locked();
        }
        if (trusted) {
            note_network_version_info(payload);
            if (const auto net = payload.find("net"); net != payload.end()) note_network_census(*net);
        }
        _note_peer_compatibility(payload, id);
    } else if (type == frame_forge::PacketType::CLIENT_HELLO) {
        const bool trusted = _note_presence_signature(payload, id) == "ok";
        if (trusted) {
            _maybe_bump_latest_client_version(payload.contains("client_version") ? payload["client_version"]
                                                                                 : ordered_json());
            _maybe_bump_latest_protocol_version(payload.contains("protocol_version") ? payload["protocol_version"]
                                                                                     : ordered_json());
        }
        _note_peer_compatibility(payload, id);
        const auto mail = payload.find("new_mail");
        if (mail != payload.end() && mail->is_array() && !mail->empty() && options_.on_new_mail_announced) {
            std::vector<std::string> areas;
            for (const auto& a : *mail) {
                if (a.is_string()) areas.push_back(a.get<std::string>());
            }
            try {
                options_.on_new_mail_announced(areas);
            } catch (const std::exception& e) {
                log()->debug(LocaleManager::tr("log_callback_failed",
                                               {{"callback", "on_new_mail_announced"}, {"error", e.what()}}));
            } catch (...) {}
        }
    }
}

// ---- re-reading and cleaning ----------------------------------------------------------------

void NodeRegistry::_sync_from_node_db() {
    std::lock_guard lock(_nodes_lock);
    const auto link = link_.interface();
    if (!link) return;
    const auto table = link->nodesByNum();
    for (const auto& [num, info] : table) on_node_info(info);
}

void NodeRegistry::_clean_stale_nodes() {
    std::lock_guard lock(_nodes_lock);
    _sync_from_node_db();
    const double now = mono_now();
    std::erase_if(_active_nodes, [&](const auto& kv) { return now - kv.second.heard_at > node_timeout(); });
    // What is remembered per sender expires once no reader would count it any longer, so
    // that senders heard once (or made up) do not stay for the whole run.
    const double timeout = node_timeout();
    drop_older_than(_vesk_nodes_seen, now, std::max<double>(CLIENT_HELLO_FRESH_WINDOW, timeout));
    drop_older_than(_hub_internet_seen, now, std::max<double>(HUB_STATUS_FRESH_WINDOW, timeout));
    drop_older_than(_proto_transport_seen, now, timeout);
    drop_older_than(_said_bye, now, timeout);
    drop_older_than(_peer_pulling_seen, now, std::max(peer_pulling_ttl(), timeout));
    drop_older_than(_peer_incompat, now, timeout);
    drop_older_than(_identity_verified, now, timeout);
    const auto gone = [&](const auto& kv) { return !_active_nodes.contains(kv.first); };
    std::erase_if(_presence_sig_last_status, gone);
    std::erase_if(_board_key_seen, gone);
}

void NodeRegistry::_bound_nodes_locked() {
    const std::size_t cap = std::max<std::size_t>(options_.max_tracked_nodes, 8);
    // Each table drops the entries of nodes known only from the broker first, oldest first,
    // then those of the air's: no number of senders named on a broker pushes an air
    // neighbour out. Entries without a stamp of their own rank by their node's last
    // sighting; those of nodes no longer listed go first.
    const auto on_air = [this](const std::string& id) {
        const auto it = _active_nodes.find(id);
        return it != _active_nodes.end() && it->second.on_air;
    };
    const auto by_node = [this](const std::string& id) {
        const auto it = _active_nodes.find(id);
        return it == _active_nodes.end() ? std::pair{false, -1.0} : std::pair{it->second.on_air, it->second.heard_at};
    };
    const auto stamp = [&](const auto& kv) { return std::pair{on_air(kv.first), kv.second}; };
    drop_oldest(_active_nodes, cap, [](const auto& kv) { return std::pair{kv.second.on_air, kv.second.heard_at}; });
    drop_oldest(_known_node_ids, cap, [&](const std::string& id) { return by_node(id); });
    drop_oldest(_vesk_nodes_seen, cap, stamp);
    drop_oldest(_hub_internet_seen, cap, stamp);
    drop_oldest(_proto_transport_seen, cap, [&](const auto& kv) {
        return std::pair{on_air(kv.first), kv.second.second};
    });
    drop_oldest(_said_bye, cap, stamp);
    drop_oldest(_board_key_seen, cap, [&](const auto& kv) { return by_node(kv.first); });
    drop_oldest(_peer_pulling_seen, cap, stamp);
    drop_oldest(_peer_incompat, cap, stamp);
    drop_oldest(_identity_verified, cap, stamp);
    drop_oldest(_presence_sig_last_status, cap, [&](const auto& kv) { return by_node(kv.first); });
}

std::size_t NodeRegistry::tracked_entries() {
    std::lock_guard lock(_nodes_lock);
    return _active_nodes.size() + _known_node_ids.size() + _vesk_nodes_seen.size() + _hub_internet_seen.size() +
           _proto_transport_seen.size() + _said_bye.size() + _board_key_seen.size() + _peer_pulling_seen.size() +
           _peer_incompat.size() + _identity_verified.size() + _presence_sig_last_status.size();
}

bool NodeRegistry::_fresh(const std::map<std::string, double>& m, const std::string& id, double window,
                          bool strict) const {
    const auto it = m.find(id);
    if (it == m.end()) return false;
    const double age = mono_now() - it->second;
    return strict ? age < window : age <= window;
}

// ---- queries --------------------------------------------------------------------------------

std::string NodeRegistry::get_node_role(const std::string& node_text) {
    const std::string id = frame_forge::canonicalize_node_id_text(node_text);
    std::lock_guard lock(_nodes_lock);
    const auto it = _active_nodes.find(id);
    return it == _active_nodes.end() ? std::string("CLIENT") : it->second.role;
}

bool NodeRegistry::is_node_present(const std::string& node_text) {
    const std::string id = frame_forge::canonicalize_node_id_text(node_text);
    std::lock_guard lock(_nodes_lock);
    _sync_from_node_db();
    const auto it = _active_nodes.find(id);
    return it != _active_nodes.end() && mono_now() - it->second.heard_at <= node_timeout();
}

std::optional<bool> NodeRegistry::proto_via_mqtt(const std::string& node_text) {
    const std::string id = frame_forge::canonicalize_node_id_text(node_text);
    std::lock_guard lock(_nodes_lock);
    const auto it = _proto_transport_seen.find(id);
    if (it == _proto_transport_seen.end() || mono_now() - it->second.second > node_timeout()) return std::nullopt;
    return it->second.first;
}

bool NodeRegistry::in_protocol_contact_via_layer1(const std::string& id) { return proto_via_mqtt(id).has_value(); }

bool NodeRegistry::has_fresh_hub_beacon() {
    std::lock_guard lock(_nodes_lock);
    const double now = mono_now();
    return std::any_of(_hub_internet_seen.begin(), _hub_internet_seen.end(),
                       [&](const auto& kv) { return now - kv.second < HUB_STATUS_FRESH_WINDOW; });
}

namespace {
template <class Map>
std::vector<std::pair<std::string, typename Map::mapped_type>> in_order(const Map& m) {
    std::vector<std::pair<std::string, typename Map::mapped_type>> v(m.begin(), m.end());
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
    return v;
}
}  // namespace

std::optional<std::string> NodeRegistry::visible_vesk_hub_peer() {
    std::lock_guard lock(_nodes_lock);
    _clean_stale_nodes();
    const double now = mono_now();
    for (const auto& [id, e] : in_order(_active_nodes)) {
        if (!HUB_ROLES.contains(e.role)) continue;
        if (!_fresh(_vesk_nodes_seen, id, CLIENT_HELLO_FRESH_WINDOW, true)) continue;
        if (now - e.heard_at > node_timeout()) continue;
        return id;
    }
    return std::nullopt;
}

std::vector<std::string> NodeRegistry::get_known_vesk_node_ids() {
    std::lock_guard lock(_nodes_lock);
    _clean_stale_nodes();
    std::vector<std::string> out;
    for (const auto& [id, e] : in_order(_active_nodes)) {
        if (_fresh(_vesk_nodes_seen, id, CLIENT_HELLO_FRESH_WINDOW, true)) out.push_back(id);
    }
    out.push_back(link_.node_id());
    return out;
}

std::vector<std::string> NodeRegistry::get_air_vesk_node_ids() {
    std::lock_guard lock(_nodes_lock);
    _clean_stale_nodes();
    std::vector<std::string> out;
    for (const auto& [id, e] : in_order(_active_nodes)) {
        if (e.on_air && _fresh(_vesk_nodes_seen, id, CLIENT_HELLO_FRESH_WINDOW, true)) out.push_back(id);
    }
    out.push_back(link_.node_id());
    return out;
}

std::vector<ordered_json> NodeRegistry::get_active_nodes_snapshot() {
    std::lock_guard lock(_nodes_lock);
    _clean_stale_nodes();
    const double now = mono_now();
    std::vector<ordered_json> out;
    out.reserve(_active_nodes.size());
    for (const auto& [id, e] : _active_nodes) {
        ordered_json r = ordered_json::object();
        r["node_id"] = id;
        r["role"] = e.role;
        r["last_seen"] = e.last_seen;
        r["hops_away"] = e.hops_away ? ordered_json(*e.hops_away) : ordered_json(nullptr);
        r["via_mqtt"] = e.via_mqtt;
        r["short_name"] = e.short_name;
        r["battery_level"] = e.battery_level ? ordered_json(*e.battery_level) : ordered_json(nullptr);
        const auto hub = _hub_internet_seen.find(id);
        r["internet"] = hub != _hub_internet_seen.end() && now - hub->second < HUB_STATUS_FRESH_WINDOW;
        const auto seen = _vesk_nodes_seen.find(id);
        r["is_vesk"] = seen != _vesk_nodes_seen.end() && now - seen->second < CLIENT_HELLO_FRESH_WINDOW;
        const auto tr = _proto_transport_seen.find(id);
        r["proto_via_mqtt"] = (tr != _proto_transport_seen.end() && now - tr->second.second <= node_timeout())
                                  ? ordered_json(tr->second.first)
                                  : ordered_json(nullptr);
        out.push_back(std::move(r));
    }
    std::stable_sort(out.begin(), out.end(), [](const ordered_json& a, const ordered_json& b) {
        const int ha = a["hops_away"].is_number() ? a["hops_away"].get<int>() : 99;
        const int hb = b["hops_away"].is_number() ? b["hops_away"].get<int>() : 99;
        if (ha != hb) return ha < hb;
        return a["node_id"].get<std::string>() < b["node_id"].get<std::string>();
    });
    return out;
}

ordered_json NodeRegistry::get_self_node_info() {
    std::lock_guard lock(_nodes_lock);
    ordered_json r = ordered_json::object();
    r["node_id"] = link_.node_id();
    r["role"] = link_.role();
    r["short_name"] = link_.own_short_name();
    r["hops_away"] = nullptr;
    r["via_mqtt"] = false;
    return r;
}

int NodeRegistry::known_nodes_total() {
    std::lock_guard lock(_nodes_lock);
    return static_cast<int>(_known_node_ids.size());
}

int NodeRegistry::nearby_clients() {
    std::lock_guard lock(_nodes_lock);
    _clean_stale_nodes();
    const int n = static_cast<int>(std::count_if(_active_nodes.begin(), _active_nodes.end(),
                                                 [](const auto& kv) { return CLIENT_ROLES.contains(kv.second.role); }));
    return (n == 0 && link_.is_mock()) ? stub_clients_ : n;
}

int NodeRegistry::nearby_hubs() {
    std::lock_guard lock(_nodes_lock);
    _clean_stale_nodes();
    const int n = static_cast<int>(std::count_if(_active_nodes.begin(), _active_nodes.end(),
                                                 [](const auto& kv) { return HUB_ROLES.contains(kv.second.role); }));
    return (n == 0 && link_.is_mock()) ? stub_hubs_ : n;
}

void NodeRegistry::set_nearby_clients(int n) {
    std::lock_guard lock(_nodes_lock);
    stub_clients_ = n;
}

void NodeRegistry::set_nearby_hubs(int n) {
    std::lock_guard lock(_nodes_lock);
    stub_hubs_ = n;
}

int NodeRegistry::reachable_hubs(bool board_up) {
    std::lock_guard lock(_nodes_lock);
    _clean_stale_nodes();
    std::set<HubKey> hubs = internet_hub_keys();
    for (const auto& [id, e] : _active_nodes) {
        if (!board_up) break;
        if (HUB_ROLES.contains(e.role) && _fresh(_vesk_nodes_seen, id, CLIENT_HELLO_FRESH_WINDOW, true)) {
            hubs.insert(HubKey{id});
        }
    }
    const int n = static_cast<int>(hubs.size());
    return (n == 0 && link_.is_mock()) ? stub_hubs_ : n;
}

void NodeRegistry::note_peer_pulling(const std::string& node_text) {
    if (node_text.empty()) return;
    const std::string id = frame_forge::canonicalize_node_id_text(node_text);
    std::lock_guard lock(_nodes_lock);
    _peer_pulling_seen[id] = mono_now();
    _bound_nodes_locked();
}

bool NodeRegistry::is_peer_pulling(const std::string& node_text) {
    const std::string id = frame_forge::canonicalize_node_id_text(node_text);
    std::lock_guard lock(_nodes_lock);
    return _fresh(_peer_pulling_seen, id, peer_pulling_ttl(), false);
}

void NodeRegistry::remember_radio_sync_peer(const std::optional<std::string>& id) {
    std::lock_guard lock(_nodes_lock);
    if (id && !id->empty()) {
        _last_radio_sync_peer = *id;
    } else {
        _last_radio_sync_peer.reset();
    }
}

std::optional<std::string> NodeRegistry::last_radio_sync_peer() {
    std::lock_guard lock(_nodes_lock);
    return _last_radio_sync_peer;
}

// ---- the link's life ------------------------------------------------------------------------

void NodeRegistry::on_link_opened() { _sync_from_node_db(); }

void NodeRegistry::forget_link() {
    std::lock_guard lock(_nodes_lock);
    _active_nodes.clear();
    _known_node_ids.clear();
    _proto_transport_seen.clear();
    _said_bye.clear();
    _internet_peers.clear();
    _internet_route_confirmed_at.reset();
}

}  // namespace vesk::device
