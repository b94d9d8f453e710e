// The program's intent runner: the hub request client for one-shot operations, the
// subscription sync for polls, the DHT swarm, the relay and local discovery for internet
// peers, the device link for rescans. Peers from the LAN and the DHT reach the registry only
// through admit_discovered_peers: at the hub request port alone, a few new ones per road and
// pass, each tried once a pass and given up after the registry's failure bound.
#include "core/config.h"
#include "core/locale_manager.h"
#include "core/logging.h"
#include "app/device/device_manager.h"
#include "app/shell/discovered_peers.h"
#include "app/shell/network_service.h"
#include "app/shell/swarm_step.h"
#include "app/shell/sync_bridge.h"
#include "courier_line/relay_ops.h"
#include "frame_forge/constants.h"
#include "frame_forge/deployment.h"
#include "frame_forge/node_id.h"
#include "nexus_caller/air_board.h"
#include "nexus_caller/nexus_caller.h"

namespace vesk::shell {

namespace {

// A switch read from a fresh settings read at each pass (the table's rule: an integer 0 or ""
// is off as false is; absent: its default).
bool setting_on(const config::SwitchSetting& s) { return config::get(config::ConfigManager::load_config(), s); }

}  // namespace

// Hub addresses for the TCP road: confirmed internet peers first, then the others; relay
// peers (node ids) are reached through the relay.
std::vector<nexus_caller::TcpTarget> internet_targets(device::NodeRegistry& registry) {
    std::vector<nexus_caller::TcpTarget> confirmed, others;
    for (const auto& peer : registry.get_internet_peers_snapshot()) {
        const auto addr = peer.value("addr", ordered_json());
        if (!addr.is_array() || addr.size() != 2 || !addr[0].is_string() || !addr[1].is_number_integer()) continue;
        nexus_caller::TcpTarget t{addr[0].get<std::string>(), addr[1].get<int>()};
        const bool is_confirmed = peer.value("status", std::string()) == "confirmed";
        const auto fails = peer.value("fail_count", ordered_json(0));
        if (!is_confirmed && fails.is_number_integer() && fails.get<int>() > 0) continue;
        (is_confirmed ? confirmed : others).push_back(std::move(t));
    }
    confirmed.insert(confirmed.end(), others.begin(), others.end());
    return confirmed;
}

nexus_caller::RequestContext device_context(const std::shared_ptr<device::DeviceManager>& dev,
                                            const std::shared_ptr<CancelEvent>& cancel,
                                            const nexus_caller::Timing& timing) {
    nexus_caller::RequestContext o;
    o.cancel_event = cancel;
    o.timing = timing;
    if (!dev) return o;
    o.node_id = dev->node_id();
    o.is_node_present = [dev](const std::string& id) { return dev->is_node_present(id); };
    o.is_node_compatible = [dev](const std::string& id) { return dev->is_node_compatible(id); };
    o.is_peer_pulling = [dev](const std::string& id) { return dev->is_peer_pulling(id); };
    o.proto_via_mqtt = [dev](const std::string& id) { return dev->proto_via_mqtt(id); };
    return o;
}

nexus_caller::RequestContext request_context(const std::shared_ptr<device::DeviceManager>& dev,
                                             const std::shared_ptr<CancelEvent>& cancel,
                                             const nexus_caller::Timing& timing) {
    // Without a device too, the caller's cancel event and timing hold.
    nexus_caller::RequestContext o = device_context(dev, cancel, timing);
    if (!dev) return o;
    if (device::real_board(dev)) {
        o.interface = nexus_caller::air_board(dev->interface(), dev->carrier_timing());
        const auto generation = dev->interface_generation();
        std::weak_ptr<device::DeviceManager> weak = dev;
        o.is_interface_current = [weak, generation] {
            auto d = weak.lock();
            return d && d->interface() && d->interface_generation() == generation;
        };
    } else {
        o.targets = internet_targets(dev->registry());
    }
    return o;
}

namespace {

class DefaultRunner final : public IntentRunner {
public:
    ordered_json mail_poll(const IntentContext& ctx,
                           const std::function<void(int, int, const std::string&, int, int)>& on_progress) override {
        auto dev = ctx.host.current_device();
        if (!dev) return {{"pulled", 0}, {"expected", 0}};
        return run_mail_poll(ctx, dev, on_progress);
    }

