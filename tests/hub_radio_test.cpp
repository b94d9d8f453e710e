// The hub request client and the hub request server meeting on simulated
// boards: the client's radio road on one board, the server's radio side on
// another, both on the real radio carrier and board client.
#include <array>
#include <string>
#include <vector>

#include "air_carrier/air_carrier.h"
#include "store/crypto_utils.h"
#include "echo_desk/air_radio.h"
#include "echo_desk/echo_desk.h"
#include "nexus_caller/air_board.h"
#include "nexus_caller/tests/support.h"
#include "tools/testkit/mesh.h"
#include "air_carrier/tests/test_peer.h"

namespace {

namespace ac = vesk::air_carrier;
using vesk::models::Message;

class HubOnTheAir : public CallerTest {
protected:
    void SetUp() override {
        CallerTest::SetUp();
        ac::AirCarrierTestPeer::reset_process_state();
        timing.presence_poll_interval = 0.02;
        mesh = std::make_unique<vesk::test::Mesh>(vesk::test::quick_air(), 2);
        hub_num = mesh->node(1).num();
        desk = std::make_unique<vesk::echo_desk::EchoDesk>(ff::canonical_node_id(hub_num));
        vesk::echo_desk::start_radio_on(*desk, mesh->node(1).client, 200, vesk::test::quick_rounds());
    }
    void TearDown() override {
        desk->stop_radio();
        desk.reset();
        mesh.reset();
        ac::AirCarrierTestPeer::reset_process_state();
        CallerTest::TearDown();
    }
    nc::NexusCaller client() {
        nc::RequestContext o;
        o.node_id = ff::canonical_node_id(mesh->node(0).num());
        o.mtu = 200;
        o.interface = nc::air_board(mesh->node(0).client, vesk::test::quick_rounds());
        o.is_node_present = [this](const std::string& id) { return id == ff::canonical_node_id(hub_num); };
        o.timing = timing;
        return nc::NexusCaller(std::move(o));
    }
    nc::Timing timing;  // of every client the test builds
    std::unique_ptr<vesk::test::Mesh> mesh;
    std::unique_ptr<vesk::echo_desk::EchoDesk> desk;
    std::uint32_t hub_num = 0;
};

}  // namespace

TEST_F(HubOnTheAir, MessagePushedOfferedFetchedAndListedOverTheRadio) {
    Message m;
    m.msg_id = "0c0ffee0";
    m.area_name = "EN.TALK";
    m.from_user = "Tester";
    m.from_node = ff::canonical_node_id(mesh->node(0).num());
    m.to_user = "All";
    m.to_node = "*";
    m.subject = "On the air";
    m.timestamp = "2026-12-15 21:00";
    m.body = "Sent over the simulated radio";
    std::array<std::uint8_t, 32> seed{};
    seed.fill(3);
    std::array<std::uint8_t, 32> enc{};
    enc.fill(4);
    vesk::crypto::sign_message(m, vesk::crypto::SigningKey(seed), vesk::crypto::EncryptionKey(enc));

    auto c = client();
    EXPECT_TRUE(c.send_message(m, ff::NodeIdArg(hub_num)));
    EXPECT_EQ(c.last_channel(), "radio");

    // A broadcast probe finds the hub; the offer names the pushed message.
    auto offer = c.request(ff::SYNC_REQ, Payload{{"area", "EN.TALK"}, {"since_id", ""}, {"since_ts", ""}},
                           nc::RequestOptions{std::nullopt, 30.0, false});
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->sender, hub_num);
    EXPECT_EQ(offer->payload["offer"], Payload::array({{{"msg_id", "0c0ffee0"}, {"to_node", "*"}}}));

    auto data = c.request(ff::GET_DATA, Payload{{"area", "EN.TALK"}, {"msg_ids", {"0c0ffee0"}}},
                          nc::RequestOptions{ff::NodeIdArg(hub_num), 30.0, false});
    ASSERT_TRUE(data);
    ASSERT_EQ(data->payload["messages"].size(), 1u);
    const Message back = Message::from_dict(data->payload["messages"][0]);
    EXPECT_EQ(back.body, m.body);
    EXPECT_TRUE(vesk::crypto::verify_message(back));

    // The radio area list carries neither reports nor the hub's identity.
    nc::RequestContext on_air;
    on_air.interface = nc::air_board(mesh->node(0).client, vesk::test::quick_rounds());
    on_air.node_id = ff::canonical_node_id(mesh->node(0).num());
    on_air.timing = timing;
    nc::AreaListArgs a;
    a.timeout = 30.0;
    a.stats_reports = Payload::array();
    Payload list = nc::NexusCaller::get_area_list(on_air, a);
    EXPECT_EQ(list["subscriptions"], Payload::array({"EN.TALK"}));
    EXPECT_FALSE(list.contains("stats_reports"));
    EXPECT_FALSE(list.contains("node"));
}

// A node whose program ends without a word (killed) and starts again within the window in
// which the hub takes a repeated request once: the new program's link to the same board, and
// its transport ids, are those of a fresh process, while the hub still holds what the old
// program sent. The new program's first poll is answered as any poll is.
TEST_F(HubOnTheAir, APollOfANodeStartedAgainWithinTheWindowIsAnswered) {
    struct Case {
        const char* name;
        int polls_before;  // polls the program that ends sent, each answered
        std::string since_id;
    };
    const std::vector<Case> cases = {
        {"started again after one poll", 1, ""},
        {"started again after three polls", 3, "0c0ffee1"},
    };
    timing.addressed_wait_safety_cap = 8.0;  // a poll not answered gives up within the test's time
    const auto poll = [&](nc::NexusCaller& c, const std::string& since_id) {
        return c.request(ff::SYNC_REQ, Payload{{"area", "EN.TALK"}, {"since_id", since_id}, {"since_ts", ""}},
                         nc::RequestOptions{ff::NodeIdArg(hub_num), 8.0, false});
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto before = client();
            for (int i = 0; i < c.polls_before; ++i) ASSERT_TRUE(poll(before, c.since_id)) << "poll " << i;
        }
        // Killed: the board link goes without a farewell; the new program opens its own.
        mesh->node(0).client->close();
        vesk::meshlink::ClientOptions o;
        o.config_timeout = std::chrono::seconds(10);
        o.auto_reconnect = false;
        mesh->node(0).client = vesk::meshlink::BoardClient::open_tcp("127.0.0.1", mesh->node(0).board->port(), o);
        ASSERT_TRUE(mesh->node(0).client);
        auto after = client();
        const auto answer = poll(after, c.since_id);
        ASSERT_TRUE(answer) << "the poll of the program started again was not answered";
        EXPECT_EQ(answer->sender, hub_num);
    }
}
