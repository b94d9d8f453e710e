// The bounds of the connect and close on a clock the test turns by hand: the bounded open,
// the bounded close, the radio send lock wait, the admin session-key wait and the channel
// read-back. Each bound is checked to the millisecond without waiting for it.
#include <future>
#include <thread>

#include "air_carrier/air_carrier.h"
#include "app/device/tests/device_fixture.h"
#include "frame_forge/constants.h"
#include "platform/bus/bus.h"
#include "platform/bus/topics.h"

namespace vesk::device {
namespace {

using testing::DeviceLog;
using testing::ManualClock;
using testing::StandInBoard;

constexpr double START = 1000.0;

struct Bounds : ::testing::Test {
    testing::TempHome home;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(START);
    std::shared_ptr<StandInBoard> board = std::make_shared<StandInBoard>();
    std::unique_ptr<DeviceManager> m;

    void SetUp() override { DeviceLog::get().clear(); }

    static ordered_json settings() {
        return ordered_json{{"mock_mode", false}, {"mock_role", "CLIENT"}, {"device", "0xfeed"}};
    }
    DeviceOptions options(std::function<InterfacePtr(const ordered_json&)> opener) {
        DeviceOptions o;
        o.opener = std::move(opener);
        o.internet_probe = [] { return true; };
        o.clock = clock;
        return o;
    }
    // Constructs the manager on another thread (the constructor blocks while it connects).
    std::future<void> construct(std::function<InterfacePtr(const ordered_json&)> opener) {
        return std::async(std::launch::async, [this, opener = std::move(opener)] {
            m = std::make_unique<DeviceManager>(settings(), options(opener));
        });
    }
    static bool finished(std::future<void>& f, double seconds = 0.0) {
        return f.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
    }
    // Connected to the stand-in, which already holds the own channel (no channel waits).
    void connect_plainly() {
        board->set_slot(
            testing::channel_slot(1, std::string(frame_forge::VESK_MESH_CHANNEL_NAME), testing::own_channel_psk()));
        auto f = construct([b = board](const ordered_json&) { return b; });
        ASSERT_TRUE(finished(f, 20.0));
        f.get();
        ASSERT_FALSE(m->is_mock());
    }
};

// A latch the opener waits on, in real time.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<bool> entered{false};
    void release() {
        {
            std::lock_guard lock(mu);
            open = true;
        }
        cv.notify_all();
    }
    void pass() {
        entered = true;
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return open; });
    }
};

TEST_F(Bounds, OpenGivesUpAtExactlyTheOpenTimeoutAndTheLateLinkIsClosed) {
    auto gate = std::make_shared<Gate>();
    auto f = construct([gate, b = board](const ordered_json&) -> InterfacePtr {
        gate->pass();
        return b;
    });
    ASSERT_TRUE(clock->await_wait(START + DeviceManager::OPEN_TIMEOUT));
    clock->advance(DeviceManager::OPEN_TIMEOUT - 0.001);
    EXPECT_FALSE(finished(f, 0.05));  // 149.999 s: still waiting
    clock->advance(0.001);
    ASSERT_TRUE(finished(f, 20.0));
    f.get();
    EXPECT_TRUE(m->is_mock());
    EXPECT_EQ(m->node_id(), "0xfeed");
    ASSERT_TRUE(m->mock_reason());
    EXPECT_NE(m->mock_reason()->find("открытие платы не завершилось за 150с"), std::string::npos) << *m->mock_reason();
    EXPECT_EQ(m->interface_generation(), 0);
    EXPECT_TRUE(DeviceLog::get().has("The board did not open within 150 s"));
    EXPECT_EQ(board->closes(), 0);
    gate->release();  // the board answers after all: its link must not stay open
    EXPECT_TRUE(testing::eventually([&] { return board->closes() == 1; }));
    EXPECT_EQ(m->interface(), nullptr);
}

TEST_F(Bounds, OpenThatEndsJustInsideTheBoundIsUsed) {
    board->set_slot(
        testing::channel_slot(2, std::string(frame_forge::VESK_MESH_CHANNEL_NAME), testing::own_channel_psk()));
    auto gate = std::make_shared<Gate>();
    auto f = construct([gate, b = board](const ordered_json&) -> InterfacePtr {
        gate->pass();
        return b;
    });
    ASSERT_TRUE(clock->await_wait(START + DeviceManager::OPEN_TIMEOUT));
    clock->advance(DeviceManager::OPEN_TIMEOUT - 0.001);
    gate->release();
    ASSERT_TRUE(finished(f, 20.0));
    f.get();
    EXPECT_FALSE(m->is_mock());
    EXPECT_EQ(m->node_id(), "0x5eed0001");
    EXPECT_EQ(m->role(), "ROUTER");
    EXPECT_EQ(m->board_region(), "EU_868");
    EXPECT_EQ(m->mock_reason(), std::nullopt);
    EXPECT_EQ(m->interface(), board);
    EXPECT_EQ(m->interface_generation(), 1);
    EXPECT_FALSE(DeviceLog::get().has("did not open"));
}

