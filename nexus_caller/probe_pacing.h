// Broadcast probes that nobody answers are paced, process-wide.
//
// A radio pass with no hub to address (no present peer hint) probes by broadcast: every
// board in range hears it and relays it. A node with no hub in range, and a hub whose own
// poll looks for other hubs on its air, would send one at every poll for nothing: an idle
// hub and two nodes spent a tenth of their air that way. So after a pass whose broadcast
// probe nobody answered, the next 1, 2, 4 ... passes (at most `BROADCAST_PROBE_SKIP_MAX`)
// send none and end at once as if nobody had answered; an answer ends the pacing, and so
// does any change in the programs the caller hears on the radio (`neighbours`, a digest of
// their ids): a hub that comes into range is heard first (its hello), and the next poll
// probes at once. A pass with a present peer hint is addressed and never paced; a pass
// whose caller names no neighbours is never paced either.
//
// Thread-safe: one leaf lock, held for one operation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::nexus_caller {

inline constexpr int BROADCAST_PROBE_SKIP_MAX = 16;

// A digest of the radio neighbours' ids (order does not matter).
std::uint64_t neighbours_digest(std::vector<std::string> node_ids);

// Whether a pass may send a broadcast probe now, with these neighbours; a false answer
// counts one skipped pass.
bool broadcast_probe_allowed(std::uint64_t neighbours);
// A pass probed by broadcast: whether any hub answered.
void broadcast_probe_done(std::uint64_t neighbours, bool answered);

// The pacing as a whole, forgotten as in a fresh process only by the tests' peer
// (nexus_caller/tests/test_peer.h).
class BroadcastProbePacing {
    friend struct NexusCallerTestPeer;
    static void reset();
};

}  // namespace vesk::nexus_caller
