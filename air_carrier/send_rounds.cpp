// Addressed delivery: one send round, sequential windows, and retry rounds with back-off.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <thread>

#include "air_carrier/air_carrier.h"
#include "air_carrier/library_calls.h"
#include "air_carrier/process_state.h"
#include "platform/text/number_text.h"

namespace vesk::air_carrier {

namespace {

// State of one round, shared with every callback made for it: the board client and the broker
// link may keep a callback and call it after the round has returned.
struct RoundState {
    std::mutex mutex;  // leaf: guards outcomes and wake
    std::condition_variable cv;
    // Set together with each stored outcome and cleared after each wait, so an answer that arrives
    // between two waits makes the next wait return at once instead of being missed.
    bool wake = false;
    // Keyed by fragment index. No entry means no answer yet, false means refused; a refusal may
    // still turn into true, but true never turns back.
    std::map<int, bool> outcomes;
    std::map<int, std::string> refusals;  // the error a fragment's latest refusal named

    // Counts refused fragments as well as delivered ones. Takes the mutex itself, so it must not
    // be called with the mutex held.
    std::size_t settled() {
        std::lock_guard lock(mutex);
        return outcomes.size();
    }
};

// Walks decoded, routing, errorReason; `present` becomes true only when a non-null reason is
// found. That lets the caller tell a packet without a reason from one that names it.
std::string routing_error(const nlohmann::ordered_json& packet, bool& present) {
    present = false;
    auto part = [](const nlohmann::ordered_json& m, const char* key) -> const nlohmann::ordered_json* {
        if (!m.is_object()) return nullptr;
        auto it = m.find(key);
        // Absent, null and empty-object members are treated alike, so the caller needs only one
        // null test. The returned pointer points into `packet`.
        if (it == m.end() || it->is_null() || (it->is_object() && it->empty())) return nullptr;
        return &*it;
    };
    const nlohmann::ordered_json* decoded = part(packet, "decoded");
    if (decoded == nullptr) return {};
    const nlohmann::ordered_json* routing = part(*decoded, "routing");
    // part() also passes values that are not objects, so the shape is tested again before the
    // lookup.
    if (routing == nullptr || !routing->is_object()) return {};
    auto it = routing->find("errorReason");
    if (it == routing->end() || it->is_null()) return {};
    present = true;
    if (it->is_string()) return it->get<std::string>();
    // A reason that is not a string is returned as its JSON text: the number 3 comes back as "3".
    return it->dump();
}

// Indices count from 0 in the code and from 1 in the log: {0, 2} gives "1,3".
std::string indices_text(const std::vector<int>& indices) {
    std::string out;
    for (std::size_t i = 0; i < indices.size(); ++i) {
        if (i > 0) out += ",";
        out += std::to_string(indices[i] + 1);
    }
    return out;
}

// What every log line of one round names: the destination and the fragment count.
struct RoundLabels {
    // Shared ownership, because callbacks carry copies of these labels and may log after the round
    // has returned.
    std::shared_ptr<spdlog::logger> log;
    std::string dest;
    std::string total;

