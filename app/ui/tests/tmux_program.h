#pragma once
// The real program driven through tmux: each fixture runs its own tmux server
// (unique socket) and its own base directory, with every outside address of the
// deployment pointing at loopback. Keys go in with send-keys, the screen comes
// back with capture-pane.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "store/database.h"
#include "platform/text/cells.h"
#include "tools/testkit/netns.h"
#include "tools/testkit/scratch.h"

namespace vesk::tmux_test {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using vesk::database::DatabaseManager;

inline std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

inline std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// Whether a process has ended (a zombie has: it serves nothing any more).
inline bool process_gone(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;
    const auto name_end = stat.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] == 'Z';
}

inline fs::path bin_dir() {
    const char* d = std::getenv("VESK_BIN_DIR");
    return d ? fs::path(d) : fs::path();
}

// Where the closing note's screen captures go (outside the repository).
inline fs::path capture_dir() {
    const char* d = std::getenv("VESK_CAPTURE_DIR");
    return d ? fs::path(d) : fs::path();
}

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
        program_ = bin_dir() / "tk-vesk";
        ASSERT_TRUE(fs::exists(program_)) << program_;
        scratch_.emplace("vesk-tmux");
        home_ = scratch_->path();
        socket_ = home_.filename().string();  // unique on the machine, as the directory is
        isolated_ = isolation().has_value();
        fs::create_directories(home_ / "language");
        for (const auto& f : fs::directory_iterator(bin_dir() / "language")) {
            fs::copy_file(f.path(), home_ / "language" / f.path().filename());
        }
        // Every outside address points nowhere: the test reaches no network.
        std::ofstream(home_ / "deployment.json") << ordered_json{
            {"RELAY_HOST", "127.0.0.1"},
            {"RELAY_HOST_FALLBACK_IP", ""},
            {"RELAY_TOKEN", "TESTTOKEN000000000"},
            {"GITHUB_RAW_HOST", "127.0.0.1"},
            {"NETWORK_STATS_HOST", "127.0.0.1"}}.dump();
    }
    void TearDown() override {
        if (!socket_.empty()) end_server();
        vesk::database::set_db_file({});
        scratch_.reset();
    }

    void write_config(ordered_json cfg) {
        cfg["internet_sync_enabled"] = false;
        cfg["new_mail_announce_enabled"] = false;
        // The debug log (with the hub request client's lines) only where
        // the program cannot reach any outside host.
        cfg["log_level"] = isolated_ ? "DEBUG" : "INFO";
        std::ofstream(home_ / "config.json") << cfg.dump(2);
    }
    ordered_json read_config() const {
        std::ifstream in(home_ / "config.json");
        return ordered_json::parse(in, nullptr, false);
    }

    void use_store() { vesk::database::set_db_file(home_ / "tk-vesk.db"); }

    // The words that run the program in a network namespace of its own with only loopback up
    // (no route out of the machine), so that nothing it does at debug level (the start-up
    // internet probe of the debug log) leaves the machine; nothing where none can be made.
    static std::optional<std::vector<std::string>> isolation() { return vesk::testkit::private_net(); }

    // `record_exit`: a shell between the pane and the program writes the program's exit status
    // to a file once it has reaped it (read by `exit_status`); tmux itself does not always
    // report the status of a pane's process.
    void start(int width, int height, bool record_exit = false) {
        std::string program;
        for (const auto& word : isolation().value_or(std::vector<std::string>{})) program += quote(word) + " ";
        // tmux gives the pane its own TERM: another terminal, and more environment, are set
        // on the program's command line.
        if (term_ != "xterm-256color" || !env_.empty()) {
            program += "env TERM=" + quote(term_);
            for (const auto& [name, value] : env_) program += " " + quote(name + "=" + value);
            program += " ";
        }
        program += quote(program_.string());
        if (record_exit) {
            std::error_code ec;
            fs::remove(exit_file(), ec);
            program = "sh -c " + quote(program + "; echo $? > " + quote(exit_file().string()));
        }
        new_session("t",
                    "-x " + std::to_string(width) + " -y " + std::to_string(height) +
                        " -e TK_VESK_HOME=" + quote(home_.string()) + " -e TERM=xterm-256color",
                    program);
    }
    // Opens `session` on this test's tmux server (starting the server if none runs) with
    // `options` for new-session, running `program` (a shell command). Its pane stays when the
    // program ends, set in the same tmux command: a program that ends at once cannot take the
    // session, and with it the server, away before that.
    void new_session(const std::string& session, const std::string& options, const std::string& program) {
        const std::string cmd = "tmux -L " + socket_ + " new-session -d -s " + quote(session) + " " + options + " " +
                                quote(program) + " \\; set-option -t " + quote(session) + " remain-on-exit on";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    fs::path exit_file() const { return home_ / "exit-status"; }
    // Ends a session (a dead pane included), so that `start` can run the program again. tmux
    // ends its server with the last session, and a tmux command given while that server is
    // still going down reaches it and fails ("server exited unexpectedly"); so when the last
    // session goes, this returns once the server's process has gone.
    void end_session(const std::string& session = "t") {
        const auto [pid, sessions] = server_sessions();
        run("tmux -L " + socket_ + " kill-session -t " + quote(session) + " 2>/dev/null");
        if (pid && sessions == std::vector<std::string>{session}) wait_until_server_gone(*pid);
    }
    // Ends the tmux server with every session, and returns once its process has gone.
    void end_server() {
        const auto pid = server_sessions().first;
        run("tmux -L " + socket_ + " kill-server 2>/dev/null");
        if (pid) wait_until_server_gone(*pid);
    }
    // The running tmux server's process id and the names of its sessions; nothing when no
    // server runs on this test's socket.
    std::pair<std::optional<pid_t>, std::vector<std::string>> server_sessions() {
        std::istringstream in(run("tmux -L " + socket_ + " list-sessions -F '#{pid} #{session_name}' 2>/dev/null"));
        std::optional<pid_t> pid;
        std::vector<std::string> names;
        long p = 0;
        for (std::string name; in >> p >> name;) {
            pid = static_cast<pid_t>(p);
            names.push_back(name);
        }
        return {pid, names};
    }
    // A server goes down in a moment; one still there after many seconds has hung, and the
    // test stops rather than start the next session on it.
    void wait_until_server_gone(pid_t pid) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!process_gone(pid) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(process_gone(pid)) << "the tmux server (process " << pid << ") on socket " << socket_
                                       << " still runs 30 s after it was told to end";
    }
    // The exit status of a program started with `record_exit` once it has ended, else nothing
    // (128 + the signal's number when a signal ended it).
    std::optional<int> exit_status() {
        std::ifstream in(exit_file());
        int status = -1;
        if (!(in >> status)) return std::nullopt;
        return status;
    }
    // The program's process id: the pane's process or the first of its descendants that runs
    // the program (a shell or the namespace launcher may stand between).
    std::optional<pid_t> program_pid() {
        std::istringstream in(run("tmux -L " + socket_ + " display-message -p -t t '#{pane_pid}'"));
        long root = 0;
        if (!(in >> root) || root <= 0) return std::nullopt;
        std::vector<long> todo{root};
        while (!todo.empty()) {
            const long pid = todo.back();
            todo.pop_back();
            std::string comm;
            std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> comm;
            if (comm == program_.filename().string()) return static_cast<pid_t>(pid);
            std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
            for (long c = 0; children >> c;) todo.push_back(c);
        }
        return std::nullopt;
    }
    void keys(const std::string& k) { run("tmux -L " + socket_ + " send-keys -t t " + k); }
    void type(const std::string& text) { run("tmux -L " + socket_ + " send-keys -t t -l " + quote(text)); }
    std::string screen() { return run("tmux -L " + socket_ + " capture-pane -p -t t"); }
    // The screen with its attributes and colours as escape sequences (SGR).
    std::string screen_with_attributes() { return run("tmux -L " + socket_ + " capture-pane -p -e -t t"); }

    // Polls the screen until it shows `text` (many seconds: the machine may be busy).
    bool wait_for(const std::string& text, int seconds = 60) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (screen().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }
    // Polls until any of `texts` shows; answers which one, or nothing.
    std::optional<std::string> wait_for_any(const std::vector<std::string>& texts, int seconds = 60) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            const std::string s = screen();
            for (const auto& t : texts)
                if (s.find(t) != std::string::npos) return t;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return std::nullopt;
    }
    // Waits until no notification is on the screen (their bar is drawn with
    // U+258C), so that a capture shows the screen itself.
    bool wait_without_toasts(int seconds = 60) {
        return wait_until([&] { return screen().find("\u258C") == std::string::npos; }, seconds);
    }
    std::vector<std::string> screen_lines() {
        std::istringstream in(screen());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Every log file of the run (the plain log and the debug log, whose
    // name carries the start time), without the hang log.
    std::string log_text() const {
        std::string all;
        std::error_code ec;
        for (const auto& f : fs::directory_iterator(home_, ec)) {
            const std::string name = f.path().filename().string();
            if (f.path().extension() != ".log" || name == "tk-vesk-hang.log") continue;
            std::ifstream in(f.path());
            all.append(std::istreambuf_iterator<char>(in), {});
        }
        return all;
    }
    static std::size_t count_of(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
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
        for (const auto& l : lines) EXPECT_LE(static_cast<int>(vesk::text::text_cells(l)), width) << l;
        bool bottom_found = false;
        for (std::size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i) {
            bottom_found = bottom_found || lines[i].find(bottom_text) != std::string::npos;
        }
        EXPECT_TRUE(bottom_found) << s;
    }

    std::optional<vesk::testkit::ScratchDir> scratch_;
    fs::path program_, home_;
    std::string socket_;
    bool isolated_ = false;
    // The terminal the program is started in, and more of its environment (set before start).
    std::string term_ = "xterm-256color";
    std::vector<std::pair<std::string, std::string>> env_;
};

}  // namespace vesk::tmux_test
