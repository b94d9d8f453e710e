// The real program on the demo device, driven through tmux: first start
// through the set-up wizard and the terms, the area list, reading a thread,
// writing a reply and a new message, outside text shown literally, the
// header clock and the status footer, and the layout at 80x24 and 132x43.
// Each test runs its own tmux server (unique socket) and its own base
// directory.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/database.h"
#include "store/models.h"
#include "app/ui/tests/tmux_program.h"

namespace {

using nlohmann::ordered_json;
using vesk::database::DatabaseManager;
using vesk::tmux_test::Program;
namespace fs = std::filesystem;

vesk::models::Message seeded(std::string id, std::string area, std::string subject, std::string body,
                             std::optional<std::string> reply_to = std::nullopt, std::string ts = "2026-12-01 10:00") {
    vesk::models::Message m;
    m.msg_id = std::move(id);
    m.area_name = std::move(area);
    m.from_user = "Olga";
    m.from_node = "0x1234";
    m.to_user = "All";
    m.to_node = "*";
    m.subject = std::move(subject);
    m.timestamp = std::move(ts);
    m.body = std::move(body);
    m.reply_to_id = std::move(reply_to);
    return m;
}

std::string size_tag(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// The echo tags (last word) of the area rows ("►") among `lines`.
std::vector<std::string> area_tags(const std::vector<std::string>& lines) {
    std::vector<std::string> tags;
    for (const auto& l : lines) {
        if (l.find("\u25BA") == std::string::npos) continue;
        std::string t = l;
        while (!t.empty() && t.back() == ' ') t.pop_back();
        const auto space = t.find_last_of(' ');
        tags.push_back(space == std::string::npos ? t : t.substr(space + 1));
    }
    return tags;
}

// The area rows of the README's first picture of the area list.
std::vector<std::string> readme_first_area_tags() {
    std::ifstream in(fs::path(VESK_SOURCE_DIR_DEFAULT) / "README.md");
    std::vector<std::string> block;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("```", 0) == 0) {
            if (inside && !area_tags(block).empty()) return area_tags(block);
            inside = !inside;
            block.clear();
            continue;
        }
        if (inside) block.push_back(line);
    }
    return {};
}

class FirstStart : public Program {
protected:
    // Wizard -> OK -> terms -> Accept -> area list, with captures and the
    // layout checked on each screen.
    void run_first_start(int w, int h) {
        const std::string tag = size_tag(w, h);
        start(w, h);
        ASSERT_TRUE(wait_for("First name")) << screen();
        ASSERT_TRUE(wait_for("OK")) << screen();
        expect_whole_layout(w, h, "");  // the wizard has no key line
        // The program's style sheet is in force: the set-up box has its round border.
        EXPECT_NE(screen().find("\u256D"), std::string::npos) << screen();
        save_capture("wizard-" + tag);
        type("Ann");
        keys("Tab");
        type("Tester");
        // Last name -> device -> language -> period -> OK.
        for (int i = 0; i < 4; ++i) keys("Tab");
        keys("Enter");
        ASSERT_TRUE(wait_until([&] {
            const auto cfg = read_config();
            return cfg.is_object() && cfg.contains("first_name");
        })) << screen();
        const auto cfg = read_config();
        EXPECT_EQ(cfg.value("first_name", ""), "Ann");
        EXPECT_EQ(cfg.value("last_name", ""), "Tester");
        EXPECT_EQ(cfg.value("language", ""), "en");
        EXPECT_EQ(cfg.value("device", ""), "0xb53e3355");
        EXPECT_EQ(cfg.value("mock_mode", false), true);
        EXPECT_EQ(cfg.value("connection_type", ""), "serial");
        EXPECT_EQ(cfg.value("replication_period", ""), "week");
        EXPECT_FALSE(cfg.value("terms_accepted", false));
        // The terms screen, reached through the reconnect worker with no key
        // pressed: the hand-off from the worker thread reaches the UI by itself.
        ASSERT_TRUE(wait_for("Accept")) << screen();
        ASSERT_TRUE(wait_without_toasts()) << screen();
        expect_whole_layout(w, h, "Enter/Click:");
        save_capture("terms-" + tag);
        expect_clock_runs();
        // The accept button has the focus.
        keys("Enter");
        ASSERT_TRUE(wait_for("NETMAIL")) << screen();
        EXPECT_TRUE(wait_until([&] { return read_config().value("terms_accepted", false); }));
        ASSERT_TRUE(wait_without_toasts()) << screen();
        expect_whole_layout(w, h, "Q/Esc:");
        save_capture("area-list-first-start-" + tag);
        // The README shows the same areas as this first start.
        const auto readme = readme_first_area_tags();
        ASSERT_FALSE(readme.empty()) << "no area list pictured in the README";
        EXPECT_EQ(area_tags(screen_lines()), readme) << screen();
    }

