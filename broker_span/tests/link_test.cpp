// The broker link against a scripted MQTT client: start and its checks, connection events,
// the proxy uplink, acknowledgements, the own channel's publishing and intake, the board queue
// and stop.
#include <gtest/gtest.h>

#include <atomic>

#include "air_carrier/air_carrier.h"
#include "broker_span/broker_span.h"
#include "frame_forge/node_id.h"
#include "broker_span/tests/broker_span_test_peer.h"
#include "broker_span/tests/fake_client.h"
#include "broker_span/tests/support.h"
#include "meshtastic/mesh.pb.h"
#include "meshtastic/mqtt.pb.h"
#include "platform/bus/bus.h"
#include "platform/bus/topics.h"
#include "platform/meshlink/packet_json.h"

namespace vesk::test {
namespace {

using broker_span::BrokerSpan;
using broker_span::BrokerSpanTestPeer;

// The node number of the test's own board. Its other spellings in this file are !0000abcd and, in
// decimal, 43981.
constexpr std::uint32_t kOwn = 0x0000ABCDu;

// Packets the radio carrier's receive topic got.
class ReceiveTap {
public:
    ReceiveTap() {
        // Subscribing in the constructor's body means that the members the handler uses exist
        // before the first packet can arrive.
        id_ = bus::Bus::global().subscribe(vesk::bus::topics::kReceivePrivateApp, [this](const bus::Kwargs& kw) {
            const auto* p = kw.get_if<Json>("packet");
            const auto* iface = kw.get_if<std::shared_ptr<meshlink::MeshInterface>>("interface");
            std::lock_guard lock(mutex_);
            if (p != nullptr) packets_.push_back(*p);
            if (iface != nullptr) ifaces_.push_back(iface->get());
            // The throw comes after the packet is recorded, so a failed delivery still counts in
            // packets().
            if (fail_next_ > 0) {
                --fail_next_;
                throw std::runtime_error("handler broke");
            }
        });
    }
    ~ReceiveTap() { bus::Bus::global().unsubscribe(vesk::bus::topics::kReceivePrivateApp, id_); }
    std::vector<Json> packets() {
        std::lock_guard lock(mutex_);
        return packets_;
    }
    std::vector<const void*> interfaces() {
        // Bare addresses, good only for asking whether a delivery named the expected board.
        std::lock_guard lock(mutex_);
        return ifaces_;
    }
    void fail_next(int n) {
        std::lock_guard lock(mutex_);
        fail_next_ = n;
    }

private:
    bus::ListenerId id_ = 0;
    std::mutex mutex_;
    std::vector<Json> packets_;
    std::vector<const void*> ifaces_;
    int fail_next_ = 0;
};

// Each test gets a fake board, a scripted client and a clock it moves by hand. The test plays the
// network thread through client(), while the link's own workers run for real, which is why results
// that pass through a worker are awaited with wait_until.
class Link : public ::testing::Test {
public:
    void SetUp() override {
        // The leg flag and the log tap belong to the whole process, so what an earlier test left
        // there must go first.
        air_carrier::set_mqtt_leg_connected(false);
        LogTap::instance().clear();
        board = std::make_shared<FakeBoard>(kOwn);
        // The first channel has no name; the second is the own channel, whose envelopes go to the
        // receive path and not to the board.
        board->channel_names({"", "Meshtastic-VESK"});
        // A pace of 0 keeps the publishing worker from pausing after each item.
        home.settings({{"mqtt_outgoing_publish_pace_seconds", 0}});
    }
    void TearDown() override {
        // Stops the link while the objects its workers and callbacks use are still there.
        if (span) span->stop();
    }

    broker_span::BrokerSpanOptions options() {
        broker_span::BrokerSpanOptions o;
        // Binds to the log that is current now, so a test that wants a fresh record replaces
        // clients.log before it calls this.
        o.client_factory = clients.make();
        o.clock = clock;
        return o;
    }
    void make(bool expect_start = true) {
        // The new link is built before the old one is dropped by the assignment, so a test that
        // starts a second one stops the first itself.
        span = std::make_unique<BrokerSpan>(
            board, [this] { ++state_changes; }, options());
        ASSERT_EQ(span->start(), expect_start);
    }
    FakeClient& client() { return clients.client(); }
    std::vector<FakeClientLog::Published> published() {
        // A copy under the lock, since a worker may be adding to the list.
        std::lock_guard lock(clients.log->mutex);
        return clients.log->published;
    }

    // Builds what a gateway would publish: a Data message, encrypted into a packet, inside a
    // ServiceEnvelope. The defaults make a broadcast on the private port with the own channel's
    // key; a test changes one of them to get a foreign envelope.
    static Bytes envelope(std::uint32_t from, std::uint32_t id, const Bytes& frag, int port = meshtastic::PRIVATE_APP,
                          const Bytes& key = psk_bytes(), std::uint32_t to = 0xFFFFFFFFu) {
        meshtastic::Data d;
        d.set_portnum(static_cast<meshtastic::PortNum>(port));
        d.set_payload(str_of(frag));
        meshtastic::ServiceEnvelope env;
        auto* p = env.mutable_packet();
        p->set_from(from);
        p->set_to(to);
        p->set_id(id);
        // The id and sender given to the cipher must be those in the packet, because the receiver
        // rebuilds the nonce from the packet.
        p->set_encrypted(str_of(reference_ctr(key, id, from, bytes_of(d.SerializeAsString()))));
        env.set_channel_id("Meshtastic-VESK");
        // The gateway is the sender itself, so envelopes from other nodes do not look like the own
        // board's uplink.
        env.set_gateway_id(frame_forge::meshtastic_node_id(from));
        return bytes_of(env.SerializeAsString());
    }

