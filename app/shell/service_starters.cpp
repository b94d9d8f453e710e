// The six service starters, the services' default factories and the providers handed to them.
#include <exception>
#include <utility>

#include <filesystem>
#include <fstream>

#include "air_carrier/air_carrier.h"
#include "core/config.h"
#include "core/file_util.h"
#include "core/paths.h"
#include "core/settings_rules.h"
#include "app/shell/app.h"
#include "app/shell/app_log.h"
#include "broker_span/broker_span.h"
#include "courier_line/relay_registration.h"
#include "courier_line/relay_watcher.h"
#include "echo_desk/air_radio.h"
#include "echo_desk/echo_desk.h"
#include "frame_forge/constants.h"
#include "frame_forge/deployment.h"
#include "gateway_lease/gateway_lease.h"
#include "near_scout/near_scout.h"

namespace vesk::shell {

namespace {

// Goes by the role of the board link, whereas the broker starter asks the device manager's own
// is_hub(). Callers test the device manager for null first, since the board is reached through it.
bool hub_role(const device::BoardLink& board) { return device::HUB_ROLES.count(board.role()) > 0; }

// A service as the starters hold it: start and stop of the wrapped object.
template <class T>
class Wrapped final : public ServiceHandle {
public:
    explicit Wrapped(std::shared_ptr<T> inner) : inner_(std::move(inner)) {}
    // The inner start() gives no result that is passed on, so true means only that it returned. A
    // failure reaches the caller as an exception, which start_service catches and logs.
    bool start() override {
        inner_->start();
        return true;
    }
    void stop() override { inner_->stop(); }
    std::shared_ptr<T> inner_;
};

// Local discovery's peers are read by the network service while the UI thread may replace the
// instance, so the factories share the current one under a lock.
struct NearScoutSlot {
    // Guards `current` alone. It is held just long enough to swap or read the pointer, so a slow
    // peer lookup does not hold up the UI thread when it installs a new instance.
    std::mutex mu;
    // Weak, so the slot does not keep a scout alive after its service was released. From then on
    // lock() gives null and the peer list comes out empty.
    std::weak_ptr<near_scout::NearScout> current;
};

// Differs from Wrapped in that start() hands on the inner result: on false the broker starter
// drops the object and never publishes it. It also carries the two broker calls that a plain
// ServiceHandle lacks.
class BrokerWrapped final : public BrokerHandle {
public:
    explicit BrokerWrapped(std::shared_ptr<broker_span::BrokerSpan> inner) : inner_(std::move(inner)) {}
    bool start() override { return inner_->start(); }
    void stop() override { inner_->stop(); }
    bool is_connected() const override { return inner_->is_connected(); }
    void set_vesk_priority(bool on) override { inner_->set_vesk_priority(on); }
    std::shared_ptr<broker_span::BrokerSpan> inner_;
};

}  // namespace

// Each factory only builds its object; starting it is left to the starters below. The callbacks
// hold the app by reference, so the app must outlive the services and their threads.
ServiceFactories default_service_factories() {
    ServiceFactories f;
    f.echo_desk = [](MeshtasticVeskApp& app, device::DeviceManager& dev) {
        auto bound = app.device_mgr();
        echo_desk::EchoDeskOptions o;
        o.node_role_lookup = [bound](const std::string& id) { return bound->get_node_role(id); };
        o.on_message_stored = [&app](const std::string& area) { app._on_message_pushed(area); };
        o.via_lookup = [bound](const echo_desk::PeerAddress& a) {
            return bound->get_internet_peer_via(ordered_json::array({a.first, a.second}));
        };
        // A confirmed peer is either a node id or an address. An id is passed on as a JSON string,
        // an address as a two-element array, the same form that via_lookup uses for its query.
        o.on_peer_confirmed = [&app](const echo_desk::ConfirmedPeer& peer, const std::string& via) {
            if (const auto* id = std::get_if<std::string>(&peer)) {
                app._on_internet_peer_confirmed(ordered_json(*id), via);
            } else {
                const auto& a = std::get<echo_desk::PeerAddress>(peer);
                app._on_internet_peer_confirmed(ordered_json::array({a.first, a.second}), via);
            }
        };
        o.on_peer_pulling = [bound](const std::string& id) { bound->note_peer_pulling(id); };
        o.proto_via_mqtt = [bound](const std::string& id) { return bound->proto_via_mqtt(id); };
        o.node_info_provider = [&app] { return app._node_info_for_peers(); };
        // Each requester's share of answer air is per window of the radio road's time.
        // A run on a time-scaled clock scales the air time alike: the budget's window, its
        // seconds of air, the estimate of an answer's air and the requester's wait.
        if (app.timings().clock) o.clock = app.timings().clock;
        // Read after the clock may have been replaced, so the scale belongs to the clock in use;
        // without a replacement the options must already bring a clock, as it is dereferenced
        // here. Window and air are scaled together to keep the share the same: at scale 0.5, a
        // window of 60 with 6 of air becomes 30 with 3, still a tenth.
        const double scale = o.clock->time_scale();
        o.radio_share.window *= scale;
        o.radio_share.air_per_window *= scale;
        o.radio_air_scale = scale;
        o.radio_answer_deadline *= scale;
        // The own node id is read from the device link current at each request.
        o.node_id_provider = [&app, fallback = dev.node_id()] {
            // `fallback` was read when the desk was made and answers only while the app has no
            // device manager.
            auto d = app.device_mgr();
            return d ? d->node_id() : fallback;
        };
        return std::make_shared<echo_desk::EchoDesk>(dev.node_id(), std::move(o));
    };
    f.broker_span = [](MeshtasticVeskApp& app, device::DeviceManager& dev) -> std::shared_ptr<BrokerHandle> {
        return std::make_shared<BrokerWrapped>(
            std::make_shared<broker_span::BrokerSpan>(dev.interface(), [&app] { app._on_mqtt_state_change(); }));
    };
    f.relay_registration = [](MeshtasticVeskApp& app, device::DeviceManager& dev) {
        // Fetched once and held by the callbacks, so this registration stays with the device
        // manager it was made for. The starter makes a new registration at each call, which then
        // picks up the current one.
        auto bound = app.device_mgr();
        auto reg = std::make_shared<courier_line::RelayRegistration>(
            frame_forge::RELAY_HOST(), frame_forge::RELAY_PORT, frame_forge::RELAY_TOKEN(), dev.node_id(),
            frame_forge::AREAFIX_TCP_PORT, [bound] { return bound->get_known_vesk_node_ids(); },
            [&app] { return app._relay_meta_snapshot(); }, [bound] { bound->note_relay_route_alive(); });
        return std::make_shared<Wrapped<courier_line::RelayRegistration>>(reg);
    };
    f.relay_watcher = [](MeshtasticVeskApp& app, device::DeviceManager& dev) {
        auto w = std::make_shared<courier_line::RelayWatcher>(
            frame_forge::RELAY_HOST(), frame_forge::RELAY_PORT, frame_forge::RELAY_TOKEN(), dev.node_id(),
            [&app](const std::vector<std::string>& areas) { app._on_new_mail_announced(areas); });
        return std::make_shared<Wrapped<courier_line::RelayWatcher>>(w);
    };
    // Shared by the two lambdas below: near_scout writes it and near_scout_peers reads it. It
    // lives as long as either factory, or a copy of one, does.
    auto slot = std::make_shared<NearScoutSlot>();
    f.near_scout = [slot](MeshtasticVeskApp&, device::DeviceManager& dev) {
        // Built before the lock is taken, so readers wait for the pointer assignment only, not for
        // the construction.
        auto scout = std::make_shared<near_scout::NearScout>(dev.node_id(), frame_forge::AREAFIX_TCP_PORT);
        {
            std::lock_guard lock(slot->mu);
            slot->current = scout;
        }
        return std::make_shared<Wrapped<near_scout::NearScout>>(scout);
    };
    f.near_scout_peers = [slot] {
        std::shared_ptr<near_scout::NearScout> scout;
        {
            std::lock_guard lock(slot->mu);
            // The strong reference keeps the scout alive through get_peers() below, even when the
            // UI thread replaces or releases it meanwhile.
            scout = slot->current.lock();
        }
        std::vector<std::pair<std::string, int>> out;
        // No scout was made yet, or the last one is gone: callers get an empty list, not an error.
        if (!scout) return out;
        for (const auto& p : scout->get_peers()) out.emplace_back(p.first, p.second);
        return out;
    };
    f.gateway_leaser = [](MeshtasticVeskApp&, device::DeviceManager&) {
        return std::make_shared<Wrapped<gateway_lease::GatewayLeaser>>(
            std::make_shared<gateway_lease::GatewayLeaser>(frame_forge::AREAFIX_TCP_PORT));
    };
    return f;
}

// ---- starters (UI thread) -------------------------------------------------------------------

void MeshtasticVeskApp::_maybe_start_echo_desk() {
    auto dev = device_mgr();
    if (!dev || !hub_role(dev->board())) return;
    // The desk is made once and kept. Later calls skip this block and reach only the radio start
    // at the end, which is how the radio comes back after _stop_device_services stopped it.
    if (!echo_desk) {
        echo_desk = factories_.echo_desk(*this, *dev);
        if (!echo_desk) return;
        // The published copy for readers off the UI thread, such as served_hub_port() on the
        // network loop. The plain member stays with the UI thread.
        echo_desk_shared_.store(echo_desk);
        // Without a network loop there is no TCP listener, but the desk still exists and can serve
        // the radio.
        if (net_) {
            // The server object stays for the process, so its listener is never bound twice.
            auto server = echo_desk;
            // The desk comes in as a parameter, not a capture: parameters are copied into the
            // coroutine frame and live until it ends, while captures would die with the `run`
            // closure at the end of this block, with the coroutine still suspended.
            auto run = [](std::shared_ptr<echo_desk::EchoDesk> s) -> asio::awaitable<void> {
                try {
                    co_await s->serve_forever();
                } catch (const std::system_error& e) {
                    // An aborted operation means the loop is cancelling the task, so it is passed
                    // on and not logged as a failure. Other errors are logged and end the
                    // coroutine; nothing here starts the listener again.
                    if (e.code() == asio::error::operation_aborted) throw;
                    applog()->error("{}", logging::with_trace(tr("log_areafix_tcp_stopped", {{"error", e.what()}}),
                                                              std::current_exception()));
                } catch (const std::exception& e) {
                    applog()->error("{}", logging::with_trace(tr("log_areafix_tcp_stopped", {{"error", e.what()}}),
                                                              std::current_exception()));
                }
            };
            (void)net_->aio_submit(run(server));
            // The listener closes before the loop ends, so it never outlives the loop.
            net_->add_stop_hook([server] { server->shutdown(); });
        }
    }
    // Runs at every call, also when the desk already existed. A mock device or one without an
    // interface gets no radio, though its listener is running.
    if (!dev->is_mock() && dev->interface())
        echo_desk::start_radio_on(*echo_desk, dev->interface(), 200, dev->carrier_timing(), dev->clock());
}

namespace {

// Lets go of a stopped service on a worker: its destructor waits for the service's own threads,
// which may be inside a network exchange that only its time-outs end, and the UI thread does
// not wait for that. The application waits for its workers before it goes.
void release_on_worker(Workers& workers, std::shared_ptr<ServiceHandle> service) {
    if (!service) return;
    // Not exclusive, so releases may overlap and none asks an earlier one to stop. The lambda is
    // mutable because reset() changes its captured pointer. The destructor runs on the worker only
    // if this is the last reference, so callers clear their own pointers, and any published copy,
    // beforehand.
    workers.run("service-release", false, [service = std::move(service)](std::stop_token) mutable { service.reset(); });
}

}  // namespace

// Works as a restart: the old broker is stopped and let go first, whether or not the conditions
// then allow a new one. A call after the device changed or went away therefore also ends the old
// connection.
void MeshtasticVeskApp::_maybe_start_broker_span() {
    if (broker_span) {
        try {
            broker_span->stop();
        } catch (const std::exception& e) {
            applog()->warn("{}", tr("log_broker_span_stop_failed", {{"error", e.what()}}));
        }
        // Cleared before the release, since the published copy would otherwise hold a reference
        // and keep the destructor from running on the worker.
        broker_shared_.store(nullptr);
        release_on_worker(workers_, std::exchange(broker_span, nullptr));
    }
    auto dev = device_mgr();
    if (!dev || !dev->is_hub() || dev->is_mock() || !dev->interface()) return;
    auto made = factories_.broker_span(*this, *dev);
    // A broker that reports false is dropped here, and both the member and the published pointer
    // stay null.
    if (!made || !made->start()) return;
    broker_span = made;
    // Published only after a successful start, so readers on other threads never find a broker
    // that has not started.
    broker_shared_.store(made);
}

namespace {

// Takes the slot by reference and leaves it null, so a second call or a first start does nothing.
// An exception from stop() is logged and the release still goes ahead.
void stop_service(Workers& workers, std::shared_ptr<ServiceHandle>& service) {
    if (!service) return;
    try {
        service->stop();
    } catch (const std::exception& e) {
        applog()->warn("{}", tr("log_service_stop_failed", {{"error", e.what()}}));
    }
    release_on_worker(workers, std::exchange(service, nullptr));
}

void start_service(std::shared_ptr<ServiceHandle>& slot, std::shared_ptr<ServiceHandle> made) {
    // Stored before start() is tried. If start() throws, the service stays in the slot, and the
    // next stop_service stops and releases it like one that runs. A factory that returned null
    // leaves the slot empty.
    slot = std::move(made);
    if (!slot) return;
    try {
        slot->start();
    } catch (const std::exception& e) {
        applog()->warn("{}", tr("log_service_start_failed", {{"error", e.what()}}));
    }
}

// Whether the deployment's relay values are usable; a failing read of the deployment counts as
// not (the services would fail on it at their first use).
bool relay_road_usable() {
    try {
        return frame_forge::relay_usable();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

void MeshtasticVeskApp::_maybe_start_relay_registration() {
    // Stopping comes before the checks, so a call after the setting was switched off, or after the
    // role changed, ends the running service and starts none. The other starters built on
    // stop_service follow the same pattern.
    stop_service(workers_, relay_registration);
    auto dev = device_mgr();
    const auto cfg = config::ConfigManager::load_config();
    if (!dev || !hub_role(dev->board()) || !config::get(cfg, config::settings::INTERNET_SYNC_ENABLED)) return;
    if (!relay_road_usable()) return;
    start_service(relay_registration, factories_.relay_registration(*this, *dev));
}

void MeshtasticVeskApp::_maybe_start_relay_watcher() {
    // The member is an optional around the pointer. It has to hold a value, even a null pointer,
    // before it is dereferenced on the next line.
    if (!relay_watcher) relay_watcher.emplace();
    stop_service(workers_, *relay_watcher);
    auto dev = device_mgr();
    const auto cfg = config::ConfigManager::load_config();
    // Unlike the registration, the watcher needs no hub role, but it does need a real device with
    // a known node id.
    if (!dev || dev->is_mock() || dev->node_id().empty()) return;
    if (!config::get(cfg, config::settings::INTERNET_SYNC_ENABLED) ||
        !config::get(cfg, config::settings::INTERNET_DIRECT_RELAY_ENABLED))
        return;
    if (!relay_road_usable()) return;
    start_service(*relay_watcher, factories_.relay_watcher(*this, *dev));
}

void MeshtasticVeskApp::_maybe_start_near_scout() {
    stop_service(workers_, near_scout);
    auto dev = device_mgr();
    const auto cfg = config::ConfigManager::load_config();
    // Neither a hub role nor a real board is asked for: any device manager will do once both
    // settings are on.
    if (!dev || !config::get(cfg, config::settings::INTERNET_SYNC_ENABLED) ||
        !config::get(cfg, config::settings::NEAR_SCOUT_ENABLED))
        return;
    start_service(near_scout, factories_.near_scout(*this, *dev));
}

void MeshtasticVeskApp::_maybe_start_gateway_lease() {
    stop_service(workers_, gateway_leaser);
    auto dev = device_mgr();
    const auto cfg = config::ConfigManager::load_config();
    if (!dev || !hub_role(dev->board()) || !config::get(cfg, config::settings::INTERNET_SYNC_ENABLED) ||
        !config::get(cfg, config::settings::GATEWAY_LEASE_ENABLED))
        return;
    start_service(gateway_leaser, factories_.gateway_leaser(*this, *dev));
}

namespace {

// The rest the board last named, kept across a restart: {"until": seconds since the epoch}.
std::filesystem::path radio_rest_file() { return paths::base_dir() / "radio_rest.json"; }

}  // namespace

void keep_radio_rests() {
    air_carrier::set_rest_listener([](double wall_until) {
        try {
            // Written atomically, so a crash midway leaves the old file or the new one, not half a
            // line. For 1700000000 the file holds {"until":1700000000.0} and a newline, 23 bytes.
            // A failed write is only logged, because the listener is called from the carrier's
            // work and must not upset it.
            core_detail::write_file_atomic(radio_rest_file(), ordered_json{{"until", wall_until}}.dump() + "\n");
        } catch (const std::exception& e) {
            applog()->debug("{}", tr("log_radio_rest_not_kept", {{"error", e.what()}}));
        }
    });
}

void resume_radio_rest(const air_carrier::InterfacePtr& board, const air_carrier::Timing& timing,
                       const std::shared_ptr<clock::Clock>& clock) {
    if (!board) return;
    std::string text;
    try {
        std::ifstream in(radio_rest_file());
        // A missing file is the normal case when no rest was ever kept, so it is not logged.
        if (!in) return;
        text.resize(256);  // the file is one short line: anything longer is no rest of ours
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        // Cuts the buffer to what was read. With the 23-byte file the read hits the end early,
        // gcount() is 23 and the padding goes, as the zero bytes left behind would make the parse
        // fail.
        text.resize(static_cast<std::size_t>(in.gcount()));
        const auto doc = ordered_json::parse(text);
        // Anything but an object with a numeric "until" is passed over silently. Text that is not
        // JSON throws in the parse above and ends in the debug log.
        const auto it = doc.is_object() ? doc.find("until") : doc.end();
        if (it == doc.end() || !it->is_number()) return;
        air_carrier::resume_duty_cycle_rest(board, it->get<double>(), clock, timing);
        // Asks the carrier instead of repeating the file's value, so the line is logged only when
        // a rest is really in force.
        if (const auto until = air_carrier::radio_resting_until())
            applog()->info("{}", tr("log_radio_rest_resumed", {{"until", ordered_json(*until).dump()}}));
    } catch (const std::exception& e) {
        applog()->debug("{}", tr("log_radio_rest_not_read", {{"error", e.what()}}));
    }
}

void MeshtasticVeskApp::_start_all_services() {
    // A rest the board started before a restart holds on: the board still counts its hour.
    if (auto dev = device_mgr(); device::real_board(dev))
        resume_radio_rest(dev->interface(), options_.timings.carrier, dev->clock());
    // Must follow the resumed rest above, because this call may start the radio, which has to know
    // the rest before it sends.
    _maybe_start_echo_desk();
    _maybe_start_broker_span();
    _maybe_start_relay_registration();
    _maybe_start_relay_watcher();
    _maybe_start_near_scout();
    _maybe_start_gateway_lease();
}

// Ends what hangs on the device link. The desk object and its listener stay and only its radio
// stops; the gateway leaser is not touched here, and its own starter replaces it.
void MeshtasticVeskApp::_stop_device_services() {
    if (auto broker = std::exchange(broker_span, nullptr)) {
        broker_shared_.store(nullptr);
        // stop_service takes a reference to a shared_ptr<ServiceHandle>, to which a pointer to
        // BrokerHandle cannot bind, hence the move into a base pointer. Moving leaves no second
        // reference that would delay the destructor.
        std::shared_ptr<ServiceHandle> handle = std::move(broker);
        stop_service(workers_, handle);
    }
    if (echo_desk) {
        try {
            echo_desk->stop_radio();
        } catch (const std::exception& e) {
            applog()->warn("{}", tr("log_device_service_stop_failed", {{"error", e.what()}}));
        }
    }
    stop_service(workers_, relay_registration);
    if (relay_watcher) stop_service(workers_, *relay_watcher);
    stop_service(workers_, near_scout);
}

// ---- providers (service threads) ------------------------------------------------------------

ordered_json MeshtasticVeskApp::_node_info_for_peers() {
    auto dev = device_mgr();
    ordered_json info = ordered_json::object();
    // Without a device the object is empty. Otherwise id, role and name are all present, and the
    // name is an empty string when the device cannot give one.
    if (!dev) return info;
    std::string name;
    try {
        const auto self = dev->get_self_node_info();
        if (self.is_object() && self.contains("short_name") && self["short_name"].is_string())
            name = self["short_name"].get<std::string>();
    } catch (const std::exception&) {
        name.clear();
    }
    info["id"] = dev->node_id();
    info["role"] = dev->role();
    info["name"] = name;
    return info;
}

ordered_json MeshtasticVeskApp::_relay_meta_snapshot() {
    auto dev = device_mgr();
    // Loaded anew at each snapshot, so changed settings show up without restarting the
    // registration.
    const auto cfg = config::ConfigManager::load_config();
    std::size_t known = 0;
    if (dev) {
        try {
            known = dev->get_known_vesk_node_ids().size();
        } catch (const std::exception&) {
            known = 0;
        }
    }
    ordered_json meta = ordered_json::object();
    meta["region"] = dev && dev->board_region() ? ordered_json(*dev->board_region()) : ordered_json(nullptr);
    const auto country = config::configured_country(cfg);
    meta["country"] = country ? ordered_json(*country) : ordered_json(nullptr);
    meta["fw"] = config::configured_firmware(cfg);
    // One more than the known nodes: 4 known give 5, and with no device or a failed lookup the
    // value is 1, never 0.
    meta["served"] = known + 1;
    const auto versions = _own_version_payload();
    meta["cv"] = versions["client_version"];
    meta["pv"] = versions["protocol_version"];
    return meta;
}

int MeshtasticVeskApp::served_hub_port() const {
    // On the network loop, the listener's own executor: its state is read where it changes.
    auto desk = echo_desk_shared_.load();
    return desk ? desk->bound_port() : 0;
}

void MeshtasticVeskApp::_on_mqtt_state_change() {
    // Only changes reported from other threads refresh the footer; a call on the UI thread returns
    // at once. The current list is looked up inside the posted task, because it may have changed,
    // or gone, by the time the task runs.
    if (ui_.on_ui_thread()) return;
    ui_.post([this] {
        if (auto* list = ui_.current_area_list()) list->update_footer();
    });
}

}  // namespace vesk::shell
