// The real program on the demo device, driven through tmux: first start
// through the set-up wizard and the terms, the area list, reading a thread,
// writing a reply and a new message, outside text shown literally, and the
// layout at 80x24 and 132x43. Each test runs its own tmux server (unique
// socket) and its own base directory.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/core/config.h"
#include "app/core/database.h"
#include "app/core/models.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using vesk::database::DatabaseManager;

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

fs::path bin_dir() {
    const char* d = std::getenv("VESK_BIN_DIR");
    return d ? fs::path(d) : fs::path();
}

// Where the closing note's screen captures go (outside the repository).
fs::path capture_dir() {
    const char* d = std::getenv("VESK_CAPTURE_DIR");
    return d ? fs::path(d) : fs::path();
}

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
        program_ = bin_dir() / "tk-vesk";
        ASSERT_TRUE(fs::exists(program_)) << program_;
        std::random_device rd;
        const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(rd() % 100000);
        home_ = fs::temp_directory_path() / ("vesk-tmux-" + tag);
        socket_ = "vesk-ui-" + tag;
        fs::create_directories(home_ / "language");
        for (const auto& f : fs::directory_iterator(bin_dir() / "language")) {
            fs::copy_file(f.path(), home_ / "language" / f.path().filename());
        }
        // Every outside address points nowhere: the test reaches no network.
        std::ofstream(home_ / "deployment.json") << ordered_json{
            {"RELAY_HOST", "127.0.0.1"},      {"RELAY_HOST_FALLBACK_IP", ""},
            {"RELAY_TOKEN", "TESTTOKEN000000000"}, {"GITHUB_RAW_HOST", "127.0.0.1"},
            {"NETWORK_STATS_HOST", "127.0.0.1"}}.dump();
    }
    void TearDown() override {
        if (!socket_.empty()) run("tmux -L " + socket_ + " kill-server 2>/dev/null");
        vesk::database::set_db_file({});
        std::error_code ec;
        if (!home_.empty() && !std::getenv("VESK_KEEP_HOME")) fs::remove_all(home_, ec);
    }

    void write_config(ordered_json cfg) {
        cfg["internet_sync_enabled"] = false;
        cfg["new_mail_announce_enabled"] = false;
        cfg["log_level"] = "DEBUG";
        std::ofstream(home_ / "config.json") << cfg.dump(2);
    }
    ordered_json read_config() const {
        std::ifstream in(home_ / "config.json");
        return ordered_json::parse(in, nullptr, false);
    }

    void use_store() { vesk::database::set_db_file(home_ / "tk-vesk.db"); }

    void start(int width, int height) {
        const std::string cmd = "tmux -L " + socket_ + " new-session -d -s t -x " + std::to_string(width) + " -y " +
                                std::to_string(height) + " -e TK_VESK_HOME=" + quote(home_.string()) +
                                " -e TERM=xterm-256color " + quote(program_.string());
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        run("tmux -L " + socket_ + " set-option -t t remain-on-exit on");
    }
    void keys(const std::string& k) { run("tmux -L " + socket_ + " send-keys -t t " + k); }
    void type(const std::string& text) { run("tmux -L " + socket_ + " send-keys -t t -l " + quote(text)); }
    std::string screen() { return run("tmux -L " + socket_ + " capture-pane -p -t t"); }

    // Polls the screen until it shows `text` (many seconds: the machine may be busy).
    bool wait_for(const std::string& text, int seconds = 60) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (screen().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }
    template <class F>
    bool wait_until(F done, int seconds = 60) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    void save_capture(const std::string& name) {
        const fs::path dir = capture_dir();
        if (dir.empty()) return;
        std::error_code ec;
        fs::create_directories(dir, ec);
        std::ofstream(dir / (name + ".txt")) << screen();
    }

    // No line wider than the terminal, the clock on top, the key line at the bottom.
    void expect_whole_layout(int width, int height, const std::string& bottom_text) {
        const std::string s = screen();
        std::istringstream in(s);
        std::string line;
        std::vector<std::string> lines;
        while (std::getline(in, line)) lines.push_back(line);
        ASSERT_FALSE(lines.empty());
        EXPECT_LE(static_cast<int>(lines.size()), height);
        for (const auto& l : lines) EXPECT_LE(static_cast<int>(vesk::config::text_cells(l)), width) << l;
        bool bottom_found = false;
        for (std::size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i) {
            bottom_found = bottom_found || lines[i].find(bottom_text) != std::string::npos;
        }
        EXPECT_TRUE(bottom_found) << s;
    }

    fs::path program_, home_;
    std::string socket_;
};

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

TEST_F(Program, FirstStartThroughWizardAndTermsToTheAreaList) {
    start(80, 24);
    ASSERT_TRUE(wait_for("input-first-name") || wait_for("lbl_first_name") || wait_for("First")) << screen();
    save_capture("wizard-80x24");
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
    EXPECT_EQ(cfg.value("device", ""), "0xb53e3355");
    EXPECT_EQ(cfg.value("mock_mode", false), true);
    EXPECT_EQ(cfg.value("connection_type", ""), "serial");
    // The terms screen: the accept button has the focus.
    ASSERT_TRUE(wait_for("terms_title") || wait_for("btn_accept") || wait_for("Accept")) << screen();
    save_capture("terms-80x24");
    keys("Enter");
    ASSERT_TRUE(wait_for("NETMAIL")) << screen();
    EXPECT_TRUE(wait_until([&] { return read_config().value("terms_accepted", false); }));
    save_capture("area-list-first-start-80x24");
}

