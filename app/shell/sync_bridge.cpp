#include "app/shell/sync_bridge.h"

#include <atomic>
#include <exception>
#include <future>
#include <map>

#include "core/config.h"
#include "store/database.h"
#include "core/locale_manager.h"
#include "core/logging.h"
#include "core/settings_rules.h"
#include "app/device/device_manager.h"
#include "frame_forge/constants.h"
#include "frame_forge/deployment.h"
#include "platform/meshlink/link.h"
#include "frame_forge/node_id.h"
#include "nexus_caller/byte_stream.h"
#include "nexus_caller/probe_pacing.h"
#include "nexus_caller/sync.h"

namespace vesk::shell {

namespace {

auto log() { return logging::get_logger("network_service"); }

ordered_json load_settings() {
    try {
        return config::ConfigManager::load_config();
    } catch (const std::exception&) {
        return ordered_json::object();
    }
}

// A node that has neither a live broker link nor an internet route reaches the network only by
// radio; its replication window is capped so that a poll does not ask a hub for months of mail
// over the air.
bool radio_only(const IntentContext& ctx, device::NodeRegistry& registry) {
    auto broker = ctx.host.current_broker();
    if (broker && broker->is_connected()) return false;
    return !registry.has_internet_route();
}

// Now by `clock` (the network service's), as the replication windows take it.
std::chrono::system_clock::time_point wall_time(const clock::Clock& clock) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(clock.wall())));
}

// The own replication period of every area the store lists, read once per run, so that the
// pool's workers do not go back to the store for each area.
std::map<std::string, std::optional<std::string>> own_periods() {
    std::map<std::string, std::optional<std::string>> out;
    for (const auto& a : database::DatabaseManager::get_areas_with_counts()) out[a.name] = a.replication_period;
    return out;
}

// The sync arguments shared by the mail poll and the internet pass.
nexus_caller::SyncArgs sync_args(const IntentContext& ctx, const std::shared_ptr<device::DeviceManager>& dev,
                                 const ordered_json& cfg) {
    const bool lora_only = radio_only(ctx, dev->registry());
    nexus_caller::SyncArgs o;
    // A hub replicates its peers' whole catalogue; a client keeps to what it carries.
    o.discover_full_catalog = device::HUB_ROLES.contains(dev->role());
    o.echo_regions = config::echo_regions_for_request(cfg, !lora_only);
    const auto clock = ctx.service.clock();
    o.since_ts = area_since_ts(std::nullopt, cfg, lora_only, wall_time(*clock));
    auto periods = std::make_shared<const std::map<std::string, std::optional<std::string>>>(own_periods());
    o.since_ts_for = [periods, cfg, lora_only, clock](const std::string& area) {
        const auto it = periods->find(area);
        return area_since_ts(it == periods->end() ? std::nullopt : it->second, cfg, lora_only, wall_time(*clock));
    };
    return o;
}

int int_of(const ordered_json& result, const char* key) {
    if (!result.is_object()) return 0;
    const auto it = result.find(key);
    return it != result.end() && it->is_number_integer() ? it->get<int>() : 0;
}

