/*
 * Keeps a port mapping alive on a UPnP gateway: a background thread finds the gateway, asks it
 * over SOAP to map the port, pauses, and asks again until it is told to stop. The leaser and its
 * thread share one State, whose mutex settles whether stop() or an attempt still under way deletes
 * the mapping. start() works once per leaser. Destroying the leaser joins the thread, but if that
 * thread was in its pause the mapping stays on the gateway unless stop() was called.
 */
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/locale_manager.h"
#include "core/logging.h"
#include "gateway_lease/gateway_lease.h"
#include "gateway_lease/http_client.h"

namespace vesk::gateway_lease {

namespace {

constexpr std::string_view SOAP_ENVELOPE_NS = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view SOAP_ENCODING_NS = "http://schemas.xmlsoap.org/soap/encoding/";

// Errors of the logger or the translation are swallowed. run() logs from a catch block on its own
// thread, where an escaping exception would end the process.
void log_at(spdlog::level::level_enum level, std::string_view key,
            const std::map<std::string, std::string>& vars = {}) {
    try {
        vesk::logging::get_logger("gateway_lease")->log(level, vesk::locale::LocaleManager::tr(key, vars));
    } catch (...) {}
}

}  // namespace

// The parts go in unescaped: body_fields is markup already, action must be a valid element name,
// and service_type must be valid inside a quoted attribute.
std::string build_soap_envelope(std::string_view action, std::string_view service_type, std::string_view body_fields) {
    std::string out;
    out += "<?xml version=\"1.0\"?>";
    out += "<s:Envelope xmlns:s=\"";
    out += SOAP_ENVELOPE_NS;
    out += "\" s:encodingStyle=\"";
    out += SOAP_ENCODING_NS;
    out += "\">";
    out += "<s:Body><u:";
    out += action;
    out += " xmlns:u=\"";
    out += service_type;
    out += "\">";
    out += body_fields;
    out += "</u:";
    out += action;
    out += ">";
    out += "</s:Body></s:Envelope>";
    return out;
}

void _soap_request(const std::string& control_url, std::string_view service_type, std::string_view action,
                   std::string_view body_fields, double timeout) {
    const std::string body = build_soap_envelope(action, service_type, body_fields);
    // The SOAPAction header has to name the same service type and action as the envelope, joined
    // by "#" and enclosed in quotes.
    std::vector<std::string> headers = {
        "Content-Type: text/xml; charset=\"utf-8\"",
        "SOAPAction: \"" + std::string(service_type) + "#" + std::string(action) + "\"",
    };
    const auto answer = detail::http_request(control_url, &body, headers, timeout, MAX_DESCRIPTION_BYTES);
    // http_request() leaves the status to its caller. A 500 whose fault holds 718 becomes
    // "AddPortMapping answered HTTP 500 (UPnP error 718)" with 718 attached to the exception,
    // where try_map() can test it; without a readable code none is attached.
    if (answer.status < 200 || answer.status > 299) {
        const int code = detail::soap_fault_code(answer.body);
        std::string what = std::string(action) + " answered HTTP " + std::to_string(answer.status);
        if (code >= 0) what += " (UPnP error " + std::to_string(code) + ")";
        throw GatewayError(what, code >= 0 ? std::optional<int>(code) : std::nullopt);
    }
}

// UPnP fixes the order of an action's arguments, so keep the elements in this order. The empty
// NewRemoteHost admits every remote host, and a lease_duration of 0 asks for a mapping without
// expiry. The text values are inserted unescaped.
std::string add_port_mapping_fields(int external_port, int internal_port, std::string_view internal_ip,
                                    std::string_view protocol, std::string_view description, long lease_duration) {
    std::string f;
    f += "<NewRemoteHost></NewRemoteHost>";
    f += "<NewExternalPort>" + std::to_string(external_port) + "</NewExternalPort>";
    f += "<NewProtocol>" + std::string(protocol) + "</NewProtocol>";
    f += "<NewInternalPort>" + std::to_string(internal_port) + "</NewInternalPort>";
    f += "<NewInternalClient>" + std::string(internal_ip) + "</NewInternalClient>";
    f += "<NewEnabled>1</NewEnabled>";
    f += "<NewPortMappingDescription>" + std::string(description) + "</NewPortMappingDescription>";
    f += "<NewLeaseDuration>" + std::to_string(lease_duration) + "</NewLeaseDuration>";
    return f;
}

void add_port_mapping(const std::string& control_url, std::string_view service_type, int external_port,
                      int internal_port, std::string_view internal_ip, std::string_view protocol,
                      std::string_view description, long lease_duration, double timeout) {
    _soap_request(
        control_url, service_type, "AddPortMapping",
        add_port_mapping_fields(external_port, internal_port, internal_ip, protocol, description, lease_duration),
        timeout);
}

// Remote host, external port and protocol identify a mapping at the gateway, so they must equal
// the values it was added with.
void _delete_port_mapping(const std::string& control_url, std::string_view service_type, int external_port,
                          std::string_view protocol, double timeout) {
    std::string f;
    f += "<NewRemoteHost></NewRemoteHost>";
    f += "<NewExternalPort>" + std::to_string(external_port) + "</NewExternalPort>";
    f += "<NewProtocol>" + std::string(protocol) + "</NewProtocol>";
    _soap_request(control_url, service_type, "DeletePortMapping", f, timeout);
}

// Held through a shared_ptr by the leaser and by the thread's lambda. The ports and options are
// set before the thread exists and not changed afterwards, so they are read without the lock.
struct GatewayLeaser::State {
    int external_port = 0;
    int internal_port = 0;
    LeaseOptions options;
    std::atomic<bool> started{false};
    std::atomic<bool> running{false};

