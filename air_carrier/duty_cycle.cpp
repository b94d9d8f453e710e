// The duty cycle of the boards: rests after a refusal, the air handed to each board, and the
// frames that can wait (see "duty cycle" in air_carrier.h).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>
#include <thread>

#include "air_carrier/air_budget.h"
#include "air_carrier/library_calls.h"
#include "air_carrier/process_state.h"
#include "platform/bus/bus.h"
#include "platform/bus/topics.h"
#include "platform/meshlink/lora_airtime.h"
#include "platform/text/number_text.h"

namespace vesk::air_carrier {

namespace {

// Shown and kept times are wall-clock times; the rest itself is measured on the monotonic
// time of the carrier's clock, and both are read from that clock.

std::mutex rest_listener_lock;  // leaf: guards the listener's slot, never held while it runs
// Null when no listener is set. Shared ownership lets tell_rest run the function after releasing
// the lock, even if it is replaced meanwhile.
std::shared_ptr<const std::function<void(double)>> rest_listener;

// Copies the pointer under the lock and calls outside it, so the listener may itself call
// set_rest_listener without a deadlock.
void tell_rest(double wall_until) {
    std::shared_ptr<const std::function<void(double)>> listener;
    {
        std::lock_guard lock(rest_listener_lock);
        listener = rest_listener;
    }
    if (!listener) return;
    try {
        (*listener)(wall_until);
    } catch (...) {
        // The rest holds whether or not it could be kept.
    }
}

// Rests the board for `rest` seconds from the clock's now, or to the end of a rest it already
// has. Answers the rest's wall-clock end on the same clock; 0 when the board could not be keyed.
double rest_board(const InterfacePtr& interface, const std::shared_ptr<vesk::clock::Clock>& clock, double rest) {
    auto key = detail::board_key(interface);
    auto& s = detail::process_state();
    // Lock order: duty_cycle_lock first, latest_rest_lock inside it. Code that needs both must
    // keep this order.
    std::lock_guard lock(s.duty_cycle_lock);
    const double now = clock->now();
    auto* v = s.duty_cycle.find(key);
    if (v == nullptr) {
        s.duty_cycle.put(key, detail::DutyCycleState{});
        v = s.duty_cycle.find(key);
    }
    if (v == nullptr) return 0;
    // A new rest can lengthen a running one but never shorten it: at now 100 with a rest until
    // 160, a rest of 30 leaves 160, and left is 60.
    v->resting_until = std::max(v->resting_until, now + rest);
    const double left = v->resting_until - now;
    {
        // The process-wide latest rest moves under the same lock, so that whoever sees the
        // board resting sees its end too; a rest ending later (by its own clock) replaces it.
        std::lock_guard latest(s.latest_rest_lock);
        auto& r = s.latest_rest;
        // Rests may be measured on different clocks whose readings cannot be compared, so the
        // seconds remaining on each are compared. With no rest recorded yet, held is 0.
        const double held = r.clock ? r.until - (r.clock == clock ? now : r.clock->now()) : 0.0;
        if (!(held >= left)) r = detail::ProcessState::LatestRest{now + left, clock};
    }
    return clock->wall() + left;
}

}  // namespace

void set_rest_listener(std::function<void(double wall_until)> listener) {
    std::lock_guard lock(rest_listener_lock);
    rest_listener = listener ? std::make_shared<const std::function<void(double)>>(std::move(listener)) : nullptr;
}

// Takes up a rest kept as wall-clock time, for example from an earlier run. The rest listener is
// not called, since the end time came from the caller.
void resume_duty_cycle_rest(const InterfacePtr& board, double wall_until,
                            const std::shared_ptr<vesk::clock::Clock>& clock, const Timing& timing) {
    if (!board || !clock || !std::isfinite(wall_until)) return;
    // The cap limits the effect of a changed wall clock: with a window of 3600 s, an end 8000 s
    // ahead gives a rest of 3600 s.
    const double left = std::min(wall_until - clock->wall(), timing.duty_cycle_window);
    if (!(left > 0)) return;
    (void)rest_board(board, clock, left);
}

// Gives nullopt when the marker is absent or no digit follows it. A 0 is passed on as 0;
// start_duty_cycle_rest raises it to one minute.
std::optional<int> duty_cycle_notice_minutes(std::string_view message) {
    // "Duty cycle limit exceeded. You can send again in 3 mins": the number after " in ".
    constexpr std::string_view marker = "send again in ";
    const auto at = message.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t i = at + marker.size();
    long long minutes = 0;
    std::size_t digits = 0;
    // Six digits at most keep the number small whatever the text holds.
    while (i < message.size() && message[i] >= '0' && message[i] <= '9' && digits < 6) {
        minutes = minutes * 10 + (message[i] - '0');
        ++i;
        ++digits;
    }
    if (digits == 0) return std::nullopt;
    // Caps the result at a day: "1234567" is read as 123456 and becomes 1440.
    return static_cast<int>(std::min<long long>(minutes, 24 * 60));
}

// The time is on the monotonic clock that measured the rest, not wall time. A board without state
// gives 0.0, and an ended rest leaves a time in the past.
double duty_cycle_resting_until(const InterfacePtr& iface) {
    auto key = detail::board_key(iface);
    auto& s = detail::process_state();
    std::lock_guard lock(s.duty_cycle_lock);
    const auto* v = s.duty_cycle.find(key);
    return v == nullptr ? 0.0 : v->resting_until;
}

// Covers the latest-ending rest of any board in the process and answers in wall time, converted at
// the moment of the call; nullopt once it has ended.
std::optional<double> radio_resting_until() {
    auto& s = detail::process_state();
    std::lock_guard lock(s.latest_rest_lock);
    const auto& r = s.latest_rest;
    if (!r.clock) return std::nullopt;
    const double left = r.until - r.clock->now();
    if (!(left > 0)) return std::nullopt;
    return r.clock->wall() + left;
}

// Estimates the percentage of the window spent sending, as the larger of two figures: the air
// recorded here, and the board's report plus what was handed over after it. With a window of 3600
// s, 72 s recorded gives 2%; a report of 3% followed by 18 s gives 3.5%, which wins.
double duty_cycle_used_estimate(const InterfacePtr& iface, double now, const Timing& timing) {
    const double window = timing.duty_cycle_window;
    if (!(window > 0)) return 0.0;
    // The board's report is read before the leaf lock is taken: the interface has a lock of
    // its own. Its age on the steady clock places it on this carrier's clock.
    std::optional<double> reported;
    double reported_at = now;
    if (iface) {
        if (const auto report = iface->air_util_report()) {
            const double age = std::max(
                0.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - report->received).count());
            // An older report is ignored, and the estimate then rests on our own record alone.
            if (age <= timing.board_air_report_max_age) {
                reported = report->air_util_tx;
                reported_at = now - age;
            }
        }
    }
    auto key = detail::board_key(iface);
    auto& s = detail::process_state();
    std::lock_guard lock(s.duty_cycle_lock);
    auto* v = s.duty_cycle.find(key);
    double handed = 0;        // in the window
    double handed_since = 0;  // after the report
    if (v != nullptr) {
        v->air.set_window(window);
        handed = v->air.sum(now);
        // Air handed over before the report is already part of the board's figure, so adding it
        // would count it twice.
        handed_since = v->air.sum_after(reported_at);
    }
    const double own = 100.0 * handed / window;
    if (!reported) return own;
    return std::max(own, *reported + 100.0 * handed_since / window);
}

