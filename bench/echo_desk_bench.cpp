// Requests per second answered by the stand-alone hub over loopback, with 1, 8
// and 64 clients at once, against a minimal server in this process that
// answers each request with the same bytes the hub answers it with (the bare
// socket round trip of the same traffic). Requests alternate SYNC_REQ on an
// area of 10,000 messages and GET_DATA of 20 of them.
//
// Counters per row: hub_rps, base_rps, ratio (hub / base), hub_peak_rss_kb
// (the hub process's peak resident memory after the row).
//
// Environment: ECHO_DESK_BENCH_SECONDS (per phase, default 1.0),
// ECHO_DESK_BENCH_THREADS (the hub's --threads, default 1).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/core/database.h"
#include "app/core/models.h"
#include "frame_forge/frame_forge.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::ordered_json;
using vesk::frame_forge::FrameForge;
namespace ff = vesk::frame_forge;

constexpr int kMessages = 10000;
const char* const kArea = "EN.TALK";

double phase_seconds() {
    const char* v = std::getenv("ECHO_DESK_BENCH_SECONDS");
    return v ? std::atof(v) : 1.0;
}

fs::path hub_exe() {
    if (const char* dir = std::getenv("VESK_BIN_DIR"); dir != nullptr && *dir != '\0') return fs::path(dir) / "echo_desk";
#ifdef ECHO_DESK_EXE
    return ECHO_DESK_EXE;
#else
    return fs::path("echo_desk");
#endif
}

int listen_any(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 256);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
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
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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

bool write_all(int fd, const Bytes& b) {
    std::size_t off = 0;
    while (off < b.size()) {
        ssize_t r = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (r <= 0) return false;
        off += static_cast<std::size_t>(r);
    }
    return true;
}

Bytes records_of(const Bytes& frame, int msg_id) {
    Bytes out;
    for (const auto& f : FrameForge(200).fragment_payload(msg_id, frame)) {
        auto r = FrameForge::length_prefix(f);
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

// Reads one whole answer (records until a frame joins); its raw records.
std::optional<Bytes> read_answer(int fd) {
    FrameForge codec(200);
    Bytes raw;
    for (;;) {
        std::uint8_t len[2];
        if (!read_exact(fd, len, 2)) return std::nullopt;
        Bytes frag((static_cast<std::size_t>(len[0]) << 8) | len[1]);
        if (!read_exact(fd, frag.data(), frag.size())) return std::nullopt;
        raw.insert(raw.end(), len, len + 2);
        raw.insert(raw.end(), frag.begin(), frag.end());
        if (codec.assemble_fragment(ff::ByteView(frag.data(), frag.size()))) return raw;
    }
}

struct Workload {
    std::vector<Bytes> requests;  // records of each request
    std::vector<Bytes> answers;   // the hub's answer records to each
};

class Hub {
public:
    Hub() {
        home_ = fs::temp_directory_path() / ("echo_desk_bench_" + std::to_string(::getpid()));
        fs::remove_all(home_);
        fs::create_directories(home_);
        fill_store();
        start();
    }
    ~Hub() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(home_);
    }
    int port() const { return port_; }
    const std::vector<std::string>& ids() const { return ids_; }
    long peak_rss_kb() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
        }
        return -1;
    }

private:
    void fill_store() {
        const fs::path db = home_ / "bench.db";
        vesk::database::DbFileOverride use(db);
        vesk::database::DatabaseManager::init_db();
        std::mt19937 rng(42);
        for (int i = 0; i < kMessages; ++i) {
            vesk::models::Message m;
            char id[9];
            std::snprintf(id, sizeof id, "%08x", static_cast<unsigned>(rng()));
            m.msg_id = id;
            m.area_name = kArea;
            m.from_user = "Bench";
            m.from_node = "0x1234";
            m.to_user = "All";
            m.to_node = "*";
            m.subject = "Subject " + std::to_string(i);
            m.timestamp = "2026-12-15 10:00";
            m.body = "Message body number " + std::to_string(i) + " with some ordinary text in it.";
            if (vesk::database::DatabaseManager::add_message(m)) ids_.push_back(m.msg_id);
        }
        vesk::database::DatabaseManager::close_thread_connection();
    }
    void start() {
        int probe = listen_any(port_);
        ::close(probe);
        const std::string exe = hub_exe().string();
        const char* threads = std::getenv("ECHO_DESK_BENCH_THREADS");
        std::vector<std::string> args{exe, "--db", (home_ / "bench.db").string(), "--threads", threads ? threads : "1",
                                      "0xa9ea0000", std::to_string(port_)};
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
        if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) {
            throw std::runtime_error("cannot start " + exe);
        }
        posix_spawn_file_actions_destroy(&fa);
        for (int i = 0; i < 1000; ++i) {
            int fd = dial(port_);
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("hub did not listen");
    }

    fs::path home_;
    int port_ = 0;
    pid_t pid_ = -1;
    std::vector<std::string> ids_;
};

