/*
 * Runs the log system against a temporary home directory and checks what reaches the log file, the
 * in-memory ring and the archive directory. A LogSystem is built from LogOptions, setup() archives
 * the old file and opens the new one, loggers from get_logger() feed both outputs, and flush()
 * ends the run so that the results can be read. The ring works without setup(); the file does not.
 * The remaining cases call the text helpers directly: line format, escaping, cutting, file names
 * and exception traces. Language texts are shared by the whole process, so the cases that load
 * real ones unload them afterwards.
 */
#include "core/logging.h"

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/locale_manager.h"
#include "temp_home.h"

namespace {

using nlohmann::ordered_json;
using vesk::logging::LogOptions;
using vesk::logging::LogSystem;
namespace fs = std::filesystem;

// 2026-08-21 14:05 local time.
std::time_t aug21_1405() {
    std::tm tm{};
    tm.tm_year = 126;
    tm.tm_mon = 7;
    tm.tm_mday = 21;
    tm.tm_hour = 14;
    tm.tm_min = 5;
    // A negative value lets mktime decide whether daylight saving time applies, so the result
    // reads 14:05 on the local clock in any time zone.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

class LoggingTest : public ::testing::Test {
protected:
    // Settings and the internet probe come in as callbacks, so no settings file or network is
    // touched. The second clock argument is the wall time, and it fixes the file names: archives
    // are called 202608211405 and debug files end in 211405.
    LogOptions options(ordered_json settings) {
        LogOptions o;
        o.base_dir = home.path();
        o.load_settings = [settings] { return settings; };
        o.internet_probe = [] { return false; };
        o.clock = std::make_shared<vesk::clock::ManualClock>(1000.0, static_cast<double>(aug21_1405()));
        return o;
    }
    vesk::testing::TempHome home;
};

// Nine seconds past 14:05 must print as 14:05:09. The level names are the log's own rather than
// spdlog's: trace prints as DEBUG and err as ERROR.
TEST_F(LoggingTest, LineFormat) {
    const std::string line =
        vesk::logging::format_line(aug21_1405() + 9, spdlog::level::warn, "meshtastic_vesk.crypto", "msg");
    EXPECT_EQ(line, "14:05:09 [WARNING] meshtastic_vesk.crypto: msg");
    EXPECT_EQ(vesk::logging::level_name(spdlog::level::trace), "DEBUG");
    EXPECT_EQ(vesk::logging::level_name(spdlog::level::err), "ERROR");
    EXPECT_EQ(vesk::logging::level_name(spdlog::level::critical), "CRITICAL");
}

// With no log_level set the file takes warnings and errors only, while the ring gets all four
// records. The inner block destroys the LogSystem before the file is read back.
TEST_F(LoggingTest, DefaultLevelArchivesAndFileTakesWarningsRingTakesAll) {
    home.write("tk-vesk.log", "old run\n");
    {
        LogSystem log(options(ordered_json::object()));
        log.setup();
        auto lg = log.get_logger("device");
        EXPECT_EQ(lg->name(), "meshtastic_vesk.device");
        lg->debug("dbg");
        lg->info("inf");
        lg->warn("wrn");
        lg->error("err");
        log.flush();
        const auto ring = log.buffer();
        ASSERT_EQ(ring.size(), 4u);
        // Only the shape of the time is matched, not its value; the level, logger name and message
        // must match exactly.
        EXPECT_TRUE(std::regex_match(ring[0], std::regex(R"(\d\d:\d\d:\d\d \[DEBUG\] meshtastic_vesk\.device: dbg)")))
            << ring[0];
    }
    const std::string file = home.read("tk-vesk.log");
    EXPECT_EQ(file.find("dbg"), std::string::npos);
    EXPECT_EQ(file.find("inf"), std::string::npos);
    EXPECT_NE(file.find("[WARNING] meshtastic_vesk.device: wrn\n"), std::string::npos);
    EXPECT_NE(file.find("[ERROR] meshtastic_vesk.device: err\n"), std::string::npos);
    // The archive is named after the clock's year, month, day, hour and minute, and setup() has to
    // move the old file there before it opens a new one under the same name.
    EXPECT_EQ(home.read("Logs/202608211405.log"), "old run\n");
}

TEST_F(LoggingTest, LevelsOfTheSetting) {
    using spdlog::level::level_enum;
    // The level must be one of the exact upper-case strings. Lower-case "debug", the number 10 and
    // a missing key fall back to warn, and DEBUG maps to trace so that nothing is filtered out.
    const std::pair<ordered_json, level_enum> cases[] = {
        {ordered_json::object(), spdlog::level::warn},     {{{"log_level", "INFO"}}, spdlog::level::info},
        {{{"log_level", "WARNING"}}, spdlog::level::warn}, {{{"log_level", "DEBUG"}}, spdlog::level::trace},
        {{{"log_level", "debug"}}, spdlog::level::warn},   {{{"log_level", 10}}, spdlog::level::warn},
    };
    for (const auto& [cfg, level] : cases) EXPECT_EQ(vesk::logging::file_level_for(cfg), level) << cfg;
}

TEST_F(LoggingTest, ArchivesOfOneMinuteNeverOverwriteEachOther) {
    // The three runs share one minute and so want the same archive name. The first gets
    // 202608211405.log, the next ones the suffixes _1 and _2, and no earlier archive is replaced.
    for (int run = 0; run < 3; ++run) {
        home.write("tk-vesk.log", "run " + std::to_string(run));
        auto moved = vesk::logging::rotate_previous_log(home.path(), aug21_1405());
        ASSERT_TRUE(moved);
    }
    EXPECT_EQ(home.read("Logs/202608211405.log"), "run 0");
    EXPECT_EQ(home.read("Logs/202608211405_1.log"), "run 1");
    EXPECT_EQ(home.read("Logs/202608211405_2.log"), "run 2");
    EXPECT_FALSE(fs::exists(home.path() / "tk-vesk.log"));
    // Nothing to move: the directory exists and nothing happens.
    EXPECT_FALSE(vesk::logging::rotate_previous_log(home.path(), aug21_1405()));
}

// At DEBUG the records go to a separate file, so tk-vesk.log is neither archived nor written. The
// name is built from the settings and the clock: sequential pacing, B with the window enabled,
// then day 21 and time 14:05.
TEST_F(LoggingTest, DebugLevelWritesItsOwnFileAndLeavesTheOldLog) {
    home.write("tk-vesk.log", "old run\n");
    ordered_json cfg = {
        {"log_level", "DEBUG"}, {"radio_fragment_pacing", "sequential"}, {"radio_sequential_window_enabled", true}};
    {
        LogSystem log(options(cfg));
        log.setup();
        log.get_logger("air_carrier")->debug("per fragment");
        log.flush();
        ASSERT_TRUE(log.log_file());
        EXPECT_EQ(log.log_file()->filename(), "lin_sequential_B_211405.log");
    }
    EXPECT_NE(home.read("lin_sequential_B_211405.log").find("[DEBUG] meshtastic_vesk.air_carrier: per fragment"),
              std::string::npos);
    EXPECT_EQ(home.read("tk-vesk.log"), "old run\n");
    // Both outcomes are accepted, no archive directory or an empty one; what matters is that
    // nothing was moved into it.
    EXPECT_TRUE(!fs::exists(home.path() / "Logs") || fs::is_empty(home.path() / "Logs"));
}

TEST_F(LoggingTest, DebugFileNames) {
    using vesk::logging::debug_log_file_path;
    const fs::path b = home.path();
    // With no pacing set and the flag true the name says internet_auto. Sequential pacing without
    // the window setting gives variant A, against B in the case above.
    EXPECT_EQ(debug_log_file_path(b, ordered_json::object(), true, aug21_1405()).filename(),
              "lin_internet_auto_211405.log");
    EXPECT_EQ(debug_log_file_path(b, {{"radio_fragment_pacing", "sequential"}}, false, aug21_1405()).filename(),
              "lin_sequential_A_211405.log");
    // A setting never leads the file into another directory.
    const fs::path p = debug_log_file_path(b, {{"radio_fragment_pacing", "../../x"}}, false, aug21_1405());
    // Each of the six characters of "../../" turns into an underscore. Together with the separator
    // after "lin" that makes seven underscores before the x, and the parent directory stays the
    // base directory.
    EXPECT_EQ(p.parent_path(), b);
    EXPECT_EQ(p.filename(), "lin_______x_211405.log");
}

TEST_F(LoggingTest, RingKeepsTheLast500Lines) {
    LogSystem log(options(ordered_json::object()));
    auto lg = log.get_logger("app");
    for (int i = 1; i <= 501; ++i) lg->debug("line {}", i);
    log.flush();
    const auto ring = log.buffer();
    ASSERT_EQ(ring.size(), 500u);
    EXPECT_NE(ring.front().find(": line 2"), std::string::npos);
    EXPECT_NE(ring.back().find(": line 501"), std::string::npos);
}

// A second setup() that archived again would move the file holding "first" to 202608211405_1.log,
// which is why that name must not exist. The first flush() ends the writing, so a record logged
// later does not reach the file.
TEST_F(LoggingTest, SetupTwiceOpensOneFileAndFlushTwiceIsHarmless) {
    home.write("tk-vesk.log", "old\n");
    LogSystem log(options(ordered_json::object()));
    log.setup();
    log.get_logger("app")->warn("first");
    log.setup();  // neither archives nor opens again
    log.flush();
    log.flush();
    log.get_logger("app")->warn("after flush");  // dropped without a word
    EXPECT_EQ(home.read("Logs/202608211405.log"), "old\n");
    EXPECT_FALSE(fs::exists(home.path() / "Logs/202608211405_1.log"));
    const std::string file = home.read("tk-vesk.log");
    EXPECT_NE(file.find("first"), std::string::npos);
    EXPECT_EQ(file.find("after flush"), std::string::npos);
}

TEST_F(LoggingTest, EveryRecordBeforeFlushIsInTheFile) {
    // INFO is needed here: at the default level the file would drop these records and the count
    // would be zero.
    LogSystem log(options({{"log_level", "INFO"}}));
    log.setup();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&log, t] {
            auto lg = log.get_logger("net" + std::to_string(t));
            for (int i = 0; i < 5000; ++i) lg->info("rec {} {}", t, i);
        });
    }
    // All writers must be finished before flush(), since only records logged before it are
    // promised to be in the file. Four threads with 5000 records each give 20000 lines.
    for (auto& th : threads) th.join();
    log.flush();
    const std::string file = home.read("tk-vesk.log");
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 20000);
}

