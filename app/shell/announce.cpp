// New-mail announcements, pushed-message notices, the callbacks other subsystems raise into
// the application, and governance publishing.
#include <arpa/inet.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

#include "core/config.h"
#include "store/crypto_utils.h"
#include "store/database.h"
#include "app/shell/app.h"
#include "app/shell/app_log.h"
#include "courier_line/relay_ops.h"
#include "frame_forge/constants.h"
#include "frame_forge/deployment.h"
#include "frame_forge/frame_forge.h"
#include "frame_forge/packet_type.h"
#include "app/shell/hand_on.h"
#include "ledger/post.h"
#include "stewardry/governance.h"
#include "stewardry/powers.h"
#include "stewardry/requests.h"

namespace vesk::shell {

namespace {

std::string join(const std::vector<std::string>& items, const char* sep) {
    std::string out;
    for (const auto& s : items) {
        if (!out.empty()) out += sep;
        out += s;
    }
    return out;
}

}  // namespace

std::string round1(double seconds) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.1f", std::round(seconds * 10.0) / 10.0);
    return buf;
}

bool is_private_address(const std::string& ip) {
    in_addr v4{};
    if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
        const std::uint32_t a = ntohl(v4.s_addr);
        return (a >> 24) == 10 || (a >> 20) == (172u << 4 | 1) || (a >> 16) == (192u << 8 | 168) || (a >> 24) == 127 ||
               (a >> 16) == (169u << 8 | 254);
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
        const auto* b = v6.s6_addr;
        static const std::uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        if (std::memcmp(b, loopback, 16) == 0) return true;
        if ((b[0] & 0xfe) == 0xfc) return true;                  // unique local fc00::/7
        if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // link-local fe80::/10
        // An IPv4 address written as an IPv6 one (::ffff:a.b.c.d).
        static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(b, mapped, 12) == 0) {
            char text[INET_ADDRSTRLEN];
            if (::inet_ntop(AF_INET, b + 12, text, sizeof(text))) return is_private_address(text);
        }
        return false;
    }
    return false;
}

// ---- new-mail announcement ------------------------------------------------------------------

void MeshtasticVeskApp::announce_new_mail(const std::string& area_name) {
    assert(ui_.on_ui_thread());
    if (area_name.empty() || area_name == database::NETMAIL_AREA) return;
    if (!device::real_board(device_mgr())) return;
    if (!config::get(config::ConfigManager::load_config(), config::settings::NEW_MAIL_ANNOUNCE_ENABLED)) return;
    _pending_mail_announce.insert(area_name);
    if (_mail_announce_timer) scheduler_->cancel(*_mail_announce_timer);
    _mail_announce_timer =
        scheduler_->set_timer(options_.timings.new_mail_announce_debounce, [this] { _fire_mail_announce(); });
}

void MeshtasticVeskApp::_fire_mail_announce() {
    _mail_announce_timer.reset();
    std::vector<std::string> areas(_pending_mail_announce.begin(), _pending_mail_announce.end());
    _pending_mail_announce.clear();
    if (areas.empty()) return;
    workers_.run("new-mail-announce", true, [this, areas](std::stop_token) {
        if (options_.announce_sender) {
            options_.announce_sender(areas);
            return;
        }
        _send_new_mail_announcement(areas);
    });
}

void MeshtasticVeskApp::_send_new_mail_announcement(const std::vector<std::string>& areas) {
    auto dev = device_mgr();
    // Radio: one signed client hello carrying the areas, sent once.
    try {
        if (device::real_board(dev)) {
            if (auto radio = dev->get_beacon_radio()) {
                ordered_json payload = _own_version_payload();
                payload["new_mail"] = areas;
                crypto::sign_presence_blob(payload, static_cast<std::int64_t>(wall_now()));
                const auto frame =
                    frame_forge::FrameForge::pack(frame_forge::CLIENT_HELLO, dev->node_id(), payload, std::nullopt, 0);
                // A hint that can wait as a beacon does: it is left out while the board rests
                // or nears its limit (the carrier says so in the log; the air goes to answers
                // and pushes): the next poll of the nodes brings the mail anyway, and no
                // worker is held for a rest.
                air_carrier::SendReport report;
                if (radio->send_frame(frame, std::nullopt, /*can_wait=*/true,
                                      radio->now() + options_.timings.heartbeat_interval, &report)) {
                    applog()->info("{}", tr("log_new_mail_announce_sent", {{"areas", join(areas, ", ")}}));
                } else if (report.too_late) {
                    applog()->info("{}", tr("log_new_mail_announce_resting", {{"areas", join(areas, ", ")}}));
                }
            }
        }
    } catch (const std::exception& e) {
        applog()->debug("{}", tr("log_new_mail_announce_failed", {{"error", e.what()}}));
    }
    // Relay: a notice to the relay's watchers, also when the radio sent nothing.
    try {
        const auto cfg = config::ConfigManager::load_config();
        if (dev && !dev->is_mock() && !dev->node_id().empty() &&
            config::get(cfg, config::settings::INTERNET_SYNC_ENABLED) &&
            config::get(cfg, config::settings::INTERNET_DIRECT_RELAY_ENABLED) && frame_forge::relay_usable()) {
            (void)courier_line::send_relay_notify(frame_forge::RELAY_HOST(), frame_forge::RELAY_PORT,
                                                  frame_forge::RELAY_TOKEN(), dev->node_id(), areas);
        }
    } catch (const std::exception& e) {
        applog()->debug("{}", tr("log_notify_relay_failed", {{"error", e.what()}}));
    }
}