// Answers 100, which means no limit, when there is no board or its region cannot be read.
double duty_cycle_limit(const InterfacePtr& iface) {
    if (!iface) return 100.0;
    try {
        return meshlink::region_duty_cycle_percent(iface->localNode().localConfig().lora().region());
    } catch (...) {
        return 100.0;
    }
}

namespace detail {

// Each carrier's constructor calls this, but one listener serves the whole process: it finds the
// board by the interface that came with the notice.
void listen_for_board_notices() {
    static std::once_flag once;
    std::call_once(once, [] {
        bus::Bus::global().subscribe(bus::topics::kClientNotification, [](const bus::Kwargs& kw) {
            const auto* notice = kw.get_if<nlohmann::ordered_json>("notification");
            const auto* iface = kw.get_if<std::shared_ptr<meshlink::MeshInterface>>("interface");
            if (notice == nullptr || iface == nullptr || !notice->is_object()) return;
            const auto message = notice->find("message");
            if (message == notice->end() || !message->is_string()) return;
            const auto minutes = duty_cycle_notice_minutes(message->get_ref<const std::string&>());
            if (!minutes) return;
            auto key = board_key(*iface);
            auto& s = process_state();
            std::lock_guard lock(s.duty_cycle_lock);
            // A notice starts no rest by itself. The minutes are stored until a refusal reaches
            // start_duty_cycle_rest, which uses them once; a newer notice overwrites an unused
            // one.
            if (auto* v = s.duty_cycle.find(key)) {
                v->notice_minutes = minutes;
            } else {
                DutyCycleState fresh;
                fresh.notice_minutes = minutes;
                s.duty_cycle.put(key, std::move(fresh));
            }
        });
    });
}

// Without a board, or when its config cannot be read, the air is worked out for the LONG_FAST
// preset.
double fragment_air(const InterfacePtr& iface, std::size_t data_bytes, const Timing& timing) {
    meshtastic::Config_LoRaConfig_ModemPreset preset = meshtastic::Config_LoRaConfig_ModemPreset_LONG_FAST;
    if (iface) {
        try {
            preset = iface->localNode().localConfig().lora().modem_preset();
        } catch (...) {}
    }
    return meshlink::packet_airtime_seconds(preset, data_bytes, PRIVATE_APP_PORTNUM) * timing.airtime_scale;
}

// Adds a fragment's air to the board's record, which duty_cycle_used_estimate sums. The seconds
// are returned even if no state could be kept; without a board they are 0.
double record_air(const InterfacePtr& iface, double now, std::size_t data_bytes, const Timing& timing) {
    const double window = timing.duty_cycle_window;
    if (!iface) return 0.0;
    const double seconds = fragment_air(iface, data_bytes, timing);
    auto key = board_key(iface);
    auto& s = process_state();
    std::lock_guard lock(s.duty_cycle_lock);
    auto* v = s.duty_cycle.find(key);
    if (v == nullptr) {
        s.duty_cycle.put(key, DutyCycleState{});
        v = s.duty_cycle.find(key);
        if (v == nullptr) return seconds;
    }
    if (window > 0) v->air.set_window(window);
    v->air.add(now, seconds);
    return seconds;
}

// Sets the length of the rest from the stored notice, or from the default if there is none. With
// duty_cycle_minute at 60, a notice of 3 gives 180 s and a notice of 0 gives 60 s.
void start_duty_cycle_rest(const InterfacePtr& interface, const std::shared_ptr<vesk::clock::Clock>& clock,
                           const Timing& t) {
    if (!clock) return;
    double rest = t.duty_cycle_rest_default;
    {
        auto key = board_key(interface);
        auto& s = detail::process_state();
        // This block must close before rest_board is called, which takes the same lock.
        std::lock_guard lock(s.duty_cycle_lock);
        if (auto* v = s.duty_cycle.find(key)) {
            if (v->notice_minutes) rest = std::max(1, *v->notice_minutes) * t.duty_cycle_minute;
            v->notice_minutes.reset();  // each refusal brings its own notice
        }
    }
    const double wall = rest_board(interface, clock, rest);
    if (wall == 0) return;
    // The board may already have had a longer rest, so the log shows the time really left, not the
    // length asked for.
    rest = std::max(0.0, wall - clock->wall());
    tell_rest(wall);
    const auto until_t = static_cast<std::time_t>(wall);
    std::tm local{};
    char until[16] = "?";
    if (::localtime_r(&until_t, &local) != nullptr) std::strftime(until, sizeof until, "%H:%M:%S", &local);
    logger()->warn(tr("log_radio_duty_cycle_rest", {{"seconds", text::seconds_text(rest)}, {"until", until}}));
}

}  // namespace detail

