// Construction, the connect sequence with its bounded open, the demo device, close and
// reconnect. The connecting thread is the constructor's or reconnect's caller; the open and
// the close each run on a thread of their own so that a hanging board or driver can never
// hold the caller longer than the bounds.

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>

#include "core/config.h"
#include "core/internet_probe.h"
#include "core/locale_manager.h"
#include "core/logging.h"
#include "core/settings_rules.h"
#include "app/device/device_manager.h"
#include "meshtastic/config.pb.h"
#include "meshtastic/channel.pb.h"
#include "platform/bus/bus.h"
#include "platform/bus/topics.h"
#include "platform/meshlink/board_client.h"
#include "platform/meshlink/log.h"

namespace vesk::device {

const std::set<std::string> ALL_MESHTASTIC_ROLES = {
    "TAK",         "CLIENT",      "ROUTER",      "SENSOR",        "TRACKER",       "REPEATER",      "CLIENT_BASE",
    "CLIENT_MUTE", "ROUTER_LATE", "TAK_TRACKER", "CLIENT_HIDDEN", "ROUTER_CLIENT", "LOST_AND_FOUND"};
const std::set<std::string> HUB_ROLES(config::HUB_ROLES.begin(), config::HUB_ROLES.end());
const std::set<std::string> CLIENT_ROLES = {"CLIENT", "CLIENT_MUTE", "CLIENT_HIDDEN"};
const std::set<std::string> PARTICIPANT_ROLES = [] {
    std::set<std::string> s = HUB_ROLES;
    s.insert(CLIENT_ROLES.begin(), CLIENT_ROLES.end());
    return s;
}();
const std::set<std::string> TECHNICAL_ROLES = {"TAK", "SENSOR", "TRACKER", "REPEATER", "TAK_TRACKER", "LOST_AND_FOUND"};

namespace {

using locale::LocaleManager;

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("device"); }

// Checked when the library is loaded: every Meshtastic role is a participant or a technical role.
const bool roles_checked = [] {
    std::set<std::string> all = PARTICIPANT_ROLES;
    for (const auto& r : TECHNICAL_ROLES) {
        if (!all.insert(r).second) std::abort();
    }
    if (all != ALL_MESHTASTIC_ROLES || HUB_ROLES.contains("REPEATER")) std::abort();
    return true;
}();

// The board client's diagnostics go to the logger "meshlink" of the process's log, from the
// first board link on. Its warnings (a board message that could not be handled, a failing
// answer callback) can follow what arrives on the air: counted past a few lines.
void route_board_client_log() {
    static std::once_flag once;
    std::call_once(once, [] {
        meshlink::set_log_sink([](meshlink::LogLevel level, std::string_view message) {
            auto logger = logging::get_logger("meshlink");
            const locale::Vars vars{{"message", std::string(message)}};
            switch (level) {
                case meshlink::LogLevel::debug:
                    if (logger->should_log(spdlog::level::debug))
                        logger->debug(LocaleManager::tr("log_board_client_line", vars));
                    break;
                case meshlink::LogLevel::info:
                    logger->info(LocaleManager::tr("log_board_client_line", vars));
                    break;
                case meshlink::LogLevel::warning:
                    logging::log_repeated(logger, spdlog::level::warn, "log_board_client_warning", vars);
                    break;
                case meshlink::LogLevel::error:
                    logging::log_repeated(logger, spdlog::level::err, "log_board_client_error", vars);
                    break;
            }
        });
    });
}

std::string str_setting(const ordered_json& cfg, const char* key, const std::string& fallback) {
    return config::get_string(cfg, key).value_or(fallback);
}

bool bool_setting(const ordered_json& cfg, const char* key, bool fallback) {
    return config::get_bool(cfg, key).value_or(fallback);
}

std::string whole_seconds(double s) { return std::to_string(static_cast<long long>(std::llround(s))); }

void set_thread_name(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

DeviceManager::DeviceManager(ordered_json cfg, DeviceOptions options)
    : config(std::move(cfg)), options_(std::move(options)) {
    (void)roles_checked;
    route_board_client_log();
    if (!config.is_object()) config = ordered_json::object();
    clock_ = options_.clock ? options_.clock : clock::system_clock();
    _last_radio_activity_monotonic.store(std::numeric_limits<double>::quiet_NaN());
    role_ = str_setting(config, "mock_role", "CLIENT");
    guard_ = std::make_shared<HandlerGuard>();
    guard_->self = this;
    _connect();
}

DeviceManager::~DeviceManager() {
    close();
    {
        std::lock_guard lock(guard_->mu);
        guard_->self = nullptr;
    }
    _unsubscribe_bus();
}

std::string DeviceManager::role() const {
    std::lock_guard lock(ident_mu_);
    return role_;
}

std::optional<std::string> DeviceManager::board_region() const {
    std::lock_guard lock(ident_mu_);
    return board_region_;
}

std::string DeviceManager::node_id() const {
    std::lock_guard lock(ident_mu_);
    return node_id_;
}

InterfacePtr DeviceManager::interface() const {
    std::lock_guard lock(ident_mu_);
    return interface_;
}

std::optional<std::string> DeviceManager::mock_reason() const {
    std::lock_guard lock(ident_mu_);
    return mock_reason_;
}

void DeviceManager::_set_interface(InterfacePtr link) {
    InterfacePtr old;
    {
        std::lock_guard lock(ident_mu_);
        old = std::exchange(interface_, std::move(link));
    }
    // `old` (if any) is released here, outside the lock.
}

double DeviceManager::wall_now() const { return clock_->wall(); }

double DeviceManager::mono_now() const { return clock_->now(); }

bool DeviceManager::_check_internet(const ordered_json& cfg, double timeout) {
    return internet_probe::internet_reachable(cfg, timeout);
}

void DeviceManager::_setup_mock(const std::string& reason) {
    _set_interface(nullptr);
    is_mock = true;
    const std::string mock_role = str_setting(config, "mock_role", "CLIENT");
    {
        std::lock_guard lock(ident_mu_);
        role_ = mock_role;
        node_id_ = str_setting(config, "device", "0xDEV_NODE");
        mock_reason_ = reason;
    }
    has_internet = bool_setting(config, "mock_has_internet", true);
    log()->info(LocaleManager::tr("log_mock_activated", {{"reason", reason}, {"role", mock_role}}));
}

InterfacePtr DeviceManager::_open_interface(const ordered_json& config,
                                            const std::function<InterfacePtr(const ordered_json&)>& opener) {
    if (opener) return opener(config);
    const std::string type = str_setting(config, "connection_type", "serial");
    meshlink::ClientOptions co;
    // The board sends its whole node table before it is ready: wait at least CONNECT_TIMEOUT.
    co.config_timeout =
        std::max(co.config_timeout, std::chrono::milliseconds(static_cast<long long>(CONNECT_TIMEOUT * 1000)));
    if (type == "ble") {
        log()->info(LocaleManager::tr("log_searching_ble"));
        return meshlink::BoardClient::open_ble(str_setting(config, "ble_address", ""));
    }
    if (type == "tcp") {
        const std::string host_text = str_setting(config, "tcp_host", "");
        std::string host = host_text;
        int port = meshlink::kDefaultTcpPort;
        if (const auto colon = host_text.find(':'); colon != std::string::npos) {
            host = host_text.substr(0, colon);
            const std::string port_text = host_text.substr(colon + 1);
            std::size_t used = 0;
            port = std::stoi(port_text, &used);  // std::invalid_argument for letters
            if (used != port_text.size() || port < 0 || port > 65535) {
                throw std::invalid_argument("invalid port: " + port_text);
            }
        }
        log()->info(LocaleManager::tr("log_searching_tcp", {{"host", host_text}}));
        return meshlink::BoardClient::open_tcp(host, static_cast<std::uint16_t>(port), co);
    }
    log()->info(LocaleManager::tr("log_searching_usb"));
    std::optional<std::string> port;
    if (auto p = config::get_string(config, "serial_port"); p && !p->empty()) port = *p;
    return meshlink::BoardClient::open_serial(port, co);
}

InterfacePtr DeviceManager::_open_interface_bounded() {
    struct Slots {
        std::mutex mu;
        InterfacePtr link;
        // The failure's text: the open thread's exception object never crosses threads.
        std::optional<std::string> error;
        bool done = false;
        bool abandoned = false;
    };
    auto slots = std::make_shared<Slots>();
    // The open runs on its own thread; `open` holds copies of what it needs, so it may
    // outlive this call (and the manager) when the board hangs.
    auto open = [cfg = config, opener = options_.opener]() { return _open_interface(cfg, opener); };
    std::thread([slots, open, clock = clock_] {
        set_thread_name("device-open");
        InterfacePtr link;
        std::optional<std::string> error;
        try {
            link = open();
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "?";
        }
        std::unique_lock lock(slots->mu);
        if (slots->abandoned) {
            lock.unlock();
            if (link) {
                try {
                    link->close();
                } catch (...) {}
            }
            return;
        }
        slots->link = std::move(link);
        slots->error = error;
        slots->done = true;
        lock.unlock();
        clock->notify();
    }).detach();
    const double timeout = options_.open_timeout;
    clock_->wait_for(timeout, 0.05, [&] {
        std::lock_guard lock(slots->mu);
        return slots->done;
    });
    std::unique_lock lock(slots->mu);
    if (slots->done) {
        if (slots->error) throw std::runtime_error(*slots->error);
        if (!slots->link) throw std::runtime_error("no board link");
        return slots->link;
    }
    slots->abandoned = true;
    log()->warn(LocaleManager::tr("log_device_open_bounded_timeout", {{"timeout", whole_seconds(timeout)}}));
    throw std::runtime_error("открытие платы не завершилось за " + whole_seconds(timeout) + "с");
}

void DeviceManager::_connect() {
    if (bool_setting(config, "mock_mode", false)) {
        _setup_mock(LocaleManager::tr("log_mock_forced"));
        return;
    }
    InterfacePtr opened;
    try {
        // The open runs unguarded by the caller's time: it is bounded itself. A link that
        // arrives too late is closed by the open thread.
        opened = _open_interface_bounded();
        _set_interface(opened);
        interface_generation += 1;
        auto& local = opened->localNode();
        const auto cfg = local.localConfig();
        const auto role_value = cfg.device().role();
        const auto& role_name = meshtastic::Config_DeviceConfig_Role_Name(role_value);
        if (role_name.empty()) throw std::runtime_error("unknown device role " + std::to_string(role_value));
        std::optional<std::string> region;
        try {
            const auto& r = meshtastic::Config_LoRaConfig_RegionCode_Name(cfg.lora().region());
            if (!r.empty() && r != "UNSET") region = r;
        } catch (...) {}
        std::string short_name;
        if (const auto me = opened->getMyNodeInfo(); me && me->is_object()) {
            const auto u = me->find("user");
            if (u != me->end() && u->is_object()) {
                const auto s = u->find("shortName");
                if (s != u->end() && s->is_string()) short_name = s->get<std::string>();
            }
        }
        const std::string own_id = air_carrier::node_label(local.nodeNum());
        {
            std::lock_guard lock(_nodes_lock);
            own_short_name_ = short_name;
        }
        {
            std::lock_guard lock(ident_mu_);
            role_ = role_name;
            node_id_ = own_id;
            board_region_ = region;
        }
        has_internet = options_.internet_probe ? options_.internet_probe() : _check_internet(config);
        is_mock = false;
        {
            std::lock_guard lock(ident_mu_);
            mock_reason_.reset();
        }
        log()->info(LocaleManager::tr(
            "log_device_found",
            {{"role", role_name}, {"node_id", own_id}, {"internet", has_internet ? "true" : "false"}}));
        log()->debug(
            LocaleManager::tr("log_device_nodedb_size", {{"count", std::to_string(opened->nodesByNum().size())}}));
        _ensure_vesk_mesh_channel(local);
        _start_node_discovery();
        _persist_real_result();
    } catch (const std::exception& e) {
        if (opened) close();
        _setup_mock(LocaleManager::tr("log_device_not_found", {{"error", e.what()}}));
    } catch (...) {
        if (opened) close();
        _setup_mock(LocaleManager::tr("log_device_not_found", {{"error", "?"}}));
    }
}

void DeviceManager::_persist_real_result() {
    // Patched into a fresh read of the file under the settings lock: a key another writer
    // saved since this map was loaded is kept.
    const std::string id = node_id();
    const std::string own_role = role();
    const bool internet = has_internet;
    const auto region = board_region();
    std::optional<std::string> country;
    auto patch = [&](ordered_json& cfg) {
        cfg["mock_mode"] = false;
        cfg["device"] = id;
        cfg["mock_role"] = own_role;
        cfg["mock_has_internet"] = internet;
        country.reset();
        if (!config::configured_country(cfg) && region) {
            if (auto c = config::country_from_board_region(*region)) {
                cfg[config::COUNTRY_KEY] = *c;
                country = c;
            }
        }
    };
    config::ConfigManager::update(patch);
    config["mock_mode"] = false;
    config["device"] = id;
    config["mock_role"] = own_role;
    config["mock_has_internet"] = internet;
    if (country && !config::configured_country(config)) config[config::COUNTRY_KEY] = *country;
}

void DeviceManager::_unsubscribe_bus() {
    auto& bus = bus::Bus::global();
    std::lock_guard lock(_nodes_lock);
    if (node_sub_ != 0) bus.unsubscribe(vesk::bus::topics::kNodeUpdated, node_sub_);
    if (receive_sub_ != 0) bus.unsubscribe(vesk::bus::topics::kReceive, receive_sub_);
    if (established_sub_ != 0) bus.unsubscribe(vesk::bus::topics::kConnectionEstablished, established_sub_);
    node_sub_ = 0;
    receive_sub_ = 0;
    established_sub_ = 0;
}

void DeviceManager::close() {
    std::shared_ptr<air_carrier::AirCarrier> listener;
    {
        std::lock_guard lock(_nodes_lock);
        listener = std::move(_hub_status_radio);
        _hub_status_radio.reset();
    }
    if (listener) listener->unsubscribe();
    {
        std::lock_guard beacon(beacon_lock_);
        _beacon_radio.reset();
    }
    InterfacePtr link;
    {
        std::lock_guard lock(ident_mu_);
        link = std::exchange(interface_, nullptr);
    }
    if (link) {
        interface_generation += 1;
        struct Done {
            std::mutex mu;
            bool done = false;
        };
        auto done = std::make_shared<Done>();
        const auto clock = clock_;
        const double lock_wait = options_.send_lock_wait_timeout;
        const auto subs = std::make_pair(node_sub_, receive_sub_);
        const auto established = established_sub_;
        {
            std::lock_guard lock(_nodes_lock);
            node_sub_ = 0;
            receive_sub_ = 0;
            established_sub_ = 0;
        }
        std::thread([link, done, lock_wait, subs, established, clock] {
            set_thread_name("device-close");
            _close_interface(link, lock_wait, clock);
            // Only now: the link's reader may have been delivering to these until its close ended.
            auto& bus = bus::Bus::global();
            try {
                if (subs.first != 0) bus.unsubscribe(vesk::bus::topics::kNodeUpdated, subs.first);
                if (subs.second != 0) bus.unsubscribe(vesk::bus::topics::kReceive, subs.second);
                if (established != 0) bus.unsubscribe(vesk::bus::topics::kConnectionEstablished, established);
            } catch (...) {}
            {
                std::lock_guard lock(done->mu);
                done->done = true;
            }
            clock->notify();
        }).detach();
        const bool closed = clock->wait_for(options_.close_timeout, 0.05, [&] {
            std::lock_guard lock(done->mu);
            return done->done;
        });
        if (!closed) {
            log()->warn(LocaleManager::tr("log_device_close_bounded_timeout",
                                          {{"timeout", whole_seconds(options_.close_timeout)}}));
        }
    } else {
        _unsubscribe_bus();
    }
    _last_radio_activity_monotonic.store(std::numeric_limits<double>::quiet_NaN());
}

void DeviceManager::_close_interface(const InterfacePtr& link, double lock_wait,
                                     const std::shared_ptr<clock::Clock>& clock) {
    // Polled: the send lock has no way to wake a waiter of another clock.
    const bool locked = clock->wait_for(lock_wait, 0.01, [] { return air_carrier::_send_lock.try_lock(); });
    if (!locked) {
        log()->warn(LocaleManager::tr("log_device_send_lock_wait_timeout", {{"timeout", whole_seconds(lock_wait)}}));
    }
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    std::thread([cancelled, link, clock] {
        if (clock->wait_for(BLE_CLOSE_GRACE, 0.05, [&] { return cancelled->load(); })) return;
        _force_ble_disconnect(link, clock);
    }).detach();
    try {
        link->close();
    } catch (const std::exception& e) {
        log()->warn(LocaleManager::tr("log_device_close_failed", {{"error", e.what()}}));
    } catch (...) {
        log()->warn(LocaleManager::tr("log_device_close_failed", {{"error", "?"}}));
    }
    cancelled->store(true);
    clock->notify();
    if (locked) air_carrier::_send_lock.release();
}

void DeviceManager::_force_ble_disconnect(const InterfacePtr& link, const std::shared_ptr<clock::Clock>& clock) {
    const auto client = std::dynamic_pointer_cast<meshlink::BoardClient>(link);
    if (!client || client->kind() != meshlink::LinkKind::ble) return;
    log()->warn(LocaleManager::tr("log_device_ble_force_disconnect", {{"timeout", whole_seconds(BLE_CLOSE_GRACE)}}));
    struct Outcome {
        std::mutex mu;
        bool finished = false;
        std::optional<std::string> error;
    };
    auto outcome = std::make_shared<Outcome>();
    std::thread([client, outcome, clock] {
        std::optional<std::string> error;
        try {
            client->drop_link();
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "?";
        }
        {
            std::lock_guard lock(outcome->mu);
            outcome->finished = true;
            outcome->error = error;
        }
        clock->notify();
    }).detach();
    const bool finished = clock->wait_for(BLE_FORCE_DISCONNECT_TIMEOUT, 0.05, [&] {
        std::lock_guard lock(outcome->mu);
        return outcome->finished;
    });
    std::lock_guard lock(outcome->mu);
    if (!finished) {
        log()->warn(LocaleManager::tr("log_device_ble_force_disconnect_failed", {{"error", "timeout"}}));
    } else if (outcome->error) {
        log()->warn(LocaleManager::tr("log_device_ble_force_disconnect_failed", {{"error", *outcome->error}}));
    }
}

bool DeviceManager::reconnect() {
    close();
    {
        std::lock_guard lock(_nodes_lock);
        _active_nodes.clear();
        _known_node_ids.clear();
        _proto_transport_seen.clear();
        _said_bye.clear();
        _internet_peers.clear();
        _internet_route_confirmed_at.reset();
    }
    log()->info(LocaleManager::tr("log_rescanning"));
    config["mock_mode"] = false;
    config["device"] = "0xb53e3355";
    config["mock_role"] = "CLIENT";
    config["mock_has_internet"] = true;
    _connect();
    return !is_mock;
}

}  // namespace vesk::device
