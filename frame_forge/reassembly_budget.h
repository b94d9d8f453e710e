// The reassembly budget: the bytes of partial frames that all codecs sharing it
// may hold together, on top of each codec's own bounds. Every codec of a
// process shares process() unless it is given a budget of its own, so the
// partial frames of every connection, radio sender and broker link count
// against one bound. When a fragment takes the total over it, the partial
// frames touched least recently (of any codec) are dropped first.
//
// Shares: share(bytes) hands out a budget of its own carved from this one. The
// bytes of every share live are held back from this budget's own codecs, so
// this budget and its shares together still keep within max_bytes(), and the
// partial frames of one share's codecs can never drop those of another share or
// of this budget (the roads of the radio carrier each take one: frames from a
// broker cannot take the room of frames heard on the air).
//
// Side lane: a budget may keep a lane of its own bytes for fragments of a lesser road
// (share(from, bytes, side_bytes); the radio carrier's fragments from a broker). A
// partial frame whose fragments all came by the side lane is charged there, and only
// side-lane partial frames give way to it; the first fragment of the main road makes it
// a partial frame of the main lane. So a frame may complete from both roads, and no
// number of side-lane frames can drop one the main road is bringing.
//
// Threads: the budget's lock guards its own counters and the reassembly state
// of every codec attached to it; codecs take it for each fragment they file
// and when they end. It is a leaf lock: nothing else is taken while it is held.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "frame_forge/constants.h"

namespace vesk::frame_forge {

class FrameForge;

class ReassemblyBudget {
public:
    explicit ReassemblyBudget(std::size_t max_bytes = MAX_REASSEMBLY_BYTES) : max_bytes_(max_bytes) {}
    ~ReassemblyBudget();
    ReassemblyBudget(const ReassemblyBudget&) = delete;
    ReassemblyBudget& operator=(const ReassemblyBudget&) = delete;

    // The budget every codec uses unless given another; lives as long as the process.
    static const std::shared_ptr<ReassemblyBudget>& process();

    // Bytes charged for each held fragment besides its own bytes: the bookkeeping
    // of a fragment costs memory too, so empty fragments are not free.
    static constexpr std::size_t CHUNK_OVERHEAD = 64;

    // A budget of `bytes` taken out of this one for as long as it lives (see above).
    // Its own max_bytes() is fixed: it is what this budget holds back for it.
    static std::shared_ptr<ReassemblyBudget> share(const std::shared_ptr<ReassemblyBudget>& from, std::size_t bytes);
    // The same, `bytes` for the main lane and `side_bytes` more for the side lane.
    static std::shared_ptr<ReassemblyBudget> share(const std::shared_ptr<ReassemblyBudget>& from, std::size_t bytes,
                                                   std::size_t side_bytes);

    std::size_t max_bytes() const {
        std::lock_guard lock(mu_);
        return max_bytes_;
    }
    // Bytes held back for the shares of this budget live now.
    std::size_t shared_out() const {
        std::lock_guard lock(mu_);
        return shared_out_;
    }
    // What this budget's own codecs may hold: max_bytes() less the shares.
    std::size_t own_limit() const {
        std::lock_guard lock(mu_);
        return own_limit_locked();
    }
    // Takes effect at the next fragment filed. Not for a share (its bytes are held back
    // from the budget it came from): ignored there.
    void set_max_bytes(std::size_t max_bytes) {
        std::lock_guard lock(mu_);
        if (!parent_) max_bytes_ = max_bytes;
    }
    // Bytes charged now (chunk bytes plus CHUNK_OVERHEAD per chunk), partial
    // frames held, and partial frames dropped to keep within the budget.
    std::size_t bytes() const {
        std::lock_guard lock(mu_);
        return bytes_;
    }
    std::size_t partial_frames() const {
        std::lock_guard lock(mu_);
        return by_age_.size();
    }
    std::uint64_t evicted() const { return evicted_.load(std::memory_order_relaxed); }
    // The side lane's bound and the bytes charged to it now (both part of the figures above).
    std::size_t side_limit() const {
        std::lock_guard lock(mu_);
        return side_limit_;
    }
    std::size_t side_bytes() const {
        std::lock_guard lock(mu_);
        return side_bytes_;
    }

private:
    friend class FrameForge;
    struct Holder;  // one codec's reassembly state (frame_forge.cpp)

    std::size_t own_limit_locked() const { return max_bytes_ - std::min(shared_out_, max_bytes_); }
    std::size_t main_limit_locked() const {
        const std::size_t own = own_limit_locked();
        return own - std::min(side_limit_, own);
    }

    mutable std::mutex mu_;
    std::size_t max_bytes_;
    std::size_t shared_out_ = 0;
    // The budget this one is a share of (its bytes are given back when this one ends).
    std::shared_ptr<ReassemblyBudget> parent_;
    std::size_t bytes_ = 0;
    // Partial frames by the order of their latest fragment, oldest first:
    // touch number -> (holding codec state, message id).
    std::map<std::uint64_t, std::pair<Holder*, int>> by_age_;
    // The side lane: its bound, its bytes and its partial frames by age (as by_age_).
    std::size_t side_limit_ = 0;
    std::size_t side_bytes_ = 0;
    std::map<std::uint64_t, std::pair<Holder*, int>> side_by_age_;
    std::uint64_t next_touch_ = 0;
    std::atomic<std::uint64_t> evicted_{0};
};

}  // namespace vesk::frame_forge
