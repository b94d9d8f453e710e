// The application object's own steps as the shell's tests call them one at a time: the
// timers' ticks, the beacons, the release check and census, single starters, and the
// services the application holds.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "app/shell/app.h"

namespace vesk::shell {

struct AppTestPeer {
    using App = MeshtasticVeskApp;

    // ---- start-up and the device link ----
    static void set_startup_connecting(App& a, bool on) { a._startup_connecting = on; }
    static void set_device_mgr(App& a, std::shared_ptr<device::DeviceManager> d) { a.set_device_mgr(std::move(d)); }
    static Workers& workers(App& a) { return a.workers(); }

    // ---- services ----
    static std::shared_ptr<echo_desk::EchoDesk> echo_desk(App& a) { return a.echo_desk; }
    static std::shared_ptr<BrokerHandle> broker_span(App& a) { return a.broker_span; }
    static std::shared_ptr<ServiceHandle> near_scout(App& a) { return a.near_scout; }
    static void maybe_start_echo_desk(App& a) { a._maybe_start_echo_desk(); }
    static void maybe_start_near_scout(App& a) { a._maybe_start_near_scout(); }
    static void on_new_protocol_peer(App& a, const std::string& node_id) { a._on_new_protocol_peer(node_id); }

    // ---- watchdogs and beacons ----
    static void net_watchdog_tick(App& a) { a._net_watchdog_tick(); }
    static void hub_status_tick(App& a) { a._hub_status_tick(); }
    static void client_hello_tick(App& a) { a._client_hello_tick(); }
    static void send_hub_status_beacon(App& a, std::stop_token stop = {}) { a._send_hub_status_beacon(stop); }
    static void send_client_hello_beacon(App& a, std::stop_token stop = {}) { a._send_client_hello_beacon(stop); }
    static void send_client_bye_frame(App& a) { a._send_client_bye_frame(); }

    // ---- release check and census ----
    static void check_github_version(App& a) { a._check_github_version(); }
    static void fetch_network_census(App& a) { a._fetch_network_census(); }
    static std::optional<ordered_json> github_version_info(const App& a) { return a.github_version_info(); }
    static std::optional<ordered_json> network_census_info(const App& a) { return a.network_census_info(); }
    static std::string github_version_url(const App& a) { return a.github_version_url(); }
    static std::string network_stats_url(const App& a) { return a.network_stats_url(); }
};

}  // namespace vesk::shell
