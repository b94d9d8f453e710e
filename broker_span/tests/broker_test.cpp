// The broker link against a real mosquitto on loopback, with a board stand-in: the proxy leg
// both ways, the own channel's envelopes both ways with the broker's acknowledgements,
// refused credentials, the broker going away and coming back, and the same over TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "air_carrier/air_carrier.h"
#include "broker_span/broker_span.h"
#include "broker_span/tests/broker_span_test_peer.h"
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

constexpr std::uint32_t kOwn = 0x0000ABCDu;
const std::string kOwnTopic = "msh/2/e/Meshtastic-VESK/!0000abcd";

class ReceivedPackets {
public:
    ReceivedPackets() {
        id_ = bus::Bus::global().subscribe(vesk::bus::topics::kReceivePrivateApp, [this](const bus::Kwargs& kw) {
            if (const auto* p = kw.get_if<Json>("packet")) {
                std::lock_guard lock(mutex_);
                packets_.push_back(*p);
            }
        });
    }
    ~ReceivedPackets() { bus::Bus::global().unsubscribe(vesk::bus::topics::kReceivePrivateApp, id_); }
    std::vector<Json> all() {
        std::lock_guard lock(mutex_);
        return packets_;
    }

private:
    bus::ListenerId id_ = 0;
    std::mutex mutex_;
    std::vector<Json> packets_;
};

Bytes envelope_from(std::uint32_t from, std::uint32_t id, const Bytes& frag) {
    meshtastic::Data d;
    d.set_portnum(meshtastic::PRIVATE_APP);
    d.set_payload(str_of(frag));
    meshtastic::ServiceEnvelope env;
    auto* p = env.mutable_packet();
    p->set_from(from);
    p->set_to(kOwn);
    p->set_id(id);
    p->set_hop_limit(3);
    p->set_encrypted(str_of(reference_ctr(psk_bytes(), id, from, bytes_of(d.SerializeAsString()))));
    env.set_channel_id("Meshtastic-VESK");
    env.set_gateway_id(broker_span::gateway_id(from));
    return bytes_of(env.SerializeAsString());
}

// The fragment inside an envelope, decoded here without the library's code.
std::optional<Bytes> open_envelope(const Bytes& payload, std::uint32_t* to = nullptr) {
    meshtastic::ServiceEnvelope env;
    if (!env.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) return std::nullopt;
    const auto& pk = env.packet();
    if (pk.payload_variant_case() != meshtastic::MeshPacket::kEncrypted) return std::nullopt;
    const Bytes plain = reference_ctr(psk_bytes(), pk.id(), pk.from(), bytes_of(pk.encrypted()));
    meshtastic::Data d;
    if (!d.ParseFromArray(plain.data(), static_cast<int>(plain.size())) || d.portnum() != meshtastic::PRIVATE_APP)
        return std::nullopt;
    if (to != nullptr) *to = pk.to();
    return bytes_of(d.payload());
}

class RealBroker : public ::testing::Test {
protected:
    void SetUp() override {
        air_carrier::set_mqtt_leg_connected(false);
        LogTap::instance().clear();
        board = std::make_shared<FakeBoard>(kOwn);
        board->channel_names({"", "Meshtastic-VESK"});
        home.settings({{"mqtt_outgoing_publish_pace_seconds", 0}, {"mqtt_keepalive_seconds", 5}});
    }
    void TearDown() override {
        if (span) span->stop();
    }

    void make(Broker& broker) {
        board->mqtt([&](auto& m) { m.set_address(broker.address()); });
        broker_span::BrokerSpanOptions o;
        o.client_factory = [] {
            broker_span::MosquittoOptions mo;
            mo.reconnect_delay_min = 0.1;
            mo.reconnect_delay_max = 0.5;
            return broker_span::make_mosquitto_client(mo);
        };
        span = std::make_unique<BrokerSpan>(
            board, [this] { ++state_changes; }, o);
        ASSERT_TRUE(span->start());
    }
    bool connected() { return span->is_connected() && air_carrier::mqtt_leg_connected(); }

    TestHome home;
    std::shared_ptr<FakeBoard> board;
    std::atomic<int> state_changes{0};
    std::unique_ptr<BrokerSpan> span;
};