    // Guards stop_flag writes together with `mapped`, so that stop() and an
    // attempt that finishes at the same time agree on who deletes the mapping.
    mutable std::mutex mutex;
    std::atomic<bool> stop_flag{false};
    // The last mapping a gateway accepted. Neither a later failed attempt nor a removal resets it.
    std::optional<Mapping> mapped;
    // What stop() took to delete, once it ran.
    std::optional<Mapping> taken_by_stop;
    // The wait between attempts, under `mutex`; ends at once on a stop request.
    std::condition_variable_any wake;

    void run(std::stop_token stop);
    void try_map();
    void remove(const Mapping& m);
};

// A failed delete is logged and dropped, so stop() also returns normally when the gateway has gone
// away.
void GatewayLeaser::State::remove(const Mapping& m) {
    try {
        _delete_port_mapping(m.control_url, m.service_type, external_port, DEFAULT_PROTOCOL, options.soap_timeout);
    } catch (const std::exception& e) {
        log_at(spdlog::level::debug, "log_upnp_cleanup_failed", {{"error", e.what()}});
    }
}

// One whole attempt. Discovery is repeated each time, so a gateway that has changed its address is
// found again on the next round. No gateway is a normal return; failures leave as exceptions for
// run() to log.
void GatewayLeaser::State::try_map() {
    const auto service = discover_igd(options.discovery_timeout, options.discovery);
    if (!service) {
        log_at(spdlog::level::debug, "log_upnp_gateway_not_found");
        return;
    }
    // The gateway must forward to the address this host uses towards it, which matters on a host
    // with several interfaces.
    const std::string local_ip = _local_ip_towards(url_host(service->control_url));
    try {
        add_port_mapping(service->control_url, service->service_type, external_port, internal_port, local_ip,
                         DEFAULT_PROTOCOL, DEFAULT_DESCRIPTION, options.lease_duration, options.soap_timeout);
    } catch (const GatewayError& e) {
        // Some gateways take only mappings without expiry; without one the hub
        // would not be reachable at all, and stop() still removes it.
        if (e.upnp_error() != UPNP_ONLY_PERMANENT_LEASES || options.lease_duration == 0) throw;
        // Reached just for a finite lease: with a duration of 0 the retry would repeat the refused
        // request. An error of the retry itself goes on to run().
        log_at(spdlog::level::debug, "log_upnp_permanent_lease_only");
        add_port_mapping(service->control_url, service->service_type, external_port, internal_port, local_ip,
                         DEFAULT_PROTOCOL, DEFAULT_DESCRIPTION, 0, options.soap_timeout);
    }
    Mapping fresh{service->control_url, service->service_type, local_ip};
    bool stopping = false;
    std::optional<Mapping> taken;
    {
        // Storing the mapping and reading the stop state take one lock. Either stop() locks later
        // and finds `mapped` set, or it locked earlier and `stopping` is true here.
        std::lock_guard lock(mutex);
        mapped = fresh;
        stopping = stop_flag;
        taken = taken_by_stop;
    }
    log_at(spdlog::level::info, "log_upnp_map_succeeded",
           {{"external_port", std::to_string(external_port)}, {"local_ip", local_ip}});
    // stop() ran while this attempt was under way and could not see the fresh
    // mapping, unless it was the same one it deleted.
    if (stopping && taken != fresh) remove(fresh);
}

void GatewayLeaser::State::run(std::stop_token stop) {
    pthread_setname_np(pthread_self(), "gateway-lease");
    // The pause is a whole number of wait steps: an interval of 1.0 with a step of 0.3 gives 3
    // steps, 0.9 s. The 1e-9 saves exact multiples from rounding, as 0.3 / 0.1 comes out just
    // below 3 and would lose a step.
    const auto steps = static_cast<long long>(std::floor(options.reapply_interval / options.wait_step + 1e-9));
    const auto pause = std::chrono::duration<double>(static_cast<double>(steps) * options.wait_step);
    while (!stop_flag && !stop.stop_requested()) {
        try {
            try_map();
        } catch (const std::exception& e) {
            log_at(spdlog::level::debug, "log_upnp_map_failed", {{"error", e.what()}});
        }
        std::unique_lock lock(mutex);
        // The predicate is tested under the lock before sleeping, so a stop() that came during
        // try_map() is not missed and its notify_all() not needed.
        wake.wait_for(lock, stop, pause, [&] { return stop_flag.load(); });
    }
    running = false;
}

GatewayLeaser::GatewayLeaser(int external_port, std::optional<int> internal_port, LeaseOptions options)
    : state_(std::make_shared<State>()) {
    state_->external_port = external_port;
    // No internal port and port 0 both mean the external one: (8080, none) and (8080, 0) map to
    // 8080, (8080, 80) maps to 80.
    state_->internal_port = internal_port && *internal_port != 0 ? *internal_port : external_port;
    state_->options = std::move(options);
}

GatewayLeaser::~GatewayLeaser() {
    {
        std::lock_guard lock(state_->mutex);
        // An attempt still under way sees this flag and removes the mapping it makes, unless
        // stop() already took the same one.
        state_->stop_flag = true;
    }
    // The thread ends after the attempt under way, if any (each of its network steps is
    // bounded by its time-out), and at once from its wait.
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

void GatewayLeaser::start() {
    // `started` is not reset, so a second call does nothing, even after stop().
    if (state_->started.exchange(true)) return;
    // Set before the thread exists; set afterwards, it could overwrite the false that run() stores
    // on leaving.
    state_->running = true;
    thread_ = std::jthread([state = state_](std::stop_token stop) { state->run(stop); });
}

// Does not join: an attempt may still be running on return and then cleans up after itself. The
// delete runs on the calling thread and outside the lock, since a slow gateway would otherwise
// block mapped() and try_map() for the length of the request.
void GatewayLeaser::stop() {
    std::optional<Mapping> m;
    {
        std::lock_guard lock(state_->mutex);
        state_->stop_flag = true;
        m = state_->mapped;
        state_->taken_by_stop = m;
    }
    state_->wake.notify_all();
    if (m) state_->remove(*m);
}

std::optional<Mapping> GatewayLeaser::mapped() const {
    std::lock_guard lock(state_->mutex);
    return state_->mapped;
}

int GatewayLeaser::external_port() const { return state_->external_port; }
int GatewayLeaser::internal_port() const { return state_->internal_port; }
bool GatewayLeaser::running() const { return state_->running; }

}  // namespace vesk::gateway_lease
