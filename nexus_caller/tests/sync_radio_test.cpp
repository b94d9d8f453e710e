// The radio pass on simulated boards: a client and several hubs in range, each hub
// a hub request server with a store of its own on the real radio carrier, with
// losses on the air and hubs that leave between polls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "air_carrier/air_carrier.h"
#include "tools/testkit/mesh.h"
#include "tools/testkit/scratch.h"
#include "core/config.h"
#include "store/crypto_utils.h"
#include "store/database.h"
#include "echo_desk/air_radio.h"
#include "echo_desk/echo_desk.h"
#include "nexus_caller/air_board.h"
#include "nexus_caller/offer_cursors.h"
#include "nexus_caller/probe_pacing.h"
#include "nexus_caller/sync.h"
#include "air_carrier/tests/test_peer.h"
#include "nexus_caller/tests/test_peer.h"
#include "core/logging.h"
#include "echo_desk/tests/echo_desk_test_peer.h"

namespace ac = vesk::air_carrier;
namespace ff = vesk::frame_forge;
namespace nc = vesk::nexus_caller;
namespace fs = std::filesystem;
using vesk::database::DatabaseManager;
using vesk::models::Message;
using Payload = nlohmann::ordered_json;

namespace {

Message signed_message(int n, const std::string& area, const std::string& from_node) {
    char id[16];
    std::snprintf(id, sizeof id, "%08x", n);
    Message m;
    m.msg_id = id;
    m.area_name = area;
    m.from_user = "Author";
    m.from_node = from_node;
    m.to_user = "All";
    m.to_node = "*";
    m.subject = "Subject";
    m.timestamp = "2026-12-15 20:00";
    m.body = "Body of message " + std::string(id);
    std::array<std::uint8_t, 32> seed{}, enc{};
    seed.fill(3);
    enc.fill(4);
    vesk::crypto::SigningKey signer(seed);
    vesk::crypto::EncryptionKey encryption(enc);
    vesk::crypto::sign_message(m, signer, encryption);
    return m;
}

std::set<std::string> ids_in(const fs::path& store, const std::string& area) {
    vesk::database::DbFileOverride o(store);
    std::set<std::string> out;
    for (const auto& m : DatabaseManager::get_messages_for_area(area)) out.insert(m.msg_id);
    return out;
}

std::set<std::string> local_ids(const std::string& area) {
    std::set<std::string> out;
    for (const auto& m : DatabaseManager::get_messages_for_area(area)) out.insert(m.msg_id);
    return out;
}

// The radio link of a hub that knows no "since_id": every offer request reaches it without.
class SinceIdBlind : public ac::FrameLink {
public:
    explicit SinceIdBlind(std::shared_ptr<ac::FrameLink> inner) : inner_(std::move(inner)) {}
    void subscribe(FrameHandler handler) override {
        inner_->subscribe(
            [h = std::move(handler)](std::uint32_t sender, const Bytes& frame) { h(sender, blind(frame)); });
    }
    void subscribe_roads(RoadFrameHandler handler) override {
        inner_->subscribe_roads([h = std::move(handler)](std::uint32_t sender, const Bytes& frame, bool broker,
                                                         std::optional<std::uint16_t> transport_id) {
            h(sender, blind(frame), broker, transport_id);
        });
    }
    void unsubscribe() override { inner_->unsubscribe(); }
    bool send_frame(const Bytes& frame, std::optional<std::uint32_t> dest) override {
        return inner_->send_frame(frame, dest);
    }

private:
    static Bytes blind(const Bytes& frame) {
        auto f = ff::FrameForge::unpack(frame);
        if (f.packet_type != ff::SYNC_REQ) return frame;
        f.payload.erase("since_id");
        if (auto it = f.payload.find("areas"); it != f.payload.end() && it->is_array()) {
            for (auto& element : *it) element.erase("since_id");
        }
        return ff::FrameForge::pack(ff::SYNC_REQ, f.sender, f.payload, f.dest, f.ttl);
    }
    std::shared_ptr<ac::FrameLink> inner_;
};

class RadioSync : public ::testing::Test {
protected:
    void SetUp() override {
        ac::AirCarrierTestPeer::reset_process_state();
        timing.presence_poll_interval = 0.05;
        timing.probe_broadcast_timeout = 8.0;
        timing.broadcast_probe_resend = 3.0;
        timing.addressed_wait_safety_cap = 20.0;
        timing.sync_request_timeout = 8.0;
        timing.area_sync_retry_backoff = 0.05;
        nc::NexusCallerTestPeer::clear_recent_pushes();
        nc::NexusCallerTestPeer::clear_offer_cursors();
        nc::NexusCallerTestPeer::reset_broadcast_probe_pacing();
        nc::clear_dead_tcp_addrs();
        home_.emplace("nexus_sync_radio");
        dir_ = home_->path();
        vesk::database::set_db_file(dir_ / "client.db");
        DatabaseManager::init_db();
    }
    void TearDown() override {
        desks_.clear();
        mesh_.reset();
        nc::NexusCallerTestPeer::clear_recent_pushes();
        ac::AirCarrierTestPeer::reset_process_state();
        vesk::database::set_db_file({});
        home_.reset();
    }