TEST_F(RealBroker, ProxyLegBothWays) {
    Broker broker;
    Peer peer(broker.port(), "msh/#");
    make(broker);
    ASSERT_TRUE(wait_until([&] { return connected(); }));
    ASSERT_TRUE(LogTap::instance().wait_for("log_mqtt_connected", "topic=msh/#"));
    EXPECT_GE(state_changes, 1);

    // Uplink: what the board publishes reaches the broker unchanged.
    Json pm = Json::object();
    pm["topic"] = "msh/2/e/LongFast/!0000abcd";
    pm["data"] = meshlink::bytes_json({1, 2, 3, 4});
    pm["text"] = "";
    pm["retained"] = false;
    bus::Bus::global().publish(vesk::bus::topics::kMqttClientProxyMessage,
                               {{"proxymessage", pm}, {"interface", broker_span::InterfacePtr(board)}});
    ASSERT_TRUE(wait_until([&] { return !peer.messages_on("msh/2/e/LongFast/!0000abcd").empty(); }));
    EXPECT_EQ(peer.messages_on("msh/2/e/LongFast/!0000abcd")[0].payload, (Bytes{1, 2, 3, 4}));

    // Downlink: broker traffic under the root reaches the board (filter off by default),
    // including the echo of the board's own uplink.
    peer.publish("msh/2/e/LongFast/!11223344", {9, 8, 7});
    peer.publish("elsewhere/2/e/LongFast/!11223344", {6});  // not under the root: never delivered
    ASSERT_TRUE(wait_until([&] {
        for (const auto& [t, p] : board->written())
            if (t == "msh/2/e/LongFast/!11223344" && p == Bytes{9, 8, 7}) return true;
        return false;
    }));
    ASSERT_TRUE(wait_until([&] {
        for (const auto& [t, p] : board->written())
            if (t == "msh/2/e/LongFast/!0000abcd") return true;
        return false;
    }));
    for (const auto& [t, p] : board->written()) EXPECT_NE(t, "elsewhere/2/e/LongFast/!11223344");
}