TEST_F(Bounds, HangingCloseReturnsAfterTheCloseTimeout) {
    connect_plainly();
    board->hang_close = true;
    const double t0 = clock->now();
    auto closing = std::async(std::launch::async, [&] { m->close(); });
    ASSERT_TRUE(clock->await_wait(t0 + DeviceManager::CLOSE_TIMEOUT));
    ASSERT_TRUE(testing::eventually([&] { return board->closes() == 1; }));
    // The manager has let go of the link at once, before the close ends.
    EXPECT_EQ(m->interface(), nullptr);
    EXPECT_EQ(m->interface_generation(), 2);
    clock->advance(DeviceManager::CLOSE_TIMEOUT - 0.001);
    EXPECT_FALSE(finished(closing, 0.05));
    clock->advance(0.001);
    ASSERT_TRUE(finished(closing, 20.0));
    EXPECT_TRUE(DeviceLog::get().has("The board link did not close within 10 s"));
    board->release_close();
    m->close();  // nothing left to close: harmless
    EXPECT_EQ(m->interface_generation(), 2);
    EXPECT_EQ(board->closes(), 1);
}

TEST_F(Bounds, CloseWaitsForTheSendLockAtMostItsBoundThenClosesWithout) {
    connect_plainly();
    air_carrier::_send_lock.acquire();  // held by this thread, as a send in progress would
    const double t0 = clock->now();
    auto closing = std::async(std::launch::async, [&] { m->close(); });
    ASSERT_TRUE(clock->await_wait(t0 + DeviceManager::SEND_LOCK_WAIT_TIMEOUT));
    clock->advance(DeviceManager::SEND_LOCK_WAIT_TIMEOUT - 0.001);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(board->closes(), 0);  // still waiting for the lock
    clock->advance(0.001);
    EXPECT_TRUE(testing::eventually([&] { return board->closes() == 1; }));
    ASSERT_TRUE(finished(closing, 20.0));
    air_carrier::_send_lock.release();
    EXPECT_TRUE(DeviceLog::get().has("The radio send lock was not free within 5 s"));
}

TEST_F(Bounds, CloseTakesTheFreeSendLockWithoutWaiting) {
    connect_plainly();
    auto closing = std::async(std::launch::async, [&] { m->close(); });
    ASSERT_TRUE(finished(closing, 20.0));  // the clock never moved
    EXPECT_EQ(board->closes(), 1);
    EXPECT_FALSE(DeviceLog::get().has("send lock was not free"));
    // The lock was released again by the close thread.
    auto other = std::async(std::launch::async, [] {
        const bool got = air_carrier::_send_lock.try_lock();
        if (got) air_carrier::_send_lock.release();
        return got;
    });
    EXPECT_TRUE(other.get());
}

TEST_F(Bounds, CloseStopsAndJoinsTheWorkerThatMakesTheChannelAgain) {
    connect_plainly();
    // The board comes back on the same link without the own channel: the worker asks for the
    // session key and waits for it on a clock that never moves.
    board->set_slot(testing::channel_slot(1, "", "", meshtastic::Channel::DISABLED));
    bus::Kwargs kw;
    kw.set("interface", InterfacePtr(board));
    bus::Bus::global().publish(bus::topics::kConnectionEstablished, kw);
    ASSERT_TRUE(testing::eventually([&] { return board->key_requested(); }));
    auto closing = std::async(std::launch::async, [&] { m->close(); });
    ASSERT_TRUE(finished(closing, 20.0));  // the worker's wait ended at the stop
    EXPECT_TRUE(board->writes().empty());
    EXPECT_EQ(board->closes(), 1);
}

// The event of the link's first start-up exchange may reach the link after its connect has
// checked the channel already: only a reconnect (the second exchange on) checks it again.
TEST_F(Bounds, OnlyAReconnectChecksTheChannelAgain) {
    connect_plainly();
    // Back with a foreign channel of the own name: every check of the channel warns once.
    board->set_slot(testing::channel_slot(1, std::string(frame_forge::VESK_MESH_CHANNEL_NAME), "another key"));
    const char* warning = "with another key; the own channel is not created";
    ASSERT_EQ(DeviceLog::get().count(warning), 0);
    for (const std::uint64_t connection : {1U, 2U}) {
        bus::Kwargs kw;
        kw.set("interface", InterfacePtr(board));
        kw.set("connection", connection);
        bus::Bus::global().publish(bus::topics::kConnectionEstablished, kw);
    }
    ASSERT_TRUE(testing::eventually([&] { return DeviceLog::get().has(warning); }));
    auto closing = std::async(std::launch::async, [&] { m->close(); });
    ASSERT_TRUE(finished(closing, 20.0));           // joins every worker: the count is final
    EXPECT_EQ(DeviceLog::get().count(warning), 1);  // the reconnect's check only
}

