// The board link: the connect sequence with its bounded open, the demo device, discovery and
// the link's handlers, close and reconnect. The connecting thread is connect()'s or reconnect's
// caller; the open and the close each run on a thread of their own so that a hanging board or
// driver can never hold the caller longer than the bounds.

#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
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
#include "frame_forge/deployment.h"
#include "app/device/board_link.h"
#include "app/device/bounded_run.h"
#include "meshtastic/config.pb.h"
#include "meshtastic/channel.pb.h"
#include "platform/bus/bus.h"
#include "platform/bus/topics.h"
#include "platform/meshlink/board_client.h"
#include "platform/meshlink/log.h"
#include "platform/text/time_text.h"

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

std::string whole_seconds(double s) { return std::to_string(static_cast<long long>(std::llround(s))); }

std::string local_time_text(double unix_seconds) {
    return vesk::text::local_time_text(static_cast<std::time_t>(unix_seconds), "%Y-%m-%d %H:%M:%S");
}

}  // namespace

BoardLink::BoardLink(ordered_json cfg, DeviceOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : clock::system_clock()),
      guard_(std::make_shared<HandlerGuard>()),
      config_(std::move(cfg)) {
    (void)roles_checked;
    route_board_client_log();
    if (!config_.is_object()) config_ = ordered_json::object();
    last_radio_activity_monotonic_.store(std::numeric_limits<double>::quiet_NaN());
    role_ = config::get(config_, config::settings::MOCK_ROLE);
    guard_->self = this;
}

BoardLink::~BoardLink() {
    close();
    {
        std::lock_guard lock(guard_->mu);
        guard_->self = nullptr;
        guard_->listener = nullptr;
    }
    _unsubscribe_bus();
}

void BoardLink::attach_listener(BoardLinkListener* listener) {
    std::lock_guard lock(guard_->mu);
    guard_->listener = listener;
}

void BoardLink::detach_listener() { attach_listener(nullptr); }

ordered_json BoardLink::config() const {
    std::lock_guard lock(ident_mu_);
    return config_;
}

void BoardLink::set_config_value(const std::string& key, ordered_json value) {
    std::lock_guard lock(ident_mu_);
    config_[key] = std::move(value);
}

std::string BoardLink::role() const {
    std::lock_guard lock(ident_mu_);
    return role_;
}

std::optional<std::string> BoardLink::board_region() const {
    std::lock_guard lock(ident_mu_);
    return board_region_;
}

std::string BoardLink::node_id() const {
    std::lock_guard lock(ident_mu_);
    return node_id_;
}

std::string BoardLink::own_short_name() const {
    std::lock_guard lock(ident_mu_);
    return own_short_name_;
}

InterfacePtr BoardLink::interface() const {
    std::lock_guard lock(ident_mu_);
    return interface_;
}

std::optional<std::string> BoardLink::mock_reason() const {
    std::lock_guard lock(ident_mu_);
    return mock_reason_;
}

std::optional<std::string> BoardLink::connect_error() const {
    std::lock_guard lock(ident_mu_);
    return connect_error_;
}

std::optional<std::string> BoardLink::named_board(const ordered_json& cfg) {
    const std::string type = config::get(cfg, config::settings::CONNECTION_TYPE);
    std::string named;
    if (type == "tcp") {
        named = config::get(cfg, config::settings::TCP_HOST);
    } else if (type == "ble") {
        named = config::get(cfg, config::settings::BLE_ADDRESS);
        if (!named.empty()) named = "BLE " + named;
    } else {
        named = config::get(cfg, config::settings::SERIAL_PORT);
    }
    if (named.empty()) return std::nullopt;
    return named;
}

bool BoardLink::is_hub() const { return HUB_ROLES.contains(role()) && has_internet(); }

bool BoardLink::is_base() const {
    const std::string r = role();
    return r == "CLIENT_BASE" || r == "ROUTER_CLIENT";
}

void BoardLink::_set_interface(InterfacePtr link) {
    InterfacePtr old;
    {
        std::lock_guard lock(ident_mu_);
        old = std::exchange(interface_, std::move(link));
    }
    // `old` (if any) is released here, outside the lock.
}

