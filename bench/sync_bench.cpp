// What a mail poll costs to bring a client up to date.
//
// Bytes: a hub holds n messages of one area (n = 1,000 and 10,000), the client
// lacks the k newest of them (k = 0, 10, 100). One poll over loopback TCP (through
// a counting relay of bytes) and one over simulated boards (every fragment any
// carrier hands to the air, resends included) bring it up to date. Counters per row:
//   bytes    everything exchanged in both directions;
//   floor    the bytes of the k messages themselves (their map form as JSON);
//   ratio    bytes / floor (rows with k > 0).
// Rows "WeekWindow": the n messages span the last four weeks and the client asks
// with the default replication window (one week), so the offer lists only the
// messages of that week; plain rows ask without a bound and are offered all n.
// On the air an offer is a single frame of at most 255 fragments: an offer of
// 10,000 ids does not fit, so n = 10,000 goes on the air only with the window.
// Time: a full TCP poll of 10,000 messages into an empty store, against verifying
// the 10,000 signatures alone in the same run. Counters: sync_s, verify_s and
// ratio (sync_s / verify_s; the target is at most 1.5).
//
// The hub is the hub request server in this process with a store of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <benchmark/benchmark.h>

#include "air_carrier/air_carrier.h"
#include "tools/testkit/mesh.h"
#include "tools/testkit/scratch.h"
#include "store/crypto_utils.h"
#include "core/settings_rules.h"
#include "store/database.h"
#include "echo_desk/air_radio.h"
#include "echo_desk/echo_desk.h"
#include "nexus_caller/air_board.h"
#include "nexus_caller/sync.h"
#include "platform/bus/bus.h"
#include "platform/bus/topics.h"
#include "platform/text/hex.h"
#include "air_carrier/tests/test_peer.h"
#include "nexus_caller/tests/test_peer.h"

namespace {

namespace fs = std::filesystem;
namespace nc = vesk::nexus_caller;
namespace ff = vesk::frame_forge;
using vesk::database::DatabaseManager;
using vesk::models::Message;

constexpr const char* kArea = "EN.TALK";
constexpr const char* kHubId = "0x77";
constexpr const char* kClientId = "0xc1";

// The base directory of the run (TK_VESK_HOME names it), removed when the program ends.
const fs::path& work_dir() {
    static const vesk::testkit::ScratchHome home("sync_bench");
    return home.path();
}

// n signed messages with ids spread like random ones, oldest first. Plain: stamped
// over the first days of a month. Windowed: spread evenly over the last four weeks
// up to now, so that a replication window of one week holds about a quarter.
const std::vector<Message>& messages(int n, bool windowed = false) {
    static std::map<std::pair<int, bool>, std::vector<Message>> cache;
    auto& out = cache[{n, windowed}];
    if (!out.empty()) return out;
    std::array<std::uint8_t, 32> seed{}, enc{};
    seed.fill(5);
    enc.fill(6);
    vesk::crypto::SigningKey signer(seed);
    vesk::crypto::EncryptionKey encryption(enc);
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < n; ++i) {
        const auto digest = vesk::crypto::sha256("message " + std::to_string(i));
        Message m;
        m.msg_id = vesk::text::to_hex(std::span(digest.data(), 4));
        m.area_name = kArea;
        m.from_user = "Author";
        m.from_node = "0xe1";
        m.to_user = "All";
        m.to_node = "*";
        m.subject = "Subject of message " + std::to_string(i);
        char ts[32];
        if (windowed) {
            const auto age = std::chrono::minutes(28 * 24 * 60) * (n - 1 - i) / n;
            const std::time_t t = std::chrono::system_clock::to_time_t(now - age);
            std::tm local{};
            ::localtime_r(&t, &local);
            std::strftime(ts, sizeof ts, "%Y-%m-%d %H:%M", &local);
        } else {
            std::snprintf(ts, sizeof ts, "2026-12-%02d %02d:%02d", 1 + i / 1440 % 28, i / 60 % 24, i % 60);
        }
        m.timestamp = ts;
        m.body = "A message of ordinary length, number " + std::to_string(i) +
                 ", with a line or two of text as people write them in an echo area.";
        vesk::crypto::sign_message(m, signer, encryption);
        out.push_back(std::move(m));
    }
    return out;
}

