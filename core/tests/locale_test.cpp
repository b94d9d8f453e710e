/*
 * Tests the text lookup and the language-dependent formats. Most tests write JSON files into a
 * temporary home's language directory, load one by its code, and then ask the static LocaleManager
 * for texts, dates or hop counts. The current language and its table are shared by the whole
 * process, so the fixture resets them after each test. A key without a text is shown as itself,
 * which lets the tests tell an empty table from a loaded one. Calendar names come from built-in
 * tables and are tested without the fixture.
 */
#include "core/locale_manager.h"

#include <thread>

#include <gtest/gtest.h>

#include "temp_home.h"

namespace {

using vesk::locale::LocaleManager;
namespace fs = std::filesystem;

class LocaleTest : public ::testing::Test {
protected:
    // The loaded language outlives the test, being static. Loading en from a directory that does
    // not exist leaves an empty table, so no text leaks into the next test. This runs while home
    // still exists.
    void TearDown() override { LocaleManager::load_language("en", home.path() / "none"); }
    vesk::testing::TempHome home;
};

TEST_F(LocaleTest, EmptyDirectoryListsEnglishAndCreatesTheDirectory) {
    auto langs = LocaleManager::get_available_languages();
    // With no language files the list is not empty: English is offered as the fallback, so a
    // choice of language has at least one entry.
    ASSERT_EQ(langs.size(), 1u);
    EXPECT_EQ(langs[0], std::make_pair(std::string("English (en)"), std::string("en")));
    EXPECT_TRUE(fs::is_directory(home.path() / "language"));
    LocaleManager::load_language("en");
    EXPECT_EQ(LocaleManager::current_language(), "en");
    EXPECT_EQ(LocaleManager::tr("btn_quit"), "btn_quit");
}

TEST_F(LocaleTest, ListingSkipsDamagedFilesAndLabelsByLangName) {
    home.write("language/ru.json", R"({"lang_name": "Русский"})");
    home.write("language/de.json", R"({"other": "x"})");
    home.write("language/xx.json", "{broken");
    home.write("language/yy.json", "[1]");
    home.write("language/notes.txt", "{}");
    auto langs = LocaleManager::get_available_languages();
    // Two of the five files remain: xx.json is broken, yy.json holds an array, and notes.txt has
    // the wrong extension although its content would parse. de.json lacks lang_name, so its code
    // serves as the label.
    ASSERT_EQ(langs.size(), 2u);
    EXPECT_EQ(langs[0], std::make_pair(std::string("de (de)"), std::string("de")));
    EXPECT_EQ(langs[1], std::make_pair(std::string("Русский (ru)"), std::string("ru")));
}

TEST_F(LocaleTest, LoadAndLookup) {
    home.write("language/ru.json", R"({"greet": "Привет, {name}!", "n": 5})");
    LocaleManager::load_language("ru");
    EXPECT_EQ(LocaleManager::current_language(), "ru");
    EXPECT_EQ(LocaleManager::tr("greet", {{"name", "Аня"}}), "Привет, Аня!");
    // A placeholder without an argument stays in the text as written.
    EXPECT_EQ(LocaleManager::tr("greet"), "Привет, {name}!");
    // A missing key is returned untouched: its {node} is not filled in, although an argument for
    // it was passed.
    EXPECT_EQ(LocaleManager::tr("missing {node}", {{"node", "0x1"}}), "missing {node}");
    EXPECT_EQ(LocaleManager::tr("n"), "n");  // a non-text value is no text
    LocaleManager::load_language("fr");      // no file: current anyway, every key shows itself
    EXPECT_EQ(LocaleManager::current_language(), "fr");
    EXPECT_EQ(LocaleManager::tr("greet"), "greet");
}

TEST_F(LocaleTest, CodeWithPathSeparatorNeverReadsAFile) {
    // Both files hold greet, so reading either of them would show up as "leaked" or "fine". Joined
    // to the language directory, "../secret" would lead exactly to the first one.
    home.write("secret.json", R"({"greet": "leaked"})");
    home.write("language/ok.json", R"({"greet": "fine"})");
    for (const char* code : {"../secret", "..\\secret", "/etc/passwd"}) {
        LocaleManager::load_language(code);
        EXPECT_EQ(LocaleManager::tr("greet"), "greet") << code;
    }
}

TEST_F(LocaleTest, InstalledMeansAPlainCodeWithAReadableFile) {
    home.write("language/en.json", R"({"greet": "Hello, {name}"})");
    home.write("language/xx.json", "{broken");
    home.write("secret.json", "{}");
    EXPECT_TRUE(LocaleManager::is_installed("en"));
    // Each code fails for its own reason: english has no file, xx is damaged, one is empty, and
    // the rest contain a separator. The last three must fail even though their paths could lead to
    // something that exists.
    for (const char* code : {"english", "xx", "", "../secret", "language/../secret", "en/"}) {
        EXPECT_FALSE(LocaleManager::is_installed(code)) << code;
    }
    // Judges only the form of the code, so english passes here even though no such file is
    // installed.
    EXPECT_TRUE(LocaleManager::is_plain_code("english"));
    EXPECT_FALSE(LocaleManager::is_plain_code("../ru"));
    EXPECT_FALSE(LocaleManager::is_plain_code(""));
}

// A report's text is the language's when it has one, else the built-in form, filled the same way.
TEST_F(LocaleTest, TrOrFallsBackToTheBuiltInText) {
    home.write("language/ru.json", R"({"greet": "Привет, {name}", "blank": ""})");
    LocaleManager::load_language("ru");
    EXPECT_EQ(LocaleManager::tr_or("greet", "Hello, {name}", {{"name", "Аня"}}), "Привет, Аня");
    EXPECT_EQ(LocaleManager::tr_or("missing", "Hello, {name}", {{"name", "Ann"}}), "Hello, Ann");
    // An empty text in the file counts as no text, so a blank translation cannot produce a blank
    // report.
    EXPECT_EQ(LocaleManager::tr_or("blank", "Built in"), "Built in");
}

TEST_F(LocaleTest, ARewrittenFileIsReadAnewEvenAtTheSameSize) {
    home.write("language/ru.json", R"({"lang_name": "Aaaa", "greet": "one"})");
    LocaleManager::load_language("ru");
    ASSERT_EQ(LocaleManager::tr("greet"), "one");
    ASSERT_EQ(LocaleManager::get_available_languages().front().first, "Aaaa (ru)");
    // The new content has the same length as the old, and the two writes may come very close
    // together. A cache that judged by file size, or by a coarse modification time, would go on
    // serving "Aaaa" and "one".
    home.write("language/ru.json", R"({"lang_name": "Bbbb", "greet": "two"})");
    EXPECT_EQ(LocaleManager::get_available_languages().front().first, "Bbbb (ru)");
    LocaleManager::load_language("ru");
    EXPECT_EQ(LocaleManager::tr("greet"), "two");
    // A file that became damaged is no language any more.
    home.write("language/ru.json", R"({"lang_name": "Bbbb", "greet": "two")");
    // The closing brace is gone, so ru drops out of the list. With no good file left, the English
    // fallback is listed again.
    EXPECT_EQ(LocaleManager::get_available_languages().front().second, "en");
    LocaleManager::load_language("ru");
    EXPECT_EQ(LocaleManager::tr("greet"), "greet");
}

TEST_F(LocaleTest, LookupsDuringSwitchSeeOneTableOrTheOther) {
    home.write("language/a.json", R"({"k1": "A1", "k2": "A2"})");
    home.write("language/b.json", R"({"k1": "B1", "k2": "B2"})");
    LocaleManager::load_language("a");
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            std::string v = LocaleManager::tr("k1");
            // The reader may see the old text or the new one, but never the bare key "k1". That
            // would mean the table was visible while it was being emptied or refilled.
            ASSERT_TRUE(v == "A1" || v == "B1") << v;
        }
    });
    // Even rounds load b and odd rounds load a, so every call really switches the table under the
    // reader.
    for (int i = 0; i < 200; ++i) LocaleManager::load_language(i % 2 ? "a" : "b");
    // Must be set before join, or the reader would loop for ever and join would not return.
    stop = true;
    reader.join();
}

