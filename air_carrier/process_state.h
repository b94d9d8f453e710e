// The carrier's process-wide state, gathered in one struct; not part of the library's interface.
//
// One instance lives in this shared library (process_state()). Why each piece is process-wide,
// and the one lock order of the process, are in air_carrier.h; each member below names the
// lock that guards it. A leaf lock is held only for a short read or update of its own data and
// never while calling out.
//
// The carrier's clock is not here: each carrier reads the clock of its options. The cool-down
// deadlines below are monotonic seconds of the clock of the carriers that send on that board
// (carriers of one board share one clock; the application gives every carrier the system clock).
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "air_carrier/air_budget.h"
#include "air_carrier/air_carrier.h"
#include "frame_forge/frame_forge.h"

namespace vesk::air_carrier {
struct AirCarrierTestPeer;  // the tests' view (air_carrier/tests/test_peer.h)
}  // namespace vesk::air_carrier

namespace vesk::air_carrier::detail {

// A board as a key of process-wide maps: its identity, held weakly.
struct BoardKey {
    const void* id = nullptr;
    std::weak_ptr<const void> life;
};

// Map keyed by board, holding its keys weakly: an entry whose board object is gone reads as
// absent and is dropped; a new object at a recycled address never sees the old entry.
template <class T>
class WeakBoardMap {
public:
    T* find(const BoardKey& key) {
        auto it = entries_.find(key.id);
        if (it == entries_.end()) return nullptr;
        if (!same_owner(it->second.life, key.life)) {
            entries_.erase(it);
            return nullptr;
        }
        return &it->second.value;
    }

    void put(const BoardKey& key, T value) {
        prune();
        entries_[key.id] = Entry{key.life, key.life.expired() && !has_owner(key.life), std::move(value)};
    }

    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::weak_ptr<const void> life;
        bool unowned = false;  // the object was not owned by a shared_ptr when keyed
        T value;
    };

    static bool has_owner(const std::weak_ptr<const void>& w) {
        std::weak_ptr<const void> empty;
        return w.owner_before(empty) || empty.owner_before(w);
    }
    static bool same_owner(const std::weak_ptr<const void>& a, const std::weak_ptr<const void>& b) {
        if (!has_owner(a) && !has_owner(b)) return true;
        if (a.expired()) return false;
        return !a.owner_before(b) && !b.owner_before(a);
    }
    void prune() {
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (!it->second.unowned && it->second.life.expired()) {
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::map<const void*, Entry> entries_;
};

BoardKey board_key(const InterfacePtr& iface);

// What the carriers know of one board's duty cycle.
struct DutyCycleState {
    double resting_until = 0;           // monotonic; 0: not resting
    std::optional<int> notice_minutes;  // what the board's last notice named
    // Air time handed to the board in the duty-cycle window.
    RollingAir air;
};

// (mode, reason key) of an automatic pacing decision.
using PacingDecision = std::pair<std::string, std::string>;

struct ProcessState {
    ProcessState();

    // The radio send lock (`_send_lock`) and the injected-delivery lock
    // (`_receive_dispatch_lock`), the first two locks of the process's lock order.
    SendLock send_lock;
    std::mutex receive_dispatch_lock;

    // Board -> monotonic time until which sends on it are refused.
    std::mutex cooldown_lock;  // leaf
    WeakBoardMap<double> cooldown_until;

    // The last _CHANNEL_HEALTH_WINDOW "delivered in the first round" flags, oldest first.
    std::mutex channel_health_lock;  // leaf
    std::deque<bool> channel_health;

    // Board -> its duty-cycle rest, the minutes its last notice named and the air time of the
    // fragments handed to it (DUTY_CYCLE_WINDOW at most).
    std::mutex duty_cycle_lock;  // leaf
    WeakBoardMap<DutyCycleState> duty_cycle;
    // The latest rest's end, a monotonic time of the clock of the carrier that started it
    // (whether the radio rests is decided on it, so a step of the wall clock neither lengthens
    // nor ends a rest; the screens are shown its wall-clock equivalent on the same clock).
    struct LatestRest {
        double until = 0.0;
        std::shared_ptr<vesk::clock::Clock> clock;  // none: no rest yet
    };
    std::mutex latest_rest_lock;  // leaf but for the clock's own lock
    LatestRest latest_rest;

    // Board -> the transport-id counter every carrier on that board draws from.
    std::mutex transport_ids_lock;  // leaf
    WeakBoardMap<std::shared_ptr<frame_forge::TransportIdCounter>> transport_ids;

    // Sends that their deadline ended (sends_too_late); counted, never reset.
    std::atomic<std::uint64_t> sends_too_late{0};

    // Whether the broker link's MQTT leg is up; a single value replaced whole.
    std::atomic<bool> mqtt_leg_connected{false};

    // The carriers' share of the process's reassembly budget, with the broker's fragments in
    // a side lane of their own; made with the process state, never replaced.
    std::shared_ptr<frame_forge::ReassemblyBudget> receive_budget;

    // The automatic pacing decision logged last; one value, so (mode, reason) change together.
    std::mutex last_pacing_lock;  // leaf
    std::optional<PacingDecision> last_logged_pacing;

private:
    friend struct air_carrier::AirCarrierTestPeer;
    // Forgets the channel-health samples, the last logged pacing decision, the MQTT-leg flag
    // and the latest rest's wall-clock time, as in a fresh process. Wait constants, cool-downs and counters stay.
    void reset();
};

// The one instance of the process.
ProcessState& process_state();

void set_link_degraded_until(const InterfacePtr& iface, double deadline);
// Listens for the boards' notices on the process's bus (once per process).
void listen_for_board_notices();
// Starts a rest on a board that refused a fragment at its duty cycle: the minutes of its last
// notice, else the timing's default, from `clock`'s now.
void start_duty_cycle_rest(const InterfacePtr& iface, const std::shared_ptr<vesk::clock::Clock>& clock,
                           const Timing& timing);
// Adds the air time of one fragment handed to a board at monotonic time `now`; answers it
// (seconds of the carrier's clock).
double record_air(const InterfacePtr& iface, double now, std::size_t data_bytes, const Timing& timing);
// The air time of one fragment of `data_bytes` on a board (seconds of the carrier's clock).
double fragment_air(const InterfacePtr& iface, std::size_t data_bytes, const Timing& timing);

// The send_frame call running on this thread: its deadline and report. Set by SendScope for
// the call's life (a frame handler inside a send may send again: the outer call's is restored).
struct SendContext {
    std::optional<double> deadline;
    SendReport* report = nullptr;
    bool too_late = false;  // counted already
};
SendContext& current_send();
class SendScope {
public:
    SendScope(std::optional<double> deadline, SendReport* report);
    ~SendScope();
    SendScope(const SendScope&) = delete;
    SendScope& operator=(const SendScope&) = delete;

private:
    SendContext saved_;
};
// Marks the send on this thread too late (once per call: its report, the process's count).
void mark_too_late();
// The transport-id counter every carrier on `iface` draws from (one per board object; a
// carrier without a board gets one of its own): ids in an order nobody outside the process
// can foretell (process_state.cpp).
std::shared_ptr<frame_forge::TransportIdCounter> shared_transport_counter(const InterfacePtr& iface);
std::shared_ptr<frame_forge::TransportIdCounter> unforeseeable_transport_counter();

}  // namespace vesk::air_carrier::detail
