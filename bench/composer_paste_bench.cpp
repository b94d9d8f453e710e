// Pasting into the message composer as a user does: the real program in a tmux pane
// (100x30, on the demo device), the text put into the pane with tmux's paste-buffer, which
// writes it to the program's terminal as a terminal writes a paste (line breaks as CR), and
// the time taken from the paste until the pane shows the text's last word in the field.
// Each row opens a fresh composer in a fresh program and pastes 51,200 bytes (50 KB) and,
// in the same way, 2,000 bytes as the baseline.
//
// Rows: Paste/field:0 the Subject field (one line of words, Latin and Cyrillic), field:1 the
// To field (the same), field:2 the body (prose: lines of about 70 characters, each ended by
// a line break; the body is then sent with F2 and the stored copy compared with the text, so
// that no key was lost).
// Counters: paste_ms (the 50 KB paste), per_char_us (its cost per character),
// baseline_per_char_us (the 2,000-byte paste's), ratio (per_char_us / baseline_per_char_us:
// near 1 is linear, a cost that grows with the text already typed shows far above 1),
// target_ms (1000: a 50 KB paste is meant to take well under a second), target_ratio
// (paste_ms / target_ms), poll_ms (the pane is read every few milliseconds: the figure's
// resolution), paste_bytes (the size pasted).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/text/utf8.h"
#include "store/database.h"
#include "store/models.h"
#include "tools/testkit/scratch.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// VESK_PASTE_KB=N pastes N KiB instead (to measure a build that would take minutes for 50 KB).
std::size_t paste_bytes() {
    const char* kb = std::getenv("VESK_PASTE_KB");
    const long n = kb != nullptr ? std::atol(kb) : 0;
    return n > 0 ? static_cast<std::size_t>(n) * 1024 : 50 * 1024;
}
constexpr std::size_t kBaselineBytes = 2000;
constexpr double kTargetMs = 1000.0;
constexpr double kPollMs = 2.0;
constexpr const char* kEnd = "ENDOFPASTE";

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

// Words of both scripts; prose ends a line near 70 characters, one line never does. The
// text ends with kEnd, the word the pane is watched for.
std::string paste_text(std::size_t bytes, bool prose) {
    static const char* words[] = {"mesh",  "радио", "node",    "сообщение", "echo",     "area",
                                  "точка", "hub",   "поллинг", "LoRa",      "fragment", "канал"};
    const std::string tail = std::string(" ") + kEnd;
    std::string out;
    std::size_t line = 0;
    for (std::size_t i = 0; out.size() + tail.size() < bytes; ++i) {
        std::string w = words[(i * 7 + i / 3) % (sizeof words / sizeof *words)];
        const std::size_t cps = vesk::text::to_code_points(w).size();
        if (prose && line + cps + 1 > 70) {
            out += "\n";
            line = 0;
        } else if (!out.empty()) {
            out += " ";
            ++line;
        }
        out += w;
        line += cps;
    }
    // Cut at a character boundary.
    while (out.size() + tail.size() > bytes) out.pop_back();
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
    return out + tail;
}