void copy_store(const fs::path& from, const fs::path& to) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(to.string() + suffix);
    fs::copy_file(from, to);
    if (fs::exists(from.string() + "-wal")) fs::copy_file(from.string() + "-wal", to.string() + "-wal");
}

// A store of the first `count` of n messages, made once and copied for each use.
fs::path store_template(int n, int count, bool windowed = false) {
    static std::map<std::tuple<int, int, bool>, fs::path> made;
    auto key = std::make_tuple(n, count, windowed);
    if (auto it = made.find(key); it != made.end()) return it->second;
    const fs::path file =
        work_dir() / ("tpl_" + std::to_string(n) + "_" + std::to_string(count) + (windowed ? "_w" : "") + ".db");
    std::thread([&] {
        vesk::database::DbFileOverride o(file);
        DatabaseManager::init_db();
        DatabaseManager::add_echo_area(kArea, "English");
        const auto& ms = messages(n, windowed);
        DatabaseManager::add_messages(std::vector<Message>(ms.begin(), ms.begin() + count));
        DatabaseManager::close_thread_connection();
    }).join();
    made[key] = file;
    return file;
}

std::size_t floor_bytes(int n, int k, bool windowed = false) {
    std::size_t total = 0;
    const auto& ms = messages(n, windowed);
    for (int i = n - k; i < n; ++i) total += ms[static_cast<std::size_t>(i)].to_dict().dump().size();
    return total;
}

// The hub request server on loopback with its own store.
class LocalHub {
public:
    explicit LocalHub(const fs::path& store) {
        vesk::echo_desk::EchoDeskOptions o;
        o.host = "127.0.0.1";
        o.port = 0;
        o.db_file = store;
        desk_ = std::make_unique<vesk::echo_desk::EchoDesk>(kHubId, o);
        asio::co_spawn(loop_, desk_->serve_forever(), [](std::exception_ptr) {});
        thread_ = std::thread([this] { loop_.run(); });
        while (port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ~LocalHub() {
        loop_.stop();
        thread_.join();
        desk_->shutdown();
    }
    int port() {
        std::promise<int> p;
        asio::post(loop_, [&] { p.set_value(desk_->bound_port()); });
        return p.get_future().get();
    }

private:
    asio::io_context loop_;
    std::unique_ptr<vesk::echo_desk::EchoDesk> desk_;
    std::thread thread_;
};

// A loopback relay of bytes to `port` that counts what passes both ways.
class CountingRelay {
public:
    explicit CountingRelay(int port) : target_(port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 64);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~CountingRelay() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        for (auto& t : pumps_) t.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    std::uint64_t bytes() const { return bytes_.load(); }

private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            int h = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<std::uint16_t>(target_));
            if (::connect(h, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(c);
                ::close(h);
                continue;
            }
            pumps_.emplace_back([this, c, h] { pump(c, h); });
        }
    }
    void pump(int a, int b) {
        std::vector<std::uint8_t> buf(1 << 16);
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        for (;;) {
            if (::poll(p, 2, 1000) < 0) break;
            bool closed = false;
            for (int i = 0; i < 2 && !closed; ++i) {
                if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                ssize_t r = ::recv(p[i].fd, buf.data(), buf.size(), 0);
                if (r <= 0) {
                    closed = true;
                    break;
                }
                bytes_ += static_cast<std::uint64_t>(r);
                ssize_t off = 0;
                while (off < r) {
                    ssize_t w = ::send(p[1 - i].fd, buf.data() + off, static_cast<std::size_t>(r - off), MSG_NOSIGNAL);
                    if (w <= 0) {
                        closed = true;
                        break;
                    }
                    off += w;
                }
            }
            if (closed || stop_) break;
        }
        ::close(a);
        ::close(b);
    }

    int target_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> bytes_{0};
    std::thread thread_;
    std::vector<std::thread> pumps_;
};