// in is the stored date text, and out is how it is shown when lang is current.
struct DtCase {
    const char* lang;
    const char* in;
    const char* out;
};

// The layout follows the language code alone; no language file exists in this test. Seconds,
// fractions and zone marks are dropped without shifting the time: 14:05:09+03:00 stays 14:05. A
// date without a time gets 00:00, single digits are padded, and text that is no valid date is
// returned unchanged.
TEST_F(LocaleTest, FormatDatetime) {
    const DtCase cases[] = {
        {"ru", "2026-08-21 14:05", "21.08.2026 14:05"},
        {"en", "2026-08-21T14:05:09Z", "2026-08-21 14:05"},
        {"en", "2026-08-21T14:05:09+03:00", "2026-08-21 14:05"},
        {"en", "2026-08-21T14:05:09.123456", "2026-08-21 14:05"},
        {"en", "2026-08-21", "2026-08-21 00:00"},
        {"en", "2026-8-1 4:05:09", "2026-08-01 04:05"},
        {"zh", "2026-08-21 14:05:09", "2026年08月21日 14:05"},
        {"de", "yesterday", "yesterday"},
        {"en", "2026-02-30 10:00", "2026-02-30 10:00"},  // no such day: shown as it came
        {"en", "", ""},
    };
    for (const DtCase& c : cases) {
        LocaleManager::load_language(c.lang);
        EXPECT_EQ(LocaleManager::format_datetime(c.in), c.out) << c.lang << " " << c.in;
    }
}

