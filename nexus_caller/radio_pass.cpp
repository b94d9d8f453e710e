// The radio pass: probe rounds over the pending areas, then the answered areas
// fetched fewest-missing first; a hinted peer, a catalogue step once a peer is known.
//
// The shared half-duplex channel carries one request at a time: areas are never run
// side by side, and the retry budget is spread as rounds over all areas rather than
// spent on one. Areas that never answer are left for the next poll.
#include <algorithm>
#include <cassert>
#include <map>
#include <unordered_set>

#include "core/logging.h"
#include "core/config.h"
#include "store/database.h"
#include "nexus_caller/offer_cursors.h"
#include "nexus_caller/radio_pass.h"
#include "nexus_caller/probe_pacing.h"
#include "platform/text/truth.h"

namespace vesk::nexus_caller {

using frame_forge::FrameForge;
using vesk::database::DatabaseManager;

namespace {

bool cancelled(const std::shared_ptr<Event>& e) { return e && e->is_set(); }

}  // namespace

RadioSyncPass::RadioSyncPass(const RequestContext& context, std::vector<std::string>& area_names, const SyncArgs& args)
    : client(context),
      area_names_(area_names),
      ctx_(context),
      args_(args),
      tally_(static_cast<int>(area_names.size()), args.on_progress) {
    assert(ctx_.interface);
    batch_sync_enabled =
        vesk::config::get(vesk::config::ConfigManager::load_config(), vesk::config::settings::RADIO_BATCH_SYNC_ENABLED);
}

void RadioSyncPass::_checkpoint() {
    if (ctx_.idle_hook) ctx_.idle_hook();
}

std::string RadioSyncPass::lower_bound(const std::string& area) const {
    return detail::area_lower_bound(area, args_.since_ts_for, args_.since_ts);
}

ProbeResult RadioSyncPass::_probe_round(const std::vector<std::string>& probe_pending,
                                        std::optional<std::uint32_t> dest) {
    ProbeResult result;
    if (cancelled(ctx_.cancel_event)) return result;
    _checkpoint();
    std::optional<NodeIdArg> dest_arg;
    if (dest) dest_arg = NodeIdArg(*dest);
    if (!dest) probed_by_broadcast_ = true;

    // A probe addressed to a hub asks it for what is new since the cursor (offer_cursors.h);
    // a broadcast one, which any hub may answer, asks for full offers.
    const double now = client.context().clock->now();
    auto since_id_for = [&](const std::string& area) {
        return dest_arg ? offer_since_id(FrameForge::_normalize_node_id(*dest_arg), area, now) : std::string();
    };

    if (batch_sync_enabled) {
        std::map<std::string, std::string> asked;
        for (const auto& area : probe_pending) asked.emplace(area, since_id_for(area));
        auto answer =
            client.request_sync_batch(probe_pending, dest_arg, std::nullopt, args_.since_ts.value_or(std::string()),
                                      args_.since_ts_for, [&](const std::string& area) { return asked[area]; });
        if (!answer) return result;
        for (const auto& area : probe_pending) {
            bool already = false;
            for (const auto& [name, _] : result) already = already || name == area;
            if (already) continue;
            if (const auto* offer = answer->find(area)) {
                result.emplace_back(area, SyncOffer{answer->sender, *offer, asked[area], true});
            }
        }
        last_known_peer = answer->sender;
        return result;
    }

    for (const auto& area : probe_pending) {
        if (cancelled(ctx_.cancel_event)) break;
        _checkpoint();
        auto answer = client.request_sync(area, since_id_for(area), dest_arg, std::nullopt, lower_bound(area));
        if (!answer) continue;
        last_known_peer = answer->sender;
        if (answer->sender) dest_arg = NodeIdArg(*answer->sender);
        bool replaced = false;
        for (auto& [name, held] : result) {
            if (name == area) {
                held = *answer;
                replaced = true;
            }
        }
        if (!replaced) result.emplace_back(area, std::move(*answer));
    }
    return result;
}

int RadioSyncPass::_missing_count(const std::string& area_name) const {
    const SyncOffer* offer = nullptr;
    for (const auto& [name, answer] : discovered_this_round) {
        if (name == area_name) offer = &answer;
    }
    if (!offer) return 0;
    std::unordered_set<std::string> remote;
    for (const auto& item : offer->offer) remote.insert(item.msg_id);
    for (const auto& m : DatabaseManager::get_messages_for_area(area_name)) remote.erase(m.msg_id);
    return static_cast<int>(remote.size());
}

std::pair<bool, int> RadioSyncPass::_fetch_order_key(const std::string& area_name) const {
    const int count = _missing_count(area_name);
    return {count == 0, count};
}

Payload RadioSyncPass::run() {
    pending_ = area_names_;
    take_peer_hint();
    if (!last_known_peer && args_.radio_neighbours && !broadcast_probe_allowed(*args_.radio_neighbours)) {
        detail::log()->debug(
            detail::tr("log_hub_sync_probe_paced", {{"passes", std::to_string(BROADCAST_PROBE_SKIP_MAX)}}));
        return finish();
    }

    for (int round_num = 1; round_num <= AREA_SYNC_MAX_ROUNDS; ++round_num) {
        if (cancelled(ctx_.cancel_event)) {
            detail::log()->debug(detail::tr("log_hub_radio_scan_cancelled"));
            break;
        }
        if (pending_.empty()) break;

        probe_pending();
        if (discovered_this_round.empty() && !last_known_peer && ctx_.hub_beacon_seen && !ctx_.hub_beacon_seen()) {
            detail::log()->info(detail::tr("log_hub_sync_no_hub_beacon"));
            break;
        }
        if (args_.discover_full_catalog && !catalog_discovered_ && last_known_peer) discover_catalog_once();
        if (peer_is_incompatible()) break;
        sync_answered_areas();

        peer_is_unconfirmed_hint_ = false;
        if (!pending_.empty() && round_num < AREA_SYNC_MAX_ROUNDS && !pause_between_rounds()) break;
    }
    if (probed_by_broadcast_ && args_.radio_neighbours)
        broadcast_probe_done(*args_.radio_neighbours, last_known_peer.has_value());
    return finish();
}

// Step 1: a configured peer hint that parses and is present becomes the destination
// of the first probes, marked unconfirmed until a hub answers.
void RadioSyncPass::take_peer_hint() {
    if (!args_.radio_sync_peer_hint || args_.radio_sync_peer_hint->empty()) return;
    std::optional<std::uint32_t> hinted;
    try {
        hinted = FrameForge::_normalize_node_id(NodeIdArg(*args_.radio_sync_peer_hint));
    } catch (const std::exception&) {
        hinted.reset();
    }
    if (hinted && (!ctx_.is_node_present || ctx_.is_node_present(node_id_text(*hinted)))) {
        last_known_peer = hinted;
        peer_is_unconfirmed_hint_ = true;
        detail::log()->info(detail::tr("log_hub_sync_peer_hint_used", {{"node", node_id_text(*hinted)}}));
    }
}

// Step 2: probes the pending areas (once more broadcast when an unconfirmed hint gave
// nothing) and leaves pending only the areas nobody answered.
void RadioSyncPass::probe_pending() {
    discovered_this_round = _probe_round(pending_, last_known_peer);
    if (discovered_this_round.empty() && peer_is_unconfirmed_hint_) {
        detail::log()->debug(detail::tr("log_hub_sync_peer_hint_stale", {{"node", node_id_text(*last_known_peer)}}));
        last_known_peer.reset();
        discovered_this_round = _probe_round(pending_, std::nullopt);
    }

    std::vector<std::string> still_pending;
    for (const auto& name : pending_) {
        bool answered = false;
        for (const auto& [area, _] : discovered_this_round) answered = answered || area == name;
        if (!answered) still_pending.push_back(name);
    }
    pending_ = std::move(still_pending);
}

// Step 3 (once per pass, when a peer is known): the peer's catalogue; its areas new to
// the pass join the pending ones and the pass's list.
void RadioSyncPass::discover_catalog_once() {
    assert(last_known_peer);
    catalog_discovered_ = true;
    std::vector<std::string> new_areas;
    try {
        new_areas = client.discover_catalog(NodeIdArg(*last_known_peer), std::nullopt, args_.echo_regions);
    } catch (const std::exception& e) {
        detail::log()->debug(detail::tr("log_hub_catalog_discover_failed", {{"error", e.what()}}));
        new_areas.clear();
    }
    if (new_areas.empty()) return;
    detail::log()->info(detail::tr("log_hub_catalog_discovered", {{"count", std::to_string(new_areas.size())}}));
    for (const auto& name : new_areas) {
        if (std::find(pending_.begin(), pending_.end(), name) == pending_.end()) pending_.push_back(name);
    }
    for (const auto& name : new_areas) {
        if (std::find(area_names_.begin(), area_names_.end(), name) == area_names_.end()) {
            area_names_.push_back(name);
        }
    }
}

// Step 4: whether the known peer is one this node must not sync with (logged); the
// pass ends then.
bool RadioSyncPass::peer_is_incompatible() const {
    if (!ctx_.is_node_compatible || !last_known_peer || ctx_.is_node_compatible(node_id_text(*last_known_peer))) {
        return false;
    }
    std::vector<std::string> names;
    for (const auto& [area, _] : discovered_this_round) names.push_back(area);
    logging::log_repeated(detail::log(), spdlog::level::warn, "log_sync_skip_incompatible",
                          {{"node", node_id_text(*last_known_peer)}, {"area", detail::join_or_dash(names)}});
    return true;
}

// Step 5: syncs the answered areas, fewest missing first and those with nothing missing
// last (ties keep probe order), each seeded with its probe answer.
void RadioSyncPass::sync_answered_areas() {
    std::vector<std::pair<std::pair<bool, int>, std::size_t>> order;
    for (std::size_t i = 0; i < discovered_this_round.size(); ++i) {
        order.emplace_back(_fetch_order_key(discovered_this_round[i].first), i);
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [_, index] : order) {
        if (cancelled(ctx_.cancel_event)) break;
        _checkpoint();
        const auto& [area_name, seed] = discovered_this_round[index];
        SyncAreaOptions so;
        so.on_missing_known = tally_.missing_known_for(area_name);
        so.on_message_pulled = tally_.message_pulled_for(area_name);
        so.seed_offer = seed;
        so.since_ts = lower_bound(area_name);
        const Payload result = client.sync_area(area_name, so);
        pushed_ += result.at("pushed").get<int>();
        auto responded = result.find("responded");
        if (responded != result.end() && vesk::text::truth(*responded) && area_name != vesk::database::NETMAIL_AREA) {
            just_completed_.push_back(area_name);
        }
        report_completed(area_name);
    }
}

// Step 6: the pause before the next round; false when a cancel ended it.
bool RadioSyncPass::pause_between_rounds() {
    const double pause = ctx_.timing.area_sync_retry_backoff;
    if (ctx_.cancel_event) return !ctx_.cancel_event->wait_for(pause);
    client.context().clock->sleep_for(pause);
    return true;
}

// Step 7: reports the areas nobody answered as done, marks the answered ones
// replicated, logs the pass and gives its totals.
Payload RadioSyncPass::finish() {
    for (const auto& name : pending_) {
        detail::log()->debug(detail::tr("log_hub_sync_unreachable", {{"area", name}}));
        report_completed(name);
    }
    if (!just_completed_.empty()) DatabaseManager::mark_initial_replication_done(just_completed_);

    Payload totals = Payload::object();
    totals["pulled"] = tally_.pulled();
    totals["pushed"] = pushed_;
    totals["expected"] = tally_.expected();
    totals["radio_peer"] = last_known_peer ? node_id_text(*last_known_peer) : std::string();
    detail::log_sync_all_result(static_cast<long long>(area_names_.size()), tally_.pulled(), pushed_);
    return totals;
}

void RadioSyncPass::report_completed(const std::string& area_name) {
    ++completed_;
    tally_.completed_holder.store(completed_);
    tally_._report_progress(completed_, area_name);
}

Payload _sync_all_subscriptions_radio(const RequestContext& context, std::vector<std::string>& area_names,
                                      const SyncArgs& args) {
    RadioSyncPass pass(context, area_names, args);
    return pass.run();
}

}  // namespace vesk::nexus_caller
