// Requests per second answered by the stand-alone hub over loopback, with 1, 8
// and 64 clients at once, against a minimal server in this process that
// answers each request with the same bytes the hub answers it with (the bare
// socket round trip of the same traffic). Requests alternate SYNC_REQ on an
// area of 10,000 messages and GET_DATA of 20 of them.
//
// Rows: (clients, hub event-loop threads). Counters per row: hub_rps,
// base_rps (the bare server, a thread per connection), ratio (hub / base),
// loop_rps and loop_ratio (the bare server on an event loop with as many
// threads as the hub), hub_peak_rss_kb (the hub process's peak resident
// memory after the row), offer_bytes (one SYNC_OFFER on the wire).
// Each hub configuration is a process of its own on the same store.
//
// Environment: ECHO_DESK_BENCH_SECONDS (per phase, default 1.0).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "store/database.h"
#include "store/models.h"
#include "frame_forge/frame_forge.h"
#include "tools/testkit/hub_process.h"
#include "tools/testkit/scratch.h"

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

struct Workload {
    std::vector<Bytes> requests;  // records of each request
    std::vector<Bytes> answers;   // the hub's answer records to each
};

// The store the hubs answer from: one area of kMessages messages.
class Store {
public:
    Store() {
        vesk::database::DbFileOverride use(file());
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
    fs::path file() const { return dir_ / "bench.db"; }
    const std::vector<std::string>& ids() const { return ids_; }

private:
    vesk::testkit::ScratchDir dir_{"echo_desk_bench"};
    std::vector<std::string> ids_;
};

std::unique_ptr<vesk::testkit::HubProcess> start_hub(const Store& store, int threads) {
    vesk::testkit::HubSpec spec;
    spec.options = {"--db", store.file().string(), "--threads", std::to_string(threads)};
    return std::make_unique<vesk::testkit::HubProcess>(spec);
}

// The baseline: reads each request's records and writes back the recorded
// answer to it, one thread per connection. The connections stay open until
// the server goes, which ends and joins their threads.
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
                std::lock_guard lock(mu_);
                connections_.push_back(c);
                servers_.emplace_back([this, c] { serve(c); });
            }
        });
    }
    ~BareServer() {
        ::shutdown(fd_, SHUT_RDWR);
        acceptor_.join();
        ::close(fd_);
        for (int c : connections_) ::shutdown(c, SHUT_RDWR);
        servers_.clear();  // joins
        for (int c : connections_) ::close(c);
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
    }
    const Workload& work_;
    int fd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::mutex mu_;  // connections_ and servers_ while the acceptor runs
    std::vector<int> connections_;
    std::vector<std::jthread> servers_;
};

// The same baseline on an event loop run by `threads` threads, as the hub
// runs its own: the hub's cost over the bare round trip with the same
// structure, apart from the scheduler share that one thread per connection
// wins on a busy machine.
class LoopServer {
public:
    LoopServer(const Workload& w, int threads) : work_(w), acceptor_(loop_) {
        asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
        acceptor_.open(ep.protocol());
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        acceptor_.bind(ep);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(loop_, accept(), asio::detached);
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { loop_.run(); });
    }
    ~LoopServer() {
        loop_.stop();
        for (auto& t : threads_) t.join();
    }
    int port() const { return port_; }