TEST_F(LocaleTest, FormatHops) {
    LocaleManager::load_language("ru");
    // The Russian form depends on the last digit: 1 takes прыжок, 2 to 4 take прыжка, the rest
    // прыжков. Numbers ending in 11 to 14 are exceptions and take прыжков, so 21 and 101 follow
    // the first rule but 111 does not.
    const std::pair<int, const char*> ru[] = {
        {0, "0 прыжков"},    {1, "1 прыжок"},      {2, "2 прыжка"},      {5, "5 прыжков"},  {11, "11 прыжков"},
        {12, "12 прыжков"},  {14, "14 прыжков"},   {21, "21 прыжок"},    {22, "22 прыжка"}, {25, "25 прыжков"},
        {101, "101 прыжок"}, {111, "111 прыжков"}, {112, "112 прыжков"},
    };
    for (auto [n, text] : ru) EXPECT_EQ(LocaleManager::format_hops(n), text);
    LocaleManager::load_language("zh");
    EXPECT_EQ(LocaleManager::format_hops(3), "3 跳");
    LocaleManager::load_language("en");
    // English uses the singular for 1 only; 0 takes the plural.
    EXPECT_EQ(LocaleManager::format_hops(1), "1 hop");
    EXPECT_EQ(LocaleManager::format_hops(0), "0 hops");
    EXPECT_EQ(LocaleManager::format_hops(2), "2 hops");
}

TEST(TarvelDatetime, LanguagesAndFallback) {
    std::tm t = *vesk::locale::parse_datetime("2026-08-21 14:05:09");  // a Friday
    using vesk::locale::format_tarvel_datetime;
    EXPECT_EQ(format_tarvel_datetime(t, "en"), "Fri 21 Aug 26 14:05:09");
    EXPECT_EQ(format_tarvel_datetime(t, "ru"), "Пт 21 Авг 26 14:05:09");
    // Case and region are ignored, whether joined by a hyphen or an underscore: EN-gb uses the en
    // table and pt_BR the pt table.
    EXPECT_EQ(format_tarvel_datetime(t, "EN-gb"), "Fri 21 Aug 26 14:05:09");
    EXPECT_EQ(format_tarvel_datetime(t, "pt_BR"), "Sex 21 Ago 26 14:05:09");
    // An unknown or empty code falls back to the Russian table, not to the English one.
    EXPECT_EQ(format_tarvel_datetime(t, "xx"), "Пт 21 Авг 26 14:05:09");
    EXPECT_EQ(format_tarvel_datetime(t, ""), "Пт 21 Авг 26 14:05:09");
    EXPECT_EQ(format_tarvel_datetime(t, "zh"), "周五 21 8月 26 14:05:09");
    // A Sunday is the edge of the weekday table, because std::tm numbers it 0. The input has no
    // seconds, and they come out as 00.
    std::tm sun = *vesk::locale::parse_datetime("2026-03-01 00:00");
    EXPECT_EQ(format_tarvel_datetime(sun, "sr"), "Нд 01 Мар 26 00:00:00");
    // Written as bytes because the Cyrillic letter looks the same as a Latin J, and a mix-up would
    // be invisible in the source.
    EXPECT_EQ(vesk::locale::find_calendar("sr")->months[0], "\xd0\x88\xd0\xb0\xd0\xbd");  // Ј = U+0408
    EXPECT_FALSE(format_tarvel_datetime().empty());
}

TEST(TarvelDatetime, TablesHaveTwentyLanguagesInOrder) {
    const char* order[] = {"ru", "en", "de", "fr", "es", "it", "pt", "pl", "cs", "sk",
                           "hu", "ro", "bg", "sr", "hr", "nl", "sv", "fi", "tr", "zh"};
    const auto& tables = vesk::locale::calendar_tables();
    // The bound is the size of the tables, so order needs an entry for each of them; a language
    // added there must be added here as well.
    for (std::size_t i = 0; i < tables.size(); ++i) {
        EXPECT_EQ(tables[i].code, order[i]);
        for (auto w : tables[i].weekdays) EXPECT_FALSE(w.empty());
        for (auto m : tables[i].months) EXPECT_FALSE(m.empty());
    }
}

TEST_F(LocaleTest, BindingsTakeTheirLabelsFromTheLanguage) {
    home.write("language/en.json", R"({"btn_quit": "Quit"})");
    LocaleManager::load_language("en");
    // The third field is the text key and the fourth the label. The first two labels start empty
    // and must be filled in, while the last binding has no key and a label of its own.
    std::vector<vesk::locale::LocalizedBinding> b = {
        {"q", "quit", "btn_quit", "", true}, {"f1", "help", "binding_help", "", true}, {"x", "x", "", "keep", false}};
    vesk::locale::refresh_bindings_locale(b);
    EXPECT_EQ(b[0].label, "Quit");
    // The language file has no such key, so the label becomes the key itself and does not stay
    // blank.
    EXPECT_EQ(b[1].label, "binding_help");
    // A binding without a key must be left alone, or refreshing would wipe its fixed label.
    EXPECT_EQ(b[2].label, "keep");
}

}  // namespace