    TestHome home;
    std::shared_ptr<FakeBoard> board;
    FakeClientFactory clients;
    std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>(5000.0);
    // Atomic because the link may call back on another thread than the test's.
    std::atomic<int> state_changes{0};
    // Declared last and so destroyed first, while the board, the clock and the counter it refers
    // to still exist.
    std::unique_ptr<BrokerSpan> span;
};

// ---- start -------------------------------------------------------------------------------------

TEST_F(Link, StartChecksSetUpNothing) {
    struct Case {
        const char* name;
        std::function<void(Link&)> arrange;
        const char* key;
    };
    const Case cases[] = {
        {"kill switch",
         [](Link& t) {
             t.home.settings({{"broker_span_enabled", false}});
         },
         "log_mqtt_not_enabled"},
        {"mqtt off", [](Link& t) { t.board->mqtt([](auto& m) { m.set_enabled(false); }); }, "log_mqtt_not_enabled"},
        {"proxy off", [](Link& t) { t.board->mqtt([](auto& m) { m.set_proxy_to_client_enabled(false); }); },
         "log_mqtt_not_enabled"},
        {"no address", [](Link& t) { t.board->mqtt([](auto& m) { m.set_address(""); }); }, "log_mqtt_no_address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new board and empty settings for each case, so that what one case switched off does
        // not make the next one fail for the wrong reason.
        board = std::make_shared<FakeBoard>(kOwn);
        home.settings(Json::object());
        c.arrange(*this);
        LogTap::instance().clear();
        // Set beforehand so that a start which cleared the flag would be noticed; the SetUp value
        // of false could not show it.
        air_carrier::set_mqtt_leg_connected(true);
        *clients.last = nullptr;
        BrokerSpan s(board, nullptr, options());
        EXPECT_FALSE(s.start());
        EXPECT_EQ(LogTap::instance().count(c.key), 1u);
        EXPECT_EQ(*clients.last, nullptr);               // no client made
        EXPECT_TRUE(air_carrier::mqtt_leg_connected());  // the checks leave the leg flag alone
        EXPECT_EQ(bus::Bus::global().listener_count(vesk::bus::topics::kMqttClientProxyMessage), 0u);
        EXPECT_EQ(bus::Bus::global().listener_count(vesk::bus::topics::kFrameOutgoing), 0u);
        s.stop();  // only clears the leg flag
        EXPECT_FALSE(air_carrier::mqtt_leg_connected());
    }
}

// A factory that returns no client makes the start fail with a line of its own, after the settings
// and the address have passed their checks.
TEST_F(Link, NoClientFacility) {
    broker_span::BrokerSpanOptions o;
    o.client_factory = [] { return std::unique_ptr<broker_span::MqttClient>(); };
    BrokerSpan s(board, nullptr, o);
    EXPECT_FALSE(s.start());
    EXPECT_EQ(LogTap::instance().count("log_mqtt_package_missing"), 1u);
}

TEST_F(Link, AddressCredentialsTlsAndKeepalive) {
    struct Case {
        std::string address;
        bool tls;
        std::string user, password;
        Json keepalive;  // null: absent
        std::string host;
        int port;
        std::optional<std::optional<std::string>> credentials;
        int want_keepalive;
    };
    // A port in the address wins over TLS's 8883; with none, or with nothing after the colon, TLS
    // decides between 8883 and 1883. A password without a user name sets no credentials, and a
    // user with an empty password is passed on with none. An absent keepalive becomes 60, while an
    // explicit 0 stays 0.
    const Case cases[] = {
        {"broker.local:1999", false, "", "", nullptr, "broker.local", 1999, std::nullopt, 60},
        {"broker.local:1999", true, "", "secret", nullptr, "broker.local", 1999, std::nullopt, 60},
        {"broker.local", false, "u", "", 30, "broker.local", 1883, std::optional<std::string>(), 30},
        {"broker.local", true, "u", "p", nullptr, "broker.local", 8883, std::optional<std::string>("p"), 60},
        {"broker.local:", true, "", "", 0, "broker.local", 8883, std::nullopt, 0},
        {"10.0.0.1:", false, "", "", nullptr, "10.0.0.1", 1883, std::nullopt, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        board->mqtt([&](auto& m) {
            m.set_address(c.address);
            m.set_tls_enabled(c.tls);
            m.set_username(c.user);
            m.set_password(c.password);
            // An empty root must fall back to msh, which is checked below.
            m.set_root("");
        });
        Json cfg = {{"mqtt_outgoing_publish_pace_seconds", 0}};
        if (!c.keepalive.is_null()) cfg["mqtt_keepalive_seconds"] = c.keepalive;
        home.settings(cfg);
        // A fresh record for each case; otherwise loop_starts would add up and an earlier user
        // name would still stand where none is expected.
        clients.log = std::make_shared<FakeClientLog>();
        LogTap::instance().clear();
        BrokerSpan s(board, nullptr, options());
        ASSERT_TRUE(s.start());
        {
            std::lock_guard lock(clients.log->mutex);
            EXPECT_EQ(clients.log->host, c.host);
            EXPECT_EQ(clients.log->port, c.port);
            EXPECT_EQ(clients.log->tls, c.tls);
            EXPECT_EQ(clients.log->keepalive, c.want_keepalive);
            EXPECT_EQ(clients.log->loop_starts, 1);
            if (c.credentials) {
                EXPECT_EQ(clients.log->username, c.user);
                // Compares both levels: that credentials were set at all, and whether a password
                // was among them.
                EXPECT_EQ(clients.log->password, c.credentials);
            } else {
                EXPECT_FALSE(clients.log->username.has_value());
            }
        }
        EXPECT_EQ(BrokerSpanTestPeer::root(s), "msh");
        const auto started = LogTap::instance().lines("log_mqtt_started");
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0], "log_mqtt_started host=" + c.host + " port=" + std::to_string(c.port) + " root=msh");
        // Secrets never reach the log.
        if (!c.password.empty()) {
            for (const auto& l : LogTap::instance().lines("log_mqtt"))
                EXPECT_EQ(l.find(c.password), std::string::npos) << l;
        }
        s.stop();
    }
}

// An unusable port or keepalive refuses the start instead of falling back to a default. After it
// the link counts as not started and has left no listeners on the bus.
TEST_F(Link, BadSetupValuesFailStartCleanly) {
    struct Case {
        const char* name;
        std::string address;
        Json keepalive;
    };
    // The port 18x3 must not be taken as 18, nor 12.5 as 12. Null stands for a keepalive that is
    // absent, so in the first case only the port is wrong.
    const Case cases[] = {
        {"port not a number", "broker.local:18x3", nullptr},
        {"keepalive text", "broker.local", "sixty"},
        {"keepalive fraction", "broker.local", 12.5},
        {"keepalive negative", "broker.local", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        board->mqtt([&](auto& m) { m.set_address(c.address); });
        Json cfg = Json::object();
        if (!c.keepalive.is_null()) cfg["mqtt_keepalive_seconds"] = c.keepalive;
        home.settings(cfg);
        LogTap::instance().clear();
        BrokerSpan s(board, nullptr, options());
        EXPECT_FALSE(s.start());
        EXPECT_EQ(LogTap::instance().count("log_mqtt_start_failed"), 1u);
        EXPECT_FALSE(BrokerSpanTestPeer::started(s));
        EXPECT_EQ(bus::Bus::global().listener_count(vesk::bus::topics::kMqttClientProxyMessage), 0u);
        EXPECT_EQ(bus::Bus::global().listener_count(vesk::bus::topics::kFrameOutgoing), 0u);
    }
}

TEST_F(Link, ChannelFilterLineOnEveryStart) {
    // The names are given as b, a and must be logged as a, b: the line lists them sorted.
    board->channel_names({"b", "a"});
    make();
    EXPECT_EQ(LogTap::instance().lines("log_mqtt_channel_filter_armed"),
              std::vector<std::string>{"log_mqtt_channel_filter_armed count=2 names=a, b"});
    span->stop();
    LogTap::instance().clear();
    // With this radio setting the unnamed channel yields no name, and an empty list is written as
    // a dash with count 0. The line appears all the same.
    board->lora(false, 0);
    board->channel_names({""});
    clients.log = std::make_shared<FakeClientLog>();
    make();
    EXPECT_EQ(LogTap::instance().lines("log_mqtt_channel_filter_armed"),
              std::vector<std::string>{"log_mqtt_channel_filter_armed count=0 names=-"});
}

// ---- connection events -------------------------------------------------------------------------

TEST_F(Link, ConnectionEventsDriveLegFlagLogAndCallback) {
    board->mqtt([](auto& m) { m.set_root("msh/EU_868"); });
    make();
    // A successful start only begins the attempt; the link is connected once the broker has
    // accepted it.
    EXPECT_FALSE(span->is_connected());

    client().fire_connect(0, "Connection Accepted.");
    EXPECT_TRUE(air_carrier::mqtt_leg_connected());
    EXPECT_TRUE(span->is_connected());
    // The subscription is the configured root with /# added, so it takes in all topics below the
    // root. The event runs on the test's thread, and the result can be read at once.
    EXPECT_EQ(clients.log->subscriptions, std::vector<std::string>{"msh/EU_868/#"});
    EXPECT_EQ(LogTap::instance().lines("log_mqtt_connected"),
              std::vector<std::string>{"log_mqtt_connected topic=msh/EU_868/#"});
    EXPECT_EQ(state_changes, 1);

    // Two disconnections without an accepted connection between them: one line, one call,
    // the leg flag cleared both times.
    client().fire_disconnect(7, "The connection was lost.");
    EXPECT_FALSE(air_carrier::mqtt_leg_connected());
    // Set by hand so that the second disconnection has something to clear. The flag must be false
    // again although this event writes no line and makes no call.
    air_carrier::set_mqtt_leg_connected(true);
    client().fire_disconnect(7, "The connection was lost.");
    EXPECT_FALSE(air_carrier::mqtt_leg_connected());
    EXPECT_EQ(LogTap::instance().lines("log_mqtt_disconnected"),
              std::vector<std::string>{"log_mqtt_disconnected reason_code=The connection was lost. expected=False"});
    EXPECT_EQ(state_changes, 2);

    // Refusals are each logged and notified.
    client().fire_connect(0x86, "bad user name or password");
    // Each refusal adds a line and a call: the count goes from 2 to 4.
    client().fire_connect(0x87, "not authorised");
    EXPECT_EQ(LogTap::instance().count("log_mqtt_connect_failed"), 2u);
    EXPECT_EQ(state_changes, 4);
    EXPECT_FALSE(air_carrier::mqtt_leg_connected());

    // A new accepted connection subscribes again; the next disconnection is logged again.
    client().fire_connect(0, "ok");
    EXPECT_EQ(clients.log->subscriptions.size(), 2u);
    // Reason 0 is an orderly end and is logged as expected=True; the loss with code 7 above was
    // expected=False. The connection and this disconnection bring the calls from 4 to 6.
    client().fire_disconnect(0, "ok");
    EXPECT_EQ(LogTap::instance().lines("log_mqtt_disconnected").back(),
              "log_mqtt_disconnected reason_code=ok expected=True");
    EXPECT_EQ(state_changes, 6);
}

// Failed attempts while the broker is away: the reason once, a summary after five minutes,
// one line when the link is back; the other failures are only counted.
TEST_F(Link, AnOutageIsLoggedOnceDownSummarisedAndOnceBack) {
    board->mqtt([](auto& m) { m.set_address("broker.test:8883"); });
    make();
    const broker_span::AttemptFailure refused{broker_span::ConnectFailure::refused, "Connection refused"};
    // The attempts fail at 0, 1, 3 and 7 s of the outage, and the last advance takes the clock to
    // 15 s. Only the first writes a line.
    for (double wait : {1.0, 2.0, 4.0, 8.0}) {
        client().fire_attempt_failed(refused, wait);
        clock->advance(wait);
    }
    EXPECT_EQ(LogTap::instance().lines("log_mqtt_reconnect_failed"),
              std::vector<std::string>{
                  "log_mqtt_reconnect_failed host=broker.test port=8883 error=connection refused seconds=1.0"});
    // The next failure comes at 315 s, past the summary period. Its count of 4 takes in the
    // failures since the first line: those at 1, 3, 7 and 315 s.
    clock->advance(300);
    client().fire_attempt_failed(refused, 30);
    EXPECT_EQ(LogTap::instance().lines("log_mqtt_reconnect_failing"),
              std::vector<std::string>{"log_mqtt_reconnect_failing host=broker.test port=8883 count=4 elapsed=315.0 "
                                       "error=connection refused seconds=30.0"});
    clock->advance(20);
    // At 335 s the link is back. This line counts all 5 failed attempts of the outage, the first
    // one included.
    client().fire_connect(0, "ok");
    EXPECT_EQ(LogTap::instance().lines("log_mqtt_reconnected"),
              std::vector<std::string>{"log_mqtt_reconnected host=broker.test port=8883 count=5 elapsed=335.0 "
                                       "error=connection refused"});
    EXPECT_EQ(LogTap::instance().count("log_mqtt_reconnect_failed"), 1u);
    EXPECT_EQ(LogTap::instance().count("log_mqtt_connected"), 1u);
    // A connection without an outage before it: no such line.
    client().fire_disconnect(7, "The connection was lost.");
    // The connection was lost, but no attempt failed in between, so there is no outage to report
    // as over.
    client().fire_connect(0, "ok");
    EXPECT_EQ(LogTap::instance().count("log_mqtt_reconnected"), 1u);
}

// An exception from the state callback must not reach the client's network thread. It is logged,
// and the connection still counts.
TEST_F(Link, AFailingStateCallbackIsContained) {
    span = std::make_unique<BrokerSpan>(
        board, [] { throw std::runtime_error("footer gone"); }, options());
    ASSERT_TRUE(span->start());
    client().fire_connect(0, "ok");
    EXPECT_TRUE(air_carrier::mqtt_leg_connected());
    EXPECT_EQ(LogTap::instance().count("log_mqtt_state_callback_error"), 1u);
}

TEST_F(Link, StopIsQuietAndRepeatable) {
    make();
    client().fire_connect(0, "ok");
    // The count before the stop; it must stay the same, since a stop the program asked for neither
    // calls back nor logs a disconnection.
    const int calls = state_changes;
    FakeClient* c = &client();
    auto log = clients.log;
    span->stop();
    EXPECT_FALSE(air_carrier::mqtt_leg_connected());
    EXPECT_FALSE(span->is_connected());
    {
        std::lock_guard lock(log->mutex);
        EXPECT_EQ(log->loop_stops, 1);
        // One loop stop and one disconnect; the second stop below must go through without writing
        // a disconnection line or calling back.
        EXPECT_EQ(log->disconnects, 1);
    }
    EXPECT_EQ(bus::Bus::global().listener_count(vesk::bus::topics::kMqttClientProxyMessage), 0u);
    EXPECT_EQ(bus::Bus::global().listener_count(vesk::bus::topics::kFrameOutgoing), 0u);
    (void)c;
    span->stop();
    EXPECT_EQ(state_changes, calls);
    EXPECT_EQ(LogTap::instance().count("log_mqtt_disconnected"), 0u);
    // An instance is started once.
    EXPECT_FALSE(span->start());
}

// The leg flag is shared by all instances, so dropping a link that was never started, or is
// already stopped, must not clear what a newer one has set. Only the end of a running link clears
// it.
TEST_F(Link, DroppingAnIdleInstanceLeavesTheLegFlag) {
    // A newer instance may have set the flag meanwhile.
    air_carrier::set_mqtt_leg_connected(true);
    { BrokerSpan never_started(board, nullptr, options()); }
    EXPECT_TRUE(air_carrier::mqtt_leg_connected());
    make();
    span->stop();
    air_carrier::set_mqtt_leg_connected(true);
    span.reset();
    EXPECT_TRUE(air_carrier::mqtt_leg_connected());
    // A running instance is stopped when it is dropped.
    clients.log = std::make_shared<FakeClientLog>();
    // This instance is still running when it is dropped, so the destructor has to do the whole
    // stop: clear the flag and end the client's loop.
    make();
    auto log = clients.log;
    span.reset();
    EXPECT_FALSE(air_carrier::mqtt_leg_connected());
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->loop_stops, 1);
}

// ---- proxy uplink ------------------------------------------------------------------------------

TEST_F(Link, ProxyUplinkPublishesUnchanged) {
    make();
    auto& bus = bus::Bus::global();
    // The link compares the interface object of a message with its own, so the publisher must pass
    // this very board.
    const broker_span::InterfacePtr iface = board;
    // Builds a message as the board hands it over, with both data and text present. The link takes
    // the bytes if there are any and otherwise the text; with both empty it publishes an empty
    // payload, as a broker message may be empty.
    auto pm = [](const std::string& topic, const Bytes& data, const std::string& text, bool retained) {
        Json m = Json::object();
        m["topic"] = topic;
        m["data"] = meshlink::bytes_json(data);
        m["text"] = text;
        m["retained"] = retained;
        return m;
    };
    bus.publish(vesk::bus::topics::kMqttClientProxyMessage,
                {{"proxymessage", pm("msh/2/e/LongFast/!0000abcd", {1, 2, 3}, "", false)}, {"interface", iface}});
    bus.publish(vesk::bus::topics::kMqttClientProxyMessage,
                {{"proxymessage", pm("msh/2/json/LongFast/!0000abcd", {}, "abc", true)}, {"interface", iface}});
    bus.publish(vesk::bus::topics::kMqttClientProxyMessage,
                {{"proxymessage", pm("msh/x", {}, "", false)}, {"interface", iface}});
    // From the interface object of an earlier connection: ignored.
    const broker_span::InterfacePtr old_board = std::make_shared<FakeBoard>(kOwn);
    bus.publish(vesk::bus::topics::kMqttClientProxyMessage,
                {{"proxymessage", pm("msh/old", {9}, "", false)}, {"interface", old_board}});

    const auto p = published();
    // Three of the four messages: the one from the older board is missing. The link publishes them
    // within the bus call, so nothing is awaited here.
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].topic, "msh/2/e/LongFast/!0000abcd");
    EXPECT_EQ(p[0].payload, (Bytes{1, 2, 3}));
    EXPECT_FALSE(p[0].retain);
    EXPECT_EQ(p[0].qos, 0);
    EXPECT_EQ(p[1].payload, bytes_of("abc"));
    EXPECT_TRUE(p[1].retain);
    EXPECT_TRUE(p[2].payload.empty());
    EXPECT_EQ(LogTap::instance().count("log_mqtt_message_out"), 3u);

