// The screens on any terminal, against the real program under tmux: Esc and
// F10 in a composer (they ask while it holds text it did not open with, the
// question opening on No, and close at once otherwise), the selection and the
// focused button on terminals without colours (TERM=vt100, TERM=dumb,
// NO_COLOR), and the columns of the message list, the reader and the area
// list with names of wide characters (CJK, emoji). Each case says what the
// screen shows and what the store holds afterwards.
#include <functional>
#include <regex>

#include "app/ui/tests/tmux_program.h"

namespace vesk::tmux_test {
namespace {

using vesk::models::Message;
using vesk::text::text_cells;

Message seeded(const std::string& id, const std::string& from, const std::string& node, const std::string& subject) {
    Message m;
    m.msg_id = id;
    m.area_name = "EN.TALK";
    m.from_user = from;
    m.from_node = node;
    m.to_user = "All";
    m.to_node = "*";
    m.subject = subject;
    m.timestamp = "2026-12-01 10:00";
    m.body = "Seeded body";
    return m;
}

// The select graphic rendition codes in force at the first occurrence of
// `text` on a line of a capture with attributes (tmux writes the codes that
// change before each run of cells; 0 resets).
std::vector<std::string> codes_at(const std::string& line, const std::string& text) {
    const auto at = line.find(text);
    if (at == std::string::npos) return {};
    std::vector<std::string> codes;
    static const std::regex sgr("\x1b\\[([0-9;]*)m");
    for (auto it = std::sregex_iterator(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(at), sgr);
         it != std::sregex_iterator(); ++it) {
        std::string params = (*it)[1].str();
        if (params.empty()) params = "0";
        std::stringstream in(params);
        for (std::string c; std::getline(in, c, ';');) {
            if (c == "0" || c.empty()) {
                codes.clear();
                continue;
            }
            codes.push_back(c);
        }
    }
    return codes;
}

bool reversed_at(const std::string& line, const std::string& text) {
    const auto codes = codes_at(line, text);
    return std::find(codes.begin(), codes.end(), "7") != codes.end();
}

// Any colour in a capture with attributes: 30-37, 39-47, 49, 90-107, 38;... and 48;...
bool has_colour(const std::string& capture) {
    static const std::regex sgr("\x1b\\[([0-9;]*)m");
    for (auto it = std::sregex_iterator(capture.begin(), capture.end(), sgr); it != std::sregex_iterator(); ++it) {
        std::stringstream in((*it)[1].str());
        for (std::string c; std::getline(in, c, ';');) {
            if (c.empty()) continue;
            const int n = std::stoi(c);
            if ((n >= 30 && n <= 38) || (n >= 40 && n <= 48) || (n >= 90 && n <= 107)) return true;
        }
    }
    return false;
}

class Screens : public Program {
protected:
    void SetUp() override {
        Program::SetUp();
        if (IsSkipped()) return;
        write_config({{"language", "en"},
                      {"terms_accepted", true},
                      {"first_name", "Ann"},
                      {"last_name", "Tester"},
                      {"mock_mode", true},
                      {"device", "0xb53e3355"},
                      {"connection_type", "serial"},
                      {"tree_mode", false}});
        use_store();
        DatabaseManager::init_db();
        DatabaseManager::add_echo_area("EN.TALK", "English talk");
        DatabaseManager::add_echo_area("ZH.TALK", "\u4E2D\u6587\u8BA8\u8BBA\u533A");  // 中文讨论区
        ASSERT_TRUE(DatabaseManager::add_message(seeded("aa000001", "Bob", "0x1236", "Latin name")));
        ASSERT_TRUE(DatabaseManager::add_message(seeded("aa000002", "\u674E\u660E", "0x1234", "CJK name")));
        ASSERT_TRUE(DatabaseManager::add_message(seeded("aa000003", "\U0001F600 Ann", "0x1235", "Emoji name")));
        DatabaseManager::close_thread_connection();
    }

