// The mail poll's entry and its TCP pass, and catalogue replication.
//
// The TCP pass runs every area on a client of its own in a pool of worker threads
// (one with a relay route) and takes the results in list order: a quick area that
// follows a slow one waits for it, so progress counts areas in order. An error of an
// area reaches the pass when it comes to that area's result; areas not yet started
// are then dropped, running ones waited for, and the error passes on.
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/logging.h"
#include "store/database.h"
#include "core/settings_rules.h"
#include "census_rumor/report_store.h"
#include "nexus_caller/sync_internal.h"
#include "platform/text/truth.h"

namespace vesk::nexus_caller {

using vesk::database::DatabaseManager;

namespace {

Payload empty_area_result() {
    Payload out = Payload::object();
    out["pulled"] = 0;
    out["pushed"] = 0;
    out["responded"] = false;
    return out;
}

bool truth_of(const Payload& result, const char* key) {
    auto it = result.find(key);
    return it != result.end() && vesk::text::truth(*it);
}

// Runs tasks 0..n-1 on `workers` threads in submission order; results are taken in
// the same order, each when it is ready.
class OrderedPool {
public:
    OrderedPool(std::size_t n, std::size_t workers, std::function<Payload(std::size_t)> task)
        : task_(std::move(task)), slots_(n) {
        for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
    }
    ~OrderedPool() { stop_and_join(); }

    // The result of task `i`; its error passes on.
    Payload take(std::size_t i) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return slots_[i].done; });
        if (slots_[i].error) std::rethrow_exception(slots_[i].error);
        return std::move(slots_[i].result);
    }
    // Tasks not yet started are dropped; running ones are waited for.
    void stop_and_join() {
        {
            std::lock_guard lock(m_);
            abandoned_ = true;
        }
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }

private:
    struct Slot {
        bool done = false;
        Payload result;
        std::exception_ptr error;
    };
    void run() {
        for (;;) {
            std::size_t i;
            {
                std::lock_guard lock(m_);
                if (abandoned_ || next_ >= slots_.size()) return;
                i = next_++;
            }
            Slot out;
            try {
                out.result = task_(i);
            } catch (...) {
                out.error = std::current_exception();
            }
            {
                std::lock_guard lock(m_);
                slots_[i].result = std::move(out.result);
                slots_[i].error = out.error;
                slots_[i].done = true;
            }
            cv_.notify_all();
        }
    }

    std::function<Payload(std::size_t)> task_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Slot> slots_;
    std::size_t next_ = 0;
    bool abandoned_ = false;
    std::vector<std::thread> threads_;
};

// The names of the store's areas catalogue discovery must not create: every area
// it holds and every area retired or rejected by governance.
std::set<std::string> known_areas() {
    std::set<std::string> known;
    for (const auto& a : DatabaseManager::get_areas_with_counts()) known.insert(a.name);
    for (const auto& [name, state] : DatabaseManager::get_area_states()) {
        if (state == "retired" || state == "rejected") known.insert(name);
    }
    return known;
}

std::optional<std::string> optional_text(const Payload& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

// Creates one catalogue entry when it names an area the node does not know; its
// name when it called the store for it. Entries that are no map are skipped and
// counted.
std::optional<std::string> create_from_entry(const Payload& entry, const std::set<std::string>& known, int& skipped) {
    if (!entry.is_object()) {
        ++skipped;
        return std::nullopt;
    }
    const std::string name = optional_text(entry, "name").value_or(std::string());
    if (name.empty() || known.count(name) != 0) return std::nullopt;
    auto scope = optional_text(entry, "scope");
    auto country = optional_text(entry, "country");
    auto region = optional_text(entry, "region");
    if (!scope || scope->empty()) {
        const auto geo = vesk::config::parse_geo_from_name(name);
        scope = geo.scope;
        country = geo.country;
        region = geo.region;
    }
    const auto title = optional_text(entry, "title");
    DatabaseManager::add_echo_area_if_missing(name, title && !title->empty() ? *title : name, scope, country, region,
                                              false);
    return name;
}

const Payload* available_areas(const Payload& payload, int& skipped) {
    if (!payload.is_object()) {
        ++skipped;
        return nullptr;
    }
    auto it = payload.find("available_areas");
    if (it == payload.end() || it->is_null()) return nullptr;
    if (!it->is_array()) {
        ++skipped;
        return nullptr;
    }
    return &*it;
}

}  // namespace

