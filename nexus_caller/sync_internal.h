// Pieces the two subscription passes share (not installed for callers).
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "nexus_caller/log_text.h"
#include "nexus_caller/sync.h"

namespace vesk::nexus_caller::detail {

// The running tallies of one pass and its progress reports. "pulled" and
// "expected" move under `progress_lock` (a leaf lock: `on_progress` always runs
// outside it); `completed_holder` is written by the pass's thread and read by the
// callbacks of any thread.
class ProgressTally {
public:
    ProgressTally(int total, ProgressFn on_progress) : total_(total), on_progress_(std::move(on_progress)) {}

    void _report_progress(int completed_count, const std::string& area_name) const {
        if (!on_progress_) return;
        int pulled = 0, expected = 0;
        {
            std::lock_guard lock(progress_lock_);
            pulled = pulled_;
            expected = expected_;
        }
        on_progress_(completed_count, total_, area_name, pulled, expected);
    }
    // The missing-known callback of one area.
    std::function<void(int)> missing_known_for(const std::string& area_name) {
        return [this, area_name](int count) {
            {
                std::lock_guard lock(progress_lock_);
                expected_ += count;
            }
            _report_progress(completed_holder.load(), area_name);
        };
    }
    // The message-pulled callback of one area.
    std::function<void()> message_pulled_for(const std::string& area_name) {
        return [this, area_name] {
            {
                std::lock_guard lock(progress_lock_);
                ++pulled_;
            }
            _report_progress(completed_holder.load(), area_name);
        };
    }
    int pulled() const {
        std::lock_guard lock(progress_lock_);
        return pulled_;
    }
    int expected() const {
        std::lock_guard lock(progress_lock_);
        return expected_;
    }
    int total() const { return total_; }

    std::atomic<int> completed_holder{0};

private:
    const int total_;
    const ProgressFn on_progress_;
    mutable std::mutex progress_lock_;
    int pulled_ = 0;
    int expected_ = 0;
};

// Names joined by ", ", or "-" for none.
inline std::string join_or_dash(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out.empty() ? std::string("-") : out;
}

// The lower bound of one area in a pass: none for personal mail, else the
// per-area function's when given, else the pass's own.
inline std::string area_lower_bound(const std::string& area, const SinceTsFn& since_ts_for,
                                    const std::optional<std::string>& since_ts) {
    if (area == vesk::database::NETMAIL_AREA) return {};
    if (since_ts_for) return since_ts_for(area);
    return since_ts.value_or(std::string());
}

// Reads the "offer" list of an answer: items that are maps with a text "msg_id"
// (and a text, null or absent "to_node"); the others are counted in `skipped`.
// Nothing when the value is not a list.
std::optional<std::vector<OfferItem>> read_offer_items(const Payload& offer, int& skipped);

// Logs the entries of a hub's answer that could not be read.
void log_malformed(const std::string& area, std::uint32_t sender, int count);

}  // namespace vesk::nexus_caller::detail