    // Board 0 is the client, boards 1..hubs the hubs, every link with `loss`.
    void build(int hubs, double loss) {
        mesh_ = std::make_unique<vesk::test::Mesh>(vesk::test::quick_air(), hubs + 1);
        for (int i = 0; i <= hubs; ++i) {
            for (int j = 0; j <= hubs; ++j) {
                if (i != j) mesh_->sim().set_link(mesh_->node(i).num(), mesh_->node(j).num(), {true, loss});
            }
        }
        for (int i = 1; i <= hubs; ++i) {
            const std::string id = ff::canonical_node_id(mesh_->node(i).num());
            const fs::path store = dir_ / ("hub" + std::to_string(i) + ".db");
            {
                vesk::database::DbFileOverride o(store);
                DatabaseManager::init_db();
            }
            vesk::echo_desk::EchoDeskOptions opts = hub_options;
            opts.db_file = store;
            auto desk = std::make_unique<vesk::echo_desk::EchoDesk>(id, opts);
            auto radio = vesk::echo_desk::air_carrier_radio(mesh_->node(i).client, vesk::test::quick_rounds());
            if (hubs_ignore_since_id) {
                radio = [radio](int mtu, const vesk::echo_desk::ProtoViaMqttFn& via) {
                    return std::make_shared<SinceIdBlind>(radio(mtu, via));
                };
            }
            desk->start_radio(radio, 200);
            desks_.push_back(std::move(desk));
            hub_ids_.push_back(id);
            stores_.push_back(store);
            std::lock_guard l(m_);
            present_.insert(id);
        }
    }
    void seed(int hub, const std::vector<Message>& ms) {
        vesk::database::DbFileOverride o(stores_.at(static_cast<std::size_t>(hub)));
        for (const auto& m : ms) DatabaseManager::add_message(m);
    }
    // The hub leaves the air: its radio side stops and the registry stops hearing it.
    void leave(const std::string& id) {
        for (std::size_t i = 0; i < hub_ids_.size(); ++i) {
            if (hub_ids_[i] == id) desks_[i]->stop_radio();
        }
        std::lock_guard l(m_);
        present_.erase(id);
    }
    // The hub's radio side stops while the registry still counts it as heard.
    void fall_silent(const std::string& id) {
        for (std::size_t i = 0; i < hub_ids_.size(); ++i) {
            if (hub_ids_[i] == id) desks_[i]->stop_radio();
        }
    }
    void add_area(int hub, const std::string& area) {
        vesk::database::DbFileOverride o(stores_.at(static_cast<std::size_t>(hub)));
        DatabaseManager::add_echo_area(area, area);
    }
    int index_of(const std::string& id) const {
        for (std::size_t i = 0; i < hub_ids_.size(); ++i) {
            if (hub_ids_[i] == id) return static_cast<int>(i);
        }
        return -1;
    }
    // A poll's request context and its sync arguments.
    struct Poll {
        nc::RequestContext context;
        nc::SyncArgs args;
    };
    Poll options(const std::string& hint = "") {
        Poll o;
        o.context.node_id = own_id();
        o.context.interface = nc::air_board(mesh_->node(0).client, vesk::test::quick_rounds());
        o.context.is_node_present = [this](const std::string& id) {
            std::lock_guard l(m_);
            return present_.count(id) != 0;
        };
        o.context.hub_beacon_seen = [] { return true; };
        o.context.timing = timing;
        if (!hint.empty()) o.args.radio_sync_peer_hint = hint;
        return o;
    }
    static Payload poll(const Poll& o) { return nc::sync_all_subscriptions(o.context, o.args); }
    std::string own_id() const { return ff::canonical_node_id(mesh_->node(0).num()); }

