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

// The device metrics of the Telemetry packets a client received from its own board.
class TelemetryLog {
public:
    explicit TelemetryLog(bus::Bus& bus)
        : sub_(bus, "meshtastic.receive.data.TELEMETRY_APP", [this](const bus::Kwargs& kw) {
              const auto* p = kw.get_if<meshlink::Json>("packet");
              if (p == nullptr) return;
              const auto& m = p->value("decoded", meshlink::Json::object())
                                  .value("telemetry", meshlink::Json::object())
                                  .value("deviceMetrics", meshlink::Json::object());
              std::lock_guard lock(m_);
              got_.push_back({p->value("from", 0u), p->value("to", 0u), m.value("airUtilTx", -1.0),
                              m.value("channelUtilization", -1.0)});
          }) {}
    struct Report {
        std::uint32_t from, to;
        double air_util_tx, channel_utilization;
    };
    std::vector<Report> of(std::uint32_t board) {
        std::lock_guard lock(m_);
        std::vector<Report> out;
        for (const auto& r : got_)
            if (r.from == board) out.push_back(r);
        return out;
    }

private:
    std::mutex m_;
    std::vector<Report> got_;
    bus::Subscription sub_;
};

TEST(Simulator, BoardsReportTheirAirToTheirClientOnlyOnceAnInterval) {
    AirOptions air;
    air.airtime = true;
    air.airtime_scale = 0.01;       // a simulated minute is 0.6 s
    air.telemetry_interval = 10s;   // a report every 0.1 s
    air.duty_cycle_window = 3600s;  // 36 s: nothing ages out during the test
    std::vector<Transmission> seen;
    std::mutex seen_mutex;
    air.on_transmission = [&](const Transmission& t) {
        std::lock_guard lock(seen_mutex);
        seen.push_back(t);
    };
    Simulator sim(air);
    auto& a = sim.add_board({.node_num = 0x10, .announce_on_start = false});
    auto& b = sim.add_board({.node_num = 0x20, .announce_on_start = false});
    // No client, and out of everyone's reach (it would relay what it hears).
    auto& quiet = sim.add_board({.node_num = 0x30, .announce_on_start = false});
    sim.set_link_both(0x10, 0x30, {.hears = false});
    sim.set_link_both(0x20, 0x30, {.hears = false});
    bus::Bus bus;
    TelemetryLog reports(bus);
    meshlink::ClientOptions o;
    o.bus = &bus;
    auto ca = meshlink::BoardClient::open_tcp("127.0.0.1", a.port(), o);
    auto cb = meshlink::BoardClient::open_tcp("127.0.0.1", b.port(), o);

    // a transmits only the acknowledgement of b's packet: its share is air the client of a
    // never handed to it.
    ASSERT_EQ(send_and_wait(*cb, 0x10, 200), "NONE");
    sim.sync();
    double a_air = 0, b_air = 0;
    {
        std::lock_guard lock(seen_mutex);
        for (const auto& t : seen) (t.board == 0x10 ? a_air : b_air) += t.airtime_seconds;
    }
    const double a_share = a.duty_cycle_used_percent();
    EXPECT_NEAR(a_share, 100.0 * a_air / 3600.0, 1e-6);
    ASSERT_GT(a_share, 0);
    const auto a_reports = [&] { return reports.of(0x10).size(); };
    const auto before = a_reports();
    for (int i = 0; i < 500 && a_reports() < before + 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(a_reports(), before + 2);
    const auto latest = reports.of(0x10).back();
    EXPECT_NEAR(latest.air_util_tx, a_share, 1e-4);
    EXPECT_EQ(latest.to, 0xFFFFFFFFu);
    ASSERT_TRUE(ca->air_util_report().has_value());
    EXPECT_NEAR(ca->air_util_report()->air_util_tx, a_share, 1e-4);
    // The channel was busy with b's packet and a's acknowledgement for a report within the
    // minute after them; a minute later it is idle again.
    double busiest = 0;
    for (const auto& r : reports.of(0x10)) busiest = std::max(busiest, r.channel_utilization);
    EXPECT_NEAR(busiest, 100.0 * (a_air + b_air) / 60.0, 1e-3);
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(reports.of(0x10).back().channel_utilization, 0);
    EXPECT_NEAR(reports.of(0x10).back().air_util_tx, a_share, 1e-4);

    // The reports go to the client only: none was on the air, and a board without a client
    // sends none.
    {
        std::lock_guard lock(seen_mutex);
        for (const auto& t : seen) EXPECT_NE(t.portnum, static_cast<int>(meshtastic::TELEMETRY_APP));
    }
    EXPECT_EQ(quiet.stats().telemetry_reports, 0u);
    EXPECT_GE(a.stats().telemetry_reports, 2u);

    // The own node_info of the configuration exchange carries the same share.
    ca->close();
    auto again = meshlink::BoardClient::open_tcp("127.0.0.1", a.port(), o);
    const auto own = again->getMyNodeInfo();
    ASSERT_TRUE(own.has_value());
    EXPECT_NEAR(own->value("deviceMetrics", meshlink::Json::object()).value("airUtilTx", -1.0), a_share, 1e-4);
    again->close();

    // No client, no reports; nor with the reports switched off.
    const auto stopped = [&](Board& board) {
        std::this_thread::sleep_for(150ms);
        const auto n = board.stats().telemetry_reports;
        std::this_thread::sleep_for(300ms);
        return board.stats().telemetry_reports == n;
    };
    a.drop_client();
    EXPECT_TRUE(stopped(a));
    b.set_telemetry_reports(false);
    EXPECT_TRUE(stopped(b));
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
