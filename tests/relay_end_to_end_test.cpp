// End to end through the relay: the real stand-alone hub in its own process, reached only
// through a relay on loopback that pairs a node's CONNECT with the hub's registration (the
// hub's relay registration pipes each pairing to the hub on the loopback address). One node
// pushes a message and announces it; the other node's watcher gets the relay's notice, and
// its poll synchronises the area through the relay: offer, fetch, verify, store.
#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "census_rumor/census_rumor.h"
#include "census_rumor/report_store.h"
#include "frame_forge/node_id.h"
#include "store/crypto_utils.h"
#include "store/database.h"
#include "store/models.h"
#include "courier_line/relay_ops.h"
#include "courier_line/relay_registration.h"
#include "courier_line/relay_watcher.h"
#include "courier_line/tests/scripted_relay.h"
#include "tests/support/pairing_relay.h"
#include "frame_forge/packet_type.h"
#include "nexus_caller/nexus_caller.h"
#include "nexus_caller/sync.h"
#include "tools/testkit/hub_process.h"
#include "tools/testkit/scratch.h"

namespace {

namespace cl = vesk::courier_line;
namespace clt = vesk::courier_line::testing;
namespace nc = vesk::nexus_caller;
namespace ff = vesk::frame_forge;
using vesk::models::Message;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* TOKEN = "E2Etoken0123456789";
constexpr const char* HUB = "0xa9ea0001";
constexpr const char* READER = "0xaaaa";  // watches and polls
constexpr const char* WRITER = "0xbbbb";  // pushes and announces
constexpr const char* AREA = "EN.TALK";   // a base area: open on every hub without governance

Message signed_message(const std::string& id) {
    Message m;
    m.msg_id = id;
    m.area_name = AREA;
    m.from_user = "Writer";
    m.from_node = WRITER;
    m.to_user = "All";
    m.to_node = "*";
    m.subject = "Through the relay";
    // Written now, as a composer stamps it (local time).
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M", &local);
    m.timestamp = stamp;
    m.body = "Written on one node, read on another, carried by the relay.";
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x42);
    std::array<std::uint8_t, 32> enc{};
    enc.fill(0x43);
    vesk::crypto::SigningKey signer(seed);
    vesk::crypto::EncryptionKey encryption(enc);
    vesk::crypto::sign_message(m, signer, encryption);
    return m;
}

nc::NexusCaller relay_client(const std::string& own_id, int relay_port) {
    nc::RequestContext o;
    o.node_id = own_id;
    o.targets = std::vector<nc::TcpTarget>{};  // no direct road: the hub has no reachable port
    o.relay = nc::RelaySettings{"127.0.0.1", relay_port, TOKEN, HUB};
    return nc::NexusCaller(o);
}

// The reader's poll of one area through the relay: the hub's offer, the missing
// messages fetched, verified and stored. Answers how many were stored.
int poll_area(const std::string& area, int relay_port) {
    auto client = relay_client(READER, relay_port);
    const nc::RequestOptions opts{.timeout = 30.0};
    auto offer = client.request(ff::SYNC_REQ, Json{{"area", area}, {"since_id", ""}, {"since_ts", ""}}, opts);
    if (!offer || offer->resp_type != ff::SYNC_OFFER || client.last_channel() != "relay") return -1;
    Json missing = Json::array();
    for (const auto& entry : offer->payload.value("offer", Json::array())) {
        const std::string id = entry.value("msg_id", "");
        if (!id.empty() && !vesk::database::DatabaseManager::get_message(id)) missing.push_back(id);
    }
    if (missing.empty()) return 0;
    auto data = client.request(ff::GET_DATA, Json{{"area", area}, {"msg_ids", missing}}, opts);
    if (!data || data->resp_type != ff::RESP_DATA) return -1;
    int stored = 0;
    for (const auto& d : data->payload.value("messages", Json::array())) {
        Message m = Message::from_dict(d);
        if (!vesk::crypto::verify_message(m)) continue;
        m.is_verified = true;
        if (vesk::database::DatabaseManager::add_message(m)) ++stored;
    }
    return stored;
}

class RelayEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        vesk::database::DatabaseManager::init_db();
        cl::set_identity_provider([k = key] { return clt::test_identity(k); });
        relay_timing.control_timeout = 30.0;
        relay_timing.reconnect_delay = 0.05;
        // The hub's deployment file: the network's values, the relay on loopback.
        std::ifstream shipped(std::filesystem::path(VESK_SOURCE_DIR_DEFAULT) / "deployment.json");
        Json dep = Json::parse(shipped);
        dep["RELAY_HOST"] = "127.0.0.1:" + std::to_string(relay.port());
        dep["RELAY_TOKEN"] = TOKEN;
        std::ofstream(hub_dir / "deployment.json") << dep.dump(2);
    }
    void TearDown() override { cl::set_identity_provider({}); }

    vesk::testkit::ScratchHome home{"vesk-relay-e2e"};        // the reader's base directory and store
    vesk::testkit::ScratchDir hub_dir{"vesk-relay-e2e-hub"};  // the hub's store and deployment file
    vesk::census_rumor::Ed25519Key key = vesk::census_rumor::Ed25519Key::generate();
    clt::PairingRelay relay{TOKEN};
    cl::Timing relay_timing;  // of the registrations and watchers the test runs
};

TEST_F(RelayEndToEnd, NoticeThroughTheRelayTriggersAPollThatSyncsTheArea) {
    vesk::testkit::HubProcess hub(
        vesk::testkit::HubSpec{.node_id = HUB,
                               .options = {"--home", hub_dir.path().string(), "--db", (hub_dir / "hub.db").string(),
                                           "--deployment", (hub_dir / "deployment.json").string()}});
    const int hub_port = hub.port();
    ASSERT_TRUE(hub.alive()) << hub.err();

    // The hub's side: registered on the relay, pairings piped to the hub on loopback.
    cl::RelayRegistration registration("127.0.0.1", relay.port(), TOKEN, HUB, hub_port, {}, {}, {}, relay_timing);
    registration.start();
    ASSERT_TRUE(clt::wait_until([&] { return relay.hub_registered(HUB); }, 30000ms));

    // The reader watches; a notice starts its poll on a worker of its own.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<std::string>> notices;
    int polled = -2;
    std::thread poller;
    cl::RelayWatcher watcher(
        "127.0.0.1", relay.port(), TOKEN, READER,
        [&](const std::vector<std::string>& areas) {
            std::lock_guard lock(mu);
            notices.push_back(areas);
            if (!poller.joinable()) {
                poller = std::thread([&, areas] {
                    const int n = poll_area(areas.front(), relay.port());
                    std::lock_guard l(mu);
                    polled = n;
                    cv.notify_all();
                });
            }
        },
        relay_timing);
    watcher.start();
    ASSERT_TRUE(clt::wait_until([&] { return relay.watching(READER); }, 30000ms));

    // The writer pushes a message to the hub through the relay and announces it.
    const Message m = signed_message("e2e00001");
    {
        auto writer = relay_client(WRITER, relay.port());
        Json push = m.to_dict();
        push["area"] = AREA;
        push["area_title"] = "End to end";
        auto ack = writer.request(ff::ECHO_MSG, push, {.timeout = 30.0});
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->resp_type, ff::ACK);
        EXPECT_EQ(ack->payload["status"], "OK");
        EXPECT_EQ(writer.last_channel(), "relay");
    }
    EXPECT_FALSE(vesk::database::DatabaseManager::get_message("e2e00001"));  // the reader lacks it
    EXPECT_EQ(cl::send_relay_notify("127.0.0.1", relay.port(), TOKEN, WRITER, {AREA}, 30.0), 1);

    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return polled != -2; }));
        EXPECT_EQ(notices, (std::vector<std::vector<std::string>>{{AREA}}));
        EXPECT_EQ(polled, 1);
    }
    poller.join();
    const auto got = vesk::database::DatabaseManager::get_message("e2e00001");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, m.body);
    EXPECT_EQ(got->from_node, WRITER);
    EXPECT_EQ(got->signature, m.signature);
    EXPECT_TRUE(vesk::crypto::verify_message(*got));
    // A second poll finds nothing missing: the offer holds only what the reader has.
    EXPECT_EQ(poll_area(AREA, relay.port()), 0);

    EXPECT_GE(relay.pairings(), 4);  // push, offer, fetch, offer again: each a pairing
    EXPECT_EQ(relay.bad_signatures(), 0);
    EXPECT_TRUE(hub.alive()) << hub.err();

    watcher.stop();
    registration.stop();
    relay.stop();
    EXPECT_TRUE(watcher.wait_finished(30.0));
    EXPECT_TRUE(registration.wait_finished(30.0));
}