// Every fragment the carriers of this process hand to the air.
class AirBytes {
public:
    AirBytes() {
        id_ =
            vesk::bus::Bus::global().subscribe(vesk::bus::topics::kFrameOutgoing, [this](const vesk::bus::Kwargs& kw) {
                if (const auto* f = kw.get_if<vesk::bus::Bytes>("frag")) bytes_ += f->size();
            });
    }
    ~AirBytes() { vesk::bus::Bus::global().unsubscribe(vesk::bus::topics::kFrameOutgoing, id_); }
    std::uint64_t bytes() const { return bytes_.load(); }

private:
    vesk::bus::ListenerId id_ = 0;
    std::atomic<std::uint64_t> bytes_{0};
};

// The client's store holds all n messages of the area.
bool up_to_date(int n) { return DatabaseManager::get_messages_for_area(kArea).size() == static_cast<std::size_t>(n); }

void report(benchmark::State& state, double bytes, double floor, int pulled, int k, int n) {
    state.counters["bytes"] = bytes;
    state.counters["floor"] = floor;
    state.counters["pulled"] = pulled;
    if (k > 0) state.counters["ratio"] = bytes / floor;
    // 0 when the poll did not bring the client up to date.
    state.counters["complete"] = pulled == k && up_to_date(n) ? 1 : 0;
}

// One TCP poll; `windowed`: the messages span four weeks and the client asks with
// the default replication window of one week, as a configured node does.
void sync_bytes_tcp(benchmark::State& state, bool windowed) {
    const int n = static_cast<int>(state.range(0));
    const int k = static_cast<int>(state.range(1));
    const fs::path hub_store = work_dir() / "hub_tcp.db";
    const fs::path client_store = work_dir() / "client_tcp.db";
    copy_store(store_template(n, n, windowed), hub_store);
    for (auto _ : state) {
        state.PauseTiming();
        copy_store(store_template(n, n - k, windowed), client_store);
        vesk::database::set_db_file(client_store);
        nc::NexusCallerTestPeer::clear_recent_pushes();
        nc::clear_dead_tcp_addrs();
        LocalHub hub(hub_store);
        CountingRelay relay(hub.port());
        state.ResumeTiming();
        nc::RequestContext c;
        c.node_id = kClientId;
        c.targets = std::vector<nc::TcpTarget>{{"127.0.0.1", relay.port()}};
        nc::SyncArgs o;
        if (windowed)
            o.since_ts = vesk::config::since_ts_for_period(vesk::config::settings::REPLICATION_PERIOD.fallback);
        const auto result = nc::sync_all_subscriptions(c, o);
        state.PauseTiming();
        report(state, static_cast<double>(relay.bytes()), static_cast<double>(floor_bytes(n, k, windowed)),
               result.at("pulled").get<int>(), k, n);
        state.ResumeTiming();
    }
}

void BM_SyncBytesTcp(benchmark::State& state) { sync_bytes_tcp(state, false); }
void BM_SyncBytesTcpWeekWindow(benchmark::State& state) { sync_bytes_tcp(state, true); }