// ---- callbacks raised by the device link and the relay watcher -----------------------------

// Anyone can invent senders on the broker (and on the air): new peers start at most one poll
// per interval, the first at once, those heard during the interval together at its end.
void MeshtasticVeskApp::_on_new_protocol_peer(const std::string& node_id) {
    {
        std::lock_guard lock(_new_peer_mu);
        ++_new_peers_handed;
        _new_peer_handed_last = node_id;
        if (_new_peer_post_pending) return;
        _new_peer_post_pending = true;
    }
    if (!ui_.post([this] { _take_new_peers(); })) {
        std::lock_guard lock(_new_peer_mu);
        _new_peer_post_pending = false;
    }
}

void MeshtasticVeskApp::_take_new_peers() {
    std::uint64_t count = 0;
    std::string last;
    {
        std::lock_guard lock(_new_peer_mu);
        count = std::exchange(_new_peers_handed, 0);
        last = std::move(_new_peer_handed_last);
        _new_peer_handed_last.clear();
        _new_peer_post_pending = false;
    }
    if (_shutting_down.load() || count == 0) return;
    if (!ui_.current_area_list()) return;
    _new_peers_waiting += count;
    _new_peer_last = std::move(last);
    if (_new_peer_poll_timer) return;  // a poll is due at the end of the interval
    const double interval = options_.timings.new_peer_poll_interval;
    const double since = _new_peer_polled_at ? scheduler_->now() - *_new_peer_polled_at : interval;
    if (since >= interval) {
        _fire_new_peer_poll();
        return;
    }
    _new_peer_poll_timer = scheduler_->set_timer(interval - since, [this] {
        _new_peer_poll_timer.reset();
        _fire_new_peer_poll();
    });
}

void MeshtasticVeskApp::_fire_new_peer_poll() {
    const std::uint64_t count = std::exchange(_new_peers_waiting, 0);
    if (_shutting_down.load() || count == 0) return;
    auto* list = ui_.current_area_list();
    if (!list) return;
    _new_peer_polled_at = scheduler_->now();
    if (count == 1) {
        applog()->info("{}", tr("log_new_peer_triggers_mail_poll", {{"node_id", _new_peer_last}}));
    } else {
        applog()->info("{}", tr("log_new_peers_trigger_mail_poll",
                                {{"count", std::to_string(count)}, {"node_id", _new_peer_last}}));
    }
    list->trigger_mail_poll();
}

void MeshtasticVeskApp::_on_new_mail_announced(const std::vector<std::string>& areas) {
    ui_.post([this, areas] {
        if (_shutting_down.load()) return;
        if (!ui_.current_area_list()) return;
        std::set<std::string> known;
        try {
            for (const auto& a : database::DatabaseManager::get_areas_with_counts()) known.insert(a.name);
        } catch (const std::exception&) {
            return;
        }
        std::vector<std::string> hits;
        for (const auto& a : areas)
            if (known.count(a)) hits.push_back(a);
        if (hits.empty()) return;
        applog()->info("{}", tr("log_new_mail_announce_received", {{"areas", join(hits, ", ")}}));
        if (auto* list = ui_.current_area_list()) list->trigger_mail_poll();
    });
}

// ---- pushed messages (hub request server) ---------------------------------------------------

namespace {
void add_pushed(std::vector<std::pair<std::string, int>>& counts, const std::string& area, int n) {
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& e) { return e.first == area; });
    if (it == counts.end()) {
        counts.emplace_back(area, n);
    } else {
        it->second += n;
    }
}
}  // namespace