// The program on the demo device in a tmux pane of its own, its composer open.
class Pane {
public:
    Pane() : scratch_("composer_paste_bench"), dir_(scratch_.path()) {
        static int number = 0;
        socket_ = "vesk-paste-" + std::to_string(::getpid()) + "-" + std::to_string(++number);
        fs::create_directories(dir_ / "language");
        for (const auto& f : fs::directory_iterator(program().parent_path() / "language"))
            fs::copy_file(f.path(), dir_ / "language" / f.path().filename());
        std::ofstream(dir_ / "deployment.json") << ordered_json{
            {"RELAY_HOST", "127.0.0.1"},
            {"RELAY_HOST_FALLBACK_IP", ""},
            {"RELAY_TOKEN", "BENCHTOKEN00000000"},
            {"GITHUB_RAW_HOST", "127.0.0.1"},
            {"NETWORK_STATS_HOST", "127.0.0.1"}}.dump();
        std::ofstream(dir_ / "config.json") << ordered_json{
            {"language", "en"},
            {"terms_accepted", true},
            {"first_name", "Ann"},
            {"last_name", "Bench"},
            {"mock_mode", true},
            {"device", "0xb53e3355"},
            {"connection_type", "serial"},
            {"internet_sync_enabled", false},
            {"new_mail_announce_enabled", false},
            {"internet_probe_resolvers",
             {"127.0.0.1"}}}.dump(2);
        {
            vesk::database::DbFileOverride use(db());
            vesk::database::DatabaseManager::init_db();
            vesk::database::DatabaseManager::add_echo_area("EN.BENCH", "Bench area");
            vesk::models::Message m;
            m.msg_id = "bench0001";
            m.area_name = "EN.BENCH";
            m.from_user = "Olga";
            m.from_node = "0x1234";
            m.to_user = "All";
            m.to_node = "*";
            m.subject = "Seeded topic";
            m.timestamp = "2026-11-01 10:00";
            m.body = "Seeded body";
            vesk::database::DatabaseManager::add_message(m);
            vesk::database::DatabaseManager::close_thread_connection();
        }
        const std::string start = tmux() + "new-session -d -s b -x 100 -y 30 -e TK_VESK_HOME=" + quote(dir_.string()) +
                                  " -e TERM=xterm-256color " + quote(program().string());
        if (std::system(start.c_str()) != 0) throw std::runtime_error("tmux did not start");
        // Area list -> EN.BENCH (header, NETMAIL, header, three folders, header, the area) -> composer.
        see("EN.BENCH");
        keys("Down Down Down Down Down Down Down Enter");
        see("Seeded topic");
        keys("c");
        see("F2/Ctrl+S:");
    }
    ~Pane() {
        const pid_t pane = static_cast<pid_t>(std::atol(run(tmux() + "display-message -p -t b '#{pane_pid}'").c_str()));
        run(tmux() + "kill-server 2>/dev/null");
        if (pane > 0) {
            for (int i = 0; i < 50 && ::kill(pane, 0) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (::kill(pane, 0) == 0) ::kill(pane, SIGKILL);
        }
    }

    void keys(const std::string& k) { run(tmux() + "send-keys -t b " + k); }
    std::string screen() { return run(tmux() + "capture-pane -p -t b"); }
    void see(const std::string& text, double seconds = 60) {
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < end) {
            if (screen().find(text) != std::string::npos) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("the pane never showed " + text + "\n" + screen());
    }

    // Seconds from the paste until the pane shows its last word.
    double paste(const std::string& text) {
        const fs::path file = dir_ / "paste.txt";
        std::ofstream(file, std::ios::binary) << text;
        run(tmux() + "load-buffer -b p " + quote(file.string()));
        const std::string before = screen();
        if (before.find(kEnd) != std::string::npos) throw std::runtime_error("the word is on the screen already");
        const auto t0 = Clock::now();
        run(tmux() + "paste-buffer -d -b p -t b");
        const auto deadline = t0 + std::chrono::minutes(15);
        while (Clock::now() < deadline) {
            if (screen().find(kEnd) != std::string::npos)
                return std::chrono::duration<double>(Clock::now() - t0).count();
            std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(kPollMs));
        }
        throw std::runtime_error("the paste did not end within 15 minutes");
    }

    // The body of the message this program stored in EN.BENCH last (after F2).
    std::string stored_body() {
        see("Seeded topic");
        vesk::database::DbFileOverride use(db());
        std::string body;
        for (const auto& m : vesk::database::DatabaseManager::get_messages_for_area("EN.BENCH"))
            if (m.msg_id != "bench0001") body = m.body;
        vesk::database::DatabaseManager::close_thread_connection();
        return body;
    }

private:
    std::string tmux() const { return "tmux -L " + socket_ + " "; }
    fs::path db() const { return dir_ / "tk-vesk.db"; }

    vesk::testkit::ScratchDir scratch_;
    fs::path dir_;
    std::string socket_;
};

// Seconds to paste `text` into `field` (0 Subject, 1 To, 2 the body) of a fresh composer.
double paste_seconds(int field, const std::string& text) {
    Pane pane;
    if (field == 1) {
        pane.keys("BTab");
        pane.keys("C-u");  // the To field opens with "All"
    } else if (field == 2) {
        pane.keys("Tab");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double s = pane.paste(text);
    if (field == 2) {
        pane.keys("BTab");
        pane.keys("B");  // a subject, so that the message can be sent
        pane.keys("F2");
        if (pane.stored_body() != text) throw std::runtime_error("the stored body differs from the paste");
    }
    return s;
}

void BM_Paste(benchmark::State& state) {
    const int field = static_cast<int>(state.range(0));
    const bool prose = field == 2;
    const std::string big = paste_text(paste_bytes(), prose);
    const std::string small = paste_text(kBaselineBytes, prose);
    const double big_chars = static_cast<double>(vesk::text::to_code_points(big).size());
    const double small_chars = static_cast<double>(vesk::text::to_code_points(small).size());
    double big_s = 0, small_s = 0;
    try {
        for (auto _ : state) {
            small_s = paste_seconds(field, small);
            big_s = paste_seconds(field, big);
            state.SetIterationTime(big_s);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const double per_char = big_s / big_chars * 1e6;
    const double base_per_char = small_s / small_chars * 1e6;
    state.counters["paste_ms"] = big_s * 1000.0;
    state.counters["per_char_us"] = per_char;
    state.counters["baseline_per_char_us"] = base_per_char;
    state.counters["ratio"] = base_per_char > 0 ? per_char / base_per_char : 0;
    state.counters["target_ms"] = kTargetMs;
    state.counters["target_ratio"] = big_s * 1000.0 / kTargetMs;
    state.counters["poll_ms"] = kPollMs;
    state.counters["paste_bytes"] = static_cast<double>(big.size());
}
BENCHMARK(BM_Paste)->ArgName("field")->DenseRange(0, 2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
