/*
 * Tells the timed poll how long the board's air budget makes it wait, and gathers what one network
 * status record is built from. The wait comes from the carrier's verdict on background polling,
 * taken on the device's own clock. The status side wraps the current broker and device in small
 * closures and passes them to the collector in one call. A link that is absent leaves its source
 * unset, so the two links are handled independently.
 */
#include <exception>

#include <algorithm>

#include "air_carrier/air_budget.h"
#include "air_carrier/air_carrier.h"
#include "app/shell/app.h"
#include "core/network_status.h"
#include "app/device/device_manager.h"
#include "app/shell/network_service.h"

namespace vesk::shell {

// An empty result means no wait is imposed, either because there is no real board or because the
// verdict allows the poll now. Otherwise it is seconds from now: a retry 42 s ahead gives 42.0,
// one 0.2 s ahead gives 1.0.
std::optional<double> MeshtasticVeskApp::timed_poll_wait() const {
    const auto dev = device_mgr();
    if (!device::real_board(dev)) return std::nullopt;
    // The board's carriers judge its air on the device link's clock (the program's).
    const double now = dev->clock()->now();
    const auto verdict = air_carrier::board_air_verdict(dev->interface(), air_carrier::AirUse::background_poll, now,
                                                        options_.timings.carrier);
    if (verdict.go) return std::nullopt;
    // At least a step, so that a verdict due now never spins the timer.
    return std::max(1.0, verdict.retry_at - now);
}

// Reads the live device link and broker link on the network thread and publishes one record.
void collect_status(NetworkHost& host) {
    network_status::StatusSources sources;
    sources.channel_health = [] { return air_carrier::get_channel_health(); };
    sources.radio_resting_until = [] { return air_carrier::radio_resting_until(); };
    // The closure keeps its own copy of the handle, so it asks the same link that was tested here
    // even if the host's current one changes.
    if (auto broker = host.current_broker()) {
        sources.broker_is_connected = [broker] { return broker->is_connected(); };
    }
    if (auto dev = host.current_device()) {
        network_status::DeviceLinkView view;
        view.is_mock = [dev]() -> std::optional<bool> { return dev->is_mock(); };
        view.role = [dev]() -> std::optional<std::string> { return dev->role(); };
        view.is_hub = [dev]() -> std::optional<bool> { return dev->is_hub(); };
        view.is_base = [dev]() -> std::optional<bool> { return dev->is_base(); };
        view.nearby_clients = [dev]() -> std::optional<std::int64_t> { return dev->nearby_clients(); };
        view.nearby_hubs = [dev]() -> std::optional<std::int64_t> { return dev->nearby_hubs(); };
        view.reachable_hubs = [dev]() -> std::optional<std::int64_t> { return dev->reachable_hubs(); };
        view.board_region = [dev]() { return dev->board_region(); };
        view.has_internet_route = [dev] { return dev->has_internet_route(); };
        view.get_newer_version = [dev] { return dev->get_newer_version(); };
        view.get_incompatible_reason = [dev] { return dev->get_incompatible_reason(); };
        view.seconds_since_radio_activity = [dev] { return dev->seconds_since_radio_activity(); };
        view.get_network_census = [dev] { return dev->get_network_census(); };
        // No health report gives an empty board link, not a "lost" one. Any state other than up or
        // lost reads as "reconnecting", including one added to the enum later.
        view.board_link = [dev]() -> std::optional<network_status::BoardLinkStatus> {
            const auto health = dev->link_health();
            if (!health) return std::nullopt;
            network_status::BoardLinkStatus b;
            b.state = health->state == meshlink::LinkHealth::State::up     ? "up"
                      : health->state == meshlink::LinkHealth::State::lost ? "lost"
                                                                           : "reconnecting";
            b.dropped = health->dropped;
            b.reason = health->reason;
            b.attempts = health->attempts;
            return b;
        };
        sources.device = std::move(view);
    }
    network_status::collect_once(sources);
}

}  // namespace vesk::shell