    // Held by the client until its session is up: no failure.
    {
        std::lock_guard lock(clients.log->mutex);
        // Without a connection the client keeps the message and sends it later, so the link must
        // report it as held and not as failed.
        clients.log->publish_rc = broker_span::MQTT_ERR_NO_CONN;
    }
    bus.publish(vesk::bus::topics::kMqttClientProxyMessage,
                {{"proxymessage", pm("msh/w", {5}, "", false)}, {"interface", iface}});
    EXPECT_EQ(LogTap::instance().lines("log_mqtt_message_out_held"),
              std::vector<std::string>{"log_mqtt_message_out_held topic=msh/w"});
    EXPECT_EQ(LogTap::instance().count("log_mqtt_publish_failed"), 0u);
    // Refused by it (what it holds is at its bound): lost, and said so.
    {
        std::lock_guard lock(clients.log->mutex);
        clients.log->publish_rc = broker_span::MQTT_ERR_HELD_FULL;
    }
    bus.publish(vesk::bus::topics::kMqttClientProxyMessage,
                {{"proxymessage", pm("msh/y", {5}, "", false)}, {"interface", iface}});
    EXPECT_EQ(LogTap::instance().lines("log_mqtt_publish_failed"),
              std::vector<std::string>{"log_mqtt_publish_failed topic=msh/y rc=" +
                                       std::to_string(broker_span::MQTT_ERR_HELD_FULL)});