// ---------------------------------------------------------------- catalogue discovery

std::vector<std::string> NexusCaller::discover_catalog(std::optional<NodeIdArg> dest_node_id,
                                                       std::optional<double> timeout,
                                                       const std::optional<std::vector<std::string>>& echo_regions) {
    Payload req = Payload::object();
    if (echo_regions) req["echo_regions"] = *echo_regions;
    auto result = request(frame_forge::REQ_AREA_LIST, req,
                          RequestOptions{dest_node_id, timeout ? *timeout : timing().sync_request_timeout, false});
    if (!result || result->resp_type != frame_forge::RESP_AREA_LIST) return {};
    int skipped = 0;
    std::vector<std::string> new_areas;
    if (const Payload* entries = available_areas(result->payload, skipped)) {
        const auto known = known_areas();
        for (const auto& entry : *entries) {
            if (auto name = create_from_entry(entry, known, skipped)) new_areas.push_back(std::move(*name));
        }
    }
    detail::log_malformed("-", result->sender, skipped);
    return new_areas;
}

int _discover_hub_catalog(const std::string& node_id, const RadioBoardPtr& interface, const std::string& host, int port,
                          const std::optional<std::vector<TcpTarget>>& targets,
                          const std::optional<RelaySettings>& relay,
                          const std::optional<std::vector<std::string>>& echo_regions, ClockPtr clock) {
    AreaListArgs args;
    args.clock = std::move(clock);
    args.host = host;
    args.port = port;
    args.node_id = node_id;
    args.targets = targets;
    args.interface = interface;
    args.timeout = CATALOG_DISCOVERY_TIMEOUT;
    args.relay = relay;
    if (echo_regions) args.echo_regions = Payload(*echo_regions);
    // Statistics reports never go over the radio.
    if (!interface) {
        Payload reports = Payload::array();
        for (auto& r : census_rumor::STORE.fresh()) reports.push_back(std::move(r));
        args.stats_reports = std::move(reports);
    }
    const Payload answer = NexusCaller::get_area_list(args);
    if (!interface) {
        auto it = answer.find("stats_reports");
        census_rumor::STORE.ingest(it != answer.end() ? *it : Payload());
    }
    int skipped = 0;
    int discovered = 0;
    if (const Payload* entries = available_areas(answer, skipped)) {
        const auto known = known_areas();
        for (const auto& entry : *entries) {
            if (create_from_entry(entry, known, skipped)) ++discovered;
        }
    }
    if (skipped > 0) {
        logging::log_repeated(detail::log(), spdlog::level::warn, "log_sync_malformed_catalog",
                              {{"count", std::to_string(skipped)}});
    }
    return discovered;
}

// ---------------------------------------------------------------- the pass

