// Presence beacons (hub status, client hello, farewell), the release check and the census.
#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>

#include "core/config.h"
#include "store/crypto_utils.h"
#include "app/shell/app.h"
#include "app/shell/app_log.h"
#include "frame_forge/constants.h"
#include "frame_forge/deployment.h"
#include "frame_forge/frame_forge.h"
#include "frame_forge/packet_type.h"

namespace vesk::shell {

namespace {

// A length of zero or less returns at once, so with a bye_resend_delay of 0 the two farewell
// copies go out back to back.
void sleep_seconds(double s) {
    if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// A host that names its own scheme keeps it, plain http included, and loses its trailing slashes,
// because the callers append a path that starts with one. A bare host gets https in front.
std::string https_base(const std::string& host) {
    if (host.rfind("https://", 0) == 0 || host.rfind("http://", 0) == 0) {
        std::string h = host;
        while (!h.empty() && h.back() == '/') h.pop_back();
        return h;
    }
    return "https://" + host;
}

// An integer from a JSON number (whole or with a fraction, cut toward zero) or nothing.
std::optional<std::int64_t> as_int(const ordered_json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // NaN and infinity have no integer value, and casting them would be undefined behaviour.
        if (!std::isfinite(d)) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// A count that may be absent or empty (0) but is otherwise a number; other kinds throw.
std::int64_t count_field(const ordered_json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return 0;
    if (it->is_string() && it->get<std::string>().empty()) return 0;
    auto n = as_int(*it);
    // A wrong kind such as true or "12" stops the whole conversion. The exception leaves
    // compact_census and ends in the catch of _fetch_network_census, so the census held before
    // stays in place.
    if (!n) throw std::invalid_argument(std::string("not a number: ") + key);
    return *n;
}

}  // namespace

ordered_json MeshtasticVeskApp::_own_version_payload() const {
    ordered_json p = ordered_json::object();
    p["client_version"] = config::get_version();
    p["protocol_version"] = std::string(frame_forge::PROTOCOL_VERSION);
    p["client_min_compatible"] = config::CLIENT_MIN_COMPATIBLE;
    p["protocol_min_compatible"] = std::string(frame_forge::PROTOCOL_MIN_COMPATIBLE);
    return p;
}

// Also false while there is no network service yet, so the beacons are not held back by its
// absence.
bool MeshtasticVeskApp::_mail_poll_active() { return net_ && net_->mail_poll_active(); }

// Hands out a copy made under info_mu_, because a worker thread may replace the value meanwhile.
// It is empty until a check has found at least one field, and a later failed check leaves the last
// result standing.
std::optional<ordered_json> MeshtasticVeskApp::github_version_info() const {
    std::lock_guard lock(info_mu_);
    return _github_version_info;
}

std::optional<ordered_json> MeshtasticVeskApp::network_census_info() const {
    std::lock_guard lock(info_mu_);
    return _network_census_info;
}

std::string MeshtasticVeskApp::github_version_url() const {
    return https_base(frame_forge::GITHUB_RAW_HOST()) + "/" + frame_forge::GITHUB_REPO_SLUG() +
           "/main/VERSION_INFO.json";
}

std::string MeshtasticVeskApp::network_stats_url() const {
    return https_base(frame_forge::NETWORK_STATS_HOST()) + "/network-stats.json";
}

// ---- timer callbacks (UI thread) ------------------------------------------------------------

void MeshtasticVeskApp::_hub_status_tick() {
    if (_startup_connecting) return;
    auto dev = device_mgr();
    // real_board comes first in the test, so is_hub is asked only of a link that has passed it.
    if (!device::real_board(dev) || !dev->is_hub()) return;
    // One load serves both the null test and the call, so a broker replaced in between cannot turn
    // the checked pointer into another one.
    auto broker = broker_shared_.load();
    if (!broker || !broker->is_connected()) return;
    // A beacon gives way to a running mail poll. It is skipped, not postponed: the next tick tries
    // again.
    if (_mail_poll_active()) return;
    // The send may first fetch the release file over HTTP and may wait for the radio, which would
    // freeze the UI thread.
    workers_.run("hub-status-beacon", true, [this](std::stop_token stop) { _send_hub_status_beacon(stop); });
}

void MeshtasticVeskApp::_client_hello_tick() {
    if (_startup_connecting) return;
    if (!device::real_board(device_mgr())) return;
    if (_mail_poll_active()) return;
    workers_.run("client-hello-beacon", true, [this](std::stop_token stop) { _send_client_hello_beacon(stop); });
}

void MeshtasticVeskApp::_census_tick() {
    if (_startup_connecting) return;
    auto dev = device_mgr();
    if (!dev) return;
    auto broker = broker_shared_.load();
    // Either route is enough: the device's own or a connected broker. No real board is required
    // here, since the census comes over the internet and not by radio.
    const bool internet = dev->has_internet_route() || (broker && broker->is_connected());
    if (!internet) return;
    workers_.run("network-census", true, [this](std::stop_token) { _fetch_network_census(); });
}

// ---- beacon sends (worker threads) ----------------------------------------------------------
//
// A presence beacon goes out once per heartbeat. It is a broadcast every board relays, so a
// copy costs its air on each board in range, while a listener keeps a hub's status for
// HUB_STATUS_FRESH_WINDOW (150 s) and a peer's hello for CLIENT_HELLO_FRESH_WINDOW (1500 s):
// the next heartbeat covers a lost beacon long before either runs out. (A repeat 5 s later
// made beacons 60 % of an idle network's air.) The farewell, with no next one, goes twice.

void MeshtasticVeskApp::_send_hub_status_beacon(std::stop_token) {
    // The worker fetches the device again, because the link the tick tested may have been replaced
    // before this runs.
    auto dev = device_mgr();
    if (!dev) return;
    auto radio = dev->get_beacon_radio();
    if (!radio) return;
    // Runs before the payload is built, so a release found now goes into this very beacon. It
    // limits its own rate and logs its failures, so without fresh news the beacon carries the last
    // known result.
    _check_github_version();
    ordered_json payload = github_version_info().value_or(ordered_json::object());
    const auto versions = _own_version_payload();
    // Nothing fetched is overwritten here: the release fields have the prefix "latest_", so
    // "latest_client_version" and this node's "client_version" stand side by side.
    for (auto& [k, v] : versions.items()) payload[k] = v;
    if (auto census = network_census_info()) payload["net"] = *census;
    // Signing follows the last change to the payload; a field added afterwards would not be part
    // of what was signed. The time is wall time in whole seconds, while clock_ only measures the
    // check intervals.
    crypto::sign_presence_blob(payload, static_cast<std::int64_t>(wall_now()));
    const auto frame = frame_forge::FrameForge::pack(frame_forge::HUB_STATUS, dev->node_id(), payload, std::nullopt, 0);
    radio->send_frame(frame, std::nullopt, /*can_wait=*/true);
}

void MeshtasticVeskApp::_send_client_hello_beacon(std::stop_token) {
    auto dev = device_mgr();
    if (!dev) return;
    auto radio = dev->get_beacon_radio();
    if (!radio) return;
    // A hello carries just the version fields, with no release news and no census, which keeps the
    // frame short.
    ordered_json payload = _own_version_payload();
    crypto::sign_presence_blob(payload, static_cast<std::int64_t>(wall_now()));
    const auto frame =
        frame_forge::FrameForge::pack(frame_forge::CLIENT_HELLO, dev->node_id(), payload, std::nullopt, 0);
    radio->send_frame(frame, std::nullopt, /*can_wait=*/true);
}

// Blocks its caller for bye_resend_delay between the two copies. Standard exceptions end in a
// debug line, so a radio that fails here does not disturb whoever calls it.
void MeshtasticVeskApp::_send_client_bye_frame() {
    try {
        auto dev = device_mgr();
        if (!device::real_board(dev)) return;
        auto radio = dev->get_beacon_radio();
        if (!radio) return;
        ordered_json payload = ordered_json::object();
        // The farewell uses the same packet type as the hello; this flag is what tells them apart.
        payload["bye"] = true;
        const auto versions = _own_version_payload();
        for (auto& [k, v] : versions.items()) payload[k] = v;
        crypto::sign_presence_blob(payload, static_cast<std::int64_t>(wall_now()));
        const auto frame =
            frame_forge::FrameForge::pack(frame_forge::CLIENT_HELLO, dev->node_id(), payload, std::nullopt, 0);
        radio->send_frame(frame, std::nullopt, /*can_wait=*/true);
        sleep_seconds(options_.timings.bye_resend_delay);
        // The same packed frame is sent again without a new signature, so both copies carry the
        // same time.
        radio->send_frame(frame, std::nullopt, /*can_wait=*/true);
    } catch (const std::exception& e) {
        applog()->debug("{}", tr("log_client_bye_failed", {{"error", e.what()}}));
    }
}

// ---- release check and census (worker threads) ----------------------------------------------

void MeshtasticVeskApp::_check_github_version() {
    const double now = clock_->now();
    {
        std::lock_guard lock(info_mu_);
        if (_github_version_checked_at && now - *_github_version_checked_at < GITHUB_VERSION_CHECK_INTERVAL) return;
        // The time is noted before the request, under the same lock as the test. Two workers
        // therefore cannot both start a fetch, and a failed check also waits out the full
        // interval. The first call finds no time and goes ahead.
        _github_version_checked_at = now;
    }
    try {
        // The lock is released by now, so readers of the stored info do not wait for the network,
        // at worst for the whole http_timeout.
        const auto got = https_get_(github_version_url(), options_.timings.http_timeout);
        if (!got.body) throw std::runtime_error(got.error);
        const auto doc = ordered_json::parse(*got.body);
        if (!doc.is_object()) throw std::runtime_error("release file is not a JSON object");
        ordered_json fields = ordered_json::object();
        for (const char* key :
             {"client_version", "protocol_version", "client_min_compatible", "protocol_min_compatible"}) {
            auto it = doc.find(key);
            // A missing key or a value that is not a string is skipped without failing the rest.
            // Other keys of the file are ignored, which bounds what the hub beacon later carries.
            if (it != doc.end() && it->is_string()) fields[std::string("latest_") + key] = *it;
        }
        // An object with none of the four keys does not wipe the result of an earlier check.
        if (fields.empty()) return;
        {
            std::lock_guard lock(info_mu_);
            _github_version_info = fields;
        }
        // Called after the lock is released, so no device code runs while info_mu_ is held.
        if (auto dev = device_mgr()) dev->note_network_version_info(fields);
        applog()->info("{}", tr("log_github_version_checked", {{"info", fields.dump()}}));
    } catch (const std::exception& e) {
        applog()->debug("{}", tr("log_github_version_check_failed", {{"error", e.what()}}));
    }
}

// Shrinks the census to short keys, because the result rides in the hub status beacons as "net". A
// document of 120 clients and 7 hubs with nothing else gives c 120, h 7, an empty cc, zeros in fw,
// and t from `now`. A value of the wrong kind in a count throws.
ordered_json compact_census(const ordered_json& doc, double now) {
    ordered_json c = ordered_json::object();
    c["c"] = count_field(doc, "clients");
    c["h"] = count_field(doc, "hubs");
    std::vector<std::pair<std::string, ordered_json>> countries;
    auto bc = doc.find("by_country");
    if (bc != doc.end() && bc->is_object()) {
        for (auto& [code, n] : bc->items()) {
            if (!n.is_number()) throw std::invalid_argument("country count is not a number");
            countries.emplace_back(code, n);
        }
    }
    // Largest count first, equal counts by code, so the cut below has a definite outcome: DE 5, FR
    // 9, AT 5 becomes FR, AT, DE. Counts are compared as doubles since they may be whole or
    // fractional.
    std::stable_sort(countries.begin(), countries.end(), [](const auto& a, const auto& b) {
        const double x = a.second.template get<double>(), y = b.second.template get<double>();
        if (x != y) return x > y;
        return a.first < b.first;
    });
    // Of eleven countries the three smallest are dropped to save air. The totals in "c" and "h"
    // are read separately and do not shrink with them.
    if (countries.size() > 8) countries.resize(8);
    ordered_json cc = ordered_json::object();
    for (auto& [code, n] : countries) cc[code] = n;
    c["cc"] = cc;
    // A missing or oddly shaped level on the way to the count gives 0; only a count that is
    // present and not a number throws.
    auto fw_count = [&](const char* firmware) -> std::int64_t {
        auto bf = doc.find("by_firmware");
        if (bf == doc.end() || !bf->is_object()) return 0;
        auto f = bf->find(firmware);
        if (f == bf->end() || !f->is_object()) return 0;
        return count_field(*f, "clients");
    };
    c["fw"] = {{"m", fw_count("meshtastic")}, {"c", fw_count("meshcore")}};
    std::int64_t t = 0;
    if (doc.contains("ts") && !doc["ts"].is_null()) {
        auto v = as_int(doc["ts"]);
        if (!v) throw std::invalid_argument("ts is not a number");
        t = *v;
    }
    // Zero stands for no time given: an absent or null ts, a plain 0 and a fraction such as 0.4,
    // cut to 0, all fall back to `now`.
    c["t"] = t != 0 ? t : static_cast<std::int64_t>(now);
    return c;
}

void MeshtasticVeskApp::_fetch_network_census() {
    const double now = clock_->now();
    {
        std::lock_guard lock(info_mu_);
        if (_network_census_checked_at && now - *_network_census_checked_at < NETWORK_STATS_CHECK_INTERVAL) return;
        // As with the release check, the attempt is noted before the fetch, so failures are not
        // retried until the interval has passed.
        _network_census_checked_at = now;
    }
    try {
        const auto got = https_get_(network_stats_url(), options_.timings.http_timeout);
        if (!got.body) throw std::runtime_error(got.error);
        const auto doc = ordered_json::parse(*got.body);
        if (!doc.is_object()) return;
        // Converted before the lock is taken and before anything is stored, so a bad document
        // leaves the previous census whole.
        const auto compact = compact_census(doc, wall_now());
        {
            std::lock_guard lock(info_mu_);
            _network_census_info = compact;
        }
        if (auto dev = device_mgr()) dev->note_network_census(compact);
        applog()->info("{}", tr("log_network_census_checked", {{"info", compact.dump()}}));
    } catch (const std::exception& e) {
        applog()->debug("{}", tr("log_network_census_check_failed", {{"error", e.what()}}));
    }
}

}  // namespace vesk::shell