TEST_F(LoggingTest, UnopenableFileLeavesTheRingRunning) {
    home.write("blocker", "x");  // the base directory is a regular file
    LogOptions o = options(ordered_json::object());
    // No file or directory can be created below a regular file, so opening the log has to fail
    // whatever rights the test runs with.
    o.base_dir = home.path() / "blocker";
    LogSystem log(o);
    log.setup();
    log.get_logger("app")->warn("still logged");
    log.flush();
    EXPECT_FALSE(log.log_file());
    const auto ring = log.buffer();
    // setup() reports the failed open as a record of its own, which is why the ring holds two
    // lines and the error comes first. No language is loaded, so the text is the bare key.
    ASSERT_EQ(ring.size(), 2u);
    EXPECT_NE(ring[0].find("[ERROR] meshtastic_vesk.app: log_file_open_failed"), std::string::npos);
    EXPECT_NE(ring[1].find("still logged"), std::string::npos);
}

TEST_F(LoggingTest, FilterAppliesToItsOwnLoggerOnly) {
    LogSystem log(options(ordered_json::object()));
    // The filter returns true for messages to keep. Calling rfind with position 0 tests for a
    // prefix, which works because the filter sees the message without the time, level and logger
    // name in front.
    log.add_filter("broker_span", [](std::string_view m) { return m.rfind("Sending PUBLISH", 0) != 0; });
    log.get_logger("broker_span")->info("Sending PUBLISH (d0, q0)");
    log.get_logger("broker_span")->info("Sending CONNECT");
    log.get_logger("app")->info("Sending PUBLISH elsewhere");
    log.flush();
    const auto ring = log.buffer();
    ASSERT_EQ(ring.size(), 2u);
    EXPECT_NE(ring[0].find("Sending CONNECT"), std::string::npos);
    EXPECT_NE(ring[1].find("meshtastic_vesk.app: Sending PUBLISH elsewhere"), std::string::npos);
}

