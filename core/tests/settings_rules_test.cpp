/*
 * Checks the rules that turn the settings JSON into usable values: regions, country, firmware,
 * hidden areas, periods, the user's name and taglines. The functions take the settings as an
 * argument, and where time matters the current time too, so no settings file is needed. A common
 * thread is tolerance: missing keys, blank texts and values of the wrong type lead to a default or
 * to no value instead of an error.
 */
#include <chrono>
#include <set>

#include <gtest/gtest.h>

#include "core/config.h"

namespace {

using namespace vesk::config;
using nlohmann::ordered_json;
using Regions = std::optional<std::vector<std::string>>;

TEST(SettingsRules, EchoRegionsForRequest) {
    const ordered_json with = {{"echo_regions", {" ru ", "", "Moscow", 7}}};
    // No value and an empty list are different answers. The true flag or a missing key gives no
    // value, while an empty list or null gives a list without entries.
    EXPECT_EQ(echo_regions_for_request(with, true), std::nullopt);
    EXPECT_EQ(echo_regions_for_request(ordered_json::object(), false), std::nullopt);
    EXPECT_EQ(echo_regions_for_request({{"echo_regions", ordered_json::array()}}, false),
              Regions(std::vector<std::string>{}));
    EXPECT_EQ(echo_regions_for_request({{"echo_regions", nullptr}}, false), Regions(std::vector<std::string>{}));
    // Entries are trimmed and put in upper case, the empty one is dropped, and the number 7
    // becomes the text "7".
    EXPECT_EQ(echo_regions_for_request(with, false), Regions(std::vector<std::string>{"RU", "MOSCOW", "7"}));
}

TEST(SettingsRules, CountryAndFirmware) {
    EXPECT_EQ(configured_country({{"country", " ru "}}), "RU");
    EXPECT_EQ(configured_country({{"country", ""}}), std::nullopt);
    EXPECT_EQ(configured_country(ordered_json::object()), std::nullopt);
    // The text is searched for "meshcore" without regard to case, so a version behind it does no
    // harm. "core" alone is not enough, and anything not recognised counts as meshtastic.
    EXPECT_EQ(configured_firmware({{"firmware", "MeshCore 2"}}), "meshcore");
    EXPECT_EQ(configured_firmware({{"firmware", "core"}}), "meshtastic");
    EXPECT_EQ(configured_firmware({{"firmware", 5}}), "meshtastic");
    EXPECT_EQ(configured_firmware(ordered_json::object()), "meshtastic");
}

TEST(SettingsRules, CountryFromBoardRegion) {
    // The part before the underscore is used after trimming and changing to upper case: " ua_868 "
    // gives UA. Codes that do not stand for one country, such as EU, ANZ and LORA, give none.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"RU", "RU"},   {" ua_868 ", "UA"}, {"SG_923", "SG"}, {"BR_902", "BR"}, {"NZ_865", "NZ"},
        {"eu_868", {}}, {"ANZ", {}},        {"UNSET", {}},    {"LORA_24", {}},  {"", {}},
        {"EU_433", {}}, {"KZ_863", "KZ"},   {"PH_915", "PH"},
    };
    for (const auto& [region, country] : cases) EXPECT_EQ(country_from_board_region(region), country) << region;
}

TEST(SettingsRules, GeographyFromName) {
    EXPECT_EQ(parse_geo_from_name("RU.MOSCOW.TALK"), (GeoScope{"region", "RU", "MOSCOW"}));
    EXPECT_EQ(parse_geo_from_name("RU..TALK"), (GeoScope{"region", "RU", ""}));
    // A regional name needs a code of exactly two upper-case letters and at least two dots. RUS is
    // too long, R1 has a digit, RU.TALK lacks a part, and lower case is not converted here.
    for (const char* name : {"RUS.MOSCOW.TALK", "R1.MOSCOW.TALK", "RU.TALK", "SYS.ANNOUNCE", "ru.moscow.talk", ""}) {
        EXPECT_EQ(parse_geo_from_name(name), (GeoScope{"global", std::nullopt, std::nullopt})) << name;
    }
}

