/*
 * Leads the user from a place to a set of areas and a replication period, keeping all that the
 * dialog shows in one view structure. Opening fetches the geo index, which fills the places;
 * choosing a country selects all its regions and thereby asks for its areas, and choosing a region
 * asks again. The global areas arrive with the index and skip that second question. Each answer,
 * local or from a hub, ends in the same two handlers, with an empty optional standing for failure.
 * Ticks are then checked against the listed areas, and confirming turns the new ones into picks
 * without changing the flow.
 */
#include "app/ui/dialogs/subscribe_flow.h"

#include <algorithm>

#include "core/config.h"
#include "app/ui/dialogs/dialog_text.h"
#include "store/database.h"

namespace vesk::modals {
namespace {

using nlohmann::ordered_json;

// A missing key, a null and a value of another type all read as an empty string, so callers need a
// single test for "no usable text".
std::string str_of(const ordered_json& o, const char* key) {
    if (!o.is_object()) return {};
    const auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Unlike str_of, this keeps an absent or null value apart from an empty string that is really
// there.
std::optional<std::string> opt_str_of(const ordered_json& o, const char* key) {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Rows never offered: the local folders and the system area every node has.
bool is_folder_name(const std::string& n) {
    return n == "IN" || n == "OUT" || n == "ARCHIVE" || n == database::NETMAIL_AREA || n == database::GOV_AREA;
}

}  // namespace

std::vector<SubscribeOption> replication_period_options(bool lora_only) {
    static const char* const kOrder[] = {"all", "year", "month", "week", "day"};
    std::vector<SubscribeOption> out;
    for (const char* p : kOrder) {
        // A period is kept only if capping it at a week leaves it unchanged; "all" would come back
        // shortened and is skipped, while "week" stays.
        if (lora_only && config::cap_period(p, "week") != p) continue;
        out.push_back({dialog_text(std::string("opt_replication_") + p, p), p});
    }
    return out;
}

// The default goes through the same cap as the options, so a long default is not preselected when
// the list leaves it out.
std::string preselected_period(bool lora_only) {
    const std::string def = config::settings::REPLICATION_PERIOD.fallback;
    return lora_only ? config::cap_period(def, "week") : def;
}

ordered_json SubscribeResult::to_json() const {
    ordered_json list = ordered_json::array();
    for (const auto& p : picks) {
        ordered_json e = ordered_json::object();
        e["name"] = p.name;
        e["title"] = p.title;
        e["scope"] = p.scope;
        // An absent country or region is written as an explicit null, so both keys are present in
        // every pick.
        e["country"] = p.country ? ordered_json(*p.country) : ordered_json(nullptr);
        e["region"] = p.region ? ordered_json(*p.region) : ordered_json(nullptr);
        list.push_back(std::move(e));
    }
    ordered_json r = ordered_json::object();
    r["picks"] = std::move(list);
    r["period"] = period;
    return r;
}

SubscribeFlow::SubscribeFlow(SubscribeBackend backend, bool local_only, bool lora_only)
    : backend_(std::move(backend)), local_only_(local_only) {
    view_.periods = replication_period_options(lora_only);
    view_.period = preselected_period(lora_only);
    view_.country_prompt = dialog_text("msg_hub_loading", "Загрузка…");
    view_.regions = {};
}

void SubscribeFlow::changed() {
    if (on_change_) on_change_();
}

void SubscribeFlow::open() {
    view_.echo_visible = false;
    view_.status = dialog_text("msg_hub_loading", "Опрашиваю хаб…");
    if (local_only_) {
        std::optional<ordered_json> answer;
        try {
            // A store function that is unset or throws leaves the answer empty, which the handler
            // reports just like a hub that did not reply.
            if (backend_.local_geo_index) answer = backend_.local_geo_index();
        } catch (const std::exception&) {
            answer.reset();
        }
        on_geo_index(answer);
        return;
    }
    // The flow must already be owned by a shared_ptr when this runs; otherwise the weak pointer is
    // empty and the answer is dropped. Holding it weakly also keeps a waiting callback from
    // prolonging the flow's life.
    std::weak_ptr<SubscribeFlow> weak = weak_from_this();
    const bool queued =
        backend_.request_geo_index && backend_.request_geo_index([weak](std::optional<ordered_json> answer) {
            if (auto self = weak.lock(); self && !self->closed_) {
                self->on_geo_index(answer);
                self->changed();
            }
        });
    // A question that was not queued is never answered: say so now rather
    // than wait for ever.
    if (!queued) on_geo_index(std::nullopt);
}

// Rebuilds the list of places from nothing, so a failed or empty answer leaves no countries of an
// earlier one. Parts of an unexpected type are skipped rather than rejected, and a country whose
// regions are unreadable is still offered, with an empty region list.
void SubscribeFlow::on_geo_index(const std::optional<ordered_json>& answer) {
    geo_.clear();
    globals_ = ordered_json::array();
    view_.countries.clear();
    if (!answer) {
        view_.country_prompt = view_.status = dialog_text("msg_hub_no_reply", "Хаб не ответил, попробуйте позже");
        return;
    }
    if (answer->is_object()) {
        const auto it = answer->find("geo_index");
        if (it != answer->end() && it->is_object()) {
            for (const auto& [code, regions] : it->items()) {
                std::vector<std::string> list;
                if (regions.is_array()) {
                    for (const auto& r : regions)
                        if (r.is_string()) list.push_back(r.get<std::string>());
                } else if (regions.is_string()) {
                    // A lone string counts as a list of one region: {"XX": "North"} gives XX the
                    // single region North.
                    list.push_back(regions.get<std::string>());
                }
                geo_[code] = std::move(list);
            }
        }
        if (const auto g = answer->find("global_areas"); g != answer->end() && g->is_array()) {
            for (const auto& e : *g) {
                const std::string name = str_of(e, "name");
                // Filtering here, and not just in on_leaf, matters because an empty globals_
                // decides that the global place is not offered.
                if (!name.empty() && !is_folder_name(name)) globals_.push_back(e);
            }
        }
    }
    if (geo_.empty() && globals_.empty()) {
        view_.country_prompt = view_.status = dialog_text("msg_sub_no_areas", "У хаба нет эхоконференций");
        return;
    }
    if (!globals_.empty()) view_.countries.push_back({dialog_text("opt_sub_global", "Общие (без страны)"), SUB_GLOBAL});
    for (const auto& [code, regions] : geo_) view_.countries.push_back({code, code});  // std::map: sorted
    view_.country_prompt = dialog_text("lbl_sub_country", "Страна");
    view_.status.clear();
    // Nothing regional: the global areas are the whole offer, shown at once.
    if (geo_.empty()) choose_country(SUB_GLOBAL);
}

void SubscribeFlow::choose_country(const std::string& code) {
    if (code.empty()) return;
    view_.country = code;
    if (code == SUB_GLOBAL) {
        // The global areas came with the index: no region, no further question.
        ++leaf_counter_;  // an answer still due for a country is no longer current
        view_.regions.clear();
        view_.region.reset();
        view_.region_enabled = false;
        view_.echoes.clear();
        view_.ticked.clear();
        view_.subscribed.clear();
        view_.confirm_enabled = false;
        on_leaf(globals_);
        return;
    }
    std::vector<std::string> regions;
    // Sorting works on a copy, and a code absent from the index simply yields no regions beyond
    // the "all regions" row.
    if (const auto it = geo_.find(code); it != geo_.end()) regions = it->second;
    std::sort(regions.begin(), regions.end());
    view_.regions = {{dialog_text("opt_sub_all_regions", "— все регионы —"), SUB_ALL_REGIONS}};
    for (const auto& r : regions) view_.regions.push_back({r, r});
    view_.region_enabled = true;
    // Preselecting all regions is a region choice: the whole country is asked for.
    choose_region(SUB_ALL_REGIONS);
}

void SubscribeFlow::choose_region(const std::string& value) {
    if (value.empty()) return;
    view_.region = value;
    // The region is remembered even without a country, but there is nothing to ask for until one
    // is chosen.
    if (!view_.country) return;
    ask_leaf();
}

void SubscribeFlow::choose_period(const std::string& value) {
    if (value.empty()) return;
    view_.period = value;
}

void SubscribeFlow::ask_leaf() {
    // The old place's rows and ticks go before the new question, so nothing from it can be
    // confirmed while the answer is due.
    view_.echoes.clear();
    view_.ticked.clear();
    view_.subscribed.clear();
    view_.echo_visible = false;
    view_.confirm_enabled = false;
    view_.status = dialog_text("msg_sub_loading_echoes", "Запрашиваю список эхоконференций у хаба…");
    const std::string country = *view_.country;
    // The "all regions" marker is internal to the dialog; the backend receives an empty optional
    // in its place.
    const std::optional<std::string> region =
        view_.region && *view_.region != SUB_ALL_REGIONS ? view_.region : std::nullopt;
    if (local_only_) {
        std::optional<ordered_json> answer;
        try {
            if (backend_.local_leaf) answer = backend_.local_leaf(country, region);
        } catch (const std::exception&) {
            answer.reset();
        }
        on_leaf(answer);
        return;
    }
    // Each question takes the next number. If country A gets 1 and country B gets 2, a late answer
    // for A finds the counter at 2 and is ignored, whichever arrives first.
    const int token = ++leaf_counter_;
    std::weak_ptr<SubscribeFlow> weak = weak_from_this();
    const bool queued = backend_.request_leaf &&
                        backend_.request_leaf(country, region, [weak, token](std::optional<ordered_json> answer) {
                            auto self = weak.lock();
                            // An answer for an earlier choice of place, or for a closed dialog.
                            if (!self || self->closed_ || token != self->leaf_counter_) return;
                            self->on_leaf(answer);
                            self->changed();
                        });
    // The counter has already moved on, so a failure to queue this question still leaves earlier
    // answers outdated.
    if (!queued) on_leaf(std::nullopt);
}

void SubscribeFlow::on_leaf(const std::optional<ordered_json>& answer) {
    if (!answer) {
        view_.status = dialog_text("msg_hub_no_reply", "Хаб не ответил, попробуйте позже");
        return;
    }
    // These pointers refer into the answer and are valid only during this call; what is needed
    // later is copied into area_meta_.
    std::vector<const ordered_json*> entries;
    if (answer->is_array()) {
        for (const auto& e : *answer) {
            const std::string name = str_of(e, "name");
            if (name.empty() || is_folder_name(name)) continue;
            entries.push_back(&e);
        }
    }
    if (entries.empty()) {
        view_.status = dialog_text("msg_sub_leaf_empty", "У хаба нет эхоконференций этого места");
        return;
    }
    area_meta_.clear();
    for (const auto* e : entries) {
        const std::string name = str_of(*e, "name");
        std::string title = str_of(*e, "title");
        if (title.empty()) title = name;
        ordered_json meta = ordered_json::object();
        // The key is checked first because operator[] on a const JSON object must not be used with
        // a missing key.
        meta["scope"] = (*e).contains("scope") ? (*e)["scope"] : ordered_json(nullptr);
        meta["country"] = (*e).contains("country") ? (*e)["country"] : ordered_json(nullptr);
        meta["region"] = (*e).contains("region") ? (*e)["region"] : ordered_json(nullptr);
        meta["title"] = title;
        area_meta_[name] = std::move(meta);
        view_.echoes.push_back({name + " — " + title, name});
    }
    std::set<std::string> subscribed;
    try {
        // If the subscriptions cannot be read, the list is still shown, with no area marked as
        // subscribed.
        if (backend_.subscribed) subscribed = backend_.subscribed();
    } catch (const std::exception&) {
        subscribed.clear();
    }
    view_.subscribed.clear();
    for (const auto& e : view_.echoes)
        if (subscribed.contains(e.value)) view_.subscribed.insert(e.value);
    // This has to follow the filling of echoes and subscribed, which set_ticked reads. With no
    // names given it ticks just the subscribed areas and leaves confirming disabled.
    set_ticked({});
    view_.echo_visible = true;
    view_.status.clear();
}

// Keeps only names that are listed and adds the subscribed ones back. With A, B and C listed and A
// subscribed, {B, X} becomes {A, B} and enables confirming; {} becomes {A} and disables it, as
// nothing new is ticked.
void SubscribeFlow::set_ticked(std::set<std::string> names) {
    std::set<std::string> known;
    bool fresh = false;
    for (const auto& e : view_.echoes) {
        const bool subscribed = view_.subscribed.contains(e.value);
        if (!names.contains(e.value) && !subscribed) continue;
        known.insert(e.value);
        fresh = fresh || !subscribed;
    }
    view_.ticked = std::move(known);
    view_.confirm_enabled = fresh;
}

std::optional<SubscribeResult> SubscribeFlow::confirm() const {
    if (!view_.confirm_enabled) return std::nullopt;
    SubscribeResult r;
    r.period = view_.period;
    for (const auto& e : view_.echoes) {  // in list order
        // Subscribed areas are ticked too, so they have to be left out here or they would be
        // requested again.
        if (!view_.ticked.contains(e.value) || view_.subscribed.contains(e.value)) continue;
        const std::string& name = e.value;
        SubscribePick p;
        p.name = name;
        const auto it = area_meta_.find(name);
        const ordered_json meta = it != area_meta_.end() ? it->second : ordered_json::object();
        const std::string scope = str_of(meta, "scope");
        // Without a usable scope in the answer, scope, country and region are all derived from the
        // area name; the two sources are never mixed within one pick.
        if (scope.empty()) {
            const config::GeoScope g = config::parse_geo_from_name(name);
            p.scope = g.scope;
            p.country = g.country;
            p.region = g.region;
        } else {
            p.scope = scope;
            p.country = opt_str_of(meta, "country");
            p.region = opt_str_of(meta, "region");
        }
        const std::string title = str_of(meta, "title");
        p.title = title.empty() ? name : title;
        r.picks.push_back(std::move(p));
    }
    return r;
}

}  // namespace vesk::modals
