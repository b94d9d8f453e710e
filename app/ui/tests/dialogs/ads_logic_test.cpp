/*
 * Checks ad selection, banner rotation and layout, and the publish, exempt, withdraw and restore
 * actions without a screen or a database. The banner tests feed choose_ads from the callbacks
 * built by source(), and give the rotation functions lists of the same shape as its result. The
 * action tests hand AdsActions a callback that records its arguments in a vector and answers
 * whether the call is allowed, so both the outcome shown to the user and the calls made are
 * compared. That callback refers to locals of the test, which lets a test switch to refusals
 * halfway.
 */
#include <gtest/gtest.h>

#include "app/ui/dialogs/ads_logic.h"
#include "app/ui/tests/dialogs/temp_home.h"

namespace vesk::modals {
namespace {

using database::AdExemption;
using database::AdRecord;

// One recorded call of the publish callback, in argument order. The defaulted comparison lets
// whole vectors be compared, so the number and order of calls are checked too.
struct Published {
    std::string act, area, arg;
    std::optional<int> days;
    bool operator==(const Published&) const = default;
};

AdSource source(std::vector<AdRecord> ads, bool exempt = false) {
    AdSource s;
    s.own_pubkey = [] { return std::string(64, 'a'); };
    s.is_exempt = [exempt](const std::string&) { return exempt; };
    // The list is captured by value, so the source stays usable after the argument is gone.
    s.active_ads = [ads] { return ads; };
    s.exemptions = [] { return std::vector<AdExemption>{}; };
    return s;
}

// The two "*" records stand apart with local ones between them, so the expected lists also show
// that record order is kept within each group.
const std::vector<AdRecord> kAds = {
    {"*", "global one", 1},  {"RU", "country RU", 1}, {"RU.IRK", "city IRK", 1},
    {"IT", "country IT", 1}, {"*", "global two", 1},
};

TEST(AdBanner, ChoosesByTheScreensGeography) {
    struct Case {
        std::optional<std::string> area;
        std::vector<std::string> globals, locals;
    } cases[] = {
        {std::nullopt, {"global one", "global two"}, {}},  // the area list
        {"RU.IRK.TALK", {"global one", "global two"}, {"country RU", "city IRK"}},
        {"RU.TALK", {"global one", "global two"}, {}},  // a language area
        {"RU.MSK.TALK", {"global one", "global two"}, {"country RU"}},
        {"SYS.ANNOUNCE", {"global one", "global two"}, {}},
    };
    for (const auto& c : cases) {
        // For "RU.IRK.TALK" the "RU" and "RU.IRK" records match and "IT" does not; "RU.MSK.TALK"
        // keeps just the country one. "RU.TALK" gets no local ad, not even the "RU" one.
        const AdTexts t = choose_ads(c.area, source(kAds));
        EXPECT_EQ(t.globals, c.globals) << c.area.value_or("-");
        EXPECT_EQ(t.locals, c.locals) << c.area.value_or("-");
    }
    EXPECT_TRUE(choose_ads("RU.IRK.TALK", source(kAds, true)).empty()) << "an exempt installation sees nothing";
    // An unreadable ad list and a missing own key must both end as an empty result, not as an
    // exception that reaches the caller.
    AdSource broken = source(kAds);
    broken.active_ads = []() -> std::vector<AdRecord> { throw database::DatabaseError("gone"); };
    EXPECT_TRUE(choose_ads(std::nullopt, broken).empty()) << "a failure hides the banner";
    AdSource nokey = source(kAds);
    nokey.own_pubkey = []() -> std::string { throw std::runtime_error("no identity"); };
    EXPECT_TRUE(choose_ads(std::nullopt, nokey).empty());
}

TEST(AdBanner, RotationAlternatesGlobalAndLocalEveryTenSeconds) {
    const AdTexts both{{"G1", "G2"}, {"L1"}};
    std::vector<std::string> seen;
    // Slot 102 gives (102/2)%2 = 1, so G2, and slot 104 comes back to G1; the single local text
    // fills each odd slot.
    for (double t = 1000.0; t < 1060.0; t += 10.0) seen.push_back(*slot_text(both, rotation_slot(t)));
    // slots 100..105: even -> globals[(slot/2)%2], odd -> locals
    EXPECT_EQ(seen, (std::vector<std::string>{"G1", "L1", "G2", "L1", "G1", "L1"}));
    EXPECT_EQ(rotation_slot(1009.99), rotation_slot(1000.0));
    EXPECT_NE(rotation_slot(1010.0), rotation_slot(1009.99));
    // Slot 3 is odd and would be a local text's turn; with no local texts a global one takes it.
    // With both lists empty there is nothing to show.
    EXPECT_EQ(slot_text(AdTexts{{"G1", "G2"}, {}}, 3), "G2");
    EXPECT_EQ(slot_text(AdTexts{}, 3), std::nullopt);
}

TEST(AdBanner, LineIsLabelAndTextCutToWidth) {
    // The text gets the screen width less the label's length and 8 more columns, and a width of 0
    // counts as 80. The Cyrillic label takes 7 columns, its characters and not its 14 bytes. 10 -
    // 3 - 8 is negative, so the minimum of 20 applies.
    EXPECT_EQ(banner_text_width(0, "Ad:"), 80 - 3 - 8);
    EXPECT_EQ(banner_text_width(100, "Реклама"), 100 - 7 - 8);
    EXPECT_EQ(banner_text_width(10, "Ad:"), 20);
    // 34 - 4 - 8 leaves 22 columns. The text is 16 characters with "[bold]" counted as plain text,
    // so 6 spaces fill the rest.
    const StyledText line = banner_line("[ad]", "Привет [bold]мир", 34);  // width 22
    ASSERT_EQ(line.size(), 3u);
    EXPECT_EQ(line[0], (Span{"[ad]", "dim"}));
    EXPECT_EQ(line[2].text, "Привет [bold]мир      ");
    // A one-character label at width 0 leaves 80 - 1 - 8 = 71 columns: 50 characters are padded
    // with 21 spaces, and 100 are cut to 71.
    EXPECT_EQ(banner_line("A", std::string(50, 'x'), 0)[2].text, std::string(50, 'x') + std::string(21, ' '));
    EXPECT_EQ(banner_line("A", std::string(100, 'x'), 0)[2].text, std::string(71, 'x'));
}

TEST(AdsDialog, TargetsOfEachKind) {
    struct Case {
        const char* kind;
        const char* input;
        // An empty optional means the input is refused, which includes separators with no code
        // between them. Accepted codes are upper-cased and kept in first-seen order without
        // repeats.
        std::optional<std::vector<std::string>> want;
    } cases[] = {
        {"global", "ignored", std::vector<std::string>{"*"}},
        {"country", "ru; it ru,,  by", std::vector<std::string>{"RU", "IT", "BY"}},
        {"country", "RU.IRK", std::nullopt},
        {"country", "RUS", std::nullopt},
        {"country", " ; , ", std::nullopt},
        {"city", "ru.irk, RU.MSK ru.irk", std::vector<std::string>{"RU.IRK", "RU.MSK"}},
        {"city", "RU", std::nullopt},
        {"city", "RU.", std::nullopt},
        {"city", "RU.ИРК", std::nullopt},
        {"country", "*", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_ad_targets(c.kind, c.input), c.want) << c.kind << " " << c.input;
}

TEST(AdsDialog, PublishChecksTextDaysTargetsThenPublishesEach) {
    testing::TempHome home;
    std::vector<Published> pub;
    std::set<std::string> refuse_areas;
    AdsActions a([&](const std::string& act, const std::string& area, const std::string& arg, std::optional<int> d) {
        // The call is recorded before the answer is given, so a refused call is in the list too.
        pub.push_back({act, area, arg, d});
        return !refuse_areas.contains(area);
    });
    struct Case {
        const char* name;
        const char* kind;
        const char* targets;
        std::string text;
        const char* days;
        bool ok;
        const char* status;
        std::vector<Published> want;
    } cases[] = {
        {"global",
         "global",
         "",
         "  Hello \n\n  world  ",
         "30",
         true,
         "Опубликовано: 1.",
         {{"AD_SET", "*", "Hello world", 30}}},
        {"countries",
         "country",
         "ru;it ru",
         "x",
         "1",
         true,
         "Опубликовано: 2.",
         {{"AD_SET", "RU", "x", 1}, {"AD_SET", "IT", "x", 1}}},
        {"161 characters", "global", "", std::string(161, 'y'), "1", false, "Текст: от 1 до 160 символов.", {}},
        {"160 Cyrillic characters",
         "global",
         "",
         [] {
             std::string s;
             // Each of these letters takes two bytes in UTF-8, so the text is 320 bytes but 160
             // characters: the limit counts characters.
             for (int i = 0; i < 160; ++i) s += "ж";
             return s;
         }(),
         "1",
         true,
         "Опубликовано: 1.",
         {{"AD_SET", "*", "", 1}}},
        {"empty text", "global", "", "   ", "1", false, "Текст: от 1 до 160 символов.", {}},
        {"empty days", "global", "", "x", "", false, "Срок — целое число дней от 1 до 3650.", {}},
        {"0 days", "global", "", "x", "0", false, "Срок — целое число дней от 1 до 3650.", {}},
        {"3651 days", "global", "", "x", "3651", false, "Срок — целое число дней от 1 до 3650.", {}},
        {"city as country",
         "country",
         "RU.IRK",
         "x",
         "5",
         false,
         "Цель: страны (RU, IT) или города (RU.IRK) — латиницей.",
         {}},
    };
    for (const auto& c : cases) {
        pub.clear();
        const AdsOutcome r = a.publish_ad(c.kind, c.targets, c.text, c.days);
        EXPECT_EQ(r.ok, c.ok) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        // The expected text of this row is left empty, so the number of calls is compared instead
        // of the record.
        if (std::string(c.name) == "160 Cyrillic characters") {
            ASSERT_EQ(pub.size(), 1u);
            continue;
        }
        EXPECT_EQ(pub, c.want) << c.name;
    }
    pub.clear();
    // The callback sees this change through its reference. RU is accepted, IT is recorded and
    // refused, and BY is not tried.
    refuse_areas = {"IT"};
    const AdsOutcome r = a.publish_ad("country", "RU IT BY", "x", "2");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, "Нет прав на это действие.");
    EXPECT_EQ(pub.size(), 2u) << "a refusal stops the loop; RU stays published";
}

TEST(AdsDialog, ExemptWithdrawRestore) {
    testing::TempHome home;
    std::vector<Published> pub;
    bool allow = true;
    // The second callback wraps its argument in h(...), so the recorded value shows both that it
    // was applied and what it was given.
    AdsActions a(
        [&](const std::string& act, const std::string& area, const std::string& arg, std::optional<int> d) {
            pub.push_back({act, area, arg, d});
            return allow;
        },
        [](const std::string& k) { return "h(" + k + ")"; });
    const std::string key(64, 'e');
    // The key is trimmed and lower-cased before the second callback gets it, so differently typed
    // forms of one key give the same record.
    EXPECT_EQ(a.exempt("  " + std::string(64, 'E') + " ", "").status, "Баннер для этого ключа отключён.");
    EXPECT_EQ(pub.back(), (Published{"AD_EXEMPT", "", "h(" + key + ")", std::nullopt}));
    EXPECT_EQ(a.exempt(key, "10").ok, true);
    EXPECT_EQ(pub.back().days, 10);
    EXPECT_EQ(a.exempt(key.substr(1), "").status, "Ключ — 64 шестнадцатеричных символа.");
    EXPECT_EQ(a.exempt(key, "x").status, "Срок — целое число дней от 1 до 3650.");

    EXPECT_FALSE(a.withdraw(std::nullopt).ok);
    EXPECT_TRUE(a.withdraw(AdRecord{"RU", "txt", 5}).ok);
    EXPECT_EQ(pub.back(), (Published{"AD_WITHDRAW", "RU", "txt", std::nullopt}));
    // Restoring passes on the value held in the exemption as it is, without h(...) around it.
    EXPECT_TRUE(a.restore(AdExemption{"abcd", std::nullopt}).ok);
    EXPECT_EQ(pub.back(), (Published{"AD_RESTORE", "", "abcd", std::nullopt}));

    // publish_ad names the missing right in its status, while a refused withdraw or exempt leaves
    // the status empty.
    allow = false;
    const AdsOutcome refused = a.withdraw(AdRecord{"RU", "txt", 5});
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.status.empty()) << "a refused withdrawal shows nothing";
    EXPECT_TRUE(a.exempt(key, "").status.empty());
}

TEST(AdsDialog, Rows) {
    testing::TempHome home;
    EXPECT_EQ(exemption_row({std::string(64, 'f'), std::nullopt}), "ffffffffffffffff…  → бессрочно");
    const std::string dated = exemption_row({std::string(64, '1'), 1893456000});
    // Searching backwards from position 0 is a prefix test. It ends after the first two digits of
    // the year, so the rest of the date format is left open.
    EXPECT_EQ(dated.rfind("1111111111111111…  → 20", 0), 0u) << dated;
    const StyledText row = ad_row({"RU.IRK", "[red]Buy", 1893456000});
    EXPECT_EQ(row[0], (Span{"RU.IRK", "bold"})) << "kind word defaults to the target";
    EXPECT_NE(plain_text(row).find(": [red]Buy"), std::string::npos);
    // Tabs and line breaks count as spaces: each run becomes one space and the ends are trimmed.
    EXPECT_EQ(normalize_ad_text(" a\t\tb \r\n c "), "a b c");
}

}  // namespace
}  // namespace vesk::modals
