// The unit tests' view of a client's private fields and waits.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nexus_caller/nexus_caller.h"
#include "nexus_caller/offer_cursors.h"
#include "nexus_caller/probe_pacing.h"
#include "nexus_caller/sync.h"

namespace vesk::nexus_caller {

struct NexusCallerTestPeer {
    // The process-wide tables as in a fresh process.
    static void clear_recent_pushes() { RecentPushes::clear(); }
    static void clear_offer_cursors() { OfferCursors::clear(); }
    static void reset_broadcast_probe_pacing() { BroadcastProbePacing::reset(); }
    static const std::string& node_id(const NexusCaller& c) { return c.ctx_.node_id; }
    static const std::vector<TcpTarget>& targets(const NexusCaller& c) { return c.targets; }
    static const std::string& host(const NexusCaller& c) { return c.host; }
    static int port(const NexusCaller& c) { return c.port; }
    static const std::optional<RelaySettings>& relay(const NexusCaller& c) { return c.ctx_.relay; }
    static const RadioBoardPtr& interface(const NexusCaller& c) { return c.ctx_.interface; }
    static int mtu(const NexusCaller& c) { return c.packer.mtu; }
    static void set_last_channel(NexusCaller& c, std::optional<std::string> channel) {
        c.last_channel_ = std::move(channel);
    }
    static void set_clock(NexusCaller& c, ClockPtr clock) { c.ctx_.clock = std::move(clock); }
    // The waits of a built client, for a test that changes one between two requests.
    static Timing& timing(NexusCaller& c) { return c.ctx_.timing; }
    static void run_idle_hook(NexusCaller& c) { c._run_idle_hook(); }
    static bool wait_for_broadcast_response(NexusCaller& c, const Event& event, double timeout,
                                            const std::function<void()>& on_resend = nullptr) {
        return c._wait_for_broadcast_response(event, timeout, on_resend);
    }
};

}  // namespace vesk::nexus_caller