    // The header clock (top line) moves on its own, with no key pressed.
    void expect_clock_runs() {
        const std::string first = screen_lines().at(0);
        EXPECT_NE(first.find(':'), std::string::npos) << first;
        EXPECT_TRUE(wait_until([&] { return screen_lines().at(0) != first; }, 30))
            << "the clock stood still at: " << first;
    }
};

TEST_F(FirstStart, ThroughWizardAndTermsToTheAreaListAt80x24) { run_first_start(80, 24); }
TEST_F(FirstStart, ThroughWizardAndTermsToTheAreaListAt132x43) { run_first_start(132, 43); }

// The framework's quit keys leave the screens that have no quit of their own:
// the wizard (the focus in a text field) and the terms (the focus on a button).
TEST_F(FirstStart, TheQuitKeysLeaveTheWizardAndTheTerms) {
    struct Case {
        bool terms;  // else the wizard
        const char* key;
    } cases[] = {{false, "C-q"}, {false, "C-c"}, {true, "C-q"}, {true, "C-c"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.terms ? "terms " : "wizard ") + c.key);
        std::filesystem::remove(home_ / "config.json");
        if (c.terms) write_config({{"language", "en"}, {"mock_mode", true}});
        start(80, 24, true);
        ASSERT_TRUE(wait_for(c.terms ? "Accept" : "First name")) << screen();
        keys(c.key);
        ASSERT_TRUE(wait_until([&] { return exit_status().has_value(); }, 30)) << screen();
        EXPECT_EQ(exit_status(), 0);
        end_session();
    }
}

// SIGTERM and SIGINT end the program the way quitting does: the shutdown runs
// and the exit code is 0 (not an abort through the terminal library).
TEST_F(FirstStart, StopSignalsEndTheProgramCleanly) {
    write_config({{"language", "en"}, {"terms_accepted", true}, {"mock_mode", true}});
    for (const auto& [sig, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
        SCOPED_TRACE(name);
        start(80, 24, true);
        ASSERT_TRUE(wait_for("NETMAIL")) << screen();
        const auto pid = program_pid();
        ASSERT_TRUE(pid);
        ASSERT_EQ(::kill(*pid, sig), 0);
        ASSERT_TRUE(wait_until([&] { return exit_status().has_value(); }, 30)) << screen();
        EXPECT_EQ(exit_status(), 0) << screen();
        EXPECT_NE(log_text().find(std::string(name) + " received"), std::string::npos) << log_text();
        EXPECT_EQ(screen().find("terminate called"), std::string::npos) << screen();
        end_session();
        for (const auto& f : fs::directory_iterator(home_))
            if (f.path().extension() == ".log") fs::remove(f.path());
    }
}

class ConfiguredProgram : public FirstStart {
protected:
    void SetUp() override {
        Program::SetUp();
        if (IsSkipped()) return;
        write_config({{"language", "en"},
                      {"terms_accepted", true},
                      {"tree_mode", true},
                      {"first_name", "Ann"},
                      {"last_name", "Tester"},
                      {"mock_mode", true},
                      {"device", "0xb53e3355"},
                      {"connection_type", "serial"}});
        use_store();
        DatabaseManager::init_db();
        DatabaseManager::add_echo_area("EN.TALK", "English talk");
        ASSERT_TRUE(DatabaseManager::add_message(seeded("aa000001", "EN.TALK", "Hello [bold]all[/bold]",
                                                        "Line one [red]not red[/red]\n\x1b[2J\x1b]0;evil\x07 tail")));
        ASSERT_TRUE(DatabaseManager::add_message(
            seeded("aa000002", "EN.TALK", "Re: Hello", "A reply", "aa000001", "2026-12-01 11:00")));
        DatabaseManager::close_thread_connection();
    }

    std::optional<vesk::models::Message> stored(const std::function<bool(const vesk::models::Message&)>& match) {
        use_store();
        std::optional<vesk::models::Message> found;
        for (const auto& m : DatabaseManager::get_messages_for_area("EN.TALK"))
            if (match(m)) found = m;
        DatabaseManager::close_thread_connection();
        return found;
    }

    // Area list -> EN.TALK (the eighth row: header, NETMAIL, header, three
    // folders, header, EN.TALK).
    void open_en_talk() {
        for (int i = 0; i < 7; ++i) keys("Down");
        keys("Enter");
        ASSERT_TRUE(wait_for("Hello [bold]all[/bold]")) << screen();
    }
};

TEST_F(ConfiguredProgram, ReadAThreadReplyAndWriteANewMessage) {
    start(80, 24);
    ASSERT_TRUE(wait_for("EN.TALK")) << screen();
    // The status footer: role, link and the key hints, refreshed on its own.
    ASSERT_TRUE(wait_for("[C] C:0 H:0 MOCK")) << screen();
    ASSERT_TRUE(wait_without_toasts()) << screen();
    expect_whole_layout(80, 24, "Q/Esc:");
    save_capture("area-list-80x24");
    expect_clock_runs();

    open_en_talk();
    ASSERT_TRUE(wait_without_toasts()) << screen();
    expect_whole_layout(80, 24, "Esc:");
    save_capture("message-list-80x24");
    // The tree: the reply is listed under its parent.
    EXPECT_NE(screen().find("\u2514\u2500 Olga (0x1234): Re: Hello"), std::string::npos) << screen();
    keys("Home");
    keys("Enter");
    ASSERT_TRUE(wait_for("SUBJ: Hello [bold]all[/bold]")) << screen();
    ASSERT_TRUE(wait_without_toasts()) << screen();
    const std::string reader = screen();
    expect_whole_layout(80, 24, "Space:");
    save_capture("reader-literal-80x24");
    // Markup and terminal control sequences of the body are shown as typed.
    EXPECT_NE(reader.find("Line one [red]not red[/red]"), std::string::npos) << reader;
    EXPECT_NE(reader.find("\u241B[2J\u241B]0;evil\u2407 tail"), std::string::npos) << reader;

    // N goes along the thread to the reply; R answers it in public.
    keys("n");
    ASSERT_TRUE(wait_for("SUBJ: Re: Hello")) << screen();
    keys("r");
    ASSERT_TRUE(wait_for("F2/Ctrl+S:")) << screen();
    type("My answer");
    ASSERT_TRUE(wait_for("My answer")) << screen();
    expect_whole_layout(80, 24, "F2/Ctrl+S:");
    save_capture("composer-reply-80x24");
    keys("C-s");
    ASSERT_TRUE(wait_until([&] {
        return stored([](const auto& m) { return m.body.rfind("My answer", 0) == 0; }).has_value();
    })) << screen();
    const auto reply = stored([](const auto& m) { return m.body.rfind("My answer", 0) == 0; });
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->reply_to_id, "aa000002");
    EXPECT_EQ(reply->subject, "Re: Hello");
    EXPECT_EQ(reply->from_user, "Ann Tester");
    EXPECT_FALSE(reply->to_node.has_value());
    EXPECT_TRUE(reply->signature.has_value());

    // Back in the reader, then the list: C writes a new message.
    ASSERT_TRUE(wait_for("SUBJ: Re: Hello")) << screen();
    keys("Escape");
    ASSERT_TRUE(wait_for("F4:")) << screen();
    keys("c");
    ASSERT_TRUE(wait_for("F2/Ctrl+S:")) << screen();
    type("Fresh topic");
    keys("Tab");
    type("New body");
    ASSERT_TRUE(wait_for("New body")) << screen();
    expect_whole_layout(80, 24, "F2/Ctrl+S:");
    save_capture("composer-new-80x24");
    keys("F2");
    ASSERT_TRUE(wait_until([&] {
        return stored([](const auto& m) { return m.subject == "Fresh topic"; }).has_value();
    })) << screen();
    const auto fresh = stored([](const auto& m) { return m.subject == "Fresh topic"; });
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->to_node, "*");
    EXPECT_EQ(fresh->to_user, "All");
    EXPECT_EQ(fresh->body.rfind("New body", 0), 0u);
    EXPECT_FALSE(fresh->reply_to_id.has_value());
    EXPECT_TRUE(fresh->signature.has_value());

    // Submitted: the network service ran both sends, and the hub request
    // client tried to deliver each as an echo message (the demo device has
    // no hub, so each ends with the client's no-answer line).
    if (isolated_) {
        EXPECT_TRUE(wait_until([&] { return count_of(log_text(), "ECHO_MSG") >= 2; }, 120)) << log_text();
    }
}