    std::optional<vesk::testkit::ScratchHome> home_;
    fs::path dir_;
    nc::Timing timing;  // of every poll the test runs (options())
    std::unique_ptr<vesk::test::Mesh> mesh_;
    std::vector<std::unique_ptr<vesk::echo_desk::EchoDesk>> desks_;
    std::vector<std::string> hub_ids_;
    std::vector<fs::path> stores_;
    std::mutex m_;
    std::set<std::string> present_;
    // Of every hub `build` starts; `hubs_ignore_since_id`: they answer as a hub that
    // knows no "since_id" does (every offer the whole window).
    // The hub's air budget is not what most of these tests see: theirs is ample, and the tests
    // of the share set their own.
    vesk::echo_desk::EchoDeskOptions hub_options = [] {
        vesk::echo_desk::EchoDeskOptions o;
        o.radio_share.air_per_window = 1e9;
        return o;
    }();
    bool hubs_ignore_since_id = false;
    std::pair<std::uint64_t, std::uint64_t> two_polls();
};

// A message with an id spread as random ids are, whose body of `body_bytes` hexadecimal
// digits barely compresses.
Message bulky_message(int n, const std::string& area, std::size_t body_bytes,
                      const std::string& timestamp = "2026-12-15 20:00") {
    Message m = signed_message(n, area, "0xe1");
    char id[16];
    std::snprintf(id, sizeof id, "%08x", static_cast<unsigned>(n + 1) * 2654435761u);  // spread as random ids
    m.msg_id = id;
    std::string body;
    std::uint64_t x = 0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(n + 1);
    static const char* digits = "0123456789abcdef";
    while (body.size() < body_bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        body.push_back(digits[x & 15]);
    }
    m.body = body;
    m.timestamp = timestamp;
    std::array<std::uint8_t, 32> seed{}, enc{};
    seed.fill(3);
    enc.fill(4);
    vesk::crypto::sign_message(m, vesk::crypto::SigningKey(seed), vesk::crypto::EncryptionKey(enc));
    return m;
}

TEST_F(RadioSync, SeveralHubsInRangeOnALossyAirAndHubsThatLeave) {
    build(3, 0.15);
    seed(0, {signed_message(1, "EN.TALK", "0xe1"), signed_message(2, "RU.TALK", "0xe1")});
    seed(1, {signed_message(3, "EN.TALK", "0xe2")});
    seed(2, {signed_message(4, "EN.TALK", "0xe3"), signed_message(5, "RU.TALK", "0xe3")});
    DatabaseManager::add_echo_area("EN.TALK", "English");
    DatabaseManager::add_echo_area("RU.TALK", "Russian");
    ASSERT_TRUE(DatabaseManager::add_message(signed_message(9, "EN.TALK", own_id())));

    std::set<std::string> expected_here{"00000009"};
    std::string hint;
    std::set<std::string> used;
    for (int pass = 0; pass < 3; ++pass) {
        std::vector<int> completed;
        auto o = options(hint);
        o.args.on_progress = [&](int done, int total, const std::string&, int, int) {
            EXPECT_EQ(total, 3);
            completed.push_back(done);
        };
        auto r = poll(o);
        const std::string peer = r.at("radio_peer").get<std::string>();
        ASSERT_NE(index_of(peer), -1) << "pass " << pass << " found no hub";
        EXPECT_EQ(used.count(peer), 0u) << "a hub that left answered";
        used.insert(peer);
        ASSERT_FALSE(completed.empty());
        EXPECT_EQ(completed.back(), 3);
        // The peer's mail is here now, and the peer holds everything this node holds.
        for (const char* area : {"EN.TALK", "RU.TALK"}) {
            for (const auto& id : ids_in(stores_[static_cast<std::size_t>(index_of(peer))], area)) {
                expected_here.insert(id);
            }
        }
        std::set<std::string> here = local_ids("EN.TALK");
        for (const auto& id : local_ids("RU.TALK")) here.insert(id);
        EXPECT_EQ(here, expected_here) << "pass " << pass;
        std::set<std::string> there = ids_in(stores_[static_cast<std::size_t>(index_of(peer))], "EN.TALK");
        for (const auto& id : ids_in(stores_[static_cast<std::size_t>(index_of(peer))], "RU.TALK")) there.insert(id);
        EXPECT_EQ(there, here) << "pass " << pass;
        // The next poll starts with the hint; the hub leaves before it.
        hint = peer;
        leave(peer);
    }
    EXPECT_EQ(expected_here.size(), 6u);
}

TEST_F(RadioSync, BatchProbingAndASecondPollThatMovesNothing) {
    vesk::config::ConfigManager::save_config(nlohmann::ordered_json{{"radio_batch_sync_enabled", true}});
    build(2, 0.0);
    seed(0, {signed_message(1, "EN.TALK", "0xe1"), signed_message(2, "RU.TALK", "0xe1")});
    seed(1, {signed_message(1, "EN.TALK", "0xe1"), signed_message(2, "RU.TALK", "0xe1")});
    DatabaseManager::add_echo_area("EN.TALK", "English");
    DatabaseManager::add_echo_area("RU.TALK", "Russian");
    auto r = poll(options());
    EXPECT_EQ(r.at("pulled"), 2);
    EXPECT_EQ(r.at("expected"), 2);
    EXPECT_NE(index_of(r.at("radio_peer").get<std::string>()), -1);
    r = poll(options(r.at("radio_peer").get<std::string>()));
    EXPECT_EQ(r.at("pulled"), 0);
    EXPECT_EQ(r.at("pushed"), 0);
}

TEST_F(RadioSync, ABacklogLargerThanOneAirAnswerArrivesInPieces) {
    constexpr int kBacklog = 1000;
    // Pieces, not the share of air, are tested here (the fixture's budget is ample).
    build(1, 0.0);
    std::vector<Message> backlog;
    for (int i = 0; i < kBacklog; ++i) backlog.push_back(signed_message(1000 + i, "EN.TALK", "0xe1"));
    seed(0, backlog);
    // One answer with all of them would not fit the air.
    Payload all = Payload::array();
    for (const auto& m : backlog) all.push_back(m.to_dict());
    const auto whole = ff::FrameForge::pack(ff::RESP_DATA, hub_ids_[0], {{"area", "EN.TALK"}, {"messages", all}});
    EXPECT_THROW(ff::FrameForge(200).fragment_payload(1, whole), std::exception);
    DatabaseManager::add_echo_area("EN.TALK", "English");
    auto r = poll(options());
    EXPECT_EQ(r.at("pulled"), kBacklog);
    EXPECT_EQ(local_ids("EN.TALK").size(), static_cast<std::size_t>(kBacklog));
}

TEST_F(RadioSync, NobodyAnsweringAndNoHubBeaconEndsAtOnce) {
    build(1, 0.0);
    leave(hub_ids_[0]);
    timing.probe_broadcast_timeout = 1.0;
    timing.sync_request_timeout = 1.0;
    auto o = options();
    o.context.hub_beacon_seen = [] { return false; };
    auto r = poll(o);
    EXPECT_EQ(r, (Payload{{"pulled", 0}, {"pushed", 0}, {"expected", 0}, {"radio_peer", ""}}));
}

// Broadcast probes nobody answers are paced: after an unanswered one the next 1, 2, 4 ...
// polls send none, while the programs heard on the radio stay the same; a newly heard one
// makes the next poll probe at once, and an answer ends the pacing.
TEST_F(RadioSync, BroadcastProbesNobodyAnswersArePaced) {
    build(1, 0.0);
    timing.probe_broadcast_timeout = 0.5;
    timing.sync_request_timeout = 0.5;
    struct Step {
        const char* neighbours;  // the programs heard on the radio, one letter each
        bool hub_answers;
        bool probes;
    };
    const Step steps[] = {
        {"a", false, true},  {"a", false, false},                        // then one poll without
        {"a", false, true},  {"a", false, false},  {"a", false, false},  // two
        {"a", false, true},  {"a", false, false},                        // four ...
        {"ab", false, true}, {"ab", false, false},                       // a new neighbour: at once
        {"ab", true, true},                                              // an answer ends the pacing
        {"ab", false, true}, {"ab", false, false}, {"ab", false, true},  // and it starts again at one
    };
    auto& client = *mesh_->node(0).board;
    bool answering = true;
    int n = 0;
    for (const auto& step : steps) {
        ++n;
        if (step.hub_answers != answering) {
            if (step.hub_answers)
                desks_[0]->start_radio(
                    vesk::echo_desk::air_carrier_radio(mesh_->node(1).client, vesk::test::quick_rounds()), 200);
            else
                fall_silent(hub_ids_[0]);
            answering = step.hub_answers;
        }
        auto o = options();
        std::vector<std::string> ids;
        for (const char* c = step.neighbours; *c != 0; ++c) ids.emplace_back(1, *c);
        o.args.radio_neighbours = nc::neighbours_digest(ids);
        const auto before = client.stats().packets_from_client;
        const auto r = poll(o);
        EXPECT_EQ(client.stats().packets_from_client > before, step.probes) << "poll " << n;
        EXPECT_EQ(r["radio_peer"] != "", step.hub_answers) << "poll " << n;
    }
}

// The hinted hub is still in the registry but no longer answers: after its round-1
// probes it is dropped and the same round probes by broadcast, which the other hub
// answers; that hub is the peer from then on.
TEST_F(RadioSync, AStaleHintGivesWayToABroadcastInTheSameRound) {
    build(2, 0.0);
    timing.addressed_wait_safety_cap = 1.0;
    seed(1, {signed_message(1, "EN.TALK", "0xe1"), signed_message(2, "RU.TALK", "0xe1")});
    DatabaseManager::add_echo_area("EN.TALK", "English");
    DatabaseManager::add_echo_area("RU.TALK", "Russian");
    fall_silent(hub_ids_[0]);
    std::vector<std::string> areas_done;
    auto o = options(hub_ids_[0]);
    o.args.on_progress = [&](int done, int, const std::string& area, int, int) {
        if (static_cast<std::size_t>(done) > areas_done.size()) areas_done.push_back(area);
    };
    auto r = poll(o);
    EXPECT_EQ(r.at("radio_peer"), hub_ids_[1]);
    EXPECT_EQ(r.at("pulled"), 2);
    EXPECT_EQ(local_ids("EN.TALK"), (std::set<std::string>{"00000001"}));
    EXPECT_EQ(local_ids("RU.TALK"), (std::set<std::string>{"00000002"}));
    // Every area answered in the first round: none was left to report unreachable.
    EXPECT_EQ(areas_done.size(), 3u);
}

// The hub that answered the probes leaves while its areas are being fetched: the
// fetches addressed to it end at once, the pass ends without hanging, and the next
// poll, whose hint names the departed hub, finds the other one by broadcast.
TEST_F(RadioSync, AHubThatLeavesDuringThePass) {
    build(2, 0.0);
    const auto en = signed_message(1, "EN.TALK", "0xe1");
    const auto ru1 = signed_message(2, "RU.TALK", "0xe1");
    const auto ru2 = signed_message(3, "RU.TALK", "0xe1");
    seed(0, {en, ru1, ru2});
    seed(1, {en, ru1, ru2});
    DatabaseManager::add_echo_area("EN.TALK", "English");
    DatabaseManager::add_echo_area("RU.TALK", "Russian");
    const std::string first = hub_ids_[0];

    auto o = options(first);  // hint: every probe goes to the first hub
    std::vector<std::string> fetched;
    o.args.on_progress = [&](int done, int, const std::string& area, int, int) {
        if (static_cast<std::size_t>(done) <= fetched.size()) return;
        fetched.push_back(area);
        if (fetched.size() == 1) leave(first);
    };
    auto r = poll(o);
    EXPECT_EQ(r.at("radio_peer"), first);
    // Fewest missing first: EN.TALK (one) was fetched before the hub left, RU.TALK not.
    ASSERT_FALSE(fetched.empty());
    EXPECT_EQ(fetched.front(), "EN.TALK");
    EXPECT_EQ(r.at("pulled"), 1);
    EXPECT_EQ(r.at("expected"), 3);
    EXPECT_EQ(local_ids("EN.TALK").size(), 1u);
    EXPECT_TRUE(local_ids("RU.TALK").empty());

    r = poll(options(first));
    EXPECT_EQ(r.at("radio_peer"), hub_ids_[1]);
    EXPECT_EQ(r.at("pulled"), 2);
    EXPECT_EQ(local_ids("RU.TALK").size(), 2u);
}

// A third of the transmissions are lost on every link: the carrier's retries and
// the sync's rounds bring a backlog of several data answers across within a few
// polls, and once in step a poll moves nothing.
TEST_F(RadioSync, HeavyLossesOnTheAirStillConverge) {
    build(1, 0.33);
    std::vector<Message> backlog;
    for (int i = 0; i < 60; ++i) backlog.push_back(signed_message(500 + i, "EN.TALK", "0xe1"));
    seed(0, backlog);
    DatabaseManager::add_echo_area("EN.TALK", "English");
    ASSERT_TRUE(DatabaseManager::add_message(signed_message(9, "EN.TALK", own_id())));
    int polls = 0;
    int pulled = 0;
    while (polls < 6 && local_ids("EN.TALK").size() < backlog.size() + 1) {
        ++polls;
        auto r = poll(options());
        pulled += r.at("pulled").get<int>();
    }
    EXPECT_EQ(local_ids("EN.TALK").size(), backlog.size() + 1) << "after " << polls << " polls";
    EXPECT_EQ(pulled, static_cast<int>(backlog.size()));
    EXPECT_EQ(ids_in(stores_[0], "EN.TALK").count("00000009"), 1u);
}

// With catalogue replication the hub's unknown areas are created unsubscribed once
// it has answered, probed from the next round on and fetched in the same pass.
TEST_F(RadioSync, CatalogueDiscoveryAddsTheHubsAreasToThePass) {
    build(1, 0.0);
    add_area(0, "EN.TALK");
    add_area(0, "ZH.TALK");
    seed(0, {signed_message(1, "EN.TALK", "0xe1"), signed_message(2, "ZH.TALK", "0xe1"),
             signed_message(3, "ZH.TALK", "0xe1")});
    DatabaseManager::add_echo_area("EN.TALK", "English");
    auto o = options();
    o.args.discover_full_catalog = true;
    std::set<std::string> reported;
    o.args.on_progress = [&](int, int total, const std::string& area, int, int) {
        EXPECT_EQ(total, 2);  // fixed before the catalogue step added ZH.TALK
        reported.insert(area);
    };
    auto r = poll(o);
    EXPECT_EQ(r.at("pulled"), 3);
    EXPECT_EQ(reported.count("ZH.TALK"), 1u);
    auto zh = DatabaseManager::get_area("ZH.TALK");
    ASSERT_TRUE(zh);
    EXPECT_FALSE(zh->is_subscribed);
    EXPECT_EQ(local_ids("ZH.TALK").size(), 2u);
    EXPECT_TRUE(DatabaseManager::is_initial_replication_done("ZH.TALK"));
}

// A data request naming 60 messages is served for at most the client's own radio piece
// (25) and within the air bound of one answer; the client asks again for what did not come
// and ends with every message.
TEST_F(RadioSync, ADataAnswerIsBoundedAndTheRestIsAskedForAgain) {
    // The bound of one answer is what this test sees (the fixture's budget is ample).
    build(1, 0.0);
    std::vector<Message> area;
    std::vector<std::string> ids;
    for (int i = 0; i < 60; ++i) {
        area.push_back(bulky_message(100 + i, "EN.TALK", 600));
        ids.push_back(area.back().msg_id);
    }
    seed(0, area);
    nc::NexusCaller c(options().context);
    auto answer = c.request(ff::GET_DATA, Payload{{"area", "EN.TALK"}, {"msg_ids", ids}},
                            nc::RequestOptions{ff::NodeIdArg(hub_ids_[0]), 30.0, false});
    ASSERT_TRUE(answer);
    const auto served = answer->payload.at("messages").size();
    EXPECT_GE(served, 1u);
    EXPECT_LE(served, 25u);
    EXPECT_LT(served, 25u);  // here the byte bound, not the count, ends the answer
    EXPECT_LE(desks_[0]->radio_answers(ff::RESP_DATA).largest, desks_[0]->radio_answer_max_bytes());
    EXPECT_LT(desks_[0]->radio_answer_max_bytes(), 255u * 196u / 2);

    DatabaseManager::add_echo_area("EN.TALK", "English");
    auto r = poll(options(hub_ids_[0]));
    EXPECT_EQ(r.at("pulled"), 60);
    EXPECT_EQ(local_ids("EN.TALK").size(), 60u);
    EXPECT_LE(desks_[0]->radio_answers(ff::RESP_DATA).largest, desks_[0]->radio_answer_max_bytes());
}

// Each requester gets a bounded share of the hub's answer air per window, and beyond it only
// what the budget has above its reserve for requesters not yet served: past both a data
// request goes unanswered (counted), and nothing is lost: the next window serves it.
TEST_F(RadioSync, ARequesterPastItsShareOfAirWaits) {
    // A budget of 60 s of air (some 29 fragments at LongFast, 5,700 bytes), a quarter of it the
    // requester's share and the other three quarters the reserve: its first answer of the
    // window may take the budget, the next none.
    hub_options.radio_share.air_per_window = 60.0;
    hub_options.radio_share.requester_part = 0.25;
    hub_options.radio_share.reserve_part = 0.75;
    timing.addressed_wait_safety_cap = 3.0;  // the unanswered request's wait
    build(1, 0.0);
    std::vector<Message> area;
    std::vector<std::string> ids;
    for (int i = 0; i < 10; ++i) {
        area.push_back(bulky_message(200 + i, "EN.TALK", 600));
        ids.push_back(area.back().msg_id);
    }
    seed(0, area);
    nc::NexusCaller c(options().context);
    const nc::RequestOptions to_hub{ff::NodeIdArg(hub_ids_[0]), 4.0, false};
    auto first = c.request(ff::GET_DATA, Payload{{"area", "EN.TALK"}, {"msg_ids", ids}}, to_hub);
    ASSERT_TRUE(first);
    EXPECT_GE(first->payload.at("messages").size(), 1u);
    EXPECT_LE(desks_[0]->radio_answers(ff::RESP_DATA).bytes, 5700u);
    auto second = c.request(ff::GET_DATA, Payload{{"area", "EN.TALK"}, {"msg_ids", ids}}, to_hub);
    EXPECT_FALSE(second);
    EXPECT_GE(desks_[0]->radio_withheld(), 1u);
    EXPECT_EQ(desks_[0]->radio_answers(ff::RESP_DATA).count, 1u);
}

// A message too large for any radio answer is left out; the small one asked with it
// arrives, and the client does not ask for the large one again at its next poll.
TEST_F(RadioSync, AMessageTooLargeForTheRadioDoesNotStopTheOthers) {
    build(1, 0.0);
    const Message big = bulky_message(300, "EN.TALK", 60000);
    const Message small = signed_message(301, "EN.TALK", "0xe1");
    seed(0, {big, small});
    DatabaseManager::add_echo_area("EN.TALK", "English");
    auto r = poll(options(hub_ids_[0]));
    EXPECT_EQ(r.at("pulled"), 1);
    EXPECT_EQ(local_ids("EN.TALK"), std::set<std::string>{small.msg_id});
    const auto asked = desks_[0]->radio_answers(ff::RESP_DATA).count;
    r = poll(options(hub_ids_[0]));
    EXPECT_EQ(r.at("pulled"), 0);
    EXPECT_EQ(desks_[0]->radio_answers(ff::RESP_DATA).count, asked);  // not asked for again
}

// After its first full offer an area's offer carries only what the hub stored since, a
// message that reached the hub late with an old time stamp included; the client's own new
// message is pushed and nothing it fetched goes back. A hub that knows no "since_id" and a
// client that sends none still sync.
// The offer bytes (every SYNC_OFFER of the poll: the area's and the empty personal mail's) of
// a first poll of 100 messages and of the poll after two more arrived, one of them late with an old time stamp; each poll moves what
// it must and nothing twice.
std::pair<std::uint64_t, std::uint64_t> RadioSync::two_polls() {
    build(1, 0.0);
    std::vector<Message> area;
    for (int i = 0; i < 100; ++i) area.push_back(bulky_message(400 + i, "EN.TALK", 16));
    seed(0, area);
    DatabaseManager::add_echo_area("EN.TALK", "English");
    auto r = poll(options(hub_ids_[0]));
    EXPECT_EQ(r.at("pulled"), 100);
    const auto first = desks_[0]->radio_answers(ff::SYNC_OFFER).bytes;

    const Message late = bulky_message(500, "EN.TALK", 16, "2026-12-14 08:00");  // older than all before
    const Message fresh = bulky_message(501, "EN.TALK", 16, "2026-12-16 09:00");
    seed(0, {late, fresh});
    DatabaseManager::add_message(signed_message(502, "EN.TALK", own_id()));
    r = poll(options(hub_ids_[0]));
    EXPECT_EQ(r.at("pulled"), 2);
    EXPECT_EQ(r.at("pushed"), 1);  // its own new message, nothing it fetched
    EXPECT_EQ(local_ids("EN.TALK").size(), 103u);
    EXPECT_EQ(ids_in(stores_[0], "EN.TALK").size(), 103u);
    const auto second = desks_[0]->radio_answers(ff::SYNC_OFFER).bytes - first;

    r = poll(options(hub_ids_[0]));
    EXPECT_EQ(r.at("pulled"), 0);
    EXPECT_EQ(r.at("pushed"), 0);
    return {first, second};
}

// After its first full offer an area's offer carries only what the hub stored since, a
// message that reached the hub late with an old time stamp included.
TEST_F(RadioSync, OffersAfterTheFirstCarryOnlyWhatIsNew) {
    const auto [full, fresh] = two_polls();
    EXPECT_LT(fresh * 3, full);
    // A client that sends no "since_id" still gets the whole window.
    nc::NexusCaller c(options().context);
    auto offer = c.request_sync("EN.TALK", "", ff::NodeIdArg(hub_ids_[0]));
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->offer.size(), 103u);
}

