// How long the program takes, on the demo device, from its start until its
// first screen stands in the terminal, against the 0.5 s it is meant to stay
// under. The terminal is a tmux pane (80x24) that is read every few
// milliseconds; the time from `tmux new-session` until the pane shows the
// screen's own text is the figure. Side by side, in the same way, a shell that
// prints a word at once: the cost of the terminal and of the polling, which is
// in the figure too.
//
// Rows: FirstStart (a fresh base directory: the set-up wizard), Configured (a
// node already set up, with a store of 1,000 messages: the area list),
// ShellBaseline (the bare shell). Counters: first_screen_ms (median of the
// runs), baseline_ms (the bare shell's median, from the same run), target_ms
// (500), ratio (first_screen_ms / target_ms; under 1.0 meets the target),
// net_ms (first_screen_ms - baseline_ms).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/database.h"
#include "store/models.h"
#include "tools/testkit/scratch.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 7;
constexpr double kTargetMs = 500.0;

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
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

fs::path program() { return fs::path(VESK_PROGRAM); }

// A base directory of its own, with the language files and a deployment whose
// every outside address is loopback.
class Home {
public:
    explicit Home(const std::string& tag) : scratch_("first_screen_bench_" + tag), dir_(scratch_.path()) {
        fs::create_directories(dir_ / "language");
        for (const auto& f : fs::directory_iterator(program().parent_path() / "language")) {
            fs::copy_file(f.path(), dir_ / "language" / f.path().filename());
        }
        std::ofstream(dir_ / "deployment.json") << ordered_json{
            {"RELAY_HOST", "127.0.0.1"},
            {"RELAY_HOST_FALLBACK_IP", ""},
            {"RELAY_TOKEN", "BENCHTOKEN00000000"},
            {"GITHUB_RAW_HOST", "127.0.0.1"},
            {"NETWORK_STATS_HOST", "127.0.0.1"}}.dump();
    }
    const fs::path& dir() const { return dir_; }

    // A node that went through the wizard and the terms, with one area of `messages` messages.
    void configure(int messages) {
        ordered_json cfg{{"language", "en"},
                         {"terms_accepted", true},
                         {"tree_mode", true},
                         {"first_name", "Ann"},
                         {"last_name", "Bench"},
                         {"mock_mode", true},
                         {"device", "0xb53e3355"},
                         {"connection_type", "serial"},
                         {"internet_sync_enabled", false},
                         {"new_mail_announce_enabled", false}};
        std::ofstream(dir_ / "config.json") << cfg.dump(2);
        vesk::database::DbFileOverride use(dir_ / "tk-vesk.db");
        vesk::database::DatabaseManager::init_db();
        vesk::database::DatabaseManager::add_echo_area("EN.BENCH", "Bench area");
        std::vector<vesk::models::Message> batch;
        for (int i = 0; i < messages; ++i) {
            vesk::models::Message m;
            char id[24];
            std::snprintf(id, sizeof id, "%08x%08x", static_cast<unsigned>(i) * 2654435761U, static_cast<unsigned>(i));
            m.msg_id = id;
            m.area_name = "EN.BENCH";
            m.from_user = "Olga";
            m.from_node = "0x1234";
            m.to_user = "All";
            m.to_node = "*";
            m.subject = "Subject " + std::to_string(i);
            char ts[32];
            std::snprintf(ts, sizeof ts, "2026-11-%02d %02d:%02d", 1 + (i / 1440) % 28, (i / 60) % 24, i % 60);
            m.timestamp = ts;
            m.body = "Body " + std::to_string(i);
            vesk::database::DatabaseManager::add_message(m);
        }
        vesk::database::DatabaseManager::close_thread_connection();
    }

private:
    vesk::testkit::ScratchDir scratch_;
    fs::path dir_;
};

// Milliseconds from the session's start until the pane shows `marker`; -1 when
// it does not within 30 s.
double time_to_screen(const std::string& command, const fs::path& home, const std::string& marker) {
    // A server of its own for every run: a server that is still going away after
    // kill-server would take the next session down with it.
    static int run_number = 0;
    const std::string socket = "vesk-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++run_number);
    const std::string tmux = "tmux -L " + socket + " ";
    const std::string start = tmux + "new-session -d -s b -x 80 -y 24 -e TK_VESK_HOME=" + quote(home.string()) +
                              " -e TERM=xterm-256color " + quote(command);
    const auto t0 = Clock::now();
    double ms = -1;
    if (std::system(start.c_str()) == 0) {
        const auto deadline = t0 + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            if (run(tmux + "capture-pane -p -t b").find(marker) != std::string::npos) {
                ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // The program goes with its terminal; should it not, it is ended here, so that no run
    // leaves a process behind that takes the machine from the runs after it.
    const pid_t pane = static_cast<pid_t>(std::atol(run(tmux + "display-message -p -t b '#{pane_pid}'").c_str()));
    run(tmux + "kill-server 2>/dev/null");
    if (pane > 0) {
        for (int i = 0; i < 50 && ::kill(pane, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (::kill(pane, 0) == 0) ::kill(pane, SIGKILL);
    }
    // The program's own files go with it: the next run starts as fresh as this one.
    return ms;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

double shell_baseline() {
    static double once = [] {
        Home home("shell");
        std::vector<double> runs;
        for (int i = 0; i < kRuns; ++i)
            runs.push_back(time_to_screen("sh -c 'echo SHELLREADY; sleep 30'", home.dir(), "SHELLREADY"));
        return median(runs);
    }();
    return once;
}

void report(benchmark::State& state, const std::vector<double>& runs) {
    if (std::find(runs.begin(), runs.end(), -1.0) != runs.end()) {
        state.SkipWithError("the first screen did not appear within 30 s");
        return;
    }
    const double ms = median(runs);
    const double base = shell_baseline();
    state.counters["first_screen_ms"] = ms;
    state.counters["baseline_ms"] = base;
    state.counters["target_ms"] = kTargetMs;
    state.counters["ratio"] = ms / kTargetMs;
    state.counters["net_ms"] = ms - base;
}

void BM_FirstStart(benchmark::State& state) {
    std::vector<double> runs;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            Home home("fresh" + std::to_string(i));
            runs.push_back(time_to_screen(program().string(), home.dir(), "First name"));
        }
    }
    report(state, runs);
}
BENCHMARK(BM_FirstStart)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Configured(benchmark::State& state) {
    Home home("configured");
    home.configure(1000);
    std::vector<double> runs;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) runs.push_back(time_to_screen(program().string(), home.dir(), "EN.BENCH"));
    }
    report(state, runs);
}
BENCHMARK(BM_Configured)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ShellBaseline(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(shell_baseline());
    const double base = shell_baseline();
    state.counters["first_screen_ms"] = base;
    state.counters["baseline_ms"] = base;
    state.counters["target_ms"] = kTargetMs;
    state.counters["ratio"] = base / kTargetMs;
}
BENCHMARK(BM_ShellBaseline)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
