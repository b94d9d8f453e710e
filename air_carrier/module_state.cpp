// Process-wide state of the radio carrier: locks, wait constants, clock, cool-down map,
// transport-id counters, MQTT-leg flag. Lock order and ownership: see air_carrier.h.
#include <chrono>
#include <mutex>

#include "air_carrier/air_carrier.h"
#include "air_carrier/internal.h"

namespace vesk::air_carrier {

// Keeps the values that carriers in one process share and hands them out through small accessors.
// Each lockable piece has its own mutex, held just for the copy, lookup or update, and no accessor
// here holds two at once. Per-board data goes through board_key(), which makes a weak key, and
// then through a find or put under that map's lock. The MQTT flag is a lone atomic, which
// _resolve_pacing() reads when it chooses a mode.
SendLock _send_lock;
std::mutex _receive_dispatch_lock;
const SendTimeoutMarker _SEND_TIMEOUT{};

bool SendLock::acquire(double timeout_seconds) {
    // Zero or a negative timeout means a single attempt without waiting.
    if (timeout_seconds <= 0.0) return mutex_.try_lock();
    return mutex_.try_lock_for(std::chrono::duration<double>(timeout_seconds));
}

namespace {

std::mutex& timing_mutex() {
    // A function-local static is built on first use, so code running during static initialisation
    // can already call the accessors.
    static std::mutex m;
    return m;
}
Timing& timing_slot() {
    static Timing t;
    return t;
}
std::mutex& clock_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<const MonotonicClock>& clock_slot() {
    static std::shared_ptr<const MonotonicClock> c;
    return c;
}

}  // namespace

Timing timing() {
    std::lock_guard lock(timing_mutex());
    return timing_slot();
}

void set_timing(const Timing& t) {
    std::lock_guard lock(timing_mutex());
    timing_slot() = t;
}

void set_monotonic_clock(MonotonicClock clock) {
    std::shared_ptr<const MonotonicClock> next;
    // An empty function leaves the pointer null, which returns monotonic_now() to the steady
    // clock.
    if (clock) next = std::make_shared<const MonotonicClock>(std::move(clock));
    std::lock_guard lock(clock_mutex());
    clock_slot() = std::move(next);
}

double monotonic_now() {
    std::shared_ptr<const MonotonicClock> c;
    {
        std::lock_guard lock(clock_mutex());
        // The pointer is copied so that the clock runs outside the lock: it may take its time or
        // even replace itself, and the copy keeps it alive until the call ends.
        c = clock_slot();
    }
    if (c) return (*c)();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- weakly keyed maps ---------------------------------------------------------------------

namespace detail {

BoardKey board_key(const InterfacePtr& iface) {
    BoardKey key;
    if (!iface) return key;
    key.id = iface.get();
    // The weak pointer does not prolong the board's life, yet lets the map tell a new board at a
    // reused address from the old one.
    key.life = std::weak_ptr<const void>(iface);
    return key;
}

}  // namespace detail

namespace {

std::mutex _link_degraded_lock;
detail::WeakBoardMap<double> _link_degraded_until;

std::mutex transport_ids_lock;
detail::WeakBoardMap<std::shared_ptr<frame_forge::TransportIdCounter>> transport_ids;

}  // namespace

double link_degraded_until(const InterfacePtr& iface) {
    auto key = detail::board_key(iface);
    std::lock_guard lock(_link_degraded_lock);
    const double* v = _link_degraded_until.find(key);
    // The pointer leads into the map, so the value must be read before the lock is released. A
    // board without an entry reads as 0.0.
    return v == nullptr ? 0.0 : *v;
}

namespace detail {

void set_link_degraded_until(const InterfacePtr& iface, double deadline) {
    auto key = board_key(iface);
    std::lock_guard lock(_link_degraded_lock);
    _link_degraded_until.put(key, deadline);
}

std::shared_ptr<frame_forge::TransportIdCounter> shared_transport_counter(const InterfacePtr& iface) {
    if (!iface) return std::make_shared<frame_forge::TransportIdCounter>();
    auto key = board_key(iface);
    std::lock_guard lock(transport_ids_lock);
    // Lookup and insertion share one lock hold; otherwise two carriers starting on the same board
    // could each create a counter and draw separate ids.
    if (auto* v = transport_ids.find(key)) return *v;
    auto counter = std::make_shared<frame_forge::TransportIdCounter>();
    transport_ids.put(key, counter);
    return counter;
}

}  // namespace detail

// ---- MQTT leg ------------------------------------------------------------------------------

namespace {
std::atomic<bool> _mqtt_leg_connected{false};
}

void set_mqtt_leg_connected(bool connected) { _mqtt_leg_connected.store(connected); }
bool mqtt_leg_connected() { return _mqtt_leg_connected.load(); }

}  // namespace vesk::air_carrier