    std::string messages() {
        use_store();
        std::string all;
        for (const char* area : {"EN.TALK", "NETMAIL"})
            for (const auto& m : DatabaseManager::get_messages_for_area(area))
                all += m.msg_id + "|" + m.subject + "|" + m.body + "\n";
        DatabaseManager::close_thread_connection();
        return all;
    }

    // The line of the capture with attributes that holds `text`.
    std::string attributed_line(const std::string& text) {
        std::istringstream in(screen_with_attributes());
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos) return line;
        return {};
    }

    // Cells before `mark` on each screen line that holds one of `rows`.
    std::vector<int> columns_of(const std::vector<std::string>& rows, const std::string& mark) {
        std::vector<int> out;
        for (const auto& line : screen_lines()) {
            for (const auto& r : rows) {
                if (line.find(r) == std::string::npos) continue;
                const auto at = line.find(mark);
                out.push_back(at == std::string::npos ? -1 : text_cells(line.substr(0, at)));
            }
        }
        return out;
    }
};

struct Step {
    enum Kind {
        keys,       // tmux key names
        type,       // literal text
        see,        // a text on the screen
        gone,       // a text no longer on the screen
        reversed,   // the line holding the text shows it in reverse video
        plain,      // ... and not in reverse video
        one_of,     // of the lines holding these texts (joined by '|'), exactly one is reversed
        marked,     // the screen line holding the text starts with the marker ">" (no reverse video)
        colourless  // no colour anywhere on the screen
    } kind;
    std::string arg{};
    std::string line{};  // reversed/plain: the line holding this text (arg when empty)
};

struct Case {
    const char* name;
    std::string term;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<Step> steps;
    bool columns = false;   // at the end: the list's, the reader's and the area list's columns
    bool unchanged = true;  // the store as before the start
};

const std::vector<Step> kOpenTalk = {
    // Area list -> EN.TALK (the eighth row: header, NETMAIL, header, three folders, header, EN.TALK).
    {Step::see, "EN.TALK"},
    {Step::keys, "Down Down Down Down Down Down Down Enter"},
    {Step::see, "Latin name"},
};

const std::vector<Step> kWrite = {
    {Step::keys, "c"},
    {Step::see, "F2/Ctrl+S:"},
    {Step::type, "Kept subject"},
    {Step::keys, "Tab"},
    {Step::type, "Typed text that must stay"},
    {Step::see, "Typed text that must stay"},
};

std::vector<Step> then(std::vector<Step> first, const std::vector<Step>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

TEST_F(Screens, KeysColoursAndColumnsTable) {
    const std::string asked = "Close it anyway?";
    const std::vector<Case> cases = {
        {"Esc with text asks, opening on No: Enter keeps the text; Yes closes without storing",
         "xterm-256color",
         {},
         then(then(kOpenTalk, kWrite), {{Step::keys, "Escape"},
                                        {Step::see, asked},
                                        {Step::reversed, "No", "Yes"},
                                        {Step::plain, "Yes"},
                                        {Step::keys, "Enter"},
                                        {Step::gone, asked},
                                        {Step::see, "Typed text that must stay"},
                                        {Step::see, "Kept subject"},
                                        {Step::keys, "Escape"},
                                        {Step::see, asked},
                                        {Step::keys, "Escape"},  // Esc in the question is No too
                                        {Step::gone, asked},
                                        {Step::see, "Typed text that must stay"},
                                        {Step::keys, "Escape"},
                                        {Step::see, asked},
                                        {Step::keys, "Left Enter"},
                                        {Step::gone, "F2/Ctrl+S:"},
                                        {Step::see, "Latin name"}}),
         false,
         true},
        {"F10 with text asks, opening on No; Enter keeps the text, Yes closes",
         "xterm-256color",
         {},
         then(then(kOpenTalk, kWrite), {{Step::keys, "F10"},
                                        {Step::see, asked},
                                        {Step::keys, "Enter"},
                                        {Step::gone, asked},
                                        {Step::see, "Typed text that must stay"},
                                        {Step::keys, "F10"},
                                        {Step::see, asked},
                                        {Step::keys, "Left Enter"},
                                        {Step::gone, "F2/Ctrl+S:"},
                                        {Step::see, "Latin name"}}),
         false,
         true},
        {"Esc and F10 without text close at once",
         "xterm-256color",
         {},
         then(kOpenTalk, {{Step::keys, "c"},
                          {Step::see, "F2/Ctrl+S:"},
                          {Step::keys, "Escape"},
                          {Step::gone, "F2/Ctrl+S:"},
                          {Step::see, "Latin name"},
                          {Step::keys, "c"},
                          {Step::see, "F2/Ctrl+S:"},
                          {Step::keys, "F10"},
                          {Step::gone, "F2/Ctrl+S:"},
                          {Step::see, "Latin name"}}),
         false,
         true},
        {"TERM=vt100: the selected area and message rows and the focused button show in reverse video",
         "vt100",
         {},
         {{Step::see, "EN.TALK"},
          {Step::keys, "Down Down Down Down Down Down Down"},
          {Step::reversed, "English talk"},
          {Step::plain, "ZH.TALK"},
          {Step::keys, "Enter"},
          {Step::see, "Latin name"},
          {Step::one_of, "Latin name|CJK name|Emoji name"},
          {Step::keys, "Down"},
          {Step::one_of, "Latin name|CJK name|Emoji name"},
          {Step::keys, "Escape"},
          {Step::see, "Q/Esc:"},
          {Step::keys, "q"},
          {Step::see, "Do you really want to quit?"},
          {Step::reversed, "No", "Yes"},
          {Step::plain, "Yes"},
          {Step::keys, "Left"},
          {Step::reversed, "Yes"},
          {Step::plain, "No", "Yes"},
          {Step::keys, "Right"},
          {Step::reversed, "No", "Yes"},
          {Step::keys, "Enter"},
          {Step::gone, "Do you really want to quit?"}},
         false,
         true},
        {"TERM=dumb (no reverse video either): the selected row shows its marker",
         "dumb",
         {},
         {{Step::see, "EN.TALK"},
          {Step::keys, "Down Down Down Down Down Down Down"},
          {Step::marked, "English talk"},
          {Step::colourless},
          {Step::keys, "Down"},
          {Step::marked, "ZH.TALK"}},
         false,
         true},
        {"NO_COLOR on a colour terminal: no colour at all, the selection in reverse video",
         "xterm-256color",
         {{"NO_COLOR", "1"}},
         {{Step::see, "EN.TALK"},
          {Step::keys, "Down Down Down Down Down Down Down"},
          {Step::colourless},
          {Step::reversed, "English talk"},
          {Step::keys, "Enter"},
          {Step::see, "Latin name"},
          {Step::colourless},
          {Step::one_of, "Latin name|CJK name|Emoji name"}},
         false,
         true},
        {"Names of wide characters keep the message list's and the reader's columns",
         "xterm-256color",
         {},
         then(kOpenTalk, {{Step::see, "Emoji name"}}),
         true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = messages();
        term_ = c.term;
        env_ = c.env;
        start(100, 30, true);
        // One case's failure ends that case only: the table shows every case's outcome.
        [&] {
            for (const auto& s : c.steps) {
                const std::string& holder = s.line.empty() ? s.arg : s.line;
                switch (s.kind) {
                    case Step::keys:
                        keys(s.arg);
                        break;
                    case Step::type:
                        type(s.arg);
                        break;
                    case Step::see:
                        ASSERT_TRUE(wait_for(s.arg)) << s.arg << "\n" << screen();
                        break;
                    case Step::gone:
                        ASSERT_TRUE(wait_until([&] { return screen().find(s.arg) == std::string::npos; }))
                            << s.arg << "\n"
                            << screen();
                        break;
                    case Step::reversed:
                        ASSERT_TRUE(wait_until([&] { return reversed_at(attributed_line(holder), s.arg); }, 20))
                            << s.arg << "\n"
                            << attributed_line(holder) << "\n"
                            << screen_with_attributes();
                        break;
                    case Step::plain:
                        ASSERT_TRUE(wait_until(
                            [&] {
                                const auto line = attributed_line(holder);
                                return !line.empty() && !reversed_at(line, s.arg);
                            },
                            20))
                            << s.arg << "\n"
                            << attributed_line(holder);
                        break;
                    case Step::one_of: {
                        std::vector<std::string> rows;
                        std::stringstream in(s.arg);
                        for (std::string r; std::getline(in, r, '|');) rows.push_back(r);
                        ASSERT_TRUE(wait_until(
                            [&] {
                                int n = 0;
                                for (const auto& r : rows) n += reversed_at(attributed_line(r), r) ? 1 : 0;
                                return n == 1;
                            },
                            20))
                            << s.arg << "\n"
                            << screen_with_attributes();
                        break;
                    }
                    case Step::marked:
                        ASSERT_TRUE(wait_until(
                            [&] {
                                int marked = 0;
                                bool here = false;
                                for (const auto& line : screen_lines()) {
                                    if (line.rfind(">", 0) != 0) continue;
                                    ++marked;
                                    here = here || line.find(s.arg) != std::string::npos;
                                }
                                return marked == 1 && here;
                            },
                            20))
                            << s.arg << "\n"
                            << screen();
                        break;
                    case Step::colourless:
                        EXPECT_FALSE(has_colour(screen_with_attributes())) << screen_with_attributes();
                        break;
                }
            }
            if (c.columns) {
                // The message list: each subject after the 22 cells of its sender's column.
                const std::vector<int> subjects = {columns_of({"Latin name"}, " | Latin name").at(0),
                                                   columns_of({"CJK name"}, " | CJK name").at(0),
                                                   columns_of({"Emoji name"}, " | Emoji name").at(0)};
                for (int x : subjects) EXPECT_EQ(x, subjects[0]) << screen();
                EXPECT_GT(subjects[0], 22) << screen();
                // The reader's header: DATE stands after the 30 cells of FROM, whoever wrote.
                keys("Home");
                for (int i = 0; i < 3; ++i) {
                    SCOPED_TRACE(i);
                    keys("Enter");
                    ASSERT_TRUE(wait_for("SUBJ: ")) << screen();
                    const auto at = columns_of({" FROM: "}, " DATE:");
                    ASSERT_EQ(at.size(), 1u) << screen();
                    const int from = columns_of({" FROM: "}, " FROM: ").at(0);
                    EXPECT_EQ(at[0], from + 7 + 30) << screen();
                    keys("Escape");
                    ASSERT_TRUE(wait_until([&] { return screen().find("SUBJ:") == std::string::npos; })) << screen();
                    ASSERT_TRUE(wait_for("Emoji name")) << screen();
                    keys("Down");
                }
                // The area list: the echo tag of the CJK-titled area under that of the Latin one.
                keys("Escape");
                ASSERT_TRUE(wait_for("ZH.TALK")) << screen();
                const auto en = columns_of({"English talk"}, "EN.TALK");
                const auto zh = columns_of({"\u4E2D\u6587"}, "ZH.TALK");
                ASSERT_EQ(en.size(), 1u) << screen();
                ASSERT_EQ(zh.size(), 1u) << screen();
                EXPECT_EQ(zh[0], en[0]) << screen();
            }
        }();
        EXPECT_FALSE(exit_status().has_value()) << screen();
        if (c.unchanged) EXPECT_EQ(messages(), before);
        end_session();
    }
}

}  // namespace
}  // namespace vesk::tmux_test
