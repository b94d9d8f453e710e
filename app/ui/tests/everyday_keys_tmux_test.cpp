// Everyday keys of the real program under tmux, one table of cases: the wall clock set back
// while keys are typed (every key taken, the header clock showing the new time and moving
// on), Esc then Enter on the area list, the focused button of a dialog under TERM=dumb, the
// ticks of the subscription dialog, and the same text posted twice in one minute.
//
// The program's wall clock is stepped through VESK_TEST_WALL_SHIFT_FILE (seconds added to
// every wall-clock read of the program, read again while it runs); the machine's clock is
// never touched.
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/ui/tests/tmux_program.h"
#include "store/database.h"
#include "store/models.h"

namespace vesk::tmux_test {
namespace {

struct Step {
    enum Kind {
        keys,      // tmux key names
        type,      // literal text
        see,       // a text on the screen (within kKeyWait)
        gone,      // a text no longer on the screen (within kKeyWait)
        shift,     // the program's wall clock set to the real one plus `seconds`
        minute,    // the program's wall clock set to one second past a minute (seconds: how far back)
        header,    // the header clock shows the program's wall time, and moves on
        marked,    // the screen line holding `line` shows `arg` between the focus markers > <
        ticked,    // the line holding `arg` shows its row ticked
        unticked,  // ... and not ticked
        stored     // `seconds` messages in EN.TALK hold the body `arg`
    } kind;
    std::string arg{};
    double seconds = 0;
    std::string line{};
};

struct Case {
    const char* name;
    std::string term = "xterm-256color";
    std::string role = "CLIENT";
    std::vector<Step> steps;
};

// A key is taken at once; this bound only keeps a busy machine from failing the test. A
// frozen loop (the header clock stopped) shows no key within it.
constexpr int kKeyWait = 30;

const std::vector<Step> kOpenTalk = {
    // Area list -> EN.TALK (header, NETMAIL, header, three folders, header, EN.TALK).
    {Step::see, "EN.TALK"},
    {Step::keys, "Down Down Down Down Down Down Down Enter"},
    {Step::see, "Seeded topic"},
};

std::vector<Step> then(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The failures recorded so far: a step that adds one ends its case (the next case still runs).
int failures_so_far() {
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int n = 0;
    for (int i = 0; i < result->total_part_count(); ++i) n += result->GetTestPartResult(i).failed() ? 1 : 0;
    return n;
}

class EverydayKeys : public Program {
protected:
    void prepare(const Case& c) {
        term_ = c.term;
        env_ = {{"VESK_TEST_WALL_SHIFT_FILE", shift_file().string()}};
        set_shift(0);
        write_config({{"language", "en"},
                      {"terms_accepted", true},
                      {"first_name", "Ann"},
                      {"last_name", "Tester"},
                      {"mock_mode", true},
                      {"mock_role", c.role},
                      {"mock_has_internet", false},
                      {"device", "0xb53e3355"},
                      {"connection_type", "serial"},
                      {"internet_probe_resolvers", ordered_json::array({"127.0.0.1"})}});
        use_store();
        DatabaseManager::init_db();
        if (c.role == "ROUTER") {
            DatabaseManager::add_echo_area_if_missing("RU.MSK.CHESS", "Chess in Moscow", "region", "RU", "MSK", true);
            DatabaseManager::add_echo_area_if_missing("RU.SPB.BOATS", "Boats of Petersburg", "region", "RU", "SPB",
                                                      false);
            DatabaseManager::add_echo_area_if_missing("IT.ROM.FOOD", "Food in Rome", "region", "IT", "ROM", false);
        } else {
            DatabaseManager::add_echo_area("EN.TALK", "English talk");
            vesk::models::Message m;
            m.msg_id = "aa000001";
            m.area_name = "EN.TALK";
            m.from_user = "Bob";
            m.from_node = "0x1236";
            m.to_user = "All";
            m.to_node = "*";
            m.subject = "Seeded topic";
            m.timestamp = "2026-11-01 10:00";
            m.body = "Seeded body";
            ASSERT_TRUE(DatabaseManager::add_message(m));
        }
        DatabaseManager::close_thread_connection();
    }

    fs::path shift_file() const { return home_ / "wall-shift"; }
    // Written whole and renamed into place: the program never reads half a number.
    void set_shift(double seconds) {
        shift_ = seconds;
        const fs::path tmp = home_ / "wall-shift.tmp";
        {
            std::ofstream out(tmp);
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.3f\n", seconds);
            out << buf;
        }
        fs::rename(tmp, shift_file());
    }
    static double real_wall() {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }

    // The header clock's day of the month and seconds of the day.
    std::optional<std::pair<int, int>> header_time() {
        const auto lines = screen_lines();
        if (lines.empty()) return std::nullopt;
        static const std::regex re("(\\d\\d) \\S+ \\d\\d (\\d\\d):(\\d\\d):(\\d\\d)");
        std::smatch m;
        if (!std::regex_search(lines.front(), m, re)) return std::nullopt;
        return std::pair{std::stoi(m[1]), std::stoi(m[2]) * 3600 + std::stoi(m[3]) * 60 + std::stoi(m[4])};
    }
    // The header shows the program's wall time (the real one shifted) within a few seconds.
    bool header_shows_program_time() {
        const auto shown = header_time();
        if (!shown) return false;
        const auto t = static_cast<std::time_t>(real_wall() + shift_);
        std::tm local{};
        ::localtime_r(&t, &local);
        const int want = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
        int diff = std::abs(shown->second - want);
        diff = std::min(diff, 86400 - diff);
        // Near midnight the day may differ by the seconds allowed.
        return diff <= 3 && (shown->first == local.tm_mday || local.tm_hour == 0 || local.tm_hour == 23);
    }

    bool line_matches(const std::string& holding, const std::regex& re) {
        for (const auto& l : screen_lines())
            if (l.find(holding) != std::string::npos && std::regex_search(l, re)) return true;
        return false;
    }

    int stored_with_body(const std::string& body) {
        use_store();
        int n = 0;
        for (const auto& m : DatabaseManager::get_messages_for_area("EN.TALK")) n += m.body == body ? 1 : 0;
        DatabaseManager::close_thread_connection();
        return n;
    }

    void run_step(const Step& s) {
        switch (s.kind) {
            case Step::keys:
                keys(s.arg);
                break;
            case Step::type:
                type(s.arg);
                break;
            case Step::see:
                ASSERT_TRUE(wait_for(s.arg, kKeyWait)) << s.arg << "\n" << screen();
                break;
            case Step::gone:
                ASSERT_TRUE(wait_until([&] { return screen().find(s.arg) == std::string::npos; }, kKeyWait))
                    << s.arg << "\n"
                    << screen();
                break;
            case Step::shift:
                set_shift(s.seconds);
                break;
            case Step::minute: {
                // One second past the start of a minute: what follows stays within that minute.
                const double now = real_wall() - s.seconds;
                set_shift(-s.seconds - (now - 60.0 * std::floor(now / 60.0)) + 1.0);
                break;
            }
            case Step::header: {
                ASSERT_TRUE(wait_until([&] { return header_shows_program_time(); }, kKeyWait)) << screen();
                const auto first = header_time();
                ASSERT_TRUE(wait_until(
                    [&] {
                        const auto now = header_time();
                        return now && first && now->second != first->second && header_shows_program_time();
                    },
                    kKeyWait))
                    << screen();
                break;
            }
            case Step::marked: {
                const std::regex re(">\\s*" + s.arg + "\\s*<");
                ASSERT_TRUE(wait_until([&] { return line_matches(s.line, re); }, kKeyWait)) << s.arg << "\n"
                                                                                            << screen();
                break;
            }
            case Step::ticked:
            case Step::unticked: {
                const std::regex re(s.kind == Step::ticked ? "\\[X\\]" : "\\[ \\]");
                ASSERT_TRUE(wait_until([&] { return line_matches(s.arg, re); }, kKeyWait)) << s.arg << "\n" << screen();
                break;
            }
            case Step::stored:
                ASSERT_TRUE(
                    wait_until([&] { return stored_with_body(s.arg) == static_cast<int>(s.seconds); }, kKeyWait))
                    << s.arg << ": " << stored_with_body(s.arg);
                break;
        }
    }

    double shift_ = 0;
};

TEST_F(EverydayKeys, Table) {
    const std::string quit = "Do you really want to quit?";
    const std::string unsent = "has not been sent";
    const std::string same = "You posted this same text in EN.TALK";
    const std::vector<Case> cases = {
        {"the wall clock set back 60 s while typing: every key taken, the clock shows the new time and runs",
         "xterm-256color", "CLIENT",
         then(kOpenTalk, {{Step::keys, "c"},
                          {Step::see, "F2/Ctrl+S:"},
                          {Step::header},
                          {Step::type, "abc"},
                          {Step::see, "abc"},
                          {Step::shift, "", -60},
                          {Step::type, "def"},
                          {Step::see, "abcdef"},
                          {Step::header},
                          {Step::type, "ghi"},
                          {Step::see, "abcdefghi"},
                          {Step::keys, "Escape"},
                          {Step::see, unsent},
                          {Step::keys, "Left Enter"},
                          {Step::gone, "F2/Ctrl+S:"},
                          {Step::keys, "Escape"},
                          {Step::see, "Q/Esc:"},
                          {Step::keys, "F6"},
                          {Step::see, "Neighbour nodes"},
                          {Step::keys, "F6"},
                          {Step::gone, "Neighbour nodes"}})},
        {"the wall clock set back one day while typing: every key taken, the clock shows yesterday and runs",
         "xterm-256color", "CLIENT",
         then(kOpenTalk, {{Step::keys, "c"},
                          {Step::see, "F2/Ctrl+S:"},
                          {Step::type, "abc"},
                          {Step::see, "abc"},
                          {Step::shift, "", -86400},
                          {Step::type, "def"},
                          {Step::see, "abcdef"},
                          {Step::header},
                          {Step::keys, "Escape"},
                          {Step::see, unsent},
                          {Step::keys, "Left Enter"},
                          {Step::gone, "F2/Ctrl+S:"},
                          {Step::shift, "", 0},  // and forward again
                          {Step::keys, "c"},
                          {Step::see, "F2/Ctrl+S:"},
                          {Step::type, "xyz"},
                          {Step::see, "xyz"},
                          {Step::header}})},
        {"Esc then Enter on the area list keeps the program running (the quit dialog opens on No)",
         "xterm-256color",
         "CLIENT",
         {{Step::see, "EN.TALK"},
          {Step::keys, "Escape"},
          {Step::see, quit},
          {Step::keys, "Enter"},
          {Step::gone, quit},
          {Step::see, "Q/Esc:"},
          {Step::keys, "q"},
          {Step::see, quit},
          {Step::keys, "Enter"},
          {Step::gone, quit},
          {Step::see, "EN.TALK"}}},
        {"TERM=dumb: the focused button of a dialog shows between markers",
         "dumb",
         "CLIENT",
         {{Step::see, "EN.TALK"},
          {Step::keys, "q"},
          {Step::see, quit},
          {Step::marked, "No", 0, "Yes"},
          {Step::keys, "Left"},
          {Step::marked, "Yes", 0, "No"},
          {Step::keys, "Right"},
          {Step::marked, "No", 0, "Yes"},
          {Step::keys, "Enter"},
          {Step::gone, quit}}},
        {"the subscription dialog shows an area subscribed already ticked",
         "xterm-256color",
         "ROUTER",
         {{Step::see, "NETMAIL"},
          {Step::keys, "s"},
          {Step::see, "Subscribe to an echo area"},
          {Step::keys, "Enter"},
          {Step::see, "RU"},
          {Step::keys, "Down"},
          {Step::keys, "Down"},
          {Step::keys, "Enter"},
          {Step::see, "RU.SPB.BOATS — Boats of Petersburg"},
          {Step::ticked, "RU.MSK.CHESS — Chess in Moscow"},
          {Step::unticked, "RU.SPB.BOATS — Boats of Petersburg"},
          {Step::keys, "Escape"},
          {Step::gone, "Subscribe to an echo area"}}},
        {"the same text posted again within the minute is asked about; No keeps the composer, Yes posts",
         "xterm-256color", "CLIENT",
         then(kOpenTalk, {{Step::minute},
                          {Step::keys, "c"},
                          {Step::see, "F2/Ctrl+S:"},
                          {Step::type, "First subject"},
                          {Step::keys, "Tab"},
                          {Step::type, "Twice the same words"},
                          {Step::keys, "F2"},
                          {Step::gone, "F2/Ctrl+S:"},
                          {Step::stored, "Twice the same words", 1},
                          {Step::keys, "c"},
                          {Step::see, "F2/Ctrl+S:"},
                          {Step::type, "Second subject"},
                          {Step::keys, "Tab"},
                          {Step::type, "Twice the same words"},
                          {Step::keys, "F2"},
                          {Step::see, same},
                          {Step::keys, "Enter"},  // No has the focus
                          {Step::gone, same},
                          {Step::see, "Second subject"},
                          {Step::see, "F2/Ctrl+S:"},
                          {Step::stored, "Twice the same words", 1},
                          // Other words in the same minute go without a question.
                          {Step::keys, "C-u"},
                          {Step::type, "Other words"},
                          {Step::keys, "F2"},
                          {Step::gone, "F2/Ctrl+S:"},
                          {Step::stored, "Other words", 1},
                          {Step::keys, "c"},
                          {Step::see, "F2/Ctrl+S:"},
                          {Step::type, "Third subject"},
                          {Step::keys, "Tab"},
                          {Step::type, "Twice the same words"},
                          {Step::keys, "F2"},
                          {Step::see, same},
                          {Step::keys, "Left Enter"},
                          {Step::gone, same},
                          {Step::gone, "F2/Ctrl+S:"},
                          {Step::stored, "Twice the same words", 2}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prepare(c);
        start(100, 30, true);
        for (const auto& s : c.steps) {
            const int before = failures_so_far();
            run_step(s);
            if (failures_so_far() != before) break;
        }
        // Still running, and it still takes keys.
        EXPECT_FALSE(exit_status().has_value()) << screen();
        end_session();
        std::error_code ec;
        fs::remove(home_ / "tk-vesk.db", ec);
        fs::remove(home_ / "tk-vesk.db-wal", ec);
        fs::remove(home_ / "tk-vesk.db-shm", ec);
    }
}

}  // namespace
}  // namespace vesk::tmux_test