bool responded(const ordered_json& result) {
    if (!result.is_object()) return false;
    const auto it = result.find("responded");
    return it != result.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string area_replication_period(const std::optional<std::string>& own_period, const ordered_json& cfg,
                                    bool radio_only_node) {
    std::string period;
    if (own_period && !own_period->empty()) {
        period = *own_period;
    } else {
        period = config::get(cfg, config::settings::REPLICATION_PERIOD);
    }
    if (radio_only_node) period = config::cap_period(period, "week");
    return period;
}

std::string area_since_ts(const std::optional<std::string>& own_period, const ordered_json& cfg, bool radio_only_node,
                          std::chrono::system_clock::time_point now) {
    return config::since_ts_for_period(area_replication_period(own_period, cfg, radio_only_node), now);
}

ordered_json run_mail_poll(const IntentContext& ctx, const std::shared_ptr<device::DeviceManager>& dev,
                           const ProgressFn& on_progress) {
    const auto cfg = load_settings();
    auto args = sync_args(ctx, dev, cfg);
    args.on_progress = on_progress;
    auto context = request_context(dev, ctx.cancel, ctx.request_timing);
    const bool by_radio = static_cast<bool>(context.interface);
    // Why the board link dropped under the poll: the poll ends at the next step of its radio
    // waits (each would only wait out its time-out) and fails with it.
    std::optional<std::string> link_trouble;
    if (by_radio) {
        args.radio_sync_peer_hint = dev->last_radio_sync_peer();
        // Only a program heard on the air ends the pacing of unanswered broadcast probes:
        // strangers on the broker under fresh ids would end it at every poll.
        args.radio_neighbours = nexus_caller::neighbours_digest(dev->get_air_vesk_node_ids());
        context.hub_beacon_seen = [dev] { return dev->has_fresh_hub_beacon(); };
        context.idle_hook = [&ctx, &link_trouble, dev] {
            ctx.checkpoint();
            if (link_trouble) return;
            const auto health = dev->link_health();
            if (!health || health->state == meshlink::LinkHealth::State::up) return;
            link_trouble = health->dropped.empty() ? health->reason : health->dropped;
            ctx.cancel->set();
        };
    } else if (!context.targets) {
        // Without a board the poll goes to the internet peers the node knows; with none it
        // asks nobody (never a guessed address).
        context.targets.emplace();
    }
    ctx.progress();
    auto result = nexus_caller::sync_all_subscriptions(context, args);
    if (link_trouble) throw meshlink::LinkError(*link_trouble);
    if (by_radio) {
        std::optional<std::string> peer;
        if (result.is_object() && result.contains("radio_peer") && result["radio_peer"].is_string()) {
            peer = result["radio_peer"].get<std::string>();
        }
        dev->remember_radio_sync_peer(peer);
    }
    ordered_json out = {{"pulled", int_of(result, "pulled")},
                        {"pushed", int_of(result, "pushed")},
                        {"expected", int_of(result, "expected")}};
    if (by_radio) {
        const auto peer = result.is_object() ? result.find("radio_peer") : result.end();
        out["radio_peer"] = peer != result.end() && peer->is_string() ? peer->get<std::string>() : std::string();
    } else {
        const auto responded = result.is_object() ? result.find("responded") : result.end();
        out["responded"] = responded != result.end() && responded->is_boolean() && responded->get<bool>();
    }
    return out;
}

namespace {

// Whether a TCP connection to the peer opens within `seconds`; closed at once.
bool accepts_connection(const std::string& host, int port, double seconds) {
    try {
        auto stream = nexus_caller::connect_tcp(host, port, seconds);
        stream->close();
        return true;
    } catch (const std::exception& e) {
        log()->debug("{}",
                     locale::LocaleManager::tr("log_net_internet_peer_no_connect",
                                               {{"peer", host + ":" + std::to_string(port)}, {"error", e.what()}}));
        return false;
    }
}

}  // namespace

int run_internet_pass(const IntentContext& ctx, const std::shared_ptr<device::DeviceManager>& dev,
                      const InternetPassOptions& options) {
    const auto cfg = load_settings();
    // The "node" map of an area-list answer describes the hub that answered.
    std::weak_ptr<device::DeviceManager> weak = dev;
    nexus_caller::set_peer_info_sink([weak](const nexus_caller::PeerInfoKey& key, const ordered_json& info) {
        auto d = weak.lock();
        if (!d) return;
        if (const auto* t = std::get_if<nexus_caller::TcpTarget>(&key)) {
            d->report_internet_peer_info(ordered_json::array({t->first, t->second}), info);
        } else {
            d->report_internet_peer_info(ordered_json(std::get<std::string>(key)), info);
        }
    });

    const std::string own = dev->node_id();
    int pulled = 0;
    std::size_t tried = 0;
    for (const auto& peer : dev->get_internet_peers_snapshot()) {
        if (ctx.cancel->is_set() || tried >= MAX_INTERNET_PEERS_PER_PASS) break;
        const auto addr = peer.value("addr", ordered_json());
        const bool relay_peer = addr.is_string();
        const bool direct_peer =
            addr.is_array() && addr.size() == 2 && addr[0].is_string() && addr[1].is_number_integer();
        if (!relay_peer && !direct_peer) continue;
        if (relay_peer && frame_forge::same_node_id(addr.get<std::string>(), own)) continue;
        if (relay_peer && !frame_forge::relay_usable()) continue;  // the relay road is off
        if (!dev->should_sync_internet_peer(addr)) continue;
        ++tried;
        if (direct_peer && peer.value("status", std::string()) != "confirmed" &&
            !accepts_connection(addr[0].get<std::string>(), addr[1].get<int>(), options.connect_probe)) {
            dev->report_internet_peer_result(addr, false);
            ctx.progress();
            continue;
        }

        auto context = device_context(dev, ctx.cancel, ctx.request_timing);
        if (relay_peer) {
            context.targets = std::vector<nexus_caller::TcpTarget>{};
            context.relay = nexus_caller::RelaySettings{frame_forge::RELAY_HOST(), frame_forge::RELAY_PORT,
                                                        frame_forge::RELAY_TOKEN(), addr.get<std::string>()};
        } else {
            context.targets = std::vector<nexus_caller::TcpTarget>{{addr[0].get<std::string>(), addr[1].get<int>()}};
        }
        auto args = sync_args(ctx, dev, cfg);
        args.on_progress = [&ctx](int, int, const std::string&, int, int) { ctx.progress(); };
        const auto result = nexus_caller::sync_all_subscriptions(context, args);
        const bool answered = responded(result);
        dev->report_internet_peer_result(addr, answered);
        pulled += int_of(result, "pulled");
        ctx.progress();
        log()->debug("{}", locale::LocaleManager::tr("log_net_internet_peer_synced",
                                                     {{"peer", relay_peer ? addr.get<std::string>()
                                                                          : addr[0].get<std::string>() + ":" +
                                                                                std::to_string(addr[1].get<int>())},
                                                      {"responded", answered ? "yes" : "no"},
                                                      {"pulled", std::to_string(int_of(result, "pulled"))}}));
    }
    return pulled;
}

nexus_caller::IdleHook radio_wait_progress(const IntentContext& ctx) {
    return [&ctx] { ctx.progress(); };
}

ordered_json run_sync_area(const IntentContext& ctx, const std::shared_ptr<device::DeviceManager>& dev,
                           const std::string& area_name) {
    const auto cfg = load_settings();
    nexus_caller::NexusCaller caller(request_context(dev, ctx.cancel, ctx.request_timing));
    caller.set_idle_hook(radio_wait_progress(ctx));
    nexus_caller::SyncAreaOptions o;
    if (area_name != database::NETMAIL_AREA) {
        std::optional<std::string> own_period;
        if (auto rec = database::DatabaseManager::get_area(area_name)) own_period = rec->replication_period;
        o.since_ts = area_since_ts(own_period, cfg, radio_only(ctx, dev->registry()), wall_time(*ctx.service.clock()));
    }
    o.on_message_pulled = [&ctx] { ctx.progress(); };
    ctx.progress();
    const auto result = caller.sync_area(area_name, o);
    return {{"pulled", int_of(result, "pulled")}, {"pushed", int_of(result, "pushed")}};
}

}  // namespace vesk::shell