// Builds the response callback for a sent fragment, which turns a routing error of
// DUTY_CYCLE_LIMIT into a rest of the board. Other responses are ignored.
ResponseCallback AirCarrier::duty_cycle_refusal_listener() const {
    // The board keeps this callback: it holds the board weakly, never owning it.
    return [weak = std::weak_ptr<meshlink::MeshInterface>(interface), clock = options_.clock,
            timing = options_.timing](const nlohmann::ordered_json& p) {
        // On JSON that is not an object, find gives end(), so an odd response is dropped here.
        const auto decoded = p.find("decoded");
        if (decoded == p.end() || !decoded->is_object()) return;
        const auto routing = decoded->find("routing");
        if (routing == decoded->end() || !routing->is_object()) return;
        const auto reason = routing->find("errorReason");
        if (reason != routing->end() && reason->is_string() &&
            reason->get_ref<const std::string&>() == "DUTY_CYCLE_LIMIT") {
            // If the board is gone by now, there is nothing left to rest.
            if (auto board = weak.lock()) detail::start_duty_cycle_rest(board, clock, timing);
        }
    };
}

// True means the caller should hold the frame back. The decision is board_air_verdict's; label and
// kind appear only in the log.
bool AirCarrier::defers_frames_that_can_wait(const std::string& label, const std::string& kind, AirUse use) const {
    const double now = options_.clock->now();
    const AirVerdict verdict = board_air_verdict(interface, use, now, options_.timing);
    if (verdict.go) return false;
    if (verdict.why == "rest") {
        detail::logger()->info(detail::tr("log_radio_duty_cycle_skip", {{"dest", label}, {"kind", kind}}));
        return true;
    }
    // Worked out for the log line alone, and shown to one decimal: 3.14 becomes 3.1.
    const double used = duty_cycle_used_estimate(interface, now, options_.timing);
    detail::logger()->info(
        detail::tr("log_radio_duty_cycle_reserve",
                   {{"dest", label}, {"kind", kind}, {"used", text::number_text(std::round(used * 10) / 10)}}));
    return true;
}