// A hub that knows no "since_id" answers every offer with the whole window: the client
// takes it as a full offer, and the polls move the same messages.
TEST_F(RadioSync, AHubWithoutSinceIdStillSyncs) {
    hubs_ignore_since_id = true;
    const auto [full, again] = two_polls();
    EXPECT_GE(again, full);
}

}  // namespace

namespace {

// A message whose id has `id_bytes` characters spread as random ids are (128 is the bound of
// an id), signed again under it.
Message with_long_id(Message m, int n, std::size_t id_bytes) {
    static const char* digits = "0123456789abcdef";
    std::uint64_t x = 0x2545f4914f6cdd1dULL * static_cast<std::uint64_t>(n + 7);
    std::string id;
    while (id.size() < id_bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        id.push_back(digits[x & 15]);
    }
    m.msg_id = id;
    std::array<std::uint8_t, 32> seed{}, enc{};
    seed.fill(3);
    enc.fill(4);
    vesk::crypto::sign_message(m, vesk::crypto::SigningKey(seed), vesk::crypto::EncryptionKey(enc));
    return m;
}

// The message under an id of the system's own length, spread as random ids are.
Message spread_id(Message m, int n) {
    char id[16];
    std::snprintf(id, sizeof id, "%08x", static_cast<unsigned>(n + 1) * 2654435761u);
    m.msg_id = id;
    std::array<std::uint8_t, 32> seed{}, enc{};
    seed.fill(3);
    enc.fill(4);
    vesk::crypto::sign_message(m, vesk::crypto::SigningKey(seed), vesk::crypto::EncryptionKey(enc));
    return m;
}

Payload push_of(const Message& m) {
    Payload p = m.to_dict();
    p["area"] = m.area_name;
    p["area_title"] = m.area_name;
    return p;
}

struct BigArea {
    const char* name;
    int messages;
    std::size_t id_bytes;  // 0: the system's own ids of 8 characters
    bool batch = false;    // the areas probed in one batch request
};

class RadioSyncBigArea : public RadioSync, public ::testing::WithParamInterface<BigArea> {};

}  // namespace

