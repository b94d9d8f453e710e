/*
 * Tests the Bluetooth link and the BlueZ discovery helpers without a radio. SimGattPort stands in
 * for the adapter: messages from a simulated board are queued under a mutex and popped by reads,
 * while writes go straight to the board. A parameterized test runs a whole client over it, with
 * and without notifications, and a second client on TCP sends the packet to be received. The
 * remaining tests feed device and characteristic lists, addresses and a missing system bus to the
 * helpers.
 */
#include "platform/meshlink/ble.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/bus/topics.h"
#include "platform/meshlink/board_client.h"
#include "tools/meshsim/sim.h"

namespace vesk::meshlink::ble {
namespace {

// A GATT port whose far side is a simulated board: from-radio reads pop what the board sent,
// to-radio writes go to the board, and every message from the board raises a notification
// (unless notifications are switched off, as when the adapter loses them).
class SimGattPort : public GattPort {
public:
    SimGattPort(meshsim::Board& board, bool notifications) : board_(board), notifications_(notifications) {}

    void connect() override {
        // Attaching yields the function that carries messages to the board, so write_to_radio may
        // be called only after connect.
        to_board_ = board_.attach_message_client([this](const Bytes& from_radio) {
            std::function<void()> fn;
            {
                std::lock_guard lock(mutex_);
                queue_.push_back(from_radio);
                // The callback is copied under the lock but called after its release, because a
                // callback that reads at once would lock the same mutex again in read_from_radio.
                fn = notify_;
            }
            // The message is queued before this point, so a reader woken by the call finds it.
            // Until set_notify installs a callback fn is empty, and messages just wait in the
            // queue.
            if (fn && notifications_) fn();
        });
        ++connects;
    }
    void write_to_radio(const Bytes& m) override {
        // Mirrors the size limit of a real characteristic, so an oversized message from the link
        // fails the test.
        if (m.size() > 512) throw LinkError("write larger than the characteristic allows");
        to_board_(m);
    }
    Bytes read_from_radio() override {
        std::lock_guard lock(mutex_);
        ++reads;
        // An empty result means that nothing is waiting.
        if (queue_.empty()) return {};
        Bytes b = std::move(queue_.front());
        queue_.pop_front();
        return b;
    }
    // Takes the lock because the board's callback copies notify_ under it. A copy made earlier may
    // still run after this returns.
    void set_notify(std::function<void()> fn) override {
        std::lock_guard lock(mutex_);
        notify_ = std::move(fn);
    }
    void disconnect() override {}
    std::string describe() const override { return "sim-gatt"; }

