// The process-wide store of statistics reports.
//
// StatsReportStore keeps, in memory only, the newest verified report of each
// hub heard of, in the order in which node ids first entered it, and hands out
// the fresh ones newest first. STORE is the one instance of the process; it
// lives in this shared library, so every library that links census_rumor sees
// the same store.
//
// Threads: add, fresh, ingest, clear and set_known_hubs may run on any thread
// at once. `_lock` guards `_reports`, `_order`, `_strangers` and `_budgets`;
// it is taken only around look-up, compare and store, never across signature
// checks, sorting or any outside call, and no other lock is ever taken while
// it is held. `_known_lock` guards only the predicate's pointer.
//
// Invariants: every held report passed verify_report; at most MAX_REPORTS_HELD
// node ids are held; per node the held `t` only grows and the held `pk` never
// changes. A held report is never modified (a newer one replaces it).
//
// Room. Reports are self-signed: anyone can make any number of hubs with keys
// of their own, so a report proves nothing about its hub. The store therefore
// tells two kinds apart. A known hub is one this node knows on its own roads:
// the installed predicate (the program's hubs heard on the air and the
// internet peers it reached as hubs) or a report this node adds itself. A
// report whose `n` names the node the requester's frame names is no proof of
// anything (a frame names whatever node its sender writes in it): it is a
// stranger like any other. Every other hub is a stranger. Strangers hold at
// most MAX_STRANGER_REPORTS places and one requester brings in at most
// MAX_NEW_STRANGERS_PER_REQUESTER new ones per REQUESTER_INTERVAL; renewals of held hubs are
// not counted. When room is needed, reports older than MAX_REPORT_AGE go
// first, then (for a known hub only) the stranger with the oldest `t`, then
// the known hub with the oldest `t` when it is older than the new report. So
// no number of forged hubs keeps a known hub out, and strangers cannot push
// one another out faster than the requesters' budgets allow. The budgets of
// at most MAX_REQUESTERS_TRACKED requesters are held; beyond that the one
// whose interval began first is forgotten (its budget starts again: the cap
// on strangers still holds).
//
// Answers. fresh() hands out at most MAX_CENSUS_BYTES of reports (their JSON
// text), known hubs first, each newest first; a report that does not fit is
// left out and the next ones are tried. A report larger than the bound (a hub
// naming some 450 clients or more) is never handed on. So an exchange is
// answered with a few KiB of census, whatever was sent in.
//
// Ages are measured against the wall time of the clock each call is given (by
// default the system clock); requester intervals against its monotonic time.
// The known-hub predicate is called without `_lock` held, so it may take
// locks of its own (never this store's).
#pragma once

#include "census_rumor/census_rumor.h"

#include <nlohmann/json.hpp>

#include <functional>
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

    // (canonical node id) -> whether this node knows that hub on its own roads.
    using KnownHubs = std::function<bool(const std::string& node_id)>;

    // Who handed a list of reports in.
    struct Source {
        // The key of the requester's budget: its address (IPv6 by its /64), its
        // connection for a peer on the loopback address (each relay pairing is
        // one), or the hub this node asked.
        std::string requester;
    };

    // Installs the predicate (empty: none); replaces the one before.
    void set_known_hubs(KnownHubs known);

    // Keeps `report`, a report this node makes or takes on its own account
    // (a known hub), when it verifies and is newer than the held report of
    // its node under the same key. Answers whether it was kept.
    bool add(const nlohmann::ordered_json& report, const clock::Clock& clock = *clock::system_clock());

    // The held reports at most MAX_REPORT_AGE old, without those of
    // `exclude_node_id`: those of known hubs first, each part newest first
    // (ties in store order), at most MAX_REPORTS_PER_EXCHANGE and at most
    // `max_bytes` of JSON text together. Each is the complete map as its author sent it.
    std::vector<nlohmann::ordered_json> fresh(std::optional<std::string> exclude_node_id = std::nullopt,
                                              const clock::Clock& clock = *clock::system_clock(),
                                              std::size_t max_bytes = MAX_CENSUS_BYTES) const;

    // Offers the first 2 * MAX_REPORTS_PER_EXCHANGE items of a list received
    // from `source` under the rules of room and budget above; answers how
    // many were kept. Anything but a list gives 0.
    int ingest(const nlohmann::ordered_json& reports, const Source& source,
               const clock::Clock& clock = *clock::system_clock());

    void clear();

    // Number of node ids held, and of those the strangers (for tests and diagnostics).
    std::size_t size() const;
    std::size_t strangers() const;

private:
    struct Held {
        std::shared_ptr<const nlohmann::ordered_json> report;
        std::size_t bytes = 0;  // of its JSON text
        bool known = false;
    };
    struct Budget {
        double since = 0.0;  // monotonic start of the interval
        std::size_t added = 0;
    };
    // Why a report is offered: on this node's own account, or from a requester
    // (nothing: own account).
    bool offer(const nlohmann::ordered_json& report, const clock::Clock& clock, const Source* source);

    // Drops held reports older than MAX_REPORT_AGE; caller holds _lock.
    void drop_stale_locked(double t_now);
    // Drops the held report of `node_id`; caller holds _lock.
    void erase_locked(const std::string& node_id);
    // The held node with the oldest `t` among the known (or the strangers);
    // nothing when there is none. Caller holds _lock.
    std::optional<std::string> oldest_locked(bool known) const;
    // Room in the budget of `requester` now; counts one when `take`. Caller holds _lock.
    bool budget_locked(const std::string& requester, double mono_now, bool take);

    mutable std::mutex _lock;
    std::unordered_map<std::string, Held> _reports;
    std::vector<std::string> _order;  // node ids in the order they first entered
    std::size_t _strangers = 0;       // held reports that are not `known`
    std::unordered_map<std::string, Budget> _budgets;

    mutable std::mutex _known_lock;  // guards _known (a leaf: taken alone)
    std::shared_ptr<const KnownHubs> _known;
};

// The one report store of the process.
extern StatsReportStore STORE;

}  // namespace vesk::census_rumor