TEST(SettingsRules, HiddenAreaRules) {
    using K = HiddenAreaRule::Kind;
    // A trailing ".*" becomes a prefix rule that keeps its dot, so "RU." matches RU.MOSCOW but not
    // a name like RUSSIA. A lone star and an empty entry give no rule.
    EXPECT_EQ(hidden_area_rules({{"hidden_areas", {"ru.* ", "*", " TEST", ""}}}),
              (std::vector<HiddenAreaRule>{{K::prefix, "RU."}, {K::exact, "TEST"}}));
    // A single text is taken as a list of one entry.
    EXPECT_EQ(hidden_area_rules({{"hidden_areas", "test"}}), (std::vector<HiddenAreaRule>{{K::exact, "TEST"}}));
    EXPECT_TRUE(hidden_area_rules({{"hidden_areas", true}}).empty());
    EXPECT_TRUE(hidden_area_rules({{"hidden_areas", {{"a", 1}}}}).empty());

    const ordered_json cfg = {{"hidden_areas", {"ru.*", "*", "TEST", "NETMAIL", "SYS.*"}}};
    EXPECT_TRUE(is_area_hidden("RU.MOSCOW", cfg));
    EXPECT_TRUE(is_area_hidden("ru.talk", cfg));
    EXPECT_TRUE(is_area_hidden("test", cfg));
    EXPECT_FALSE(is_area_hidden("TESTING", cfg));
    // NETMAIL and the SYS areas stay visible even though the settings list them.
    EXPECT_FALSE(is_area_hidden("NETMAIL", cfg));
    EXPECT_FALSE(is_area_hidden("SYS.ANNOUNCE", cfg));
    EXPECT_FALSE(is_area_hidden("", cfg));
    EXPECT_FALSE(is_area_hidden("DE.TALK", cfg));  // the lone star hides nothing
    EXPECT_FALSE(is_area_hidden("X", {{"hidden_areas", true}}));
    EXPECT_TRUE(is_area_hidden("РУ.ЧАТ", {{"hidden_areas", {"ру.*"}}}));  // Unicode case
}

TEST(SettingsRules, AreaHiddenInTheList) {
    const ordered_json none = ordered_json::object();
    const ordered_json cached = {{"name", "DE.TALK"}, {"is_subscribed", false}};
    // An area counts as cached only if is_subscribed is exactly false; the number 0 or a missing
    // field does not do. Hiding such areas is on unless hub_hide_cached_areas turns it off.
    EXPECT_TRUE(area_hidden(cached, none));
    EXPECT_FALSE(area_hidden(cached, {{"hub_hide_cached_areas", false}}));
    EXPECT_FALSE(area_hidden(ordered_json{{"name", "DE.TALK"}, {"is_subscribed", 0}}, none));
    EXPECT_FALSE(area_hidden(ordered_json{{"name", "DE.TALK"}}, none));
    EXPECT_FALSE(area_hidden(ordered_json{{"name", "DE.TALK"}, {"is_subscribed", true}}, none));
    for (const char* keep : {"NETMAIL", "SYS.ANNOUNCE"}) {
        // Both reasons for hiding apply here at once, the rule and the missing subscription, and
        // the area must still be shown.
        const ordered_json cfg = {{"hidden_areas", {keep}}};
        EXPECT_FALSE(area_hidden(ordered_json{{"name", keep}, {"is_subscribed", false}}, cfg)) << keep;
        EXPECT_FALSE(area_hidden(std::string_view(keep), cfg));
    }
    EXPECT_TRUE(area_hidden(ordered_json("DE.TALK"), {{"hidden_areas", "de.*"}}));
    EXPECT_TRUE(area_hidden(std::string_view("DE.TALK"), {{"hidden_areas", "de.*"}}));
    EXPECT_FALSE(area_hidden(ordered_json("DE.TALK"), none));  // a bare name is never "cached"
}