class ConfiguredProgram : public Program {
protected:
    void SetUp() override {
        Program::SetUp();
        if (IsSkipped()) return;
        write_config({{"language", "en"}, {"terms_accepted", true}, {"tree_mode", true},
                      {"first_name", "Ann"}, {"last_name", "Tester"}, {"mock_mode", true},
                      {"device", "0xb53e3355"}, {"connection_type", "serial"}});
        use_store();
        DatabaseManager::init_db();
        DatabaseManager::add_echo_area("EN.TALK", "English talk");
        ASSERT_TRUE(DatabaseManager::add_message(
            seeded("aa000001", "EN.TALK", "Hello [bold]all[/bold]",
                   "Line one [red]not red[/red]\n\x1b[2J\x1b]0;evil\x07 tail")));
        ASSERT_TRUE(DatabaseManager::add_message(
            seeded("aa000002", "EN.TALK", "Re: Hello", "A reply", "aa000001", "2026-12-01 11:00")));
        DatabaseManager::close_thread_connection();
    }
};

TEST_F(ConfiguredProgram, ReadAThreadReplyAndWriteANewMessage) {
    start(80, 24);
    ASSERT_TRUE(wait_for("EN.TALK")) << screen();
    expect_whole_layout(80, 24, "Enter:");
    save_capture("area-list-80x24");
    // Rows: header, NETMAIL, header, ARCHIVE, IN, OUT, header, EN.TALK.
    for (int i = 0; i < 7; ++i) keys("Down");
    keys("Enter");
    ASSERT_TRUE(wait_for("Hello [bold]all[/bold]")) << screen();
    save_capture("message-list-80x24");
    // The tree: the reply is listed under its parent.
    EXPECT_NE(screen().find("\u2514\u2500 Olga (0x1234): Re: Hello"), std::string::npos) << screen();
    keys("Home");
    keys("Enter");
    ASSERT_TRUE(wait_for("SUBJ: Hello [bold]all[/bold]")) << screen();
    const std::string reader = screen();
    save_capture("reader-literal-80x24");
    EXPECT_NE(reader.find("Line one [red]not red[/red]"), std::string::npos) << reader;
    EXPECT_NE(reader.find("\u241B[2J\u241B]0;evil\u2407 tail"), std::string::npos) << reader;
    // N goes along the thread to the reply.
    keys("n");
    ASSERT_TRUE(wait_for("SUBJ: Re: Hello")) << screen();
    // R: a public reply.
    keys("r");
    ASSERT_TRUE(wait_for("reply") || wait_for("Reply")) << screen();
    type("My answer");
    keys("C-s");
    use_store();
    ASSERT_TRUE(wait_until([&] {
        for (const auto& m : DatabaseManager::get_messages_for_area("EN.TALK")) {
            if (m.body.rfind("My answer", 0) == 0) return true;
        }
        return false;
    })) << screen();
    std::optional<vesk::models::Message> reply;
    for (const auto& m : DatabaseManager::get_messages_for_area("EN.TALK")) {
        if (m.body.rfind("My answer", 0) == 0) reply = m;
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->reply_to_id, "aa000002");
    EXPECT_EQ(reply->subject, "Re: Hello");
    EXPECT_EQ(reply->from_user, "Ann Tester");
    EXPECT_FALSE(reply->to_node.has_value());
    EXPECT_TRUE(reply->signature.has_value());
    // Back in the reader, then the list: C writes a new message.
    ASSERT_TRUE(wait_for("SUBJ: Re: Hello")) << screen();
    keys("Escape");
    ASSERT_TRUE(wait_for("hdr_area") || wait_for("EN.TALK")) << screen();
    keys("c");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    type("Fresh topic");
    keys("Tab");
    type("New body");
    keys("F2");
    ASSERT_TRUE(wait_until([&] {
        for (const auto& m : DatabaseManager::get_messages_for_area("EN.TALK")) {
            if (m.subject == "Fresh topic") return true;
        }
        return false;
    })) << screen();
    for (const auto& m : DatabaseManager::get_messages_for_area("EN.TALK")) {
        if (m.subject != "Fresh topic") continue;
        EXPECT_EQ(m.to_node, "*");
        EXPECT_EQ(m.to_user, "All");
        EXPECT_EQ(m.body.rfind("New body", 0), 0u);
    }
    // Both messages were handed to the network service.
    EXPECT_TRUE(wait_until([&] {
        std::ifstream in(home_ / "tk-vesk.log");
        const std::string log((std::istreambuf_iterator<char>(in)), {});
        std::size_t count = 0;
        for (auto p = log.find("SendMessage"); p != std::string::npos; p = log.find("SendMessage", p + 1)) ++count;
        return count >= 2;
    }, 30));
    DatabaseManager::close_thread_connection();
}

TEST_F(ConfiguredProgram, LayoutAt132x43) {
    start(132, 43);
    ASSERT_TRUE(wait_for("EN.TALK")) << screen();
    expect_whole_layout(132, 43, "Enter:");
    save_capture("area-list-132x43");
    for (int i = 0; i < 7; ++i) keys("Down");
    keys("Enter");
    ASSERT_TRUE(wait_for("Hello [bold]all[/bold]")) << screen();
    expect_whole_layout(132, 43, "Esc:");
    save_capture("message-list-132x43");
    keys("Enter");
    ASSERT_TRUE(wait_for("SUBJ:")) << screen();
    expect_whole_layout(132, 43, "Space:");
    save_capture("reader-132x43");
}

}  // namespace
