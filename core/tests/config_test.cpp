/*
 * Checks the settings store end to end: tests write a raw config.json into a temporary home
 * directory, call the static ConfigManager functions or the free readers, and compare the returned
 * JSON or the bytes left on disk. The paths are taken from an environment variable, which is how
 * the store is pointed at that directory. Loading falls back to defaults without touching the
 * disk, while saving either replaces the file or throws and leaves it as it was. Damaged content
 * is moved aside under a new name before a save replaces it. The last tests cover version strings,
 * their ordering and the VERSION file of each build kind.
 */
#include "core/config.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "temp_home.h"

namespace {

using nlohmann::ordered_json;
using vesk::config::ConfigManager;
using vesk::config::ConfigWriteError;
namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each TEST_F, so every test here starts with its own
// TempHome and sees no file written by another.
class ConfigTest : public ::testing::Test {
protected:
    vesk::testing::TempHome home;
};

// Compared with dump() as text, so key order and the lack of spaces both count. ordered_json keeps
// keys in insertion order, which makes such a comparison stable.
const char* kDefaults = R"({"language":null,"terms_accepted":false,"tree_mode":true})";

TEST_F(ConfigTest, PathsFollowTheHomeVariable) {
    EXPECT_EQ(vesk::paths::base_dir(), home.path());
    EXPECT_EQ(vesk::paths::config_file(), home.path() / "config.json");
    EXPECT_EQ(vesk::paths::db_file(), home.path() / "tk-vesk.db");
    EXPECT_EQ(vesk::paths::logs_dir(), home.path() / "Logs");
}

TEST_F(ConfigTest, MissingFileGivesFirstRunDefaultsAndIsNotCreated) {
    ordered_json cfg = ConfigManager::load_config();
    EXPECT_EQ(cfg.dump(), kDefaults);
    // Loading must stay free of side effects: the file first appears when something is saved.
    EXPECT_FALSE(fs::exists(home.path() / "config.json"));
}

TEST_F(ConfigTest, ReadableFileIsNeverMergedWithDefaults) {
    // An empty object is a good file, so it comes back empty and not as the three defaults. Code
    // that reads a setting must therefore cope with any key being absent.
    home.write("config.json", "{}");
    EXPECT_EQ(ConfigManager::load_config().dump(), "{}");
    home.write("config.json", R"({"theme": "dark"})");
    EXPECT_EQ(ConfigManager::load_config().dump(), R"({"theme":"dark"})");
}

TEST_F(ConfigTest, DamagedFilesReadAsDefaultsAndKeepTheirContent) {
    // The five contents fail in different ways: broken syntax, two valid documents whose top level
    // is no object, an empty file, and a string holding the byte 0xff, which is not valid UTF-8.
    for (const std::string bad : {"{not json", "[1, 2]", "\"text\"", "", "{\"a\": \"\xff\"}"}) {
        home.write("config.json", bad);
        EXPECT_EQ(ConfigManager::load_config().dump(), kDefaults) << bad;
        // Reading must not repair or replace the file, or a hand edit with one typo in it would be
        // lost at the next load.
        EXPECT_EQ(home.read("config.json"), bad);
    }
}

TEST_F(ConfigTest, FirstSaveOnDefaultsWritesDefaultKeysFirst) {
    // With no file present the change is applied to the defaults. Assigning language fills the
    // null already in first place, while theme and echo_regions are new keys and go to the end in
    // the order they were set.
    ConfigManager::update([](ordered_json& c) {
        c["theme"] = "dark";
        c["language"] = "ru";
        c["echo_regions"] = ordered_json::array();
    });
    // Pins the exact layout on disk: two spaces of indent, an empty array on one line and no
    // newline after the closing brace.
    EXPECT_EQ(home.read("config.json"),
              "{\n  \"language\": \"ru\",\n  \"terms_accepted\": false,\n  \"tree_mode\": true,\n"
              "  \"theme\": \"dark\",\n  \"echo_regions\": []\n}");
}

TEST_F(ConfigTest, RoundTripKeepsOrderAndNonAscii) {
    ordered_json cfg = ordered_json::object();
    // The keys are deliberately out of alphabetical order: a plain nlohmann::json, which sorts its
    // keys, would put alpha first and fail the dump comparison below.
    cfg["zeta"] = 1;
    cfg["first_name"] = "Иван";
    cfg["city"] = "北京";
    cfg["ratio"] = 0.5;
    cfg["alpha"] = nullptr;
    // A braced list becomes a JSON array here, since its elements are not all pairs that start
    // with a string.
    cfg["list"] = {1, "two", false};
    ConfigManager::save_config(cfg);
    const std::string text = home.read("config.json");
    EXPECT_NE(text.find("\"Иван\""), std::string::npos);
    EXPECT_NE(text.find("\"北京\""), std::string::npos);
    EXPECT_EQ(text.back(), '}');
    ordered_json back = ConfigManager::load_config();
    EXPECT_EQ(back, cfg);
    EXPECT_EQ(back.dump(), cfg.dump());  // key order too
}

TEST_F(ConfigTest, SaveRejectsNonObjectsAndLeavesFileAlone) {
    home.write("config.json", R"({"a": 1})");
    // A wrong top-level type is the caller's mistake and raises std::invalid_argument, unlike
    // content that cannot be written, which raises ConfigWriteError.
    EXPECT_THROW(ConfigManager::save_config(ordered_json::array()), std::invalid_argument);
    // The nested braces make an object with the single key name. Its type is therefore accepted,
    // and the save fails only on the value, whose bytes are not UTF-8 and cannot be serialised.
    ordered_json bad = {{"name", std::string("\xff\xfe")}};
    EXPECT_THROW(ConfigManager::save_config(bad), ConfigWriteError);
    EXPECT_EQ(home.read("config.json"), R"({"a": 1})");
}

TEST_F(ConfigTest, WriteFailureReachesTheWriter) {
    // The base directory is a regular file: nothing can be created in it.
    home.write("not-a-dir", "x");
    ::setenv("TK_VESK_HOME", (home.path() / "not-a-dir").c_str(), 1);
    EXPECT_THROW(ConfigManager::save_config(ordered_json::object()), ConfigWriteError);
    // update must report the failure as save_config does. If it swallowed the error, the caller
    // would believe that x had been stored.
    EXPECT_THROW(ConfigManager::update([](ordered_json& c) { c["x"] = 1; }), ConfigWriteError);
}

TEST_F(ConfigTest, SaveOverDamagedFileKeepsItAside) {
    const std::string hand_edit = "{\"device\": \"0x1234\", \"theme\": \"dark\",}";  // trailing comma
    home.write("config.json", hand_edit);
    // The trailing comma makes the file unreadable, so the change starts from the defaults and the
    // save would wipe out the device and theme entries. Keeping the old bytes under another name
    // is what preserves them.
    ConfigManager::update([](ordered_json& c) { c["terms_accepted"] = true; });

    EXPECT_EQ(ConfigManager::load_config()["terms_accepted"], true);
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(home.path())) {
        // rfind with position 0 can match only at the start of the name, which makes it a prefix
        // test. The part after the prefix varies and is not checked.
        if (e.path().filename().string().rfind("config.json.damaged-", 0) == 0) kept.push_back(e.path());
    }
    // Must stop the test on failure, because the next line indexes kept[0].
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(home.read(kept[0].filename().string()), hand_edit);

