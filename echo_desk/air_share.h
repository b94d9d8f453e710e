// The hub's answer air, shared out per requester.
//
// Every answer the hub sends for a radio request (heard on the air or brought by the broker)
// is charged to the node that asked, in bytes of the answer frame, within a window of
// `window` seconds that starts with the first answer charged to it. A requester gets at most
// `bytes_per_window` in its window: a data answer is cut to what is left of its share, and an
// answer that does not fit at all is not sent (the caller counts and summarises it); the
// requester's next poll after its window asks again. The first answer of a window always
// goes, whatever its size (a radio answer has at most 255 fragments): an offer larger than a
// share must still reach its requester once per window, or a large subscription never syncs. So anyone holding the channel key can
// spend at most one share of the hub's air per window, however many requests it sends and
// however large the stored messages it names.
//
// At most `max_requesters` are held; a new one in a full table first drops those whose window
// is over, else the one whose window started first (it gets a fresh share: invented senders
// gain nothing they would not get with fresh ids anyway).
//
// Thread-safe: a leaf lock of its own, never held while calling out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace vesk::echo_desk {

class AirShare {
public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        std::size_t bytes_per_window = 16 * 1024;
        double window = 600.0;  // seconds
        std::size_t max_requesters = 1024;
    };

    AirShare() : AirShare(Limits{}) {}
    explicit AirShare(Limits limits) : limits_(limits) {}

    // What is left of the requester's share at `now`.
    std::size_t remaining(std::uint32_t requester, Clock::time_point now = Clock::now()) {
        std::lock_guard lock(lock_);
        auto it = used_.find(requester);
        if (it == used_.end() || expired(it->second, now)) return limits_.bytes_per_window;
        return it->second.bytes >= limits_.bytes_per_window ? 0 : limits_.bytes_per_window - it->second.bytes;
    }

    // Charges `bytes` when they fit what is left of the share or are the window's first
    // answer (true), else charges nothing (false). `force`: charged even past the share (an
    // answer that must go), always true.
    bool charge(std::uint32_t requester, std::size_t bytes, bool force = false, Clock::time_point now = Clock::now()) {
        std::lock_guard lock(lock_);
        auto it = used_.find(requester);
        if (it == used_.end()) {
            make_room(now);
            it = used_.emplace(requester, Use{now, 0}).first;
        } else if (expired(it->second, now)) {
            it->second = Use{now, 0};
        }
        if (!force && it->second.bytes > 0 && it->second.bytes + bytes > limits_.bytes_per_window) return false;
        it->second.bytes += bytes;
        return true;
    }

    std::size_t requesters() const {
        std::lock_guard lock(lock_);
        return used_.size();
    }

private:
    struct Use {
        Clock::time_point start;
        std::size_t bytes = 0;
    };

    bool expired(const Use& use, Clock::time_point now) const {
        return now - use.start >= std::chrono::duration<double>(limits_.window);
    }

    void make_room(Clock::time_point now) {
        if (used_.size() < limits_.max_requesters) return;
        std::erase_if(used_, [&](const auto& entry) { return expired(entry.second, now); });
        if (used_.size() < limits_.max_requesters || used_.empty()) return;
        auto oldest = used_.begin();
        for (auto it = used_.begin(); it != used_.end(); ++it) {
            if (it->second.start < oldest->second.start) oldest = it;
        }
        used_.erase(oldest);
    }

    const Limits limits_;
    mutable std::mutex lock_;
    std::unordered_map<std::uint32_t, Use> used_;
};

}  // namespace vesk::echo_desk