// UI thread: the pushes of one hand-over, (area, messages) in the order they came.
void MeshtasticVeskApp::_take_pushed(const std::vector<std::pair<std::string, int>>& pushed) {
    if (_shutting_down.load() || pushed.empty()) return;
    auto* list = ui_.current_area_list();
    if (!list) return;
    list->reload_areas();
    list->update_footer();
    for (const auto& [area, n] : pushed) add_pushed(_pushed_counts, area, n);
    if (_pushed_notice_timer) scheduler_->cancel(*_pushed_notice_timer);
    _pushed_notice_timer =
        scheduler_->set_timer(options_.timings.pushed_notice_delay, [this] { _fire_pushed_notice(); });
    for (const auto& [area, n] : pushed) announce_new_mail(area);
}

void MeshtasticVeskApp::_on_message_pushed(const std::string& area_name) {
    if (ui_.on_ui_thread()) {
        _take_pushed({{area_name, 1}});
        return;
    }
    // The caller is the hub's network loop: it hands the push over and goes on, never
    // waiting on the UI thread, which may be slow or stalled. Pushes that come while a
    // hand-over waits join it, so the UI queue holds one hand-over whatever the rate.
    {
        std::lock_guard lock(_pushed_handoff_mu);
        add_pushed(_pushed_handoff, area_name, 1);
        if (_pushed_handoff_posted) return;
        _pushed_handoff_posted = true;
    }
    const bool posted = ui_.post([this] {
        std::vector<std::pair<std::string, int>> pushed;
        {
            std::lock_guard lock(_pushed_handoff_mu);
            pushed.swap(_pushed_handoff);
            _pushed_handoff_posted = false;
        }
        _take_pushed(pushed);
    });
    if (!posted) {
        // The UI has ended: nothing will take them.
        std::lock_guard lock(_pushed_handoff_mu);
        _pushed_handoff.clear();
        _pushed_handoff_posted = false;
    }
}

void MeshtasticVeskApp::_fire_pushed_notice() {
    _pushed_notice_timer.reset();
    auto counts = std::move(_pushed_counts);
    _pushed_counts.clear();
    if (_shutting_down.load()) return;
    for (const auto& [area, n] : counts) {
        const auto key = n == 1 ? "msg_message_pushed_in_area" : "msg_messages_pushed_in_area";
        ui_.notify(tr(key, {{"area", area}, {"count", std::to_string(n)}}), "", Severity::Information, 5.0);
    }
}

// ---- confirmed inbound internet peers (hub request server's loop thread) ---------------------

void MeshtasticVeskApp::_on_internet_peer_confirmed(const ordered_json& addr, const std::string& via_in) {
    auto dev = device_mgr();
    if (!dev) return;
    if (via_in == "relay") {
        if (addr.is_string() && !frame_forge::same_node_id(addr.get<std::string>(), dev->node_id())) {
            dev->register_internet_peer(addr, "relay");
            dev->report_internet_peer_result(addr, true, true);
        }
        return;
    }
    std::string via = via_in;
    if (via != "dht" && via != "lan") {
        std::string ip;
        if (addr.is_array() && !addr.empty() && addr[0].is_string()) ip = addr[0].get<std::string>();
        via = is_private_address(ip) ? "lan" : "dht";
    }
    dev->register_internet_peer(addr, via);
    // The peer started this exchange: it proves the peer, not a road to it.
    dev->report_internet_peer_result(addr, true, true);
}

// ---- governance publishing ------------------------------------------------------------------

bool MeshtasticVeskApp::publish_governance(const std::string& act, const std::string& area, const std::string& arg,
                                           std::optional<int> days) {
    assert(ui_.on_ui_thread());
    auto key = stewardry::signing_key_for(act, area);
    if (!key) return false;
    stewardry::RecordOptions ro;
    ro.area = area;
    ro.arg = arg;
    if (days && *days != 0)
        ro.exp = static_cast<double>(static_cast<std::int64_t>(wall_now()) + std::int64_t{*days} * 86400);
    const auto record = stewardry::make_record(act, *key, ro);
    const auto cfg = config::ConfigManager::load_config();
    const std::string from_user = config::own_name(cfg, "Root");
    auto dev = device_mgr();
    const std::string node_id = dev ? dev->node_id() : std::string();
    auto message = stewardry::build_governance_message(record, from_user, node_id);
    ledger::post({std::move(message)}, hand_on_posted(this)).rethrow_error();
    return true;
}

void MeshtasticVeskApp::_announce_root_node_if_needed(const std::shared_ptr<device::DeviceManager>& device) {
    if (!device || device->is_mock() || device->node_id().empty()) return;
    if (!stewardry::is_root_node()) return;
    const auto root = database::DatabaseManager::get_root_node_id();
    if (!root || !frame_forge::same_node_id(*root, device->node_id())) {
        publish_governance("ROOT_NODE", "", device->node_id());
    }
}

}  // namespace vesk::shell
