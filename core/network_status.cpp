/*
 * Holds one current status record and replaces it whole, so a reader keeps a consistent copy for
 * as long as it holds the pointer. `collect_once` reads the source callbacks into a fresh record;
 * the map form of `publish` checks field names and kinds first. Both end in the callback form of
 * `publish`, which copies, changes, stamps and stores under one lock, while `get` just loads the
 * pointer. A failure before the store leaves the previous record current.
 */
#include "core/network_status.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>

#include "core/locale_manager.h"
#include "core/logging.h"

namespace vesk::network_status {

using nlohmann::ordered_json;

namespace {

// The module's process-wide state: the published record, the publishers' lock
// and the clock of `updated_at`. Never destroyed: the network service's
// thread may publish while the process exits.
struct Module {
    // Starts with a default record, so neither `get` nor the copy in `publish` meets a null
    // pointer before the first publication.
    std::atomic<std::shared_ptr<const NetworkStatus>> current{std::make_shared<const NetworkStatus>()};
    // Held from the copy of the current record to the store of the next. It is not recursive: a
    // `change` callback that publishes would block on itself.
    std::mutex publish_lock;
    std::atomic<std::shared_ptr<clock::Clock>> clock{clock::system_clock()};  // replaced whole
};

Module& module() {
    static Module* m = new Module();
    return *m;
}

// The loaded pointer keeps the clock alive until `wall()` returns, even if `set_clock` replaces it
// meanwhile.
double now() { return module().clock.load()->wall(); }

[[noreturn]] void wrong(const std::string& key) {
    throw std::invalid_argument("network status has no field " + key + " of that kind");
}

bool as_bool(const std::string& k, const ordered_json& v) {
    if (!v.is_boolean()) wrong(k);
    return v.get<bool>();
}
// A floating-point value is refused even when it is whole: 3 passes, 3.0 throws.
std::int64_t as_int(const std::string& k, const ordered_json& v) {
    if (!v.is_number_integer() && !v.is_number_unsigned()) wrong(k);
    return v.get<std::int64_t>();
}
std::string as_text(const std::string& k, const ordered_json& v) {
    if (!v.is_string()) wrong(k);
    return v.get<std::string>();
}
std::optional<std::string> as_opt_text(const std::string& k, const ordered_json& v) {
    if (v.is_null()) return std::nullopt;
    return as_text(k, v);
}

// Whether a field is accepted depends on the key and value alone, not on what `s` holds, so a run
// on a scratch record vouches for a later run on the real copy.
void apply_field(NetworkStatus& s, const std::string& k, const ordered_json& v) {
    if (k == "is_mock")
        s.is_mock = as_bool(k, v);
    else if (k == "role")
        s.role = as_text(k, v);
    else if (k == "is_hub")
        s.is_hub = as_bool(k, v);
    else if (k == "is_base")
        s.is_base = as_bool(k, v);
    else if (k == "nearby_clients")
        s.nearby_clients = as_int(k, v);
    else if (k == "nearby_hubs")
        s.nearby_hubs = as_int(k, v);
    else if (k == "reachable_hubs")
        s.reachable_hubs = as_int(k, v);
    else if (k == "has_internet_route")
        s.has_internet_route = as_bool(k, v);
    else if (k == "newer_version")
        s.newer_version = as_opt_text(k, v);
    else if (k == "incompatible_reason")
        s.incompatible_reason = as_opt_text(k, v);
    else if (k == "radio_resting_until") {
        // Null clears the field; an integer is accepted too and stored as a double.
        if (v.is_null()) {
            s.radio_resting_until.reset();
        } else if (v.is_number()) {
            s.radio_resting_until = v.get<double>();
        } else {
            wrong(k);
        }
    } else if (k == "seconds_since_radio_activity") {
        if (v.is_null())
            s.seconds_since_radio_activity.reset();
        else if (v.is_number())
            s.seconds_since_radio_activity = v.get<double>();
        else
            wrong(k);
    } else if (k == "board_link") {
        // The link is replaced whole, not merged: after `attempts` 3, the value {"state": "lost"}
        // leaves `attempts` at 0 and both texts empty. It is built in a local first, so a wrong
        // kind throws before `s` changes.
        if (v.is_null()) {
            s.board_link.reset();
        } else {
            if (!v.is_object()) wrong(k);
            BoardLinkStatus b;
            b.state = as_text(k, v.value("state", ordered_json("up")));
            b.dropped = as_text(k, v.value("dropped", ordered_json("")));
            b.reason = as_text(k, v.value("reason", ordered_json("")));
            b.attempts = as_int(k, v.value("attempts", ordered_json(0)));
            s.board_link = b;
        }
    } else if (k == "board_region")
        s.board_region = as_opt_text(k, v);
    else if (k == "mqtt_connected")
        s.mqtt_connected = as_bool(k, v);
    else if (k == "channel_health")
        s.channel_health = as_text(k, v);
    else if (k == "network_census") {
        // Any value other than null is stored as it comes, with no check of its kind.
        if (v.is_null())
            s.network_census.reset();
        else
            s.network_census = v;
    } else {
        wrong(k);  // updated_at included: the publication stamps it
    }
}

template <typename T>
std::optional<T> call_attr(const std::function<std::optional<T>()>& f) {
    if (!f) return std::nullopt;
    return f();  // a failure here fails the pass
}

// Unlike `call_attr`, turns an exception into an absent value, so one failing operation costs its
// own field and not the whole pass.
template <typename T>
std::optional<T> call_op(const std::function<std::optional<T>()>& f) {
    if (!f) return std::nullopt;
    try {
        return f();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

// Acquire pairs with the release store in `publish`: whoever sees the new pointer also sees the
// finished record behind it.
std::shared_ptr<const NetworkStatus> get() { return module().current.load(std::memory_order_acquire); }

std::shared_ptr<const NetworkStatus> publish(const std::function<void(NetworkStatus&)>& change) {
    Module& m = module();
    std::lock_guard lock(m.publish_lock);
    auto next = std::make_shared<NetworkStatus>(*m.current.load());
    // Works on a private copy; if it throws, the copy is dropped and nothing is stored.
    change(*next);
    // Stamped after `change`, which may overwrite the whole record, as `collect_once` does, and so
    // reset the time to 0.
    next->updated_at = now();
    std::shared_ptr<const NetworkStatus> frozen = std::move(next);
    m.current.store(frozen, std::memory_order_release);
    return frozen;
}

std::shared_ptr<const NetworkStatus> publish(const ordered_json& changes) {
    if (!changes.is_object()) throw std::invalid_argument("network status changes must be a map");
    // Check every field before anything is published.
    NetworkStatus probe;
    // An empty map passes and still publishes, with only `updated_at` renewed.
    for (auto it = changes.begin(); it != changes.end(); ++it) apply_field(probe, it.key(), it.value());
    return publish([&](NetworkStatus& s) {
        for (auto it = changes.begin(); it != changes.end(); ++it) apply_field(s, it.key(), it.value());
    });
}

void collect_once(const StatusSources& sources) {
    try {
        std::string health = "unknown";
        if (sources.channel_health) {
            try {
                health = sources.channel_health();
            } catch (...) {
                health = "unknown";
            }
        }
        // Without a device the other fields return to their defaults; the broker and the radio
        // rest are not even asked, so `mqtt_connected` reads false.
        if (!sources.device) {
            publish([&](NetworkStatus& s) {
                s = NetworkStatus{};
                s.channel_health = health;
            });
            return;
        }
        const DeviceLinkView& d = *sources.device;
        NetworkStatus next;
        next.is_mock = call_attr(d.is_mock).value_or(true);
        std::string role = call_attr(d.role).value_or("");
        // An empty role text counts as missing, just like an absent one.
        next.role = role.empty() ? "CLIENT" : role;
        next.is_hub = call_attr(d.is_hub).value_or(false);
        next.is_base = call_attr(d.is_base).value_or(false);
        next.nearby_clients = call_attr(d.nearby_clients).value_or(0);
        next.nearby_hubs = call_attr(d.nearby_hubs).value_or(0);
        next.reachable_hubs = call_attr(d.reachable_hubs).value_or(0);
        next.board_region = call_attr(d.board_region);
        next.has_internet_route = false;
        if (d.has_internet_route) {
            try {
                next.has_internet_route = d.has_internet_route();
            } catch (...) {
                next.has_internet_route = false;
            }
        }
        next.newer_version = call_op(d.get_newer_version);
        next.incompatible_reason = call_op(d.get_incompatible_reason);
        next.seconds_since_radio_activity = call_op(d.seconds_since_radio_activity);
        next.network_census = call_op(d.get_network_census);
        next.board_link = call_op(d.board_link);
        // Has no guard of its own: an exception here ends the pass through the outer catch, as
        // with the attributes.
        next.mqtt_connected = sources.broker_is_connected ? sources.broker_is_connected() : false;
        next.radio_resting_until = call_op(sources.radio_resting_until);
        next.channel_health = health;
        // The callbacks have all run by now, outside the publishers' lock, so a slow one does not
        // hold up other publishers. The assignment also replaces fields that others published
        // during the pass.
        publish([&](NetworkStatus& s) { s = next; });
    } catch (const std::exception& e) {
        logging::get_logger("network_status")
            ->debug(locale::LocaleManager::tr("log_netstatus_snapshot_failed", {{"error", e.what()}}));
    } catch (...) {
        logging::get_logger("network_status")
            ->debug(locale::LocaleManager::tr("log_netstatus_snapshot_failed", {{"error", "unknown"}}));
    }
}

void set_clock(std::shared_ptr<clock::Clock> clock) {
    module().clock.store(clock ? std::move(clock) : clock::system_clock());
}

}  // namespace vesk::network_status
