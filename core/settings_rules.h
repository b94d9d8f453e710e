// Rules derived from the settings and from area names: the region filter of
// a catalogue request, the configured country and firmware, the country of a
// board's LoRa region, an area's geography, hidden areas, replication periods
// and taglines. Each rule works only on the map handed in (the caller has just
// read it), the clock and the random generator, so a changed setting takes
// effect at the next call. Pure functions, callable from any thread. The keys
// and defaults they read are entries of the settings table
// (core/settings_table.h).
//
// Included by core/config.h; include that header.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/text/ascii.h"
#include "platform/text/case.h"

namespace vesk::config {

// Length of a replication period in days; nothing for "all" and for any
// period that is not one of "day", "week", "month", "year", "all".
std::optional<int> replication_period_days(std::string_view period);
// Rank of a period from strictest (day 0) to freest (all 4); an unknown
// period ranks as "all".
int replication_period_rank(std::string_view period);
// The periods from strictest to freest.
const std::vector<std::string>& replication_period_order();

// Region names a node without internet asks the catalogue for, upper case;
// nothing (no filter) with internet or when the settings have no
// "echo_regions" key at all. An empty list asks for the global areas only.
std::optional<std::vector<std::string>> echo_regions_for_request(const nlohmann::ordered_json& cfg, bool has_internet);

// "country" trimmed and upper case, or nothing when empty or absent.
std::optional<std::string> configured_country(const nlohmann::ordered_json& cfg);

// "meshcore" when "firmware" (trimmed, lower case) begins with "meshcore",
// otherwise "meshtastic".
std::string configured_firmware(const nlohmann::ordered_json& cfg);

// The country of a LoRa region that names exactly one country ("UA_868" ->
// "UA"); nothing for shared regions ("EU_868", "ANZ", "UNSET") and for empty.
std::optional<std::string> country_from_board_region(std::string_view region);

struct GeoScope {
    std::string scope;                   // "region" or "global"
    std::optional<std::string> country;  // set for "region"
    std::optional<std::string> region;   // set for "region" (may be empty)
    bool operator==(const GeoScope&) const = default;
};
// Regional when the name has at least three point-separated segments and the
// first is exactly two ASCII capital letters; global otherwise.
GeoScope parse_geo_from_name(std::string_view name);

struct HiddenAreaRule {
    enum class Kind { exact, prefix };
    Kind kind;
    std::string text;  // upper case
    bool operator==(const HiddenAreaRule&) const = default;
};
// The rules of "hidden_areas": a text counts as a one-entry list, any other
// non-list as none; "X*" is a prefix rule, a lone "*" is dropped.
std::vector<HiddenAreaRule> hidden_area_rules(const nlohmann::ordered_json& cfg);

// The explicit rules only; the governance area, the personal-mail area
// (core/area_names.h) and "" are never hidden.
bool is_area_hidden(std::string_view name, const nlohmann::ordered_json& cfg);
// The explicit rules, then the cached-area rule for an area record (an
// object with "name" and "is_subscribed"); a JSON text is a bare name.
bool area_hidden(const nlohmann::ordered_json& area, const nlohmann::ordered_json& cfg);
bool area_hidden(std::string_view name, const nlohmann::ordered_json& cfg);

// Local time `now` minus the period as "%Y-%m-%d %H:%M"; empty for "all" and
// for unknown periods (no bound).
std::string since_ts_for_period(std::string_view period,
                                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The stricter of the two periods; on equal ranks the first one unchanged.
std::string cap_period(std::string_view period, std::string_view max_period);
// The time bound of the configured "replication_period" (default "week").
std::string replication_since_ts(const nlohmann::ordered_json& cfg,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The user's own display name: "first_name" and "last_name" joined by one blank,
// ASCII white space trimmed; `fallback` when that is empty. Values of another kind
// count as empty.
std::string own_name(const nlohmann::ordered_json& cfg, std::string_view fallback = "Me");

// One of the non-blank taglines chosen uniformly at random, or nothing.
std::optional<std::string> pick_tagline(const nlohmann::ordered_json& cfg);
// The body with trailing white space removed, "\n\n-- \n" and a tagline, or
// the body unchanged when there is no tagline.
std::string apply_tagline(std::string_view body, const nlohmann::ordered_json& cfg);

// Helpers shared by the rules (and useful to callers): the text form of a
// JSON scalar (strings as they are, numbers and booleans as JSON text, null
// and containers as nothing), ASCII white-space trimming (text::trim_ascii),
// Unicode case.
std::optional<std::string> json_scalar_text(const nlohmann::ordered_json& value);
inline std::string trim(std::string_view s) { return vesk::text::trim_ascii(s); }
using vesk::text::to_lower;
using vesk::text::to_upper;

}  // namespace vesk::config