    // A second damaged file in the same second gets a name of its own.
    home.write("config.json", "garbage");
    // save_config has to keep the damaged file aside just as update does, although it never needs
    // the old content.
    ConfigManager::save_config(ordered_json::object());
    int count = 0;
    for (const auto& e : fs::directory_iterator(home.path())) {
        if (e.path().filename().string().rfind("config.json.damaged-", 0) == 0) ++count;
    }
    EXPECT_EQ(count, 2);
}

// The start-up's read says why a file could not be used, and moves it aside on request without
// changing it; a missing or good file has no reason and is never moved.
TEST_F(ConfigTest, CheckedReadNamesTheDamageAndTheFileIsKeptAsideUnchanged) {
    struct Case {
        std::string content;
        std::string reason;  // a part of the reason; empty: no damage
    };
    // The first case is cut off after a comma and fails in the parser. The next two parse well but
    // have the wrong top-level type, and the reason names the type found.
    const std::vector<Case> cases{
        {"{\"language\": \"en\",", "parse error"},
        {"[1, 2]", "it holds a JSON array, not an object"},
        {"\"text\"", "it holds a JSON string, not an object"},
        {"{\"language\": \"en\"}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        home.write("config.json", c.content);
        const auto checked = ConfigManager::load_config_checked();
        // The checked read differs from the plain one only in giving a reason: for damaged content
        // both return the same settings.
        EXPECT_EQ(checked.settings, ConfigManager::load_config());
        if (c.reason.empty()) {
            EXPECT_FALSE(checked.damage);
            EXPECT_FALSE(ConfigManager::keep_damaged_file());
            EXPECT_EQ(home.read("config.json"), c.content);
            continue;
        }
        // Stops here when no reason was given, since the next line dereferences the optional.
        ASSERT_TRUE(checked.damage);
        // Searches for a part of the reason, so the parser is free to add details such as the
        // position of the error.
        EXPECT_NE(checked.damage->find(c.reason), std::string::npos) << *checked.damage;
        const auto kept = ConfigManager::keep_damaged_file();
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->parent_path(), home.path());
        EXPECT_EQ(kept->filename().string().rfind("config.json.damaged-", 0), 0u) << *kept;
        EXPECT_EQ(home.read(kept->filename().string()), c.content);
        // The file is moved and not copied: config.json is gone afterwards, and the next load sees
        // a missing file, not a damaged one.
        EXPECT_FALSE(fs::exists(home.path() / "config.json"));
        fs::remove(*kept);
    }
    EXPECT_FALSE(ConfigManager::load_config_checked().damage);  // no file at all
    EXPECT_FALSE(ConfigManager::keep_damaged_file());
}

