#include "app/shell/app.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <exception>
#include <filesystem>
#include <variant>
#include <thread>
#include <utility>

#include "air_carrier/air_carrier.h"
#include "census_rumor/report_store.h"
#include "core/config.h"
#include "store/database.h"
#include "core/locale_manager.h"
#include "core/logging.h"
#include "core/network_status.h"
#include "core/paths.h"
#include "frame_forge/deployment.h"
#include "app/shell/app_log.h"
#include "app/shell/thread_dumps.h"
#include "stewardry/store_rules.h"

namespace vesk::shell {

namespace fs = std::filesystem;
using locale::LocaleManager;

namespace {

// The language setting as text when it is set (any value but null and the empty text) but
// names no installed language; the start-up then runs in English.
std::optional<std::string> uninstalled_language(const ordered_json& settings) {
    if (!settings.is_object() || !settings.contains(config::settings::LANGUAGE.key)) return std::nullopt;
    const ordered_json& value = settings.at(config::settings::LANGUAGE.key);
    if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) return std::nullopt;
    const std::string code = value.is_string() ? value.get<std::string>() : value.dump();
    if (value.is_string() && LocaleManager::is_installed(code)) return std::nullopt;
    return code;
}

// The language the start-up runs in, and what decided it.
struct LanguageChoice {
    std::string code;
    bool has_language = false;  // the setting names one (installed or not)
    // Set when the base directory has no language folder: no text can be shown.
    std::optional<StartupReport> no_languages;
};

// The setting when it names an installed language, English when it names none (a setting
// holding a path is not even looked up); without the setting, the first language file
// found. Loads it; what went wrong is added to `warnings`, for the log once it is set up.
LanguageChoice choose_language(const ordered_json& settings, std::vector<std::string>& warnings) {
    const fs::path lang_dir = paths::lang_dir();
    std::error_code ec;
    LanguageChoice choice;
    if (!fs::is_directory(lang_dir, ec)) choice.no_languages = language_dir_missing(lang_dir, paths::base_dir());
    const auto language = config::get_string(settings, config::settings::LANGUAGE.key);
    const std::optional<std::string> unknown_language = uninstalled_language(settings);
    // Set: any value but null and the empty text (a value of another kind is no code either).
    choice.has_language = unknown_language || (language && !language->empty());
    std::string& code = choice.code;
    if (unknown_language) {
        const bool plain = language && LocaleManager::is_plain_code(*unknown_language);
        warnings.push_back(
            plain ? LocaleManager::tr_or(
                        "log_language_unknown",
                        "Language {code} is not installed ({path} cannot be read); English is used",
                        {{"code", *unknown_language}, {"path", (lang_dir / (*unknown_language + ".json")).string()}})
                  : LocaleManager::tr_or("log_language_refused",
                                         "The language setting {code} is not a language code; English is used",
                                         {{"code", *unknown_language}}));
        code = "en";
    } else if (choice.has_language) {
        code = *language;
    } else if (!choice.no_languages) {
        // (label, code) pairs: the code, never the shown label, names the file.
        const auto available = locale::LocaleManager::get_available_languages();
        code = available.empty() ? "en" : available.front().second;
    } else {
        code = "en";
    }
    try {
        locale::LocaleManager::load_language(code);
    } catch (const std::exception& e) {
        warnings.push_back(tr("log_language_load_failed", {{"code", code}, {"error", e.what()}}));
    }
    if (!choice.no_languages && !locale::LocaleManager::is_installed(code)) {
        warnings.push_back(LocaleManager::tr_or(
            "log_language_file_missing", "The language file {path} cannot be read: texts are shown by their keys",
            {{"path", (lang_dir / (code + ".json")).string()}}));
    }
    return choice;
}

// A settings file that exists but could not be used (`damage` says why) is kept aside, so
// that the user can be told where it is before the set-up asks anew. Logged.
StartupReport keep_damaged_settings(const std::string& damage) {
    std::optional<fs::path> kept;
    std::string move_error;
    try {
        kept = config::ConfigManager::keep_damaged_file();
    } catch (const std::exception& e) {
        move_error = e.what();
    }
    StartupReport notice = settings_damaged(paths::config_file(), damage, kept, move_error);
    applog()->warn("{}", notice.text);
    return notice;
}

}  // namespace

