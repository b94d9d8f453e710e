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
#include "frame_forge/node_id.h"
#include "nexus_caller/sync_internal.h"
#include "stewardry/governance.h"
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
        if (stewardry::contains(stewardry::AREA_STATES_HIDDEN, state)) known.insert(name);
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
                          RequestOptions{dest_node_id, timeout ? *timeout : ctx_.timing.sync_request_timeout, false});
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

namespace {

// The key of a hub's census budget: the road this node took to it. Through the
// relay that is the hub the relay paired this node with: each hub reached there
// spends a budget of its own, never one shared by every hub behind the relay.
std::string census_source_of(const RequestContext& context) {
    if (context.targets && !context.targets->empty()) {
        const auto& t = context.targets->front();
        return "hub " + t.first + ":" + std::to_string(t.second);
    }
    if (context.relay) return "hub relay " + frame_forge::canonicalize_node_id_text(context.relay->target_node_id);
    return "hub " + context.host + ":" + std::to_string(context.port);
}

}  // namespace

int _discover_hub_catalog(const RequestContext& context, const std::optional<std::vector<std::string>>& echo_regions) {
    const bool by_radio = static_cast<bool>(context.interface);
    AreaListArgs args;
    args.timeout = CATALOG_DISCOVERY_TIMEOUT;
    if (echo_regions) args.echo_regions = Payload(*echo_regions);
    // Statistics reports never go over the radio.
    if (!by_radio) {
        Payload reports = Payload::array();
        for (auto& r : census_rumor::STORE.fresh()) reports.push_back(std::move(r));
        args.stats_reports = std::move(reports);
    }
    const Payload answer = NexusCaller::get_area_list(context, args);
    if (!by_radio) {
        // The reports the hub asked hands on count against its budget like any
        // requester's. Which of them is its own proves nothing by the id its answer
        // names: a hub is known by the roads this node reached it on (the store's
        // predicate), never by what it says of itself.
        const census_rumor::StatsReportStore::Source source{.requester = census_source_of(context)};
        auto it = answer.find("stats_reports");
        census_rumor::STORE.ingest(it != answer.end() ? *it : Payload(), source);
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

namespace {

// Step 1 of a pass without radio (when asked for): the hub's catalogue, logged when it
// brought new areas.
void discover_catalog_before_tcp_pass(const RequestContext& context, const SyncArgs& args) {
    const int added = _discover_hub_catalog(context, args.echo_regions);
    if (added != 0) {
        detail::log()->info(detail::tr("log_hub_catalog_discovered", {{"count", std::to_string(added)}}));
    }
}

// Step 2: the areas of the pass, in store order: every area of the store but the
// retired and rejected ones, and personal mail last when the store does not list it.
std::vector<std::string> pass_areas() {
    std::vector<std::string> area_names;
    bool has_netmail = false;
    for (const auto& a : DatabaseManager::get_areas_with_counts()) {
        if (a.gov_state && stewardry::contains(stewardry::AREA_STATES_HIDDEN, *a.gov_state)) continue;
        if (a.name == vesk::database::NETMAIL_AREA) has_netmail = true;
        area_names.push_back(a.name);
    }
    if (!has_netmail) area_names.emplace_back(vesk::database::NETMAIL_AREA);
    return area_names;
}

// The TCP pass: every area on a client of its own in the pool, results taken in list
// order; the answered areas (personal mail apart) marked replicated.
class TcpSyncPass {
public:
    TcpSyncPass(const RequestContext& context, const SyncArgs& args, const std::vector<std::string>& area_names)
        : ctx_(context),
          args_(args),
          area_names_(area_names),
          tally_(static_cast<int>(area_names.size()), args.on_progress) {}

    Payload run() {
        run_pool();
        if (!answered_.empty()) DatabaseManager::mark_initial_replication_done(answered_);
        return finish();
    }

private:
    // One area on a client of its own (a worker thread's).
    Payload sync_one(std::size_t index) {
        const std::string& area_name = area_names_[index];
        if (ctx_.cancel_event && ctx_.cancel_event->is_set()) return empty_area_result();
        NexusCaller client(ctx_);
        SyncAreaOptions so;
        so.on_missing_known = tally_.missing_known_for(area_name);
        so.on_message_pulled = tally_.message_pulled_for(area_name);
        so.since_ts = detail::area_lower_bound(area_name, args_.since_ts_for, args_.since_ts);
        return client.sync_area(area_name, so);
    }

    // Runs the areas in the pool and takes their results in list order.
    void run_pool() {
        const int total = tally_.total();
        const int pool_size = ctx_.relay ? 1 : std::min(args_.max_workers, total);
        if (pool_size < 1) throw std::invalid_argument("sync pool needs at least one worker");
        OrderedPool pool(area_names_.size(), static_cast<std::size_t>(pool_size),
                         [this](std::size_t i) { return sync_one(i); });
        for (std::size_t i = 0; i < area_names_.size(); ++i) take_result(i, pool.take(i));
        pool.stop_and_join();
    }

    void take_result(std::size_t i, const Payload& result) {
        pushed_ += result.at("pushed").get<int>();
        if (truth_of(result, "responded")) {
            responded_ = true;
            if (area_names_[i] != vesk::database::NETMAIL_AREA) answered_.push_back(area_names_[i]);
        }
        ++completed_;
        tally_.completed_holder.store(completed_);
        tally_._report_progress(completed_, area_names_[i]);
    }

    // Logs the pass and gives its totals.
    Payload finish() const {
        Payload totals = Payload::object();
        totals["pulled"] = tally_.pulled();
        totals["pushed"] = pushed_;
        totals["expected"] = tally_.expected();
        totals["responded"] = responded_;
        detail::log_sync_all_result(tally_.total(), tally_.pulled(), pushed_);
        return totals;
    }

    const RequestContext& ctx_;
    const SyncArgs& args_;
    const std::vector<std::string>& area_names_;
    detail::ProgressTally tally_;
    int pushed_ = 0;
    int completed_ = 0;
    bool responded_ = false;
    std::vector<std::string> answered_;
};

}  // namespace

Payload sync_all_subscriptions(const RequestContext& context, const SyncArgs& args) {
    vesk::database::ensure_room_for_intake(STORE_ROOM_FOR_INTAKE);
    if (args.discover_full_catalog && !context.interface) discover_catalog_before_tcp_pass(context, args);
    std::vector<std::string> area_names = pass_areas();
    if (context.interface) return _sync_all_subscriptions_radio(context, area_names, args);
    return TcpSyncPass(context, args, area_names).run();
}

}  // namespace vesk::nexus_caller
