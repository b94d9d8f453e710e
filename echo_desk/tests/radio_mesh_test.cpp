// The hub's radio side over simulated boards, through the real board client
// and radio carrier: requests heard on the air are answered by addressed
// sends from the hub's worker, so the board client's receive thread stays
// free to deliver the routing answers those sends wait for.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "air_carrier/air_carrier.h"
#include "store/database.h"
#include "echo_desk/air_radio.h"
#include "echo_desk/echo_desk.h"
#include "frame_forge/frame_forge.h"
#include "tools/testkit/mesh.h"
#include "tools/testkit/scratch.h"
#include "air_carrier/tests/test_peer.h"

namespace ac = vesk::air_carrier;
namespace ff = vesk::frame_forge;
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using vesk::test::FrameSink;
using vesk::test::Mesh;

namespace {

using vesk::test::quick_air;

class RadioMesh : public ::testing::Test {
protected:
    void SetUp() override {
        ac::AirCarrierTestPeer::reset_process_state();
        home_.emplace("echo_desk_radio");
        dir_ = home_->path();
        vesk::database::set_db_file(dir_ / "hub.db");
        vesk::database::DatabaseManager::init_db();
    }
    void TearDown() override {
        ac::AirCarrierTestPeer::reset_process_state();
        vesk::database::set_db_file({});
        home_.reset();
    }
    std::optional<vesk::testkit::ScratchHome> home_;
    fs::path dir_;
};

TEST_F(RadioMesh, RequestsHeardOnTheAirAreAnsweredToTheirSender) {
    Mesh mesh(quick_air());
    const std::uint32_t hub_num = mesh.node(0).num();
    vesk::echo_desk::EchoDesk desk(ff::canonical_node_id(hub_num));
    vesk::echo_desk::start_radio_on(desk, mesh.node(0).client, 200, vesk::test::quick_rounds());

    ac::AirCarrier client(mesh.node(1).client, ac::CarrierOptions{.timing = vesk::test::quick_rounds()});
    FrameSink sink;
    client.subscribe([&sink](std::uint32_t s, const ac::Bytes& f, bool v) { sink.add(s, f, v); });

    // Two requests back to back, the first broadcast: both answers come, each
    // an addressed delivery that needed routing answers on the receive thread.
    EXPECT_TRUE(client.send_frame(ff::FrameForge::pack(ff::SYNC_REQ, mesh.node(1).num(), {{"area", "EN.TALK"}})));
    EXPECT_TRUE(
        client.send_frame(ff::FrameForge::pack(ff::AREAFIX_CMD, mesh.node(1).num(), {{"command", "%LIST"}}), hub_num));
    // The client's board may hand back its own frames too: only the hub's count.
    std::vector<FrameSink::Got> got;
    for (int i = 0; i < 400 && got.size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        got.clear();
        for (const auto& g : sink.all()) {
            if (g.sender == hub_num) got.push_back(g);
        }
    }
    ASSERT_EQ(got.size(), 2u);
    auto first = ff::FrameForge::unpack(got[0].frame);
    auto second = ff::FrameForge::unpack(got[1].frame);
    EXPECT_EQ(got[0].sender, hub_num);
    EXPECT_EQ(first.packet_type, ff::SYNC_OFFER);
    EXPECT_EQ(first.payload["area"], "EN.TALK");
    EXPECT_EQ(second.packet_type, ff::ACK);
    desk.stop_radio();
}

}  // namespace
