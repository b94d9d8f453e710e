#include "nexus_caller/probe_pacing.h"

#include <algorithm>
#include <mutex>

namespace vesk::nexus_caller {

namespace {

struct Pacing {
    std::mutex lock;  // leaf
    std::uint64_t neighbours = 0;
    int gap = 0;   // passes to skip after the next unanswered probe (0: none yet)
    int left = 0;  // passes still to skip
};

Pacing& pacing() {
    static Pacing p;
    return p;
}

}  // namespace

std::uint64_t neighbours_digest(std::vector<std::string> node_ids) {
    std::sort(node_ids.begin(), node_ids.end());
    // FNV-1a over the sorted ids, each ended by a zero byte.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const auto& id : node_ids) {
        for (unsigned char c : id) h = (h ^ c) * 0x100000001b3ull;
        h = (h ^ 0u) * 0x100000001b3ull;
    }
    return h;
}

bool broadcast_probe_allowed(std::uint64_t neighbours) {
    auto& p = pacing();
    std::lock_guard guard(p.lock);
    if (neighbours != p.neighbours) {
        p.neighbours = neighbours;
        p.gap = 0;
        p.left = 0;
    }
    if (p.left <= 0) return true;
    --p.left;
    return false;
}

void broadcast_probe_done(std::uint64_t neighbours, bool answered) {
    auto& p = pacing();
    std::lock_guard guard(p.lock);
    p.neighbours = neighbours;
    if (answered) {
        p.gap = 0;
        p.left = 0;
        return;
    }
    p.gap = std::clamp(p.gap * 2, 1, BROADCAST_PROBE_SKIP_MAX);
    p.left = p.gap;
}

void BroadcastProbePacing::reset() {
    auto& p = pacing();
    std::lock_guard guard(p.lock);
    p.neighbours = 0;
    p.gap = 0;
    p.left = 0;
}

}  // namespace vesk::nexus_caller