// Through the relay the hub knows a requester only by the id its frames claim:
// one claiming the hub's own id gets none of the hub's personal mail, one
// claiming another id gets that id's mail.
TEST_F(RelayEndToEnd, NetmailThroughTheRelayGoesToTheClaimedIdButNeverTheHubsOwn) {
    vesk::testkit::HubProcess hub(
        vesk::testkit::HubSpec{.node_id = HUB,
                               .options = {"--home", hub_dir.path().string(), "--db", (hub_dir / "hub.db").string(),
                                           "--deployment", (hub_dir / "deployment.json").string()}});
    ASSERT_TRUE(hub.alive()) << hub.err();
    cl::RelayRegistration registration("127.0.0.1", relay.port(), TOKEN, HUB, hub.port(), {}, {}, {}, relay_timing);
    registration.start();
    ASSERT_TRUE(clt::wait_until([&] { return relay.hub_registered(HUB); }, 30000ms));

    const nc::RequestOptions opts{.timeout = 30.0};
    Json ids = Json::array();
    for (const auto& [id, to] : {std::pair{"4e7a0001", HUB}, std::pair{"4e7a0002", READER}}) {
        Message m = signed_message(id);
        m.area_name = "NETMAIL";
        m.to_node = to;
        vesk::crypto::sign_message(m);  // this process's keys: the area is part of what is signed
        Json push = m.to_dict();
        push["area"] = "NETMAIL";
        auto writer = relay_client(WRITER, relay.port());
        auto ack = writer.request(ff::ECHO_MSG, push, opts);
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->resp_type, ff::ACK);
        ids.push_back(id);
    }

    struct Case {
        const char* requester;
        std::set<std::string> visible;
    };
    for (const Case& k : {Case{HUB, {}}, Case{READER, {"4e7a0002"}}}) {
        auto client = relay_client(k.requester, relay.port());
        auto offer = client.request(ff::SYNC_REQ, Json{{"area", "NETMAIL"}, {"since_id", ""}, {"since_ts", ""}}, opts);
        ASSERT_TRUE(offer) << k.requester;
        EXPECT_EQ(client.last_channel(), "relay");
        std::set<std::string> offered;
        for (const auto& e : offer->payload.value("offer", Json::array())) offered.insert(e.value("msg_id", ""));
        EXPECT_EQ(offered, k.visible) << k.requester;
        auto data = client.request(ff::GET_DATA, Json{{"area", "NETMAIL"}, {"msg_ids", ids}}, opts);
        ASSERT_TRUE(data) << k.requester;
        std::set<std::string> returned;
        for (const auto& d : data->payload.value("messages", Json::array())) returned.insert(d.value("msg_id", ""));
        EXPECT_EQ(returned, k.visible) << k.requester;
    }
    EXPECT_TRUE(hub.alive()) << hub.err();
    registration.stop();
    relay.stop();
    EXPECT_TRUE(registration.wait_finished(30.0));
}

// Census reports through the relay: each relay client (a pairing, piped into the hub from the
// loopback address) spends the budget of new hubs of its own. A forger's requests, each
// handing in reports of invented hubs and the first claiming to be its sender's own, leave
// room for the report an honest hub hands in through the relay afterwards, and a reader is
// answered with it.
struct RelayCensusCase {
    const char* name;
    int forger_requests;
};

void PrintTo(const RelayCensusCase& k, std::ostream* out) { *out << k.name; }

class RelayCensus : public RelayEndToEnd, public ::testing::WithParamInterface<RelayCensusCase> {};

Json small_report(const std::string& node) {
    return vesk::census_rumor::make_signed_report(node, {"0xc1", "0xc2"}, Json::object(),
                                                  vesk::census_rumor::Ed25519Key::generate());
}