    span->stop();
    bus.publish(vesk::bus::topics::kMqttClientProxyMessage,
                {{"proxymessage", pm("msh/z", {5}, "", false)}, {"interface", iface}});
}

// ---- own channel out ---------------------------------------------------------------------------

TEST_F(Link, OutgoingFragmentBecomesEnvelope) {
    make();
    // Arbitrary bytes with zeros among them, which must come through the envelope unchanged.
    const Bytes frag = {0x00, 0x01, 0x00, 0x01, 0x54, 0x56, 0x04, 0x01, 0xAA};
    bus::Bus::global().publish(vesk::bus::topics::kFrameOutgoing,
                               {{"frag", frag}, {"dest", std::optional<std::uint32_t>(0x0000ABCEu)}});
    bus::Bus::global().publish(vesk::bus::topics::kFrameOutgoing,
                               {{"frag", Bytes{7}}, {"dest", std::optional<std::uint32_t>()}});
    // Outgoing frames pass through a queue and a worker, so the publications are awaited.
    ASSERT_TRUE(wait_until([&] { return published().size() == 2; }));
    const auto p = published();
    EXPECT_EQ(p[0].topic, "msh/2/e/Meshtastic-VESK/!0000abcd");
    // QoS 1 because only then does the broker acknowledge the frame; the proxy uplink uses 0.
    EXPECT_EQ(p[0].qos, 1);
    EXPECT_FALSE(p[0].retain);

    meshtastic::ServiceEnvelope env;
    ASSERT_TRUE(env.ParseFromArray(p[0].payload.data(), static_cast<int>(p[0].payload.size())));
    EXPECT_EQ(env.channel_id(), "Meshtastic-VESK");
    EXPECT_EQ(env.gateway_id(), "!0000abcd");
    const auto& pk = env.packet();
    EXPECT_EQ(pk.from(), kOwn);
    EXPECT_EQ(pk.to(), 0x0000ABCEu);
    EXPECT_EQ(pk.hop_limit(), 3u);
    // The packet carries the channel as a hash of its name and key, as Meshtastic packets do, and
    // not as an index.
    EXPECT_EQ(pk.channel(), static_cast<std::uint32_t>(broker_span::_channel_hash("Meshtastic-VESK", psk_bytes())));
    ASSERT_EQ(pk.payload_variant_case(), meshtastic::MeshPacket::kEncrypted);
    meshtastic::Data d;
    // Decrypts with the id and sender from the packet itself, since a receiver has nothing else to
    // build the nonce from.
    const Bytes plain = reference_ctr(psk_bytes(), pk.id(), pk.from(), bytes_of(pk.encrypted()));
    ASSERT_TRUE(d.ParseFromArray(plain.data(), static_cast<int>(plain.size())));
    EXPECT_EQ(d.portnum(), meshtastic::PRIVATE_APP);
    EXPECT_EQ(bytes_of(d.payload()), frag);

    meshtastic::ServiceEnvelope env2;
    ASSERT_TRUE(env2.ParseFromArray(p[1].payload.data(), static_cast<int>(p[1].payload.size())));
    EXPECT_EQ(env2.packet().to(), 0xFFFFFFFFu);
    // The nonce is made of the packet id and the sender, so two frames with one id would be
    // encrypted with the same key stream.
    EXPECT_NE(env2.packet().id(), pk.id());
    // Neither frame came with a callback, so nothing may wait for an acknowledgement.
    EXPECT_EQ(BrokerSpanTestPeer::pending_ack_count(*span), 0u);
    EXPECT_EQ(LogTap::instance().count("log_mqtt_direct_publish"), 2u);
}

TEST_F(Link, PaceFollowsEveryItem) {
    std::mutex m;
    std::vector<double> pauses;
    auto o = options();
    // Replaces the real pause by a note of its length, so the test sees each pause without
    // spending the time.
    o.sleep = [&](double s) {
        std::lock_guard lock(m);
        pauses.push_back(s);
    };
    home.settings({{"mqtt_outgoing_publish_pace_seconds", 0.5}});
    span = std::make_unique<BrokerSpan>(board, nullptr, o);
    ASSERT_TRUE(span->start());
    BrokerSpanTestPeer::on_outgoing_frame(*span, {1}, std::nullopt, nullptr);
    BrokerSpanTestPeer::on_outgoing_frame(*span, {2}, std::nullopt, nullptr);
    // Both pauses must be on record before the settings change, because the worker reads the pace
    // anew for each item.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(m);
        return pauses.size() == 2;
    }));
    // With the direct leg off, fragments are dropped silently, one pause each.
    home.settings({{"mqtt_outgoing_publish_pace_seconds", 0.25}, {"mqtt_direct_channel_bridge_enabled", false}});
    // This item publishes nothing but still pauses, so the pauses grow to 3 while the publications
    // stay at 2.
    BrokerSpanTestPeer::on_outgoing_frame(*span, {3}, std::nullopt, nullptr);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(m);
        return pauses.size() == 3;
    }));
    // A pace of 0 means no pause; a value that is no number keeps the default.
    // The worker reads the pace of an item before publishing it, so the next setting is written
    // only once item 4 is out.
    home.settings({{"mqtt_outgoing_publish_pace_seconds", 0}});
    BrokerSpanTestPeer::on_outgoing_frame(*span, {4}, std::nullopt, nullptr);
    // The third publication is item 4, since item 3 was dropped.
    ASSERT_TRUE(wait_until([&] { return published().size() == 3; }));
    home.settings({{"mqtt_outgoing_publish_pace_seconds", "slow"}});
    BrokerSpanTestPeer::on_outgoing_frame(*span, {5}, std::nullopt, nullptr);
    ASSERT_TRUE(wait_until([&] { return published().size() == 4; }));
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(m);
        return pauses.size() == 4;
    }));
    std::lock_guard lock(m);
    // Items 1 and 2 pause 0.5 each, item 3 pauses 0.25, item 4 not at all, and item 5, with a pace
    // that is no number, falls back to 0.2.
    EXPECT_EQ(pauses, (std::vector<double>{0.5, 0.5, 0.25, 0.2}));
    const auto p = published();
    ASSERT_EQ(p.size(), 4u);
    // Queue order is publish order.
    for (std::size_t i = 0; i < 2; ++i) {
        meshtastic::ServiceEnvelope env;
        env.ParseFromArray(p[i].payload.data(), static_cast<int>(p[i].payload.size()));
        meshtastic::Data d;
        const Bytes plain = reference_ctr(psk_bytes(), env.packet().id(), kOwn, bytes_of(env.packet().encrypted()));
        d.ParseFromArray(plain.data(), static_cast<int>(plain.size()));
        // The payload is the item's own number, so the first publication must decrypt to 1 and the
        // second to 2.
        EXPECT_EQ(bytes_of(d.payload()), Bytes{static_cast<std::uint8_t>(i + 1)});
    }
}