MeshtasticVeskApp::MeshtasticVeskApp(UiHost& ui, AppOptions options) : ui_(ui), options_(std::move(options)) {
    clock_ = options_.timings.clock ? options_.timings.clock : clock::system_clock();
    // The store and the network status have no instance: they read the program's clock
    // through their one process-wide seam, set here before anything reads them.
    database::set_clock(clock_);
    network_status::set_clock(clock_);
    factories_ = options_.services ? *options_.services : default_service_factories();
    https_get_ = options_.https_get ? *options_.https_get : default_https_get();
    scheduler_ =
        std::make_unique<Scheduler>([this](std::function<void()> fn) { return ui_.post(std::move(fn)); }, clock_);
    census_rumor::STORE.set_known_hubs([this](const std::string& id) { return _census_knows_hub(id); });
}

bool MeshtasticVeskApp::_census_knows_hub(const std::string& node_id) {
    const auto dev = device_mgr();
    if (!dev) return false;
    auto& registry = dev->registry();
    if (config::is_hub_role(registry.get_node_role(node_id)) && registry.proto_via_mqtt(node_id) == false) return true;
    return registry.internet_hub_keys().contains(device::HubKey{node_id});
}

MeshtasticVeskApp::~MeshtasticVeskApp() {
    census_rumor::STORE.set_known_hubs(nullptr);
    // The shutdown's threads may outlive its bound (the process then exits without waiting);
    // an object destroyed after all (tests) lets them end first, since they use it.
    if (executor_start_thread_.joinable()) executor_start_thread_.join();
    if (shutdown_thread_.joinable()) shutdown_thread_.join();
    if (bye_thread_.joinable()) bye_thread_.join();
    if (unlease_thread_.joinable()) unlease_thread_.join();
    if (stall_thread_.joinable()) {
        stall_thread_.request_stop();
        stall_thread_.join();
    }
    scheduler_->stop();
    workers_.join_all();
    if (net_) net_->request_stop(1.0);
    // Destroyed in dependency order: the hub request server's listener is an object of the
    // network loop, so the application lets go of the server before the loop goes. When its
    // listener is still open (the loop was stopped before the server was shut down), the
    // loop's pending work holds the last reference and ends it while the loop still exists.
    echo_desk_shared_.store(nullptr);
    echo_desk.reset();
    net_.reset();
    // Nothing of the program reads the store or the network status any more.
    database::set_clock(nullptr);
    network_status::set_clock(nullptr);
}

double MeshtasticVeskApp::mono_now() const { return clock_->now(); }

double MeshtasticVeskApp::wall_now() const { return clock_->wall(); }

void MeshtasticVeskApp::set_device_mgr(std::shared_ptr<device::DeviceManager> device) {
    device_mgr_.store(std::move(device));
}

bool MeshtasticVeskApp::post_to_ui(std::function<void()> fn) { return ui_.post(std::move(fn)); }

std::vector<std::pair<std::string, int>> MeshtasticVeskApp::near_scout_peers() const {
    if (!near_scout || !factories_.near_scout_peers) return {};
    return factories_.near_scout_peers();
}

std::shared_ptr<BrokerLinkView> MeshtasticVeskApp::current_broker() const { return broker_shared_.load(); }

device::DeviceOptions MeshtasticVeskApp::device_callbacks() {
    device::DeviceOptions o;
    o.on_new_protocol_peer = [this](const std::string& id) { _on_new_protocol_peer(id); };
    o.on_new_mail_announced = [this](const std::vector<std::string>& areas) { _on_new_mail_announced(areas); };
    o.carrier_timing = options_.timings.carrier;
    o.clock = clock_;
    return o;
}

std::shared_ptr<device::DeviceManager> MeshtasticVeskApp::make_device(const ordered_json& settings) {
    auto callbacks = device_callbacks();
    if (options_.make_device) return options_.make_device(settings, std::move(callbacks));
    return std::make_shared<device::DeviceManager>(settings, std::move(callbacks));
}

bool MeshtasticVeskApp::_is_area_list_current() { return ui_.current_area_list() != nullptr; }

// ---- start-up -------------------------------------------------------------------------------