void sync_bytes_air(benchmark::State& state, bool windowed) {
    const int n = static_cast<int>(state.range(0));
    const int k = static_cast<int>(state.range(1));
    vesk::air_carrier::AirCarrierTestPeer::reset_process_state();
    vesk::air_carrier::Timing t;
    t.round_settle_timeout = 1.5;
    t.round_quiet_exit = 0.3;
    t.round_wait_step = 0.02;
    nc::Timing nt;
    nt.presence_poll_interval = 0.02;
    nt.probe_broadcast_timeout = 20.0;
    nt.area_sync_retry_backoff = 0.05;
    // A row that cannot finish (an answer that does not fit the air) ends within minutes.
    nt.addressed_wait_safety_cap = 30.0;
    const fs::path hub_store = work_dir() / "hub_air.db";
    const fs::path client_store = work_dir() / "client_air.db";
    copy_store(store_template(n, n, windowed), hub_store);
    for (auto _ : state) {
        state.PauseTiming();
        copy_store(store_template(n, n - k, windowed), client_store);
        vesk::database::set_db_file(client_store);
        nc::NexusCallerTestPeer::clear_recent_pushes();
        vesk::meshsim::AirOptions air;
        air.ack_timeout = std::chrono::milliseconds(40);
        vesk::test::Mesh mesh(air, 2);
        vesk::echo_desk::EchoDeskOptions opts;
        opts.db_file = hub_store;
        vesk::echo_desk::EchoDesk desk(ff::canonical_node_id(mesh.node(1).num()), opts);
        vesk::echo_desk::start_radio_on(desk, mesh.node(1).client, 200, t);
        const std::string hub_id = ff::canonical_node_id(mesh.node(1).num());
        AirBytes counted;
        state.ResumeTiming();
        nc::RequestContext c;
        c.node_id = ff::canonical_node_id(mesh.node(0).num());
        c.interface = nc::air_board(mesh.node(0).client, t);
        c.timing = nt;
        c.is_node_present = [hub_id](const std::string& id) { return id == hub_id; };
        nc::SyncArgs o;
        if (windowed)
            o.since_ts = vesk::config::since_ts_for_period(vesk::config::settings::REPLICATION_PERIOD.fallback);
        const auto result = nc::sync_all_subscriptions(c, o);
        state.PauseTiming();
        report(state, static_cast<double>(counted.bytes()), static_cast<double>(floor_bytes(n, k, windowed)),
               result.at("pulled").get<int>(), k, n);
        desk.stop_radio();
        state.ResumeTiming();
    }
}

void BM_SyncBytesAir(benchmark::State& state) { sync_bytes_air(state, false); }
void BM_SyncBytesAirWeekWindow(benchmark::State& state) { sync_bytes_air(state, true); }

void BM_FullTcpSyncAgainstVerify(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const fs::path hub_store = work_dir() / "hub_full.db";
    copy_store(store_template(n, n), hub_store);
    const auto& ms = messages(n);
    double sync_total = 0, verify_total = 0;
    int round = 0;
    int pulled_min = n;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path client_store = work_dir() / ("client_full_" + std::to_string(round++) + ".db");
        copy_store(store_template(n, 0), client_store);
        vesk::database::set_db_file(client_store);
        nc::NexusCallerTestPeer::clear_recent_pushes();
        nc::clear_dead_tcp_addrs();
        LocalHub hub(hub_store);
        state.ResumeTiming();

        const auto v0 = std::chrono::steady_clock::now();
        int verified = 0;
        for (const auto& m : ms) verified += vesk::crypto::verify_message(m) ? 1 : 0;
        const auto v1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(verified);

        nc::RequestContext c;
        c.node_id = kClientId;
        c.targets = std::vector<nc::TcpTarget>{{"127.0.0.1", hub.port()}};
        const auto s0 = std::chrono::steady_clock::now();
        const auto result = nc::sync_all_subscriptions(c);
        const auto s1 = std::chrono::steady_clock::now();

        verify_total += std::chrono::duration<double>(v1 - v0).count();
        sync_total += std::chrono::duration<double>(s1 - s0).count();
        pulled_min = std::min(pulled_min, result.at("pulled").get<int>());
    }
    const double iters = static_cast<double>(state.iterations());
    state.counters["sync_s"] = sync_total / iters;
    state.counters["verify_s"] = verify_total / iters;
    state.counters["ratio"] = sync_total / verify_total;
    state.counters["complete"] = pulled_min == n ? 1 : 0;
}

BENCHMARK(BM_SyncBytesTcp)->ArgsProduct({{1000, 10000}, {0, 10, 100}})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncBytesTcpWeekWindow)
    ->ArgsProduct({{1000, 10000}, {0, 10, 100}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// 1,000 ids fit one air frame; 10,000 (about 60 kB compressed, some 300 fragments)
// do not, so n = 10,000 goes on the air only with the replication window.
BENCHMARK(BM_SyncBytesAir)->ArgsProduct({{1000}, {0, 10, 100}})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncBytesAirWeekWindow)
    ->ArgsProduct({{1000, 10000}, {0, 10, 100}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullTcpSyncAgainstVerify)->Arg(10000)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