    void fragment(const char* key, int index, std::string error = {}) const {
        detail::Vars vars{{"index", std::to_string(index + 1)}, {"total", total}, {"dest", dest}};
        if (!error.empty()) vars.emplace("error", std::move(error));
        log->debug(detail::tr(key, vars));
    }
};

// What a round's callbacks need to start a rest on the board: they may outlive the carrier.
struct RestContext {
    // Weak: the board keeps the callbacks that hold this, and must not be kept alive by them.
    std::weak_ptr<meshlink::MeshInterface> board;
    std::shared_ptr<vesk::clock::Clock> clock;
    // A copy, not a reference into the carrier's options, which may be gone when a late callback
    // runs.
    Timing timing;
};

// The board's routing answer to fragment `i`: delivered unless it names an error;
// a fragment once delivered stays delivered. A refusal at the duty cycle starts a rest.
ResponseCallback on_fragment_response(std::shared_ptr<RoundState> state, RoundLabels labels, int i,
                                      std::shared_ptr<const RestContext> rest) {
    // The callback owns everything it touches through its captures and holds no pointer to the
    // carrier, so a late call stays valid.
    return [state = std::move(state), labels = std::move(labels), i,
            rest = std::move(rest)](const nlohmann::ordered_json& packet) {
        bool present = false;
        const std::string reason = routing_error(packet, present);
        // A packet that carries no error reason counts as delivered, just like one whose reason is
        // "NONE".
        const bool ok = !present || reason.empty() || reason == "NONE";
        if (reason == "DUTY_CYCLE_LIMIT" && rest) {
            // Done before the state mutex is taken, which keeps that mutex a leaf. If the board is
            // already gone, no rest is started.
            if (auto board = rest->board.lock()) detail::start_duty_cycle_rest(board, rest->clock, rest->timing);
        }
        {
            std::lock_guard lock(state->mutex);
            auto it = state->outcomes.find(i);
            const bool was = it != state->outcomes.end() && it->second;
            // Merges with the earlier answer: delivered then refused stays true, refused then
            // delivered becomes true.
            state->outcomes[i] = was || ok;
            if (!ok) state->refusals[i] = reason;
            state->wake = true;
        }
        // The log line follows this one answer, not the merged outcome, so a refusal after a
        // delivery is still logged as a refusal.
        if (ok) {
            labels.fragment("log_radio_fragment_ack", i);
        } else {
            labels.fragment("log_radio_fragment_nak", i, reason);
        }
        state->cv.notify_all();
    };
}

// The broker link's acknowledgement of fragment `i`: delivered.
OnAck on_fragment_mqtt_ack(std::shared_ptr<RoundState> state, RoundLabels labels, int i) {
    return [state = std::move(state), labels = std::move(labels), i]() {
        {
            std::lock_guard lock(state->mutex);
            // Set without looking at the earlier value: this acknowledgement overrides a refusal
            // by the board. The entry in `refusals` stays, so readers must check the outcome
            // first.
            state->outcomes[i] = true;
            state->wake = true;
        }
        labels.fragment("log_radio_fragment_ack_mqtt", i);
        state->cv.notify_all();
    };
}

// Waits for the outcomes of `expected` fragments: all settled, quiet exit after
// progress stalls, or the round's deadline (never past the send's).
void wait_for_outcomes(RoundState& state, std::size_t expected, vesk::clock::Clock& clock, const Timing& t) {
    const double start = clock.now();
    double deadline = start + t.round_settle_timeout;
    if (const auto send_deadline = detail::current_send().deadline) deadline = std::min(deadline, *send_deadline);
    double last_progress = start;
    std::size_t seen = 0;
    // An answer counts whether good or bad; a round in which every fragment is refused ends as
    // early as one in which all are delivered.
    while (state.settled() < expected) {
        const double now = clock.now();
        if (now >= deadline) break;
        const std::size_t settled_now = state.settled();
        // The quiet exit needs at least one answer; while none has come, the wait runs to the
        // deadline. With a quiet limit of 4 s and the last new answer noted at 3 s, the loop ends
        // at its first check from 7 s on.
        if (settled_now > 0 && now - last_progress >= t.round_quiet_exit) break;
        {
            std::unique_lock lock(state.mutex);
            // Short steps bring the loop back to the quiet-exit and deadline checks even when no
            // callback wakes it.
            const double step = std::min(deadline - now, t.round_wait_step);
            state.cv.wait_for(lock, std::chrono::duration<double>(step), [&] { return state.wake; });
            state.wake = false;
        }
        const std::size_t count = state.settled();
        // Only a fragment answered for the first time is progress. A second answer to the same
        // fragment wakes the loop but leaves the count, and so the quiet timer, unchanged.
        if (count != seen) {
            seen = count;
            last_progress = clock.now();
        }
    }
}

// The outcome of every pending fragment (unsettled ones failed) and, sorted, the
// indices of those that got no answer.
RoundOutcomes collect_outcomes(RoundState& state, const PendingFragments& pending, std::vector<int>& missing) {
    RoundOutcomes result;
    {
        // Callbacks may still be writing. What they store after this copy no longer changes the
        // round's result.
        std::lock_guard lock(state.mutex);
        for (const auto& [index, frag] : pending) {
            auto it = state.outcomes.find(index);
            if (it == state.outcomes.end()) {
                missing.push_back(index);
                result[index] = false;
            } else {
                result[index] = it->second;
            }
        }
    }
    // `pending` need not be in index order, and the log line should be.
    std::sort(missing.begin(), missing.end());
    return result;
}

}  // namespace

// Each call makes its own RoundState, so a late answer to an earlier round cannot settle a
// fragment of this one. The result holds an entry for every pending fragment, and the caller
// resends those that are false.
RoundOutcomes AirCarrier::_send_round(const PendingFragments& pending, std::uint32_t dest,
                                      const std::string& dest_label, int total, bool trust_mqtt_ack) {
    auto state = std::make_shared<RoundState>();
    const RoundLabels labels{detail::logger(), dest_label, std::to_string(total)};
    const Timing& t = options_.timing;
    auto rest = std::make_shared<const RestContext>(RestContext{interface, options_.clock, t});

    // Hand-over under the radio send lock; no pause between fragments.
    std::vector<std::pair<int, std::size_t>> handed;  // index, bytes
    {
        // Held for the hand-over only and released before the wait, so others that need the lock
        // are not blocked while this round waits for answers.
        std::lock_guard lock(_send_lock);
        for (const auto& [index, frag] : pending) {
            SendDataArgs extra;
            extra.onResponse = on_fragment_response(state, labels, index, rest);
            extra.onResponseAckPermitted = true;
            // With an empty callback the broker link cannot mark the fragment delivered; only the
            // board's routing answer can.
            OnAck on_mqtt_ack = trust_mqtt_ack ? on_fragment_mqtt_ack(state, labels, index) : OnAck{};
            if (_safe_send_data(frag, Destination{dest}, true, std::move(on_mqtt_ack), std::move(extra))) {
                labels.fragment("log_radio_fragment_sent", index);
                // Fragments whose hand-over failed stay out of the airtime correction below.
                handed.emplace_back(index, frag.size());
            }
        }
    }

    wait_for_outcomes(*state, pending.size(), *options_.clock, t);
    std::vector<int> missing;
    RoundOutcomes result = collect_outcomes(*state, pending, missing);
    if (SendReport* report = detail::current_send().report) {
        // The hand-over counted each fragment once. One the board refused at its duty cycle
        // never reached the air; one that no acknowledgement answered the board sent again
        // until its retries ran out (or still does).
        std::lock_guard lock(state->mutex);
        for (const auto& [index, bytes] : handed) {
            const double air = detail::fragment_air(interface, bytes, t);
            auto refused = state->refusals.find(index);
            const bool delivered = result[index];
            // The outcome is tested before the refusal, since a fragment refused once may have
            // been delivered later. The subtraction stops at zero.
            if (!delivered && refused != state->refusals.end() && refused->second == "DUTY_CYCLE_LIMIT") {
                report->air_seconds = std::max(0.0, report->air_seconds - air);
            } else if (!delivered) {
                // With 0.5 s of air per fragment and 3 retransmissions, 1.5 s is added to what the
                // hand-over counted. A negative setting adds nothing.
                report->air_seconds += air * std::max(0, t.board_retransmissions);
            }
        }
    }
    // Holds only fragments without any answer; refused ones were already logged by their callback.
    if (!missing.empty()) {
        labels.log->debug(
            detail::tr("log_radio_fragment_no_ack", {{"indices", indices_text(missing)},
                                                     {"total", labels.total},
                                                     {"dest", labels.dest},
                                                     {"timeout", vesk::text::seconds_text(t.round_settle_timeout)}}));
    }
    return result;
}

// Runs one full _send_round per window, each with its own lock, wait and state. A window with
// failures does not stop the next; its fragments stay false for the caller's retry.
RoundOutcomes AirCarrier::_send_round_sequential(const PendingFragments& pending, std::uint32_t dest,
                                                 const std::string& dest_label, int total, bool window_enabled,
                                                 bool trust_mqtt_ack) {
    // Without the window each fragment is a round of its own, and the next is handed over only
    // after its wait has ended.
    const std::size_t window_size = window_enabled ? static_cast<std::size_t>(SEQUENTIAL_WINDOW_SIZE) : 1;
    RoundOutcomes outcomes;
    PendingFragments sorted = pending;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t start = 0; start < sorted.size(); start += window_size) {
        // Fragments of windows skipped here get no entry in the result; _send_with_retry keeps
        // those pending.
        if (options_.cancel_event && options_.cancel_event->is_set()) break;
        // The last window may be short: 5 fragments in windows of 2 give [0,2), [2,4) and [4,5).
        const std::size_t end = std::min(sorted.size(), start + window_size);
        PendingFragments window(sorted.begin() + static_cast<std::ptrdiff_t>(start),
                                sorted.begin() + static_cast<std::ptrdiff_t>(end));
        for (const auto& [index, ok] : _send_round(window, dest, dest_label, total, trust_mqtt_ack)) {
            outcomes[index] = ok;
        }
    }
    return outcomes;
}