TEST_F(Bounds, SessionKeyThatArrivesAfter30msIsReportedSoAndTheWriteCarriesIt) {
    auto f = construct([b = board](const ordered_json&) { return b; });
    ASSERT_TRUE(testing::eventually([&] { return board->key_requested(); }));
    ASSERT_TRUE(clock->await_wait(START + 5.0));
    clock->advance(0.030);
    EXPECT_TRUE(board->writes().empty());
    board->deliver_session_key();
    ASSERT_TRUE(finished(f, 20.0));
    f.get();
    EXPECT_FALSE(m->is_mock());
    EXPECT_TRUE(DeviceLog::get().has("Admin session key received after 30 ms"));
    const auto writes = board->writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].session_passkey(), "sim-key!");
    const auto& c = writes[0].set_channel();
    EXPECT_EQ(c.index(), 1);  // the first disabled slot
    EXPECT_EQ(c.role(), meshtastic::Channel::SECONDARY);
    EXPECT_EQ(c.settings().name(), frame_forge::VESK_MESH_CHANNEL_NAME);
    EXPECT_EQ(c.settings().psk(), testing::own_channel_psk());
    EXPECT_TRUE(c.settings().uplink_enabled());
    EXPECT_TRUE(c.settings().downlink_enabled());
    EXPECT_TRUE(DeviceLog::get().has("Channel Meshtastic-VESK is stored on the board (0 ms)"));
}

TEST_F(Bounds, NoSessionKeyWithin5sThenNoReadBackWithin15s) {
    board->answer_channel_requests = false;
    auto f = construct([b = board](const ordered_json&) { return b; });
    ASSERT_TRUE(clock->await_wait(START + 5.0));
    clock->advance(4.999);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(board->writes().empty());  // still waiting for the key
    clock->advance(0.001);
    // The write goes ahead without the key; then the read-back waits its 15 s.
    ASSERT_TRUE(clock->await_wait(START + 5.0 + DeviceManager::VESK_CHANNEL_VERIFY_TIMEOUT));
    ASSERT_EQ(board->writes().size(), 1u);
    EXPECT_TRUE(board->writes()[0].session_passkey().empty());
    EXPECT_TRUE(DeviceLog::get().has("No admin session key within 5 s; writing the channel anyway"));
    clock->advance(DeviceManager::VESK_CHANNEL_VERIFY_TIMEOUT - 0.001);
    EXPECT_FALSE(finished(f, 0.05));
    clock->advance(0.001);
    ASSERT_TRUE(finished(f, 20.0));
    f.get();
    EXPECT_FALSE(m->is_mock());  // a diagnosis only: the connect goes on
    EXPECT_TRUE(DeviceLog::get().has(
        "Channel Meshtastic-VESK not found in slot 1 after writing: found role ?, name - (15000 ms)"));
}

TEST_F(Bounds, ReadBackThatHoldsAnotherChannelNamesWhatItFound) {
    board->answer_channel_requests = false;
    auto f = construct([b = board](const ordered_json&) { return b; });
    ASSERT_TRUE(testing::eventually([&] { return board->key_requested(); }));
    board->deliver_session_key();
    ASSERT_TRUE(clock->await_wait(START + DeviceManager::VESK_CHANNEL_VERIFY_TIMEOUT));
    ASSERT_EQ(board->writes().size(), 1u);
    // The read-back comes, and slot 1 holds a foreign channel.
    board->set_slot(testing::channel_slot(1, "Elsewhere", "k"));
    ASSERT_TRUE(finished(f, 20.0));
    f.get();
    EXPECT_FALSE(m->is_mock());
    EXPECT_TRUE(DeviceLog::get().has("not found in slot 1 after writing: found role SECONDARY, name Elsewhere (0 ms)"));
}

// The carriers the link makes on the board run on the link's clock: a duty-cycle rest kept on
// that clock holds the beacon back until that clock, and no other, reaches its end.
TEST_F(Bounds, TheBoardsCarriersRestOnTheLinksClock) {
    connect_plainly();
    auto radio = m->get_beacon_radio();
    ASSERT_NE(radio, nullptr);
    clock->advance(1e9);  // far from any machine's monotonic time
    EXPECT_DOUBLE_EQ(radio->now(), clock->now());
    constexpr double kRest = 30.0;
    air_carrier::resume_duty_cycle_rest(m->interface(), clock->wall() + kRest, m->clock(), m->carrier_timing());
    ASSERT_TRUE(air_carrier::radio_resting_until().has_value());
    EXPECT_NEAR(*air_carrier::radio_resting_until(), clock->wall() + kRest, 1e-3);
    EXPECT_TRUE(radio->defers_frames_that_can_wait("broadcast", "beacon", air_carrier::AirUse::beacon));
    clock->advance(kRest + 1);
    EXPECT_FALSE(air_carrier::radio_resting_until().has_value());
    EXPECT_FALSE(radio->defers_frames_that_can_wait("broadcast", "beacon", air_carrier::AirUse::beacon));
}

}  // namespace
}  // namespace vesk::device