// An area whose whole offer no radio answer could carry reaches a new node by radio all the
// same: every offer and data answer stays within the bound of a radio message frame, and
// every message arrives in one poll.
TEST_P(RadioSyncBigArea, EveryMessageArrivesAtANewNode) {
    const BigArea& c = GetParam();
    if (c.batch) vesk::config::ConfigManager::save_config(nlohmann::ordered_json{{"radio_batch_sync_enabled", true}});
    hub_options.radio_share.air_per_window = 1e9;  // the bound, not the share of air, is tested here
    build(1, 0.0);
    std::vector<Message> area;
    Payload offer = Payload::array();
    for (int i = 0; i < c.messages; ++i) {
        Message m = c.id_bytes != 0 ? with_long_id(signed_message(10000 + i, "EN.TALK", "0xe1"), i, c.id_bytes)
                                    : spread_id(signed_message(10000 + i, "EN.TALK", "0xe1"), i);
        offer.push_back(vesk::database::OfferItem{m.msg_id, m.to_node}.to_json());
        area.push_back(std::move(m));
    }
    seed(0, area);
    const std::size_t bound = desks_[0]->radio_answer_max_bytes();
    ASSERT_EQ(bound, ff::radio_message_max_bytes(200));
    // The area's whole offer is far past the bound.
    const auto whole = ff::FrameForge::pack(ff::SYNC_OFFER, hub_ids_[0], {{"area", "EN.TALK"}, {"offer", offer}});
    ASSERT_GT(whole.size(), bound);
    DatabaseManager::add_echo_area("EN.TALK", "English");

    auto r = poll(options(hub_ids_[0]));
    EXPECT_EQ(r.at("pulled"), c.messages);
    EXPECT_EQ(local_ids("EN.TALK").size(), static_cast<std::size_t>(c.messages));
    const auto offers = desks_[0]->radio_answers(ff::SYNC_OFFER);
    EXPECT_GE(offers.count, 2u);  // in pages
    EXPECT_LE(offers.largest, bound);
    RecordProperty("whole_offer_bytes", static_cast<int>(whole.size()));
    RecordProperty("offers", static_cast<int>(offers.count));
    RecordProperty("largest_offer_bytes", static_cast<int>(offers.largest));
    EXPECT_LE(desks_[0]->radio_answers(ff::RESP_DATA).largest, bound);
    // Nothing went back, and the next poll moves nothing.
    EXPECT_EQ(r.at("pushed"), 0);
    r = poll(options(hub_ids_[0]));
    EXPECT_EQ(r.at("pulled"), 0);
    EXPECT_EQ(r.at("pushed"), 0);
}

