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

bool StatsReportStore::add(const nlohmann::ordered_json& report, const clock::Clock& clock) {
    if (!verify_report(report, clock)) return false;
    // A report for no node at all is nobody's.
    if (!frame_forge::try_normalize_node_id(report.at("n").get_ref<const std::string&>())) return false;
    const std::string node_id = hub_key(report);
    const std::int64_t ts = held_ts(report);
    const auto& pk = report.at("pk").get_ref<const std::string&>();
    auto copy = std::make_shared<const nlohmann::ordered_json>(report);
    const double t_now = clock.wall();

    const std::lock_guard guard(_lock);
    const auto it = _reports.find(node_id);
    if (it != _reports.end()) {
        const auto& current = *it->second;
        if (held_ts(current) >= ts) return false;
        if (current.at("pk").get_ref<const std::string&>() != pk) return false;
        it->second = std::move(copy);
        return true;
    }
    if (_reports.size() >= MAX_REPORTS_HELD) {
        drop_stale_locked(t_now);
        if (_reports.size() >= MAX_REPORTS_HELD) return false;
    }
    _reports.emplace(node_id, std::move(copy));
    _order.push_back(node_id);
    return true;
}

void StatsReportStore::drop_stale_locked(double t_now) {
    std::erase_if(_order, [&](const std::string& node_id) {
        const auto it = _reports.find(node_id);
        if (t_now - static_cast<double>(held_ts(*it->second)) <= MAX_REPORT_AGE) return false;
        _reports.erase(it);
        return true;
    });
}

std::vector<nlohmann::ordered_json> StatsReportStore::fresh(std::optional<std::string> exclude_node_id,
                                                            const clock::Clock& clock) const {
    const double t_now = clock.wall();
    std::vector<Held> collected;
    {
        const std::lock_guard guard(_lock);
        collected.reserve(_order.size());
        for (const auto& node_id : _order) {
            const auto& held = _reports.at(node_id);
            if (t_now - static_cast<double>(held_ts(*held)) <= MAX_REPORT_AGE) {
                collected.push_back(held);
            }
        }
    }
    if (exclude_node_id) {
        const std::string excluded = frame_forge::canonicalize_node_id_text(*exclude_node_id);
        std::erase_if(collected, [&](const Held& r) { return hub_key(*r) == excluded; });
    }
    std::stable_sort(collected.begin(), collected.end(),
                     [](const Held& a, const Held& b) { return held_ts(*a) > held_ts(*b); });
    if (collected.size() > MAX_REPORTS_PER_EXCHANGE) collected.resize(MAX_REPORTS_PER_EXCHANGE);
    std::vector<nlohmann::ordered_json> out;
    out.reserve(collected.size());
    for (const auto& r : collected) out.push_back(*r);
    return out;
}

int StatsReportStore::ingest(const nlohmann::ordered_json& reports, const clock::Clock& clock) {
    if (!reports.is_array()) return 0;
    int accepted = 0;
    const std::size_t limit = std::min(reports.size(), MAX_REPORTS_PER_EXCHANGE * 2);
    for (std::size_t i = 0; i < limit; ++i) {
        if (add(reports[i], clock)) ++accepted;
    }
    return accepted;
}

void StatsReportStore::clear() {
    const std::lock_guard guard(_lock);
    _reports.clear();
    _order.clear();
}

std::size_t StatsReportStore::size() const {
    const std::lock_guard guard(_lock);
    return _reports.size();
}

}  // namespace vesk::census_rumor