// Returns true when every fragment was delivered, or when the settled event shows that an answer
// came although fragments are still pending. Past the check for an empty list, each way out
// records a channel health sample, here or in _end_after_round and _back_off.
bool AirCarrier::_send_with_retry(const std::vector<Bytes>& frags, std::uint32_t dest, const std::string& dest_label,
                                  std::uint32_t dest_node_id, const std::string& kind_label,
                                  const nlohmann::ordered_json& pacing_mode, bool window_enabled, bool trust_mqtt_ack) {
    if (frags.empty()) return false;
    auto log = detail::logger();
    // Any other value, including one that is not a string, selects the round that hands over
    // everything at once.
    const bool sequential = pacing_mode.is_string() && pacing_mode.get_ref<const std::string&>() == "sequential";
    const int total = static_cast<int>(frags.size());

    PendingFragments pending;
    pending.reserve(frags.size());
    // The index stays with its fragment as `pending` shrinks, so logs and outcomes of later rounds
    // still name the original position.
    for (int i = 0; i < total; ++i) pending.emplace_back(i, frags[static_cast<std::size_t>(i)]);

    const auto settled = [this] { return options_.settled_event && options_.settled_event->is_set(); };
    // For a rest that was cut short: the settled event makes it a success, anything else is
    // reported as a cancel.
    const auto end_in_rest = [&] {
        const bool answered = settled();
        log->info(detail::tr(answered ? "log_radio_retry_answered" : "log_radio_retry_cancelled",
                             {{"dest", dest_label}, {"kind", kind_label}}));
        _record_channel_health_sample(false);
        return answered;
    };
    // A board resting at its duty cycle is waited for before every round; a round in which it
    // refused fragments is not counted (they never reached the air).
    // A deadline of the send ends it before a round, a back-off or a rest it would pass.
    const std::optional<double> deadline = detail::current_send().deadline;
    const auto too_late = [&] {
        detail::mark_too_late();
        log->info(detail::tr("log_radio_send_too_late", {{"dest", dest_label}, {"kind", kind_label}}));
        _record_channel_health_sample(false);
        return false;
    };
    // Set once before the loop and not renewed per round.
    double rest_budget = options_.timing.duty_cycle_wait_max;
    int round = 0;
    while (!pending.empty()) {
        if (deadline && options_.clock->now() >= *deadline) return too_late();
        if (options_.clock->now() < duty_cycle_resting_until(interface)) {
            if (!wait_out_rest(dest_label, kind_label, rest_budget, settled)) {
                // The reasons for a failed wait are told apart in order: deadline passed, budget
                // used up, then answered or cancelled.
                if (detail::current_send().too_late) {
                    _record_channel_health_sample(false);
                    return false;
                }
                if (rest_budget <= 0) {
                    _record_channel_health_sample(false);
                    return false;
                }
                return end_in_rest();
            }
        }
        ++round;
        const RoundOutcomes outcomes =
            sequential ? _send_round_sequential(pending, dest, dest_label, total, window_enabled, trust_mqtt_ack)
                       : _send_round(pending, dest, dest_label, total, trust_mqtt_ack);
        // Only a true outcome removes a fragment; false and absent ones go into the next round.
        std::erase_if(pending, [&](const auto& p) {
            auto it = outcomes.find(p.first);
            return it != outcomes.end() && it->second;
        });
        if (pending.empty()) {
            // The sample is good only when the first counted round delivered everything; success
            // after a retry counts as a bad one.
            _record_channel_health_sample(round == 1);
            return true;
        }
        if (options_.clock->now() < duty_cycle_resting_until(interface)) {
            // Takes back the increment, so this round uses up no retry, does not lengthen the
            // back-off and can still leave the next one as round 1. Fragments it did deliver are
            // already gone from `pending`.
            --round;
            continue;
        }
        // An answer outranks the deadline: when settled, _end_after_round gets to return true.
        if (deadline && options_.clock->now() >= *deadline && !settled()) return too_late();
        if (const auto ended = _end_after_round(round, dest_node_id, dest_label, kind_label)) return *ended;
        const Timing& t = options_.timing;
        // Doubles per counted round up to the cap: with a base of 2 s and a maximum of 10 s, the
        // delays are 2, 4, 8, 10, 10.
        const double delay = std::min(t.retry_backoff_base * std::pow(2.0, round - 1), t.retry_backoff_max);
        // Gives up now rather than sleep through a pause that would end at or after the deadline.
        if (deadline && options_.clock->now() + delay >= *deadline) return too_late();
        log->info(detail::tr("log_radio_retry_round", {{"pending", std::to_string(pending.size())},
                                                       {"total", std::to_string(total)},
                                                       {"dest", dest_label},
                                                       {"delay", vesk::text::seconds_text(delay)},
                                                       {"kind", kind_label}}));
        if (const auto ended = _back_off(delay, dest_label, kind_label)) return *ended;
    }
    return false;
}