void MeshtasticVeskApp::on_mount() {
    assert(ui_.on_ui_thread());
    if (mounted_) return;
    mounted_ = true;
    ui_tid_.store(static_cast<int>(stacks::current_tid()));
    // The default executor of the UI loop. Its threads start from a thread of their own:
    // nothing runs on them before the first screen, which need not wait for 64 thread starts.
    // They start now, beside the rest of the start-up, and not after the first frame: there
    // they would hold up the terminal that has to show that frame.
    executor_start_thread_ = std::thread([] { start_default_executor(); });
    keep_radio_rests();
    std::optional<StartupReport> failure;
    try {
        failure = _start_up();
    } catch (const std::exception& e) {
        failure = unexpected_startup_failure(e.what());
    }
    if (failure) _fail_startup(std::move(*failure));
}

void MeshtasticVeskApp::_fail_startup(StartupReport report) {
    applog()->error("{}", report.title + ": " + report.text);
    startup_failure_ = report;
    ui_.show_startup_failure(*startup_failure_);
}

std::optional<StartupReport> MeshtasticVeskApp::_start_up() {
    // Everything that can stop the start-up is said in the user's language, so the settings
    // and the language come first: neither writes anything. Lines for the log wait until the
    // log is set up.
    std::vector<std::string> warnings;
    // 1. Settings and theme.
    auto checked = config::ConfigManager::load_config_checked();
    const ordered_json settings = std::move(checked.settings);
    const auto theme = config::get_string(settings, config::settings::THEME.key);
    ui_.set_theme(theme && *theme == THEME_DARK ? THEME_DARK : THEME_LIGHT);
    // 2. Language. A base directory without its language folder cannot show any text: that
    //    ends the start-up, in the built-in English. It is said once the log is set up, so
    //    that the log has it too.
    const LanguageChoice language = choose_language(settings, warnings);
    // 3. One program per base directory. Before the log is set up: setting it up moves the
    //    previous log away, which must never be the log of a program still running.
    if (options_.lock_base_dir) {
        auto lock = lock_base_dir(paths::base_dir());
        if (auto* refused = std::get_if<StartupReport>(&lock)) return std::move(*refused);
        base_lock_ = std::move(std::get<std::unique_ptr<paths::BaseDirLock>>(lock));
    }
    // 4. Logging, with what the steps above had to say.
    if (options_.init_logging) logging::setup_logging();
    for (const auto& w : warnings) applog()->warn("{}", w);
    if (language.no_languages) return language.no_languages;
    // 5. The base directory takes writes (the disk has room).
    if (auto refused = check_base_dir_writable(paths::base_dir())) return refused;
    // 6. A settings file that exists but could not be used is kept aside now.
    std::optional<StartupReport> settings_notice;
    if (checked.damage) settings_notice = keep_damaged_settings(*checked.damage);
    // 7. The message store, opened for reading and writing, with governance applied by the
    //    store from now on.
    if (auto refused = open_store(database::db_file())) return refused;
    stewardry::install_store_rules();
    // 8. The network service.
    net_ = std::make_unique<NetworkService>(*this, options_.network);
    // 9. Timers and watchers.
    const auto& t = options_.timings;
    scheduler_->set_interval(t.heartbeat_interval, [this] { _hub_status_tick(); });
    scheduler_->set_interval(t.heartbeat_interval, [this] { _client_hello_tick(); });
    scheduler_->set_interval(t.heartbeat_interval, [this] { _census_tick(); });
    _last_pulse_monotonic.store(mono_now());
    scheduler_->set_interval(t.pulse_interval, [this] { _event_loop_pulse(); });
    scheduler_->set_interval(t.ui_tick_interval, [this] { _ui_tick(); });
    if (options_.start_stall_watchdog) {
        stall_thread_ = std::jthread([this](std::stop_token stop) {
            set_thread_name("tvesk-stall-watchdog");
            _stall_watchdog_loop(stop);
        });
    }
    if (options_.arm_hang_log) _arm_hang_log();
    scheduler_->set_interval(t.watchdog_interval, [this] { _radio_watchdog_tick(); });
    scheduler_->set_interval(t.watchdog_interval, [this] { _net_watchdog_tick(); });
    // 10. Without screens the set-up cannot be done: the start-up ends here, saying why (after
    // the damaged settings file that undid it, when that is the cause).
    const bool terms = config::get(settings, config::settings::TERMS_ACCEPTED);
    if (!ui_.has_screens() && (!language.has_language || !terms)) {
        return headless_setup_missing(
            settings_notice ? std::optional<std::string>(settings_notice->title + ": " + settings_notice->text)
                            : std::nullopt);
    }
    // 11. The placeholder demo device.
    ordered_json placeholder = settings.is_object() ? settings : ordered_json::object();
    placeholder[config::settings::MOCK_MODE.key] = true;
    placeholder[config::settings::MOCK_ROLE.key] = config::settings::MOCK_ROLE.fallback;
    set_device_mgr(make_device(placeholder));
    // 12. The first screen, after the notice of a damaged settings file.
    if (!language.has_language) {
        if (settings_notice) {
            ui_.show_startup_notice(*settings_notice, [this] { ui_.show_first_screen(FirstScreen::SetupWizard); });
        } else {
            ui_.show_first_screen(FirstScreen::SetupWizard);
        }
        return std::nullopt;
    }
    ui_.show_first_screen(terms ? FirstScreen::AreaList : FirstScreen::Terms);
    _start_startup_connect(settings);
    return std::nullopt;
}