// The baseline: reads each request's records and writes back the recorded
// answer to it, one thread per connection.
class BareServer {
public:
    explicit BareServer(const Workload& w) : work_(w) {
        fd_ = listen_any(port_);
        acceptor_ = std::thread([this] {
            for (;;) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                int one = 1;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                std::thread([this, c] { serve(c); }).detach();
            }
        });
    }
    ~BareServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        acceptor_.join();
    }
    int port() const { return port_; }

private:
    void serve(int c) {
        std::size_t next = 0;
        for (;;) {
            const Bytes& req = work_.requests[next % work_.requests.size()];
            Bytes got(req.size());
            if (!read_exact(c, got.data(), got.size())) break;
            if (!write_all(c, work_.answers[next % work_.answers.size()])) break;
            ++next;
        }
        ::close(c);
    }
    const Workload& work_;
    int fd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
};

// Requests per second of `clients` connections, each sending the workload's
// requests in turn and reading each whole answer, for `seconds`.
double run_clients(int port, const Workload& w, int clients, double seconds) {
    std::atomic<bool> stop{false};
    std::atomic<long> done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            int fd = dial(port);
            if (fd < 0) return;
            std::size_t next = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                if (!write_all(fd, w.requests[next % w.requests.size()])) break;
                if (!read_answer(fd)) break;
                ++next;
                done.fetch_add(1, std::memory_order_relaxed);
            }
            ::close(fd);
        });
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    const long n = done.load();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (auto& t : threads) t.join();
    return static_cast<double>(n) / elapsed;
}

struct Fixture {
    Hub hub;
    Workload work;
    std::unique_ptr<BareServer> bare;
    Fixture() {
        // SYNC_REQ of the whole area, then GET_DATA of 20 ids from spread-out places.
        work.requests.push_back(records_of(FrameForge::pack(ff::SYNC_REQ, 0x4242, Json{{"area", kArea}}), 1));
        for (int k = 0; k < 4; ++k) {
            Json ids = Json::array();
            for (int i = 0; i < 20; ++i) ids.push_back(hub.ids()[(k * 2503 + i * 499) % hub.ids().size()]);
            work.requests.push_back(
                records_of(FrameForge::pack(ff::GET_DATA, 0x4242, Json{{"area", kArea}, {"msg_ids", ids}}), 1));
        }
        int fd = dial(hub.port());
        for (const auto& r : work.requests) {
            write_all(fd, r);
            auto a = read_answer(fd);
            if (!a) throw std::runtime_error("hub did not answer");
            work.answers.push_back(*a);
        }
        ::close(fd);
        bare = std::make_unique<BareServer>(work);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_HubVsBareServer(benchmark::State& state) {
    auto& f = fixture();
    const int clients = static_cast<int>(state.range(0));
    const double seconds = phase_seconds();
    double hub = 0, base = 0;
    for (auto _ : state) {
        base = run_clients(f.bare->port(), f.work, clients, seconds);
        hub = run_clients(f.hub.port(), f.work, clients, seconds);
    }
    state.counters["hub_rps"] = hub;
    state.counters["base_rps"] = base;
    state.counters["ratio"] = base > 0 ? hub / base : 0;
    state.counters["hub_peak_rss_kb"] = static_cast<double>(f.hub.peak_rss_kb());
    state.counters["offer_bytes"] = static_cast<double>(f.work.answers[0].size());
}
BENCHMARK(BM_HubVsBareServer)->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