// Decides whether the send ends here: a value is the send's final result, nullopt lets it go on to
// the back-off.
std::optional<bool> AirCarrier::_end_after_round(int round, std::uint32_t dest_node_id, const std::string& dest_label,
                                                 const std::string& kind_label) {
    auto log = detail::logger();
    const auto settled = [this] { return options_.settled_event && options_.settled_event->is_set(); };
    // Tested before the cancel, so when both events are set the send counts as answered.
    if (settled()) {
        log->info(detail::tr("log_radio_retry_answered", {{"dest", dest_label}, {"kind", kind_label}}));
        _record_channel_health_sample(false);
        return true;
    }
    if (options_.cancel_event && options_.cancel_event->is_set()) {
        log->info(detail::tr("log_radio_retry_cancelled", {{"dest", dest_label}, {"kind", kind_label}}));
        _record_channel_health_sample(false);
        return false;
    }
    // The check is optional: without the callback the peer is taken to be still there.
    if (options_.is_node_present && !options_.is_node_present(dest_node_id)) {
        log->info(detail::tr("log_radio_retry_peer_gone", {{"dest", dest_label}, {"kind", kind_label}}));
        _record_channel_health_sample(false);
        return false;
    }
    // Comes last and before the back-off, so no pause is spent after the final allowed round.
    if (round >= MAX_RETRY_ROUNDS) {
        log->info(detail::tr("log_radio_retry_giveup",
                             {{"dest", dest_label}, {"rounds", std::to_string(round)}, {"kind", kind_label}}));
        _record_channel_health_sample(false);
        return false;
    }
    return std::nullopt;
}