INSTANTIATE_TEST_SUITE_P(Areas, RadioSyncBigArea,
                         ::testing::Values(BigArea{"ThreeThousandMessages", 3000, 0}, BigArea{"LongIds", 900, 128},
                                           BigArea{"ThreeThousandMessagesInABatch", 3000, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without "since_id" (a peer that never sends one) a cut offer still shows the newest
// messages, after the window's first arrival; after a known id it lists what came after it,
// oldest first.
TEST_F(RadioSync, ACutOfferShowsTheNewestAndPagesWalkOnFromAKnownId) {
    hub_options.radio_share.air_per_window = 1e9;  // the bound, not the share of air, is tested here
    build(1, 0.0);
    std::vector<Message> area;
    for (int i = 0; i < 3000; ++i) area.push_back(spread_id(signed_message(20000 + i, "EN.TALK", "0xe1"), i));
    seed(0, area);
    nc::NexusCaller c(options().context);
    const std::size_t bound = desks_[0]->radio_answer_max_bytes();
    for (const char* since : {"", "not-held-here"}) {
        auto full = c.request_sync("EN.TALK", since, ff::NodeIdArg(hub_ids_[0]));
        ASSERT_TRUE(full) << since;
        ASSERT_GE(full->offer.size(), 2u);
        EXPECT_LT(full->offer.size(), area.size());
        EXPECT_EQ(full->offer.front().msg_id, area.front().msg_id);
        EXPECT_EQ(full->offer.back().msg_id, area.back().msg_id);
        EXPECT_EQ(full->offer[1].msg_id, area[area.size() - full->offer.size() + 1].msg_id);
    }
    auto page = c.request_sync("EN.TALK", area[99].msg_id, ff::NodeIdArg(hub_ids_[0]));
    ASSERT_TRUE(page);
    ASSERT_GE(page->offer.size(), 2u);
    EXPECT_LT(page->offer.size(), area.size() - 100);
    for (std::size_t i = 0; i < page->offer.size(); ++i) EXPECT_EQ(page->offer[i].msg_id, area[100 + i].msg_id);
    EXPECT_LE(desks_[0]->radio_answers(ff::SYNC_OFFER).largest, bound);
}

// A push that the hub could not give back by radio is refused there, acknowledged by name so
// that its sender stops pushing it; the node's own sync never pushes such a message by radio
// and pushes the others.
TEST_F(RadioSync, APushLargerThanARadioMessageFrameIsRefusedByName) {
    build(1, 0.0);
    const Message big = bulky_message(600, "EN.TALK", 40000);
    const auto frame = ff::FrameForge::pack(ff::ECHO_MSG, own_id(), push_of(big));
    ASSERT_GT(frame.size(), ff::radio_message_max_bytes(200));  // more than a radio message frame
    ASSERT_LE(frame.size(), 196u * ff::MAX_FRAGMENTS);          // within what any frame may have

    // The node's own client never sends it by radio.
    nc::NexusCaller c(options().context);
    const auto sent_before = mesh_->node(0).board->stats().packets_from_client;
    EXPECT_FALSE(c.request(ff::ECHO_MSG, push_of(big), nc::RequestOptions{ff::NodeIdArg(hub_ids_[0]), 5.0, false}));
    EXPECT_EQ(mesh_->node(0).board->stats().packets_from_client, sent_before);
    {
        // Another sender's push of it, on a carrier of its own.
        ac::AirCarrier carrier(mesh_->node(0).client, ac::CarrierOptions{.timing = vesk::test::quick_rounds()});
        std::mutex m;
        std::condition_variable cv;
        std::optional<ff::UnpackedFrame> answer;
        carrier.subscribe([&](std::uint32_t from, const ac::Bytes& f) {
            if (from != mesh_->node(1).num()) return;
            auto u = ff::FrameForge::unpack(f);
            if (u.packet_type != ff::ACK) return;
            std::lock_guard l(m);
            answer = std::move(u);
            cv.notify_all();
        });
        ASSERT_TRUE(carrier.send_frame(frame, mesh_->node(1).num()));
        std::unique_lock l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return answer.has_value(); }));
        EXPECT_EQ(answer->payload, (Payload{{"status", "OK"}, {"msg_id", big.msg_id}}));
        l.unlock();
        carrier.unsubscribe();
    }
    EXPECT_TRUE(ids_in(stores_[0], "EN.TALK").empty());

    DatabaseManager::add_echo_area("EN.TALK", "English");
    ASSERT_TRUE(DatabaseManager::add_message(big));
    const Message small = signed_message(601, "EN.TALK", own_id());
    ASSERT_TRUE(DatabaseManager::add_message(small));
    const auto acks = desks_[0]->radio_answers(ff::ACK).count;
    auto r = poll(options(hub_ids_[0]));
    EXPECT_EQ(r.at("pushed"), 1);
    EXPECT_EQ(ids_in(stores_[0], "EN.TALK"), std::set<std::string>{small.msg_id});
    EXPECT_EQ(desks_[0]->radio_answers(ff::ACK).count, acks + 1);
    r = poll(options(hub_ids_[0]));
    EXPECT_EQ(r.at("pushed"), 0);
    EXPECT_EQ(desks_[0]->radio_answers(ff::ACK).count, acks + 1);  // not pushed again
}

