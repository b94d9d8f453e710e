// The subscription dialog's state machine, apart from its widgets.
//
// Two questions go to a hub (or, on a hub node, to the own store): the geo
// index (country -> regions, with the areas of no place: the global ones),
// then the areas of one place. The global areas are offered as a place of
// their own before the countries, and chosen at once when the hub has no
// regional area, so that a newcomer finds every area the hub offers (the base
// areas among them). Answers come back
// later through callbacks on the UI thread, in any order and possibly after
// the dialog closed: every leaf question carries the value of a counter, and
// an answer whose value is no longer current is dropped; callbacks hold the
// flow only weakly, so an answer for a closed dialog changes nothing.
//
// UI thread only.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk::modals {

// Value of the region choice "all regions" (no region name can hold 0x1F).
inline constexpr const char* SUB_ALL_REGIONS = "\x1f*";
// Value of the place choice "global areas" (no country code can hold 0x1F).
inline constexpr const char* SUB_GLOBAL = "\x1fG";

struct SubscribeBackend {
    using GeoCallback = std::function<void(std::optional<nlohmann::ordered_json>)>;
    using LeafCallback = std::function<void(std::optional<nlohmann::ordered_json>)>;
    // Client: ask a hub. Each answers whether the question was queued; the
    // callback is called once later when it was.
    std::function<bool(GeoCallback)> request_geo_index;
    std::function<bool(const std::string& country, const std::optional<std::string>& region, LeafCallback)>
        request_leaf;
    // Hub node: the own store. The geo index as {"geo_index": {...},
    // "global_areas": [{name, title, scope, ...}]}; a leaf
    // as a list of {name, title, scope, country, region}.
    std::function<nlohmann::ordered_json()> local_geo_index;
    std::function<nlohmann::ordered_json(const std::string& country, const std::optional<std::string>& region)>
        local_leaf;
    // The areas this node is subscribed to already: shown ticked, and not asked for again.
    std::function<std::set<std::string>()> subscribed;
};

struct SubscribeOption {
    std::string label;
    std::string value;
    bool operator==(const SubscribeOption&) const = default;
};

struct SubscribeView {
    std::vector<SubscribeOption> countries;
    std::string country_prompt;
    std::optional<std::string> country;  // chosen country
    std::vector<SubscribeOption> regions;
    bool region_enabled = false;
    std::optional<std::string> region;  // chosen region value (SUB_ALL_REGIONS for all)
    std::string status;
    bool echo_visible = false;
    std::vector<SubscribeOption> echoes;  // label "NAME — title", value the name
    std::set<std::string> ticked;         // the subscribed ones of `echoes` among them
    std::set<std::string> subscribed;     // those of `echoes` subscribed already (always ticked)
    std::vector<SubscribeOption> periods;
    std::string period;
    bool confirm_enabled = false;
};

struct SubscribePick {
    std::string name;
    std::string title;
    std::string scope;
    std::optional<std::string> country;
    std::optional<std::string> region;
    bool operator==(const SubscribePick&) const = default;
};

struct SubscribeResult {
    std::vector<SubscribePick> picks;
    std::string period;
    nlohmann::ordered_json to_json() const;  // {"picks": [...], "period": ...}
};

// The periods offered: all five, or those not longer than "week" on a node
// with neither an MQTT link nor an internet route.
std::vector<SubscribeOption> replication_period_options(bool lora_only);
std::string preselected_period(bool lora_only);

class SubscribeFlow : public std::enable_shared_from_this<SubscribeFlow> {
public:
    SubscribeFlow(SubscribeBackend backend, bool local_only, bool lora_only);

    // Called after every change of the view made by a late answer.
    void set_on_change(std::function<void()> on_change) { on_change_ = std::move(on_change); }

    // Asks for the geo index (the store at once on a hub node).
    void open();
    // The dialog is gone: later answers change nothing.
    void close() { closed_ = true; }

    void choose_country(const std::string& code);
    void choose_region(const std::string& value);
    void choose_period(const std::string& value);
    // The rows ticked; an area subscribed already stays ticked.
    void set_ticked(std::set<std::string> names);
    // The result (the ticked areas not subscribed yet), or nothing when there is none.
    std::optional<SubscribeResult> confirm() const;

    const SubscribeView& view() const { return view_; }
    int leaf_counter() const { return leaf_counter_; }

private:
    void on_geo_index(const std::optional<nlohmann::ordered_json>& answer);
    void ask_leaf();
    void on_leaf(const std::optional<nlohmann::ordered_json>& answer);
    void changed();

    SubscribeBackend backend_;
    bool local_only_;
    bool closed_ = false;
    int leaf_counter_ = 0;
    std::map<std::string, std::vector<std::string>> geo_;
    nlohmann::ordered_json globals_ = nlohmann::ordered_json::array();  // the answer's "global_areas"
    std::map<std::string, nlohmann::ordered_json> area_meta_;
    SubscribeView view_;
    std::function<void()> on_change_;
};

}  // namespace vesk::modals
