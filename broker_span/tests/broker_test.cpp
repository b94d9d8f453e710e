// The broker link against a real mosquitto on loopback, with a board stand-in: the proxy leg
// both ways, the own channel's envelopes both ways with the broker's acknowledgements,
// refused credentials, the broker going away and coming back, and the same over TLS.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "air_carrier/air_carrier.h"
#include "broker_span/broker_span.h"
#include "frame_forge/node_id.h"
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
    env.set_gateway_id(frame_forge::meshtastic_node_id(from));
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
        // The program's own keepalive and reconnection timing: nothing here is shortened.
        home.settings({{"mqtt_outgoing_publish_pace_seconds", 0}});
    }
    void TearDown() override {
        if (span) span->stop();
    }

    // The link as the program builds it (its own MQTT client and options).
    void make(Broker& broker) {
        board->mqtt([&](auto& m) { m.set_address(broker.address()); });
        span = std::make_unique<BrokerSpan>(board, [this] { ++state_changes; });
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
    // The client's thread notifies after it has set the flags and written the line.
    EXPECT_TRUE(wait_until([&] { return state_changes >= 1; }));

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
    EXPECT_TRUE(wait_until([&] { return state_changes >= 1; }));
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
    // Connected, and told so: the client's thread notifies after it has set the flags that
    // connected() reads. The broker was up from the start, so that was the one change.
    ASSERT_TRUE(wait_until([&] { return connected() && state_changes >= 1; }));
    const int changes_up = state_changes;

    broker.stop();
    ASSERT_TRUE(LogTap::instance().wait_for("log_mqtt_disconnected", "expected=False"));
    ASSERT_TRUE(wait_until([&] { return !span->is_connected() && !air_carrier::mqtt_leg_connected(); }));
    ASSERT_TRUE(wait_until([&] { return state_changes >= changes_up + 1; }));
    EXPECT_EQ(state_changes, changes_up + 1);

    // A fragment sent while the broker is away is held by the client; its acknowledgement
    // arrives once the broker is back.
    std::atomic<int> acks{0};
    BrokerSpanTestPeer::on_outgoing_frame(*span, {0, 9, 0, 1, 0x54, 0x56, 5}, 0x11223344u, [&] { ++acks; });
    ASSERT_TRUE(wait_until([&] { return BrokerSpanTestPeer::pending_ack_count(*span) == 1; }));
    std::this_thread::sleep_for(3500ms);  // several failed reconnection attempts: logged once
    EXPECT_EQ(LogTap::instance().count("log_mqtt_disconnected"), 1u);
    EXPECT_EQ(LogTap::instance().count("log_mqtt_reconnect_failed"), 1u);

    broker.start();
    ASSERT_TRUE(wait_until([&] { return connected(); }, 60s));
    ASSERT_TRUE(wait_until([&] { return acks.load() == 1; }, 60s));
    EXPECT_TRUE(wait_until([&] { return LogTap::instance().count("log_mqtt_connected") == 2u; }));

    // The subscription was renewed: traffic flows again.
    Peer peer(broker.port(), "msh/2/e/Meshtastic-VESK/#");
    BrokerSpanTestPeer::on_outgoing_frame(*span, {0, 10, 0, 1, 0x54, 0x56, 6}, std::nullopt, nullptr);
    ASSERT_TRUE(wait_until([&] { return !peer.messages_on(kOwnTopic).empty(); }));
    ReceivedPackets received;
    peer.publish("msh/2/e/Meshtastic-VESK/!11223344", envelope_from(0x11223344u, 78, {1}));
    ASSERT_TRUE(wait_until([&] { return received.all().size() == 1; }));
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

// SSL_CERT_FILE, through which the link's TLS trusts the test's certificate authority (the
// system's default verification paths), set or unset for the life of the object.
class CertFileEnv {
public:
    CertFileEnv() {
        const char* old = std::getenv("SSL_CERT_FILE");
        had_ = old != nullptr;
        if (had_) saved_ = old;
    }
    ~CertFileEnv() { had_ ? ::setenv("SSL_CERT_FILE", saved_.c_str(), 1) : ::unsetenv("SSL_CERT_FILE"); }
    CertFileEnv(const CertFileEnv&) = delete;
    CertFileEnv& operator=(const CertFileEnv&) = delete;
    void set(const std::filesystem::path& file) { ::setenv("SSL_CERT_FILE", file.c_str(), 1); }
    void unset() { ::unsetenv("SSL_CERT_FILE"); }

private:
    bool had_ = false;
    std::string saved_;
};

double process_cpu_seconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    const auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return secs(ru.ru_utime) + secs(ru.ru_stime);
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// What a time without the broker cost the link, and how soon after the broker's return both
// legs carried traffic again.
struct OutageFigures {
    double link_cpu = 0;     // the link's threads ("mqtt-vesk-*"), while the broker was away
    double process_cpu = 0;  // the whole test process, the same time
    double back_seconds = 0;
    bool back = false;
};

// Restarts `broker` `away` after `since` and waits until both legs carry traffic; the CPU is
// measured from `cpu_link` and `cpu_process`, taken at `since`.
OutageFigures come_back(Broker& broker, FakeBoard& board, BrokerSpan& span, const TestTls& tls,
                        std::chrono::steady_clock::time_point since, double cpu_link, double cpu_process,
                        std::chrono::seconds away, std::uint8_t tag) {
    OutageFigures f;
    std::this_thread::sleep_until(since + away);
    f.link_cpu = threads_cpu_seconds("mqtt-vesk") - cpu_link;
    f.process_cpu = process_cpu_seconds() - cpu_process;
    broker.start();
    const auto restarted = std::chrono::steady_clock::now();
    // Long enough to measure a link that comes back late.
    f.back = wait_until([&] { return span.is_connected() && air_carrier::mqtt_leg_connected(); }, 150s);
    if (f.back) expect_both_legs(broker, board, span, tls.ca_cert.string(), tag);
    f.back_seconds = seconds_since(restarted);
    return f;
}

void expect_no_unknown_errors() {
    for (const auto& l : LogTap::instance().lines("log_mqtt_disconnected"))
        EXPECT_EQ(l.find("Unknown error"), std::string::npos) << l;
    for (const auto& l : LogTap::instance().lines("log_mqtt_reconnect_failed"))
        EXPECT_EQ(l.find("Unknown error"), std::string::npos) << l;
}

// The link over TLS, trusting the broker's certificate authority through the system's default
// verification paths (SSL_CERT_FILE), with the program's keepalive and reconnection timing.
// An untrusted broker is never used, and its certificate is named once as the reason; a
// trusted one carries both legs. A 10 s outage costs the link little CPU (a refused TLS
// attempt never spins), its reason is logged once when the link cannot get back and once when
// it is back, and both legs carry traffic again within 10 s of the broker's restart.
TEST_F(RealBroker, TlsBrokerRestartReconnects) {
    const TestTls tls(home.dir() / "tls");
    Broker broker(tls.broker_lines());
    board->mqtt([&](auto& m) { m.set_tls_enabled(true); });
    CertFileEnv cert_file;

    // Not trusted: every attempt fails on the certificate, said once.
    cert_file.unset();
    make(broker);
    ASSERT_TRUE(LogTap::instance().wait_for("log_mqtt_reconnect_failed"));
    std::this_thread::sleep_for(2500ms);  // two more attempts
    EXPECT_FALSE(span->is_connected());
    const auto refused = LogTap::instance().lines("log_mqtt_reconnect_failed");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("error=certificate not accepted: certificate verify failed"), std::string::npos)
        << refused[0];
    ASSERT_EQ(LogTap::instance().count("log_mqtt_disconnected"), 1u);
    EXPECT_NE(LogTap::instance().lines("log_mqtt_disconnected")[0].find("reason_code=certificate not accepted"),
              std::string::npos);
    span->stop();
    span.reset();
    LogTap::instance().clear();

    cert_file.set(tls.ca_cert);
    make(broker);
    ASSERT_TRUE(wait_until([&] { return connected(); }));
    EXPECT_EQ(LogTap::instance().count("log_mqtt_reconnect_failed"), 0u);
    expect_both_legs(broker, *board, *span, tls.ca_cert.string(), 1);

    const double cpu_link = threads_cpu_seconds("mqtt-vesk");
    const double cpu_process = process_cpu_seconds();
    const auto stopped = std::chrono::steady_clock::now();
    broker.stop();
    ASSERT_TRUE(LogTap::instance().wait_for("log_mqtt_disconnected", "expected=False"));
    const OutageFigures f = come_back(broker, *board, *span, tls, stopped, cpu_link, cpu_process, 10s, 2);
    std::printf("FIGURE TLS 10 s outage: link CPU %.3f s, process CPU %.3f s, both legs back %.1f s after restart\n",
                f.link_cpu, f.process_cpu, f.back_seconds);
    EXPECT_LT(f.link_cpu, 0.5);
    ASSERT_TRUE(f.back) << "no reconnection over TLS";
    EXPECT_LE(f.back_seconds, 10.0);

    // Down once, the reason once, back once.
    EXPECT_EQ(LogTap::instance().count("log_mqtt_disconnected"), 1u);
    EXPECT_EQ(LogTap::instance().count("log_mqtt_connected"), 2u);
    const auto failed = LogTap::instance().lines("log_mqtt_reconnect_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("error=connection refused"), std::string::npos) << failed[0];
    const auto back = LogTap::instance().lines("log_mqtt_reconnected");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_NE(back[0].find("error=connection refused"), std::string::npos) << back[0];
    expect_no_unknown_errors();
}

// A hub that starts while its TLS broker is down: the attempts cost the link little CPU, the
// reason is logged once, and both legs carry traffic within 10 s of the broker's start.
TEST_F(RealBroker, TlsHubStartedWhileBrokerDown) {
    const TestTls tls(home.dir() / "tls");
    Broker broker(tls.broker_lines());
    broker.stop();
    board->mqtt([&](auto& m) { m.set_tls_enabled(true); });
    CertFileEnv cert_file;
    cert_file.set(tls.ca_cert);

    const double cpu_link = threads_cpu_seconds("mqtt-vesk");
    const double cpu_process = process_cpu_seconds();
    const auto started = std::chrono::steady_clock::now();
    make(broker);
    ASSERT_TRUE(LogTap::instance().wait_for("log_mqtt_reconnect_failed"));
    const OutageFigures f = come_back(broker, *board, *span, tls, started, cpu_link, cpu_process, 10s, 3);
    std::printf(
        "FIGURE TLS hub started 10 s before its broker: link CPU %.3f s, process CPU %.3f s, both legs "
        "%.1f s after the broker's start\n",
        f.link_cpu, f.process_cpu, f.back_seconds);
    EXPECT_LT(f.link_cpu, 0.5);
    ASSERT_TRUE(f.back) << "no connection over TLS";
    EXPECT_LE(f.back_seconds, 10.0);

    const auto down = LogTap::instance().lines("log_mqtt_disconnected");
    ASSERT_EQ(down.size(), 1u);
    EXPECT_NE(down[0].find("reason_code=connection refused"), std::string::npos) << down[0];
    const auto failed = LogTap::instance().lines("log_mqtt_reconnect_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("error=connection refused"), std::string::npos) << failed[0];
    EXPECT_EQ(LogTap::instance().count("log_mqtt_reconnected"), 1u);
    EXPECT_EQ(LogTap::instance().count("log_mqtt_connected"), 1u);
    expect_no_unknown_errors();
}

// A hub whose board and radio carrier have traffic from the first moment (the board uplinks
// what it hears, the carrier sends its beacons), against a TLS broker that is up, trusting a
// full certificate bundle as a system's is: the first connection is accepted, nothing is
// logged as a failure, and what both legs published before the CONNACK reaches the broker
// after it, none lost and in order.
TEST_F(RealBroker, TlsFirstConnectionWithTrafficFromTheStart) {
    const TestTls tls(home.dir() / "tls");
    Broker broker(tls.broker_lines());
    board->mqtt([&](auto& m) { m.set_tls_enabled(true); });
    // The test's authority among the system's: loading a bundle of this size is what makes the
    // first TLS connection slow to set up.
    const auto bundle = home.dir() / "tls" / "bundle.crt";
    {
        std::ofstream out(bundle);
        out << std::ifstream("/etc/ssl/certs/ca-certificates.crt").rdbuf() << std::ifstream(tls.ca_cert).rdbuf();
    }
    CertFileEnv cert_file;
    cert_file.set(bundle);
    Peer peer(broker.port(), "msh/#", tls.ca_cert.string());

    // Uplinks and own-channel fragments, each numbered, every 10 ms until told to end.
    std::atomic<bool> traffic{true};
    std::atomic<int> sent{0};
    std::atomic<int> sent_at_connack{-1};
    auto board_ptr = broker_span::InterfacePtr(board);
    std::thread feeder([&] {
        while (traffic) {
            const int n = sent.load();
            const std::uint8_t hi = static_cast<std::uint8_t>(n >> 8), lo = static_cast<std::uint8_t>(n);
            Json pm = Json::object();
            pm["topic"] = "msh/2/e/LongFast/!0000abcd";
            pm["data"] = meshlink::bytes_json({hi, lo});
            pm["retained"] = false;
            bus::Bus::global().publish(vesk::bus::topics::kMqttClientProxyMessage,
                                       {{"proxymessage", pm}, {"interface", board_ptr}});
            bus::Bus::global().publish(vesk::bus::topics::kFrameOutgoing, {{"frag", Bytes{hi, lo, 0, 1, 0x54, 0x56, 1}},
                                                                           {"dest", std::optional<std::uint32_t>()}});
            sent = n + 1;
            std::this_thread::sleep_for(10ms);
        }
    });
    make(broker);
    const bool up = wait_until([&] { return connected(); });
    sent_at_connack = sent.load();
    std::this_thread::sleep_for(300ms);
    traffic = false;
    feeder.join();
    ASSERT_TRUE(up) << ::testing::PrintToString(LogTap::instance().lines("log_mqtt_reconnect_failed"))
                    << ::testing::PrintToString(LogTap::instance().lines("log_mqtt_disconnected"));

    // The numbers that reached the broker on each leg: one run without a gap, in order, which
    // begins before the CONNACK was seen.
    const auto numbers = [](const std::vector<Bytes>& payloads) {
        std::vector<int> out;
        for (const auto& p : payloads)
            if (p.size() >= 2) out.push_back(p[0] << 8 | p[1]);
        return out;
    };
    ASSERT_TRUE(wait_until([&] {
        const auto m = peer.messages_on("msh/2/e/LongFast/!0000abcd");
        return !m.empty() && numbers({m.back().payload}).at(0) == sent.load() - 1;
    })) << "the last uplink never arrived";
    std::vector<Bytes> uplinks, fragments;
    for (const auto& m : peer.messages_on("msh/2/e/LongFast/!0000abcd")) uplinks.push_back(m.payload);
    ASSERT_TRUE(wait_until([&] { return !peer.messages_on(kOwnTopic).empty(); }));
    std::this_thread::sleep_for(500ms);
    for (const auto& m : peer.messages_on(kOwnTopic))
        if (auto frag = open_envelope(m.payload)) fragments.push_back(*frag);
    for (const auto& [leg, got] :
         {std::pair{"uplink", numbers(uplinks)}, std::pair{"own channel", numbers(fragments)}}) {
        ASSERT_FALSE(got.empty()) << leg;
        EXPECT_LT(got.front(), sent_at_connack.load()) << leg << ": nothing published before the CONNACK arrived";
        for (std::size_t i = 1; i < got.size(); ++i) ASSERT_EQ(got[i], got[i - 1] + 1) << leg << " at " << i;
    }

    EXPECT_EQ(LogTap::instance().count("log_mqtt_connected"), 1u);
    for (const char* key : {"log_mqtt_reconnect_failed", "log_mqtt_reconnect_failing", "log_mqtt_reconnected",
                            "log_mqtt_disconnected", "log_mqtt_connect_failed", "log_mqtt_publish_failed",
                            "log_mqtt_direct_publish_failed", "log_mqtt_direct_publish_error"})
        EXPECT_EQ(LogTap::instance().count(key), 0u)
            << key << ": " << ::testing::PrintToString(LogTap::instance().lines(key));
}

}  // namespace
}  // namespace vesk::test