TEST_F(ConfigTest, ChangeThatThrowsWritesNothing) {
    home.write("config.json", R"({"a": 1})");
    EXPECT_THROW(ConfigManager::update([](ordered_json& c) {
                     // Changes the value before throwing, so a store that saved the half-finished
                     // object would leave 2 in the file. The exception must also reach the caller
                     // of update.
                     c["a"] = 2;
                     throw std::runtime_error("stop");
                 }),
                 std::runtime_error);
    EXPECT_EQ(home.read("config.json"), R"({"a": 1})");
}

TEST_F(ConfigTest, ConcurrentWritersLoseNothing) {
    home.write("config.json", R"({"existing": "kept"})");
    // Eight threads with 25 rounds each give 200 updates. If two threads could read the same old
    // counter, one increment would be lost and the total would end below 200.
    constexpr int kThreads = 8, kRounds = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int r = 0; r < kRounds; ++r) {
                // Reading, changing and writing must form one step against the other threads.
                // Calling load_config and save_config separately would not give this, as another
                // writer could come in between.
                ConfigManager::update([&](ordered_json& c) {
                    c["counter"] = c.value("counter", 0) + 1;
                    c["thread_" + std::to_string(t)] = r + 1;
                });
                // Readers in between never see a half-written file.
                ordered_json seen = ConfigManager::load_config();
                // Inside the lambda a failed ASSERT returns from this thread's function only. The
                // other threads go on, and the failure still counts for the test.
                ASSERT_EQ(seen.value("existing", ""), "kept");
            }
        });
    }
    // All writers must have finished before the final read, and destroying a std::thread that is
    // still joinable would end the process.
    for (auto& th : threads) th.join();
    ordered_json cfg = ConfigManager::load_config();
    EXPECT_EQ(cfg["counter"], kThreads * kRounds);
    // Each thread writes a key of its own, whose last value is r + 1 = 25. This also catches a
    // lost update that did not touch the shared counter.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(cfg["thread_" + std::to_string(t)], kRounds);
    EXPECT_EQ(cfg["existing"], "kept");
    // No temporary files are left behind.
    for (const auto& e : fs::directory_iterator(home.path())) {
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
}

