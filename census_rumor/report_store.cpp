/*
 * Decides which signed hub reports are held and picks those to hand on. add() and ingest() both
 * lead to offer(), which verifies the report, asks the installed predicate and measures the text
 * before it takes `_lock`; only then does it renew a held entry or find room for a new one.
 * `_reports`, `_order` and `_strangers` change together under that lock, while fresh() copies
 * shared pointers under it and sorts outside it.
 */
#include "census_rumor/report_store.h"

#include <algorithm>

#include "frame_forge/node_id.h"

namespace vesk::census_rumor {

StatsReportStore STORE;

namespace {

std::int64_t held_ts(const nlohmann::ordered_json& report) { return report.at("t").get<std::int64_t>(); }

// Reports are held by the hub they name, whichever spelling of its id the
// report carries (the report itself is kept as signed).
std::string hub_key(const nlohmann::ordered_json& report) {
    return frame_forge::canonicalize_node_id_text(report.at("n").get_ref<const std::string&>());
}

}  // namespace

// An offer() already running keeps its own shared pointer, so the predicate it is calling outlives
// a replacement here. An empty function becomes a null pointer, which offer() reads as knowing no
// hub.
void StatsReportStore::set_known_hubs(KnownHubs known) {
    auto held = known ? std::make_shared<const KnownHubs>(std::move(known)) : nullptr;
    const std::lock_guard guard(_known_lock);
    _known = std::move(held);
}

bool StatsReportStore::add(const nlohmann::ordered_json& report, const clock::Clock& clock) {
    return offer(report, clock, nullptr);
}

bool StatsReportStore::offer(const nlohmann::ordered_json& report, const clock::Clock& clock, const Source* source) {
    if (!verify_report(report, clock)) return false;
    // A report for no node at all is nobody's.
    if (!frame_forge::try_normalize_node_id(report.at("n").get_ref<const std::string&>())) return false;
    const std::string node_id = hub_key(report);
    const std::int64_t ts = held_ts(report);
    const auto& pk = report.at("pk").get_ref<const std::string&>();

    // Whether the hub is known is settled before the store's lock is taken:
    // the predicate asks other parts of the program. What a requester says of
    // itself (the node its frame names) proves nothing: anyone can name any node.
    bool known = source == nullptr;
    if (!known) {
        std::shared_ptr<const KnownHubs> predicate;
        {
            const std::lock_guard guard(_known_lock);
            predicate = _known;
        }
        if (predicate) {
            try {
                known = (*predicate)(node_id);
            } catch (...) {
                known = false;  // a predicate that fails knows nothing
            }
        }
    }
    Held entry{std::make_shared<const nlohmann::ordered_json>(report), 0, known};
    // Measured once here, so fresh() can fill its byte bound without writing each report out
    // again.
    entry.bytes = entry.report->dump().size();
    const double t_now = clock.wall();
    const double mono_now = clock.now();

    const std::lock_guard guard(_lock);
    const auto it = _reports.find(node_id);
    // A renewal needs neither budget nor room and leaves the hub's place in `_order` as it was. An
    // equal `t` is refused, so the same report offered twice is kept once.
    if (it != _reports.end()) {
        const auto& current = *it->second.report;
        if (held_ts(current) >= ts) return false;
        if (current.at("pk").get_ref<const std::string&>() != pk) return false;
        // A hub once known stays known while it is held.
        entry.known = entry.known || it->second.known;
        // `known` can only turn from false to true here, so a difference means one stranger fewer.
        if (it->second.known != entry.known) --_strangers;
        it->second = std::move(entry);
        return true;
    }
    // A new hub. Only the node's own knowledge passes the requester's budget.
    const bool counted = source != nullptr && !known;
    // Only asks; the budget is charged further down, once a place is certain, so a report refused
    // for lack of room costs the requester nothing.
    if (counted && !budget_locked(source->requester, mono_now, false)) return false;
    if (!entry.known) {
        if (_strangers >= MAX_STRANGER_REPORTS || _reports.size() >= MAX_REPORTS_HELD) drop_stale_locked(t_now);
        // With 100 fresh strangers held, another is refused even when the store has fewer than 200
        // reports.
        if (_strangers >= MAX_STRANGER_REPORTS || _reports.size() >= MAX_REPORTS_HELD) return false;
    } else if (_reports.size() >= MAX_REPORTS_HELD) {
        drop_stale_locked(t_now);
        if (_reports.size() >= MAX_REPORTS_HELD) {
            // A stranger gives way whatever its `t`; a known hub gives way only to a report newer
            // than its own.
            if (auto stranger = oldest_locked(false)) {
                erase_locked(*stranger);
            } else if (auto oldest = oldest_locked(true); oldest && held_ts(*_reports.at(*oldest).report) < ts) {
                erase_locked(*oldest);
            } else {
                return false;
            }
        }
    }
    if (counted) budget_locked(source->requester, mono_now, true);
    if (!entry.known) ++_strangers;
    _reports.emplace(node_id, std::move(entry));
    _order.push_back(node_id);
    return true;
}

bool StatsReportStore::budget_locked(const std::string& requester, double mono_now, bool take) {
    auto it = _budgets.find(requester);
    // An interval begun at 100 s is over at 700 s, and the new one starts at the present moment
    // with nothing counted.
    if (it != _budgets.end() && mono_now - it->second.since >= REQUESTER_INTERVAL) {
        it->second = Budget{mono_now, 0};
    }
    if (it == _budgets.end()) {
        if (!take) return true;  // a fresh budget has room
        if (_budgets.size() >= MAX_REQUESTERS_TRACKED) {
            std::erase_if(_budgets, [&](const auto& kv) { return mono_now - kv.second.since >= REQUESTER_INTERVAL; });
        }
        if (_budgets.size() >= MAX_REQUESTERS_TRACKED) {
            _budgets.erase(std::min_element(_budgets.begin(), _budgets.end(), [](const auto& a, const auto& b) {
                return a.second.since < b.second.since;
            }));
        }
        it = _budgets.emplace(requester, Budget{mono_now, 0}).first;
    }
    // Counts 0 to 7 leave room; the eighth new stranger brings the count to 8, and a ninth is
    // refused until the interval ends.
    if (it->second.added >= MAX_NEW_STRANGERS_PER_REQUESTER) return false;
    if (take) ++it->second.added;
    return true;
}

// Walks `_order` rather than the map, so that among equal `t` the hub that entered first is
// chosen.
std::optional<std::string> StatsReportStore::oldest_locked(bool known) const {
    std::optional<std::string> found;
    std::int64_t found_ts = 0;
    for (const auto& node_id : _order) {
        const auto& held = _reports.at(node_id);
        if (held.known != known) continue;
        const std::int64_t ts = held_ts(*held.report);
        if (!found || ts < found_ts) {
            found = node_id;
            found_ts = ts;
        }
    }
    return found;
}

// `node_id` must not refer to a string inside `_order` or `_reports`, since both are changed while
// it is still needed; offer() passes copies made by oldest_locked().
void StatsReportStore::erase_locked(const std::string& node_id) {
    const auto it = _reports.find(node_id);
    if (it == _reports.end()) return;
    if (!it->second.known) --_strangers;
    _reports.erase(it);
    std::erase(_order, node_id);
}

void StatsReportStore::drop_stale_locked(double t_now) {
    // Each id in `_order` has an entry in `_reports`, which is why the look-up result is used
    // unchecked. The entry goes first; returning true then removes the id.
    std::erase_if(_order, [&](const std::string& node_id) {
        const auto it = _reports.find(node_id);
        if (t_now - static_cast<double>(held_ts(*it->second.report)) <= MAX_REPORT_AGE) return false;
        if (!it->second.known) --_strangers;
        _reports.erase(it);
        return true;
    });
}

std::vector<nlohmann::ordered_json> StatsReportStore::fresh(std::optional<std::string> exclude_node_id,
                                                            const clock::Clock& clock, std::size_t max_bytes) const {
    const double t_now = clock.wall();
    std::vector<Held> collected;
    {
        const std::lock_guard guard(_lock);
        collected.reserve(_order.size());
        for (const auto& node_id : _order) {
            const auto& held = _reports.at(node_id);
            // Stale reports are passed over but stay held, as this method is const; offer() drops
            // them when it needs room.
            if (t_now - static_cast<double>(held_ts(*held.report)) <= MAX_REPORT_AGE) {
                collected.push_back(held);
            }
        }
    }
    if (exclude_node_id) {
        const std::string excluded = frame_forge::canonicalize_node_id_text(*exclude_node_id);
        std::erase_if(collected, [&](const Held& r) { return hub_key(*r.report) == excluded; });
    }
    std::stable_sort(collected.begin(), collected.end(), [](const Held& a, const Held& b) {
        if (a.known != b.known) return a.known;
        return held_ts(*a.report) > held_ts(*b.report);
    });
    std::vector<nlohmann::ordered_json> out;
    std::size_t bytes = 0;
    for (const auto& r : collected) {
        if (out.size() >= MAX_REPORTS_PER_EXCHANGE) break;
        // One separator per report besides its text.
        if (bytes + r.bytes + 1 > max_bytes) continue;
        bytes += r.bytes + 1;
        out.push_back(*r.report);
    }
    return out;
}

int StatsReportStore::ingest(const nlohmann::ordered_json& reports, const Source& source, const clock::Clock& clock) {
    if (!reports.is_array()) return 0;
    int accepted = 0;
    // At most 100 items are looked at, refused ones included, which bounds the signature checks
    // one list can cause.
    const std::size_t limit = std::min(reports.size(), MAX_REPORTS_PER_EXCHANGE * 2);
    for (std::size_t i = 0; i < limit; ++i) {
        if (offer(reports[i], clock, &source)) ++accepted;
    }
    return accepted;
}

void StatsReportStore::clear() {
    const std::lock_guard guard(_lock);
    _reports.clear();
    _order.clear();
    _strangers = 0;
    _budgets.clear();
}

std::size_t StatsReportStore::size() const {
    const std::lock_guard guard(_lock);
    return _reports.size();
}

std::size_t StatsReportStore::strangers() const {
    const std::lock_guard guard(_lock);
    return _strangers;
}

}  // namespace vesk::census_rumor