Payload sync_all_subscriptions(const std::string& node_id, const SyncAllOptions& o) {
    const std::optional<std::string> since_ts = o.since_ts.value_or(std::string());

    if (o.discover_full_catalog && !o.interface) {
        const int added =
            _discover_hub_catalog(node_id, o.interface, o.host, o.port, o.targets, o.relay, o.echo_regions, o.clock);
        if (added != 0) {
            detail::log()->info(detail::tr("log_hub_catalog_discovered", {{"count", std::to_string(added)}}));
        }
    }

    std::vector<std::string> area_names;
    bool has_netmail = false;
    for (const auto& a : DatabaseManager::get_areas_with_counts()) {
        if (a.gov_state && (*a.gov_state == "retired" || *a.gov_state == "rejected")) continue;
        if (a.name == vesk::database::NETMAIL_AREA) has_netmail = true;
        area_names.push_back(a.name);
    }
    if (!has_netmail) area_names.emplace_back(vesk::database::NETMAIL_AREA);

    if (o.interface) {
        RadioPassOptions r;
        r.on_progress = o.on_progress;
        r.is_node_present = o.is_node_present;
        r.cancel_event = o.cancel_event;
        r.is_interface_current = o.is_interface_current;
        r.is_node_compatible = o.is_node_compatible;
        r.since_ts = since_ts;
        r.discover_full_catalog = o.discover_full_catalog;
        r.radio_sync_peer_hint = o.radio_sync_peer_hint;
        r.is_peer_pulling = o.is_peer_pulling;
        r.echo_regions = o.echo_regions;
        r.since_ts_for = o.since_ts_for;
        r.proto_via_mqtt = o.proto_via_mqtt;
        r.hub_beacon_seen = o.hub_beacon_seen;
        r.checkpoint = o.checkpoint;
        r.clock = o.clock;
        return _sync_all_subscriptions_radio(node_id, o.interface, area_names, r);
    }

    Payload totals = Payload::object();
    totals["pulled"] = 0;
    totals["pushed"] = 0;
    totals["expected"] = 0;
    totals["responded"] = false;
    const int total = static_cast<int>(area_names.size());
    detail::ProgressTally tally(total, o.on_progress);
    int completed = 0;
    std::vector<std::string> answered;

    const int pool_size = o.relay ? 1 : std::min(o.max_workers, total);
    if (pool_size < 1) throw std::invalid_argument("sync pool needs at least one worker");

    auto sync_one = [&](std::size_t index) -> Payload {
        const std::string& area_name = area_names[index];
        if (o.cancel_event && o.cancel_event->is_set()) return empty_area_result();
        CallerOptions co;
        co.host = o.host;
        co.port = o.port;
        co.node_id = node_id;
        co.targets = o.targets;
        co.is_node_present = o.is_node_present;
        co.cancel_event = o.cancel_event;
        co.relay = o.relay;
        co.is_node_compatible = o.is_node_compatible;
        co.is_peer_pulling = o.is_peer_pulling;
        co.proto_via_mqtt = o.proto_via_mqtt;
        co.clock = o.clock;
        NexusCaller client(std::move(co));
        SyncAreaOptions so;
        so.on_missing_known = tally.missing_known_for(area_name);
        so.on_message_pulled = tally.message_pulled_for(area_name);
        so.since_ts = detail::area_lower_bound(area_name, o.since_ts_for, since_ts);
        return client.sync_area(area_name, so);
    };

    {
        OrderedPool pool(area_names.size(), static_cast<std::size_t>(pool_size), sync_one);
        for (std::size_t i = 0; i < area_names.size(); ++i) {
            const Payload result = pool.take(i);
            totals["pushed"] = totals["pushed"].get<int>() + result.at("pushed").get<int>();
            if (truth_of(result, "responded")) {
                totals["responded"] = true;
                if (area_names[i] != vesk::database::NETMAIL_AREA) answered.push_back(area_names[i]);
            }
            ++completed;
            tally.completed_holder.store(completed);
            tally._report_progress(completed, area_names[i]);
        }
        pool.stop_and_join();
    }

    if (!answered.empty()) DatabaseManager::mark_initial_replication_done(answered);
    totals["pulled"] = tally.pulled();
    totals["expected"] = tally.expected();
    const std::string line = detail::tr("log_hub_sync_all_result", {{"count", std::to_string(total)},
                                                                    {"pulled", std::to_string(tally.pulled())},
                                                                    {"pushed", totals["pushed"].dump()}});
    if (tally.pulled() != 0 || totals["pushed"].get<int>() != 0) {
        detail::log()->info(line);
    } else {
        detail::log()->debug(line);
    }
    return totals;
}

}  // namespace vesk::nexus_caller