    int internet_sync(const IntentContext& ctx) override {
        if (!setting_on(config::settings::INTERNET_SYNC_ENABLED)) return 0;
        auto dev = ctx.host.current_device();
        if (!dev) return 0;
        if (setting_on(config::settings::INTERNET_DIRECT_DHT_ENABLED)) {
            auto& host = ctx.host;
            swarm_.run(
                ctx.service.loop(), dev->registry(), [&host] { return host.served_hub_port(); },
                [&ctx] { ctx.progress(); }, *ctx.cancel);
        }
        // LAN peers only at the hub port, a few new ones a pass (discovered_peers.h).
        admit_discovered_peers(dev->registry(), ctx.host.near_scout_peers(), "lan");
        if (setting_on(config::settings::INTERNET_DIRECT_RELAY_ENABLED) && frame_forge::relay_usable()) {
            auto peers = courier_line::list_relay_peers(frame_forge::RELAY_HOST(), frame_forge::RELAY_PORT,
                                                        frame_forge::RELAY_TOKEN(), 10.0);
            if (peers) {
                for (const auto& id : *peers) {
                    if (!frame_forge::same_node_id(id, dev->node_id())) {
                        dev->register_internet_peer(ordered_json(id), "relay");
                    }
                }
            }
        }
        ctx.progress();
        return run_internet_pass(ctx, dev);
    }

    bool send_message(const IntentContext& ctx, const models::Message& msg) override {
        auto dev = ctx.host.current_device();
        if (!dev) return false;
        nexus_caller::NexusCaller caller(request_context(dev, std::make_shared<CancelEvent>(), ctx.request_timing));
        caller.set_idle_hook(radio_wait_progress(ctx));
        const bool ok = caller.send_message(msg, std::nullopt);
        ctx.progress();
        return ok;
    }

    ordered_json sync_area(const IntentContext& ctx, const std::string& area_name) override {
        auto dev = ctx.host.current_device();
        if (!dev) return {{"pulled", 0}};
        return run_sync_area(ctx, dev, area_name);
    }

    bool areafix_cmd(const IntentContext& ctx, const std::string& cmd) override {
        auto dev = ctx.host.current_device();
        if (!dev) return false;
        nexus_caller::NexusCaller caller(request_context(dev, std::make_shared<CancelEvent>(), ctx.request_timing));
        caller.set_idle_hook(radio_wait_progress(ctx));
        const bool ok = caller.send_areafix_cmd(cmd);
        ctx.progress();
        return ok;
    }

    std::optional<ordered_json> catalog_request(const IntentContext& ctx, const CatalogRequest& req) override {
        auto dev = ctx.host.current_device();
        if (!dev) return std::nullopt;
        const auto context = request_context(dev, std::make_shared<CancelEvent>(), ctx.request_timing);
        if (req.kind == "leaf") return nexus_caller::NexusCaller::get_areas_for_leaf(context, req.country, req.region);
        return nexus_caller::NexusCaller::get_geo_index(context);
    }

    std::pair<bool, std::optional<std::string>> rescan_device(const IntentContext& ctx,
                                                              const std::string& reason) override {
        (void)reason;
        auto dev = ctx.host.current_device();
        if (!dev) return {false, std::string()};
        nexus_caller::clear_dead_tcp_addrs();
        const bool ok = dev->reconnect();
        ctx.progress();
        if (ok && !dev->is_mock()) return {true, std::nullopt};
        return {false, dev->mock_reason().value_or(std::string())};
    }

private:
    // The swarm cache and the running walk, carried from one InternetSync to the next.
    SwarmStep swarm_;
};

}  // namespace

std::shared_ptr<IntentRunner> make_default_runner() { return std::make_shared<DefaultRunner>(); }

}  // namespace vesk::shell