TEST(SettingsRules, Periods) {
    // The shorter of the two periods wins. An unknown period falls back to the cap, but a cap of
    // "all" limits nothing and passes it through unchanged.
    EXPECT_EQ(cap_period("year", "week"), "week");
    EXPECT_EQ(cap_period("day", "week"), "day");
    EXPECT_EQ(cap_period("fortnight", "week"), "week");
    EXPECT_EQ(cap_period("fortnight", "all"), "fortnight");
    EXPECT_EQ(cap_period("week", "week"), "week");
    EXPECT_EQ(cap_period("all", "month"), "month");

    // Taken once and handed to every call, so that both sides of a comparison start from the same
    // instant even if the minute changes in between.
    const auto now = std::chrono::system_clock::now();
    // An empty text means no lower bound, and an unknown period is treated the same way.
    EXPECT_EQ(since_ts_for_period("all", now), "");
    EXPECT_EQ(since_ts_for_period("fortnight", now), "");
    const std::time_t day_ago = std::chrono::system_clock::to_time_t(now - std::chrono::hours(24));
    char buf[32];
    std::tm tm{};
    ::localtime_r(&day_ago, &tm);
    // The expected text is built in local time to the minute. With the year first and fixed
    // widths, comparing such texts gives the order of the times.
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    EXPECT_EQ(since_ts_for_period("day", now), buf);
    // Without a setting the replication period is a week.
    EXPECT_EQ(replication_since_ts(ordered_json::object(), now), since_ts_for_period("week", now));
    EXPECT_EQ(replication_since_ts({{"replication_period", "all"}}, now), "");
    // Bounds compare as texts with message time stamps.
    EXPECT_LT(since_ts_for_period("year", now), since_ts_for_period("month", now));
}

TEST(SettingsRules, OwnName) {
    struct Case {
        ordered_json cfg;
        std::string fallback;
        std::string want;
    };
    // Each part is trimmed and the ones left are joined by one blank; the fallback is used only if
    // both are empty or not texts. Blanks inside a part stay as they are.
    const std::vector<Case> cases = {
        {{{"first_name", "Ann"}, {"last_name", "Lee"}}, "Me", "Ann Lee"},
        {{{"first_name", "  Ann "}, {"last_name", ""}}, "Me", "Ann"},
        {{{"first_name", ""}, {"last_name", "Lee"}}, "Root", "Lee"},
        // Every ASCII white space is trimmed, not only blanks and tabs.
        {{{"first_name", "Ann\n"}}, "Root", "Ann"},
        {{{"first_name", "\r\n"}, {"last_name", "\t\v"}}, "Root", "Root"},
        {{{"first_name", "Ann"}, {"last_name", "Lee\r\n"}}, "Root", "Ann Lee"},
        {ordered_json::object(), "Me", "Me"},
        {{{"first_name", 5}, {"last_name", true}}, "Root", "Root"},
        {{{"first_name", "Ann  Lee"}}, "Me", "Ann  Lee"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(own_name(c.cfg, c.fallback), c.want) << c.cfg.dump();
    }
    EXPECT_EQ(own_name(ordered_json::object()), "Me");
}

TEST(SettingsRules, Taglines) {
    const ordered_json cfg = {{"taglines", {"   ", "", "Bye"}}};
    // The pick is random, so it is repeated: one draw could miss a blank entry that was wrongly
    // kept. The two breaks at the end of the text do not add to the blank line before the "-- "
    // separator.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(apply_tagline("Hello\n\n", cfg), "Hello\n\n-- \nBye");
    // Without a tagline the text comes back exactly as given, with its trailing blank and breaks.
    EXPECT_EQ(apply_tagline("Hello \n\n", ordered_json::object()), "Hello \n\n");
    EXPECT_EQ(apply_tagline("Hi", {{"taglines", "Bye"}}), "Hi");  // not a list
    EXPECT_EQ(pick_tagline({{"taglines", {" "}}}), std::nullopt);

    const ordered_json two = {{"taglines", {"A", "B"}}};
    std::set<std::string> seen;
    // With an even choice between two entries, 200 draws practically cannot miss one of them. The
    // value is read unchecked, because the list has entries that are not blank.
    for (int i = 0; i < 200; ++i) seen.insert(*pick_tagline(two));
    EXPECT_EQ(seen, (std::set<std::string>{"A", "B"}));
}

}  // namespace