// ---- acknowledgements --------------------------------------------------------------------------

TEST_F(Link, AcknowledgementReachesItsCallbackOnce) {
    make();
    std::atomic<int> acks{0};
    // Called directly on the test's thread, so the publication and its pending entry are there
    // when it returns.
    BrokerSpanTestPeer::publish_outgoing_frame(*span, {1, 2}, 0x42u, [&] { ++acks; });
    ASSERT_EQ(BrokerSpanTestPeer::pending_ack_count(*span), 1u);
    const int mid = published().back().mid;
    // An id the link is not waiting for must neither call back nor use up the entry that is
    // waiting.
    client().fire_publish(mid + 100);  // someone else's id: nothing
    EXPECT_EQ(acks, 0);
    client().fire_publish(mid);
    EXPECT_EQ(acks, 1);
    client().fire_publish(mid);  // already taken: nothing, no log
    EXPECT_EQ(acks, 1);
    EXPECT_EQ(BrokerSpanTestPeer::pending_ack_count(*span), 0u);

    // A raising callback is logged and goes no further.
    BrokerSpanTestPeer::publish_outgoing_frame(*span, {3}, 0x42u, [] { throw std::runtime_error("round gone"); });
    // The entry is removed and the exception ends in the log; it must not reach the network thread
    // that reported the acknowledgement.
    client().fire_publish(published().back().mid);
    EXPECT_EQ(LogTap::instance().lines("log_mqtt_publish_ack_callback_error"),
              std::vector<std::string>{"log_mqtt_publish_ack_callback_error error=round gone"});
}

TEST_F(Link, AcknowledgementBeforeThePublishCallReturnsIsNotLost) {
    make();
    {
        std::lock_guard lock(clients.log->mutex);
        // Makes the client report the acknowledgement from inside publish, before the link has
        // learned the message id from the return value. A link that only then noted the callback
        // would wait for it without end.
        clients.log->ack_inside_publish = true;
    }
    std::atomic<int> acks{0};
    BrokerSpanTestPeer::publish_outgoing_frame(*span, {1}, 0x42u, [&] { ++acks; });
    EXPECT_EQ(acks, 1);
    EXPECT_EQ(BrokerSpanTestPeer::pending_ack_count(*span), 0u);
    // A publish without a callback leaves nothing behind either.
    BrokerSpanTestPeer::publish_outgoing_frame(*span, {2}, std::nullopt, nullptr);
    // An acknowledgement for a frame without a callback has nobody to go to, and must not stay
    // behind as an entry that nothing removes.
    EXPECT_EQ(BrokerSpanTestPeer::pending_ack_count(*span), 0u);
}

TEST_F(Link, AcknowledgementByResultCode) {
    make();
    std::atomic<int> acks{0};
    {
        std::lock_guard lock(clients.log->mutex);
        // The client holds the message for later, so the callback stays pending and is called when
        // the acknowledgement finally comes.
        clients.log->publish_rc = broker_span::MQTT_ERR_NO_CONN;
    }
    BrokerSpanTestPeer::publish_outgoing_frame(*span, {1}, 0x42u, [&] { ++acks; });
    EXPECT_EQ(LogTap::instance().count("log_mqtt_direct_publish_queued"), 1u);
    EXPECT_EQ(BrokerSpanTestPeer::pending_ack_count(*span), 1u);
    client().fire_publish(published().back().mid);  // sent after the connection came
    EXPECT_EQ(acks, 1);

    {
        std::lock_guard lock(clients.log->mutex);
        // Any other error means that the message is lost: no entry is kept, and a later
        // acknowledgement with this id calls nothing.
        clients.log->publish_rc = 14;
    }
    BrokerSpanTestPeer::publish_outgoing_frame(*span, {1}, 0x42u, [&] { ++acks; });
    EXPECT_EQ(BrokerSpanTestPeer::pending_ack_count(*span), 0u);
    client().fire_publish(published().back().mid);
    EXPECT_EQ(acks, 1);
    EXPECT_EQ(LogTap::instance().lines("log_mqtt_direct_publish_failed"),
              std::vector<std::string>{"log_mqtt_direct_publish_failed topic=msh/2/e/Meshtastic-VESK/!0000abcd rc=14"});
}

// ---- own channel in ----------------------------------------------------------------------------

// The packet's radio-level destination travels with it, so that a request client's carrier
// can leave out an answer sent to another node.
TEST_F(Link, OwnChannelEnvelopesReachTheReceivePath) {
    // Subscribed before the link starts, so that no frame can pass unseen.
    ReceiveTap tap;
    make();
    const std::string topic = "msh/2/e/Meshtastic-VESK/!11223344";
    client().fire_message(topic, envelope(0x11223344u, 1, {0xA1, 0xA2}));
    // A sender with leading zeros and a destination of its own, to check that the log drops the
    // zeros and that the destination travels along.
    client().fire_message(topic, envelope(0x00000ABCu, 2, {0xB1}, meshtastic::PRIVATE_APP, psk_bytes(), 0x55667788u));
    ASSERT_TRUE(wait_until([&] { return tap.packets().size() == 2; }));
    const auto got = tap.packets();
    // The whole packet is compared, so a missing or an extra field fails the test. The payload is
    // the decrypted fragment, and viaMqtt tells receivers that it did not come by radio.
    Json first = Json::object();
    first["from"] = 0x11223344u;
    first["to"] = 0xFFFFFFFFu;
    first["decoded"] = {{"payload", Json::binary({0xA1, 0xA2})}};
    first["viaMqtt"] = true;
    EXPECT_EQ(got[0], first);
    EXPECT_EQ(got[1]["from"], 0x00000ABCu);
    EXPECT_EQ(got[1]["to"], 0x55667788u);
    // The frame is delivered in the name of the link's own board, so receivers that compare the
    // interface accept it.
    EXPECT_EQ(tap.interfaces()[0], board.get());
    EXPECT_EQ(LogTap::instance().lines("log_mqtt_direct_received"),
              (std::vector<std::string>{"log_mqtt_direct_received sender=0x11223344 size=2",
                                        "log_mqtt_direct_received sender=0xabc size=1"}));
    EXPECT_EQ(LogTap::instance().count("log_mqtt_message_in"), 2u);
    EXPECT_EQ(BrokerSpanTestPeer::seen_vesk_senders(*span).size(), 2u);
}

