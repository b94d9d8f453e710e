// The whole program as a child process: a base directory of its own with the
// settings, the deployment and the language files, and tk-vesk running in it
// headless on a board reached over TCP (a simulated one in tests).
//
// The executable is $VESK_BIN_DIR/tk-vesk (else "tk-vesk" on the PATH); the
// language files are copied from $VESK_BIN_DIR/language. Users link vesk_store.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/database.h"
#include "store/models.h"
#include "tools/testkit/scratch.h"

extern char** environ;

namespace vesk::testkit {

inline std::filesystem::path program_exe() {
    const char* d = std::getenv("VESK_BIN_DIR");
    return d ? std::filesystem::path(d) / "tk-vesk" : std::filesystem::path("tk-vesk");
}

// What a program's base directory holds besides the defaults: keys merged over
// the default deployment and settings (every outside address on loopback ports
// nothing serves, internet sync off, log level INFO).
// `netns` names the network namespace the program runs in (empty: this process's): a hub
// binds the fixed hub port, so a test with one gives it a namespace of its own.
struct ProgramSpec {
    nlohmann::ordered_json deployment = nlohmann::ordered_json::object();
    nlohmann::ordered_json settings = nlohmann::ordered_json::object();
    std::string netns;
};

class ProgramNode {
public:
    ProgramNode(const std::string& name, int board_port, const ProgramSpec& spec = {})
        : home_("vesk-program-" + name), netns_(spec.netns) {
        namespace fs = std::filesystem;
        using nlohmann::ordered_json;
        fs::create_directories(home_ / "language");
        if (const char* d = std::getenv("VESK_BIN_DIR")) {
            for (const auto& f : fs::directory_iterator(fs::path(d) / "language")) {
                fs::copy_file(f.path(), home_ / "language" / f.path().filename());
            }
        }
        // Every outside address points at loopback ports nothing serves.
        ordered_json deployment{{"RELAY_HOST", "127.0.0.1:9"},
                                {"RELAY_HOST_FALLBACK_IP", ""},
                                {"RELAY_TOKEN", "TESTTOKEN000000000"},
                                {"GITHUB_RAW_HOST", "127.0.0.1:9"},
                                {"NETWORK_STATS_HOST", "127.0.0.1:9"}};
        for (const auto& [k, v] : spec.deployment.items()) deployment[k] = v;
        std::ofstream(home_ / "deployment.json") << deployment.dump();
        ordered_json settings{{"language", "en"},
                              {"terms_accepted", true},
                              {"first_name", name},
                              {"connection_type", "tcp"},
                              {"tcp_host", "127.0.0.1:" + std::to_string(board_port)},
                              {"internet_sync_enabled", false},
                              {"internet_probe_resolvers", {"127.0.0.1"}},
                              {"log_level", "INFO"}};
        for (const auto& [k, v] : spec.settings.items()) settings[k] = v;
        std::ofstream(home_ / "config.json") << settings.dump(2);
    }
    ~ProgramNode() { stop(); }
    ProgramNode(const ProgramNode&) = delete;
    ProgramNode& operator=(const ProgramNode&) = delete;

    const std::filesystem::path& home() const { return home_.path(); }
    std::filesystem::path db() const { return home_ / "tk-vesk.db"; }
    std::string log() const { return read(home_ / "tk-vesk.log"); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

    // Creates the store with the area EN.TALK (as a first start would find it prepared).
    void prepare_store() const {
        database::DbFileOverride use(db());
        database::DatabaseManager::init_db();
        database::DatabaseManager::add_echo_area("EN.TALK", "Talk");
    }
    void add(const models::Message& m) const {
        database::DbFileOverride use(db());
        ASSERT_TRUE(database::DatabaseManager::add_message(m));
    }
    bool has(const std::string& msg_id) const {
        database::DbFileOverride use(db());
        return database::DatabaseManager::get_message(msg_id).has_value();
    }

    void start() {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string s = *e;
            if (s.rfind("TK_VESK_", 0) != 0) env.push_back(s);
        }
        env.push_back("TK_VESK_HOME=" + home().string());
        env.push_back("TK_VESK_HEADLESS=1");
        env.push_back("TK_VESK_POLL_INTERVAL=2");
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> args{program_exe().string()};
        // "ip netns exec" replaces itself with the program: the child is the program.
        if (!netns_.empty()) args.insert(args.begin(), {"ip", "netns", "exec", netns_});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        const std::string out = (home_ / "stdout.txt").string();
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        ASSERT_EQ(posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
    }
    // SIGTERM, then the exit status; nothing when the program did not end within `limit`.
    std::optional<int> stop(std::chrono::seconds limit = std::chrono::seconds(60)) {
        if (pid_ <= 0) return exit_code_;
        ::kill(pid_, SIGTERM);
        const auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return exit_code_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return std::nullopt;
    }

    static std::string read(const std::filesystem::path& p) { return slurp(p); }
    // The program's process id while it runs (0 or less otherwise).
    pid_t pid() const { return pid_; }
    // Its standard output and error, in one file.
    std::filesystem::path console() const { return home_ / "stdout.txt"; }

private:
    ScratchDir home_;
    std::string netns_;
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

}  // namespace vesk::testkit
