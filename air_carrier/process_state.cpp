// The carrier's process-wide state (process_state.h) and the functions of air_carrier.h that
// read or replace a piece of it: locks, wait constants, cool-down map, transport-id counters,
// MQTT-leg flag. Lock order and ownership: see air_carrier.h.
#include <chrono>
#include <mutex>

#include "air_carrier/air_carrier.h"
#include "air_carrier/process_state.h"

namespace vesk::air_carrier {

namespace detail {

ProcessState::ProcessState() {
    const auto& process = frame_forge::ReassemblyBudget::process();
    road_budgets[static_cast<std::size_t>(Road::air)] =
        frame_forge::ReassemblyBudget::share(process, AIR_REASSEMBLY_SHARE);
    road_budgets[static_cast<std::size_t>(Road::broker)] =
        frame_forge::ReassemblyBudget::share(process, BROKER_REASSEMBLY_SHARE);
}

namespace {
// A namespace-scope object, so that the references below are bound before any code runs.
ProcessState the_process_state;
}  // namespace

ProcessState& process_state() { return the_process_state; }

void ProcessState::reset() {
    {
        std::lock_guard lock(channel_health_lock);
        channel_health.clear();
    }
    {
        std::lock_guard lock(last_pacing_lock);
        last_logged_pacing.reset();
    }
    mqtt_leg_connected.store(false);
    resting_until_wall.store(0.0);
}

namespace {
thread_local SendContext t_send;
}  // namespace

SendContext& current_send() { return t_send; }

SendScope::SendScope(std::optional<double> deadline, SendReport* report) : saved_(t_send) {
    t_send = SendContext{deadline, report, false};
    if (report != nullptr) *report = SendReport{};
}

SendScope::~SendScope() { t_send = saved_; }

void mark_too_late() {
    if (t_send.too_late) return;
    t_send.too_late = true;
    the_process_state.sends_too_late.fetch_add(1);
    if (t_send.report != nullptr) t_send.report->too_late = true;
}

}  // namespace detail

std::uint64_t sends_too_late() { return detail::the_process_state.sends_too_late.load(); }

SendLock& _send_lock = detail::the_process_state.send_lock;
std::mutex& _receive_dispatch_lock = detail::the_process_state.receive_dispatch_lock;
const SendTimeoutMarker _SEND_TIMEOUT{};

bool SendLock::acquire(double timeout_seconds) {
    if (timeout_seconds <= 0.0) return try_lock();
    return try_lock_for(std::chrono::duration<double>(timeout_seconds));
}

const std::shared_ptr<frame_forge::ReassemblyBudget>& road_reassembly_budget(Road road) {
    return detail::process_state().road_budgets[static_cast<std::size_t>(road)];
}

// ---- weakly keyed maps ---------------------------------------------------------------------

namespace detail {

BoardKey board_key(const InterfacePtr& iface) {
    BoardKey key;
    if (!iface) return key;
    key.id = iface.get();
    key.life = std::weak_ptr<const void>(iface);
    return key;
}

}  // namespace detail

double link_degraded_until(const InterfacePtr& iface) {
    auto key = detail::board_key(iface);
    auto& s = detail::process_state();
    std::lock_guard lock(s.cooldown_lock);
    const double* v = s.cooldown_until.find(key);
    return v == nullptr ? 0.0 : *v;
}

namespace detail {

void set_link_degraded_until(const InterfacePtr& iface, double deadline) {
    auto key = board_key(iface);
    auto& s = process_state();
    std::lock_guard lock(s.cooldown_lock);
    s.cooldown_until.put(key, deadline);
}

std::shared_ptr<frame_forge::TransportIdCounter> shared_transport_counter(const InterfacePtr& iface) {
    if (!iface) return std::make_shared<frame_forge::TransportIdCounter>();
    auto key = board_key(iface);
    auto& s = process_state();
    std::lock_guard lock(s.transport_ids_lock);
    if (auto* v = s.transport_ids.find(key)) return *v;
    auto counter = std::make_shared<frame_forge::TransportIdCounter>();
    s.transport_ids.put(key, counter);
    return counter;
}

}  // namespace detail

// ---- MQTT leg ------------------------------------------------------------------------------

void set_mqtt_leg_connected(bool connected) { detail::process_state().mqtt_leg_connected.store(connected); }
bool mqtt_leg_connected() { return detail::process_state().mqtt_leg_connected.load(); }

}  // namespace vesk::air_carrier
