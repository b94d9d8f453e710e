// The network service's default runner driving the real subscription sync: the internet pass
// against a real hub request server on loopback TCP, and the mail poll over simulated boards.
#include "app/shell/sync_bridge.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "air_carrier/air_carrier.h"
#include "store/crypto_utils.h"
#include "store/database.h"
#include "core/config.h"
#include "core/settings_rules.h"
#include "app/device/device_manager.h"
#include "app/shell/network_service.h"
#include "app/shell/tests/shell_fixture.h"
#include "echo_desk/air_radio.h"
#include "echo_desk/echo_desk.h"
#include "frame_forge/constants.h"
#include "frame_forge/deployment.h"
#include "nexus_caller/nexus_caller.h"
#include "nexus_caller/sync.h"
#include "tools/meshsim/sim.h"
#include "tools/testkit/hub_process.h"
#include "tools/testkit/mesh.h"
#include "air_carrier/tests/test_peer.h"
#include "nexus_caller/tests/test_peer.h"

namespace vesk::shell {
namespace {

using namespace std::chrono_literals;
using database::DatabaseManager;
using database::DbFileOverride;
using testing::eventually;
using testing::TempHome;

// ---- the replication window of one area ------------------------------------------------------

struct PeriodCase {
    const char* name;
    std::optional<std::string> own;
    ordered_json cfg;
    bool radio_only;
    std::string want;
};

void PrintTo(const PeriodCase& c, std::ostream* os) { *os << c.name; }

class AreaPeriod : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(AreaPeriod, OwnThenGlobalCappedOnRadioOnlyNodes) {
    const auto& c = GetParam();
    EXPECT_EQ(area_replication_period(c.own, c.cfg, c.radio_only), c.want);
    const auto now = std::chrono::system_clock::now();
    EXPECT_EQ(area_since_ts(c.own, c.cfg, c.radio_only, now), config::since_ts_for_period(c.want, now));
}

INSTANTIATE_TEST_SUITE_P(
    Table, AreaPeriod,
    ::testing::Values(PeriodCase{"default_week", std::nullopt, ordered_json::object(), false, "week"},
                      PeriodCase{"global_month", std::nullopt, {{"replication_period", "month"}}, false, "month"},
                      PeriodCase{"own_beats_global", "year", {{"replication_period", "day"}}, false, "year"},
                      PeriodCase{"empty_own_is_none", "", {{"replication_period", "all"}}, false, "all"},
                      PeriodCase{"radio_caps_own", "year", ordered_json::object(), true, "week"},
                      PeriodCase{"radio_caps_global_all", std::nullopt, {{"replication_period", "all"}}, true, "week"},
                      PeriodCase{"radio_keeps_day", "day", ordered_json::object(), true, "day"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- shared pieces ---------------------------------------------------------------------------

// Callbacks run on the poll thread itself; nothing here needs a UI thread.
class InlineHost final : public NetworkHost {
public:
    std::shared_ptr<device::DeviceManager> current_device() const override {
        std::lock_guard lock(mu_);
        return device_;
    }
    bool post_to_ui(std::function<void()> fn) override {
        fn();
        return true;
    }
    void set(std::shared_ptr<device::DeviceManager> d) {
        std::lock_guard lock(mu_);
        device_ = std::move(d);
    }
    std::vector<std::pair<std::string, int>> near_scout_peers() const override {
        std::lock_guard lock(mu_);
        return lan_peers_;
    }
    void set_lan_peers(std::vector<std::pair<std::string, int>> peers) {
        std::lock_guard lock(mu_);
        lan_peers_ = std::move(peers);
    }

private:
    mutable std::mutex mu_;
    std::shared_ptr<device::DeviceManager> device_;
    std::vector<std::pair<std::string, int>> lan_peers_;
};

models::Message signed_message(const std::string& id, const std::string& area, const std::string& from_node,
                               std::uint8_t key_byte) {
    models::Message m;
    m.msg_id = id;
    m.area_name = area;
    m.from_user = "Tester " + id;
    m.from_node = from_node;
    m.to_user = "All";
    m.to_node = "*";
    m.subject = "Subject " + id;
    // Inside every replication window: a message of now.
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M", &local);
    m.timestamp = stamp;
    m.body = "Body of " + id;
    std::array<std::uint8_t, 32> seed{};
    seed.fill(key_byte);
    std::array<std::uint8_t, 32> enc{};
    enc.fill(static_cast<std::uint8_t>(key_byte + 1));
    crypto::sign_message(m, crypto::SigningKey(seed), crypto::EncryptionKey(enc));
    return m;
}

bool store_has(const std::filesystem::path& file, const std::string& msg_id) {
    DbFileOverride use(file);
    return DatabaseManager::get_message(msg_id).has_value();
}

void seed_store(const std::filesystem::path& file, const std::vector<models::Message>& messages) {
    DbFileOverride use(file);
    DatabaseManager::init_db();
    DatabaseManager::add_echo_area("EN.TALK", "Talk");
    for (const auto& m : messages) ASSERT_TRUE(DatabaseManager::add_message(m));
}

std::optional<ordered_json> peer_record(device::DeviceManager& dev, const ordered_json& addr) {
    for (const auto& p : dev.get_internet_peers_snapshot()) {
        if (p.value("addr", ordered_json()) == addr) return p;
    }
    return std::nullopt;
}

// A hub request server with a store of its own, its TCP side on a loop thread of its own.
class LoopbackHub {
public:
    explicit LoopbackHub(std::filesystem::path store) {
        echo_desk::EchoDeskOptions o;
        o.host = "127.0.0.1";
        o.port = 0;
        o.db_file = std::move(store);
        desk = std::make_shared<echo_desk::EchoDesk>("0xa9ea0001", o);
        asio::co_spawn(io, desk->serve_forever(), asio::detached);
        thread = std::thread([this] { io.run(); });
        EXPECT_TRUE(eventually([&] { return port() > 0; }));
    }
    ~LoopbackHub() {
        asio::post(io, [d = desk] { d->shutdown(); });
        io.stop();
        thread.join();
    }
    int port() {
        std::promise<int> p;
        auto f = p.get_future();
        asio::post(io, [&] { p.set_value(desk->bound_port()); });
        return f.get();
    }
    asio::io_context io;
    std::shared_ptr<echo_desk::EchoDesk> desk;
    std::thread thread;
};

class SyncBridge : public ::testing::Test {
protected:
    void SetUp() override {
        // No walk of the public swarm from a test.
        home.write_config({{"internet_direct_dht_enabled", false}, {"stun_servers", ordered_json::array()}});
        nexus_caller::clear_dead_tcp_addrs();
        nexus_caller::NexusCallerTestPeer::clear_recent_pushes();
        // Areas that get no answer are retried after a short pause, not the real 3 s.
        timing.area_sync_retry_backoff = 0.01;
        database::set_db_file(home.path() / "tk-vesk.db");
        DatabaseManager::init_db();
    }
    void TearDown() override {
        nexus_caller::set_peer_info_sink(nullptr);
        database::set_db_file({});
    }
    std::shared_ptr<device::DeviceManager> demo_device() {
        device::DeviceOptions o;
        o.internet_probe = [] { return false; };
        return std::make_shared<device::DeviceManager>(
            ordered_json{{"mock_mode", true}, {"mock_role", "CLIENT"}, {"device", "0xc11e0001"}}, o);
    }
    // One internet pass on a service of its own: the number pulled, or nothing when the pass
    // did not end within `within`.
    std::optional<int> internet_pass(std::chrono::seconds within) {
        NetworkServiceOptions so;
        so.publish_status = false;
        so.request_timing = timing;
        NetworkService net(host, so);
        std::promise<int> pulled;
        auto got = pulled.get_future();
        if (!net.submit(InternetSync{.on_reload = nullptr, .on_pulled = [&](int n) { pulled.set_value(n); }}))
            return {};
        const bool ended = got.wait_for(within) == std::future_status::ready;
        std::optional<int> result;
        if (ended) result = got.get();
        net.request_stop(5.0);
        return result;
    }
    // The waits of the hub request clients of every intent the test runs.
    nexus_caller::Timing timing;
    TempHome home;
    InlineHost host;
};

// ---- the internet pass ---------------------------------------------------------------------

// Without a device a request still runs under the caller's cancel event and timing.
TEST(RequestContextOf, NoDeviceKeepsTheCancelEventAndTheTiming) {
    const auto cancel = std::make_shared<CancelEvent>();
    nexus_caller::Timing timing;
    timing.sync_request_timeout = 1.25;
    for (const auto& context : {request_context(nullptr, cancel, timing), device_context(nullptr, cancel, timing)}) {
        EXPECT_EQ(context.cancel_event, cancel);
        EXPECT_EQ(context.timing.sync_request_timeout, 1.25);
    }
}

TEST_F(SyncBridge, InternetPassPullsAndPushesWithEveryLivePeerAndCountsTheDeadOnes) {
    const auto hub_store = home.path() / "hub.db";
    const auto theirs = signed_message("a0000001", "EN.TALK", "0xa9ea0001", 7);
    const auto ours = signed_message("b0000001", "EN.TALK", "0xc11e0001", 9);
    seed_store(hub_store, {theirs});
    DatabaseManager::add_echo_area("EN.TALK", "Talk");
    ASSERT_TRUE(DatabaseManager::add_message(ours));

    LoopbackHub hub(hub_store);
    auto dev = demo_device();
    host.set(dev);
    const auto live = ordered_json::array({"127.0.0.1", hub.port()});
    const auto dead = ordered_json::array({"127.0.0.1", testkit::free_tcp_port()});
    dev->register_internet_peer(live, "lan");
    dev->register_internet_peer(dead, "lan");

    const auto pulled = internet_pass(120s);
    ASSERT_TRUE(pulled.has_value());
    EXPECT_EQ(*pulled, 1);

    EXPECT_TRUE(DatabaseManager::get_message("a0000001").has_value());
    EXPECT_TRUE(store_has(hub_store, "b0000001"));
    const auto live_rec = peer_record(*dev, live);
    ASSERT_TRUE(live_rec);
    EXPECT_EQ((*live_rec)["status"], "confirmed");
    const auto dead_rec = peer_record(*dev, dead);
    ASSERT_TRUE(dead_rec);
    EXPECT_EQ((*dead_rec)["fail_count"], 1);
}

TEST_F(SyncBridge, APeerThatFailedTooOftenIsNotTriedAgain) {
    auto dev = demo_device();
    host.set(dev);
    const auto dead = ordered_json::array({"127.0.0.1", testkit::free_tcp_port()});
    dev->register_internet_peer(dead, "lan");
    for (int i = 0; i < dev->internet_peer_max_failures(); ++i) dev->report_internet_peer_result(dead, false);
    ASSERT_FALSE(dev->should_sync_internet_peer(dead));

    const auto pulled = internet_pass(60s);
    ASSERT_TRUE(pulled.has_value());
    EXPECT_EQ(*pulled, 0);
    EXPECT_EQ((*peer_record(*dev, dead))["fail_count"], dev->internet_peer_max_failures());
}

TEST_F(SyncBridge, OnePassTriesABoundedNumberOfPeersTheFreshestFirst) {
    auto dev = demo_device();
    host.set(dev);
    std::vector<ordered_json> peers;
    std::set<int> ports;  // a free port can be handed out twice: two peers must never be one
    while (peers.size() < MAX_INTERNET_PEERS_PER_PASS + 4) {
        const int port = testkit::free_tcp_port();
        if (!ports.insert(port).second) continue;
        peers.push_back(ordered_json::array({"127.0.0.1", port}));
        dev->register_internet_peer(peers.back(), "lan");
    }
    ASSERT_TRUE(internet_pass(120s).has_value());
    std::size_t tried = 0;
    for (const auto& p : peers) tried += (*peer_record(*dev, p))["fail_count"].get<int>() == 1 ? 1 : 0;
    EXPECT_EQ(tried, MAX_INTERNET_PEERS_PER_PASS);
}

TEST_F(SyncBridge, ConfirmedPeersAreTheFirstTargets) {
    auto now = std::make_shared<clock::ManualClock>(1000.0, 1.8e9);
    device::DeviceOptions o;
    o.internet_probe = [] { return false; };
    o.clock = now;
    device::DeviceManager dev_(ordered_json{{"mock_mode", true}}, o);
    auto* dev = &dev_;
    const auto a = ordered_json::array({"192.168.1.10", 9999});
    const auto b = ordered_json::array({"192.168.1.11", 9999});
    dev->register_internet_peer(a, "lan");
    now->set_wall(1.8e9 + 10);
    // The fresher peer is b; a, the confirmed one, still comes first.
    dev->register_internet_peer(b, "lan");
    dev->report_internet_peer_result(a, true);
    const auto targets = internet_targets(dev->registry());
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0], (nexus_caller::TcpTarget{"192.168.1.10", 9999}));
}

// A listener that never accepts, its queue full: a further connection hangs as it does to an
// address whose packets are dropped (a hub gone offline whose announcement stays in the DHT).
class FullListener {
public:
    FullListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        for (int i = 0; i < 2; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers_.push_back(c);
        }
    }
    ~FullListener() {
        for (int c : fillers_) ::close(c);
        ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

TEST_F(SyncBridge, APeerThatNeverAcceptsIsGivenUpAfterTheConnectProbeAndLeftOutOfThePoll) {
    DatabaseManager::add_echo_area("EN.TALK", "Talk");
    FullListener silent;
    auto dev = demo_device();
    host.set(dev);
    const auto addr = ordered_json::array({"127.0.0.1", silent.port()});
    dev->register_internet_peer(addr, "dht");
    NetworkServiceOptions so;
    so.publish_status = false;
    so.request_timing = timing;
    NetworkService net(host, so);
    IntentContext ctx{net, host, std::make_shared<CancelEvent>(), timing};
    InternetPassOptions po;
    po.connect_probe = 0.5;
    // Without the probe every request of the pass would wait its full time-out on the peer.
    auto pass = std::async(std::launch::async, [&] { return run_internet_pass(ctx, dev, po); });
    ASSERT_EQ(pass.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(pass.get(), 0);
    const auto rec = peer_record(*dev, addr);
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)["fail_count"], 1);
    EXPECT_TRUE(internet_targets(dev->registry()).empty());
    net.request_stop(5.0);
}

// A cancelled poll leaves its event set; the intents after it must still run.
TEST_F(SyncBridge, ACancelledPollDoesNotCancelTheNextIntent) {
    const auto hub_store = home.path() / "hub.db";
    seed_store(hub_store, {signed_message("a0000002", "EN.TALK", "0xa9ea0001", 7)});
    DatabaseManager::add_echo_area("EN.TALK", "Talk");
    LoopbackHub hub(hub_store);
    auto dev = demo_device();
    host.set(dev);
    dev->register_internet_peer(ordered_json::array({"127.0.0.1", hub.port()}), "lan");

    NetworkServiceOptions so;
    so.publish_status = false;
    so.request_timing = timing;
    NetworkService net(host, so);
    std::promise<bool> first;
    auto first_done = first.get_future();
    ASSERT_TRUE(
        net.submit(MailPoll{.on_progress = [&](int, int, const std::string&, int, int) { net.cancel_mail_poll(); },
                            .on_completed = [&](const ordered_json&, bool c) { first.set_value(c); }}));
    ASSERT_EQ(first_done.wait_for(120s), std::future_status::ready);
    std::promise<int> second;
    auto second_done = second.get_future();
    ASSERT_TRUE(net.submit(InternetSync{.on_reload = nullptr, .on_pulled = [&](int n) { second.set_value(n); }}));
    ASSERT_EQ(second_done.wait_for(120s), std::future_status::ready);
    // Whatever the cancelled poll got, the message is in after the internet pass.
    EXPECT_TRUE(DatabaseManager::get_message("a0000002").has_value());
    net.request_stop(5.0);
}

// ---- the mail poll over the radio ----------------------------------------------------------

// The system clock, counting the reads of its monotonic time.
class CountingClock final : public clock::Clock {
public:
    explicit CountingClock(std::atomic<int>& reads) : reads_(reads) {}
    double now() const override {
        ++reads_;
        return base_->now();
    }
    double wall() const override { return base_->wall(); }
    bool wait_until(double deadline, double poll, const std::function<bool()>& ready) override {
        return base_->wait_until(deadline, poll, ready);
    }
    void notify() override { base_->notify(); }

private:
    std::shared_ptr<clock::Clock> base_ = clock::system_clock();
    std::atomic<int>& reads_;
};

class RadioPoll : public SyncBridge {
protected:
    void SetUp() override {
        SyncBridge::SetUp();
        // Both boards get the own channel from the same deployment key.
        frame_forge::Deployment d = frame_forge::Deployment::placeholders();
        d.channel_psk = test::own_channel_key();
        d.relay_host = "127.0.0.1:9";
        d.relay_token = "TESTTOKEN000000000";
        d.github_raw_host = "127.0.0.1:9";
        d.network_stats_host = "127.0.0.1:9";
        frame_forge::use_deployment(d);
        air_carrier::AirCarrierTestPeer::reset_process_state();
        timing = nexus_caller::Timing{};
        timing.presence_poll_interval = 0.02;
        timing.sync_request_timeout = 20.0;
        timing.area_sync_retry_backoff = 0.05;
        sim = std::make_unique<meshsim::Simulator>(test::quick_air());
        for (auto [num, role] : {std::pair{0xa9ea0001u, meshtastic::Config_DeviceConfig_Role_ROUTER},
                                 std::pair{0xc11e0001u, meshtastic::Config_DeviceConfig_Role_CLIENT}}) {
            meshsim::BoardSpec spec;
            spec.node_num = num;
            spec.role = role;
            spec.announce_on_start = false;
            boards.push_back(&sim->add_board(spec));
        }
    }
    void TearDown() override {
        if (desk) desk->stop_radio();
        desk.reset();
        if (client) client->close();
        if (hub) hub->close();
        client.reset();
        hub.reset();
        sim.reset();
        air_carrier::AirCarrierTestPeer::reset_process_state();
        frame_forge::reset_deployment();
        SyncBridge::TearDown();
    }
    std::shared_ptr<device::DeviceManager> board_device(meshsim::Board& b) {
        device::DeviceOptions o;
        o.internet_probe = [] { return false; };
        o.open_timeout = 20.0;
        o.close_timeout = 5.0;
        o.carrier_timing = test::quick_rounds();
        return std::make_shared<device::DeviceManager>(
            ordered_json{{"connection_type", "tcp"}, {"tcp_host", "127.0.0.1:" + std::to_string(b.port())}}, o);
    }
    std::unique_ptr<meshsim::Simulator> sim;
    std::vector<meshsim::Board*> boards;
    std::shared_ptr<device::DeviceManager> hub, client;
    std::shared_ptr<echo_desk::EchoDesk> desk;
};

TEST_F(RadioPoll, PollPullsAndPushesOverTheAirAndRemembersTheHub) {
    const auto hub_store = home.path() / "hub.db";
    seed_store(hub_store, {signed_message("a0000003", "EN.TALK", "0xa9ea0001", 7)});
    DatabaseManager::add_echo_area("EN.TALK", "Talk");
    ASSERT_TRUE(DatabaseManager::add_message(signed_message("b0000003", "EN.TALK", "0xc11e0001", 9)));

    hub = board_device(*boards[0]);
    client = board_device(*boards[1]);
    ASSERT_FALSE(hub->is_mock());
    ASSERT_FALSE(client->is_mock());
    echo_desk::EchoDeskOptions o;
    o.db_file = hub_store;
    desk = std::make_shared<echo_desk::EchoDesk>(hub->node_id(), o);
    echo_desk::start_radio_on(*desk, hub->interface(), 200, hub->carrier_timing());
    host.set(client);

    NetworkServiceOptions so;
    so.publish_status = false;
    so.request_timing = timing;
    NetworkService net(host, so);
    std::promise<ordered_json> done;
    auto got = done.get_future();
    std::atomic<int> progress{0};
    ASSERT_TRUE(net.submit(MailPoll{.on_progress = [&](int, int, const std::string&, int, int) { ++progress; },
                                    .on_completed = [&](const ordered_json& r, bool) { done.set_value(r); }}));
    ASSERT_EQ(got.wait_for(240s), std::future_status::ready);
    const auto result = got.get();
    EXPECT_EQ(result["pulled"], 1);
    EXPECT_GE(result["expected"].get<int>(), 1);
    EXPECT_GT(progress.load(), 0);
    EXPECT_TRUE(DatabaseManager::get_message("a0000003").has_value());
    EXPECT_TRUE(store_has(hub_store, "b0000003"));
    // The hub that answered aims the next poll's first probe.
    EXPECT_EQ(client->last_radio_sync_peer(), hub->node_id());
    net.request_stop(5.0);
}

// A radio wait that nobody answers is long (a sync probe waits up to 210 s) and a pass may hold
// several of them, well beyond the 480 s after which the network-service watchdog restarts the
// program. Every step of such a wait counts as progress, for the poll and for one area alike.
TEST_F(RadioPoll, EveryStepOfAnUnansweredRadioWaitCountsAsProgress) {
    timing.sync_request_timeout = 1.0;
    timing.probe_broadcast_timeout = 1.0;
    timing.broadcast_probe_resend = 0.5;
    DatabaseManager::add_echo_area("EN.TALK", "Talk");
    client = board_device(*boards[1]);  // no hub answers on this air
    ASSERT_FALSE(client->is_mock());
    host.set(client);

    // While no intent is queued, the service reads its clock only to note progress.
    std::atomic<int> progress_notes{0};
    NetworkServiceOptions so;
    so.publish_status = false;
    so.request_timing = timing;
    so.clock = std::make_shared<CountingClock>(progress_notes);
    NetworkService net(host, so);
    IntentContext ctx{net, host, std::make_shared<CancelEvent>(), timing};
    for (const std::string kind : {"MailPoll", "SyncArea"}) {
        const int before = progress_notes.load();
        if (kind == "MailPoll") {
            run_mail_poll(ctx, client, {});
        } else {
            run_sync_area(ctx, client, "EN.TALK");
        }
        // At least a second of waiting in steps of 0.02 s: far more notes than the pass's
        // own few (its start, an area done).
        EXPECT_GE(progress_notes.load() - before, 10) << kind;
    }
    net.request_stop(5.0);
}

// A node with no hub in range paces its unanswered broadcast probes: after one, the next 1, 2,
// 4 ... polls send none. Strangers on the broker under a fresh id before every poll (anyone
// with the channel key can name any sender) do not end the pacing; a program newly heard on
// the air does, and the next poll probes at once.
TEST_F(RadioPoll, BrokerStrangersUnderFreshIdsDoNotEndTheProbePacing) {
    timing.sync_request_timeout = 0.5;
    timing.probe_broadcast_timeout = 0.5;
    timing.broadcast_probe_resend = 0.25;
    nexus_caller::NexusCallerTestPeer::reset_broadcast_probe_pacing();
    DatabaseManager::add_echo_area("EN.TALK", "Talk");
    client = board_device(*boards[1]);  // no hub answers on this air
    ASSERT_FALSE(client->is_mock());
    host.set(client);
    NetworkServiceOptions so;
    so.publish_status = false;
    so.request_timing = timing;
    NetworkService net(host, so);
    IntentContext ctx{net, host, std::make_shared<CancelEvent>(), timing};

    struct Step {
        const char* before;  // who is heard before the poll: "broker" (a fresh id), "air", "-"
        bool probes;
    };
    const Step steps[] = {
        {"-", true},      {"broker", false},                     // one poll without
        {"broker", true}, {"broker", false}, {"broker", false},  // two
        {"broker", true}, {"broker", false}, {"broker", false},  // four ...
        {"air", true},                                           // a program heard on the air
    };
    std::uint32_t stranger = 0x5f000001u;
    int n = 0;
    for (const auto& step : steps) {
        ++n;
        const std::string who = step.before;
        if (who != "-") {
            const std::uint32_t sender = who == "air" ? 0xc11e00a1u : stranger++;
            const auto hello = frame_forge::FrameForge::pack(frame_forge::CLIENT_HELLO, sender, {{"x", n}});
            client->registry().on_protocol_frame(sender, hello, who == "broker");
        }
        const auto before = boards[1]->stats().packets_from_client;
        run_mail_poll(ctx, client, {});
        EXPECT_EQ(boards[1]->stats().packets_from_client > before, step.probes) << "poll " << n;
    }
    net.request_stop(5.0);
}

// ---- the internet sync's switch ------------------------------------------------------------

struct SyncSwitchCase {
    const char* name;
    std::optional<ordered_json> value;  // nothing: the key is absent
    bool on;
};

void PrintTo(const SyncSwitchCase& c, std::ostream* os) { *os << c.name; }

class InternetSyncSwitch : public SyncBridge, public ::testing::WithParamInterface<SyncSwitchCase> {};

// The runner reads "internet_sync_enabled" by the truth rule the service starters read it by:
// a hand-edited 0 keeps the internet sync off as false does, so that it takes no peer in.
TEST_P(InternetSyncSwitch, TheRunnerTakesInPeersOnlyWhenTheSettingHolds) {
    const auto& c = GetParam();
    ordered_json cfg = {{"internet_direct_dht_enabled", false},
                        {"internet_direct_relay_enabled", false},
                        {"stun_servers", ordered_json::array()}};
    if (c.value) cfg["internet_sync_enabled"] = *c.value;
    home.write_config(cfg);
    ASSERT_EQ(config::get_bool(cfg, "internet_sync_enabled").value_or(true), c.on);  // as the starters read it
    auto dev = demo_device();
    host.set(dev);
    // A peer local discovery found (at the hub request port, the only one it takes), gone since.
    const int port = frame_forge::AREAFIX_TCP_PORT;
    host.set_lan_peers({{"127.0.0.1", port}});

    ASSERT_TRUE(internet_pass(60s).has_value());
    EXPECT_EQ(peer_record(*dev, ordered_json::array({"127.0.0.1", port})).has_value(), c.on);
}

INSTANTIATE_TEST_SUITE_P(Table, InternetSyncSwitch,
                         ::testing::Values(SyncSwitchCase{"zero", ordered_json(0), false},
                                           SyncSwitchCase{"false", ordered_json(false), false},
                                           SyncSwitchCase{"empty_text", ordered_json(""), false},
                                           SyncSwitchCase{"null", ordered_json(nullptr), false},
                                           SyncSwitchCase{"absent", std::nullopt, true},
                                           SyncSwitchCase{"one", ordered_json(1), true},
                                           SyncSwitchCase{"true", ordered_json(true), true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk::shell