void MeshtasticVeskApp::_start_startup_connect(ordered_json settings) {
    _startup_connecting = true;
    _startup_connect_started_monotonic = mono_now();
    _startup_connect_last_progress_notify = 0.0;
    ui_.notify(tr("msg_wizard_connecting"), "Meshtastic", Severity::Information, 40.0);
    workers_.run("startup-connect", false, [this, settings](std::stop_token) {
        auto device = make_device(settings);
        const bool forced = config::get(settings, config::settings::MOCK_MODE);
        if (device->is_mock() && device->mock_reason() && !forced) {
            clock_->sleep_for(options_.timings.startup_retry_delay);
            try {
                device->reconnect();
            } catch (const std::exception& e) {
                applog()->warn("{}", tr("log_startup_reconnect_failed", {{"error", e.what()}}));
            }
        }
        if (!ui_.post([this, device, settings] { _on_startup_connect_done(device, settings); })) {
            applog()->debug("{}", tr("log_startup_connect_after_ui"));
        }
    });
}

void MeshtasticVeskApp::_on_startup_connect_done(std::shared_ptr<device::DeviceManager> device,
                                                 const ordered_json& settings) {
    assert(ui_.on_ui_thread());
    ui_.clear_notifications();
    set_device_mgr(device);
    _startup_connecting = false;
    _startup_connect_started_monotonic.reset();
    _start_all_services();
    try {
        _announce_root_node_if_needed(device);
    } catch (const std::exception& e) {
        applog()->error("{}", logging::with_trace(tr("log_root_node_announce_failed", {{"error", e.what()}}),
                                                  std::current_exception()));
    }
    const bool forced = config::get(settings, config::settings::MOCK_MODE);
    if (device->is_mock() && device->mock_reason() && !forced) {
        // A board the settings name is named with the reason (the device log has its WARNING);
        // without one, the search found none.
        const auto named = device::BoardLink::named_board(device->config());
        std::optional<std::string> deployment_problem;
        try {
            (void)frame_forge::deployment();
        } catch (const std::exception& e) {
            deployment_problem = e.what();
        }
        if (deployment_problem) {
            ui_.notify(tr("notify_deployment_unusable", {{"problem", *deployment_problem}}), "tk-vesk",
                       Severity::Warning, 30.0);
        } else if (named && device->connect_error()) {
            ui_.notify(tr("notify_board_unreachable", {{"board", *named}, {"error", *device->connect_error()}}),
                       "Meshtastic", Severity::Warning, 30.0);
        } else {
            ui_.notify(tr("notify_mock_active"), "Meshtastic", Severity::Warning, 15.0);
        }
    }
    _tell_relay_problem();
    if (auto* list = ui_.current_area_list()) list->update_footer();
    if (auto code = uninstalled_language(settings)) {
        ui_.notify(LocaleManager::tr_or("notify_language_fallback", "Language {code} is not installed: English is used",
                                        {{"code", *code}}),
                   "tk-vesk", Severity::Warning, 30.0);
    }
    ui_.notify(tr("msg_startup_polling"), "Meshtastic", Severity::Information, 15.0);
    if (auto* list = ui_.current_area_list()) list->trigger_mail_poll();
}

// ---- theme ----------------------------------------------------------------------------------