TEST_P(RelayCensus, AForgerSpendsOnlyItsOwnBudget) {
    const auto& k = GetParam();
    vesk::testkit::HubProcess hub(
        vesk::testkit::HubSpec{.node_id = HUB,
                               .options = {"--home", hub_dir.path().string(), "--db", (hub_dir / "hub.db").string(),
                                           "--deployment", (hub_dir / "deployment.json").string()}});
    ASSERT_TRUE(hub.alive()) << hub.err();
    cl::RelayRegistration registration("127.0.0.1", relay.port(), TOKEN, HUB, hub.port(), {}, {}, {}, relay_timing);
    registration.start();
    ASSERT_TRUE(clt::wait_until([&] { return relay.hub_registered(HUB); }, 30000ms));
    const nc::RequestOptions opts{.timeout = 30.0};

    for (int r = 0; r < k.forger_requests; ++r) {
        const std::uint32_t first = 0x50000000u + static_cast<std::uint32_t>(r) * 100u;
        Json list = Json::array();
        for (std::uint32_t i = 0; i < 12; ++i) list.push_back(small_report(ff::canonical_node_id(first + i)));
        auto forger = relay_client(ff::canonical_node_id(first), relay.port());
        auto answer = forger.request(ff::REQ_AREA_LIST, Json{{"stats_reports", list}}, opts);
        ASSERT_TRUE(answer) << r;
        ASSERT_EQ(forger.last_channel(), "relay");
    }
    const std::string honest_node = "0x5eed0001";
    const Json honest_report = small_report(honest_node);
    {
        auto honest = relay_client(honest_node, relay.port());
        auto answer = honest.request(ff::REQ_AREA_LIST, Json{{"stats_reports", Json::array({honest_report})}}, opts);
        ASSERT_TRUE(answer);
        ASSERT_EQ(honest.last_channel(), "relay");
    }
    auto reader = relay_client(READER, relay.port());
    auto answer = reader.request(ff::REQ_AREA_LIST, Json{{"stats_reports", Json::array()}}, opts);
    ASSERT_TRUE(answer);
    const Json reports = answer->payload.value("stats_reports", Json::array());
    bool answered = false;
    for (const auto& r : reports) answered = answered || r == honest_report;
    EXPECT_TRUE(answered) << reports.size() << " reports answered, the honest one not among them";

    EXPECT_TRUE(hub.alive()) << hub.err();
    registration.stop();
    relay.stop();
    EXPECT_TRUE(registration.wait_finished(30.0));
}

