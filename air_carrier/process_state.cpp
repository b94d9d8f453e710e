// The carrier's process-wide state (process_state.h) and the functions of air_carrier.h that
// read or replace a piece of it: locks, wait constants, cool-down map, transport-id counters,
// MQTT-leg flag. Lock order and ownership: see air_carrier.h.
#include <array>
#include <chrono>
#include <mutex>

#include <sodium.h>

#include "air_carrier/air_carrier.h"
#include "air_carrier/process_state.h"
#include "store/crypto_utils.h"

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

}  // namespace detail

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

std::shared_ptr<frame_forge::TransportIdCounter> unforeseeable_transport_counter() {
    // Everything on the channel, and everything a gateway uplinks to a broker, shows a
    // sender's transport ids: the next one must not follow from them, nor from what the
    // process issued before a restart. A fresh random key and a random start per counter;
    // the order is a keyed permutation of each run of 65,536 counts (a balanced Feistel
    // network of four rounds on the two bytes, keyed with SipHash of the run's number), so
    // the field keeps its width and an id comes back only after 65,535 others.
    vesk::crypto::ensure_sodium();
    std::array<std::uint8_t, crypto_shorthash_KEYBYTES> key{};
    randombytes_buf(key.data(), key.size());
    const std::uint32_t start = randombytes_random();
    return std::make_shared<frame_forge::TransportIdCounter>(start, [key](std::uint32_t count) {
        const std::uint32_t run = count >> 16;
        auto left = static_cast<std::uint8_t>(count >> 8);
        auto right = static_cast<std::uint8_t>(count);
        for (std::uint8_t round = 0; round < 4; ++round) {
            const std::array<std::uint8_t, 6> in{static_cast<std::uint8_t>(run >> 24), static_cast<std::uint8_t>(run >> 16),
                                                 static_cast<std::uint8_t>(run >> 8),  static_cast<std::uint8_t>(run),
                                                 round,                                right};
            std::array<std::uint8_t, crypto_shorthash_BYTES> out{};
            crypto_shorthash(out.data(), in.data(), in.size(), key.data());
            const auto mixed = static_cast<std::uint8_t>(left ^ out[0]);
            left = right;
            right = mixed;
        }
        return static_cast<std::uint16_t>(left << 8 | right);
    });
}

std::shared_ptr<frame_forge::TransportIdCounter> shared_transport_counter(const InterfacePtr& iface) {
    if (!iface) return unforeseeable_transport_counter();
    auto key = board_key(iface);
    auto& s = process_state();
    std::lock_guard lock(s.transport_ids_lock);
    if (auto* v = s.transport_ids.find(key)) return *v;
    auto counter = unforeseeable_transport_counter();
    s.transport_ids.put(key, counter);
    return counter;
}

}  // namespace detail

// ---- MQTT leg ------------------------------------------------------------------------------

void set_mqtt_leg_connected(bool connected) { detail::process_state().mqtt_leg_connected.store(connected); }
bool mqtt_leg_connected() { return detail::process_state().mqtt_leg_connected.load(); }

}  // namespace vesk::air_carrier
