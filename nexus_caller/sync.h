// Subscription sync: a mail poll brings every area of the store (retired and
// rejected ones apart) and the personal mail "NETMAIL" into step with the hubs.
//
// `sync_all_subscriptions` is the entry; it takes the caller's request context and
// the sync's own arguments, and every pass and client reads both from there. Without
// a radio interface it runs the TCP pass: every area on a client of its own in a pool
// of up to `max_workers` threads (one with a relay route), results taken in list
// order. With an interface it runs `_sync_all_subscriptions_radio`: one client, one
// request in flight, probe rounds over the pending areas, then fetches fewest-missing
// first.
//
// Per area (`NexusCaller::sync_area`): offer (SYNC_REQ / SYNC_OFFER), fetch what is
// missing here (GET_DATA / RESP_DATA), decrypt, verify and store, then push what the
// hub lacks (ECHO_MSG). A push is not repeated: within 120 s to the same hub by any
// client of the process (`_recent_pushes`, monotonic clock), and within the store's
// acknowledgement window (7 days) to a hub that acknowledged it. Messages older than
// the offer's time bound are not pushed, since the hub left them out for the bound.
// Personal mail goes out sealed for its recipient whenever the store knows the
// recipient's key. Malformed entries of a hub's answer are skipped and logged.
// Over the radio: offers after the first ask for what is new since the last id taken
// (offer_cursors.h); a data answer holding fewer messages than asked is asked again
// for the rest; ids a hub will not give are not asked of it again for an hour; a
// message whose push could not travel by radio in one frame is not pushed by radio.
//
// Threads: the passes run on the caller's thread (the network service's poll
// thread) and block it; the TCP pass's workers call the callbacks handed in and the
// store at the same time, so both must be safe for that. Locks: each pass has its
// own progress lock (leaf; never held while calling out); the process state's lock
// (leaf, process_state.cpp) guards the de-duplication table, never held while sending.
//
// Errors of the store and of the callbacks handed in end the pass and reach the
// caller; network failures never do.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nexus_caller/nexus_caller.h"

namespace vesk::nexus_caller {

// (areas completed, areas in total, current area, pulled so far, announced missing so far)
using ProgressFn =
    std::function<void(int completed, int total, const std::string& area_name, int pulled, int expected)>;
// Lower time bound of one area; empty for none.
using SinceTsFn = std::function<std::string(const std::string& area_name)>;

// The sync's own arguments; who asks, the roads and the callbacks are the request
// context's.
struct SyncArgs {
    int max_workers = 8;  // the TCP pass's pool
    ProgressFn on_progress{};
    bool discover_full_catalog = false;
    std::optional<std::string> since_ts{};
    SinceTsFn since_ts_for{};
    std::optional<std::vector<std::string>> echo_regions{};
    std::optional<std::string> radio_sync_peer_hint{};  // the radio pass's first destination
    // A digest of the programs heard on the radio (neighbours_digest): broadcast probes
    // nobody answers are then paced (probe_pacing.h). Absent: never paced.
    std::optional<std::uint64_t> radio_neighbours{};
};

// The sync result: {"pulled", "pushed", "expected", "responded"} from the TCP pass,
// {"pulled", "pushed", "expected", "radio_peer"} from the radio pass.
Payload sync_all_subscriptions(const RequestContext& context, const SyncArgs& args = {});

// The radio pass over `area_names` on the context's interface; the catalogue step
// appends to that list.
Payload _sync_all_subscriptions_radio(const RequestContext& context, std::vector<std::string>& area_names,
                                      const SyncArgs& args = {});

// Catalogue replication before a pass without radio; the number of areas created.
int _discover_hub_catalog(const RequestContext& context,
                          const std::optional<std::vector<std::string>>& echo_regions = std::nullopt);

// ---- the push de-duplication table (process-wide) ----------------------------------------
// The window runs on the monotonic time of the caller's clock: a wall clock set back or
// forward neither holds a push back longer nor lets it go again sooner.
bool _was_recently_pushed(const std::string& dest_key, const std::string& msg_id, const clock::Clock& clock);
void _remember_push(const std::string& dest_key, const std::string& msg_id, const clock::Clock& clock);
// The table as a whole, emptied as in a fresh process only by the tests' peer
// (nexus_caller/tests/test_peer.h).
class RecentPushes {
    friend struct NexusCallerTestPeer;
    static void clear();
};

// "0x" and the lower-case hexadecimal digits without leading zeros.
std::string node_id_text(std::uint32_t node);

}  // namespace vesk::nexus_caller