void MeshtasticVeskApp::toggle_theme() {
    assert(ui_.on_ui_thread());
    const std::string next = ui_.theme() == THEME_LIGHT ? THEME_DARK : THEME_LIGHT;
    ui_.set_theme(next);
    config::ConfigManager::update([&](ordered_json& cfg) { cfg[config::settings::THEME.key] = next; });
}

// ---- run, shutdown, restart -----------------------------------------------------------------

void MeshtasticVeskApp::_force_restart_process() {
    _restart_requested.store(true);
    ui_.exit();
}

int MeshtasticVeskApp::run() {
    ui_.run(*this);
    shutdown();
    if (startup_failure_) return STARTUP_FAILED_EXIT_CODE;
    if (!_restart_requested.load()) return 0;
    try {
        if (options_.reexec) {
            options_.reexec(options_.argv);
        } else {
            reexec_self(options_.argv);
        }
    } catch (...) {
        // A failed re-execution ends in the launcher's restart code.
    }
    return RESTART_REQUESTED_EXIT_CODE;
}

void MeshtasticVeskApp::shutdown() {
    _shutting_down.store(true);
    scheduler_->stop();
    const double deadline = mono_now() + options_.timings.shutdown_wait;
    // The gateway mapping goes with the program, so that the router forwards nothing to a port
    // no one serves. Removing it needs only the network, so it runs beside the device shutdown,
    // and a gateway that does not answer holds up neither that nor the exit.
    std::shared_ptr<vesk::clock::Event> unleased;
    if (auto lease = std::exchange(gateway_leaser, nullptr)) {
        unleased = std::make_shared<vesk::clock::Event>();
        // Kept, not detached, and waited for only by the destructor: the shutdown waits for
        // the event within its bound.
        if (unlease_thread_.joinable()) unlease_thread_.join();
        unlease_thread_ = std::thread([lease, unleased] {
            set_thread_name("tvesk-unlease");
            try {
                lease->stop();
            } catch (const std::exception& e) {
                applog()->warn("{}", tr("log_service_stop_failed", {{"error", e.what()}}));
            }
            unleased->set();
        });
    }
    if (device_mgr()) {
        auto done = std::make_shared<vesk::clock::Event>();
        // Kept, not detached: the thread uses this object, which waits for it before it goes.
        shutdown_thread_ = std::thread([this, done] {
            set_thread_name("tvesk-shutdown");
            try {
                _device_shutdown();
            } catch (const std::exception& e) {
                applog()->warn("{}", tr("log_device_shutdown_failed", {{"error", e.what()}}));
            }
            done->set();
        });
        if (done->wait_for(options_.timings.shutdown_wait)) {
            applog()->info("{}", tr("log_device_close_done"));
        } else {
            applog()->warn("{}", tr("log_device_close_timeout"));
        }
    }
    if (unleased) {
        const double left = deadline - mono_now();
        if (!unleased->wait_for(std::max(0.0, left))) applog()->warn("{}", tr("log_gateway_lease_stop_timeout"));
    }
    logging::flush_logging();
}

void MeshtasticVeskApp::_device_shutdown() {
    const auto& t = options_.timings;
    if (net_) net_->request_stop(t.net_stop_wait);
    {
        auto done = std::make_shared<vesk::clock::Event>();
        if (bye_thread_.joinable()) bye_thread_.join();
        bye_thread_ = std::thread([this, done] {
            set_thread_name("tvesk-bye");
            _send_client_bye_frame();
            done->set();
        });
        done->wait_for(t.bye_wait);
    }
    if (auto broker = broker_shared_.load()) {
        try {
            broker->stop();
        } catch (const std::exception& e) {
            applog()->warn("{}", tr("log_broker_span_stop_failed", {{"error", e.what()}}));
        }
    }
    if (auto dev = device_mgr()) {
        // The close worker of the device link takes the radio send lock itself, within its own
        // bound, so the board is never closed under a fragment being handed over. The lock is
        // re-entrant per thread: were it held here, the worker could never get it and would
        // wait out its whole bound before closing without it.
        try {
            dev->close();
        } catch (const std::exception& e) {
            applog()->warn("{}", tr("log_board_close_failed", {{"error", e.what()}}));
        }
    }
}

void reexec_self(const std::vector<std::string>& argv) {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return;
    path[n] = '\0';
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    if (copy.empty()) copy.push_back(path);
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(path, args.data());
}

}  // namespace vesk::shell
