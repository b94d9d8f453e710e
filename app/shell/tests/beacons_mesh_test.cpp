// Presence beacons on simulated boards: the program on one board, a second node listening on
// another board of the same air.
#include <mutex>

#include "air_carrier/air_carrier.h"
#include "store/crypto_utils.h"
#include "app/shell/tests/shell_fixture.h"
#include "frame_forge/frame_forge.h"
#include "frame_forge/packet_type.h"
#include "tools/meshsim/sim.h"

namespace vesk::shell::testing {
namespace {

// The tap's callback appends here while the test thread reads, so every access takes mu. count()
// locks for itself and std::mutex is not recursive: a test that already holds mu reads
// frames.size() directly instead.
struct Heard {
    std::mutex mu;
    std::vector<std::pair<std::uint32_t, air_carrier::Bytes>> frames;
    std::size_t count() {
        std::lock_guard lock(mu);
        return frames.size();
    }
};

// The boards belong to sim; a and b only point into it. Board a, which takes the role under test,
// is the program's, and b is the listener's. The tests declare a MeshPair before their RunningApp,
// so the program is destroyed first, while the simulator still runs.
struct MeshPair {
    TempHome home;
    meshsim::Simulator sim;
    meshsim::Board* a = nullptr;
    meshsim::Board* b = nullptr;
    std::shared_ptr<device::DeviceManager> listener;
    std::shared_ptr<air_carrier::AirCarrier> tap;
    Heard heard;

    explicit MeshPair(meshtastic::Config_DeviceConfig_Role role_a) {
        meshsim::BoardSpec sa;
        sa.node_num = 0x5a1d0001;
        sa.role = role_a;
        a = &sim.add_board(sa);
        meshsim::BoardSpec sb;
        sb.node_num = 0x5a1d0002;
        b = &sim.add_board(sb);
    }
    // The port is read from the running board, so a config can be written only after the
    // constructor has added that board.
    ordered_json settings_for(meshsim::Board& board) const {
        return {{"language", "en"},
                {"terms_accepted", true},
                {"connection_type", "tcp"},
                {"tcp_host", "127.0.0.1:" + std::to_string(board.port())}};
    }
    // The second node: a device link of its own on board B, and a tap on its radio.
    void listen() {
        // A failed ASSERT leaves only this function, not the calling test; tap is then still null,
        // which the destructor allows for.
        listener = test_devices()(settings_for(*b), device::DeviceOptions{});
        ASSERT_FALSE(listener->is_mock());
        tap = std::make_shared<air_carrier::AirCarrier>(listener->interface());
        // The callback holds `this`, so the MeshPair has to stay where it is until unsubscribe().
        tap->subscribe([this](std::uint32_t sender, const air_carrier::Bytes& frame) {
            std::lock_guard lock(heard.mu);
            heard.frames.emplace_back(sender, frame);
        });
    }
    // heard is declared last and so destroyed first. The subscription therefore has to end here,
    // before any member goes, and before the link under the tap is closed.
    ~MeshPair() {
        if (tap) tap->unsubscribe();
        if (listener) listener->close();
    }
};

// Lower-case hex without padding, the spelling the known node ids are compared in: 0x5a1d0001
// gives "0x5a1d0001". The longest result is ten characters and the terminator, which fits the
// buffer.
std::string hex_id(std::uint32_t n) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "0x%x", n);
    return buf;
}