    std::atomic<int> connects{0};
    std::atomic<int> reads{0};

private:
    meshsim::Board& board_;
    bool notifications_;
    std::function<void(const Bytes&)> to_board_;
    std::mutex mutex_;
    std::deque<Bytes> queue_;
    std::function<void()> notify_;
};

// The parameter says whether the port raises notifications.
class BleLinkTest : public ::testing::TestWithParam<bool> {};

TEST_P(BleLinkTest, ConfigAndPacketsOverTheGattProtocol) {
    bus::Bus bus;
    meshsim::Simulator sim;
    // Without TCP, board a can be reached only through the GATT port.
    auto& a = sim.add_board({.node_num = 0xa1, .serve_tcp = false});
    auto& b = sim.add_board({.node_num = 0xb2});
    ClientOptions opts;
    opts.bus = &bus;
    opts.config_timeout = std::chrono::seconds(10);
    auto port = std::make_unique<SimGattPort>(a, GetParam());
    // The link takes ownership of the port, so this plain pointer is kept to read its counter and
    // is valid only while the link holds the port.
    auto* raw = port.get();
    auto client = BoardClient::connect(make_ble_link(std::move(port), std::chrono::milliseconds(20)), opts);
    EXPECT_EQ(client->kind(), LinkKind::ble);
    EXPECT_EQ(client->localNode().nodeNum(), 0xa1u);
    ASSERT_TRUE(client->localNode().channels().has_value());
    EXPECT_EQ(client->localNode().channels()->size(), 8u);
    // One connect must be enough for the whole configuration exchange.
    EXPECT_EQ(raw->connects.load(), 1);

    std::mutex m;
    std::condition_variable cv;
    std::optional<Json> got;
    // Subscribed before the sender opens, so the packet cannot arrive unobserved.
    bus.subscribe(vesk::bus::topics::kReceivePrivateApp, [&](const bus::Kwargs& kw) {
        std::lock_guard lock(m);
        got = kw.at<Json>("packet");
        cv.notify_all();
    });
    auto sender = BoardClient::open_tcp("127.0.0.1", b.port(), opts);
    sender->sendData(Bytes{7, 7, 7}, {.destinationId = 0xa1u});
    std::unique_lock lock(m);
    // The predicate also covers a packet that arrived before the wait began, whose notification
    // would otherwise be missed.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.has_value(); }));
    EXPECT_EQ((*got)["from"], 0xb2u);
    // Also checks the representation: base64 text would make json_bytes return nothing.
    EXPECT_EQ(json_bytes((*got)["decoded"]["payload"]), (Bytes{7, 7, 7}));
    // Released before closing, so that a late callback can still take the mutex.
    lock.unlock();
    client->close();
    sender->close();
}

// With notifications (the normal case) and without (lost notifications: the idle poll reads).
INSTANTIATE_TEST_SUITE_P(Notifications, BleLinkTest, ::testing::Bool());

TEST(BleScan, KeepsOnlyDevicesOfferingTheService) {
    // The first device lists the service second and in upper case, which must still match. The
    // second offers another service only, and the third has no name, which must come back as an
    // empty string.
    std::vector<BluezDevice> devices = {
        {"/org/bluez/hci0/dev_AA_00_00_00_00_01",
         "AA:00:00:00:00:01",
         std::string("Meshtastic_1a2b"),
         {"0000180f-0000-1000-8000-00805f9b34fb", "6BA1B218-15A8-461F-9FA8-5DCAE273EAFD"}},
        {"/org/bluez/hci0/dev_AA_00_00_00_00_02",
         "AA:00:00:00:00:02",
         std::string("Headphones"),
         {"0000110b-0000-1000-8000-00805f9b34fb"}},
        {"/org/bluez/hci0/dev_AA_00_00_00_00_03", "AA:00:00:00:00:03", std::nullopt, {kServiceUuid}},
    };
    auto found = meshtastic_devices(devices);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name, "Meshtastic_1a2b");
    EXPECT_EQ(found[0].address, "AA:00:00:00:00:01");
    EXPECT_EQ(found[1].name, "");
}

// All three characteristics must lie under the given device path. The from-radio entry is spelled
// in upper case to check that letter case does not matter.
TEST(BleScan, FindsTheThreeCharacteristicsOfOneDevice) {
    const std::string dev = "/org/bluez/hci0/dev_AA_00_00_00_00_01";
    std::vector<BluezCharacteristic> chars = {
        {dev + "/service0010/char0011", kToRadioUuid},
        {dev + "/service0010/char0013", "2C55E69E-4993-11ED-B878-0242AC120002"},
        {"/org/bluez/hci0/dev_BB_00_00_00_00_09/service0010/char0015", kFromNumUuid},
    };
    EXPECT_FALSE(find_characteristics(dev, chars));  // from-num belongs to another device
    chars.push_back({dev + "/service0010/char0015", kFromNumUuid});
    auto p = find_characteristics(dev, chars);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->to_radio, dev + "/service0010/char0011");
    EXPECT_EQ(p->from_radio, dev + "/service0010/char0013");
    EXPECT_EQ(p->from_num, dev + "/service0010/char0015");
}

TEST(BleScan, DevicePathFromAddress) {
    EXPECT_EQ(device_path("/org/bluez/hci0", "aa:bb:cc:dd:ee:0f"), "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_0F");
    // In order: empty, too few groups, wrong separators, a digit that is not hexadecimal, and too
    // many groups.
    for (const char* bad : {"", "aa:bb:cc:dd:ee", "aa-bb-cc-dd-ee-ff", "gg:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff:00"})
        EXPECT_FALSE(device_path("/org/bluez/hci0", bad)) << bad;
}

TEST(BleScan, NoSystemBusIsAnOrdinaryFailure) {
    // On a machine without BlueZ the scan and the open fail with an error, never a crash.
    if (std::getenv("DBUS_SYSTEM_BUS_ADDRESS") == nullptr && access("/run/dbus/system_bus_socket", F_OK) == 0)
        GTEST_SKIP() << "a system bus is present; the failure path is not reachable here";
    EXPECT_THROW(scan(std::chrono::milliseconds(10)), std::runtime_error);
    // Building the port must succeed even here; the failure is expected only from connect, as a
    // LinkError.
    auto port = make_bluez_port("AA:00:00:00:00:01");
    EXPECT_THROW(port->connect(), LinkError);
}

}  // namespace
}  // namespace vesk::meshlink::ble
