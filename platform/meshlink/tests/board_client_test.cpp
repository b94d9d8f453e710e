/*
 * Runs BoardClient over loopback TCP against boards simulated in the same process, and checks what
 * comes out of its accessors, its bus messages and its answer callbacks. A typical test opens a
 * client on a board, subscribes a Collector, causes traffic through a client or a board, waits
 * with a time limit and then compares. The clients publish on the one bus of the fixture, so tests
 * with two clients tell them apart by the interface stored with each item. Reading and callbacks
 * happen on other threads, which is why results are waited for and collectors are set up before
 * the traffic they have to see.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <limits>

#include "client_fixture.h"
#include "meshtastic/mqtt.pb.h"
#include "meshtastic/telemetry.pb.h"
#include "platform/bus/topics.h"
#include "platform/meshlink/stream_codec.h"
#include "tools/meshsim/channel_crypto.h"

namespace vesk::meshlink::testing {
namespace {

TEST_F(TwoBoards, ConnectDownloadsTheBoardsConfiguration) {
    // Both boards must have heard each other before the client connects, because the checks below
    // expect the second board in the node table that the connect brings.
    sim_.announce_all();
    sim_.sync();
    auto c = open(*a_);
    EXPECT_TRUE(c->connected());
    EXPECT_TRUE(is_board_client(c.get()));
    EXPECT_EQ(c->kind(), LinkKind::tcp);
    auto& node = c->localNode();
    EXPECT_EQ(node.nodeNum(), kA);
    EXPECT_EQ(node.localConfig().device().role(), meshtastic::Config_DeviceConfig_Role_ROUTER);
    EXPECT_EQ(node.localConfig().lora().region(), meshtastic::Config_LoRaConfig_RegionCode_EU_868);
    EXPECT_TRUE(node.moduleConfig().has_mqtt());
    auto channels = node.channels();
    ASSERT_TRUE(channels);
    ASSERT_EQ(channels->size(), 8u);
    EXPECT_EQ((*channels)[0].role(), meshtastic::Channel::PRIMARY);
    // Slot 0 holds the primary channel and nothing else is configured, so the first free one of
    // the eight slots is 1.
    EXPECT_EQ(node.getDisabledChannel()->index(), 1);
    ASSERT_TRUE(c->metadata());
    EXPECT_FALSE(c->metadata()->firmware_version().empty());

    auto me = c->getMyNodeInfo();
    ASSERT_TRUE(me);
    EXPECT_EQ((*me)["user"]["shortName"], "aaaa");
    auto by_id = c->nodes();
    // The key is "!" and the node number in hex, so 0xb2b2b2b2 is found under "!b2b2b2b2".
    ASSERT_EQ(by_id.count("!b2b2b2b2"), 1u);
    EXPECT_EQ(by_id["!b2b2b2b2"]["user"]["shortName"], "bbbb");
    EXPECT_EQ(by_id["!b2b2b2b2"]["hopsAway"], 0);
    EXPECT_EQ(c->nodesByNum().size(), 2u);
    EXPECT_EQ(c->connection_count(), 1u);
}

TEST_F(TwoBoards, NodeTableIsBoundedDroppingTheLongestUnheard) {
    auto o = options();
    // The limit counts the own node too, which leaves three places for the ten nodes announced
    // below.
    o.max_nodes = 4;
    auto c = keep(BoardClient::open_tcp("127.0.0.1", a_->port(), o));
    Collector updates(bus_, bus::topics::kNodeUpdated);
    for (std::uint32_t i = 1; i <= 10; ++i) {
        meshtastic::FromRadio m;
        m.mutable_node_info()->set_num(0x1000 + i);
        // Node 0x1001 is heard at 1001 and node 0x100a at 1010, so the later a node is sent the
        // longer it may stay.
        m.mutable_node_info()->set_last_heard(1000 + i);
        a_->send_to_client(m);
    }
    // This counts updates, not table entries: ten must be published although at most four nodes
    // can stay. Reading the table earlier could find it half filled.
    ASSERT_TRUE(updates.wait_for(10));
    auto nodes = c->nodesByNum();
    EXPECT_EQ(nodes.size(), 4u);
    EXPECT_EQ(nodes.count(kA), 1u);      // the own node always stays
    EXPECT_EQ(nodes.count(0x100a), 1u);  // the most recently heard stay
    EXPECT_EQ(nodes.count(0x1001), 0u);
}

TEST_F(TwoBoards, NodeTableFollowsNodeInfoHeardLater) {
    auto c = open(*b_);
    Collector updates(bus_, bus::topics::kNodeUpdated);
    a_->announce();
    // Matching on the number keeps an update about another node from ending the wait.
    auto item = updates.wait_match([](const Collector::Item& i) { return i.node.value("num", 0u) == kA; });
    ASSERT_TRUE(item);
    EXPECT_EQ(item->node["user"]["shortName"], "aaaa");
    EXPECT_EQ(item->node["user"]["role"], "ROUTER");
    EXPECT_EQ(item->iface.get(), c.get());
    EXPECT_EQ(c->nodesByNum().at(kA)["user"]["shortName"], "aaaa");
}

TEST_F(TwoBoards, TheOwnBoardsAirReportComesFromItsOwnTelemetryOnly) {
    auto c = open(*a_);
    // The own node_info of the configuration exchange brings the first report.
    const auto first = c->air_util_report();
    ASSERT_TRUE(first.has_value());
    // The value crosses the link as a protobuf float, hence the tolerance. The exact comparisons
    // further down use 4.5, 100 and 0, which a float holds without rounding.
    EXPECT_NEAR(first->air_util_tx, a_->duty_cycle_used_percent(), 1e-4);  // its announcement
    struct Case {
        const char* name;
        std::uint32_t from;
        bool via_mqtt;
        std::optional<float> air_util_tx;  // nothing: the metrics leave it out
        std::optional<double> kept;        // the report afterwards; nothing: unchanged
    };
    // The cases share one client and run in order, so "unchanged" means what the case before left.
    // After 4.5 the next five keep 4.5, then 250 is cut to 100 and -3 is raised to 0.
    const Case cases[] = {
        {"own report", kA, false, 4.5f, 4.5},
        {"another node's telemetry", kB, false, 9.0f, std::nullopt},
        {"the own number over MQTT", kA, true, 9.0f, std::nullopt},
        {"metrics without the field", kA, false, std::nullopt, std::nullopt},
        {"not a number", kA, false, std::numeric_limits<float>::quiet_NaN(), std::nullopt},
        {"infinite", kA, false, std::numeric_limits<float>::infinity(), std::nullopt},
        {"above 100 %", kA, false, 250.0f, 100.0},
        {"below zero", kA, false, -3.0f, 0.0},
    };
    Collector telemetry(bus_, "meshtastic.receive.data.TELEMETRY_APP");
    std::size_t heard = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const auto before = c->air_util_report();
        ASSERT_TRUE(before.has_value());
        meshtastic::Telemetry t;
        // The battery level is set in each case, so the metrics still carry something when the
        // field under test is left out.
        t.mutable_device_metrics()->set_battery_level(80);
        if (k.air_util_tx) t.mutable_device_metrics()->set_air_util_tx(*k.air_util_tx);
        meshtastic::FromRadio m;
        auto* p = m.mutable_packet();
        p->set_from(k.from);
        p->set_to(0xFFFFFFFFu);
        // The ids run from 0x7000 to 0x7007, one for each case, so no packet looks like a repeat
        // of the one before.
        p->set_id(0x7000 + static_cast<std::uint32_t>(heard));
        p->set_via_mqtt(k.via_mqtt);
        p->mutable_decoded()->set_portnum(meshtastic::TELEMETRY_APP);
        p->mutable_decoded()->set_payload(t.SerializeAsString());
        std::this_thread::sleep_for(2ms);  // a later report has a later time
        a_->send_to_client(m);
        // The report is read as soon as the telemetry message is out, so the client has to store
        // the report before it publishes the packet. The running count also needs these packets to
        // be the only telemetry on the bus.
        ASSERT_TRUE(telemetry.wait_for(++heard));
        const auto after = c->air_util_report();
        ASSERT_TRUE(after.has_value());
        if (k.kept) {
            EXPECT_EQ(after->air_util_tx, *k.kept);
            EXPECT_GT(after->received, before->received);
        } else {
            // The time must stay the same as well as the value; a new time on an old value would
            // make a refused report look fresh.
            EXPECT_EQ(after->air_util_tx, before->air_util_tx);
            EXPECT_EQ(after->received, before->received);
        }
    }
}

TEST_F(TwoBoards, PrivateAppPacketsOnAChosenChannel) {
    const std::string psk(32, '\x5a');
    a_->set_channel(secondary(1, "Meshtastic-VESK", psk));
    b_->set_channel(secondary(3, "Meshtastic-VESK", psk));  // same channel, another slot
    auto ca = open(*a_);
    auto cb = open(*b_);
    Collector app(bus_, bus::topics::kReceivePrivateApp);
    Collector any(bus_, bus::topics::kReceive);

    // Port 256 is PRIVATE_APP. The second send below names no port and still arrives on the same
    // topic, so it is the default too.
    ca->sendData(Bytes{0, 1, 2, 250}, {.destinationId = "^all", .portNum = 256, .channelIndex = 1});
    ASSERT_TRUE(app.wait_for(1));
    auto got = app.items()[0];
    EXPECT_EQ(got.iface.get(), cb.get());
    EXPECT_EQ(got.packet["from"], kA);
    EXPECT_EQ(got.packet["to"], kBroadcastNum);
    // A channel index is local to its board: sent on slot 1 of the first board, the packet is
    // reported with slot 3, where the receiver keeps the same name and key.
    EXPECT_EQ(got.packet["channel"], 3);
    EXPECT_EQ(got.packet["viaMqtt"], false);
    EXPECT_EQ(json_bytes(got.packet["decoded"]["payload"]), (Bytes{0, 1, 2, 250}));
    // The parent topic hears it as well.
    EXPECT_TRUE(any.wait_match([](const auto& i) { return i.packet.value("from", 0u) == kA; }));

    // A board without that channel does not decode it.
    sim_.add_board({.node_num = 0xc3c3c3c3});
    auto cc = open(sim_.board(0xc3c3c3c3));
    app.clear();
    ca->sendData(Bytes{9}, {.destinationId = "^all", .channelIndex = 1});
    ASSERT_TRUE(app.wait_for(1));
    // The wait ends with the first item, so the simulator is synced before the loop. Otherwise a
    // copy still on its way to the third board could be missed.
    sim_.sync();
    for (const auto& i : app.items()) EXPECT_EQ(i.iface.get(), cb.get());
}

TEST_F(TwoBoards, AcknowledgedSendGetsTheRoutingAnswerOnTheCallbackThread) {
    auto ca = open(*a_);
    auto cb = open(*b_);
    Collector app(bus_, bus::topics::kReceivePrivateApp);
    Answer answer;
    auto sent = ca->sendData(
        Bytes{1, 2, 3},
        {.destinationId = kB, .wantAck = true, .onResponse = answer.handler(), .onResponseAckPermitted = true});
    auto ack = answer.wait();
    ASSERT_TRUE(ack);
    EXPECT_EQ(error_reason(*ack), "NONE");
    EXPECT_EQ((*ack)["from"], kB);
    // The answer is tied to its request by the id of the packet that sendData returned.
    EXPECT_EQ((*ack)["decoded"]["requestId"], sent.id());
    ASSERT_TRUE(app.wait_for(1));
    // Received packets are delivered on the reader thread; answers on a thread of their own.
    Collector routing(bus_, "meshtastic.receive.data.ROUTING_APP");
    Answer second;
    ca->sendData(
        Bytes{4},
        {.destinationId = kB, .wantAck = true, .onResponse = second.handler(), .onResponseAckPermitted = true});
    ASSERT_TRUE(second.wait());
    auto r = routing.wait_match([](const auto&) { return true; });
    ASSERT_TRUE(r);
    // The collector stores the thread that published the packet, the answer the thread that ran
    // the handler. As they differ, a slow handler does not hold up the reading of further packets.
    EXPECT_NE(second.thread(), r->thread);
}

TEST_F(TwoBoards, AcknowledgementIsNoAnswerUnlessPermitted) {
    auto ca = open(*a_);
    auto cb = open(*b_);
    Answer answer;
    Collector routing(bus_, "meshtastic.receive.data.ROUTING_APP");
    // onResponseAckPermitted is left out here. The handler stays registered for a real answer, and
    // a plain acknowledgement must not use it up.
    ca->sendData(Bytes{1}, {.destinationId = kB, .wantAck = true, .onResponse = answer.handler()});
    ASSERT_TRUE(routing.wait_for(1));  // the acknowledgement arrived ...
    sim_.sync();
    EXPECT_EQ(answer.count(), 0u);  // ... but is not the answer this sender waits for
}

// One way for a send to fail. The script prepares the air or the sending board, the options are
// sent with a handler added, and the reason is the errorReason the handler must get. from_self
// says that the answer carries the sender's own number, as no other board produced it.
struct Refusal {
    const char* name;
    std::function<void(meshsim::Simulator&, meshsim::Board& a)> script;
    SendDataOptions options;
    const char* reason;
    bool from_self;
};

TEST_F(TwoBoards, RefusalsAndFailedDeliveriesReachTheCallback) {
    // Channel index 5 is a valid slot, so the client lets it through and the board answers
    // NO_CHANNEL because the slot is disabled. Index 8 would already throw in sendData. The two
    // broken links end in MAX_RETRANSMIT once the retries of the fixture's air settings are used
    // up.
    std::vector<Refusal> cases = {
        {"unreachable destination",
         [](meshsim::Simulator& s, meshsim::Board&) { s.set_link(kA, kB, {.hears = false}); },
         {.destinationId = kB, .wantAck = true},
         "MAX_RETRANSMIT",
         true},
        {"lossy link gives up",
         [](meshsim::Simulator& s, meshsim::Board&) { s.set_link(kA, kB, {.loss = 1.0}); },
         {.destinationId = kB, .wantAck = true},
         "MAX_RETRANSMIT",
         true},
        {"disabled channel",
         [](meshsim::Simulator&, meshsim::Board&) {},
         {.destinationId = kB, .wantAck = true, .channelIndex = 5},
         "NO_CHANNEL",
         true},
        {"board refuses (duty cycle)",
         [](meshsim::Simulator&, meshsim::Board& a) { a.set_refusal(meshtastic::Routing::DUTY_CYCLE_LIMIT); },
         {.destinationId = kB, .wantAck = true},
         "DUTY_CYCLE_LIMIT",
         true},
        {"broadcast nobody hears",
         [](meshsim::Simulator& s, meshsim::Board&) { s.set_link(kA, kB, {.hears = false}); },
         {.destinationId = "^all", .wantAck = true},
         "MAX_RETRANSMIT",
         true},
    };
    auto ca = open(*a_);
    auto cb = open(*b_);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what the case before changed. Without it the refusal set for the duty cycle case
        // would also answer the broadcast case, and a broken link would carry over into cases that
        // do not touch the link.
        sim_.set_link(kA, kB, {});
        a_->set_refusal(std::nullopt);
        c.script(sim_, *a_);
        Answer answer;
        auto o = c.options;
        // onResponseAckPermitted stays unset on purpose: unlike a plain acknowledgement, an error
        // reaches the handler without it.
        o.onResponse = answer.handler();
        auto sent = ca->sendData(Bytes{1, 2}, o);
        auto got = answer.wait();
        ASSERT_TRUE(got);
        EXPECT_EQ(error_reason(*got), c.reason);
        EXPECT_EQ((*got)["decoded"]["requestId"], sent.id());
        if (c.from_self) EXPECT_EQ((*got)["from"], kA);
    }
}

TEST_F(TwoBoards, MultiHopDeliveryRespectsTheHopLimit) {
    // a - r1 - r2 - b in a line: each board hears only its neighbours.
    constexpr std::uint32_t kR1 = 0xd1d1d1d1, kR2 = 0xd2d2d2d2;
    sim_.add_board({.node_num = kR1});
    sim_.add_board({.node_num = kR2});
    // Four boards form six pairs. Cutting these three leaves a-r1, r1-r2 and r2-b, so the only way
    // from a to b has two relays.
    for (auto [x, y] : {std::pair{kA, kR2}, std::pair{kA, kB}, std::pair{kR1, kB}})
        sim_.set_link_both(x, y, {.hears = false});
    auto ca = open(*a_);
    auto cb = open(*b_);
    Collector app(bus_, bus::topics::kReceivePrivateApp);

    Answer short_reach;
    ca->sendData(Bytes{5}, {.destinationId = kB,
                            .wantAck = true,
                            .hopLimit = 1,
                            .onResponse = short_reach.handler(),
                            .onResponseAckPermitted = true});
    auto failed = short_reach.wait();
    ASSERT_TRUE(failed);
    EXPECT_EQ(error_reason(*failed), "MAX_RETRANSMIT");  // r2 gets it with no hop left

    // Each relay uses up one hop. The packet leaves a with 2, r1 passes it on with 1 and r2 with
    // 0, so b still hears it. With a limit of 1 it already reaches r2 with 0 and ends there.
    Answer long_reach;
    ca->sendData(Bytes{6}, {.destinationId = kB,
                            .wantAck = true,
                            .hopLimit = 2,
                            .onResponse = long_reach.handler(),
                            .onResponseAckPermitted = true});
    auto ok = long_reach.wait();
    ASSERT_TRUE(ok);
    EXPECT_EQ(error_reason(*ok), "NONE");
    EXPECT_EQ((*ok)["from"], kB);
    auto item = app.wait_match([](const auto& i) { return i.packet.value("from", 0u) == kA; });
    ASSERT_TRUE(item);
    EXPECT_EQ(json_bytes(item->packet["decoded"]["payload"]), Bytes{6});
    EXPECT_EQ(item->packet["hopStart"], 2);
    EXPECT_EQ(item->packet["hopLimit"], 0);
    sim_.sync();
    // The distance is the start value less what is left: 2 - 0 = 2. The answer can come back
    // before the node table is looked at, so the simulator is synced first.
    EXPECT_EQ(cb->nodesByNum().at(kA)["hopsAway"], 2);
}

TEST_F(TwoBoards, ChannelCreationThroughAdmin) {
    auto c = open(*a_);
    auto& node = c->localNode();
    auto slot = node.getDisabledChannel();
    ASSERT_TRUE(slot);
    meshtastic::Channel ch = secondary(slot->index(), "Meshtastic-VESK", std::string(32, '\x11'));

    // Without the session key the board ignores the write, and the read-back shows it.
    node.setChannel(ch);
    node.writeChannel(ch.index());
    // The wait below only works if this empties channels() until the download is complete.
    // Otherwise the loop would end at once on the local change made by setChannel, and the
    // read-back would prove nothing.
    node.requestChannels();
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!node.channels() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(node.channels());
    EXPECT_EQ(node.getChannelByChannelIndex(ch.index())->role(), meshtastic::Channel::DISABLED);

    // With the key it is stored.
    node.requestSessionKey();
    deadline = std::chrono::steady_clock::now() + 5s;
    while (!node.adminSessionPassKey() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(node.adminSessionPassKey());
    ASSERT_TRUE(c->getMyNodeInfo()->contains("adminSessionPassKey"));
    // The read-back has replaced the local copy with the board's disabled slot, so the channel
    // must be set again before it is written.
    node.setChannel(ch);
    node.writeChannel(ch.index());
    node.requestChannels();
    deadline = std::chrono::steady_clock::now() + 5s;
    while (!node.channels() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(node.channels());
    auto back = node.getChannelByChannelIndex(ch.index());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->settings().name(), "Meshtastic-VESK");
    EXPECT_EQ(back->settings().psk(), std::string(32, '\x11'));
    EXPECT_EQ(back->role(), meshtastic::Channel::SECONDARY);
    // Looks at the simulated board itself, so the check does not rest on the client's copy alone.
    EXPECT_EQ(a_->channels()[static_cast<std::size_t>(ch.index())].settings().name(), "Meshtastic-VESK");
    // There are eight slots, 0 to 7; an index beyond them is refused with an exception.
    EXPECT_THROW(node.writeChannel(9), std::out_of_range);
}

TEST_F(TwoBoards, LinkLossAndReconnect) {
    auto ca = open(*a_);
    auto cb = open(*b_);
    Collector lost(bus_, bus::topics::kConnectionLost);
    // Subscribed once both clients are connected, so that the item waited for below stands for the
    // reconnect and not for a first connect.
    Collector up(bus_, bus::topics::kConnectionEstablished);
    Collector app(bus_, bus::topics::kReceivePrivateApp);
    EXPECT_EQ(ca->link_health(), LinkHealth{});
    a_->drop_client();
    ASSERT_TRUE(lost.wait_for(1));
    // Down from the drop on (lost, then reconnecting), with why it dropped.
    {
        const auto h = ca->link_health();
        ASSERT_TRUE(h);
        // With a reconnect delay of 20 ms the link may be up again before this line runs, so the
        // details are checked only while it is still down.
        if (h->state != LinkHealth::State::up) {
            EXPECT_EQ(h->dropped, "connection closed by the board");
            EXPECT_FALSE(h->reason.empty());
        }
    }
    // A send during the outage waits for the link to come back, then goes out.
    ca->sendData(Bytes{42}, {.destinationId = kB});
    EXPECT_TRUE(ca->connected());
    // The first connect counts as one, so a reconnect makes at least two. It can be more if a new
    // link drops again.
    EXPECT_GE(ca->connection_count(), 2u);
    EXPECT_TRUE(up.wait_for(1));
    // Back: up again, with no attempt counted.
    const auto back = ca->link_health();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->state, LinkHealth::State::up);
    EXPECT_EQ(back->attempts, 0);
    auto got = app.wait_match([](const auto& i) { return i.packet.value("from", 0u) == kA; });
    ASSERT_TRUE(got);
    EXPECT_EQ(json_bytes(got->packet["decoded"]["payload"]), Bytes{42});
}

TEST_F(TwoBoards, WithoutReconnectALostLinkFailsSends) {
    auto o = options();
    o.auto_reconnect = false;
    // Nothing will bring the link back, so a short wait lets the sends below fail after 50 ms and
    // not after the fixture's 5 s.
    o.send_link_wait = 50ms;
    auto c = keep(BoardClient::open_tcp("127.0.0.1", a_->port(), o));
    Collector lost(bus_, bus::topics::kConnectionLost);
    a_->drop_client();
    ASSERT_TRUE(lost.wait_for(1));
    // Lost, and it stays so: no attempt is made.
    EXPECT_EQ(c->link_health(), (LinkHealth{LinkHealth::State::lost, "connection closed by the board",
                                            "connection closed by the board", 0}));
    EXPECT_THROW(c->sendData(Bytes{1}, {}), LinkError);
    EXPECT_THROW(c->sendMqttClientProxyMessage("t", Bytes{1}), LinkError);
    // After close() a send fails with the same LinkError as on a lost link, so callers need to
    // handle only one type.
    c->close();
    EXPECT_THROW(c->sendData(Bytes{1}, {}), LinkError);
}

TEST_F(TwoBoards, HungBoardAndMissingBoardFailTheConnect) {
    a_->hang(true);
    auto quick = options();
    // The hung board does not complete the configuration exchange, so the connect runs into this
    // limit. 200 ms replaces the fixture's 5 s to keep the test short.
    quick.config_timeout = 200ms;
    EXPECT_THROW(BoardClient::open_tcp("127.0.0.1", a_->port(), quick), ConnectError);
    a_->hang(false);
    // The failed attempt must leave nothing behind that blocks the next client on the same board.
    EXPECT_NO_THROW(open(*a_)->close());

    // A port that is bound but not listening refuses the connection.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, so the system picks a free one, and getsockname then tells
    // which.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // The socket stays open until this check is done, so no other process can take the port and
    // start listening on it.
    EXPECT_THROW(BoardClient::open_tcp("127.0.0.1", ntohs(addr.sin_port), quick), LinkError);
    ::close(fd);
}

TEST_F(TwoBoards, MalformedAndOversizedStreamInputIsSkipped) {
    auto cb = open(*b_);
    Collector app(bus_, bus::topics::kReceivePrivateApp);
    Bytes junk;
    std::string text = "DEBUG | 12:00:00 [Radio] not a frame\r\n";
    junk.insert(junk.end(), text.begin(), text.end());
    junk.insert(junk.end(), {0x94, 0xC3, 0xFF, 0xFF});  // oversized header
    Bytes not_proto{0xff, 0xff, 0xff, 0xff, 0xff};
    auto bad = encode_stream_frame(not_proto);  // framed, but no FromRadio
    junk.insert(junk.end(), bad.begin(), bad.end());
    junk.insert(junk.end(), {0x94, 0xC3, 0x00});  // a header cut short ...
    b_->write_raw_to_client(junk);
    // ... followed by a real packet: the client resynchronises and delivers it.
    Bytes big(600, 0x94);
    // The first of these bytes completes the header cut short above: 0x00 0x94 is a length of 148.
    // The next 148 bytes pass as its payload and 451 are left, each looking like the start of a
    // header. The last one stands right before the next real frame, so the decoder must accept a
    // repeated 0x94 as a new start.
    b_->write_raw_to_client(big);
    auto ca = open(*a_);
    ca->sendData(Bytes{3, 3}, {.destinationId = kB});
    auto got = app.wait_match([](const auto& i) { return i.packet.value("from", 0u) == kA; });
    ASSERT_TRUE(got);
    EXPECT_TRUE(cb->connected());
    // Still the first connection: the client must skip the bad input within the stream. A client
    // that dropped the link and connected again would also deliver the packet, but would count 2
    // here.
    EXPECT_EQ(cb->connection_count(), 1u);
}

TEST_F(TwoBoards, InvalidSendsAreRefusedBeforeTheBoard) {
    auto c = open(*a_);
    // The limit is inclusive: one byte more than kMaxDataPayload throws, while exactly that many
    // are accepted below.
    EXPECT_THROW(c->sendData(Bytes(kMaxDataPayload + 1), {}), std::invalid_argument);
    EXPECT_THROW(c->sendData(Bytes{1}, {.destinationId = "nobody"}), std::invalid_argument);
    EXPECT_THROW(c->sendData(Bytes{1}, {.channelIndex = 8}), std::invalid_argument);
    // Port numbers end at 511, so 512 is the first one refused.
    EXPECT_THROW(c->sendData(Bytes{1}, {.portNum = 512}), std::invalid_argument);
    EXPECT_NO_THROW(c->sendData(Bytes(kMaxDataPayload), {}));
    EXPECT_EQ(c->sendData(Bytes{1}, {.destinationId = "!b2b2b2b2"}).to(), kB);
}

TEST_F(TwoBoards, SendsWaitForRoomInTheTransmitQueue) {
    meshsim::AirOptions air;
    air.airtime = true;
    air.airtime_scale = 0.05;  // a SHORT_TURBO packet then takes about 1 ms
    meshsim::Simulator slow(air);
    // A queue of one packet and a slow preset on the sending board make it likely that the next
    // send finds the queue full.
    auto& x = slow.add_board(
        {.node_num = 0x100, .preset = meshtastic::Config_LoRaConfig_ModemPreset_LONG_SLOW, .tx_queue_len = 1});
    auto& y = slow.add_board({.node_num = 0x200, .preset = meshtastic::Config_LoRaConfig_ModemPreset_LONG_SLOW});
    // Both clients are declared after the simulator and are thus released before it. The fixture
    // holds only weak references to them.
    auto cx = keep(BoardClient::open_tcp("127.0.0.1", x.port(), options()));
    auto cy = keep(BoardClient::open_tcp("127.0.0.1", y.port(), options()));
    Collector app(bus_, bus::topics::kReceivePrivateApp);
    // Each call has to wait for room, up to the queue_wait of 10 s, and must neither throw nor
    // drop the packet. The order is checked as well, since a waiting send must not be overtaken.
    for (std::uint8_t i = 0; i < 4; ++i) cx->sendData(Bytes{i}, {.destinationId = 0x200u});
    ASSERT_TRUE(app.wait_for(4));
    auto items = app.items();
    for (std::uint8_t i = 0; i < 4; ++i) EXPECT_EQ(json_bytes(items[i].packet["decoded"]["payload"]), Bytes{i});
}

TEST_F(TwoBoards, MqttClientProxyBothWays) {
    meshsim::Simulator sim;
    auto& hub = sim.add_board({.node_num = 0x4b1d, .mqtt_enabled = true, .mqtt_proxy_to_client = true});
    auto& peer = sim.add_board({.node_num = 0x9eed});
    auto ch = open(hub);
    auto cp = keep(BoardClient::open_tcp("127.0.0.1", peer.port(), options()));
    EXPECT_TRUE(ch->localNode().moduleConfig().mqtt().proxy_to_client_enabled());
    Collector proxy(bus_, bus::topics::kMqttClientProxyMessage);

    // Uplink: what the hub's board hears goes to its client as broker messages. The peer's
    // board also sends its node info when its client connects, which goes up the same way:
    // only the envelope that carries the sent payload counts.
    const auto sent_payload = [](const auto& i) -> std::optional<meshtastic::Data> {
        // Other topics are sorted out first, so only envelopes of the LongFast channel are
        // decoded.
        if (i.proxy.value("topic", std::string()).find("/2/e/LongFast/") == std::string::npos) return std::nullopt;
        auto raw = json_bytes(i.proxy["data"]);
        meshtastic::ServiceEnvelope e;
        if (!raw || !e.ParseFromArray(raw->data(), static_cast<int>(raw->size()))) return std::nullopt;
        meshtastic::Data d;
        // The envelope carries the packet still encrypted. The same function is used further down
        // to encrypt, so applying it twice gives back the plain bytes. The packet's id and sender
        // go into it and must be taken from this very packet.
        if (!d.ParseFromString(meshsim::channel_crypt(std::string(1, '\x01'), e.packet().id(), e.packet().from(),
                                                      e.packet().encrypted())))
            return std::nullopt;
        if (d.portnum() != meshtastic::PRIVATE_APP) return std::nullopt;
        return d;
    };
    cp->sendData(Bytes{1, 2, 3}, {});
    auto up = proxy.wait_match([&](const auto& i) { return sent_payload(i).has_value(); });
    ASSERT_TRUE(up);
    // The last part names the board that passed the packet on, not its sender: the hub's 0x4b1d,
    // filled up to eight hex digits. The sender 0x9eed is found only in the packet inside.
    EXPECT_EQ(up->proxy["topic"], "msh/EU_868/2/e/LongFast/!00004b1d");
    EXPECT_EQ(up->iface.get(), ch.get());
    auto data = json_bytes(up->proxy["data"]);
    ASSERT_TRUE(data);
    meshtastic::ServiceEnvelope env;
    ASSERT_TRUE(env.ParseFromArray(data->data(), static_cast<int>(data->size())));
    EXPECT_EQ(env.packet().from(), 0x9eedu);
    EXPECT_EQ(env.channel_id(), "LongFast");
    EXPECT_EQ(sent_payload(*up)->payload(), std::string("\x01\x02\x03", 3));

    // The uplink switch.
    hub.set_mqtt_uplink(false);
    proxy.clear();
    cp->sendData(Bytes{4}, {});
    sim.sync();
    // That nothing was sent up cannot be waited for, so a second packet serves as a marker. It
    // takes the same way as the first, and once it has arrived an uplink of the first would
    // already be in the proxy collector.
    Collector probe(bus_, bus::topics::kReceivePrivateApp);
    cp->sendData(Bytes{5}, {});
    ASSERT_TRUE(probe.wait_for(1));
    EXPECT_TRUE(proxy.items().empty());

    // Downlink: a broker message handed to the board comes back as a packet over MQTT and
    // goes on the air.
    Collector app(bus_, bus::topics::kReceivePrivateApp);
    meshtastic::Data d;
    d.set_portnum(meshtastic::PRIVATE_APP);
    d.set_payload("far");
    meshtastic::ServiceEnvelope down;
    auto* pk = down.mutable_packet();
    pk->set_from(0xfa000001);
    pk->set_to(0xFFFFFFFF);
    // The id and the sender must equal the values given to channel_crypt below, 1234 and
    // 0xfa000001, or the board decrypts the payload to garbage.
    pk->set_id(1234);
    pk->set_hop_limit(2);
    pk->set_encrypted(meshsim::channel_crypt(std::string(1, '\x01'), 1234, 0xfa000001, d.SerializeAsString()));
    down.set_channel_id("LongFast");
    down.set_gateway_id("!fa000001");
    std::string raw = down.SerializeAsString();
    ch->sendMqttClientProxyMessage("msh/EU_868/2/e/LongFast/!fa000001", Bytes(raw.begin(), raw.end()));
    auto at_hub = app.wait_match(
        [&](const auto& i) { return i.iface.get() == ch.get() && i.packet.value("from", 0u) == 0xfa000001u; });
    auto at_peer = app.wait_match(
        [&](const auto& i) { return i.iface.get() == cp.get() && i.packet.value("from", 0u) == 0xfa000001u; });
    ASSERT_TRUE(at_hub);
    EXPECT_EQ(at_hub->packet["viaMqtt"], true);
    EXPECT_EQ(at_hub->packet["from"], 0xfa000001u);
    ASSERT_TRUE(at_peer);
    EXPECT_EQ(json_bytes(at_peer->packet["decoded"]["payload"]), (Bytes{'f', 'a', 'r'}));
    EXPECT_EQ(hub.stats().mqtt_downlinks, 1u);
}

TEST_F(TwoBoards, ListenerErrorsNeitherStopNorReachTheReader) {
    auto ca = open(*a_);
    auto cb = open(*b_);
    std::vector<std::string> errors;
    std::mutex m;
    bus_.set_error_sink([&](std::string_view, std::string_view e) {
        // The sink is called from the threads that publish, so the list needs a lock.
        std::lock_guard lock(m);
        errors.emplace_back(e);
    });
    // This listener shares its topic with the collector below. Both packets must still reach the
    // collector, so an exception may end neither the delivery nor the reader thread.
    bus::Subscription bad(bus_, bus::topics::kReceivePrivateApp,
                          [](const bus::Kwargs&) { throw std::runtime_error("listener bug"); });
    Collector app(bus_, bus::topics::kReceivePrivateApp);
    ca->sendData(Bytes{1}, {.destinationId = kB});
    ca->sendData(Bytes{2}, {.destinationId = kB});
    ASSERT_TRUE(app.wait_for(2));
    std::lock_guard lock(m);
    // Two packets give at least two errors: a listener that throws stays subscribed and is called
    // again.
    EXPECT_GE(errors.size(), 2u);
    EXPECT_TRUE(cb->connected());
}

TEST_F(TwoBoards, CloseFromInsideAListenerAndDropTheLastReference) {
    // The test and the listener share one outer pointer, so the listener can drop the only client
    // reference held outside the client itself.
    auto holder = std::make_shared<std::shared_ptr<BoardClient>>(open(*b_));
    std::weak_ptr<BoardClient> weak = *holder;
    std::atomic<bool> closed{false};
    // This runs on the client's reader thread. close() must therefore not wait for that thread to
    // end, as it would wait for itself.
    bus::Subscription closer(bus_, bus::topics::kReceivePrivateApp, [holder, &closed](const bus::Kwargs& kw) {
        // A later packet would find the holder empty.
        if (!*holder) return;
        kw.at<std::shared_ptr<MeshInterface>>("interface")->close();
        holder->reset();  // the reader's own reference is now the last one
        closed = true;
    });
    auto ca = open(*a_);
    ca->sendData(Bytes{1}, {.destinationId = kB});
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // The client is destroyed only after the listener has returned and the reader lets go of it,
    // so the flag alone is not enough to wait for.
    while ((!closed || !weak.expired()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace vesk::meshlink::testing
