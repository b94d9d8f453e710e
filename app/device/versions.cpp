// Versions, compatibility marks, presence signatures and the census, learnt from beacons and
// the shell's internet fetches. Everything is read and written under _nodes_lock; nothing
// here blocks traffic.

#include "core/config.h"
#include "store/crypto_utils.h"
#include "core/locale_manager.h"
#include "core/logging.h"
#include "app/device/node_registry.h"
#include "frame_forge/frame_forge.h"

namespace vesk::device {

namespace {

using config::compare_versions;
using locale::LocaleManager;

// A version value counts only when it is non-empty text.
std::optional<std::string> version_text(const ordered_json& v) {
    // The values come from peers and may be of any JSON kind. Reading a number as a string would
    // throw, so anything that is not text is treated as absent.
    if (!v.is_string()) return std::nullopt;
    auto s = v.get<std::string>();
    if (s.empty()) return std::nullopt;
    return s;
}

// A missing key and a payload that is no object both give null, which version_text reads as
// absent, so callers can pass the result on unchecked.
ordered_json field(const ordered_json& payload, const char* key) {
    if (!payload.is_object()) return nullptr;
    const auto it = payload.find(key);
    return it == payload.end() ? ordered_json(nullptr) : *it;
}

// Raises `stored` to `candidate` when that is higher.
void raise(std::optional<std::string>& stored, const ordered_json& candidate) {
    const auto c = version_text(candidate);
    if (!c) return;
    // The value only ever goes up: an equal or lower version leaves it, so after "Dev.99.01.01" a
    // later "Dev.0" changes nothing. The first valid text is taken as it is.
    if (!stored || compare_versions(*c, *stored) > 0) stored = *c;
}

std::string protocol_version() { return std::string(frame_forge::FrameForge::PROTOCOL_VERSION); }
std::string own_protocol_min() { return std::string(frame_forge::FrameForge::PROTOCOL_MIN_COMPATIBLE); }

}  // namespace

void NodeRegistry::_maybe_bump_latest_client_version(const ordered_json& version) {
    std::lock_guard lock(_nodes_lock);
    raise(_latest_known_client_version, version);
}

void NodeRegistry::_maybe_bump_latest_protocol_version(const ordered_json& version) {
    std::lock_guard lock(_nodes_lock);
    raise(_latest_known_protocol_version, version);
}

void NodeRegistry::note_network_version_info(const ordered_json& info) {
    if (!info.is_object()) return;
    // The two bump calls below take _nodes_lock again in the same thread, so it has to be a
    // recursive mutex. Holding it here makes the four values change together for any reader.
    std::lock_guard lock(_nodes_lock);
    _maybe_bump_latest_client_version(field(info, "latest_client_version"));
    _maybe_bump_latest_protocol_version(field(info, "latest_protocol_version"));
    raise(_network_client_min, field(info, "latest_client_min_compatible"));
    raise(_network_protocol_min, field(info, "latest_protocol_min_compatible"));
}

void NodeRegistry::note_network_census(const ordered_json& compact) {
    if (!compact.is_object()) return;
    const auto t = compact.find("t");
    // The stamp must be a number because it orders and ages the census. For "c" only its presence
    // is checked, not its kind.
    if (t == compact.end() || !t->is_number() || !compact.contains("c")) return;
    std::lock_guard lock(_nodes_lock);
    if (_network_census) {
        const auto old_t = _network_census->find("t");
        // An equal stamp also keeps the stored census, so the same census passed on by several
        // hubs is taken once and the first copy stays.
        if (old_t != _network_census->end() && old_t->is_number() && old_t->get<double>() >= t->get<double>()) {
            return;
        }
    }
    // The whole object is kept, and its origin is placed on the monotonic clock below: a stamp 100
    // s behind our wall time gives mono_now() - 100, and a stamp ahead of it counts as age zero
    // instead of a negative age.
    _network_census = compact;
    // The census's stamp is the wall time of its maker: its age now, taken once.
    _network_census_heard_at = mono_now() - std::max(0.0, wall_now() - t->get<double>());
}

std::optional<ordered_json> NodeRegistry::get_network_census() {
    std::lock_guard lock(_nodes_lock);
    if (!_network_census) return std::nullopt;
    const auto t = _network_census->find("t");
    if (t == _network_census->end() || !t->is_number()) return std::nullopt;
    // Only the stored monotonic time decides, so a later jump of the wall clock changes nothing.
    // An age of exactly the window still counts as fresh.
    if (mono_now() - _network_census_heard_at > NETWORK_CENSUS_FRESH_WINDOW) return std::nullopt;
    return *_network_census;
}

std::optional<std::string> NodeRegistry::get_newer_version() {
    std::lock_guard lock(_nodes_lock);
    // The protocol is asked first, so it wins when both stored versions are newer. Versions equal
    // to ours are not newer, and the client version is then tried.
    if (_latest_known_protocol_version && compare_versions(*_latest_known_protocol_version, protocol_version()) > 0) {
        return _latest_known_protocol_version;
    }
    if (_latest_known_client_version && compare_versions(*_latest_known_client_version, config::get_version()) > 0) {
        return _latest_known_client_version;
    }
    return std::nullopt;
}

// The first failing check gives the answer. Our own shortfall is tested before the peer's, so when
// both sides are too old the result is "self". Absent versions skip their check, so a peer that
// names none is compatible.
std::optional<std::pair<std::string, ordered_json>> NodeRegistry::_peer_incompat_reason(
    const ordered_json& protocol, const ordered_json& protocol_min, const ordered_json& client,
    const ordered_json& client_min) {
    const std::string ours_protocol = protocol_version();
    const std::string ours_client = config::get_version();
    if (const auto m = version_text(protocol_min); m && compare_versions(ours_protocol, *m) < 0) {
        return std::pair{
            std::string("version_incompat_self"),
            ordered_json{{"detail_key", "log_incompat_our_protocol"}, {"ours", ours_protocol}, {"min", *m}}};
    }
    if (const auto m = version_text(client_min); m && compare_versions(ours_client, *m) < 0) {
        return std::pair{std::string("version_incompat_self"),
                         ordered_json{{"detail_key", "log_incompat_our_client"}, {"ours", ours_client}, {"min", *m}}};
    }
    if (const auto v = version_text(protocol); v && compare_versions(*v, own_protocol_min()) < 0) {
        return std::pair{
            std::string("version_incompat_peer"),
            ordered_json{{"detail_key", "log_incompat_peer_protocol"}, {"theirs", *v}, {"min", own_protocol_min()}}};
    }
    if (const auto v = version_text(client); v && compare_versions(*v, config::CLIENT_MIN_COMPATIBLE) < 0) {
        return std::pair{std::string("version_incompat_peer"), ordered_json{{"detail_key", "log_incompat_peer_client"},
                                                                            {"theirs", *v},
                                                                            {"min", config::CLIENT_MIN_COMPATIBLE}}};
    }
    return std::nullopt;
}

std::string NodeRegistry::_format_incompat_detail(const ordered_json& detail) {
    locale::Vars vars;
    std::string key;
    for (const auto& [k, v] : detail.items()) {
        if (k == "detail_key") {
            if (v.is_string()) key = v.get<std::string>();
        } else {
            // Translation variables are text, so other kinds of value are written out as JSON.
            vars[k] = v.is_string() ? v.get<std::string>() : v.dump();
        }
    }
    return LocaleManager::tr(key, vars);
}

// Runs the same checks on a peer description as on a beacon, but leaves no mark and needs no lock.
bool NodeRegistry::is_peer_compatible(const ordered_json& peer) {
    return !_peer_incompat_reason(field(peer, "protocol_version"), field(peer, "protocol_min_compatible"),
                                  field(peer, "client_version"), field(peer, "client_min_compatible"));
}

void NodeRegistry::_note_peer_compatibility(const ordered_json& payload, const std::string& node) {
    const auto reason =
        _peer_incompat_reason(field(payload, "protocol_version"), field(payload, "protocol_min_compatible"),
                              field(payload, "client_version"), field(payload, "client_min_compatible"));
    bool first_time = false;
    {
        std::lock_guard lock(_nodes_lock);
        if (!reason) {
            // Only this node's mark goes. The general reason and its time stay, so what the user
            // sees runs out by its own timeout even when the peer is compatible again.
            _peer_incompat.erase(node);
            return;
        }
        // Must be worked out before the lines below overwrite both values. It is true for a node
        // without a mark, and also when the kind of reason differs from the last one noted for any
        // node.
        first_time = !_peer_incompat.contains(node) || _incompat_reason_key != reason->first;
        const double now = mono_now();
        _peer_incompat[node] = now;
        // The insertion may have taken the table over its limit, so it is trimmed before the lock
        // is released.
        _bound_nodes_locked();
        _incompat_reason_key = reason->first;
        _incompat_seen_at = now;
    }
    // Translating and logging wait until the lock is released, so a slow log does not hold up
    // other users of the registry.
    if (first_time) {
        // Forged node numbers make "new" nodes at will: counted past a few lines.
        const auto logger = logging::get_logger("device");
        logging::log_repeated(logger, spdlog::level::warn, "log_peer_incompatible",
                              {{"node", node}, {"detail", _format_incompat_detail(reason->second)}});
    }
}

bool NodeRegistry::is_node_compatible(const std::string& node_text) {
    // Marks are stored under the canonical text of the id, so another spelling of the same number
    // must be converted before the lookup.
    const std::string node = frame_forge::canonicalize_node_id_text(node_text);
    std::lock_guard lock(_nodes_lock);
    const auto it = _peer_incompat.find(node);
    // A mark older than the timeout counts as gone even if its entry is still in the table.
    return it == _peer_incompat.end() || mono_now() - it->second > node_timeout();
}

// Called with _nodes_lock already held, and takes it again. Floors carry no time and are only
// raised, so a reason found here does not expire as a peer's does.
std::optional<std::string> NodeRegistry::_network_floor_reason() {
    std::lock_guard lock(_nodes_lock);
    if (_network_protocol_min && compare_versions(protocol_version(), *_network_protocol_min) < 0) {
        return std::string("version_incompat_self");
    }
    if (_network_client_min && compare_versions(config::get_version(), *_network_client_min) < 0) {
        return std::string("version_incompat_self");
    }
    return std::nullopt;
}

std::optional<std::string> NodeRegistry::get_incompatible_reason() {
    std::optional<std::string> key;
    {
        std::lock_guard lock(_nodes_lock);
        // A peer's recent reason goes before the network floor. When it has run out the floor is
        // asked, so the message can outlast the peer that first caused it.
        if (_incompat_reason_key && mono_now() - _incompat_seen_at <= node_timeout()) {
            key = _incompat_reason_key;
        } else {
            key = _network_floor_reason();
        }
    }
    if (!key) return std::nullopt;
    return LocaleManager::tr(*key);
}

std::string NodeRegistry::_note_presence_signature(const ordered_json& payload, const std::string& node) {
    // The signature test reads the pinned key from the store; it runs before the lock so
    // that no store access happens under _nodes_lock.
    const auto check = crypto::verify_presence_blob(payload, node, crypto::PRESENCE_MAX_AGE_SEC, wall_now());
    const std::string& status = check.status;
    bool changed = false;
    {
        std::lock_guard lock(_nodes_lock);
        if (status == "ok") {
            _identity_verified[node] = mono_now();
            _bound_nodes_locked();
        } else if (status == "mismatch" || status == "bad" || status == "stale") {
            // These three statuses withdraw a mark earned earlier. Any other one, as for an
            // unsigned beacon, leaves it to age out.
            _identity_verified.erase(node);
        }
        auto it = _presence_sig_last_status.find(node);
        // The last status is kept per node so that only a change is logged: a peer that repeats a
        // stale beacon gives one warning, and another only after its status has been different in
        // between.
        if (it == _presence_sig_last_status.end() || it->second != status) {
            _presence_sig_last_status[node] = status;
            _bound_nodes_locked();
            changed = true;
        }
    }
    if (!changed) return status;
    const auto log = logging::get_logger("device");
    if (status == "mismatch") {
        logging::log_repeated(log, spdlog::level::warn, "log_presence_sig_mismatch", {{"node_id", node}});
    } else if (status == "bad" || status == "stale") {
        logging::log_repeated(log, spdlog::level::warn, "log_presence_sig_bad",
                              {{"node_id", node}, {"status", status}});
    }
    return status;
}

bool NodeRegistry::is_identity_verified(const std::string& node_text) {
    const std::string node = frame_forge::canonicalize_node_id_text(node_text);
    std::lock_guard lock(_nodes_lock);
    const auto it = _identity_verified.find(node);
    // Needs a valid signature within the timeout, its last second included. An expired entry
    // counts the same as none.
    return it != _identity_verified.end() && mono_now() - it->second <= node_timeout();
}

}  // namespace vesk::device