TEST_F(Link, MalformedAndForeignEnvelopesAreDropped) {
    ReceiveTap tap;
    make();
    const std::string topic = "msh/2/e/Meshtastic-VESK/!11223344";
    meshtastic::ServiceEnvelope clear;
    clear.mutable_packet()->set_from(0x1u);
    // A packet that is decoded instead of encrypted. It must not be taken, even though its port is
    // the right one.
    clear.mutable_packet()->mutable_decoded()->set_portnum(meshtastic::PRIVATE_APP);
    clear.mutable_packet()->mutable_decoded()->set_payload("x");
    Bytes truncated = envelope(0x2u, 5, {1, 2, 3, 4});
    // The cut falls in the gateway id at the end, which then claims more bytes than are left, so
    // the envelope cannot be parsed.
    truncated.resize(truncated.size() - 3);

    struct Case {
        const char* name;
        Bytes payload;
        std::size_t warnings;
    };
    // A warning is due only where something cannot be read: bytes that are no envelope, or a
    // packet that another key turns into no valid message. An empty payload parses as an envelope
    // without a packet, and that, like clear packets, the own publications and other ports, is
    // dropped without a line.
    const Case cases[] = {
        {"abc", bytes_of("abc"), 1},
        {"truncated", truncated, 1},
        {"clear packet", bytes_of(clear.SerializeAsString()), 0},
        {"no packet", Bytes{}, 0},
        {"own publication", envelope(kOwn, 6, {1}), 0},
        {"another port", envelope(0x3u, 7, {1}, meshtastic::TEXT_MESSAGE_APP), 0},
        {"another key", envelope(0x4u, 8, {1, 2, 3, 4, 5, 6, 7, 8}, meshtastic::PRIVATE_APP, Bytes(32, 0x11)), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogTap::instance().clear();
        // The message is judged within this call, so the log can be checked right after it.
        client().fire_message(topic, c.payload);
        EXPECT_EQ(LogTap::instance().count("log_mqtt_direct_decrypt_failed"), c.warnings);
        EXPECT_EQ(LogTap::instance().count("log_mqtt_direct_received"), 0u);
    }
    // A good one still gets through after all of them.
    client().fire_message(topic, envelope(0x5u, 9, {42}));
    // Exactly one packet, and from the good sender, shows that none of the bad ones was dispatched
    // late.
    ASSERT_TRUE(wait_until([&] { return tap.packets().size() == 1; }));
    EXPECT_EQ(tap.packets()[0]["from"], 0x5u);
    EXPECT_EQ(BrokerSpanTestPeer::seen_vesk_senders(*span).size(), 1u);  // dropped envelopes record no sender
}

// What the own board uplinked of the packets it heard comes back from the broker: never
// injected, whichever way its gateway id spells the board; another gateway's uplink is.
TEST_F(Link, TheOwnBoardsUplinkIsNotInjected) {
    ReceiveTap tap;
    make();
    struct Case {
        const char* gateway;
        bool injected;
    };
    // After ! or 0x the rest is read as hexadecimal, in either case and with or without leading
    // zeros; bare digits are decimal, so 43981 is the own board but abcd is not. The last one,
    // !10000abcd, does not fit in 32 bits: cutting it to its low 32 bits would give 0000abcd and
    // wrongly match.
    const Case cases[] = {
        {"!0000abcd", false}, {"!0000ABCD", false}, {"!abcd", false},     {"0xabcd", false}, {"0XABCD", false},
        {"43981", false},     {"!11223344", true},  {"!0000abce", true},  {"", true},        {"!", true},
        {"!0000abcdx", true}, {"abcd", true},       {"!10000abcd", true},
    };
    std::uint32_t id = 100;
    std::vector<std::uint32_t> expected;
    for (const auto& c : cases) {
        meshtastic::ServiceEnvelope env;
        ++id;
        // The envelope is built with its usual gateway and then parsed again, as only the gateway
        // id is to differ between the cases.
        const Bytes raw = envelope(0x11223344u, id, {static_cast<std::uint8_t>(id)});
        ASSERT_TRUE(env.ParseFromArray(raw.data(), static_cast<int>(raw.size())));
        env.set_gateway_id(c.gateway);
        client().fire_message("msh/2/e/Meshtastic-VESK/!0000abcd", bytes_of(env.SerializeAsString()));
        if (c.injected) expected.push_back(id);
        // Asks the same question of the function itself, so a failure shows whether the comparison
        // or its use is at fault.
        EXPECT_EQ(broker_span::gateway_is(c.gateway, kOwn), !c.injected) << c.gateway;
    }
    ASSERT_TRUE(wait_until([&] { return tap.packets().size() >= expected.size(); }));
    // The wait above ends with the last expected packet; this pause gives one that should not be
    // there time to show.
    std::this_thread::sleep_for(200ms);
    std::vector<std::uint32_t> got;
    for (const auto& p : tap.packets()) got.push_back(p["decoded"]["payload"].get_binary().at(0));
    std::vector<std::uint32_t> want;
    // The payload is the low byte of the id. The ids run from 101 to 113, so these bytes stay
    // distinct.
    for (const auto n : expected) want.push_back(static_cast<std::uint8_t>(n));
    EXPECT_EQ(got, want);
}

TEST_F(Link, OversizedBrokerMessagesAreDropped) {
    ReceiveTap tap;
    make();
    // One byte over the bound. The topic belongs to another channel, so the content does not
    // matter and the second message goes to the board as it is.
    client().fire_message("msh/2/e/LongFast/!11223344", Bytes(broker_span::MAX_BROKER_MESSAGE_BYTES + 1, 0x41));
    client().fire_message("msh/2/e/LongFast/!11223344", Bytes(100, 0x41));
    ASSERT_TRUE(wait_until([&] { return board->written().size() == 1; }));
    EXPECT_EQ(board->written()[0].second.size(), 100u);
    EXPECT_EQ(LogTap::instance().count("log_mqtt_message_too_large"), 1u);
}

TEST_F(Link, DispatchErrorsAreLoggedAndTheNextFrameStillGoes) {
    ReceiveTap tap;
    tap.fail_next(1);
    make();
    const std::string topic = "msh/2/e/Meshtastic-VESK/!11223344";
    client().fire_message(topic, envelope(0x11223344u, 1, {1}));
    client().fire_message(topic, envelope(0x11223344u, 2, {2}));
    // The tap records a packet before it throws, so the failed delivery is one of the two.
    ASSERT_TRUE(wait_until([&] { return tap.packets().size() == 2; }));
    // The line is written after the handler has thrown, perhaps later than the second packet is
    // seen, so it is awaited on its own.
    ASSERT_TRUE(LogTap::instance().wait_for("log_mqtt_direct_dispatch_error"));
    EXPECT_EQ(LogTap::instance().lines("log_mqtt_direct_dispatch_error"),
              std::vector<std::string>{"log_mqtt_direct_dispatch_error sender=0x11223344 error=handler broke"});
}

TEST_F(Link, OwnChannelWithTheDirectLegOff) {
    ReceiveTap tap;
    // The channel filter is on as well, to show that it does not keep the own channel's frame from
    // the board.
    home.settings({{"mqtt_direct_channel_bridge_enabled", false}, {"mqtt_channel_filter_enabled", true}});
    make();
    client().fire_message("msh/2/e/Meshtastic-VESK/!11223344", envelope(0x11223344u, 1, {1}));
    // Not handed to the leg, but queued for the board (which then needs it).
    ASSERT_TRUE(wait_until([&] { return board->written().size() == 1; }));
    EXPECT_TRUE(tap.packets().empty());
    // Under another root it is no own-channel topic at all.
    home.settings(Json::object());
    // The settings are back to their defaults, with the direct leg on. This message has the right
    // channel name but another root and must not be injected; the one after it, on the json branch
    // of the own root, must be.
    client().fire_message("other/2/e/Meshtastic-VESK/!11223344", envelope(0x11223344u, 2, {1}));
    client().fire_message("msh/2/json/Meshtastic-VESK/!11223344", envelope(0x11223344u, 3, {3}));
    // Frames are dispatched in order, so a single packet with payload 3 shows that the one from
    // the other root was not taken.
    ASSERT_TRUE(wait_until([&] { return tap.packets().size() == 1; }));
    EXPECT_EQ(tap.packets()[0]["decoded"]["payload"], Json::binary({3}));
}

// ---- board queue -------------------------------------------------------------------------------

TEST_F(Link, BoardQueueDropsWhenFullAndLogsEveryTwentieth) {
    make();
    board->block(true);
    client().fire_message("msh/2/e/LongFast/!1", {0});
    // The worker has now taken the first message out of the queue, so the 64 that follow fill it
    // exactly.
    ASSERT_TRUE(wait_until([&] { return board->calls() == 1; }));  // the worker is stuck in a write
    for (int i = 0; i < 64; ++i) client().fire_message("msh/2/e/LongFast/!q" + std::to_string(i), {1});
    EXPECT_EQ(BrokerSpanTestPeer::board_forward_queued(*span), 64u);
    // The queue is full, so the newest message is dropped and those already waiting stay. A line
    // is written for the first drop and then after each 20 more, here at totals 1 and 21.
    for (int i = 1; i <= 21; ++i) client().fire_message("msh/2/e/LongFast/!d" + std::to_string(i), {2});
    EXPECT_EQ(BrokerSpanTestPeer::board_forward_dropped(*span), 21u);
    EXPECT_EQ(LogTap::instance().lines("log_mqtt_forward_dropped"),
              (std::vector<std::string>{"log_mqtt_forward_dropped topic=msh/2/e/LongFast/!d1 total=1",
                                        "log_mqtt_forward_dropped topic=msh/2/e/LongFast/!d21 total=21"}));
    board->block(false);
    // The one held in the write and the 64 queued, in the order in which they came.
    ASSERT_TRUE(wait_until([&] { return board->written().size() == 65; }));
    const auto w = board->written();
    EXPECT_EQ(w[1].first, "msh/2/e/LongFast/!q0");
    EXPECT_EQ(w[64].first, "msh/2/e/LongFast/!q63");
}

TEST_F(Link, BoardWriteFailureIsLoggedAndTheNextGoesOn) {
    make();
    board->fail(true);
    client().fire_message("msh/a", {1});
    // The failure must have happened before the board is repaired; otherwise the first message
    // could still be written successfully.
    ASSERT_TRUE(LogTap::instance().wait_for("log_mqtt_forward_failed"));
    board->fail(false);
    client().fire_message("msh/b", {2});
    ASSERT_TRUE(wait_until([&] { return board->written().size() == 1; }));
    EXPECT_EQ(board->written()[0].first, "msh/b");
    EXPECT_EQ(LogTap::instance().lines("log_mqtt_forward_failed"),
              std::vector<std::string>{"log_mqtt_forward_failed topic=msh/a error=board link broken"});
}

TEST_F(Link, StopDiscardsWhatWaitsForTheBoard) {
    make();
    board->block(true);
    client().fire_message("msh/first", {0});
    ASSERT_TRUE(wait_until([&] { return board->calls() == 1; }));
    // Fills the queue to its bound, so the stop has to end the worker although no place is free.
    for (int i = 0; i < 64; ++i) client().fire_message("msh/q", {1});
    // Returns while the board write is still blocked: the stop does not wait for the board.
    span->stop();
    board->block(false);
    // Only the write under way completes; the worker then ends at its marker.
    ASSERT_TRUE(wait_until([&] { return board->written().size() == 1; }));
    // Time for a discarded message to be written after all, if the worker went on with the queue.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(board->written().size(), 1u);
}

TEST_F(Link, AfterStopQueuedItemsAreStillTaken) {
    ReceiveTap tap;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    auto o = options();
    // Holds the publishing worker in the pause after its first item until the test lets it go, so
    // that the stop finds the second item still queued.
    o.sleep = [&](double) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
    };
    // Any pace above 0 will do, since with 0 the pause, and with it the hold, would not be called.
    home.settings({{"mqtt_outgoing_publish_pace_seconds", 1}});
    span = std::make_unique<BrokerSpan>(board, nullptr, o);
    ASSERT_TRUE(span->start());
    BrokerSpanTestPeer::on_outgoing_frame(*span, {1}, std::nullopt, nullptr);  // published, then the worker pauses
    BrokerSpanTestPeer::on_outgoing_frame(*span, {2}, std::nullopt, nullptr);  // waits in the queue
    ASSERT_TRUE(wait_until([&] { return published().size() == 1; }));
    client().fire_message("msh/2/e/Meshtastic-VESK/!11223344", envelope(0x11223344u, 1, {1}));
    // The stop must return even though the publishing worker is held in its pause.
    span->stop();
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    // The received frame still reaches the carrier; the outgoing one finds no client.
    ASSERT_TRUE(wait_until([&] { return tap.packets().size() == 1; }));
    // Destroying the link joins its workers, so the counts checked after it are final.
    span.reset();  // waits for the workers
    EXPECT_EQ(tap.packets().size(), 1u);
    EXPECT_EQ(published().size(), 1u);
    // The second fragment is given up without an error line, because a missing client after a stop
    // is the normal case.
    EXPECT_EQ(LogTap::instance().count("log_mqtt_direct_publish_error"), 0u);
}

}  // namespace
}  // namespace vesk::test

