// The hub request client against the real stand-alone hub on loopback: area
// lists in their three shapes, a signed message acknowledged and found back,
// areafix commands, refused targets skipped until they are forgotten, and the
// fall-back from targets that give no answer.
#include <array>

#include "store/crypto_utils.h"
#include "nexus_caller/tests/support.h"
#include "tools/testkit/hub_process.h"

namespace {

using vesk::models::Message;
using vesk::testkit::HubProcess;
using vesk::testkit::HubSpec;

// Builds a message that differs between calls only in id, area and body. The seed and encryption
// key are fixed fill bytes, so every message in these tests has the same signer, and checking one
// later needs nothing but the message itself.
Message signed_message(const std::string& id, const std::string& area, const std::string& body) {
    Message m;
    m.msg_id = id;
    m.area_name = area;
    m.from_user = "Tester";
    m.from_node = "0x1111";
    m.to_user = "All";
    m.to_node = "*";
    m.subject = "Hello";
    m.timestamp = "2026-12-15 20:00";
    m.body = body;
    std::array<std::uint8_t, 32> seed{};
    seed.fill(5);
    std::array<std::uint8_t, 32> enc{};
    enc.fill(6);
    // Signing changes m in place and comes last, so no field is set after the signature is made.
    vesk::crypto::sign_message(m, vesk::crypto::SigningKey(seed), vesk::crypto::EncryptionKey(enc));
    return m;
}

class RealHub : public CallerTest {
protected:
    // The order of the targets is kept: the fall-back test relies on it to put the failing ones
    // ahead of the hub.
    nc::RequestContext to(std::vector<nc::TcpTarget> targets) {
        nc::RequestContext o;
        o.node_id = "0x1111";
        o.mtu = 200;
        o.targets = std::move(targets);
        return o;
    }
    // Takes the port from the HubProcess, so the hub has to be built before its target is.
    nc::TcpTarget target(const HubProcess& h) const { return {"127.0.0.1", h.port()}; }
    // Names no destination node, so a test learns who answered from the reply's sender.
    nc::RequestOptions in(double timeout) const { return nc::RequestOptions{std::nullopt, timeout, false}; }
};

}  // namespace

TEST_F(RealHub, MessageIsAcknowledgedOfferedAndFetchedBack) {
    HubProcess hub(HubSpec{});
    nc::NexusCaller c(to({target(hub)}));
    const Message m = signed_message("0a1b2c3d", "EN.TALK", "Body with ünïcode");
    EXPECT_TRUE(c.send_message(m));
    EXPECT_EQ(c.last_channel(), "direct");
    // Pushed twice: acknowledged again, stored once.
    EXPECT_TRUE(c.send_message(m));

    auto offer = c.request(ff::SYNC_REQ, Payload{{"area", "EN.TALK"}, {"since_id", ""}, {"since_ts", ""}}, in(5.0));
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->resp_type, ff::SYNC_OFFER);
    EXPECT_EQ(offer->sender, 0xA9EA0000u);
    // Comparing the whole array, rather than looking for the id in it, is what shows that the
    // second push left no second entry.
    EXPECT_EQ(offer->payload["offer"], Payload::array({{{"msg_id", "0a1b2c3d"}, {"to_node", "*"}}}));
    auto data = c.request(ff::GET_DATA, Payload{{"area", "EN.TALK"}, {"msg_ids", {"0a1b2c3d"}}}, in(5.0));
    ASSERT_TRUE(data);
    ASSERT_EQ(data->payload["messages"].size(), 1u);
    const Message back = Message::from_dict(data->payload["messages"][0]);
    EXPECT_EQ(back.body, m.body);
    EXPECT_EQ(back.signature, m.signature);
    // Compared with an engaged optional, so a flag that was never set fails just as false does.
    // The check after it verifies the signature afresh from the fields that came back.
    EXPECT_EQ(back.is_verified, std::optional<bool>(true));
    EXPECT_TRUE(vesk::crypto::verify_message(back));
}

TEST_F(RealHub, AreaListsInTheirThreeShapes) {
    HubProcess hub(HubSpec{});
    {
        // This push gives the hub its one area: RU.TALK is then expected both as available and as
        // a subscription.
        nc::NexusCaller c(to({target(hub)}));
        ASSERT_TRUE(c.send_message(signed_message("00000001", "RU.TALK", "x")));
    }
    nc::RequestContext at;
    at.targets = std::vector<nc::TcpTarget>{target(hub)};
    nc::AreaListArgs a;
    a.timeout = 5.0;
    Payload list = nc::NexusCaller::get_area_list(at, a);
    ASSERT_EQ(list["available_areas"].size(), 1u);
    EXPECT_EQ(list["available_areas"][0]["name"], "RU.TALK");
    EXPECT_EQ(list["subscriptions"], Payload::array({"RU.TALK"}));
    EXPECT_FALSE(list.contains("stats_reports"));
    // Reports offered (even none) bring the hub's reports back over TCP.
    a.echo_regions = Payload::array();
    a.stats_reports = Payload::array();
    list = nc::NexusCaller::get_area_list(at, a);
    EXPECT_EQ(list["subscriptions"], Payload::array({"RU.TALK"}));
    EXPECT_EQ(list["stats_reports"], Payload::array());

    nc::CatalogArgs cat;
    cat.timeout = 5.0;
    auto geo = nc::NexusCaller::get_geo_index(at, cat);
    ASSERT_TRUE(geo);
    // The pushed area is counted here among the global ones, and the RU leaf asked for below does
    // not repeat it.
    EXPECT_EQ((*geo)["global_areas"].size(), 1u);
    EXPECT_TRUE((*geo)["geo_index"].is_object());
    auto leaf = nc::NexusCaller::get_areas_for_leaf(at, "RU", std::nullopt, cat);
    ASSERT_TRUE(leaf);  // answered: an empty leaf, not silence
    EXPECT_EQ(*leaf, Payload::array());
}

