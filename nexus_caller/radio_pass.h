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
    RadioSyncPass(const std::string& node_id, RadioBoardPtr interface, std::vector<std::string>& area_names,
                  const RadioPassOptions& options);
    Payload run();

    ProbeResult _probe_round(const std::vector<std::string>& probe_pending, std::optional<std::uint32_t> dest);
    int _missing_count(const std::string& area_name) const;
    std::pair<bool, int> _fetch_order_key(const std::string& area_name) const;
    void _checkpoint();

    NexusCaller client;
    bool batch_sync_enabled = false;
    std::optional<std::uint32_t> last_known_peer;
    ProbeResult discovered_this_round;

private:
    std::string lower_bound(const std::string& area) const;

    std::vector<std::string>& area_names_;
    const RadioPassOptions& o_;
    detail::ProgressTally tally_;
};

}  // namespace vesk::nexus_caller