TEST(LogText, ControlCharactersAreEscapedAndContinuationsKept) {
    // Pairs of input and expected output. A line break becomes a backslash and an n, so text from
    // outside cannot begin a line that looks like a record. Bytes that are not valid UTF-8 are
    // escaped one by one, while valid non-ASCII letters stay. The NUL case passes its length,
    // because a plain C string would end at the NUL, and the "31m" literal is separate so that its
    // digits are not read as part of the hex escape.
    const std::pair<std::string, std::string> cases[] = {
        {"+EN.TALK\n12:00:00 [ERROR] meshtastic_vesk.app: forged",
         "+EN.TALK\\n12:00:00 [ERROR] meshtastic_vesk.app: forged"},
        {"a\r\x1b[2Jb\tc", "a\\r\\x1b[2Jb\\tc"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7f"},
        {"c1\xc2\x9b"
         "31m",
         "c1\\xc2\\x9b"
         "31m"},
        {"bad\xff\xc3", "bad\\xff\\xc3"},
        {"Привет, ünï ✓", "Привет, ünï ✓"},
        // The trace form: a break before a two-blank indent stays a break.
        {"failed\n  saving failed\n  disk full", "failed\n  saving failed\n  disk full"},
        {"one blank\n x", "one blank\\n x"},
        {"trailing\n", "trailing\\n"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(vesk::logging::bounded_message(in), want) << in;
}

// The cap counts bytes of the escaped output, while the count in the note is the size of the
// original text. With a cap of 100, 98 letters leave room for two bytes, but the escape of \x01
// takes four, so it is dropped whole and the note says 100.
TEST(LogText, LongTextIsCutWithoutSplittingACharacterOrAnEscape) {
    using vesk::logging::bounded_message;
    const std::string note = vesk::locale::LocaleManager::tr("log_text_cut", {{"count", "10000"}});
    EXPECT_EQ(bounded_message(std::string(10000, 'a'), 100), std::string(100, 'a') + note);
    // Two-byte characters: the cut falls before a whole one.
    std::string cyr;
    for (int i = 0; i < 60; ++i) cyr += "ж";
    // Sixty two-byte characters make 120 bytes. Fifty of them fill 100 bytes and the next would
    // end at 102, past the cap of 101, so the cut is made at 100.
    EXPECT_EQ(bounded_message(cyr, 101),
              cyr.substr(0, 100) + vesk::locale::LocaleManager::tr("log_text_cut", {{"count", "120"}}));
    // An escape that does not fit whole is left out whole.
    EXPECT_EQ(bounded_message(std::string(98, 'a') + "\x01\x01", 100),
              std::string(98, 'a') + vesk::locale::LocaleManager::tr("log_text_cut", {{"count", "100"}}));
    // Text exactly at the cap is not cut; a huge one costs what a short one does.
    EXPECT_EQ(bounded_message(std::string(100, 'b'), 100), std::string(100, 'b'));
    std::string escaped_breaks;
    // Each break in the input turns into two characters, so a cap of 4096 holds exactly 2048 of
    // them out of the 8 MiB of breaks.
    for (int i = 0; i < 2048; ++i) escaped_breaks += "\\n";
    EXPECT_EQ(bounded_message(std::string(8u << 20, '\n'), 4096),
              escaped_breaks + vesk::locale::LocaleManager::tr("log_text_cut", {{"count", std::to_string(8u << 20)}}));
}

TEST_F(LoggingTest, ForgedLinesNeverStartARecordInTheFile) {
    {
        LogSystem log(options({{"log_level", "INFO"}}));
        log.setup();
        auto lg = log.get_logger("echo_desk");
        // The first break is followed by a time and must be escaped. The second is followed by two
        // blanks, so it stays a break and what follows becomes a continuation line, with its
        // control characters escaped.
        lg->info("Areafix command: {}", "+EN.TALK\n12:00:00 [ERROR] meshtastic_vesk.app: forged\r\n  \x1b]0;x\x07");
        lg->error("{}", std::string(20000, 'z'));
        log.flush();
    }
    std::istringstream file(home.read("tk-vesk.log"));
    const std::regex record(R"(\d\d:\d\d:\d\d \[(DEBUG|INFO|WARNING|ERROR|CRITICAL)\] meshtastic_vesk\.[a-z_]+: .*)");
    std::string line;
    int records = 0, errors = 0;
    while (std::getline(file, line)) {
        EXPECT_EQ(line.find_first_of("\r\x1b\x07"), std::string::npos) << line;
        // The message part is cut at 4096 bytes; the other 200 leave room for the time, level,
        // logger name and the cut note.
        EXPECT_LE(line.size(), 4096u + 200u);
        if (line.rfind("  ", 0) == 0) continue;  // a continuation line
        EXPECT_TRUE(std::regex_match(line, record)) << line;
        ++records;
        // The time and the blank after it take nine characters, so a genuine level starts at
        // position 9. The [ERROR] inside the first message stands further right and is not
        // counted.
        if (line.find("[ERROR]") == 9) ++errors;
    }
    EXPECT_EQ(records, 2);
    EXPECT_EQ(errors, 1);  // the long line only
}

TEST_F(LoggingTest, FileStopsAtItsCapWithANoteAndTheRingGoesOn) {
    LogOptions o = options(ordered_json::object());
    // The cap is small enough for a thousand warnings to pass it many times over.
    o.file_cap_bytes = 8192;
    {
        LogSystem log(o);
        log.setup();
        auto lg = log.get_logger("app");
        for (int i = 1; i <= 1000; ++i) lg->warn("dropped frame number {}", i);
        log.flush();
        EXPECT_NE(log.buffer().back().find("dropped frame number 1000"), std::string::npos);
    }
    const std::string file = home.read("tk-vesk.log");
    EXPECT_LE(file.size(), 8192u);
    // The file must also come close to its cap: it ends between 7168 and 8192 bytes, with the note
    // included in that size.
    EXPECT_GT(file.size(), 8192u - 1024u);
    // The break after the 1 keeps 10, 100 and the like from matching.
    EXPECT_NE(file.find("dropped frame number 1\n"), std::string::npos);
    EXPECT_EQ(file.find("dropped frame number 1000"), std::string::npos);
    // The note is the last line, written once.
    const auto last = file.rfind('\n', file.size() - 2);
    // The search for the last break started before the file's final one, so it found the break in
    // front of the last line. Searching from there looks at that line alone.
    EXPECT_NE(file.find("[WARNING] meshtastic_vesk.app: log_file_cap_reached", last), std::string::npos)
        << file.substr(last);
    // The first and the last occurrence are at the same place, so there is exactly one.
    EXPECT_EQ(file.find("log_file_cap_reached"), file.rfind("log_file_cap_reached"));
}

// Repeated network warnings with the shipped English texts and a clock the
// test moves.
class RepeatedLogTest : public LoggingTest {
protected:
    // The checks below look for words of the English texts, so the real language files have to be
    // loaded.
    void SetUp() override {
        vesk::locale::LocaleManager::load_language("en", fs::path(VESK_SOURCE_DIR_DEFAULT) / "language");
    }
    // The loaded texts outlive the fixture. Loading from the temporary home, where no language
    // file was written, brings back the bare keys that other cases expect.
    void TearDown() override { vesk::locale::LocaleManager::load_language("en", home.path()); }
    // Replaces the clock made by options() with the fixture's own, so that the test keeps a handle
    // with which to move time.
    LogOptions clocked() {
        LogOptions o = options({{"log_level", "INFO"}});
        o.clock = clock;
        return o;
    }
    static int count(const std::vector<std::string>& lines, const std::string& part) {
        return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                              [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }
    // The repeat windows' clock: moved on by the test (the wall names nothing after set-up).
    std::shared_ptr<vesk::clock::ManualClock> clock =
        std::make_shared<vesk::clock::ManualClock>(1000.0, static_cast<double>(aug21_1405()));
};

TEST_F(RepeatedLogTest, AFloodIsWrittenAFewTimesPerWindowThenCounted) {
    LogSystem log(clocked());
    log.setup();
    auto hub = log.get_logger("echo_desk");
    auto other = log.get_logger("broker_span");
    for (int i = 0; i < 100; ++i) {
        // The count belongs to the logger and the text key, not to the values, so a hundred
        // different peers share one window: five lines are written and 95 are counted.
        log.log_repeated(hub, spdlog::level::warn, "log_hub_reassembly_bound",
                         {{"peer", "10.0.0." + std::to_string(i)}});
    }
    // The same key of another logger, and another key, have counts of their own.
    log.log_repeated(other, spdlog::level::warn, "log_hub_reassembly_bound", {{"peer", "x"}});
    log.log_repeated(hub, spdlog::level::err, "log_areafix_tcp_handler_failed", {{"peer", "p"}, {"error", "e"}});
    clock->advance(59);
    // At 59 s the window is still open, so this line is only counted. That makes 96, and "late"
    // becomes the last text that the summary quotes.
    log.log_repeated(hub, spdlog::level::warn, "log_hub_reassembly_bound", {{"peer", "late"}});
    clock->advance(1);  // the window has passed: the count comes first, then the line
    log.log_repeated(hub, spdlog::level::warn, "log_hub_reassembly_bound", {{"peer", "next"}});
    // Together with "next" the new window sees eight calls: five are written and three are
    // counted.
    for (int i = 0; i < 7; ++i)
        log.log_repeated(hub, spdlog::level::warn, "log_hub_reassembly_bound", {{"peer", "tail"}});
    log.flush();  // the last window's count is not lost

    const auto ring = log.buffer();
    EXPECT_EQ(count(ring, "echo_desk: Partial frames from 10.0.0."), 5);
    EXPECT_EQ(count(ring, "broker_span: Partial frames from x"), 1);
    EXPECT_EQ(count(ring, "[ERROR] meshtastic_vesk.echo_desk: Request from p failed"), 1);
    const std::vector<std::string> summaries = [&] {
        std::vector<std::string> out;
        for (const auto& l : ring)
            if (l.find("more lines like this one") != std::string::npos) out.push_back(l);
        return out;
    }();
    // Only the flooded key gets summaries, one when its window passed and one from flush(). The
    // two keys that were logged once held nothing back and add none.
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_NE(summaries[0].find("[WARNING] meshtastic_vesk.echo_desk: 96 more lines like this one were not written "
                                "in the last 60 s; the last: Partial frames from late"),
              std::string::npos)
        << summaries[0];
    EXPECT_NE(summaries[1].find("echo_desk: 3 more lines like this one"), std::string::npos) << summaries[1];
    EXPECT_NE(summaries[1].find("the last: Partial frames from tail"), std::string::npos);
    // Order: count of the old window, then the first line of the new one.
    const auto first_summary = std::find(ring.begin(), ring.end(), summaries[0]);
    // Stops the test before the next line would read past the end of the ring.
    ASSERT_NE(first_summary + 1, ring.end());
    EXPECT_NE((first_summary + 1)->find("Partial frames from next"), std::string::npos);
    // Five lines of the first window, one of the other logger, one of the other key, the first
    // summary, five lines of the second window and the last summary: 14 in all.
    EXPECT_EQ(ring.size(), 5u + 1 + 1 + 1 + 5 + 1);
}

TEST_F(RepeatedLogTest, ALevelTheLoggerDropsIsNeitherWrittenNorCounted) {
    LogSystem log(clocked());
    auto lg = log.get_logger("app");
    // The level is checked before the counting. Otherwise flush() would write a summary for lines
    // that the logger was never meant to show.
    lg->set_level(spdlog::level::warn);
    for (int i = 0; i < 50; ++i) log.log_repeated(lg, spdlog::level::info, "log_hub_reassembly_bound", {{"peer", "p"}});
    log.flush();
    EXPECT_TRUE(log.buffer().empty());
}

TEST(LogTrace, NestedErrorsFollowTheMessage) {
    try {
        try {
            throw std::runtime_error("disk full");
        } catch (...) {
            std::throw_with_nested(std::logic_error("saving failed"));
        }
    } catch (...) {
        // The outer error comes first and the one nested in it after, each on its own line behind
        // two blanks. That indent is the form whose breaks bounded_message keeps.
        EXPECT_EQ(vesk::logging::with_trace("log_x"), "log_x\n  saving failed\n  disk full");
    }
    // Outside a catch block there is no current exception, so the message comes back alone.
    EXPECT_EQ(vesk::logging::with_trace("log_x"), "log_x");
}

// Uses the process-wide get_logger() instead of a LogSystem of its own. Four threads ask for the
// same name at once; afterwards equal names must give the same logger object, and an empty name
// gives the root logger without a dot.
TEST(ProcessLog, GetLoggerBeforeSetupIsSafeFromAnyThread) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 50; ++i) vesk::logging::get_logger("screens")->debug("x");
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(vesk::logging::get_logger("screens"), vesk::logging::get_logger("screens"));
    EXPECT_EQ(vesk::logging::get_logger("")->name(), "meshtastic_vesk");
}

}  // namespace