// A command with text and one without are both acknowledged, so true says that the hub answered,
// not that a subscription changed.
TEST_F(RealHub, AreafixCommandIsAcknowledged) {
    HubProcess hub(HubSpec{});
    nc::NexusCaller c(to({target(hub)}));
    EXPECT_TRUE(c.send_areafix_cmd("+EN.TALK", 5.0));
    EXPECT_TRUE(c.send_areafix_cmd("", 5.0));
}

TEST_F(RealHub, RefusedTargetIsSkippedUntilClearedOrForgotten) {
    const int port = closed_port();
    const nc::TcpTarget t{"127.0.0.1", port};
    FakeClock clock;
    nc::NexusCaller c(to({t}));
    // The client and the is_dead_tcp_addr calls must share this clock, since a mark is judged by
    // the time passed in.
    clock.install(c);
    EXPECT_FALSE(c.send_areafix_cmd("+A", 2.0));
    EXPECT_TRUE(nc::is_dead_tcp_addr(t, clock.now()));

    // A hub now listens there, but the address is not tried again.
    HubProcess hub(HubSpec{.port = port});
    // With the hub up, a real attempt could succeed, so this failure shows that the mark alone
    // holds the client back.
    EXPECT_FALSE(c.send_areafix_cmd("+A", 2.0));
    nc::clear_dead_tcp_addrs();
    EXPECT_TRUE(c.send_areafix_cmd("+A", 5.0));

    // Refused again later, then forgotten once its time has passed.
    hub.stop();
    EXPECT_FALSE(c.send_areafix_cmd("+A", 2.0));
    ASSERT_TRUE(nc::is_dead_tcp_addr(t, clock.now()));
    HubProcess again(HubSpec{.port = port});
    // Marked at T, the address is still skipped at T + TTL - 1 and free at T + TTL + 1. The
    // skipped command in between must not renew the mark, or it would be only two seconds old at
    // the second check.
    clock.advance(nc::DEAD_TCP_ADDR_TTL - 1.0);
    EXPECT_FALSE(c.send_areafix_cmd("+A", 2.0));
    clock.advance(2.0);
    EXPECT_FALSE(nc::is_dead_tcp_addr(t, clock.now()));
    EXPECT_TRUE(c.send_areafix_cmd("+A", 5.0));
}

TEST_F(RealHub, TargetsThatGiveNoAnswerFallThroughToTheHub) {
    HubProcess hub(HubSpec{});
    const nc::TcpTarget refused{"127.0.0.1", closed_port()};
    ScriptedHub closing([](int, const std::optional<Bytes>&) {});  // reads the request, closes
    ScriptedHub wrong([](int fd, const std::optional<Bytes>& req) {
        if (req) write_all(fd, Bytes{0, 5, 1, 2, 3, 4, 5});  // a fragment that never completes
    });
    // The hub stands last, so an answer from it proves that the client went past a refusal, a
    // close without reply and an unfinished reply.
    nc::NexusCaller c(to({refused, closing.target(), wrong.target(), target(hub)}));
    auto r = c.request(ff::REQ_AREA_LIST, Payload::object(), in(2.0));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->resp_type, ff::RESP_AREA_LIST);
    EXPECT_EQ(r->sender, 0xA9EA0000u);
    EXPECT_EQ(c.last_channel(), "direct");
    // No fake clock is installed in this client, so the marks are checked against the steady
    // clock.
    EXPECT_TRUE(nc::is_dead_tcp_addr(refused, steady_now()));
    EXPECT_FALSE(nc::is_dead_tcp_addr(closing.target(), steady_now()));  // only a refusal marks a target
    EXPECT_EQ(closing.connections(), 1);
    EXPECT_EQ(wrong.connections(), 1);
    // The same frame went to every target that was tried.
    ASSERT_EQ(closing.requests().size(), 1u);
    ASSERT_EQ(wrong.requests().size(), 1u);
    EXPECT_EQ(closing.requests()[0], wrong.requests()[0]);
}
