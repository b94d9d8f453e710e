/*
 * Turns raw values of the settings map and dotted area names into normalised answers: upper-case
 * codes, hide rules, time bounds and signed message bodies. Values come in through `stored` or the
 * typed `get`; where another kind of value is tolerated, `text_of` flattens it to text, which is
 * then trimmed and put in one case before it is compared. The period functions build on one
 * ordered table: rank decides the cap, days decide the time bound. Hiding an area first parses the
 * rules, then matches the name, and for records also looks at the subscription. Nothing parsed is
 * kept between calls.
 */
#include <array>
#include <random>

#include "core/area_names.h"
#include "core/config.h"
#include "core/settings_table.h"
#include "platform/text/time_text.h"

namespace vesk::config {

using nlohmann::ordered_json;

std::optional<std::string> json_scalar_text(const ordered_json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number() || value.is_boolean()) return value.dump();
    return std::nullopt;
}

namespace {

// Folds an absent key, null, a list and an object into the empty text, so callers need only one
// test for "nothing usable". It takes a pointer so that the result of `stored` can be passed
// straight in.
std::string text_of(const ordered_json* v) {
    if (v == nullptr) return {};
    return json_scalar_text(*v).value_or(std::string());
}

// Unset `days` means the period has no lower time bound.
struct Period {
    const char* name;
    std::optional<int> days;
};
// The order carries meaning: the index is the rank, and the last row is also the rank given to
// unknown names, so the freest period must stay last. `replication_period_order` repeats these
// names and must keep the same order.
constexpr std::array<Period, 5> kPeriods = {{
    {"day", 1},
    {"week", 7},
    {"month", 30},
    {"year", 365},
    {"all", std::nullopt},
}};

}  // namespace

const std::vector<std::string>& replication_period_order() {
    static const std::vector<std::string> order = {"day", "week", "month", "year", "all"};
    return order;
}

std::optional<int> replication_period_days(std::string_view period) {
    for (const Period& p : kPeriods) {
        if (period == p.name) return p.days;
    }
    return std::nullopt;
}

int replication_period_rank(std::string_view period) {
    for (std::size_t i = 0; i < kPeriods.size(); ++i) {
        if (period == kPeriods[i].name) return static_cast<int>(i);
    }
    return static_cast<int>(kPeriods.size() - 1);
}

std::optional<std::vector<std::string>> echo_regions_for_request(const ordered_json& cfg, bool has_internet) {
    const ordered_json* v = stored(cfg, settings::ECHO_REGIONS.key);
    // An absent key and an empty list differ: the first gives no filter, the second a filter
    // without regions. A stored value that is not a list also ends as the empty list.
    if (has_internet || v == nullptr) return std::nullopt;
    std::vector<std::string> out;
    if (v->is_array()) {
        for (const ordered_json& e : *v) {
            // Numbers and booleans pass as their JSON text, so 12 becomes "12"; null, nested and
            // blank entries turn empty and are dropped.
            std::string t = to_upper(trim(text_of(&e)));
            if (!t.empty()) out.push_back(std::move(t));
        }
    }
    return out;
}

std::optional<std::string> configured_country(const ordered_json& cfg) {
    std::string c = to_upper(trim(text_of(stored(cfg, settings::COUNTRY.key))));
    if (c.empty()) return std::nullopt;
    return c;
}

std::string configured_firmware(const ordered_json& cfg) {
    std::string f = to_lower(trim(text_of(stored(cfg, settings::FIRMWARE.key))));
    // Searching backwards from position 0 can match only at the start, so " MeshCore-X" gives
    // "meshcore" while "my-meshcore" gives "meshtastic".
    return f.rfind("meshcore", 0) == 0 ? "meshcore" : "meshtastic";
}

std::optional<std::string> country_from_board_region(std::string_view region) {
    // The size must equal the number of rows: a larger one would leave null names at the end,
    // which the comparison below cannot take.
    static constexpr std::array<std::pair<const char*, const char*>, 21> kExact = {{
        {"US", "US"},     {"CN", "CN"},     {"JP", "JP"},     {"KR", "KR"},     {"TW", "TW"},     {"RU", "RU"},
        {"SG_923", "SG"}, {"IN", "IN"},     {"TH", "TH"},     {"NZ_865", "NZ"}, {"UA_433", "UA"}, {"UA_868", "UA"},
        {"MY_433", "MY"}, {"MY_919", "MY"}, {"PH_433", "PH"}, {"PH_868", "PH"}, {"PH_915", "PH"}, {"KZ_433", "KZ"},
        {"KZ_863", "KZ"}, {"NP_865", "NP"}, {"BR_902", "BR"},
    }};
    const std::string r = to_upper(trim(region));
    if (r.empty()) return std::nullopt;
    for (const auto& [name, country] : kExact) {
        if (r == name) return std::string(country);
    }
    return std::nullopt;
}