// Pauses between rounds. nullopt means the pause ran out and the next round may start; a value
// ends the send with that result.
std::optional<bool> AirCarrier::_back_off(double delay, const std::string& dest_label, const std::string& kind_label) {
    auto log = detail::logger();
    const auto settled = [this] { return options_.settled_event && options_.settled_event->is_set(); };
    const Timing& t = options_.timing;
    if (options_.settled_event) {
        // Both events end the pause: the cancel is looked at first, the answer in steps.
        const double until = options_.clock->now() + delay;
        for (;;) {
            if (options_.cancel_event && options_.cancel_event->is_set()) {
                log->info(detail::tr("log_radio_retry_cancelled", {{"dest", dest_label}, {"kind", kind_label}}));
                _record_channel_health_sample(false);
                return false;
            }
            if (settled()) {
                log->info(detail::tr("log_radio_retry_answered", {{"dest", dest_label}, {"kind", kind_label}}));
                _record_channel_health_sample(false);
                return true;
            }
            // Looked at after both events, so one that was set during the last step is still
            // noticed before the pause ends.
            const double left = until - options_.clock->now();
            if (left <= 0) break;
            const double step = std::min(left, t.round_wait_step);
            // Only one event can be waited on at a time. A cancel ends the step at once, while an
            // answer is noticed after at most one step.
            if (options_.cancel_event) {
                (void)options_.cancel_event->wait_for(step);
            } else {
                (void)options_.settled_event->wait_for(step);
            }
        }
    } else if (options_.cancel_event) {
        // With only a cancel event there is nothing else to poll, so a single wait covers the
        // whole delay; true means it was cancelled.
        if (options_.cancel_event->wait_for(delay)) {
            log->info(detail::tr("log_radio_retry_cancelled", {{"dest", dest_label}, {"kind", kind_label}}));
            _record_channel_health_sample(false);
            return false;
        }
    } else {
        // With neither event nothing can cut this pause short.
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    }
    return std::nullopt;
}

}  // namespace vesk::air_carrier