// Blocks until the board's rest is over and then returns true. False means do not send: the budget
// ran out, the send was cancelled, settled() said the wait is no longer needed, or the rest
// outlasts the deadline. The budget is the caller's and keeps what is left, so several waits can
// share it.
bool AirCarrier::wait_out_rest(const std::string& label, const std::string& kind, double& budget,
                               const std::function<bool()>& settled) const {
    const Timing& t = options_.timing;
    const std::optional<double> deadline = detail::current_send().deadline;
    double until = duty_cycle_resting_until(interface);
    double now = options_.clock->now();
    if (now >= until) return true;
    // Captures until by reference, so each call judges the newest end of the rest. A rest ending
    // exactly at the deadline is still waited for.
    const auto too_late = [&] {
        if (!deadline || until <= *deadline) return false;
        detail::logger()->info(detail::tr("log_radio_duty_cycle_too_late", {{"dest", label}, {"kind", kind}}));
        detail::mark_too_late();
        return true;
    };
    // Gives up at once when the rest cannot end in time, instead of sleeping towards a missed
    // deadline.
    if (too_late()) return false;
    detail::logger()->info(detail::tr("log_radio_duty_cycle_wait",
                                      {{"dest", label}, {"kind", kind}, {"seconds", text::seconds_text(until - now)}}));
    while (now < until) {
        if (budget <= 0) {
            detail::logger()->info(detail::tr("log_radio_duty_cycle_giveup", {{"dest", label}, {"kind", kind}}));
            return false;
        }
        if (options_.cancel_event && options_.cancel_event->is_set()) return false;
        if (settled && settled()) return false;
        // Short steps let cancellation, settled() and a changed rest be noticed: with 90 s left, a
        // step of 1 and a budget of 0.4, it sleeps 0.4 s.
        const double step = std::min({until - now, t.round_wait_step, budget});
        if (options_.cancel_event) {
            // True means the event was set during the wait.
            if (options_.cancel_event->wait_for(step)) return false;
        } else {
            std::this_thread::sleep_for(std::chrono::duration<double>(step));
        }
        const double later = options_.clock->now();
        // Charges the time that passed on the clock, not the step asked for; a clock that went
        // back costs nothing.
        budget -= std::max(0.0, later - now);
        now = later;
        // Read again because another refusal may have extended the rest during the sleep, which
        // may also push it past the deadline.
        until = duty_cycle_resting_until(interface);
        if (now < until && too_late()) return false;
    }
    return true;
}

}  // namespace vesk::air_carrier