// A message too large for any radio answer that reached the hub by a stream road is said in
// the hub's log once, however often radio nodes ask for it, and the others travel.
TEST_F(RadioSync, AMessageFromAStreamTooLargeForTheRadioIsLoggedOnce) {
    vesk::logging::setup_logging();
    // The hub's lines that say a message cannot travel by radio (the key, without language
    // files; the text names the message).
    const Message big = bulky_message(700, "EN.TALK", 60000);
    auto said = std::make_shared<std::atomic<int>>(0);
    vesk::logging::add_filter("echo_desk", [said, id = big.msg_id](std::string_view line) {
        if (line.find("log_hub_get_data_too_large_for_radio") != std::string_view::npos ||
            line.find(id) != std::string_view::npos)
            ++*said;
        return true;
    });
    build(1, 0.0);
    auto ack =
        vesk::echo_desk::EchoDeskTestPeer::dispatch(*desks_[0], ff::ECHO_MSG, push_of(big), std::string("0x99"), "tcp");
    ASSERT_TRUE(ack);
    ASSERT_EQ(ids_in(stores_[0], "EN.TALK"), std::set<std::string>{big.msg_id});  // a stream takes it in
    DatabaseManager::add_echo_area("EN.TALK", "English");
    std::set<std::string> expected;
    for (int round = 0; round < 3; ++round) {
        const Message small = signed_message(710 + round, "EN.TALK", "0xe1");
        seed(0, {small});
        expected.insert(small.msg_id);
        nc::NexusCallerTestPeer::clear_offer_cursors();  // a new process asks for it again
        auto r = poll(options(hub_ids_[0]));
        EXPECT_EQ(r.at("pulled"), 1) << "round " << round;
        EXPECT_EQ(local_ids("EN.TALK"), expected) << "round " << round;
    }
    vesk::logging::flush_logging();
    EXPECT_EQ(said->load(), 1);
}

// An offer of what is new whose hub this node no longer keeps a cursor for (forgotten past
// its bounds) says nothing of what the hub holds: nothing is pushed on it, where every local
// message would have gone back to a hub that holds it.
TEST_F(RadioSync, NothingIsPushedOnAnOfferOfWhatIsNewWithoutItsCursor) {
    build(1, 0.0);
    std::vector<Message> held;
    for (int i = 0; i < 3; ++i) held.push_back(signed_message(800 + i, "EN.TALK", "0xe1"));
    seed(0, held);
    DatabaseManager::add_echo_area("EN.TALK", "English");
    for (const auto& m : held) ASSERT_TRUE(DatabaseManager::add_message(m));
    nc::NexusCaller c(options().context);
    nc::SyncAreaOptions o;
    o.seed_offer = nc::SyncOffer{mesh_->node(1).num(), {}, held.back().msg_id};
    const auto r = c.sync_area("EN.TALK", o);
    EXPECT_EQ(r.at("pushed"), 0);
    EXPECT_EQ(desks_[0]->radio_answers(ff::ACK).count, 0u);
}
