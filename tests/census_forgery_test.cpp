// Forged census reports against the whole program as a hub. The hub publishes its own signed
// report on the relay; forgers then hand it reports of invented hubs, each report naming the
// node its request's frame names (so that it reads as the requester's own), dated as far ahead
// as a report may be: more of them than the hub holds places, from many addresses over TCP and
// from many relay clients. The hub's own report stays held and is the first report of every
// answer, whatever the forgers sent.
//
// The program binds the fixed hub request port and the relay listens on the relay port: the
// test runs in a network namespace of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>

#include "census_rumor/census_rumor.h"
#include "census_rumor/report_store.h"
#include "courier_line/tests/scripted_relay.h"
#include "frame_forge/constants.h"
#include "frame_forge/node_id.h"
#include "frame_forge/packet_type.h"
#include "nexus_caller/nexus_caller.h"
#include "platform/clock/clock.h"
#include "tests/support/pairing_relay.h"
#include "tools/testkit/hub_process.h"
#include "tools/testkit/program_process.h"

namespace {

namespace clt = vesk::courier_line::testing;
namespace cr = vesk::census_rumor;
namespace nc = vesk::nexus_caller;
namespace ff = vesk::frame_forge;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* TOKEN = "CENSUStoken0123456";
constexpr const char* HUB = "0xa9ea0058";

// The program as a hub on the demo device, registered on the relay at the loopback address,
// and nothing else of the internet.
std::unique_ptr<vesk::testkit::ProgramNode> start_hub() {
    vesk::testkit::ProgramSpec spec;
    spec.deployment = Json{{"RELAY_HOST", "127.0.0.1"}, {"RELAY_TOKEN", TOKEN}};
    spec.settings = Json{{"mock_mode", true},
                         {"mock_role", "ROUTER"},
                         {"mock_has_internet", false},
                         {"device", HUB},
                         {"internet_sync_enabled", true},
                         {"gateway_lease_enabled", false},
                         {"near_scout_enabled", false},
                         {"internet_direct_dht_enabled", false},
                         {"internet_direct_relay_enabled", false},
                         {"new_mail_announce_enabled", false},
                         {"dht_bootstrap_nodes", Json::array({Json::array({"127.0.0.1", 9})})},
                         {"stun_servers", Json::array({Json::array({"127.0.0.1", 9})})}};
    auto hub = std::make_unique<vesk::testkit::ProgramNode>("census-hub", 9, spec);
    hub->start();
    return hub;
}

// The reports the hub answers a small area-list request with (nothing when it did not answer).
std::optional<Json> census_answer() {
    try {
        vesk::testkit::Client reader(ff::AREAFIX_TCP_PORT, "127.0.0.250");
        auto answer = reader.ask(ff::REQ_AREA_LIST, Json{{"stats_reports", Json::array()}}, 0x4321);
        if (!answer) return std::nullopt;
        return answer->payload.value("stats_reports", Json::array());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool names(const Json& report, const std::string& node) { return report.is_object() && report.value("n", "") == node; }

// A report of the invented hub `node`, dated as far ahead of now as a receiver still takes.
Json forged_report(std::uint32_t node) {
    const double ahead = cr::MAX_FUTURE_SKEW - 60.0;
    const vesk::clock::ManualClock clock(1000.0, vesk::clock::system_clock()->wall() + ahead);
    return cr::make_signed_report(ff::canonical_node_id(node), {"0xc1"}, Json::object(), cr::Ed25519Key::generate(),
                                  clock);
}

// How the forgers reach the hub.
enum class Road { tcp, relay };

struct ForgeryCase {
    const char* name;
    Road road;
    int requesters;     // addresses (TCP) or relay clients
    int per_requester;  // requests each, one report each, naming the request's own sender
};

void PrintTo(const ForgeryCase& k, std::ostream* out) { *out << k.name; }

class CensusForgery : public ::testing::TestWithParam<ForgeryCase> {};

TEST_P(CensusForgery, TheHubsOwnReportStaysHeldAndAnsweredFirst) {
    const auto& k = GetParam();
    // A CONNECT waits for a registration of the hub: the forgers' requests come one after
    // another, faster than the hub registers again after each pairing.
    clt::PairingRelay relay(TOKEN, "127.0.0.1", ff::RELAY_PORT);
    auto hub = start_hub();
    ASSERT_TRUE(clt::wait_until([&] { return relay.hub_registered(HUB); }, 30000ms)) << hub->log();
    // The hub's own report, made when it reported to the relay.
    ASSERT_TRUE(clt::wait_until(
        [&] {
            const auto reports = census_answer();
            return reports && !reports->empty() && names(reports->at(0), HUB);
        },
        30000ms))
        << hub->log();

    int sent = 0;
    for (int r = 0; r < k.requesters; ++r) {
        for (int i = 0; i < k.per_requester; ++i) {
            const std::uint32_t node = 0x50000000u + static_cast<std::uint32_t>(r * 1000 + i);
            const Json payload{{"stats_reports", Json::array({forged_report(node)})}};
            if (k.road == Road::tcp) {
                const std::string from = "127.0.1." + std::to_string(r + 1);
                vesk::testkit::Client forger(ff::AREAFIX_TCP_PORT, from.c_str());
                ASSERT_TRUE(forger.ask(ff::REQ_AREA_LIST, payload, node)) << from;
            } else {
                nc::RequestContext o;
                o.node_id = ff::canonical_node_id(node);
                o.targets = std::vector<nc::TcpTarget>{};
                o.relay = nc::RelaySettings{"127.0.0.1", relay.port(), TOKEN, HUB};
                nc::NexusCaller forger(o);
                ASSERT_TRUE(forger.request(ff::REQ_AREA_LIST, payload, {.timeout = 30.0})) << r;
                ASSERT_EQ(forger.last_channel(), "relay");
            }
            ++sent;
        }
    }
    ASSERT_GT(static_cast<std::size_t>(sent), cr::MAX_REPORTS_HELD);

    const auto reports = census_answer();
    ASSERT_TRUE(reports);
    std::size_t forged = 0;
    for (const auto& r : *reports) forged += r.value("n", "").starts_with("0x5") ? 1 : 0;
    std::printf("figure: %s: %d forged reports sent; answer holds %zu reports, %zu forged, first %s\n", k.name, sent,
                reports->size(), forged, reports->empty() ? "none" : reports->at(0).value("n", "?").c_str());
    ASSERT_FALSE(reports->empty()) << "the answer carries no report";
    EXPECT_TRUE(names(reports->at(0), HUB)) << "the hub's own report is not the first of its answer";
    EXPECT_EQ(hub->stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, CensusForgery,
                         ::testing::Values(ForgeryCase{"tcp_26_addresses", Road::tcp, 26, 8},
                                           ForgeryCase{"relay_26_clients", Road::relay, 26, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
