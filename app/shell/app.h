#pragma once
// MeshtasticVeskApp: the program's application object.
//
// Owns for the life of the process the network service (`net()`), the current device link
// (`device_mgr()`, replaced on every reconnect) and at most one of each network service: the
// hub request server, the broker link, the relay registration and watcher, local discovery and
// the gateway port lease. It starts everything in a fixed order (`on_mount`), runs the timers,
// beacons and watchdogs, announces new mail, publishes governance decisions, and at the end shuts
// down within fixed bounds or re-executes itself (`run`).
//
// The screens reach it only as a ScreenShell (app/shell/ui_host.h); the host calls on_mount,
// toggle_theme and timers; the services call back through the providers their starters hand
// them. Everything else is the application's own.
//
// Threads: every member is for the UI thread unless its comment says otherwise. Service threads
// reach the application only through the providers and callbacks handed to them; those read
// `device_mgr()` (an atomic snapshot) and hand anything that touches a screen to the UI thread.
//
// Locks: the application takes no lock of its own across calls. The device link is swapped
// whole (atomic shared pointer); `_github_version_info` and `_network_census_info` are swapped
// whole under `info_mu_`, a leaf lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "app/device/device_manager.h"
#include "app/shell/network_service.h"
#include "app/shell/scheduler.h"
#include "app/shell/startup_checks.h"
#include "app/shell/ui_host.h"
#include "platform/clock/clock.h"

namespace vesk::echo_desk {
class EchoDesk;
}

