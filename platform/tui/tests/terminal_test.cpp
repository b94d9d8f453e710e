// Runs the demo program in a real terminal (tmux) and reads the screen back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Gives back what cmd wrote to standard output. A failed popen gives "", just like a silent
// command, and the exit status is dropped, so callers that need it use std::system.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
    return out;
}

// The tmux server listens on a socket named after the test process, which keeps it apart from a
// user's own sessions and from other test runs.
class TuiTerminal : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp at once, so socket_ stays empty and TearDown, which still
        // runs, has no server to stop.
        if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
        const char* bin = std::getenv("VESK_BIN_DIR");
        // A variable that is set but empty counts as unset.
        demo_ = std::filesystem::path(bin && *bin ? bin : VESK_BIN_DIR_DEFAULT) / "tui_demo";
        ASSERT_TRUE(std::filesystem::exists(demo_)) << demo_;
        socket_ = "tui-test-" + std::to_string(getpid());
    }
    void TearDown() override {
        // The error output is dropped because the server may already have ended along with the
        // demo.
        if (!socket_.empty()) run(tmux("kill-server") + " 2>/dev/null");
    }
    std::string tmux(const std::string& args) const { return "tmux -L " + socket_ + " " + args; }
    // Prints the visible pane as text without colours, so these tests can check characters but not
    // styles.
    std::string capture() const { return run(tmux("capture-pane -p -t demo")); }
    // Polls the screen until `text` shows; generous deadline for a busy machine.
    bool wait_for(const std::string& text, std::chrono::seconds limit = 30s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // After a success last_ holds the very screen in which text was found, so the tests
            // can search it further without another capture; after a timeout it holds the final
            // screen for the failure message.
            last_ = capture();
            if (last_.find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // k is a tmux key name such as Escape, or a letter. It reaches the shell unquoted, so a key
    // with a meaning there needs its own quotes.
    void keys(const std::string& k) { run(tmux("send-keys -t demo " + k)); }

    std::filesystem::path demo_;
    std::string socket_;
    std::string last_;
};

TEST_F(TuiTerminal, ScreenDialogAndToast) {
    // The empty configuration and the fixed size of 80 by 24 keep the layout the same on every
    // machine. The session starts detached and the command returns before the demo has drawn,
    // hence the wait for its title.
    std::string cmd =
        tmux("-f /dev/null new-session -d -s demo -x 80 -y 24 \"env TERM=xterm-256color " + demo_.string() + "\"");
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_TRUE(wait_for("TUI DEMO")) << last_;
    EXPECT_NE(last_.find("D: dialog   N: notify"), std::string::npos) << last_;
    // Outside text stays literal: markup shows as typed, ESC as its picture.
    EXPECT_NE(last_.find("[red]literal[/red] \xE2\x90\x9B[2J"), std::string::npos) << last_;
    EXPECT_NE(last_.find("Привет 世界"), std::string::npos) << last_;

    keys("d");
    ASSERT_TRUE(wait_for("Delete the message?")) << last_;
    EXPECT_NE(last_.find("Yes"), std::string::npos);
    keys("Escape");
    ASSERT_TRUE(wait_for("Result: none")) << last_;
    // Searches the same screen that showed the result, so the dialog must have gone by the time
    // the result appears.
    EXPECT_EQ(last_.find("Delete the message?"), std::string::npos) << last_;

    keys("d");
    ASSERT_TRUE(wait_for("Delete the message?")) << last_;
    keys("y");
    ASSERT_TRUE(wait_for("Result: yes")) << last_;
    ASSERT_TRUE(wait_for("Deleted")) << last_;  // the toast

    keys("n");
    ASSERT_TRUE(wait_for("Sync partial: 3 of 5")) << last_;
    EXPECT_NE(last_.find("Meshtastic"), std::string::npos);

    keys("w");
    ASSERT_TRUE(wait_for("Worker done: 7")) << last_;

    keys("q");
    auto deadline = std::chrono::steady_clock::now() + 30s;
    bool gone = false;
    while (std::chrono::steady_clock::now() < deadline) {
        // A live pane prints 0. Once the demo has ended the pane is either marked 1 or gone with
        // its server, which leaves the output empty; in both cases no 0 is found.
        if (run(tmux("list-panes -a -F '#{pane_dead}'") + " 2>/dev/null").find('0') == std::string::npos) {
            gone = true;
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(gone) << "the demo did not exit on q";
}

}  // namespace