TEST(Beacons, ClientHelloGoesOutOnceSignedAndIsHeardByANeighbour) {
    MeshPair mesh(meshtastic::Config_DeviceConfig_Role_CLIENT);
    mesh.home.write_config(mesh.settings_for(*mesh.a));
    // Listening starts before the program does, so a beacon sent during start-up would be counted
    // as well and break the exact count below.
    mesh.listen();
    RunningApp r;
    r.start();
    ASSERT_TRUE(eventually([&] { return r.host.has_event("notify:msg_startup_polling"); }));
    auto dev = r.app->device_mgr();
    ASSERT_FALSE(dev->is_mock());
    // Called directly on the test's thread, past the timer tick and the conditions it checks.
    AppTestPeer::send_client_hello_beacon(*r.app);
    ASSERT_TRUE(eventually([&] { return mesh.heard.count() >= 1; }));
    std::this_thread::sleep_for(500ms);  // a repeat would follow within this (the fixture's waits)
    // Held to the end of the test: count() must not be called from here on, and the tap's callback
    // would wait.
    std::lock_guard lock(mesh.heard.mu);
    ASSERT_EQ(mesh.heard.frames.size(), 1u);
    const auto f = frame_forge::FrameForge::unpack(mesh.heard.frames[0].second);
    EXPECT_EQ(static_cast<int>(f.packet_type), frame_forge::CLIENT_HELLO);
    EXPECT_EQ(f.ttl, 0);
    EXPECT_EQ(f.dest, 0xFFFFFFFFu);
    // The payload keeps its key order, so this comparison pins the order as well as the set; a
    // field added to the hello has to be added here too.
    std::vector<std::string> keys;
    for (auto& [k, v] : f.payload.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"client_version", "protocol_version", "client_min_compatible",
                                              "protocol_min_compatible", "psig_ts", "psig", "psig_pubkey"}));
    EXPECT_EQ(crypto::verify_presence_blob(f.payload, dev->node_id()).status, "ok");
    // The neighbour's device link registered the sender as a program peer.
    EXPECT_TRUE(eventually([&] {
        // Polled, because the tap having recorded the frame does not mean that the listener's
        // registration is done.
        auto ids = mesh.listener->get_known_vesk_node_ids();
        return std::find(ids.begin(), ids.end(), hex_id(mesh.a->node_num())) != ids.end();
    }));
}

TEST(Beacons, HubStatusCarriesReleaseHintsAndCensusAndTheFarewellSaysBye) {
    MeshPair mesh(meshtastic::Config_DeviceConfig_Role_ROUTER);
    mesh.home.write_config(mesh.settings_for(*mesh.a));
    mesh.listen();
    std::shared_ptr<RecordingService> broker;
    // Both this and broker are captured by reference in the callbacks given to r, so they are
    // declared before it and outlive it.
    std::atomic<int> release_gets{0};
    AppOptions o;
    o.make_device = test_devices(true);
    o.timings = fast_timings();
    // One stub answers two requests: a URL naming VERSION_INFO.json gets the release file, any
    // other gets the census.
    o.https_get = [&](const std::string& url, double) -> HttpResult {
        if (url.find("VERSION_INFO.json") != std::string::npos) {
            ++release_gets;
            // Two strings and one number: the beacon is to carry latest_client_version and
            // latest_protocol_min_compatible, but no latest_protocol_version.
            return {R"({"client_version":"Dev.12.24","protocol_version":5,"protocol_min_compatible":"1.0"})", ""};
        }
        return {R"({"clients":4,"hubs":1,"by_country":{"DE":3,"RU":1},"ts":1765000000})", ""};
    };
    RunningApp r(std::move(o), [&](TestHost& h) { return recording_factories(h, &broker, true); });
    r.start();
    ASSERT_TRUE(eventually([&] { return r.host.has_event("notify:msg_startup_polling"); }));
    ASSERT_TRUE(broker);
    // Fetched ahead of the beacon, whose "net" block is filled from the census: clients 4 arrives
    // as net.c = 4.
    AppTestPeer::fetch_network_census(*r.app);
    AppTestPeer::send_hub_status_beacon(*r.app);
    ASSERT_TRUE(eventually([&] { return mesh.heard.count() >= 1; }));
    std::this_thread::sleep_for(500ms);
    {
        std::lock_guard lock(mesh.heard.mu);
        ASSERT_EQ(mesh.heard.frames.size(), 1u);
        const auto f = frame_forge::FrameForge::unpack(mesh.heard.frames[0].second);
        EXPECT_EQ(static_cast<int>(f.packet_type), frame_forge::HUB_STATUS);
        std::vector<std::string> keys;
        for (auto& [k, v] : f.payload.items()) keys.push_back(k);
        // Only the text fields of the release file become hints.
        EXPECT_EQ(keys, (std::vector<std::string>{"latest_client_version", "latest_protocol_min_compatible",
                                                  "client_version", "protocol_version", "client_min_compatible",
                                                  "protocol_min_compatible", "net", "psig_ts", "psig", "psig_pubkey"}));
        EXPECT_EQ(f.payload["latest_client_version"], "Dev.12.24");
        EXPECT_EQ(f.payload["net"]["c"], 4);
        EXPECT_EQ(crypto::verify_presence_blob(f.payload, r.app->device_mgr()->node_id()).status, "ok");
        // Emptied so that the next wait counts from zero. The enclosing block then releases mu,
        // without which count() below would deadlock.
        mesh.heard.frames.clear();
    }
    // The release check runs at most every 6 hours, counted from the attempt.
    AppTestPeer::send_hub_status_beacon(*r.app);
    EXPECT_EQ(release_gets.load(), 1);
    // The second beacon has to arrive and be cleared before the farewell, or it would be frames[0]
    // where the bye is expected.
    ASSERT_TRUE(eventually([&] { return mesh.heard.count() >= 1; }));
    {
        std::lock_guard lock(mesh.heard.mu);
        mesh.heard.frames.clear();
    }
    AppTestPeer::send_client_bye_frame(*r.app);
    // The farewell is expected as at least two frames, unlike the single hello; the first one
    // heard is unpacked.
    ASSERT_TRUE(eventually([&] { return mesh.heard.count() >= 2; }));
    std::lock_guard lock(mesh.heard.mu);
    const auto bye = frame_forge::FrameForge::unpack(mesh.heard.frames[0].second);
    EXPECT_EQ(static_cast<int>(bye.packet_type), frame_forge::CLIENT_HELLO);
    // "bye" has to be the first key, not merely present.
    EXPECT_EQ(bye.payload.begin().key(), "bye");
    EXPECT_EQ(bye.payload["bye"], true);
}

