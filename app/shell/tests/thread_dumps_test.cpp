// Stacks of other threads, and the hang log after a crash: every thread's stack, not only the
// crashing one's.
#include "app/shell/thread_dumps.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace vesk::shell::stacks {
namespace {

using namespace std::chrono_literals;

std::filesystem::path temp_file(const std::string& name) {
    return std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".log");
}

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A thread named `name` that sleeps until told to stop; its tid once it runs.
class Sleeper {
public:
    explicit Sleeper(const char* name) {
        thread_ = std::thread([this, name] {
            pthread_setname_np(pthread_self(), name);
            tid_ = current_tid();
            while (!stop_) std::this_thread::sleep_for(5ms);
        });
        while (tid_.load() == 0) std::this_thread::sleep_for(1ms);
    }
    ~Sleeper() {
        stop_ = true;
        thread_.join();
    }
    pid_t tid() const { return tid_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<pid_t> tid_{0};
    std::thread thread_;
};

TEST(Stacks, AnotherThreadsStackIsReadWithoutStoppingIt) {
    Sleeper s("tvesk-sleeper");
    const auto frames = capture(s.tid(), 5.0);
    ASSERT_TRUE(frames);
    ASSERT_FALSE(frames->empty());
    // The sleeper is inside a sleep, which counts as waiting.
    EXPECT_TRUE(std::any_of(frames->begin(), frames->end(), [](const Frame& f) { return is_waiting_frame(f); }))
        << format(*frames, 20);
    const auto threads = list_threads();
    EXPECT_TRUE(std::any_of(threads.begin(), threads.end(),
                            [&](const ThreadInfo& t) { return t.tid == s.tid() && t.name == "tvesk-sleeper"; }));
}

TEST(HangLogDeathTest, ACrashWritesTheStackOfEveryThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The dying child runs this body again in a process of its own: the file name travels in
    // the environment, not in the process id.
    if (!std::getenv("VESK_HANG_TEST_FILE")) ::setenv("VESK_HANG_TEST_FILE", temp_file("vesk-hang").c_str(), 1);
    const std::filesystem::path path = std::getenv("VESK_HANG_TEST_FILE");
    std::filesystem::remove(path);
    EXPECT_EXIT(
        {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            arm_hang_log(fd);
            Sleeper a("tvesk-sleep-a");
            Sleeper b("tvesk-sleep-b");
            ::raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    const std::string log = read_all(path);
    std::filesystem::remove(path);
    ASSERT_NE(log.find("=== fatal signal 11 ==="), std::string::npos) << log;
    EXPECT_NE(log.find(" crashed ---"), std::string::npos) << log;
    for (const char* name : {"tvesk-sleep-a", "tvesk-sleep-b"}) {
        const auto at = log.find(std::string("--- ") + name);
        ASSERT_NE(at, std::string::npos) << name << "\n" << log;
        // The thread answered: its section holds frames, not "(no answer)".
        const auto next = log.find("--- ", at + 4);
        const std::string section = log.substr(at, next == std::string::npos ? std::string::npos : next - at);
        EXPECT_EQ(section.find("(no answer)"), std::string::npos) << section;
        EXPECT_NE(section.find("sleep"), std::string::npos) << section;
    }
}

}  // namespace
}  // namespace vesk::shell::stacks