TEST_F(ConfigTest, TypedReadersTreatOtherKindsAsAbsent) {
    home.write("config.json", R"({"s": "x", "b": true, "i": 3, "f": 2.5, "n": null, "l": ["a", "b"], "m": ["a", 1]})");
    ordered_json cfg = ConfigManager::load_config();
    EXPECT_EQ(vesk::config::get_string(cfg, "s"), "x");
    EXPECT_EQ(vesk::config::get_string(cfg, "i"), std::nullopt);
    EXPECT_EQ(vesk::config::get_bool(cfg, "b"), true);
    // get_bool is the exception among these readers: it converts where the others report a value
    // of another kind as absent. Here 3 is true and null is false, and only a missing key gives
    // nullopt.
    EXPECT_EQ(vesk::config::get_bool(cfg, "i"), true);  // switches read a value's truth
    EXPECT_EQ(vesk::config::get_bool(cfg, "n"), false);
    EXPECT_EQ(vesk::config::get_bool(cfg, "missing"), std::nullopt);
    EXPECT_EQ(vesk::config::get_int(cfg, "i"), 3);
    // 2.5 is not cut down to 2, and the next check keeps true from being read as 1. get_number
    // accepts integers as well as fractions.
    EXPECT_EQ(vesk::config::get_int(cfg, "f"), std::nullopt);
    EXPECT_EQ(vesk::config::get_int(cfg, "b"), std::nullopt);
    EXPECT_EQ(vesk::config::get_number(cfg, "i"), 3.0);
    EXPECT_EQ(vesk::config::get_number(cfg, "f"), 2.5);
    EXPECT_EQ(vesk::config::get_string(cfg, "n"), std::nullopt);
    EXPECT_EQ(vesk::config::get_string(cfg, "missing"), std::nullopt);
    EXPECT_EQ(vesk::config::get_string_list(cfg, "l"), (std::vector<std::string>{"a", "b"}));
    // One element that is no string makes the whole list absent. It is not shortened to the valid
    // "a".
    EXPECT_EQ(vesk::config::get_string_list(cfg, "m"), std::nullopt);
    EXPECT_EQ(ConfigManager::get_int("i"), 3);
}

struct SwitchCase {
    const char* value;  // JSON text of the stored value; nullptr: the key is absent
    std::optional<bool> expected;
};

// Every switch is read by one rule, the truth of the stored value, whatever its kind: a
// hand-edited 0 is off as false is, and text is on unless it is empty (even "0" and "false").
TEST_F(ConfigTest, SwitchesReadTheTruthOfTheStoredValue) {
    const SwitchCase cases[] = {
        {nullptr, std::nullopt},
        {"false", false},
        {"true", true},
        {"0", false},
        {"1", true},
        {"-1", true},
        {"0.0", false},
        {"2.5", true},
        {"\"0\"", true},
        {"\"false\"", true},
        {"\"\"", false},
        {"null", false},
        {"[]", false},
        {"[0]", true},
        {"{}", false},
        {"{\"a\": 0}", true},
    };
    for (const SwitchCase& c : cases) {
        // The value is JSON text pasted into an object: "[0]" gives {"sw": [0]}. For nullptr the
        // object holds only another key, so the file is good but the switch is missing.
        const std::string text = c.value == nullptr ? R"({"other": true})" : std::string(R"({"sw": )") + c.value + "}";
        home.write("config.json", text);
        EXPECT_EQ(vesk::config::get_bool(ordered_json::parse(text), "sw"), c.expected) << text;
        EXPECT_EQ(ConfigManager::get_bool("sw"), c.expected) << text;
    }
}

