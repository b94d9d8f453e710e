/*
 * Pins how advertisements rotate, which targets match a reader's places, which area names reveal a
 * place, and how a key is hashed for exemption. Each test calls pure functions with literal
 * inputs, so the tests share no state and run in any order.
 */
#include "stewardry/ads.h"

#include "platform/text/ascii.h"
#include "stewardry/governance.h"

#include <gtest/gtest.h>

namespace vesk::stewardry {
namespace {

TEST(PickAd, Rotation) {
    const std::vector<std::string> none;
    const std::vector<std::string> g2{"g1", "g2"};
    const std::vector<std::string> g3{"a", "b", "c"};
    const std::vector<std::string> l1{"l1"};
    const std::vector<std::string> l2{"l1", "l2"};
    // With both lists empty no slot has anything to show, negative slots included.
    for (std::int64_t slot : {-3, -1, 0, 1, 7}) EXPECT_FALSE(pick_ad(none, none, slot));

    std::vector<std::string> seen;
    // Even slots take globals and odd slots locals, each list advancing once per two slots: slot 2
    // gives g2, and slot 3 wraps the single local back to l1.
    for (std::int64_t slot = 0; slot < 5; ++slot) seen.push_back(*pick_ad(g2, l1, slot));
    EXPECT_EQ(seen, (std::vector<std::string>{"g1", "l1", "g2", "l1", "g1"}));

    // Slots floor below zero. Slot -4 over three entries gives index 2, "c"; with both lists, slot
    // -1 is odd and its half floors to -1, the last local.
    const struct {
        const std::vector<std::string>& globals;
        const std::vector<std::string>& locals;
        std::int64_t slot;
        const char* expected;
    } cases[] = {
        {g3, none, 4, "b"}, {none, l2, 3, "l2"}, {g3, none, -1, "c"},
        {g2, l2, -1, "l2"}, {g2, l2, -2, "g2"},  {g3, none, -4, "c"},
    };
    for (const auto& c : cases) EXPECT_EQ(*pick_ad(c.globals, c.locals, c.slot), c.expected) << c.slot;
}

TEST(AdTargets, KindAndMatching) {
    EXPECT_EQ(ad_target_kind("*"), "global");
    // The kind is no validity check: even an empty target gets one.
    EXPECT_EQ(ad_target_kind(""), "country");
    EXPECT_EQ(ad_target_kind("RU"), "country");
    EXPECT_EQ(ad_target_kind("RU.MSK.TALK"), "city");

    const std::set<std::string> none;
    EXPECT_TRUE(ad_matches("*", none, none));
    EXPECT_FALSE(ad_matches("RU", none, none));
    // A matching country does not cover its cities.
    EXPECT_FALSE(ad_matches("RU.IRK", {"RU"}, {"RU.MSK"}));
    EXPECT_TRUE(ad_matches("RU.MSK", {"RU"}, {"RU.MSK"}));
    EXPECT_TRUE(ad_matches("RU", {"RU"}, {}));
    EXPECT_FALSE(ad_matches("ru", {"RU"}, {}));
}

TEST(GeoFromAreas, RegionalNamesOnly) {
    const auto [countries, cities] = geo_from_areas(
        {"RU.MSK.TALK", "RU.TALK", "ru.msk.talk", "RUS.MSK.TALK", "RU..TALK", "SYS.ANNOUNCE", "NETMAIL"});
    // Lower case, a three-letter country and an empty part add nothing, and RU.TALK yields no
    // city.
    EXPECT_EQ(countries, std::set<std::string>{"RU"});
    EXPECT_EQ(cities, std::set<std::string>{"RU.MSK"});
    const auto [none_c, none_r] = geo_from_areas({});
    EXPECT_TRUE(none_c.empty());
    EXPECT_TRUE(none_r.empty());
}

TEST(AdExemptHash, GoldenAndNormalised) {
    const std::string key = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
    const std::string expected = "a493ae4d19bf9759d25c7f175e481661736532ede5a92beae96f28a1f8f8bae9";
    EXPECT_EQ(AD_SALT.size(), 19u);
    EXPECT_EQ(ad_exempt_hash(key), expected);
    const std::string upper = vesk::text::ascii_upper(key);
    EXPECT_EQ(ad_exempt_hash(" \t" + upper + "\n "), expected);
    EXPECT_EQ(ad_exempt_hash(key.substr(0, 10) + "жё" + key.substr(10)), expected);
    // Unicode white space at the ends is trimmed before non-ASCII is dropped.
    EXPECT_EQ(ad_exempt_hash("\u00a0 " + key + " \u3000"), expected);
    EXPECT_NE(ad_exempt_hash(key.substr(1)), expected);
}

}  // namespace
}  // namespace vesk::stewardry
