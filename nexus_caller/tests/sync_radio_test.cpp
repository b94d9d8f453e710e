// The radio pass on simulated boards: a client and several hubs in range, each hub
// a hub request server with a store of its own on the real radio carrier, with
// losses on the air and hubs that leave between polls.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "air_carrier/air_carrier.h"
#include "tools/testkit/mesh.h"
#include "app/core/config.h"
#include "app/core/crypto_utils.h"
#include "app/core/database.h"
#include "echo_desk/air_radio.h"
#include "echo_desk/echo_desk.h"
#include "nexus_caller/air_board.h"
#include "nexus_caller/sync.h"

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

class RadioSync : public ::testing::Test {
protected:
    void SetUp() override {
        ac::_reset_process_state_for_tests();
        ac::set_timing(vesk::test::quick_rounds());
        nc::Timing nt;
        nt.presence_poll_interval = 0.05;
        nt.probe_broadcast_timeout = 8.0;
        nt.broadcast_probe_resend = 3.0;
        nt.addressed_wait_safety_cap = 20.0;
        nt.sync_request_timeout = 20.0;
        nt.area_sync_retry_backoff = 0.05;
        nc::set_timing(nt);
        nc::_clear_recent_pushes_for_tests();
        nc::clear_dead_tcp_addrs();
        dir_ = fs::temp_directory_path() / ("nexus_sync_radio_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ::setenv("TK_VESK_HOME", dir_.c_str(), 1);
        vesk::database::set_db_file(dir_ / "client.db");
        DatabaseManager::init_db();
    }
    void TearDown() override {
        desks_.clear();
        mesh_.reset();
        nc::set_timing(nc::Timing{});
        nc::_clear_recent_pushes_for_tests();
        ac::set_timing(ac::Timing{});
        ac::_reset_process_state_for_tests();
        vesk::database::set_db_file({});
        fs::remove_all(dir_);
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
            vesk::echo_desk::EchoDeskOptions opts;
            opts.db_file = store;
            auto desk = std::make_unique<vesk::echo_desk::EchoDesk>(id, opts);
            vesk::echo_desk::start_radio_on(*desk, mesh_->node(i).client);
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
    int index_of(const std::string& id) const {
        for (std::size_t i = 0; i < hub_ids_.size(); ++i) {
            if (hub_ids_[i] == id) return static_cast<int>(i);
        }
        return -1;
    }
    nc::SyncAllOptions options(const std::string& hint = "") {
        nc::SyncAllOptions o;
        o.interface = nc::air_board(mesh_->node(0).client);
        o.is_node_present = [this](const std::string& id) {
            std::lock_guard l(m_);
            return present_.count(id) != 0;
        };
        o.hub_beacon_seen = [] { return true; };
        if (!hint.empty()) o.radio_sync_peer_hint = hint;
        return o;
    }
    std::string own_id() const { return ff::canonical_node_id(mesh_->node(0).num()); }

    fs::path dir_;
    std::unique_ptr<vesk::test::Mesh> mesh_;
    std::vector<std::unique_ptr<vesk::echo_desk::EchoDesk>> desks_;
    std::vector<std::string> hub_ids_;
    std::vector<fs::path> stores_;
    std::mutex m_;
    std::set<std::string> present_;
};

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
        o.on_progress = [&](int done, int total, const std::string&, int, int) {
            EXPECT_EQ(total, 3);
            completed.push_back(done);
        };
        auto r = nc::sync_all_subscriptions(own_id(), o);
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
    auto r = nc::sync_all_subscriptions(own_id(), options());
    EXPECT_EQ(r.at("pulled"), 2);
    EXPECT_EQ(r.at("expected"), 2);
    EXPECT_NE(index_of(r.at("radio_peer").get<std::string>()), -1);
    r = nc::sync_all_subscriptions(own_id(), options(r.at("radio_peer").get<std::string>()));
    EXPECT_EQ(r.at("pulled"), 0);
    EXPECT_EQ(r.at("pushed"), 0);
}

TEST_F(RadioSync, ABacklogLargerThanOneAirAnswerArrivesInPieces) {
    constexpr int kBacklog = 1000;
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
    auto r = nc::sync_all_subscriptions(own_id(), options());
    EXPECT_EQ(r.at("pulled"), kBacklog);
    EXPECT_EQ(local_ids("EN.TALK").size(), static_cast<std::size_t>(kBacklog));
}

TEST_F(RadioSync, NobodyAnsweringAndNoHubBeaconEndsAtOnce) {
    build(1, 0.0);
    leave(hub_ids_[0]);
    nc::Timing t = nc::timing();
    t.probe_broadcast_timeout = 1.0;
    nc::set_timing(t);
    auto o = options();
    o.hub_beacon_seen = [] { return false; };
    auto r = nc::sync_all_subscriptions(own_id(), o);
    EXPECT_EQ(r, (Payload{{"pulled", 0}, {"pushed", 0}, {"expected", 0}, {"radio_peer", ""}}));
}

}  // namespace