// Splits at every point and keeps empty segments, so "UA.KYIV.CHAT" gives country "UA" and region
// "KYIV", "UA..CHAT" an empty region, and "UA.CHAT" is global with only two segments. The segments
// are views into `name`, hence the copies in the result.
GeoScope parse_geo_from_name(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = name.find('.', start);
        parts.push_back(name.substr(start, dot == std::string_view::npos ? name.npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() >= 3 && parts[0].size() == 2 && parts[0][0] >= 'A' && parts[0][0] <= 'Z' && parts[0][1] >= 'A' &&
        parts[0][1] <= 'Z') {
        return {"region", std::string(parts[0]), std::string(parts[1])};
    }
    return {"global", std::nullopt, std::nullopt};
}

std::vector<HiddenAreaRule> hidden_area_rules(const ordered_json& cfg) {
    std::vector<HiddenAreaRule> rules;
    const ordered_json* v = stored(cfg, settings::HIDDEN_AREAS.key);
    if (v == nullptr) return rules;
    std::vector<ordered_json> entries;
    if (v->is_string())
        entries.push_back(*v);
    else if (v->is_array())
        entries.assign(v->begin(), v->end());
    for (const ordered_json& e : entries) {
        std::string t = to_upper(trim(text_of(&e)));
        if (t.empty()) continue;
        // Only a final star is special; one elsewhere is matched literally. "ua.*" becomes the
        // prefix "UA.", which covers "UA.KYIV" but not "UA" itself.
        if (t.back() == '*') {
            t.pop_back();
            if (t.empty()) continue;  // a lone star would hide every area
            rules.push_back({HiddenAreaRule::Kind::prefix, std::move(t)});
        } else {
            rules.push_back({HiddenAreaRule::Kind::exact, std::move(t)});
        }
    }
    return rules;
}

namespace {
bool unhideable(std::string_view name) {
    return name.empty() || name == area_names::GOV_AREA || name == area_names::NETMAIL_AREA;
}
}  // namespace

bool is_area_hidden(std::string_view name, const ordered_json& cfg) {
    if (unhideable(name)) return false;
    const std::string upper = to_upper(name);
    for (const HiddenAreaRule& r : hidden_area_rules(cfg)) {
        // Rule texts are already upper case, so converting the name once makes both kinds of match
        // ignore case.
        if (r.kind == HiddenAreaRule::Kind::exact ? upper == r.text : upper.rfind(r.text, 0) == 0) {
            return true;
        }
    }
    return false;
}

bool area_hidden(std::string_view name, const ordered_json& cfg) { return is_area_hidden(name, cfg); }

bool area_hidden(const ordered_json& area, const ordered_json& cfg) {
    if (area.is_string()) return is_area_hidden(area.get<std::string>(), cfg);
    if (!area.is_object()) return false;
    const std::string name = text_of(stored(area, "name"));
    // Tested again here because `is_area_hidden` answers false for these names, and the
    // cached-area rule below could then still hide them.
    if (unhideable(name)) return false;
    if (is_area_hidden(name, cfg)) return true;
    // A record field, not a switch: only the boolean false marks a cached area; 0 or an
    // absent key count as subscribed.
    const ordered_json* sub = stored(area, "is_subscribed");
    if (sub != nullptr && sub->is_boolean() && !sub->get<bool>()) {
        return get(cfg, settings::HUB_HIDE_CACHED_AREAS);
    }
    return false;
}

std::string since_ts_for_period(std::string_view period, std::chrono::system_clock::time_point now) {
    std::optional<int> days = replication_period_days(period);
    if (!days) return {};
    // A day counts as 24 hours, so "week" goes back 168 hours; across a clock change the local
    // hour of the bound shifts.
    const auto bound = now - std::chrono::hours(24) * *days;
    return vesk::text::local_time_text(std::chrono::system_clock::to_time_t(bound), "%Y-%m-%d %H:%M");
}

// With a maximum of "week" (rank 1), "year" (rank 3) becomes "week" and "day" (rank 0) stays. An
// unknown period ranks 4, so it is replaced under any stricter maximum.
std::string cap_period(std::string_view period, std::string_view max_period) {
    if (replication_period_rank(period) <= replication_period_rank(max_period)) {
        return std::string(period);
    }
    return std::string(max_period);
}

std::string replication_since_ts(const ordered_json& cfg, std::chrono::system_clock::time_point now) {
    const ordered_json* v = stored(cfg, settings::REPLICATION_PERIOD.key);
    // The default covers only an absent key. A stored 7 becomes the text "7", which is no known
    // period and so gives no bound.
    const std::string period = v == nullptr ? settings::REPLICATION_PERIOD.fallback : text_of(v);
    return since_ts_for_period(period, now);
}

std::string own_name(const ordered_json& cfg, std::string_view fallback) {
    // When one name is empty, the joining blank ends up at an edge and is trimmed away.
    std::string joined = trim(get(cfg, settings::FIRST_NAME) + " " + get(cfg, settings::LAST_NAME));
    if (joined.empty()) return std::string(fallback);
    return joined;
}

std::optional<std::string> pick_tagline(const ordered_json& cfg) {
    const ordered_json* v = stored(cfg, settings::TAGLINES.key);
    if (v == nullptr || !v->is_array()) return std::nullopt;
    std::vector<std::string> usable;
    for (const ordered_json& e : *v) {
        if (!e.is_string()) continue;
        std::string t = e.get<std::string>();
        // Trimming serves only the blank test; the tagline keeps its own spacing.
        if (!trim(t).empty()) usable.push_back(std::move(t));
    }
    if (usable.empty()) return std::nullopt;
    if (usable.size() == 1) return usable.front();
    // One generator per thread, seeded at first use, needs no lock. The distribution includes both
    // ends, hence size minus one, which the empty check above keeps from wrapping.
    thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, usable.size() - 1);
    return usable[pick(rng)];
}

std::string apply_tagline(std::string_view body, const ordered_json& cfg) {
    std::optional<std::string> tag = pick_tagline(cfg);
    if (!tag) return std::string(body);
    std::size_t end = body.find_last_not_of(" \t\n\r\f\v");
    // A blank body becomes empty, so the result then starts with the separator. "Hi \n" with
    // tagline "Bye" gives "Hi\n\n-- \nBye".
    std::string out(end == std::string_view::npos ? std::string_view() : body.substr(0, end + 1));
    out += "\n\n-- \n";
    out += *tag;
    return out;
}

}  // namespace vesk::config
