// The process-wide store of statistics reports.
//
// StatsReportStore keeps, in memory only, the newest verified report of each
// hub heard of, in the order in which node ids first entered it, and hands out
// the fresh ones newest first. STORE is the one instance of the process; it
// lives in this shared library, so every library that links census_rumor sees
// the same store.
//
// Threads: add, fresh, ingest and clear may run on any thread at once. `_lock`
// guards `_reports` and `_order`; it is taken only around look-up, compare and
// store, never across signature checks, sorting or any outside call, and no
// other lock is ever taken while it is held.
//
// Invariants: every held report passed verify_report; at most MAX_REPORTS_HELD
// node ids are held; per node the held `t` only grows and the held `pk` never
// changes. A held report is never modified (a newer one replaces it).
// When the store is full, reports older than MAX_REPORT_AGE are dropped
// before a report of a new node is refused, so that stale hubs cannot block
// the store for the life of the process. Ages are measured against the wall
// time of the clock each call is given (by default the system clock).
#pragma once

#include "census_rumor/census_rumor.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vesk::census_rumor {

class StatsReportStore {
public:
    StatsReportStore() = default;
    StatsReportStore(const StatsReportStore&) = delete;
    StatsReportStore& operator=(const StatsReportStore&) = delete;

    // Keeps `report` when it verifies and is newer than the held report of its
    // node under the same key. Answers whether it was kept.
    bool add(const nlohmann::ordered_json& report, const clock::Clock& clock = *clock::system_clock());

    // The held reports at most MAX_REPORT_AGE old, without those of
    // `exclude_node_id`, newest first (ties in store order), at most
    // MAX_REPORTS_PER_EXCHANGE. Each is the complete map as its author sent it.
    std::vector<nlohmann::ordered_json> fresh(std::optional<std::string> exclude_node_id = std::nullopt,
                                              const clock::Clock& clock = *clock::system_clock()) const;

    // Offers the first 2 * MAX_REPORTS_PER_EXCHANGE items of a received list to
    // add(); answers how many were kept. Anything but a list gives 0.
    int ingest(const nlohmann::ordered_json& reports, const clock::Clock& clock = *clock::system_clock());

    void clear();

    // Number of node ids held (for tests and diagnostics).
    std::size_t size() const;

private:
    using Held = std::shared_ptr<const nlohmann::ordered_json>;

    // Drops held reports older than MAX_REPORT_AGE; caller holds _lock.
    void drop_stale_locked(double t_now);

    mutable std::mutex _lock;
    std::unordered_map<std::string, Held> _reports;
    std::vector<std::string> _order;  // node ids in the order they first entered
};

// The one report store of the process.
extern StatsReportStore STORE;

}  // namespace vesk::census_rumor