namespace vesk::shell {

inline constexpr int RESTART_REQUESTED_EXIT_CODE = 90;
using vesk::config::HEARTBEAT_INTERVAL;
inline constexpr double MAIL_POLL_STUCK_TIMEOUT = 480.0;

// A running background service as its starter holds it.
class ServiceHandle {
public:
    virtual ~ServiceHandle() = default;
    virtual bool start() = 0;
    virtual void stop() = 0;
};

// A running broker link: a service whose connection state the snapshot and the beacons read.
class BrokerHandle : public ServiceHandle, public BrokerLinkView {};

// What the starters build. Each member has the program's default (the real services); tests
// replace them to record what was asked.
struct ServiceFactories {
    std::function<std::shared_ptr<echo_desk::EchoDesk>(MeshtasticVeskApp&, device::DeviceManager&)> echo_desk;
    std::function<std::shared_ptr<BrokerHandle>(MeshtasticVeskApp&, device::DeviceManager&)> broker_span;
    std::function<std::shared_ptr<ServiceHandle>(MeshtasticVeskApp&, device::DeviceManager&)> relay_registration;
    std::function<std::shared_ptr<ServiceHandle>(MeshtasticVeskApp&, device::DeviceManager&)> relay_watcher;
    std::function<std::shared_ptr<ServiceHandle>(MeshtasticVeskApp&, device::DeviceManager&)> near_scout;
    std::function<std::shared_ptr<ServiceHandle>(MeshtasticVeskApp&, device::DeviceManager&)> gateway_leaser;
    // Local discovery's peers, read by the network service.
    std::function<std::vector<std::pair<std::string, int>>()> near_scout_peers;
};
ServiceFactories default_service_factories();

// An HTTPS GET: the body, or an error text. Tests point it at a loopback server.
struct HttpResult {
    std::optional<std::string> body;
    std::string error;
};
using HttpsGet = std::function<HttpResult(const std::string& url, double timeout)>;
HttpsGet default_https_get();
// The same with an extra trusted certificate file (tests trust their own server).
HttpsGet make_https_get(std::optional<std::string> ca_file);

// Keeps every rest a board starts in the program's home (radio_rest.json, written atomically),
// and rests a board again for what is left of the kept one when the services start on it.
void keep_radio_rests();
void resume_radio_rest(const air_carrier::InterfacePtr& board, const air_carrier::Timing& timing,
                       const std::shared_ptr<clock::Clock>& clock);

// Wait constants and clocks; tests shrink them.
struct AppTimings {
    double heartbeat_interval = HEARTBEAT_INTERVAL;
    double pulse_interval = HEARTBEAT_INTERVAL / 12;
    double ui_tick_interval = 0.25;
    double watchdog_interval = HEARTBEAT_INTERVAL / 2;
    // The network-service watchdog restarts the program after an intent made no progress for
    // this long (a time-scaled run shrinks it with the radio waits it bounds).
    double mail_poll_stuck_timeout = MAIL_POLL_STUCK_TIMEOUT;
    double startup_retry_delay = 5.0;
    double bye_resend_delay = 0.3;
    double new_mail_announce_debounce = 4.0;
    // New peers heard on the radio or through the broker start at most one mail poll in this
    // many seconds; those heard meanwhile share one poll at the end of the spell.
    double new_peer_poll_interval = HEARTBEAT_INTERVAL;
    double pushed_notice_delay = 3.0;
    double net_stop_wait = 3.0;
    double bye_wait = 2.5;
    double shutdown_wait = 12.0;
    double stall_poll = 0.5;
    double http_timeout = 10.0;
    // The waits of the radio carriers on the board (handed to the device link).
    air_carrier::Timing carrier;
    // The application's monotonic time (watchdogs, start-up progress, the shutdown bound), its
    // wall time (signed stamps, throttles of the release check and census) and the UI timers'
    // time (beacons, debounces, notices, polls). The application hands it down to the store and
    // the network status for its life (database::set_clock, network_status::set_clock).
    std::shared_ptr<clock::Clock> clock = clock::system_clock();
};

struct AppOptions {
    std::vector<std::string> argv;  // the program's arguments, argv[0] first, passed on at a restart
    AppTimings timings;
    // Builds a device link from settings; empty: DeviceManager(config, options).
    std::function<std::shared_ptr<device::DeviceManager>(const ordered_json& config, device::DeviceOptions)>
        make_device;
    std::optional<ServiceFactories> services;
    NetworkServiceOptions network;  // runner and clock of the network service
    std::optional<HttpsGet> https_get;
    // Re-executes the program; returns only when that failed. Empty: execv of /proc/self/exe.
    std::function<void(const std::vector<std::string>& argv)> reexec;
    // Sends one new-mail announcement (radio, then relay); empty: the program's. Runs on the
    // "new-mail-announce" worker.
    std::function<void(const std::vector<std::string>& areas)> announce_sender;
    bool start_stall_watchdog = true;
    bool arm_hang_log = true;
    bool init_logging = true;
    // Takes the base directory's lock at start-up (one program per base directory).
    bool lock_base_dir = true;
};

class MeshtasticVeskApp : public NetworkHost, public ScreenShell {
public:
    static constexpr double STARTUP_RETRY_DELAY = 5.0;
    static constexpr double STARTUP_CONNECT_PROGRESS_INTERVAL = 20.0;
    static constexpr double PULSE_DRIFT_WARN_FACTOR = 2.0;
    static constexpr double STALL_DUMP_AFTER_SEC = 8.0;
    static constexpr double UI_LAG_DUMP_SEC = 1.5;
    static constexpr double FAULT_DUMP_AFTER_SEC = 20.0;

    // The waits it runs with (scaled in a run with scaled radio waits).
    const AppTimings& timings() const { return options_.timings; }
    static constexpr double RADIO_WATCHDOG_TIMEOUT = HEARTBEAT_INTERVAL * 5;
    static constexpr double RADIO_WATCHDOG_RECONNECT_STUCK_TIMEOUT = 360.0;
    static constexpr double NEW_MAIL_ANNOUNCE_DEBOUNCE = 4.0;
    static constexpr double GITHUB_VERSION_CHECK_INTERVAL = 21600.0;
    static constexpr double NETWORK_STATS_CHECK_INTERVAL = 300.0;

    MeshtasticVeskApp(UiHost& ui, AppOptions options = {});
    ~MeshtasticVeskApp() override;
    MeshtasticVeskApp(const MeshtasticVeskApp&) = delete;
    MeshtasticVeskApp& operator=(const MeshtasticVeskApp&) = delete;

