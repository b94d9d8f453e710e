#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>

#include "platform/bus/topics.h"
#include "platform/meshlink/board_client.h"
#include "tools/meshsim/channel_crypto.h"
#include "tools/meshsim/lora.h"
#include "tools/meshsim/sim.h"

namespace vesk::meshsim {
namespace {

using namespace std::chrono_literals;

TEST(LoraAirtime, MatchesTheDataSheetFormula) {
    struct Case {
        ModemSettings modem;
        std::size_t bytes;
        double ms;
    };
    // Reference values of Semtech's calculator (preamble 8, explicit header, CRC on).
    const Case cases[] = {
        {{7, 125e3, 5, 8}, 10, 41.216},
        {{12, 125e3, 5, 8}, 10, 991.232},  // low data rate optimisation on
        {{9, 250e3, 5, 8}, 51, 164.352},
    };
    for (const auto& c : cases) EXPECT_NEAR(lora_airtime_seconds(c.modem, c.bytes) * 1000.0, c.ms, 0.01) << c.bytes;
    // Longer packets and slower presets take longer.
    using P = meshtastic::Config_LoRaConfig_ModemPreset;
    EXPECT_LT(lora_airtime_seconds(P::Config_LoRaConfig_ModemPreset_LONG_FAST, 50),
              lora_airtime_seconds(P::Config_LoRaConfig_ModemPreset_LONG_FAST, 200));
    EXPECT_LT(lora_airtime_seconds(P::Config_LoRaConfig_ModemPreset_SHORT_TURBO, 100),
              lora_airtime_seconds(P::Config_LoRaConfig_ModemPreset_LONG_SLOW, 100));
    EXPECT_EQ(preset_channel_name(P::Config_LoRaConfig_ModemPreset_LONG_FAST), "LongFast");
}

TEST(ChannelCrypto, DefaultKeyIndexAndRoundTrip) {
    auto k1 = expand_channel_key(std::string(1, '\x01'));
    ASSERT_TRUE(k1);
    EXPECT_EQ(static_cast<unsigned char>((*k1)[0]), 0xd4);
    EXPECT_EQ(static_cast<unsigned char>((*k1)[15]), 0x01);
    EXPECT_EQ(static_cast<unsigned char>((*expand_channel_key(std::string(1, '\x03')))[15]), 0x03);
    EXPECT_FALSE(expand_channel_key(std::string(1, '\x00')));
    EXPECT_FALSE(expand_channel_key(""));

    const std::string key(32, '\x42'), data = "fragment bytes";
    std::string c1 = channel_crypt(key, 1, 0xabc, data);
    EXPECT_NE(c1, data);
    EXPECT_EQ(channel_crypt(key, 1, 0xabc, c1), data);
    EXPECT_NE(channel_crypt(key, 2, 0xabc, data), c1);  // the packet id is part of the nonce
    EXPECT_NE(channel_crypt(key, 1, 0xabd, data), c1);  // and so is the sender
    EXPECT_EQ(channel_crypt(std::string(1, '\x00'), 1, 1, data), data);
}

TEST(Simulator, AirTimeDelaysDeliveryByAtLeastTheFormulasValue) {
    AirOptions air;
    air.airtime = true;
    Simulator sim(air);
    auto preset = meshtastic::Config_LoRaConfig_ModemPreset_SHORT_TURBO;
    auto& a = sim.add_board({.node_num = 0x10, .preset = preset, .announce_on_start = false});
    auto& b = sim.add_board({.node_num = 0x20, .preset = preset, .announce_on_start = false});
    bus::Bus bus;
    meshlink::ClientOptions o;
    o.bus = &bus;
    auto ca = meshlink::BoardClient::open_tcp("127.0.0.1", a.port(), o);
    auto cb = meshlink::BoardClient::open_tcp("127.0.0.1", b.port(), o);
    std::mutex m;
    std::condition_variable cv;
    std::optional<Clock::time_point> at;
    bus::Subscription s(bus, vesk::bus::topics::kReceivePrivateApp, [&](const bus::Kwargs&) {
        std::lock_guard lock(m);
        at = Clock::now();
        cv.notify_all();
    });
    meshlink::Bytes payload(200, 0x11);
    auto start = Clock::now();
    auto sent = ca->sendData(payload, {.destinationId = 0x20u});
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return at.has_value(); }));
    double on_air = lora_airtime_seconds(preset, kRadioHeaderBytes + sent.decoded().ByteSizeLong());
    EXPECT_GE(std::chrono::duration<double>(*at - start).count(), on_air);
    EXPECT_EQ(a.stats().transmissions, 1u);
    ca->close();
    cb->close();
}

// The error reason of a routing answer as the board client maps it.
std::string routing_reason(const meshlink::Json& packet) {
    const auto& d = packet.value("decoded", meshlink::Json::object());
    const auto& r = d.value("routing", meshlink::Json::object());
    return r.value("errorReason", std::string("?"));
}

// Sends a packet to `to` asking for an acknowledgement and returns the routing answer's reason.
std::string send_and_wait(meshlink::BoardClient& client, std::uint32_t to, std::size_t bytes) {
    auto answer = std::make_shared<std::promise<std::string>>();
    auto once = std::make_shared<std::once_flag>();
    client.sendData(meshlink::Bytes(bytes, 0x22), {.destinationId = to,
                                                   .wantAck = true,
                                                   .onResponse =
                                                       [answer, once](const meshlink::Json& p) {
                                                           std::call_once(
                                                               *once, [&] { answer->set_value(routing_reason(p)); });
                                                       },
                                                   .onResponseAckPermitted = true});
    auto f = answer->get_future();
    if (f.wait_for(10s) != std::future_status::ready) return "no answer";
    return f.get();
}