namespace vesk::test {
namespace {

// A receiver of injected frames that holds the dispatch worker in its first delivery until
// released, so that whatever arrives meanwhile waits in the dispatch queue.
struct HeldReceiver {
    std::mutex m;
    std::condition_variable cv;
    bool held = true;
    std::atomic<int> delivered{0};
    // Declared last, because the subscription can call the handler at once and the handler uses
    // the members above.
    bus::ListenerId id =
        bus::Bus::global().subscribe(vesk::bus::topics::kReceivePrivateApp, [this](const bus::Kwargs&) {
            // Counted before the wait, so a count of 1 tells the test that the worker is inside
            // the handler.
            ++delivered;
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return !held; });
        });
    ~HeldReceiver() {
        // Released first, so that a test which ends early does not leave the worker waiting on
        // members that are about to go.
        release();
        bus::Bus::global().unsubscribe(vesk::bus::topics::kReceivePrivateApp, id);
    }
    void release() {
        {
            std::lock_guard lock(m);
            held = false;
        }
        // The handler never waits again afterwards, since held stays false.
        cv.notify_all();
    }
};

TEST_F(Link, DispatchQueueIsBounded) {
    HeldReceiver receiver;
    auto& delivered = receiver.delivered;
    make();
    const std::string topic = "msh/2/e/Meshtastic-VESK/!11223344";
    client().fire_message(topic, envelope(0x11223344u, 1, {1}));
    ASSERT_TRUE(wait_until([&] { return delivered.load() == 1; }));  // the worker is held up
    // The held frame has left the queue, so this is exactly one frame more than the queue can
    // take, and a single drop is expected.
    const std::uint32_t n = broker_span::DISPATCH_QUEUE_MAX + 1;
    for (std::uint32_t i = 0; i < n; ++i) client().fire_message(topic, envelope(0x11223344u, 100 + i, {2}));
    EXPECT_EQ(LogTap::instance().lines("log_mqtt_direct_dispatch_dropped"),
              std::vector<std::string>{"log_mqtt_direct_dispatch_dropped sender=0x11223344 total=1"});
    receiver.release();
    // The held frame and a full queue. The longer limit is for the number of frames, each of which
    // passes through the bus.
    ASSERT_TRUE(
        wait_until([&] { return delivered.load() == static_cast<int>(broker_span::DISPATCH_QUEUE_MAX) + 1; }, 60s));
    span->stop();
}