double BoardLink::wall_now() const { return clock_->wall(); }

double BoardLink::mono_now() const { return clock_->now(); }

bool BoardLink::_check_internet(const ordered_json& cfg, double timeout) {
    return internet_probe::internet_reachable(cfg, timeout);
}

void BoardLink::_setup_mock(const std::string& reason) {
    _set_interface(nullptr);
    is_mock_ = true;
    const ordered_json cfg = config();
    const std::string mock_role = config::get(cfg, config::settings::MOCK_ROLE);
    {
        std::lock_guard lock(ident_mu_);
        role_ = mock_role;
        node_id_ = config::get(cfg, config::settings::DEVICE);
        mock_reason_ = reason;
    }
    has_internet_ = config::get(cfg, config::settings::MOCK_HAS_INTERNET);
    log()->info(LocaleManager::tr("log_mock_activated", {{"reason", reason}, {"role", mock_role}}));
}

InterfacePtr BoardLink::_open_interface(const ordered_json& config,
                                        const std::function<InterfacePtr(const ordered_json&)>& opener) {
    if (opener) return opener(config);
    const std::string type = config::get(config, config::settings::CONNECTION_TYPE);
    meshlink::ClientOptions co;
    // The board sends its whole node table before it is ready: wait at least CONNECT_TIMEOUT.
    co.config_timeout =
        std::max(co.config_timeout, std::chrono::milliseconds(static_cast<long long>(CONNECT_TIMEOUT * 1000)));
    if (type == "ble") {
        log()->info(LocaleManager::tr("log_searching_ble"));
        return meshlink::BoardClient::open_ble(config::get(config, config::settings::BLE_ADDRESS));
    }
    if (type == "tcp") {
        const std::string host_text = config::get(config, config::settings::TCP_HOST);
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
    if (auto p = config::get_string(config, config::settings::SERIAL_PORT.key); p && !p->empty()) port = *p;
    return meshlink::BoardClient::open_serial(port, co);
}

InterfacePtr BoardLink::_open_interface_bounded() {
    struct Slots {
        std::mutex mu;
        InterfacePtr link;
        // The failure's text: the open thread's exception object never crosses threads.
        std::optional<std::string> error;
        bool finished = false;
        bool abandoned = false;
    };
    auto slots = std::make_shared<Slots>();
    // The open holds copies of what it needs: it may outlive this call (and the link) when the
    // board hangs, and then closes a link that comes too late itself.
    auto open = [slots, cfg = config(), opener = options_.opener] {
        InterfacePtr link;
        std::optional<std::string> error;
        try {
            link = _open_interface(cfg, opener);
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
        slots->finished = true;
    };
    const double timeout = options_.open_timeout;
    run_bounded("device-open", clock_, timeout, std::move(open));
    std::unique_lock lock(slots->mu);
    // An open that ended just after the bound is still taken: its link would otherwise stay open.
    if (slots->finished) {
        if (slots->error) throw std::runtime_error(*slots->error);
        if (!slots->link) throw std::runtime_error("no board link");
        return slots->link;
    }
    slots->abandoned = true;
    log()->warn(LocaleManager::tr("log_device_open_bounded_timeout", {{"timeout", whole_seconds(timeout)}}));
    throw std::runtime_error("открытие платы не завершилось за " + whole_seconds(timeout) + "с");
}

void BoardLink::connect() {
    const ordered_json cfg = config();
    {
        std::lock_guard lock(ident_mu_);
        connect_error_.reset();
    }
    if (config::get(cfg, config::settings::MOCK_MODE)) {
        _setup_mock(LocaleManager::tr("log_mock_forced"));
        return;
    }
    // Names the board the settings name and why it could not be opened, then runs the demo
    // device because of it.
    auto fall_back = [&](const std::string& error) {
        {
            std::lock_guard lock(ident_mu_);
            connect_error_ = error;
        }
        if (const auto named = named_board(cfg)) {
            log()->warn(LocaleManager::tr("log_board_unreachable", {{"board", *named}, {"error", error}}));
        }
        _setup_mock(LocaleManager::tr("log_device_not_found", {{"error", error}}));
    };
    InterfacePtr opened;
    try {
        // The open runs unguarded by the caller's time: it is bounded itself. A link that
        // arrives too late is closed by the open thread.
        opened = _open_interface_bounded();
        _set_interface(opened);
        interface_generation_ += 1;
        auto& local = opened->localNode();
        const auto board_cfg = local.localConfig();
        const auto role_value = board_cfg.device().role();
        const auto& role_name = meshtastic::Config_DeviceConfig_Role_Name(role_value);
        if (role_name.empty()) throw std::runtime_error("unknown device role " + std::to_string(role_value));
        std::optional<std::string> region;
        try {
            const auto& r = meshtastic::Config_LoRaConfig_RegionCode_Name(board_cfg.lora().region());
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
            std::lock_guard lock(ident_mu_);
            role_ = role_name;
            node_id_ = own_id;
            board_region_ = region;
            own_short_name_ = short_name;
        }
        has_internet_ = options_.internet_probe ? options_.internet_probe() : _check_internet(cfg);
        is_mock_ = false;
        {
            std::lock_guard lock(ident_mu_);
            mock_reason_.reset();
        }
        log()->info(LocaleManager::tr(
            "log_device_found",
            {{"role", role_name}, {"node_id", own_id}, {"internet", has_internet() ? "true" : "false"}}));
        log()->debug(
            LocaleManager::tr("log_device_nodedb_size", {{"count", std::to_string(opened->nodesByNum().size())}}));
        ensure_own_channel(local, opened, clock_, options_.session_key_timeout, options_.channel_verify_timeout);
        _start_node_discovery();
        _persist_real_result();
    } catch (const frame_forge::DeploymentError& e) {
        // Not the board's fault: the program's own channel cannot be made without the value.
        if (opened) close();
        log()->warn(LocaleManager::tr("log_board_deployment_unusable", {{"error", e.what()}}));
        _setup_mock(LocaleManager::tr("log_device_not_found", {{"error", e.what()}}));
    } catch (const std::exception& e) {
        if (opened) close();
        fall_back(e.what());
    } catch (...) {
        if (opened) close();
        fall_back("?");
    }
}

void BoardLink::_persist_real_result() {
    // Patched into a fresh read of the file under the settings lock: a key another writer
    // saved since this map was loaded is kept.
    const std::string id = node_id();
    const std::string own_role = role();
    const bool internet = has_internet();
    const auto region = board_region();
    std::optional<std::string> country;
    auto patch = [&](ordered_json& cfg) {
        cfg[config::settings::MOCK_MODE.key] = false;
        cfg[config::settings::DEVICE.key] = id;
        cfg[config::settings::MOCK_ROLE.key] = own_role;
        cfg[config::settings::MOCK_HAS_INTERNET.key] = internet;
        country.reset();
        if (!config::configured_country(cfg) && region) {
            if (auto c = config::country_from_board_region(*region)) {
                cfg[config::settings::COUNTRY.key] = *c;
                country = c;
            }
        }
    };
    config::ConfigManager::update(patch);
    std::lock_guard lock(ident_mu_);
    config_[config::settings::MOCK_MODE.key] = false;
    config_[config::settings::DEVICE.key] = id;
    config_[config::settings::MOCK_ROLE.key] = own_role;
    config_[config::settings::MOCK_HAS_INTERNET.key] = internet;
    if (country && !config::configured_country(config_)) config_[config::settings::COUNTRY.key] = *country;
}

// ---- discovery ------------------------------------------------------------------------------

void BoardLink::_start_node_discovery() {
    const auto link = interface();
    if (!link) return;
    {
        std::lock_guard alive(guard_->mu);
        if (guard_->listener != nullptr) guard_->listener->on_link_opened();
    }
    double oldest = 0.0;
    double newest = 0.0;
    bool any = false;
    for (const auto& [num, info] : link->nodesByNum()) {
        const auto l = info.find("lastHeard");
        if (l == info.end() || !l->is_number()) continue;
        const double v = l->get<double>();
        if (v == 0.0) continue;
        oldest = any ? std::min(oldest, v) : v;
        newest = any ? std::max(newest, v) : v;
        any = true;
    }
    if (any) {
        log()->info(LocaleManager::tr("log_node_db_clock_check", {{"host_now", local_time_text(wall_now())},
                                                                  {"oldest", local_time_text(oldest)},
                                                                  {"newest", local_time_text(newest)}}));
    }
    auto& bus = bus::Bus::global();
    const auto guard = guard_;
    const auto updated = bus.subscribe(vesk::bus::topics::kNodeUpdated, [guard](const bus::Kwargs& kw) {
        const auto* node = kw.get_if<ordered_json>("node");
        if (node == nullptr) return;
        std::lock_guard alive(guard->mu);
        if (guard->self == nullptr || guard->listener == nullptr) return;
        // The node's id only: its map carries keys and, for the own node, the
        // board's admin session passkey, none of which may reach a log.
        const auto num = node->find("num");
        const std::int64_t n = num != node->end() && num->is_number_integer() ? num->get<std::int64_t>() : -1;
        const std::string label =
            n >= 0 && n <= 0xFFFFFFFFLL ? air_carrier::node_label(static_cast<std::uint32_t>(n)) : "?";
        log()->debug(LocaleManager::tr("log_neighbor_updated", {{"node", label}}));
        guard->listener->on_node_info(*node);
    });
    auto carrier = std::make_shared<air_carrier::AirCarrier>(
        link, air_carrier::CarrierOptions{.clock = clock_, .timing = options_.carrier_timing});
    carrier->subscribe([guard](std::uint32_t sender, const air_carrier::Bytes& frame, bool via_mqtt) {
        std::lock_guard alive(guard->mu);
        if (guard->self == nullptr || guard->listener == nullptr) return;
        try {
            guard->listener->on_protocol_frame(sender, frame, via_mqtt);
        } catch (const std::exception& e) {
            log()->debug(LocaleManager::tr("log_callback_failed", {{"callback", "listener"}, {"error", e.what()}}));
        } catch (...) {}
    });
    {
        std::lock_guard lock(subs_mu_);
        hub_status_radio_ = std::move(carrier);
    }
    last_radio_activity_monotonic_.store(mono_now());
    const auto received = bus.subscribe(vesk::bus::topics::kReceive, [guard](const bus::Kwargs&) {
        std::lock_guard alive(guard->mu);
        if (guard->self == nullptr) return;
        guard->self->last_radio_activity_monotonic_.store(guard->self->mono_now());
    });
    // A board that comes back on the same link (the board client reconnected after the link
    // dropped, or the board restarted) may have lost its settings and with them the own
    // channel; without it every frame would go out on the board's primary channel, where no
    // peer listens. The channel is looked for and made again on a worker of its own: the admin
    // exchange waits for answers that this reader thread delivers.
    const auto established = bus.subscribe(vesk::bus::topics::kConnectionEstablished, [guard](const bus::Kwargs& kw) {
        const auto* from = kw.get_if<InterfacePtr>("interface");
        if (from == nullptr || !*from) return;
        // The link's first start-up exchange is the one the connect itself checked the channel
        // after. Its event may come only now: the reader thread publishes it after waking the
        // connect, which may have subscribed here by then.
        const auto* connection = kw.get_if<std::uint64_t>("connection");
        if (connection != nullptr && *connection <= 1) return;
        std::lock_guard alive(guard->mu);
        if (guard->self == nullptr || guard->self->interface() != *from) return;
        guard->self->_start_channel_worker(*from);
    });
    std::lock_guard lock(subs_mu_);
    node_sub_ = updated;
    receive_sub_ = received;
    established_sub_ = established;
}

void BoardLink::_start_channel_worker(const InterfacePtr& link) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(workers_mu_);
    std::erase_if(channel_workers_, [](const ChannelWorker& w) { return w.done->load(); });
    // Joined by close(), which asks it to stop first: its waits for the board's answers end
    // then, so a link switch or the shutdown never waits out a board's admin exchange.
    channel_workers_.push_back(
        {done, std::jthread([link, clock = clock_, key_timeout = options_.session_key_timeout,
                             verify_timeout = options_.channel_verify_timeout, done](std::stop_token stop) {
             pthread_setname_np(pthread_self(), "device-channel");
             try {
                 ensure_own_channel(link->localNode(), link, clock, key_timeout, verify_timeout, stop);
             } catch (const std::exception& e) {
                 log()->debug(LocaleManager::tr("log_callback_failed", {{"callback", "channel"}, {"error", e.what()}}));
             } catch (...) {}
             done->store(true);
         })});
}

void BoardLink::_join_channel_workers() {
    std::vector<ChannelWorker> workers;
    {
        std::lock_guard lock(workers_mu_);
        workers.swap(channel_workers_);
    }
    for (auto& w : workers) w.thread.request_stop();
    clock_->notify();
    for (auto& w : workers) {
        if (w.thread.joinable()) w.thread.join();
    }
}

void BoardLink::_unsubscribe_bus() {
    auto& bus = bus::Bus::global();
    std::lock_guard lock(subs_mu_);
    if (node_sub_ != 0) bus.unsubscribe(vesk::bus::topics::kNodeUpdated, node_sub_);
    if (receive_sub_ != 0) bus.unsubscribe(vesk::bus::topics::kReceive, receive_sub_);
    if (established_sub_ != 0) bus.unsubscribe(vesk::bus::topics::kConnectionEstablished, established_sub_);
    node_sub_ = 0;
    receive_sub_ = 0;
    established_sub_ = 0;
}

// ---- close ----------------------------------------------------------------------------------

void BoardLink::close() {
    std::shared_ptr<air_carrier::AirCarrier> listener;
    {
        std::lock_guard lock(subs_mu_);
        listener = std::move(hub_status_radio_);
        hub_status_radio_.reset();
    }
    if (listener) listener->unsubscribe();
    {
        std::lock_guard beacon(beacon_lock_);
        beacon_radio_.reset();
    }
    InterfacePtr link;
    {
        std::lock_guard lock(ident_mu_);
        link = std::exchange(interface_, nullptr);
    }
    // Stopped before the link closes, so that their waits for its answers end; a worker that a
    // handler started meanwhile is joined after the close, once the reader delivers no more.
    _join_channel_workers();
    if (link) {
        interface_generation_ += 1;
        std::uint64_t node_sub = 0, receive_sub = 0, established = 0;
        {
            std::lock_guard lock(subs_mu_);
            node_sub = std::exchange(node_sub_, 0);
            receive_sub = std::exchange(receive_sub_, 0);
            established = std::exchange(established_sub_, 0);
        }
        const auto clock = clock_;
        const double lock_wait = options_.send_lock_wait_timeout;
        const bool closed =
            run_bounded("device-close", clock_, options_.close_timeout,
                        [link, lock_wait, node_sub, receive_sub, established, clock] {
                            _close_interface(link, lock_wait, clock);
                            // Only now: the link's reader may have been delivering
                            // to these until its close ended.
                            auto& bus = bus::Bus::global();
                            try {
                                if (node_sub != 0) bus.unsubscribe(vesk::bus::topics::kNodeUpdated, node_sub);
                                if (receive_sub != 0) bus.unsubscribe(vesk::bus::topics::kReceive, receive_sub);
                                if (established != 0)
                                    bus.unsubscribe(vesk::bus::topics::kConnectionEstablished, established);
                            } catch (...) {}
                        });
        if (!closed) {
            log()->warn(LocaleManager::tr("log_device_close_bounded_timeout",
                                          {{"timeout", whole_seconds(options_.close_timeout)}}));
        }
    } else {
        _unsubscribe_bus();
    }
    _join_channel_workers();
    last_radio_activity_monotonic_.store(std::numeric_limits<double>::quiet_NaN());
}

void BoardLink::_close_interface(const InterfacePtr& link, double lock_wait,
                                 const std::shared_ptr<clock::Clock>& clock) {
    // Polled: the send lock has no way to wake a waiter of another clock.
    const bool locked = clock->wait_for(lock_wait, 0.01, [] { return air_carrier::_send_lock.try_lock(); });
    if (!locked) {
        log()->warn(LocaleManager::tr("log_device_send_lock_wait_timeout", {{"timeout", whole_seconds(lock_wait)}}));
    }
    // The grace watch: once the close has taken BLE_CLOSE_GRACE, the BLE link is dropped under
    // it. Stopped and joined when the close returns; the drop it may have begun is bounded.
    std::jthread grace([link, clock](std::stop_token stop) {
        if (clock->wait_for(BLE_CLOSE_GRACE, 0.05, [&] { return stop.stop_requested(); })) return;
        _force_ble_disconnect(link, clock);
    });
    try {
        link->close();
    } catch (const std::exception& e) {
        log()->warn(LocaleManager::tr("log_device_close_failed", {{"error", e.what()}}));
    } catch (...) {
        log()->warn(LocaleManager::tr("log_device_close_failed", {{"error", "?"}}));
    }
    grace.request_stop();
    clock->notify();
    grace.join();
    if (locked) air_carrier::_send_lock.release();
}

void BoardLink::_force_ble_disconnect(const InterfacePtr& link, const std::shared_ptr<clock::Clock>& clock) {
    const auto client = std::dynamic_pointer_cast<meshlink::BoardClient>(link);
    if (!client || client->kind() != meshlink::LinkKind::ble) return;
    log()->warn(LocaleManager::tr("log_device_ble_force_disconnect", {{"timeout", whole_seconds(BLE_CLOSE_GRACE)}}));
    auto error = std::make_shared<std::optional<std::string>>();
    const bool finished = run_bounded("device-ble-drop", clock, BLE_FORCE_DISCONNECT_TIMEOUT, [client, error] {
        try {
            client->drop_link();
        } catch (const std::exception& e) {
            *error = e.what();
        } catch (...) {
            *error = "?";
        }
    });
    if (!finished) {
        log()->warn(LocaleManager::tr("log_device_ble_force_disconnect_failed", {{"error", "timeout"}}));
    } else if (*error) {
        log()->warn(LocaleManager::tr("log_device_ble_force_disconnect_failed", {{"error", **error}}));
    }
}

bool BoardLink::reconnect_board() {
    log()->info(LocaleManager::tr("log_rescanning"));
    {
        std::lock_guard lock(ident_mu_);
        config_[config::settings::MOCK_MODE.key] = false;
        config_[config::settings::DEVICE.key] = "0xb53e3355";
        config_[config::settings::MOCK_ROLE.key] = "CLIENT";
        config_[config::settings::MOCK_HAS_INTERNET.key] = true;
    }
    connect();
    return !is_mock();
}

// ---- radio ----------------------------------------------------------------------------------

std::optional<meshlink::LinkHealth> BoardLink::link_health() const {
    if (is_mock()) return std::nullopt;
    const auto link = interface();
    if (!link) return std::nullopt;
    return link->link_health();
}

std::optional<double> BoardLink::seconds_since_radio_activity() const {
    const double at = last_radio_activity_monotonic_.load();
    if (std::isnan(at)) return std::nullopt;
    return mono_now() - at;
}

std::shared_ptr<air_carrier::AirCarrier> BoardLink::get_beacon_radio() {
    const auto link = interface();
    if (!link) return nullptr;
    std::lock_guard beacon(beacon_lock_);
    const auto gen = interface_generation_.load();
    if (!beacon_radio_ || beacon_generation_ != gen) {
        beacon_radio_ = std::make_shared<air_carrier::AirCarrier>(
            link, air_carrier::CarrierOptions{.clock = clock_, .timing = options_.carrier_timing});
        beacon_generation_ = gen;
    }
    return beacon_radio_;
}

}  // namespace vesk::device
