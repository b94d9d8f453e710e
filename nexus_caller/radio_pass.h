// The radio subscription pass and its probe rounds (not installed for callers; the
// entry is `_sync_all_subscriptions_radio` of sync.h).
//
// One client, one request in flight, all on the caller's thread. A round probes
// every pending area (one SYNC_REQ each, or one batch SYNC_REQ), then fetches the
// answered areas fewest-missing first, each with its probe answer as seed offer. The
// first node that answers becomes the destination of every later probe.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nexus_caller/sync_internal.h"

namespace vesk::nexus_caller {

// Probe answers by area, in the order the areas were probed.
using ProbeResult = std::vector<std::pair<std::string, SyncOffer>>;

class RadioSyncPass {
public:
    // `context`, `area_names` and `args` must outlive the pass; the catalogue step
    // appends to `area_names`. The pass's client runs on `context` (its interface present).
    RadioSyncPass(const RequestContext& context, std::vector<std::string>& area_names, const SyncArgs& args);
    // Runs the pass once: {"pulled", "pushed", "expected", "radio_peer"}.
    Payload run();

private:
    // The steps of run(), in their order (radio_pass.cpp says what each does).
    void take_peer_hint();
    void probe_pending();
    void discover_catalog_once();
    bool peer_is_incompatible() const;
    void sync_answered_areas();
    bool pause_between_rounds();
    Payload finish();

    ProbeResult _probe_round(const std::vector<std::string>& probe_pending, std::optional<std::uint32_t> dest);
    int _missing_count(const std::string& area_name) const;
    std::pair<bool, int> _fetch_order_key(const std::string& area_name) const;
    void _checkpoint();
    void report_completed(const std::string& area_name);
    std::string lower_bound(const std::string& area) const;

    NexusCaller client;
    bool batch_sync_enabled = false;
    std::optional<std::uint32_t> last_known_peer;
    ProbeResult discovered_this_round;

    std::vector<std::string>& area_names_;
    const RequestContext& ctx_;
    const SyncArgs& args_;
    detail::ProgressTally tally_;

    // The pass's progress across rounds (the pass's thread only).
    std::vector<std::string> pending_;         // areas no probe has answered yet
    std::vector<std::string> just_completed_;  // answered areas, for the initial-replication mark
    int pushed_ = 0;
    int completed_ = 0;
    bool catalog_discovered_ = false;
    bool probed_by_broadcast_ = false;
    bool peer_is_unconfirmed_hint_ = false;  // last_known_peer came from the hint, no answer yet
};

}  // namespace vesk::nexus_caller