TEST_F(Link, DispatchQueueIsBoundedByBytesToo) {
    HeldReceiver receiver;
    auto& delivered = receiver.delivered;
    make();
    const std::string topic = "msh/2/e/Meshtastic-VESK/!11223344";
    client().fire_message(topic, envelope(0x11223344u, 1, {1}));
    ASSERT_TRUE(wait_until([&] { return delivered.load() == 1; }));  // the worker is held up
    // Frames near the broker's message bound, far fewer than the count bound.
    const Bytes big(60000, 0x5A);
    // Each frame must be within the bound for one message, or it would be dropped for its size and
    // never reach the queue.
    ASSERT_LT(envelope(0x11223344u, 2, big).size(), broker_span::MAX_BROKER_MESSAGE_BYTES);
    // 300 frames of 60,000 bytes are 18 million bytes, more than twice what the queue may hold.
    const int sent = 300;
    for (int i = 0; i < sent; ++i) client().fire_message(topic, envelope(0x11223344u, 100 + i, big));
    const auto dropped = LogTap::instance().lines("log_mqtt_direct_dispatch_dropped");
    ASSERT_FALSE(dropped.empty());
    EXPECT_EQ(dropped.front(), "log_mqtt_direct_dispatch_dropped sender=0x11223344 total=1");
    receiver.release();
    // What was queued is bounded by bytes: 8 MiB of 60,000-byte frames.
    const int most = 1 + static_cast<int>(broker_span::DISPATCH_QUEUE_MAX_BYTES / big.size());
    const int least = 1 + static_cast<int>(broker_span::DISPATCH_QUEUE_MAX_BYTES / (big.size() + 256));
    ASSERT_TRUE(wait_until([&] { return delivered.load() >= least; }, 60s));
    // The wait above ends at the lower bound; this pause lets any surplus frame arrive before the
    // upper one is checked.
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(delivered.load(), most);
    EXPECT_LT(delivered.load(), sent);
    // Once drained, the queue takes frames again.
    const int before = delivered.load();
    // The bytes of delivered frames must have been given back, or the queue would stay full for
    // good.
    client().fire_message(topic, envelope(0x11223344u, 9999, {3}));
    EXPECT_TRUE(wait_until([&] { return delivered.load() == before + 1; }));
    span->stop();
}

TEST_F(Link, FramesThatWaitedTooLongInTheDispatchQueueAreDroppedAndSummarised) {
    HeldReceiver receiver;
    auto& delivered = receiver.delivered;
    make();
    const std::string topic = "msh/2/e/Meshtastic-VESK/!11223344";
    client().fire_message(topic, envelope(0x11223344u, 1, {1}));
    ASSERT_TRUE(wait_until([&] { return delivered.load() == 1; }));  // the worker is held up
    // A flood waits behind it; by the time the worker is free again it is too old.
    for (std::uint32_t i = 0; i < 500; ++i) client().fire_message(topic, envelope(0x11223344u, 100 + i, {2}));
    // The age is measured with the hand-moved clock, so the flood is now half a second over the
    // limit without any real waiting.
    clock->advance(broker_span::DISPATCH_MAX_AGE_SECONDS + 0.5);
    // A frame that arrives after the flood is still fresh.
    client().fire_message(topic, envelope(0x11223344u, 9999, {3}));
    receiver.release();
    // The frame that held the worker and the fresh one. The held frame does not expire, as it was
    // already being delivered.
    ASSERT_TRUE(wait_until([&] { return delivered.load() == 2; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(delivered.load(), 2);
    // 500 dropped frames, a few lines in the log.
    const auto lines = LogTap::instance().count("log_mqtt_direct_dispatch_expired");
    // At least one line must tell of the loss, but a flood must not write one for each frame.
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 10u);
    span->stop();
}

// ---- settings ----------------------------------------------------------------------------------

// The per-message switches come from the settings the link holds, renewed by the program's
// saves and by a hand edit of the file while the link runs: each acts at the next message.
TEST_F(Link, PerMessageSwitchesFollowSavesAndHandEdits) {
    ReceiveTap tap;
    make();  // direct channel bridge on (its default), no channel filter
    const std::string topic = "msh/2/e/Meshtastic-VESK/!11223344";
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the next message is sent.
    const auto hand_edit = [&](const char* text) { std::ofstream(home.dir() / "config.json") << text; };
    struct Step {
        const char* name;
        std::function<void()> change;
        bool delivered;
    };
    // The steps alternate between on and off, and between the program's save and an edit from
    // outside, so a change that is missed shows as a wrong delivery. The broken file must leave
    // the settings before it in force, which is why its message is still delivered.
    const Step steps[] = {
        {"hand edit: bridge off",
         [&] {
             hand_edit(R"({"mqtt_outgoing_publish_pace_seconds": 0, "mqtt_direct_channel_bridge_enabled": false})");
         },
         false},
        {"hand edit: bridge on", [&] { hand_edit(R"({"mqtt_outgoing_publish_pace_seconds": 0})"); }, true},
        {"save: bridge off",
         [&] {
             home.settings({{"mqtt_outgoing_publish_pace_seconds", 0}, {"mqtt_direct_channel_bridge_enabled", false}});
         },
         false},
        {"hand edit, renamed over the file: bridge on",
         [&] {
             std::ofstream(home.dir() / "config.json.tmp") << R"({"mqtt_outgoing_publish_pace_seconds": 0})";
             // The rename puts a different file in place of the old one, which must be noticed
             // just like a change to its content.
             std::filesystem::rename(home.dir() / "config.json.tmp", home.dir() / "config.json");
         },
         true},
        {"hand edit half done (not JSON): kept", [&] { hand_edit(R"({"mqtt_direct_channel_bridge_enabled": )"); },
         true},
    };
    std::vector<std::uint8_t> expected;
    std::uint8_t n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        // Counts each step, delivered or not, so the payload names the step it belongs to.
        ++n;
        client().fire_message(topic, envelope(0x11223344u, n, {n}));
        if (step.delivered) expected.push_back(n);
    }
    // A last message the bridge takes: what came before it has been dispatched by then.
    ++n;
    client().fire_message(topic, envelope(0x11223344u, n, {n}));
    expected.push_back(n);
    // Frames are dispatched in the order they came, so once the last one is here no earlier one is
    // still on its way.
    ASSERT_TRUE(wait_until([&] {
        const auto got = tap.packets();
        return !got.empty() && got.back()["decoded"]["payload"] == Json::binary({n});
    })) << tap.packets().size();
    // With steps 1 and 3 switched off, the payloads must be 2, 4, 5 and 6. The equal size rules
    // out any frame that came through while the bridge was off.
    ASSERT_EQ(tap.packets().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(tap.packets()[i]["decoded"]["payload"], Json::binary({expected[i]})) << i;
    }
}

}  // namespace
}  // namespace vesk::test

namespace vesk::test {
namespace {

// A receiver of injected frames that lives no longer than the link's stop: what it sees is kept
// in a record that outlives it, so that a delivery after the stop is counted, not undefined.
struct ShortLivedReceiver {
    // The handler owns a share of this record, so it can be written and read even after the
    // receiver itself is gone.
    struct Record {
        std::atomic<bool> stopped{false};
        std::atomic<int> delivered{0};
        std::atomic<int> after_stop{0};
    };
    std::shared_ptr<Record> record = std::make_shared<Record>();
    bus::ListenerId id =
        bus::Bus::global().subscribe(vesk::bus::topics::kReceivePrivateApp, [r = record](const bus::Kwargs&) {
            // Checked on entry, before the pause, so that a delivery begun before the stop
            // returned is not counted as a late one.
            if (r->stopped.load()) ++r->after_stop;
            // Slow enough that frames still wait when the stop comes.
            std::this_thread::sleep_for(50us);
            ++r->delivered;
        });
    ~ShortLivedReceiver() { bus::Bus::global().unsubscribe(vesk::bus::topics::kReceivePrivateApp, id); }
};

TEST_F(Link, AfterStopReturnsNoFrameIsDispatchedAndNoneQueuedIsLost) {
    const std::string topic = "msh/2/e/Meshtastic-VESK/!11223344";
    const int frames = 20;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        auto receiver = std::make_unique<ShortLivedReceiver>();
        // Keeps the record for the checks made after the receiver has been destroyed.
        const auto record = receiver->record;
        make();
        for (int i = 0; i < frames; ++i)
            client().fire_message(topic, envelope(0x11223344u, 100 + round * frames + i, {1}));
        span->stop();
        // Set only once the stop has returned, so any delivery that begins from here on counts as
        // late.
        record->stopped = true;
        // What was queued before the stop has been delivered, and nothing comes after it.
        EXPECT_EQ(record->delivered.load(), frames);
        // The receiver goes before the link, as in a program whose receivers are taken down right
        // after the stop; destroying the link then ends its workers, so the late count is final.
        receiver.reset();
        span.reset();
        EXPECT_EQ(record->after_stop.load(), 0);
        // One failed round is enough; the remaining ones would only repeat the message.
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace vesk::test