// expected is the sign of the comparison: -1 when a is older than b, 0 when they are equal, 1 when
// a is newer.
struct VersionCase {
    const char* a;
    const char* b;
    int expected;
};

// Versions are compared part by part between the dots. "Dev.0.12.31" against "Dev.0.01.05" ties on
// Dev and 0, then 12 beats 1, giving 1. Numeric parts count by value, so "1.0007" equals "1.7",
// and one of more than twenty digits must not overflow. When all shared parts tie, the longer
// version is newer, as "Dev.0" is over "Dev". Text is case-sensitive, and "é" sorts after "z"
// because its first byte, 0xC3, is compared as unsigned.
TEST(CompareVersions, Table) {
    const VersionCase cases[] = {
        {"Dev.0", "Dev.0.08.21", -1},
        {"Dev.0.08.21", "Dev.0.08.30", -1},
        {"Dev.0.12.31", "Dev.0.01.05", 1},
        {"1.0.01.05", "Dev.0.08.21", 1},
        {"1.0", "1.00", 0},
        {"Dev.0", "dev.0", -1},
        {"Dev.0.08.21", "Dev.0.08.21", 0},
        {"", "", 0},
        {"", "0", -1},
        {"1..2", "1.0.2", -1},
        {"1.a", "1.ab", -1},
        {"99999999999999999999999", "1", 1},
        {"1.0007", "1.7", 0},
        {"1.-1", "1.0", -1},
        {"Dev.0", "Dev", 1},
        {"é", "z", 1},
    };
    for (const VersionCase& c : cases) {
        EXPECT_EQ(vesk::config::compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign, which a comparison with separate rules for
        // each side could easily break.
        EXPECT_EQ(vesk::config::compare_versions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST_F(ConfigTest, VersionOfEachBuildKind) {
    std::tm aug21{};
    // std::tm counts years from 1900 and months from 0, so 126 and 7 mean August 2026. The version
    // shows month and day as "08.21" and leaves the year out.
    aug21.tm_year = 126;
    aug21.tm_mon = 7;
    aug21.tm_mday = 21;
    const fs::path vf = home.path() / "VERSION";
    using vesk::config::BuildKind;
    // A development build takes its version from the date and also writes it to the file, which
    // the next line reads back.
    EXPECT_EQ(vesk::config::version_for(BuildKind::development, aug21, vf), "Dev.0.08.21");
    EXPECT_EQ(home.read("VERSION"), "Dev.0.08.21");

    home.write("VERSION", "  1.0.03.04\n");
    // A packaged build ignores the date and returns the file's text without the surrounding
    // whitespace.
    EXPECT_EQ(vesk::config::version_for(BuildKind::packaged, aug21, vf), "1.0.03.04");
    EXPECT_EQ(home.read("VERSION"), "  1.0.03.04\n");  // a packaged build never writes it
    // Nothing is left of this content after trimming, so it counts the same as a missing file and
    // gives "Dev.0".
    home.write("VERSION", " \n");
    EXPECT_EQ(vesk::config::version_for(BuildKind::packaged, aug21, vf), "Dev.0");
    fs::remove(vf);
    EXPECT_EQ(vesk::config::version_for(BuildKind::packaged, aug21, vf), "Dev.0");
    // A development run whose file cannot be written still answers.
    home.write("blocker", "x");
    // blocker is a regular file, so no VERSION can be created beneath it. The write failure is not
    // passed on, and the version from the date is still returned.
    EXPECT_EQ(vesk::config::version_for(BuildKind::development, aug21, home.path() / "blocker" / "VERSION"),
              "Dev.0.08.21");
}

}  // namespace