INSTANTIATE_TEST_SUITE_P(Relay, RelayCensus,
                         ::testing::Values(RelayCensusCase{"one_forger_request", 1},
                                           RelayCensusCase{"two_forger_requests", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// The other way: a node asking hubs through the relay takes the reports each hands on against a
// budget of that hub's own. One hub that hands on reports of invented hubs leaves room for the
// report another hub behind the same relay hands on.
TEST_F(RelayEndToEnd, EachHubReachedThroughTheRelaySpendsItsOwnCensusBudget) {
    constexpr const char* OTHER_HUB = "0xa9ea0002";
    vesk::testkit::ScratchDir other_dir{"vesk-relay-e2e-hub2"};
    std::filesystem::copy_file(hub_dir / "deployment.json", other_dir / "deployment.json");
    auto start = [](const char* id, const vesk::testkit::ScratchDir& dir) {
        return std::make_unique<vesk::testkit::HubProcess>(
            vesk::testkit::HubSpec{.node_id = id,
                                   .options = {"--home", dir.path().string(), "--db", (dir / "hub.db").string(),
                                               "--deployment", (dir / "deployment.json").string()}});
    };
    auto forging = start(HUB, hub_dir);
    auto honest = start(OTHER_HUB, other_dir);
    ASSERT_TRUE(forging->alive()) << forging->err();
    ASSERT_TRUE(honest->alive()) << honest->err();

    // What each hub will hand on: invented hubs from two addresses (so that its own budgets
    // let twelve in), and one honest report.
    for (int part = 0; part < 2; ++part) {
        Json list = Json::array();
        for (int i = 0; i < 6; ++i) list.push_back(small_report(ff::canonical_node_id(0x50000000u + part * 10 + i)));
        const std::string from = "127.0.0." + std::to_string(2 + part);
        vesk::testkit::Client c(forging->port(), from.c_str());
        ASSERT_TRUE(c.ask(ff::REQ_AREA_LIST, Json{{"stats_reports", list}}));
    }
    const Json honest_report = small_report("0x5eed0002");
    {
        vesk::testkit::Client c(honest->port(), "127.0.0.4");
        ASSERT_TRUE(c.ask(ff::REQ_AREA_LIST, Json{{"stats_reports", Json::array({honest_report})}}));
    }

    cl::RelayRegistration forging_reg("127.0.0.1", relay.port(), TOKEN, HUB, forging->port(), {}, {}, {}, relay_timing);
    cl::RelayRegistration honest_reg("127.0.0.1", relay.port(), TOKEN, OTHER_HUB, honest->port(), {}, {}, {},
                                     relay_timing);
    forging_reg.start();
    honest_reg.start();
    ASSERT_TRUE(clt::wait_until([&] { return relay.hub_registered(HUB) && relay.hub_registered(OTHER_HUB); }, 30000ms));

    vesk::census_rumor::STORE.clear();
    auto context_for = [&](const char* hub) {
        nc::RequestContext o;
        o.node_id = READER;
        o.targets = std::vector<nc::TcpTarget>{};
        o.relay = nc::RelaySettings{"127.0.0.1", relay.port(), TOKEN, hub};
        return o;
    };
    nc::_discover_hub_catalog(context_for(HUB));
    const std::size_t from_forging = vesk::census_rumor::STORE.size();
    nc::_discover_hub_catalog(context_for(OTHER_HUB));
    bool kept = false;
    for (const auto& r : vesk::census_rumor::STORE.fresh()) kept = kept || r == honest_report;
    EXPECT_GT(from_forging, 0u) << "the first hub's reports were not taken at all";
    EXPECT_TRUE(kept) << "the other hub's report was refused after " << from_forging << " from the first";
    vesk::census_rumor::STORE.clear();

    forging_reg.stop();
    honest_reg.stop();
    relay.stop();
    EXPECT_TRUE(forging_reg.wait_finished(30.0));
    EXPECT_TRUE(honest_reg.wait_finished(30.0));
}

// Pairings piped into the hub are connections of its listener like any other:
// one that starts a record and then stays silent is closed by the hub's record
// deadline, which ends the pairing on the hub's side and the node's, and
// requests through the relay are answered afterwards.
TEST_F(RelayEndToEnd, SilentPairingsEndAtTheHubsRecordDeadline) {
    vesk::testkit::HubProcess hub(vesk::testkit::HubSpec{
        .node_id = HUB,
        .options = {"--home", hub_dir.path().string(), "--db", (hub_dir / "hub.db").string(), "--deployment",
                    (hub_dir / "deployment.json").string(), "--record-deadline", "1"}});
    ASSERT_TRUE(hub.alive()) << hub.err();
    cl::RelayRegistration registration("127.0.0.1", relay.port(), TOKEN, HUB, hub.port(), {}, {}, {}, relay_timing);
    registration.start();

    std::vector<vesk::net::SocketPtr> silent;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(clt::wait_until([&] { return relay.hub_registered(HUB); }, 30000ms));
        auto sock = cl::connect_via_relay("127.0.0.1", relay.port(), TOKEN, HUB, 30.0);
        ASSERT_TRUE(sock);
        const std::uint8_t half_prefix[] = {0};
        sock->write_all(std::span<const std::uint8_t>(half_prefix, 1));  // a record begun, never finished
        silent.push_back(std::move(sock));
    }
    // Each ends from the hub's side: the node reads the end of the stream. The registration
    // backs off after pairings the hub did not answer (its own default waits), so they need not
    // all be open at once.
    for (auto& sock : silent) {
        std::uint8_t b = 0;
        bool ended = false;
        try {
            ended = sock->read_some(&b, 1) == 0;
        } catch (const vesk::net::Timeout&) {
            ended = false;  // still open after 30 s
        } catch (const vesk::net::Error&) {
            ended = true;  // reset
        }
        EXPECT_TRUE(ended);
    }
    EXPECT_TRUE(clt::wait_until([&] { return registration.active_pairings() == 0; }, 30000ms));

    auto client = relay_client(READER, relay.port());
    auto list = client.request(ff::REQ_AREA_LIST, Json::object(), {.timeout = 30.0});
    ASSERT_TRUE(list);
    EXPECT_EQ(list->resp_type, ff::RESP_AREA_LIST);
    EXPECT_EQ(client.last_channel(), "relay");

    registration.stop();
    relay.stop();
    EXPECT_TRUE(registration.wait_finished(30.0));
}

}  // namespace