    // The whole program: the UI loop, then shutdown, then the restart or the exit code
    // (0; 90 when a restart was asked and re-execution failed; STARTUP_FAILED_EXIT_CODE when the
    // start-up could not go on). Does not call exit itself.
    int run();
    // What stopped the start-up, once it did (the program repeats it on standard error).
    const std::optional<StartupReport>& startup_failure() const { return startup_failure_; }

    // ---- what the host calls (UI thread) ----
    // Called by the host once its loop runs: start-up in order, first screen, start-up connect.
    void on_mount();
    void toggle_theme();
    Scheduler& timers() { return *scheduler_; }
    // Any thread.
    bool restart_requested() const { return _restart_requested.load(); }

    // ---- ScreenShell: what the screens reach (UI thread) ----
    UiHost& ui() override { return ui_; }
    NetworkService* net() override { return net_.get(); }
    // Any thread (an atomic snapshot).
    std::shared_ptr<device::DeviceManager> device_mgr() const { return device_mgr_.load(); }
    std::shared_ptr<const device::DeviceView> device_view() const override { return device_mgr(); }
    bool startup_connecting() const override { return _startup_connecting; }
    std::optional<double> timed_poll_wait() const override;
    void announce_new_mail(const std::string& area_name) override;
    bool publish_governance(const std::string& act, const std::string& area = "", const std::string& arg = "",
                            std::optional<int> days = std::nullopt) override;

    // ---- replacing the device link (UI thread) ----
    // The only ways the device link changes after start-up; the screens start and stop no
    // service themselves. Both run on the UI thread and call `done` there once the services
    // run again; the blocking part runs on a worker (the network service for the rescan).
    //
    // replace_device (the set-up wizard): stops the device services, then on the exclusive
    // worker group "device-reconnect" closes the old link and builds the new one from
    // `settings` through the shell's factory with its device callbacks (so announcements and
    // new peers heard on the new board reach the shell); back on the UI thread the new link
    // becomes current and the six starters run in order. A replacement asked while another is
    // under way supersedes it: the older link is closed when it arrives and never current.
    void replace_device(ordered_json settings,
                        std::function<void(std::shared_ptr<const device::DeviceView>)> done = {}) override;
    // rescan_device (the rescan key, the radio watchdog): stops the device services, submits
    // RescanDevice, and when it ends starts the six in order whatever it found (a board that
    // is gone leaves a demo device, whose own rules then apply). False, with nothing stopped,
    // when the network service refused it (it is stopping).
    bool rescan_device(const std::string& reason,
                       std::function<void(bool found, const std::optional<std::string>& reason)> done = {}) override;

    // ---- what the services call back (service threads) ----
    // Providers handed to the services by the starters, and the callbacks of the services.
    ordered_json _node_info_for_peers();
    ordered_json _relay_meta_snapshot();
    // Whether this node knows the hub `node_id` on its own roads, for the census
    // store's room: a hub heard on the air itself (the broker lets anyone name any
    // node), or an internet peer this node reached that answered as a hub.
    bool _census_knows_hub(const std::string& node_id);
    void _on_mqtt_state_change();
    void _on_new_mail_announced(const std::vector<std::string>& areas);
    void _on_message_pushed(const std::string& area_name);
    void _on_internet_peer_confirmed(const ordered_json& addr, const std::string& via);

    // ---- NetworkHost ----
    std::shared_ptr<device::DeviceManager> current_device() const override { return device_mgr(); }
    std::shared_ptr<BrokerLinkView> current_broker() const override;
    std::vector<std::pair<std::string, int>> near_scout_peers() const override;
    int served_hub_port() const override;
    bool post_to_ui(std::function<void()> fn) override;

private:
    friend struct AppTestPeer;