TEST_F(ConfiguredProgram, LayoutAt132x43) {
    start(132, 43);
    ASSERT_TRUE(wait_for("EN.TALK")) << screen();
    ASSERT_TRUE(wait_for("[C] C:0 H:0 MOCK")) << screen();
    ASSERT_TRUE(wait_without_toasts()) << screen();
    expect_whole_layout(132, 43, "Q/Esc:");
    save_capture("area-list-132x43");
    open_en_talk();
    ASSERT_TRUE(wait_without_toasts()) << screen();
    expect_whole_layout(132, 43, "Esc:");
    save_capture("message-list-132x43");
    keys("Enter");
    ASSERT_TRUE(wait_for("SUBJ:")) << screen();
    ASSERT_TRUE(wait_without_toasts()) << screen();
    expect_whole_layout(132, 43, "Space:");
    save_capture("reader-132x43");
    keys("r");
    ASSERT_TRUE(wait_for("F2/Ctrl+S:")) << screen();
    expect_whole_layout(132, 43, "F2/Ctrl+S:");
    save_capture("composer-reply-132x43");
    keys("Escape");
    ASSERT_TRUE(wait_for("SUBJ:")) << screen();
    keys("Escape");
    ASSERT_TRUE(wait_for("F4:")) << screen();
    keys("c");
    ASSERT_TRUE(wait_for("F2/Ctrl+S:")) << screen();
    expect_whole_layout(132, 43, "F2/Ctrl+S:");
    save_capture("composer-new-132x43");
}

}  // namespace