TEST(Simulator, DutyCycleRefusesTheClientPastItsShareOfTheWindowAndRecovers) {
    AirOptions air;
    air.airtime = true;
    air.airtime_scale = 0.01;  // a 200-byte LongFast packet then takes about 20 ms
    air.duty_cycle = true;
    // One LongFast packet of 200 bytes is about 3 % of a minute, over a limit of 1 %; the
    // window is 0.6 s of real time, far longer than a send and its answer take.
    air.duty_cycle_percent = 1;
    air.duty_cycle_window = 60s;
    std::vector<Transmission> seen;
    std::mutex seen_mutex;
    air.on_transmission = [&](const Transmission& t) {
        std::lock_guard lock(seen_mutex);
        seen.push_back(t);
    };
    Simulator sim(air);
    auto& a = sim.add_board({.node_num = 0x10, .announce_on_start = false});
    auto& b = sim.add_board({.node_num = 0x20, .announce_on_start = false});
    EXPECT_DOUBLE_EQ(a.duty_cycle_limit_percent(), 1);
    EXPECT_DOUBLE_EQ(region_duty_cycle_percent(meshtastic::Config_LoRaConfig_RegionCode_EU_868), 10);
    EXPECT_DOUBLE_EQ(region_duty_cycle_percent(meshtastic::Config_LoRaConfig_RegionCode_US), 100);
    bus::Bus bus;
    meshlink::ClientOptions o;
    o.bus = &bus;
    auto ca = meshlink::BoardClient::open_tcp("127.0.0.1", a.port(), o);
    auto cb = meshlink::BoardClient::open_tcp("127.0.0.1", b.port(), o);

    EXPECT_EQ(send_and_wait(*ca, 0x20, 200), "NONE");  // under the limit: sent
    sim.sync();
    EXPECT_GT(a.duty_cycle_used_percent(), 1);
    const auto sent_before = a.stats().transmissions;
    EXPECT_EQ(send_and_wait(*ca, 0x20, 10), "DUTY_CYCLE_LIMIT");  // past it: refused ...
    sim.sync();
    EXPECT_EQ(a.stats().transmissions, sent_before);  // ... and never on the air
    EXPECT_EQ(a.stats().duty_cycle_refusals, 1u);
    EXPECT_LT(b.duty_cycle_used_percent(), 1);  // the acknowledgement is b's own share

    // Once the window has moved past the transmission, the board sends again.
    std::this_thread::sleep_for(700ms);
    EXPECT_LE(a.duty_cycle_used_percent(), 1);
    EXPECT_EQ(send_and_wait(*ca, 0x20, 10), "NONE");

    sim.sync();
    std::lock_guard lock(seen_mutex);
    const auto own = std::count_if(seen.begin(), seen.end(), [](const Transmission& t) {
        return t.board == 0x10 && !t.relayed && !t.acknowledgement;
    });
    EXPECT_EQ(own, 2);  // the refused packet was never transmitted
    // Each record carries the payload as the air carried it.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const Transmission& t) {
        return t.board == 0x10 && !t.acknowledgement && t.payload == std::string(200, '\x22');
    }));
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const Transmission& t) {
        return t.board == 0x20 && t.acknowledgement && t.to == 0x10;
    }));
    ca->close();
    cb->close();
}

TEST(Simulator, RejectsBadBoardsAndServesNoClientWhenAsked) {
    Simulator sim;
    EXPECT_THROW(sim.add_board({.node_num = 0}), std::invalid_argument);
    EXPECT_THROW(sim.add_board({.node_num = 0xFFFFFFFF}), std::invalid_argument);
    sim.add_board({.node_num = 7});
    EXPECT_THROW(sim.add_board({.node_num = 7}), std::invalid_argument);
    EXPECT_THROW(sim.board(8), std::out_of_range);
    auto& quiet = sim.add_board({.node_num = 9, .serve_tcp = false});
    EXPECT_EQ(quiet.port(), 0);
    EXPECT_FALSE(quiet.has_client());
}

TEST(Simulator, ProgramRunsAndPrintsItsBoards) {
    const std::string program = MESHSIM_PROGRAM;
    std::string cmd = program + " --boards 3 --airtime --preset SHORT_TURBO --run-seconds 0.2";
    FILE* f = ::popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[256];
    int lines = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::string(line).rfind("node 0x", 0) == 0) ++lines;
    int rc = ::pclose(f);
    EXPECT_EQ(lines, 3);
    EXPECT_EQ(WEXITSTATUS(rc), 0);
    std::string bad = program + " --boards 0 2>/dev/null";
    EXPECT_EQ(WEXITSTATUS(std::system(bad.c_str())), 2);
    std::string too_many_hubs = program + " --boards 2 --first-role ROUTER --role-boards 3 2>/dev/null";
    EXPECT_EQ(WEXITSTATUS(std::system(too_many_hubs.c_str())), 2);
    std::string too_many_gateways = program + " --boards 2 --first-mqtt 127.0.0.1:1 --mqtt-boards 3 2>/dev/null";
    EXPECT_EQ(WEXITSTATUS(std::system(too_many_gateways.c_str())), 2);
}

}  // namespace
}  // namespace vesk::meshsim
