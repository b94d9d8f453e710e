// The server object in-process: radio listener on a fake carrier, callbacks
// of the TCP side, dispatch table and store switch.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "store/crypto_utils.h"
#include "store/database.h"
#include "store/models.h"
#include "air_carrier/air_carrier.h"
#include "echo_desk/echo_desk.h"
#include "echo_desk/tests/echo_desk_test_peer.h"
#include "tools/testkit/hub_process.h"
#include "tools/testkit/scratch.h"
#include "frame_forge/frame_forge.h"

namespace {

using namespace vesk::echo_desk;
using vesk::frame_forge::FrameForge;
using vesk::testkit::Client;
namespace ff = vesk::frame_forge;
namespace fs = std::filesystem;

class TempHome : public ::testing::Test {
protected:
    void SetUp() override {
        home_.emplace("echo_desk_server");
        dir_ = home_->path();
        vesk::database::set_db_file(dir_ / "main.db");
        vesk::database::DatabaseManager::init_db();
    }
    void TearDown() override {
        vesk::database::set_db_file({});
        vesk::database::DatabaseManager::close_thread_connection();
        home_.reset();
    }
    std::optional<vesk::testkit::ScratchHome> home_;
    fs::path dir_;
};

// A carrier whose sends are recorded and may be held until released.
class FakeRadio : public RadioLink {
public:
    // The destination a broadcast is recorded under.
    static constexpr std::uint32_t kBroadcast = 0;
    void subscribe(FrameHandler h) override {
        std::lock_guard l(m);
        handler = std::move(h);
        ++subscribes;
    }
    void subscribe_roads(RoadFrameHandler h) override {
        std::lock_guard l(m);
        road_handler = std::move(h);
        ++subscribes;
    }
    void unsubscribe() override {
        std::lock_guard l(m);
        handler = nullptr;
        road_handler = nullptr;
        ++unsubscribes;
    }
    bool send_frame(const Bytes& frame, std::optional<std::uint32_t> dest) override {
        std::unique_lock l(m);
        begun.insert(dest.value_or(kBroadcast));
        cv.notify_all();
        cv.wait(l, [&] { return !hold && !held_dests.contains(dest.value_or(kBroadcast)); });
        sent.emplace_back(frame, dest.value_or(kBroadcast));
        cv.notify_all();
        return true;
    }
    bool send_frame_within(const Bytes& frame, std::optional<std::uint32_t> dest, double timeout,
                           vesk::air_carrier::SendReport* report) override {
        {
            std::lock_guard l(m);
            timeouts[dest.value_or(kBroadcast)] = timeout;
        }
        (void)report;  // this link cannot tell what a send spent
        return send_frame(frame, dest);
    }
    void deliver(std::uint32_t sender, const Bytes& frame, bool via_broker = false,
                 std::optional<std::uint16_t> transport_id = std::nullopt) {
        RoadFrameHandler h;
        {
            std::lock_guard l(m);
            h = road_handler;
        }
        h(sender, frame, via_broker, transport_id);
    }
    std::size_t sent_to(std::uint32_t dest) {
        std::lock_guard l(m);
        return static_cast<std::size_t>(
            std::count_if(sent.begin(), sent.end(), [&](const auto& s) { return s.second == dest; }));
    }
    bool wait_sent_to(std::uint32_t dest, std::size_t n) {
        std::unique_lock l(m);
        return cv.wait_for(l, std::chrono::seconds(10), [&] {
            return static_cast<std::size_t>(
                       std::count_if(sent.begin(), sent.end(), [&](const auto& s) { return s.second == dest; })) >= n;
        });
    }
    // Waits until a send to `dest` has begun.
    bool wait_begun(std::uint32_t dest) {
        std::unique_lock l(m);
        return cv.wait_for(l, std::chrono::seconds(10), [&] { return begun.contains(dest); });
    }
    void release_dest(std::uint32_t dest) {
        std::lock_guard l(m);
        held_dests.erase(dest);
        cv.notify_all();
    }
    bool wait_sent(std::size_t n) {
        std::unique_lock l(m);
        return cv.wait_for(l, std::chrono::seconds(10), [&] { return sent.size() >= n; });
    }
    void release() {
        std::lock_guard l(m);
        hold = false;
        cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
    FrameHandler handler;
    RoadFrameHandler road_handler;
    int subscribes = 0, unsubscribes = 0;
    bool hold = false;
    std::set<std::uint32_t> held_dests;  // sends to these wait until released
    std::vector<std::pair<Bytes, std::uint32_t>> sent;
    std::map<std::uint32_t, double> timeouts;  // the time-out of the latest send to each
    std::set<std::uint32_t> begun;             // destinations of sends begun
};

RadioFactory factory_of(std::shared_ptr<FakeRadio> radio, int* seen_mtu = nullptr) {
    return [radio, seen_mtu](int mtu, const ProtoViaMqttFn&) -> std::shared_ptr<RadioLink> {
        if (seen_mtu) *seen_mtu = mtu;
        return radio;
    };
}

void wait_handled(EchoDesk& desk, std::uint64_t n) {
    for (int i = 0; i < 1000 && desk.radio_handled() < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

using RadioListener = TempHome;

TEST_F(RadioListener, AnswersTheRadioSenderFromAWorkerWithoutHoldingTheDeliveringThread) {
    EchoDesk desk("0xa9ea0000");
    auto radio = std::make_shared<FakeRadio>();
    int mtu = 0;
    desk.start_radio(factory_of(radio, &mtu), 180);
    EXPECT_EQ(mtu, 180);
    radio->hold = true;
    // A broadcast request naming another destination in its header, from 0x0000ABCD.
    const Bytes req = FrameForge::pack(ff::AREAFIX_CMD, 0x999, nlohmann::ordered_json::object(), 0x5555);
    auto delivered = std::async(std::launch::async, [&] {
        radio->deliver(0x0000ABCD, req);
        radio->deliver(0x0000ABCD, req);
    });
    // Both deliveries return while the first answer's send is still held.
    ASSERT_EQ(delivered.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    radio->release();
    ASSERT_TRUE(radio->wait_sent(2));
    EXPECT_EQ(radio->sent[0].second, 0xABCDu);
    auto answer = FrameForge::unpack(radio->sent[0].first);
    EXPECT_EQ(answer.packet_type, ff::ACK);
    EXPECT_EQ(answer.sender, 0xa9ea0000u);
    EXPECT_EQ(answer.dest, 0xFFFFFFFFu);
}

TEST_F(RadioListener, OwnFramesBeaconsAndUndecodableFrames) {
    std::vector<std::string> pulling;
    EchoDesk desk("0xa9ea0000",
                  EchoDeskOptions{.on_peer_pulling = [&](const std::string& id) { pulling.push_back(id); }});
    auto radio = std::make_shared<FakeRadio>();
    desk.start_radio(factory_of(radio));
    radio->deliver(0xa9ea0000, Bytes{1, 2, 3});  // own node: not even decoded
    EXPECT_THROW(radio->deliver(0x42, Bytes{1, 2, 3}), std::invalid_argument);
    radio->deliver(0x42, FrameForge::pack(ff::HUB_STATUS, 0x42, nlohmann::ordered_json::object()));
    radio->deliver(0x42, FrameForge::pack(ff::SYNC_REQ, 0x42, nlohmann::ordered_json{{"area", "EN.TALK"}}));
    ASSERT_TRUE(radio->wait_sent(1));
    wait_handled(desk, 2);
    EXPECT_EQ(radio->sent.size(), 1u);
    EXPECT_EQ(FrameForge::unpack(radio->sent[0].first).packet_type, ff::SYNC_OFFER);
    EXPECT_EQ(pulling, std::vector<std::string>{"0x42"});
}

TEST_F(RadioListener, StoppedDuringARequestSendsNothingAndRestartReplacesTheCarrier) {
    EchoDesk desk("0x1");
    auto first = std::make_shared<FakeRadio>();
    auto second = std::make_shared<FakeRadio>();
    desk.stop_radio();  // nothing to stop
    desk.start_radio(factory_of(first));
    desk.start_radio(factory_of(second));
    EXPECT_EQ(first->unsubscribes, 1);
    EXPECT_EQ(second->subscribes, 1);
    EXPECT_TRUE(desk.has_radio());
    auto handler = second->road_handler;
    desk.stop_radio();
    EXPECT_FALSE(desk.has_radio());
    handler(0x7, FrameForge::pack(ff::AREAFIX_CMD, 0x7, nlohmann::ordered_json::object()), false, std::nullopt);
    wait_handled(desk, 1);
    EXPECT_TRUE(second->sent.empty());
    EXPECT_TRUE(first->sent.empty());
}

TEST_F(RadioListener, FullQueueDropsInsteadOfGrowing) {
    EchoDesk desk("0x1", EchoDeskOptions{.radio_queue_limit = 2});
    auto radio = std::make_shared<FakeRadio>();
    radio->hold = true;
    desk.start_radio(factory_of(radio));
    const Bytes req = FrameForge::pack(ff::AREAFIX_CMD, 0x7, nlohmann::ordered_json::object());
    for (int i = 0; i < 10; ++i) radio->deliver(0x7, req);
    EXPECT_GE(desk.radio_dropped(), 7u);
    radio->release();
    wait_handled(desk, 10 - desk.radio_dropped());
}

TEST_F(RadioListener, TheAirsClientsAreAnsweredWhileTheBrokerRoadIsFloodedAndStuck) {
    EchoDesk desk("0x1");
    auto radio = std::make_shared<FakeRadio>();
    desk.start_radio(factory_of(radio));
    const Bytes req = FrameForge::pack(ff::AREAFIX_CMD, 0x7, nlohmann::ordered_json::object());
    // The first answer over the broker never completes (senders not heard on the air are
    // answered by broadcast, and this one is held), and 500 invented senders follow it.
    radio->held_dests.insert(FakeRadio::kBroadcast);
    radio->deliver(0xB0000000u, req, true);
    for (std::uint32_t s = 1; s <= 500; ++s) radio->deliver(0xB0000000u + s, req, true);
    // A client on the air, flooded by one board of the air as well, is answered meanwhile.
    for (int i = 0; i < 200; ++i) radio->deliver(0xA0000001u, req);
    radio->deliver(0xC0000001u, req);
    EXPECT_TRUE(radio->wait_sent_to(0xC0000001u, 1));
    EXPECT_EQ(radio->sent_to(FakeRadio::kBroadcast), 0u);
    // What the broker road kept is bounded, and it is answered once the stuck send ends.
    EXPECT_GE(desk.radio_dropped(), 500u - EchoDeskOptions{}.radio_queue_limit);
    radio->release_dest(FakeRadio::kBroadcast);
    EXPECT_TRUE(radio->wait_sent_to(FakeRadio::kBroadcast, 2));
}

// An answer whose requester has stopped waiting (the client's 210 s since its request came)
// is neither computed nor sent: requests that waited behind a send held that long are dropped,
// and every answer goes to the carrier with what is left of its requester's wait, so that no
// rest of the board holds the radio worker past it.
TEST_F(RadioListener, AnAnswerWhoseRequesterStoppedWaitingIsDroppedAndNoSendWaitsPastIt) {
    auto clock = std::make_shared<vesk::clock::ManualClock>(1000.0);
    EchoDesk desk("0x1", EchoDeskOptions{.clock = clock});
    auto radio = std::make_shared<FakeRadio>();
    desk.start_radio(factory_of(radio));
    const auto req = [](std::uint32_t from) {
        return FrameForge::pack(ff::AREAFIX_CMD, from, nlohmann::ordered_json::object());
    };
    radio->held_dests.insert(0xA1u);
    radio->deliver(0xA1u, req(0xA1u));
    ASSERT_TRUE(radio->wait_begun(0xA1u));
    radio->deliver(0xA2u, req(0xA2u));
    radio->deliver(0xA3u, req(0xA3u));
    clock->advance(211.0);
    radio->release_dest(0xA1u);
    wait_handled(desk, 3);
    EXPECT_EQ(desk.radio_handled(), 3u);
    EXPECT_EQ(radio->sent_to(0xA1u), 1u);
    EXPECT_EQ(radio->sent_to(0xA2u), 0u);
    EXPECT_EQ(radio->sent_to(0xA3u), 0u);
    // One answered in time goes with what is left of its requester's wait: here (the clock
    // stands still while it is handled) the whole 210 s.
    radio->deliver(0xA4u, req(0xA4u));
    ASSERT_TRUE(radio->wait_sent_to(0xA4u, 1));
    std::lock_guard l(radio->m);
    ASSERT_TRUE(radio->timeouts.contains(0xA4u));
    EXPECT_DOUBLE_EQ(radio->timeouts[0xA4u], 210.0);
    EXPECT_DOUBLE_EQ(radio->timeouts[0xA1u], 210.0);
}

// A peer hub answers this hub's own client side all the time (offers, data, area lists): those
// answers take no place in that peer's share of the request queue, so its next request is
// answered, not refused behind them.
TEST_F(RadioListener, AnswersFromAPeerTakeNoPlaceOfItsRequests) {
    EchoDesk desk("0x1");
    auto radio = std::make_shared<FakeRadio>();
    desk.start_radio(factory_of(radio));
    const std::uint32_t peer = 0xB0000001u;
    // Its first request is held (its answer is a broadcast, the peer not heard on the air),
    // so what follows waits.
    radio->held_dests.insert(FakeRadio::kBroadcast);
    const Bytes req = FrameForge::pack(ff::AREAFIX_CMD, peer, nlohmann::ordered_json::object());
    radio->deliver(peer, req, true);
    for (int t : {ff::SYNC_OFFER, ff::RESP_DATA, ff::RESP_AREA_LIST, ff::ACK, ff::HUB_STATUS}) {
        for (int i = 0; i < 10; ++i)
            radio->deliver(peer, FrameForge::pack(t, peer, nlohmann::ordered_json::object()), true);
    }
    radio->deliver(peer, req, true);
    EXPECT_EQ(desk.radio_dropped(), 0u);
    radio->release_dest(FakeRadio::kBroadcast);
    EXPECT_TRUE(radio->wait_sent_to(FakeRadio::kBroadcast, 2));
}

// One request heard on several roads (the air; the broker, with the own board's uplink and other
// gateways') is the same frame from the same sender under the same transport id: handled once,
// and a copy heard once it was answered gets that answer again, once per road the copies come
// by (a gateway's uplink of what the air brought gets none: the answer went on the air). A
// copy first heard over the broker never makes the air's copy a repeat. The same frame
// sent again (a new transport id), or sent by another node, is answered again.
TEST_F(RadioListener, ARequestHeardOnSeveralRoadsIsHandledOnceAndItsCopiesGetItsAnswer) {
    EchoDesk desk("0x1");
    auto radio = std::make_shared<FakeRadio>();
    desk.start_radio(factory_of(radio));
    const std::uint32_t a = 0xA0000001u, b = 0xB0000002u;
    const Bytes req = FrameForge::pack(ff::AREAFIX_CMD, 0x999, nlohmann::ordered_json::object());
    struct Heard {
        const char* what;
        std::uint32_t sender;
        std::optional<std::uint16_t> transport_id;
        bool via_broker;
        std::size_t answers;    // answers sent to the sender so far
        std::uint64_t handled;  // requests handled (answers computed or sent again) so far
    };
    const std::vector<Heard> heard = {
        {"a request on the air", a, 5, false, 1, 1},
        {"a gateway's uplink of it: its answer went on the air", a, 5, true, 1, 1},
        {"its copy on the air: the answer again", a, 5, false, 2, 2},
        {"another copy on the air: nothing more", a, 5, false, 2, 2},
        {"sent again, first over the broker", a, 6, true, 3, 3},
        {"its copy on the air is no repeat", a, 6, false, 4, 4},
        {"a request over the broker", a, 7, true, 5, 5},
        {"its copy over the broker: the answer again", a, 7, true, 6, 6},
        {"another copy over the broker: nothing more", a, 7, true, 6, 6},
        {"another sender, the same id and bytes", b, 5, false, 1, 7},
        {"a link that cannot tell copies apart", b, std::nullopt, false, 2, 8},
        {"and again", b, std::nullopt, false, 3, 9},
    };
    for (const auto& h : heard) {
        SCOPED_TRACE(h.what);
        radio->deliver(h.sender, req, h.via_broker, h.transport_id);
        wait_handled(desk, h.handled);
        ASSERT_TRUE(radio->wait_sent_to(h.sender, h.answers));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(radio->sent_to(h.sender), h.answers);
    }
    EXPECT_EQ(desk.radio_repeats(), 5u);  // a5 three times, a7 twice
    EXPECT_EQ(desk.radio_dropped(), 0u);
}

using Dispatch = TempHome;

TEST_F(Dispatch, TableAnswersOnlyTheFiveRequestTypes) {
    EchoDesk desk("0x10");
    for (int t : std::initializer_list<int>{ff::RESP_AREA_LIST, ff::ACK, ff::SYNC_OFFER, ff::RESP_DATA, ff::HUB_STATUS,
                                            ff::CLIENT_HELLO, 5, 0, 99}) {
        EXPECT_FALSE(EchoDeskTestPeer::dispatch(desk, t, nlohmann::ordered_json::object(), "0x1", "tcp")) << t;
    }
    for (int t : std::initializer_list<int>{ff::REQ_AREA_LIST, ff::AREAFIX_CMD, ff::SYNC_REQ, ff::GET_DATA}) {
        auto a = EchoDeskTestPeer::dispatch(desk, t, nlohmann::ordered_json::object(), "0x1", "tcp");
        ASSERT_TRUE(a) << t;
        EXPECT_EQ(FrameForge::unpack(*a).sender, 0x10u);
    }
}

TEST_F(Dispatch, StoreSwitchIsRestoredAfterAnswersAndFailures) {
    const fs::path other = dir_ / "other.db";
    EchoDesk desk("0x10", EchoDeskOptions{.db_file = other});
    const auto before = vesk::database::db_file();
    {
        vesk::database::DbFileOverride use(other);
        vesk::database::DatabaseManager::init_db();
    }
    EXPECT_TRUE(EchoDeskTestPeer::dispatch(desk, ff::SYNC_REQ, nlohmann::ordered_json{{"area", "A"}}, "0x1", "tcp"));
    EXPECT_EQ(vesk::database::db_file(), before);
    EXPECT_THROW(EchoDeskTestPeer::dispatch(desk, ff::SYNC_REQ, nlohmann::ordered_json{{"areas", 1}}, "0x1", "tcp"),
                 std::invalid_argument);
    EXPECT_EQ(vesk::database::db_file(), before);
}

TEST_F(Dispatch, OwnNodeIdIsReadAtEachUse) {
    std::string current = "0x1";
    EchoDesk desk("0x1", EchoDeskOptions{.node_id_provider = [&] { return current; }});
    auto a = EchoDeskTestPeer::dispatch(desk, ff::AREAFIX_CMD, nlohmann::ordered_json::object());
    current = "0x2";
    auto b = EchoDeskTestPeer::dispatch(desk, ff::AREAFIX_CMD, nlohmann::ordered_json::object());
    EXPECT_EQ(FrameForge::unpack(*a).sender, 1u);
    EXPECT_EQ(FrameForge::unpack(*b).sender, 2u);
}

TEST_F(Dispatch, NetmailFilterByRequesterRole) {
    EchoDesk desk("0xa9ea0000", EchoDeskOptions{.node_role_lookup = [](const std::string& id) {
                      return id == "0xbase" ? std::string("CLIENT")
                             : id == "0x2"  ? std::string("CLIENT_BASE")
                                            : std::string("CLIENT");
                  }});
    using P = std::pair<std::optional<std::string>, std::optional<std::string>>;
    EXPECT_EQ(EchoDeskTestPeer::netmail_filters(desk, "NETMAIL", std::string("0x2")), (P{std::nullopt, "0xa9ea0000"}));
    EXPECT_EQ(EchoDeskTestPeer::netmail_filters(desk, "NETMAIL", std::string("0x3")), (P{"0x3", std::nullopt}));
    EXPECT_EQ(EchoDeskTestPeer::netmail_filters(desk, "netmail", std::string("0x3")), (P{std::nullopt, std::nullopt}));
    EXPECT_EQ(EchoDeskTestPeer::netmail_filters(desk, "EN.TALK", std::string("0x3")), (P{std::nullopt, std::nullopt}));
    // Without a requester id no personal mail is anyone's.
    EXPECT_EQ(EchoDeskTestPeer::netmail_filters(desk, "NETMAIL", std::nullopt), (P{std::string(), std::nullopt}));
}

// ---- TCP side in-process, for the callbacks the stand-alone run has not.

struct Served {
    asio::io_context loop;
    std::unique_ptr<EchoDesk> desk;
    std::thread thread;
    std::exception_ptr ended;
    std::promise<void> stopped;
    explicit Served(EchoDeskOptions options) {
        options.host = "127.0.0.1";
        options.port = 0;
        desk = std::make_unique<EchoDesk>("0x77", std::move(options));
        asio::co_spawn(loop, desk->serve_forever(), [this](std::exception_ptr e) {
            ended = e;
            stopped.set_value();
        });
        thread = std::thread([this] { loop.run(); });
        for (int i = 0; i < 500 && port() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int port() {
        std::promise<int> p;
        asio::post(loop, [&] { p.set_value(desk->bound_port()); });
        return p.get_future().get();
    }
    ~Served() {
        loop.stop();
        thread.join();
        desk->shutdown();
    }
};

TEST_F(TempHome, RelayConfirmationOncePerConnectionWithoutViaLookup) {
    std::mutex m;
    std::vector<std::pair<ConfirmedPeer, std::string>> confirmed;
    int lookups = 0;
    Served s(EchoDeskOptions{.via_lookup = [&](const PeerAddress&) -> std::optional<std::string> {
                                 ++lookups;
                                 return "dht";
                             },
                             .on_peer_confirmed =
                                 [&](const ConfirmedPeer& p, const std::string& via) {
                                     std::lock_guard l(m);
                                     confirmed.emplace_back(p, via);
                                 }});
    {
        Client c(s.port());
        EXPECT_TRUE(c.ask(ff::AREAFIX_CMD, nlohmann::ordered_json::object(), 0xABC));
        EXPECT_TRUE(c.ask(ff::AREAFIX_CMD, nlohmann::ordered_json::object(), 0xABC));
    }
    { Client idle(s.port()); }  // connects and leaves: no confirmation
    Client again(s.port());
    EXPECT_TRUE(again.ask(ff::AREAFIX_CMD, nlohmann::ordered_json::object(), 0xABC));
    std::lock_guard l(m);
    ASSERT_EQ(confirmed.size(), 2u);
    EXPECT_EQ(confirmed[0].first, ConfirmedPeer{std::string("0xabc")});
    EXPECT_EQ(confirmed[0].second, "relay");
    EXPECT_EQ(lookups, 0);
}

TEST_F(TempHome, DirectPeerIsLookedUpBySourcePortAndConfirmedByHubPort) {
    std::vector<PeerAddress> looked_up;
    std::vector<std::pair<ConfirmedPeer, std::string>> confirmed;
    std::vector<std::string> vias;
    Served s(EchoDeskOptions{
        .via_lookup = [&](const PeerAddress& p) -> std::optional<std::string> {
            looked_up.push_back(p);
            return looked_up.size() == 1 ? std::optional<std::string>("lan") : std::nullopt;
        },
        .on_peer_confirmed = [&](const ConfirmedPeer& p, const std::string& via) { confirmed.emplace_back(p, via); },
        .node_info_provider =
            [] {
                return nlohmann::ordered_json{{"id", "0x77"}, {"role", "ROUTER"}, {"name", "H"}};
            }});
    const int port = s.port();
    for (int i = 0; i < 2; ++i) {
        Client c(port, "127.0.0.2");  // loopback range, but not the relay's address
        auto a = c.ask(ff::REQ_AREA_LIST, nlohmann::ordered_json::object());
        ASSERT_TRUE(a);
        EXPECT_EQ(a->payload["node"]["role"], "ROUTER");
    }
    ASSERT_EQ(looked_up.size(), 2u);
    EXPECT_EQ(looked_up[0].first, "127.0.0.2");
    EXPECT_NE(looked_up[0].second, port);
    ASSERT_EQ(confirmed.size(), 2u);
    EXPECT_EQ(confirmed[0].first, ConfirmedPeer(PeerAddress{"127.0.0.2", 0}));
    EXPECT_EQ(confirmed[0].second, "lan");
    EXPECT_EQ(confirmed[1].second, "tcp");
}

TEST_F(TempHome, FailingConfirmationClosesWithoutDispatching) {
    int stored = 0;
    Served s(EchoDeskOptions{
        .on_message_stored = [&](const std::string&) { ++stored; },
        .on_peer_confirmed = [](const ConfirmedPeer&, const std::string&) { throw std::runtime_error("registry"); }});
    Client c(s.port());
    c.request(ff::AREAFIX_CMD, nlohmann::ordered_json::object());
    EXPECT_TRUE(c.closed_by_peer());
    Client d(s.port());
    d.request(ff::AREAFIX_CMD, nlohmann::ordered_json::object());
    EXPECT_TRUE(d.closed_by_peer());
}

TEST_F(TempHome, ShutdownEndsServingButOpenConnectionsCarryOn) {
    Served s(EchoDeskOptions{});
    const int port = s.port();
    Client c(port);
    ASSERT_TRUE(c.ask(ff::AREAFIX_CMD, nlohmann::ordered_json::object()));  // accepted
    asio::post(s.loop, [&] { s.desk->shutdown(); });
    ASSERT_EQ(s.stopped.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(s.ended);
    EXPECT_FALSE(vesk::testkit::connect_to(port));
    EXPECT_TRUE(c.ask(ff::AREAFIX_CMD, nlohmann::ordered_json::object()));
}

using Intake = TempHome;

// Keys are pinned on first use, so an unverified push must not introduce one.
TEST_F(Intake, SenderEncryptionKeyIsLearnedOnlyFromVerifiedMessages) {
    EchoDesk desk("0x10");
    std::array<std::uint8_t, 32> seed{};
    seed.fill(3);
    std::array<std::uint8_t, 32> enc{};
    enc.fill(4);
    vesk::crypto::SigningKey signer(seed);
    vesk::crypto::EncryptionKey encryption(enc);
    auto make = [&](const std::string& id, const std::string& from) {
        vesk::models::Message m;
        m.msg_id = id;
        m.area_name = "EN.TALK";
        m.from_user = "U";
        m.from_node = from;
        m.to_user = "All";
        m.to_node = "*";
        m.subject = "S";
        m.timestamp = "2026-12-15 20:00";
        m.body = "signed";
        vesk::crypto::sign_message(m, signer, encryption);
        return m;
    };
    auto forged = make("00000001", "0xf00d");
    forged.body = "changed";
    EXPECT_TRUE(EchoDeskTestPeer::dispatch(desk, ff::ECHO_MSG, forged.to_dict(), "0xf00d", "tcp"));
    EXPECT_FALSE(vesk::database::DatabaseManager::get_known_encryption_key("0xf00d"));
    auto good = make("00000002", "0xbeef");
    EXPECT_TRUE(EchoDeskTestPeer::dispatch(desk, ff::ECHO_MSG, good.to_dict(), "0xbeef", "tcp"));
    EXPECT_EQ(vesk::database::DatabaseManager::get_known_encryption_key("0xbeef"), good.sender_enc_pubkey);
}

// The author key pinned for a node decides on the hub's intake: a push signed
// by another key is stored as a mismatch (not verified), teaches no encryption
// key and pins nothing; the first key seen is pinned, the pinned key teaches.
TEST_F(Intake, AuthorKeyDifferentFromThePinnedOneIsAMismatch) {
    EchoDesk desk("0x10");
    auto keys = [](std::uint8_t n) {
        std::array<std::uint8_t, 32> seed{};
        seed.fill(n);
        std::array<std::uint8_t, 32> secret{};
        secret.fill(static_cast<std::uint8_t>(n + 1));
        return std::pair{std::make_shared<vesk::crypto::SigningKey>(seed),
                         std::make_shared<vesk::crypto::EncryptionKey>(secret)};
    };
    int n = 0;
    auto push = [&](const std::string& node, std::uint8_t author, bool with_encryption_key) {
        vesk::models::Message m;
        m.msg_id = "0000000" + std::to_string(++n);
        m.area_name = "EN.TALK";
        m.from_user = "U";
        m.from_node = node;
        m.to_user = "All";
        m.to_node = "*";
        m.subject = "S";
        m.timestamp = "2026-12-15 20:00";
        m.body = "signed " + m.msg_id;
        auto [signer, encryption] = keys(author);
        vesk::crypto::sign_message(m, *signer, *encryption);
        if (!with_encryption_key) m.sender_enc_pubkey.reset();
        EXPECT_TRUE(EchoDeskTestPeer::dispatch(desk, ff::ECHO_MSG, m.to_dict(), node, "tcp"));
        auto stored = vesk::database::DatabaseManager::get_message(m.msg_id);
        return stored ? stored->is_verified : std::nullopt;
    };
    struct Sent {
        std::uint8_t author;
        bool carries_encryption_key;
        bool verified;
    };
    struct Case {
        const char* name;
        std::vector<Sent> pushes;
        std::uint8_t pinned_after;
        std::optional<std::uint8_t> encryption_after;
    };
    const std::vector<Case> cases{
        {"first key seen is pinned and teaches", {{3, true, true}}, 3, 3},
        {"other key: mismatch, teaches nothing", {{3, false, true}, {5, true, false}}, 3, std::nullopt},
        {"pinned key still teaches after a mismatch", {{3, false, true}, {5, true, false}, {3, true, true}}, 3, 3},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const Case& k = cases[c];
        const std::string node = "0xe" + std::to_string(c);
        for (std::size_t i = 0; i < k.pushes.size(); ++i) {
            const Sent& p = k.pushes[i];
            EXPECT_EQ(push(node, p.author, p.carries_encryption_key), p.verified) << k.name << " #" << i;
        }
        const auto identity = vesk::database::DatabaseManager::get_node_identity(node);
        ASSERT_TRUE(identity) << k.name;
        EXPECT_EQ(identity->author_pubkey, keys(k.pinned_after).first->public_key_hex()) << k.name;
        EXPECT_EQ(vesk::database::DatabaseManager::get_known_encryption_key(node),
                  k.encryption_after ? std::optional(keys(*k.encryption_after).second->public_key_hex()) : std::nullopt)
            << k.name;
    }
}

TEST_F(Intake, NotificationOnlyForNewMailVisibleToTheHub) {
    std::vector<std::string> stored;
    EchoDesk desk("0x10", EchoDeskOptions{.on_message_stored = [&](const std::string& a) { stored.push_back(a); }});
    auto mail = [](const std::string& id, const std::string& to) {
        vesk::models::Message m;
        m.msg_id = id;
        m.area_name = "NETMAIL";
        m.from_user = "U";
        m.from_node = "0x5";
        m.to_user = "H";
        m.to_node = to;
        m.subject = "S";
        m.timestamp = "2026-12-15 20:00";
        m.body = "b";
        return m.to_dict();
    };
    EchoDeskTestPeer::dispatch(desk, ff::ECHO_MSG, mail("00000001", "0x10"), "0x5", "tcp");
    EchoDeskTestPeer::dispatch(desk, ff::ECHO_MSG, mail("00000001", "0x10"), "0x5", "tcp");  // duplicate
    EchoDeskTestPeer::dispatch(desk, ff::ECHO_MSG, mail("00000002", "0x11"), "0x5", "tcp");  // someone else's
    // Another spelling of the hub:
    EchoDeskTestPeer::dispatch(desk, ff::ECHO_MSG, mail("00000003", "0X10"), "0x5", "tcp");
    EchoDeskTestPeer::dispatch(desk, ff::ECHO_MSG, mail("00000004", " 0x10"), "0x5", "tcp");  // no node id at all
    EXPECT_EQ(stored, (std::vector<std::string>{"NETMAIL", "NETMAIL"}));
}

TEST_F(TempHome, OfferTooLargeForTheConfiguredFragmentsStillReachesTheClient) {
    for (int i = 0; i < 3000; ++i) {
        vesk::models::Message m;
        char id[9];
        std::snprintf(id, sizeof id, "%08x", static_cast<unsigned>(i * 2654435761u));
        m.msg_id = id;
        m.area_name = "EN.TALK";
        m.from_user = "U";
        m.from_node = "0x5";
        m.to_user = "All";
        m.to_node = "*";
        m.subject = "S";
        m.timestamp = "2026-12-15 20:00";
        m.body = "b";
        ASSERT_TRUE(vesk::database::DatabaseManager::add_message(m));
    }
    // 255 fragments of 40 bytes hold 9,180 bytes of frame: far less than this offer.
    Served s(EchoDeskOptions{.mtu = 40});
    Client c(s.port());
    auto a = c.ask(ff::SYNC_REQ, nlohmann::ordered_json{{"area", "EN.TALK"}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->payload["offer"].size(), 3000u);
    EXPECT_LE(a->transport_ids.size(), 255u);
}

}  // namespace

namespace {

// A connection whose receive window is a few kilobytes, that sends `records` and never reads.
int stalled_connection(int port, const ff::Bytes& records) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::send(fd, records.data(), records.size(), MSG_NOSIGNAL), static_cast<ssize_t>(records.size()));
    return fd;
}

// Answers that their peers do not take: each connection holds one, together they stay within
// the bound (one answer more may be under way), the connection whose answer drained nothing
// for longest is closed to make room, and a new client's data request is answered.
TEST_F(TempHome, AnswersNotTakenStayWithinTheirBoundAndGiveWayToNewClients) {
    std::vector<std::string> ids;
    std::mt19937 rng(9);
    for (int i = 0; i < 60; ++i) {
        vesk::models::Message m;
        char id[9];
        std::snprintf(id, sizeof id, "b1%06d", i);
        m.msg_id = id;
        m.area_name = "EN.TALK";
        m.from_user = "U";
        m.from_node = "0x5";
        m.to_user = "All";
        m.to_node = "*";
        m.subject = "S";
        m.timestamp = "2026-12-15 20:00";
        m.body.resize(60 * 1024);
        for (auto& c : m.body) c = static_cast<char>('a' + rng() % 26);  // compresses little
        ASSERT_TRUE(vesk::database::DatabaseManager::add_message(m));
        ids.push_back(id);
    }
    constexpr std::size_t kCap = std::size_t{2} << 20;
    Served s(EchoDeskOptions{.answer_bytes_total = kCap, .answer_stall_grace = 0.05});
    FrameForge codec(200);
    std::vector<int> stalled;
    for (int i = 0; i < 6; ++i) {
        // Three requests at once: the system's socket buffers take the first answers whole.
        ff::Bytes records;
        for (int r = 1; r <= 3; ++r) {
            const auto frame = FrameForge::pack(ff::GET_DATA, 0x6000 + i,
                                                nlohmann::ordered_json{{"area", "EN.TALK"}, {"msg_ids", ids}});
            codec.append_stream_records(records, r, ff::ByteView(frame.data(), frame.size()));
        }
        stalled.push_back(stalled_connection(s.port(), records));
    }
    // Each answer alone is past the bound: only one is held at a time beside the one built.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (s.desk->connections_undrained() < 3 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(s.desk->connections_undrained(), 3u)
        << "held " << s.desk->answer_bytes_held() << ", at most " << s.desk->answer_bytes_peak();
    Client fresh(s.port());
    auto a = fresh.ask(ff::GET_DATA, nlohmann::ordered_json{{"area", "EN.TALK"}, {"msg_ids", {ids[3]}}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->payload["messages"].size(), 1u);
    // The bound, and at most one answer of 4 MiB of text more (with its frame around it).
    EXPECT_LE(s.desk->answer_bytes_peak(), kCap + STREAM_ANSWER_MAX_BYTES + (std::size_t{1} << 20));
    EXPECT_GT(s.desk->answer_bytes_peak(), 0u);
    for (int fd : stalled) ::close(fd);
}

}  // namespace

namespace {

// "since_id" is a position by arrival: an area of 1,000 messages asked after its
// 999th-arrived message offers only what arrived after it, a message stored late with the
// oldest time stamp of the area included, in arrival order; an id the area does not hold
// sets no bound. The offer sizes of both asks are recorded.
TEST_F(TempHome, SinceIdOffersWhatArrivedAfterItWhateverItsTimeStamp) {
    using vesk::database::DatabaseManager;
    EchoDesk desk("0x1000");
    auto message = [](int n, const std::string& ts) {
        vesk::models::Message m;
        char id[16];
        std::snprintf(id, sizeof id, "%08x", static_cast<unsigned>(n + 1) * 2654435761u);  // spread as random ids
        m.msg_id = id;
        m.area_name = "EN.TALK";
        m.from_user = "Author";
        m.from_node = "0xe1";
        m.to_user = "All";
        m.to_node = "*";
        m.subject = "Subject";
        m.timestamp = ts;
        m.body = "Body";
        return m;
    };
    for (int i = 0; i < 999; ++i) {
        char ts[32];
        std::snprintf(ts, sizeof ts, "2026-12-%02d %02d:%02d", 10 + i / 200, (i / 60) % 24, i % 60);
        ASSERT_TRUE(DatabaseManager::add_message(message(i, ts)));
    }
    const std::string last_taken = message(998, "").msg_id;
    const auto late = message(999, "2026-12-01 00:00");  // reached the hub last, stamped first
    ASSERT_TRUE(DatabaseManager::add_message(late));
    auto offer_of = [&](const std::string& since_id) {
        auto frame = EchoDeskTestPeer::dispatch(desk, ff::SYNC_REQ, Json{{"area", "EN.TALK"}, {"since_id", since_id}},
                                                std::string("0x77"), "radio");
        EXPECT_TRUE(frame);
        return std::make_pair(frame->size(), FrameForge::unpack(*frame).payload.at("offer"));
    };
    const auto [full_bytes, full] = offer_of("");
    ASSERT_EQ(full.size(), 1000u);
    EXPECT_EQ(full[0].at("msg_id"), late.msg_id);  // the whole window in time-stamp order
    const auto [new_bytes, fresh] = offer_of(last_taken);
    EXPECT_EQ(fresh, Json::array({{{"msg_id", late.msg_id}, {"to_node", "*"}}}));
    EXPECT_LT(new_bytes * 20, full_bytes);
    EXPECT_EQ(offer_of("ffffffff").second.size(), 1000u);  // unknown here: no bound
    RecordProperty("full_offer_bytes", static_cast<int>(full_bytes));
    RecordProperty("since_id_offer_bytes", static_cast<int>(new_bytes));
    std::printf("offer of 1000 messages: full %zu bytes, since_id %zu bytes\n", full_bytes, new_bytes);
}

}  // namespace

namespace {

// A radio batch offer keeps within the bound of one radio answer whatever it names: the same
// big area named again and again, and more areas than a batch serves. It answers for its
// first areas only, each cut to its part, and the areas left out are the client's next ask.
TEST_F(TempHome, ARadioBatchOfferStaysWithinTheRadioBound) {
    using vesk::database::DatabaseManager;
    EchoDesk desk("0x1000");
    for (int i = 0; i < 3000; ++i) {
        vesk::models::Message m;
        char id[16];
        std::snprintf(id, sizeof id, "%08x", static_cast<unsigned>(i + 1) * 2654435761u);
        m.msg_id = id;
        m.area_name = "EN.TALK";
        m.from_user = "Author";
        m.from_node = "0xe1";
        m.to_user = "All";
        m.to_node = "*";
        m.subject = "Subject";
        m.timestamp = "2026-12-15 20:00";
        m.body = "Body";
        ASSERT_TRUE(DatabaseManager::add_message(m));
    }
    struct Case {
        const char* name;
        std::vector<std::string> areas;
        std::size_t answered;  // areas in the answer
    };
    std::vector<std::string> many;
    for (int i = 0; i < 40; ++i) many.push_back(i % 2 == 0 ? "EN.TALK" : "AREA." + std::to_string(i));
    const Case cases[] = {
        {"one big area", {"EN.TALK"}, 1},
        {"the big area a thousand times", std::vector<std::string>(1000, "EN.TALK"), 16},
        {"forty areas", many, 16},
    };
    const std::size_t bound = desk.radio_answer_max_bytes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json areas = Json::array();
        for (const auto& a : c.areas) areas.push_back(Json{{"area", a}, {"since_id", ""}});
        auto frame =
            EchoDeskTestPeer::dispatch(desk, ff::SYNC_REQ, Json{{"areas", areas}}, std::string("0x77"), "radio");
        ASSERT_TRUE(frame);
        EXPECT_LE(frame->size(), bound);
        const auto offers = FrameForge::unpack(*frame).payload.at("offers");
        EXPECT_EQ(offers.size(), c.answered);
        for (std::size_t i = 0; i < offers.size(); ++i) EXPECT_EQ(offers[i].at("area"), c.areas[i]);
        // On a stream the same batch is whole.
        if (c.areas.size() == 1) {
            auto whole =
                EchoDeskTestPeer::dispatch(desk, ff::SYNC_REQ, Json{{"areas", areas}}, std::string("0x77"), "tcp");
            ASSERT_TRUE(whole);
            EXPECT_EQ(FrameForge::unpack(*whole).payload.at("offers")[0].at("offer").size(), 3000u);
            EXPECT_GT(whole->size(), bound);
        }
    }
}

}  // namespace
