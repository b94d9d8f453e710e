// The two radio waits and the idle hook.
//
// Both poll in steps of `presence_poll_interval`, so that a cancellation (and, in the
// addressed wait, the addressee's absence) is noticed within a step; an answer ends
// the wait at once, since the step waits on the answer event itself.
#include <algorithm>
#include <cassert>

#include "nexus_caller/log_text.h"
#include "nexus_caller/nexus_caller.h"

namespace vesk::nexus_caller {

void NexusCaller::_run_idle_hook() {
    if (!ctx_.idle_hook) return;
    try {
        ctx_.idle_hook();
    } catch (const std::exception& e) {
        detail::log()->debug(detail::tr("log_idle_hook_failed", {}) + ": " + e.what());
    } catch (...) {
        detail::log()->debug(detail::tr("log_idle_hook_failed", {}));
    }
}

bool NexusCaller::_wait_for_addressed_response(const Event& event, std::uint32_t dest_int,
                                               const std::function<bool(std::uint32_t)>& is_node_present,
                                               std::optional<double> wait_cap) {
    assert(is_node_present);
    const Timing& t = ctx_.timing;
    assert(t.presence_poll_interval > 0);
    const double deadline = ctx_.clock->now() + wait_cap.value_or(t.addressed_wait_safety_cap);
    while (ctx_.clock->now() < deadline) {
        if (event.wait_for(t.presence_poll_interval)) return true;
        if (ctx_.cancel_event && ctx_.cancel_event->is_set()) return false;
        if (!is_node_present(dest_int)) return false;
        _run_idle_hook();
    }
    return false;
}

bool NexusCaller::_wait_for_broadcast_response(const Event& event, double timeout,
                                               const std::function<void()>& on_resend) {
    assert(timeout >= 0);
    const Timing& t = ctx_.timing;
    const double start = ctx_.clock->now();
    const double deadline = start + timeout;
    double next_resend = start + t.broadcast_probe_resend;
    for (double now = start; now < deadline; now = ctx_.clock->now()) {
        const double remaining = std::max(0.0, deadline - now);
        if (event.wait_for(std::min(t.presence_poll_interval, remaining))) return true;
        if (ctx_.cancel_event && ctx_.cancel_event->is_set()) return false;
        _run_idle_hook();
        // A resend due only at the deadline would go out with nobody left to wait for it.
        const double after = ctx_.clock->now();
        if (on_resend && after >= next_resend && after < deadline) {
            on_resend();
            next_resend = ctx_.clock->now() + t.broadcast_probe_resend;
        }
    }
    return false;
}

bool NexusCaller::_wait_for_probe_answer(const Event& event, double timeout, double cap,
                                         const std::function<double()>& last_fragment,
                                         const std::function<void()>& on_resend) {
    assert(timeout >= 0 && cap >= timeout);
    const Timing& t = ctx_.timing;
    const double start = ctx_.clock->now();
    const double silent_deadline = start + timeout;
    const double hard_deadline = start + std::max(timeout, cap);
    const double resend_at = start + t.broadcast_probe_resend;
    bool resent = false;
    // An answer is arriving while its fragments keep coming: each within a resend interval
    // of the one before. Its last fragment may come close to the cap, never past it.
    const auto arriving = [&](double now) {
        const double heard = last_fragment ? last_fragment() : -1.0;
        return heard >= start && now - heard < t.broadcast_probe_resend;
    };
    for (double now = start; now < hard_deadline && (now < silent_deadline || arriving(now)); now = ctx_.clock->now()) {
        const double remaining = std::max(0.0, (arriving(now) ? hard_deadline : silent_deadline) - now);
        if (event.wait_for(std::min(t.presence_poll_interval, std::max(remaining, 0.0)))) return true;
        if (ctx_.cancel_event && ctx_.cancel_event->is_set()) return false;
        _run_idle_hook();
        // One resend, only while nobody has started to answer: a resend that a hub hears
        // while it is still sending its answer makes it send the whole answer again.
        const double after = ctx_.clock->now();
        const double heard = last_fragment ? last_fragment() : -1.0;
        if (on_resend && !resent && after >= resend_at && after < silent_deadline && heard < start) {
            resent = true;
            on_resend();
        }
    }
    return event.is_set();
}

}  // namespace vesk::nexus_caller
