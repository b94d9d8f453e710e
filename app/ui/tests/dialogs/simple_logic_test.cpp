/*
 * Checks the dialog helpers that need no screen: text lookup with fallbacks, the follower of the
 * log ring, the area search filter and the stored tagline list. Tables hold inputs beside the
 * wanted results, and a log follower is fed several snapshots in turn because its answer depends
 * on what it saw before. Tests that touch language or configuration files first create a TempHome,
 * so the static managers work on a directory of that test's own.
 */
#include <gtest/gtest.h>

#include "core/config.h"
#include "app/ui/dialogs/dialog_text.h"
#include "app/ui/dialogs/simple_logic.h"
#include "app/ui/tests/dialogs/temp_home.h"

namespace vesk::modals {
namespace {

using Lines = std::vector<std::string>;

TEST(DialogText, LanguageFileDecidesElseDefaultElseKey) {
    testing::TempHome home;
    home.language("xx", R"({"lang_name": "X", "btn_ok": "Fine", "btn_no": "", "confirm_unsub_msg": "Leave {area}?"})");
    struct Case {
        const char* key;
        const char* fallback;
        locale::Vars vars;
        const char* want;
    } cases[] = {
        {"btn_ok", "ОК", {}, "Fine"},        // the language's text
        {"btn_no", "Нет", {}, "Нет"},        // mapped to "": the default
        {"btn_yes", "Да", {}, "Да"},         // missing: the default
        {"help_text", "", {}, "help_text"},  // missing, no default: the key
        {"confirm_unsub_msg", "x {area}", {{"area", "RU.TALK"}}, "Leave RU.TALK?"},
        {"confirm_quit_msg", "Quit {area}?", {{"area", "[b]"}}, "Quit [b]?"},  // defaults are filled too
    };
    for (const auto& c : cases) EXPECT_EQ(dialog_text(c.key, c.fallback, c.vars), c.want) << c.key;
    // The language manager is reached through static calls and outlives this test, so another
    // language is loaded in place of "xx" before the directory goes.
    locale::LocaleManager::load_language("en", home.path() / "none");
}

TEST(LogFollower, AppendsOnlyNewLinesAlsoOnceTheRingIsFull) {
    struct Step {
        Lines snapshot;
        Lines want;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"first look gives all", {{{"a", "b"}, {"a", "b"}}}},
        {"nothing new", {{{"a", "b"}, {"a", "b"}}, {{"a", "b"}, {}}}},
        {"growing ring", {{{"a"}, {"a"}}, {{"a", "b", "c"}, {"b", "c"}}}},
        {"growing ring with repeated lines", {{{"x", "x"}, {"x", "x"}}, {{"x", "x", "x"}, {"x"}}}},
        {"full ring drops its front", {{{"a", "b", "c"}, {"a", "b", "c"}}, {{"b", "c", "d"}, {"d"}}}},
        {"full ring, two new", {{{"a", "b", "c"}, {"a", "b", "c"}}, {{"c", "d", "e"}, {"d", "e"}}}},
        {"ring turned over completely", {{{"a", "b", "c"}, {"a", "b", "c"}}, {{"d", "e", "f"}, {"d", "e", "f"}}}},
        {"empty ring", {{{}, {}}, {{"a"}, {"a"}}}},
    };
    for (const auto& c : cases) {
        // One follower serves all steps of a case, since each result depends on the snapshot
        // before it. From a,b,c to b,c,d the shared part is b,c, which leaves d; from x,x to x,x,x
        // two lines are shared, which leaves one x although its text is not new.
        LogFollower f;
        for (const auto& s : c.steps) EXPECT_EQ(f.take_new(s.snapshot), s.want) << c.name;
    }
}

TEST(LogFollower, FiveHundredLineRingKeepsAppendingAfterOverflow) {
    LogFollower f;
    Lines ring;
    for (int i = 0; i < 700; ++i) {
        ring.push_back("line " + std::to_string(i));
        if (ring.size() > 500) ring.erase(ring.begin());
    }
    const Lines first = f.take_new(ring);
    ASSERT_EQ(first.size(), 500u);
    EXPECT_EQ(first.front(), "line 200");
    // One line leaves and one enters, so the size stays 500: growth in size cannot reveal the new
    // line, only the content can.
    ring.erase(ring.begin());
    ring.push_back("line 700");
    EXPECT_EQ(f.take_new(ring), Lines{"line 700"});
}

TEST(AreaSearch, FiltersByKeyOrLabelAsPlainText) {
    const std::vector<SearchCandidate> all = {{"NETMAIL", "NETMAIL — Личная почта"},
                                              {"RU.TALK", "RU.TALK — Общий чат"},
                                              {"EN.CHAT", "EN.CHAT — Talk in English"},
                                              {"ZH.X*", "ZH.X* — stars"}};
    struct Case {
        const char* mask;
        std::vector<std::string> keys;
    } cases[] = {
        {"", {"NETMAIL", "RU.TALK", "EN.CHAT", "ZH.X*"}},
        {"   ", {"NETMAIL", "RU.TALK", "EN.CHAT", "ZH.X*"}},
        {"talk", {"RU.TALK", "EN.CHAT"}},  // key of one, label of the other
        {"  TaLk ", {"RU.TALK", "EN.CHAT"}},
        {"личная", {"NETMAIL"}},  // Cyrillic case folding
        {"*", {"ZH.X*"}},         // no wildcard
        {"?", {}},
        {"r*", {}},
        {"nothing-like-it", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        // The comparison below covers order too: matches must come in the order of the candidates.
        for (const auto& x : filter_candidates(all, c.mask)) got.push_back(x.key);
        EXPECT_EQ(got, c.keys) << c.mask;
    }
}

TEST(Taglines, EveryChangeIsSavedOverAFreshReadOfTheFile) {
    testing::TempHome home;
    home.write("config.json", R"({"language": "en", "taglines": ["one"]})");
    TaglineList list;
    EXPECT_EQ(list.items(), (Lines{"one"}));

    // The raw text is kept, not the parsed settings, so even a rewrite with equal content would
    // show.
    const std::string before = home.read("config.json");
    EXPECT_FALSE(list.add("   "));
    EXPECT_FALSE(list.add(""));
    EXPECT_EQ(home.read("config.json"), before) << "a blank entry leaves the file untouched";

    // Another part of the program changes a setting meanwhile.
    config::ConfigManager::update([](auto& cfg) { cfg["theme"] = "light"; });
    // The list was built before the theme changed. Saving the configuration as it was then would
    // lose "light", which the check of the theme below would catch.
    EXPECT_TRUE(list.add("  two  "));
    // Duplicates are allowed: the same text is stored a second time.
    EXPECT_TRUE(list.add("two"));
    auto cfg = config::ConfigManager::load_config();
    EXPECT_EQ(cfg["taglines"], (nlohmann::ordered_json{"one", "two", "two"}));
    EXPECT_EQ(cfg["theme"], "light");

    // Removing index 0 takes "one" and leaves two entries, so index 5 below is past the end and
    // must be refused, like a missing index.
    EXPECT_TRUE(list.remove(0));
    EXPECT_FALSE(list.remove(std::nullopt));
    EXPECT_FALSE(list.remove(5));
    EXPECT_EQ(config::ConfigManager::load_config()["taglines"], (nlohmann::ordered_json{"two", "two"}));
}

TEST(Taglines, DeleteOnAnEmptyListDoesNothing) {
    testing::TempHome home;
    TaglineList list;
    EXPECT_TRUE(list.items().empty());
    EXPECT_FALSE(list.remove(0));
    // Neither building the list nor a refused removal may create the configuration file.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "config.json"));
}

}  // namespace
}  // namespace vesk::modals