TEST(Beacons, TicksAreGatedByDemoDeviceBrokerAndMailPoll) {
    MeshPair mesh(meshtastic::Config_DeviceConfig_Role_ROUTER);
    mesh.home.write_config(mesh.settings_for(*mesh.a));
    mesh.listen();
    std::shared_ptr<RecordingService> broker;
    AppOptions o;
    o.make_device = test_devices(true);
    o.timings = fast_timings();
    // The release check fails throughout this test, yet the hub status below still has to go out.
    o.https_get = [](const std::string&, double) -> HttpResult { return {std::nullopt, "offline"}; };
    RunningApp r(std::move(o), [&](TestHost& h) { return recording_factories(h, &broker, true); });
    r.start();
    ASSERT_TRUE(eventually([&] { return r.host.has_event("notify:msg_startup_polling"); }));
    // The broker link is not connected: the hub status tick sends nothing.
    r.host.on_ui([&] { AppTestPeer::hub_status_tick(*r.app); });
    std::this_thread::sleep_for(300ms);
    // Waits for any work the tick handed to a worker, so that a zero count does not just mean the
    // send had not run yet.
    AppTestPeer::workers(*r.app).join_all();
    EXPECT_EQ(mesh.heard.count(), 0u);
    // The only condition changed between the two ticks, so the frame that follows is due to the
    // broker link.
    broker->connected = true;
    r.host.on_ui([&] { AppTestPeer::hub_status_tick(*r.app); });
    ASSERT_TRUE(eventually([&] { return mesh.heard.count() >= 1; }));
    // Lets the tick's worker finish before the list is cleared for the demo step.
    AppTestPeer::workers(*r.app).join_all();
    {
        std::lock_guard lock(mesh.heard.mu);
        EXPECT_EQ(static_cast<int>(frame_forge::FrameForge::unpack(mesh.heard.frames[0].second).packet_type),
                  frame_forge::HUB_STATUS);
        mesh.heard.frames.clear();
    }
    // A demo device sends no beacon at all.
    auto real = r.app->device_mgr();
    // The demo device is a ROUTER too and the broker is still connected, so neither role nor
    // broker can explain the silence.
    auto demo = test_devices()(ordered_json{{"mock_mode", true}, {"mock_role", "ROUTER"}}, device::DeviceOptions{});
    // Swap, ticks and swap back run as one UI-thread call, so no other UI work sees the demo
    // device. `real` keeps the actual link alive meanwhile.
    r.host.on_ui([&] {
        AppTestPeer::set_device_mgr(*r.app, demo);
        AppTestPeer::hub_status_tick(*r.app);
        AppTestPeer::client_hello_tick(*r.app);
        AppTestPeer::set_device_mgr(*r.app, real);
    });
    std::this_thread::sleep_for(300ms);
    AppTestPeer::workers(*r.app).join_all();
    EXPECT_EQ(mesh.heard.count(), 0u);
}

}  // namespace
}  // namespace vesk::shell::testing
