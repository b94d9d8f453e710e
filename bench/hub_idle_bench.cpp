// The resident memory of an idle stand-alone hub holding 100,000 messages in
// ten areas, against the 60 MB the hub is meant to stay under.
//
// The store is filled once, the hub is started on it, asked once for its area
// list and once for an offer of every area (so that whatever it keeps after
// serving is counted), then left idle for a moment before its VmRSS is read.
//
// Counters: rss_kb (VmRSS after the idle pause), peak_kb (VmHWM), target_kb
// (61,440), ratio (rss / target; under 1.0 meets the target), messages.
//
// Environment: HUB_IDLE_BENCH_MESSAGES (default 100000).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/database.h"
#include "app/core/models.h"
#include "frame_forge/frame_forge.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using vesk::frame_forge::FrameForge;
namespace ff = vesk::frame_forge;

constexpr int kAreas = 10;
constexpr long kTargetKb = 60L * 1024;

int message_count() {
    const char* v = std::getenv("HUB_IDLE_BENCH_MESSAGES");
    return v ? std::atoi(v) : 100000;
}

fs::path hub_exe() {
    if (const char* dir = std::getenv("VESK_BIN_DIR"); dir != nullptr && *dir != '\0') return fs::path(dir) / "echo_desk";
#ifdef ECHO_DESK_EXE
    return ECHO_DESK_EXE;
#else
    return fs::path("echo_desk");
#endif
}

std::string area_name(int i) { return "EN.IDLE." + std::to_string(i); }

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

int dial(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd, p + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// One request on its own connection; true when a whole answer came back.
bool exchange(int port, int type, const nlohmann::ordered_json& payload, int msg_id) {
    int fd = dial(port);
    if (fd < 0) return false;
    FrameForge codec(200);
    const Bytes frame = FrameForge::pack(type, 0x4242, payload);
    Bytes out;
    for (const auto& f : codec.fragment_payload(msg_id, frame)) {
        auto r = FrameForge::length_prefix(f);
        out.insert(out.end(), r.begin(), r.end());
    }
    bool ok = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
    while (ok) {
        std::uint8_t len[2];
        if (!read_exact(fd, len, 2)) {
            ok = false;
            break;
        }
        Bytes frag((static_cast<std::size_t>(len[0]) << 8) | len[1]);
        if (!read_exact(fd, frag.data(), frag.size())) {
            ok = false;
            break;
        }
        if (codec.assemble_fragment(ff::ByteView(frag.data(), frag.size()))) break;
    }
    ::close(fd);
    return ok;
}

long status_kb(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::char_traits<char>::length(key));
    }
    return -1;
}

class IdleHub {
public:
    explicit IdleHub(int messages) : messages_(messages) {
        home_ = fs::temp_directory_path() / ("hub_idle_bench_" + std::to_string(::getpid()));
        fs::remove_all(home_);
        fs::create_directories(home_);
        fill_store();
        start();
    }
    ~IdleHub() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(home_);
    }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    void fill_store() {
        vesk::database::DbFileOverride use(home_ / "hub.db");
        vesk::database::DatabaseManager::init_db();
        for (int a = 0; a < kAreas; ++a) {
            vesk::database::DatabaseManager::add_echo_area(area_name(a), "Idle area " + std::to_string(a));
        }
        for (int i = 0; i < messages_; ++i) {
            vesk::models::Message m;
            char id[24];
            std::snprintf(id, sizeof id, "%08x%08x", static_cast<unsigned>(i) * 2654435761U, static_cast<unsigned>(i));
            m.msg_id = id;
            m.area_name = area_name(i % kAreas);
            m.from_user = "Bench";
            m.from_node = "0x1234";
            m.to_user = "All";
            m.to_node = "*";
            m.subject = "Subject " + std::to_string(i);
            char ts[32];
            std::snprintf(ts, sizeof ts, "2026-%02d-%02d %02d:%02d", 1 + (i / 40000) % 12, 1 + (i / 1440) % 28,
                          (i / 60) % 24, i % 60);
            m.timestamp = ts;
            m.body = "Message body number " + std::to_string(i) + " with some ordinary text in it.";
            vesk::database::DatabaseManager::add_message(m);
        }
        vesk::database::DatabaseManager::close_thread_connection();
    }
    void start() {
        port_ = free_port();
        const std::string exe = hub_exe().string();
        std::vector<std::string> args{exe, "--db", (home_ / "hub.db").string(), "0xa9ea0000", std::to_string(port_)};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env{"TK_VESK_HOME=" + home_.string()};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) throw std::runtime_error("cannot start " + exe);
        for (int i = 0; i < 3000; ++i) {
            int fd = dial(port_);
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("hub did not listen");
    }

    int messages_;
    fs::path home_;
    int port_ = 0;
    pid_t pid_ = -1;
};

void BM_IdleHubMemory(benchmark::State& state) {
    const int messages = message_count();
    IdleHub hub(messages);
    int msg_id = 1;
    bool served = exchange(hub.port(), ff::REQ_AREA_LIST, nlohmann::ordered_json::object(), msg_id++);
    for (int a = 0; a < kAreas; ++a) {
        nlohmann::ordered_json req{{"area", area_name(a)}, {"since_id", ""}};
        served = exchange(hub.port(), ff::SYNC_REQ, req, msg_id++) && served;
    }
    if (!served) {
        state.SkipWithError("the hub did not answer");
        return;
    }
    long rss = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        rss = status_kb(hub.pid(), "VmRSS:");
    }
    state.counters["rss_kb"] = static_cast<double>(rss);
    state.counters["peak_kb"] = static_cast<double>(status_kb(hub.pid(), "VmHWM:"));
    state.counters["target_kb"] = static_cast<double>(kTargetKb);
    state.counters["ratio"] = static_cast<double>(rss) / static_cast<double>(kTargetKb);
    state.counters["messages"] = messages;
}
BENCHMARK(BM_IdleHubMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