    // ---- start-up (UI thread) ----
    // on_mount's steps; a report when the start-up cannot go on.
    std::optional<StartupReport> _start_up();
    // Logs the report, shows it and ends the run with STARTUP_FAILED_EXIT_CODE.
    void _fail_startup(StartupReport report);
    void _start_startup_connect(ordered_json settings);
    void _on_startup_connect_done(std::shared_ptr<device::DeviceManager> device, const ordered_json& settings);
    // A deployment relay value that cannot be used: a WARNING in the log and on screen, once
    // per start (the relay road is off; everything else runs).
    void _tell_relay_problem();
    bool _relay_problem_told = false;
    // Makes `device` the current device link (start-up, the reconnects).
    void set_device_mgr(std::shared_ptr<device::DeviceManager> device);
    Workers& workers() { return workers_; }
    // Callbacks for a new device link: announcements and new peers heard on it reach the shell.
    device::DeviceOptions device_callbacks();
    std::shared_ptr<device::DeviceManager> make_device(const ordered_json& settings);

    // ---- services (UI thread) ----
    void _maybe_start_echo_desk();
    void _maybe_start_broker_span();
    void _maybe_start_relay_registration();
    void _maybe_start_relay_watcher();
    void _maybe_start_near_scout();
    void _maybe_start_gateway_lease();
    void _start_all_services();
    // Stops what is bound to the current device link: the broker link, the hub request
    // server's radio side (the server itself stays), the relay registration and watcher and
    // local discovery. The gateway port mapping is not bound to the board; its starter renews it.
    void _stop_device_services();

    // ---- restart ----
    void _force_restart_process();

    // ---- diagnostics and watchdogs (UI thread timers) ----
    void _ui_tick();
    void _event_loop_pulse();
    void _radio_watchdog_tick();
    void _net_watchdog_tick();
    // Tells the user when the board link drops, reconnects and comes back (a toast at each
    // change of the published state; the footer shows the state itself).
    void _board_link_tick();
    void _on_radio_watchdog_reconnect_done(bool found, const std::optional<std::string>& reason);
    void _stall_watchdog_loop(std::stop_token stop);
    void _sample_busy_threads();
    void _arm_hang_log();
    bool _is_area_list_current();

    // ---- beacons, release check and census ----
    ordered_json _own_version_payload() const;
    bool _mail_poll_active();
    void _hub_status_tick();
    void _client_hello_tick();
    void _census_tick();
    void _send_hub_status_beacon(std::stop_token stop);
    void _send_client_hello_beacon(std::stop_token stop);
    void _send_client_bye_frame();
    void _check_github_version();
    void _fetch_network_census();
    std::optional<ordered_json> github_version_info() const;
    std::optional<ordered_json> network_census_info() const;
    std::string github_version_url() const;
    std::string network_stats_url() const;

    // ---- announcements, callbacks, governance ----
    void _announce_root_node_if_needed(const std::shared_ptr<device::DeviceManager>& device);
    void _on_new_protocol_peer(const std::string& node_id);
    void _take_new_peers();
    void _fire_new_peer_poll();
    void _fire_mail_announce();
    void _send_new_mail_announcement(const std::vector<std::string>& areas);
    void _fire_pushed_notice();
    void _take_pushed(const std::vector<std::pair<std::string, int>>& pushed);

    // ---- shutdown ----
    // After the UI ended: stops the network service, says goodbye, stops the broker link and
    // closes the board, and beside that removes the gateway port mapping, all within the
    // shutdown bound. Any thread but a service's.
    void shutdown();
    void _device_shutdown();

    double mono_now() const;
    double wall_now() const;

    UiHost& ui_;
    AppOptions options_;
    std::shared_ptr<clock::Clock> clock_;
    ServiceFactories factories_;
    HttpsGet https_get_;
    std::unique_ptr<Scheduler> scheduler_;
    Workers workers_;
    std::unique_ptr<NetworkService> net_;
    std::atomic<std::shared_ptr<device::DeviceManager>> device_mgr_;