private:
    asio::awaitable<void> accept() {
        for (;;) {
            std::error_code ec;
            asio::ip::tcp::socket s(loop_);
            co_await acceptor_.async_accept(s, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            s.set_option(asio::ip::tcp::no_delay(true), ec);
            asio::co_spawn(loop_, serve(std::move(s)), asio::detached);
        }
    }
    asio::awaitable<void> serve(asio::ip::tcp::socket s) {
        Bytes got;
        for (std::size_t next = 0;; ++next) {
            std::error_code ec;
            got.resize(work_.requests[next % work_.requests.size()].size());
            co_await asio::async_read(s, asio::buffer(got), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            const Bytes& answer = work_.answers[next % work_.answers.size()];
            co_await asio::async_write(s, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
        }
    }
    const Workload& work_;
    asio::io_context loop_;
    asio::ip::tcp::acceptor acceptor_;
    int port_ = 0;
    std::vector<std::thread> threads_;
};

// Requests per second of `clients` connections, each sending the workload's
// requests in turn and reading each whole answer, for `seconds`.
double run_clients(int port, const Workload& w, int clients, double seconds) {
    std::atomic<bool> stop{false};
    std::atomic<long> done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            try {
                vesk::testkit::Client c(port);
                std::size_t next = 0;
                while (!stop.load(std::memory_order_relaxed)) {
                    c.send_raw(w.requests[next % w.requests.size()]);
                    if (!c.read_records()) break;
                    ++next;
                    done.fetch_add(1, std::memory_order_relaxed);
                }
            } catch (const std::exception&) {
                // A connection that failed counts what it completed.
            }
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
    Store store;
    Workload work;
    std::unique_ptr<BareServer> bare;
    std::map<int, std::unique_ptr<vesk::testkit::HubProcess>> hubs;  // by thread count
    std::map<int, std::unique_ptr<LoopServer>> loops;                // by thread count
    Fixture() {
        // SYNC_REQ of the whole area, then GET_DATA of 20 ids from spread-out places.
        work.requests.push_back(records_of(FrameForge::pack(ff::SYNC_REQ, 0x4242, Json{{"area", kArea}}), 1));
        for (int k = 0; k < 4; ++k) {
            Json ids = Json::array();
            for (int i = 0; i < 20; ++i) ids.push_back(store.ids()[(k * 2503 + i * 499) % store.ids().size()]);
            work.requests.push_back(
                records_of(FrameForge::pack(ff::GET_DATA, 0x4242, Json{{"area", kArea}, {"msg_ids", ids}}), 1));
        }
        vesk::testkit::Client c(hub(1).port());
        for (const auto& r : work.requests) {
            c.send_raw(r);
            auto a = c.read_records();
            if (!a) throw std::runtime_error("hub did not answer");
            work.answers.push_back(*a);
        }
        bare = std::make_unique<BareServer>(work);
    }
    LoopServer& loop(int threads) {
        auto& l = loops[threads];
        if (!l) l = std::make_unique<LoopServer>(work, threads);
        return *l;
    }
    vesk::testkit::HubProcess& hub(int threads) {
        auto& h = hubs[threads];
        if (!h) h = start_hub(store, threads);
        return *h;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_HubVsBareServer(benchmark::State& state) {
    auto& f = fixture();
    const int clients = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    auto& hub = f.hub(threads);
    auto& loop = f.loop(threads);
    const double seconds = phase_seconds();
    double hub_rps = 0, base = 0, loop_rps = 0;
    for (auto _ : state) {
        base = run_clients(f.bare->port(), f.work, clients, seconds);
        loop_rps = run_clients(loop.port(), f.work, clients, seconds);
        hub_rps = run_clients(hub.port(), f.work, clients, seconds);
    }
    state.counters["hub_rps"] = hub_rps;
    state.counters["base_rps"] = base;
    state.counters["ratio"] = base > 0 ? hub_rps / base : 0;
    state.counters["loop_rps"] = loop_rps;
    state.counters["loop_ratio"] = loop_rps > 0 ? hub_rps / loop_rps : 0;
    state.counters["hub_peak_rss_kb"] = static_cast<double>(hub.peak_rss_kb());
    state.counters["offer_bytes"] = static_cast<double>(f.work.answers[0].size());
}
BENCHMARK(BM_HubVsBareServer)
    ->ArgNames({"clients", "hub_threads"})
    ->Args({1, 1})
    ->Args({8, 1})
    ->Args({64, 1})
    ->Args({8, 4})
    ->Args({64, 4})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