TEST_F(RealBroker, OwnChannelBothWaysWithAcknowledgements) {
    Broker broker;
    Peer peer(broker.port(), "msh/2/e/Meshtastic-VESK/#");
    ReceivedPackets received;
    make(broker);
    ASSERT_TRUE(wait_until([&] { return connected(); }));

    // Out: an addressed fragment with its acknowledgement callback, and a broadcast one.
    std::atomic<int> acks{0};
    const Bytes frag1 = {0, 1, 0, 1, 0x54, 0x56, 1, 2, 3};
    const Bytes frag2 = {0, 2, 0, 1, 0x54, 0x56, 4};
    bus::Bus::global().publish(vesk::bus::topics::kFrameOutgoing, {{"frag", frag1},
                                                                   {"dest", std::optional<std::uint32_t>(0x11223344u)},
                                                                   {"on_ack", std::function<void()>([&] { ++acks; })}});
    bus::Bus::global().publish(vesk::bus::topics::kFrameOutgoing,
                               {{"frag", frag2}, {"dest", std::optional<std::uint32_t>()}});
    ASSERT_TRUE(wait_until([&] { return peer.messages_on(kOwnTopic).size() == 2; }));
    ASSERT_TRUE(wait_until([&] { return acks.load() == 1; }));
    EXPECT_EQ(BrokerSpanTestPeer::pending_ack_count(*span), 0u);
    const auto got = peer.messages_on(kOwnTopic);
    std::uint32_t to = 0;
    EXPECT_EQ(open_envelope(got[0].payload, &to), frag1);
    EXPECT_EQ(to, 0x11223344u);
    EXPECT_EQ(open_envelope(got[1].payload, &to), frag2);
    EXPECT_EQ(to, 0xFFFFFFFFu);
    EXPECT_FALSE(got[0].retain);

    // In: another hub's envelopes reach the receive path; a malformed one is dropped with a
    // warning; the link's own publications, echoed by the broker, are never injected.
    peer.publish("msh/2/e/Meshtastic-VESK/!11223344", bytes_of("abc"));
    peer.publish("msh/2/e/Meshtastic-VESK/!11223344", envelope_from(0x11223344u, 77, {0xC0, 0xFF, 0xEE}));
    ASSERT_TRUE(wait_until([&] { return received.all().size() == 1; }));
    const Json p = received.all()[0];
    EXPECT_EQ(p["from"], 0x11223344u);
    EXPECT_EQ(p["viaMqtt"], true);
    EXPECT_EQ(p["decoded"]["payload"], Json::binary({0xC0, 0xFF, 0xEE}));
    EXPECT_TRUE(
        LogTap::instance().wait_for("log_mqtt_direct_decrypt_failed", "topic=msh/2/e/Meshtastic-VESK/!11223344"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(received.all().size(), 1u);
}

TEST_F(RealBroker, RefusedCredentials) {
    // A broker that wants a user name and password.
    const auto pw_dir = home.dir() / "auth";
    std::filesystem::create_directories(pw_dir);
    const auto pw_file = pw_dir / "passwd";
    const std::string cmd = "mosquitto_passwd -b -c '" + pw_file.string() + "' hub s3cret-pass >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "mosquitto_passwd failed";
    ::chmod(pw_file.c_str(), 0600);
    Broker broker("allow_anonymous false\npassword_file " + pw_file.string());

    board->mqtt([](auto& m) {
        m.set_username("hub");
        m.set_password("wrong-pass");
    });
    make(broker);
    ASSERT_TRUE(LogTap::instance().wait_for("log_mqtt_connect_failed"));
    EXPECT_FALSE(span->is_connected());
    EXPECT_FALSE(air_carrier::mqtt_leg_connected());
    EXPECT_GE(state_changes, 1);
    span->stop();
    for (const auto& l : LogTap::instance().lines("log_mqtt")) EXPECT_EQ(l.find("wrong-pass"), std::string::npos) << l;

    board->mqtt([](auto& m) { m.set_password("s3cret-pass"); });
    LogTap::instance().clear();
    make(broker);
    ASSERT_TRUE(wait_until([&] { return connected(); }));
    EXPECT_EQ(LogTap::instance().count("log_mqtt_connect_failed"), 0u);
}

TEST_F(RealBroker, BrokerGoesAwayAndComesBack) {
    Broker broker;
    make(broker);
    ASSERT_TRUE(wait_until([&] { return connected(); }));
    const int changes_up = state_changes;

    broker.stop();
    ASSERT_TRUE(LogTap::instance().wait_for("log_mqtt_disconnected", "expected=False"));
    ASSERT_TRUE(wait_until([&] { return !span->is_connected() && !air_carrier::mqtt_leg_connected(); }));
    EXPECT_EQ(state_changes, changes_up + 1);

    // A fragment sent while the broker is away is held by the client; its acknowledgement
    // arrives once the broker is back.
    std::atomic<int> acks{0};
    BrokerSpanTestPeer::on_outgoing_frame(*span, {0, 9, 0, 1, 0x54, 0x56, 5}, 0x11223344u, [&] { ++acks; });
    ASSERT_TRUE(wait_until([&] { return BrokerSpanTestPeer::pending_ack_count(*span) == 1; }));
    std::this_thread::sleep_for(1s);  // several failed reconnection attempts: logged once
    EXPECT_EQ(LogTap::instance().count("log_mqtt_disconnected"), 1u);

    broker.start();
    ASSERT_TRUE(wait_until([&] { return connected(); }, 60s));
    ASSERT_TRUE(wait_until([&] { return acks.load() == 1; }, 60s));
    EXPECT_EQ(LogTap::instance().count("log_mqtt_connected"), 2u);

    // The subscription was renewed: traffic flows again.
    Peer peer(broker.port(), "msh/2/e/Meshtastic-VESK/#");
    BrokerSpanTestPeer::on_outgoing_frame(*span, {0, 10, 0, 1, 0x54, 0x56, 6}, std::nullopt, nullptr);
    ASSERT_TRUE(wait_until([&] { return !peer.messages_on(kOwnTopic).empty(); }));
    ReceivedPackets received;
    peer.publish("msh/2/e/Meshtastic-VESK/!11223344", envelope_from(0x11223344u, 78, {1}));
    ASSERT_TRUE(wait_until([&] { return received.all().size() == 1; }));
}

// The seconds of every reconnection warning so far, in order.
std::vector<double> reconnect_waits() {
    std::vector<double> out;
    for (const auto& l : LogTap::instance().lines("log_mqtt_reconnect_failed")) {
        const auto at = l.rfind("seconds=");
        if (at != std::string::npos) out.push_back(std::strtod(l.c_str() + at + 8, nullptr));
    }
    return out;
}

// Both legs carry traffic through `broker`: the board's uplink reaches a peer and the peer's
// message reaches the board; an own-channel fragment reaches the peer and the peer's envelope
// reaches the receive path.
void expect_both_legs(Broker& broker, FakeBoard& board, BrokerSpan& span, const std::string& cafile, std::uint8_t tag) {
    Peer peer(broker.port(), "msh/#", cafile);
    ReceivedPackets received;
    Json pm = Json::object();
    pm["topic"] = "msh/2/e/LongFast/!0000abcd";
    pm["data"] = meshlink::bytes_json({tag});
    pm["text"] = "";
    pm["retained"] = false;
    auto board_ptr = std::shared_ptr<FakeBoard>(&board, [](FakeBoard*) {});
    bus::Bus::global().publish(vesk::bus::topics::kMqttClientProxyMessage,
                               {{"proxymessage", pm}, {"interface", broker_span::InterfacePtr(board_ptr)}});
    EXPECT_TRUE(wait_until([&] {
        for (const auto& m : peer.messages_on("msh/2/e/LongFast/!0000abcd"))
            if (m.payload == Bytes{tag}) return true;
        return false;
    })) << "uplink "
        << int(tag);
    peer.publish("msh/2/e/LongFast/!11223344", {tag, 1});
    EXPECT_TRUE(wait_until([&] {
        for (const auto& [t, p] : board.written())
            if (t == "msh/2/e/LongFast/!11223344" && p == Bytes{tag, 1}) return true;
        return false;
    })) << "downlink "
        << int(tag);
    const Bytes frag = {0, tag, 0, 1, 0x54, 0x56, tag};
    BrokerSpanTestPeer::on_outgoing_frame(span, frag, std::nullopt, nullptr);
    EXPECT_TRUE(wait_until([&] {
        for (const auto& m : peer.messages_on(kOwnTopic))
            if (open_envelope(m.payload) == frag) return true;
        return false;
    })) << "own channel out "
        << int(tag);
    peer.publish("msh/2/e/Meshtastic-VESK/!11223344", envelope_from(0x11223344u, 900u + tag, {tag, 2}));
    EXPECT_TRUE(wait_until([&] {
        for (const auto& p : received.all())
            if (p["decoded"]["payload"] == Json::binary({tag, 2})) return true;
        return false;
    })) << "own channel in "
        << int(tag);
}

// The link over TLS, trusting the broker's certificate authority through the system's default
// verification paths (SSL_CERT_FILE): an untrusted broker is never used; a trusted one
// carries both legs, and after a broker restart the link reconnects by itself and both legs
// carry traffic again. Every failed attempt while the broker is away is one warning with the
// next back-off wait, doubling up to the maximum.
TEST_F(RealBroker, TlsBrokerRestartReconnects) {
    const TestTls tls(home.dir() / "tls");
    Broker broker(tls.broker_lines());
    board->mqtt([&](auto& m) { m.set_tls_enabled(true); });

    const char* old_file = std::getenv("SSL_CERT_FILE");
    const std::string saved = old_file != nullptr ? old_file : "";
    struct Restore {
        const std::string& saved;
        bool had;
        ~Restore() { had ? ::setenv("SSL_CERT_FILE", saved.c_str(), 1) : ::unsetenv("SSL_CERT_FILE"); }
    } restore{saved, old_file != nullptr};

    // Not trusted: the handshake fails on every attempt, each attempt warned about once.
    ::unsetenv("SSL_CERT_FILE");
    make(broker);
    ASSERT_TRUE(wait_until([&] { return reconnect_waits().size() >= 2; }));
    EXPECT_FALSE(span->is_connected());
    span->stop();
    span.reset();
    LogTap::instance().clear();

    ::setenv("SSL_CERT_FILE", tls.ca_cert.c_str(), 1);
    make(broker);
    ASSERT_TRUE(wait_until([&] { return connected(); }));
    EXPECT_TRUE(reconnect_waits().empty());
    expect_both_legs(broker, *board, *span, tls.ca_cert.string(), 1);

    broker.stop();
    ASSERT_TRUE(LogTap::instance().wait_for("log_mqtt_disconnected", "expected=False"));
    ASSERT_TRUE(wait_until([&] { return reconnect_waits().size() >= 5; }));
    const auto waits = reconnect_waits();
    const std::vector<double> expected_steps = {0.1, 0.2, 0.4, 0.5, 0.5};
    for (std::size_t i = 0; i < expected_steps.size(); ++i) EXPECT_DOUBLE_EQ(waits[i], expected_steps[i]) << i;

    broker.start();
    ASSERT_TRUE(wait_until([&] { return connected(); }, 60s)) << "no reconnection over TLS";
    EXPECT_EQ(LogTap::instance().count("log_mqtt_connected"), 2u);
    expect_both_legs(broker, *board, *span, tls.ca_cert.string(), 2);
}

}  // namespace
}  // namespace vesk::test