    // The services (UI thread).
    std::shared_ptr<echo_desk::EchoDesk> echo_desk;
    std::shared_ptr<BrokerHandle> broker_span;
    std::shared_ptr<ServiceHandle> relay_registration;
    std::optional<std::shared_ptr<ServiceHandle>> relay_watcher;  // absent until the first attempt
    std::shared_ptr<ServiceHandle> near_scout;
    std::shared_ptr<ServiceHandle> gateway_leaser;
    // The running broker link for the network thread and the shutdown (broker_span is the UI
    // thread's).
    std::atomic<std::shared_ptr<BrokerHandle>> broker_shared_;
    // The hub request server for the network loop (echo_desk is the UI thread's).
    std::atomic<std::shared_ptr<echo_desk::EchoDesk>> echo_desk_shared_;

    // Start-up and restart (UI thread, but the atomics).
    bool _startup_connecting = false;
    std::atomic<bool> _restart_requested{false};
    // Counts replace_device calls (UI thread): only the latest one's link becomes current.
    std::uint64_t replace_generation_ = 0;
    std::optional<double> _startup_connect_started_monotonic;
    double _startup_connect_last_progress_notify = 0.0;
    bool mounted_ = false;
    // The base directory's lock, held for the life of the object (UI thread).
    std::unique_ptr<paths::BaseDirLock> base_lock_;
    // Set when the start-up could not go on (UI thread; read after the UI has ended).
    std::optional<StartupReport> startup_failure_;

    // Watchdogs: the UI thread writes the ticks, the stall watchdog reads them.
    std::optional<double> _radio_watchdog_reconnect_started_monotonic;
    std::atomic<double> _last_ui_tick{0.0};
    // The board link state last told (UI thread): "up", "lost", "reconnecting" or "none".
    std::string _board_link_told = "none";
    std::atomic<double> _last_pulse_monotonic{0.0};
    std::atomic<bool> _shutting_down{false};
    std::optional<int> _fault_file;  // the hang log's descriptor
    std::atomic<int> ui_tid_{0};     // kernel id of the UI thread

    // Announcements and pushed-message notices (UI thread).
    std::set<std::string> _pending_mail_announce;
    std::optional<Scheduler::Id> _mail_announce_timer;
    std::vector<std::pair<std::string, int>> _pushed_counts;
    // New peers: handed over from the device link's threads with one hand-over posted at a
    // time (leaf lock), then (UI thread) counted toward the next poll.
    std::mutex _new_peer_mu;
    std::uint64_t _new_peers_handed = 0;
    std::string _new_peer_handed_last;
    bool _new_peer_post_pending = false;
    std::uint64_t _new_peers_waiting = 0;
    std::string _new_peer_last;
    std::optional<double> _new_peer_polled_at;
    std::optional<Scheduler::Id> _new_peer_poll_timer;
    std::optional<Scheduler::Id> _pushed_notice_timer;
    // Pushes handed over from other threads and not yet taken by the UI thread, with one
    // hand-over posted at a time (leaf lock).
    std::mutex _pushed_handoff_mu;
    std::vector<std::pair<std::string, int>> _pushed_handoff;
    bool _pushed_handoff_posted = false;

    mutable std::mutex info_mu_;
    std::optional<ordered_json> _github_version_info;
    std::optional<double> _github_version_checked_at;  // monotonic
    std::optional<ordered_json> _network_census_info;
    std::optional<double> _network_census_checked_at;  // monotonic

    std::jthread stall_thread_;
    // The device shutdown and its farewell beacon (started once, by shutdown).
    std::thread shutdown_thread_;
    std::thread bye_thread_;
    // The removal of the gateway port mapping (started once, by shutdown).
    std::thread unlease_thread_;
    // Starts the UI loop's default executor beside the start-up (on_mount).
    std::thread executor_start_thread_;
};

// Whether an address is not globally reachable (private use, loopback, link-local, shared,
// documentation and the other special-purpose blocks), IPv4 or IPv6. False for text that is no
// address.
bool is_private_address(const std::string& ip);

// The hub status beacon's census: clients, hubs, the 8 largest countries, firmware counts and
// the census time (`now` when the document has none). Throws for a value of the wrong kind.
ordered_json compact_census(const ordered_json& doc, double now);

// Replaces the process image by the program's own executable with `argv`; returns only when
// that failed.
void reexec_self(const std::vector<std::string>& argv);

}  // namespace vesk::shell
