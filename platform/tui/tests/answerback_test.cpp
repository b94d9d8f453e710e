// The terminal layer starts on a terminal without asking it for an answerback
// (ENQ), which nearly no terminal answers and which cost every start a wait.
// The demo program runs on a pseudo-terminal of the test's own; the test
// plays the terminal: it reads everything the program writes until the
// program's screen shows, and answers the device-attribute query as tmux does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace std::chrono_literals;

class DemoOnPty : public ::testing::Test {
protected:
    void SetUp() override {
        const char* bin = std::getenv("VESK_BIN_DIR");
        demo_ = std::filesystem::path(bin && *bin ? bin : VESK_BIN_DIR_DEFAULT) / "tui_demo";
        ASSERT_TRUE(std::filesystem::exists(demo_)) << demo_;
    }
    void TearDown() override {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }

    void start() {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 80;
        child_ = ::forkpty(&master_, nullptr, nullptr, &size);
        ASSERT_GE(child_, 0) << "forkpty failed";
        if (child_ == 0) {
            ::setenv("TERM", "xterm-256color", 1);
            ::unsetenv("TMUX");
            ::execl(demo_.c_str(), demo_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }

    // Everything the program wrote until `text` showed (or the deadline passed).
    std::string read_until(const std::string& text, std::chrono::seconds limit = 30s) {
        std::string out;
        bool answered = false;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (out.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            if (!answered && out.find("\033[>c") != std::string::npos) {
                // The secondary device attributes of tmux.
                const std::string reply = "\033[>84;0;0c";
                EXPECT_EQ(::write(master_, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
                answered = true;
            }
        }
        return out;
    }

    std::filesystem::path demo_;
    int master_ = -1;
    pid_t child_ = -1;
};

TEST_F(DemoOnPty, DrawsItsScreenWithoutAskingForAnAnswerback) {
    start();
    const std::string out = read_until("DEMO");
    ASSERT_NE(out.find("DEMO"), std::string::npos) << "the screen did not show; the program wrote: " << out;
    // ENQ is no part of any text or escape sequence the program writes.
    EXPECT_EQ(out.find('\x05'), std::string::npos) << "the terminal was sent ENQ";
}

}  // namespace
