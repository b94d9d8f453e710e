// The carrier's process-wide state (process_state.h) and the functions of air_carrier.h that
// read or replace a piece of it: locks, wait constants, cool-down map, transport-id counters,
// MQTT-leg flag. Lock order and ownership: see air_carrier.h.
#include <array>
#include <chrono>
#include <deque>
#include <mutex>
#include <unordered_set>

#include <sodium.h>

#include "air_carrier/air_carrier.h"
#include "air_carrier/process_state.h"
#include "store/crypto_utils.h"

namespace vesk::air_carrier {

namespace detail {

ProcessState::ProcessState()
    : receive_budget(frame_forge::ReassemblyBudget::share(frame_forge::ReassemblyBudget::process(),
                                                          AIR_REASSEMBLY_SHARE, BROKER_REASSEMBLY_SHARE)) {}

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
    {
        std::lock_guard lock(latest_rest_lock);
        latest_rest = LatestRest{};
    }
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

const std::shared_ptr<frame_forge::ReassemblyBudget>& receive_reassembly_budget() {
    return detail::process_state().receive_budget;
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

namespace {

// Ids in runs of a keyed permutation of the 16-bit values (a balanced Feistel network of four
// rounds on the two bytes, keyed with SipHash), each run under a fresh random key and from a
// random point of it; an id issued among the last TRANSPORT_ID_WINDOW is never issued again
// (the start of a run skips it). So the field keeps its width, no id comes back within the
// window, and what anyone heard of one run tells nothing of the next id.
class UnforeseeableIds {
public:
    UnforeseeableIds() { new_run(); }

    std::uint16_t next() {
        for (;;) {
            if (left_ == 0) new_run();
            --left_;
            const std::uint16_t id = permute(position_++);
            if (recent_set_.contains(id)) continue;
            recent_.push_back(id);
            recent_set_.insert(id);
            if (recent_.size() > TRANSPORT_ID_WINDOW) {
                recent_set_.erase(recent_.front());
                recent_.pop_front();
            }
            return id;
        }
    }

private:
    void new_run() {
        randombytes_buf(key_.data(), key_.size());
        position_ = static_cast<std::uint16_t>(randombytes_uniform(65536));
        left_ = 65536;
    }
    std::uint16_t permute(std::uint16_t value) const {
        auto left = static_cast<std::uint8_t>(value >> 8);
        auto right = static_cast<std::uint8_t>(value);
        for (std::uint8_t round = 0; round < 4; ++round) {
            const std::array<std::uint8_t, 2> in{round, right};
            std::array<std::uint8_t, crypto_shorthash_BYTES> out{};
            crypto_shorthash(out.data(), in.data(), in.size(), key_.data());
            const auto mixed = static_cast<std::uint8_t>(left ^ out[0]);
            left = right;
            right = mixed;
        }
        return static_cast<std::uint16_t>(left << 8 | right);
    }

    std::array<std::uint8_t, crypto_shorthash_KEYBYTES> key_{};
    std::uint16_t position_ = 0;  // wraps: the run walks the whole permutation once
    std::uint32_t left_ = 0;      // counts left in this run
    std::deque<std::uint16_t> recent_;
    std::unordered_set<std::uint16_t> recent_set_;
};

}  // namespace

std::shared_ptr<frame_forge::TransportIdCounter> unforeseeable_transport_counter() {
    // Everything on the channel, and everything a gateway uplinks to a broker, shows a
    // sender's transport ids: the next one must not follow from them, nor from what the
    // process issued before a restart.
    vesk::crypto::ensure_sodium();
    auto ids = std::make_shared<UnforeseeableIds>();
    return std::make_shared<frame_forge::TransportIdCounter>([ids] { return ids->next(); });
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
