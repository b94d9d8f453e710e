// Two hubs in two cities: each city is a simulated air of its own with a hub board (MQTT
// client proxy on) and a client board; each hub is a process of its own (board client, radio
// carrier, broker link) on its city's hub board; one real mosquitto joins the cities. Frames
// cross between the hubs only through the broker.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "broker_span/tests/support.h"
#include "frame_forge/frame_forge.h"
#include "frame_forge/node_id.h"
#include "meshtastic/mesh.pb.h"
#include "meshtastic/mqtt.pb.h"
#include "platform/bus/bus.h"
#include "platform/meshlink/board_client.h"
#include "platform/text/hex.h"
#include "tools/meshsim/sim.h"

#ifndef BROKER_SPAN_HUB_PROBE
#error "BROKER_SPAN_HUB_PROBE must name the hub probe executable"
#endif

namespace vesk::test {
namespace {

constexpr std::uint32_t kHubA = 0xA0000001u, kClientA = 0xA0000002u;
constexpr std::uint32_t kHubB = 0xB0000001u, kClientB = 0xB0000002u;
const char* kRoot = "msh/EU_868";

std::string hex8(std::uint32_t n) {
    char buf[12];
    std::snprintf(buf, sizeof buf, "%08x", n);
    return buf;
}

// One hub process: commands in, report lines out. A thread of its own reads the lines as
// they come, so that the hub never waits on a full pipe.
class HubProcess {
public:
    HubProcess(const std::filesystem::path& home, std::uint16_t board_port) : home_(home) {
        child_ = testkit::ChildProcess(testkit::ProcessSpec{.argv = {BROKER_SPAN_HUB_PROBE, std::to_string(board_port)},
                                                            .env = {{"TK_VESK_HOME", home.string()}},
                                                            .unset = {"TK_VESK_DEPLOYMENT"},
                                                            .err = home / "stderr.txt",
                                                            .pipe_stdin = true,
                                                            .pipe_stdout = true});
        if (!child_.started()) throw std::runtime_error("hub probe could not be started");
        reader_ = std::thread([this] { read_loop(); });
    }
    ~HubProcess() {
        send("QUIT");
        wait_line([](const std::string& l) { return l == "BYE"; }, 20s);
        child_.close_stdin();
        if (!child_.wait(10s)) child_.kill_now();
        reader_.join();
    }

    void send(const std::string& line) { child_.write_stdin(line + "\n"); }

    // Waits for a line (from the start of the output on) that satisfies `pred`; with
    // `after` set, only lines past that index count.
    std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& pred,
                                         std::chrono::milliseconds timeout = 60s, std::size_t after = 0) {
        std::optional<std::string> found;
        wait_until(
            [&] {
                std::lock_guard lock(mutex_);
                for (std::size_t i = after; i < lines_.size(); ++i)
                    if (pred(lines_[i])) {
                        found = lines_[i];
                        return true;
                    }
                return false;
            },
            timeout);
        return found;
    }
    std::size_t line_count() {
        std::lock_guard lock(mutex_);
        return lines_.size();
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The probe's own log, for a failing test's report.
    std::string log_text() const {
        std::ifstream in(home_ / "tk-vesk.log");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        std::ifstream err(home_ / "stderr.txt");
        text += std::string((std::istreambuf_iterator<char>(err)), {});
        return text;
    }

private:
    void read_loop() {
        while (!child_.stdout_ended()) {
            auto line = child_.read_line(std::chrono::hours(1));
            if (!line) continue;
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(*line));
        }
    }

    std::filesystem::path home_;
    testkit::ChildProcess child_;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

meshtastic::Channel own_channel() {
    const auto k = test_psk();
    meshtastic::Channel ch;
    ch.set_index(1);
    ch.set_role(meshtastic::Channel::SECONDARY);
    ch.mutable_settings()->set_name("Meshtastic-VESK");
    ch.mutable_settings()->set_psk(std::string(k.begin(), k.end()));
    return ch;
}

// A frame of about `bytes` that compresses badly, so that it needs several fragments.
Bytes frame_of(std::size_t bytes, std::uint32_t sender, std::uint32_t seed) {
    std::string body;
    std::uint32_t x = seed;
    while (body.size() < bytes) {
        x = x * 1103515245u + 12345u;
        body.push_back(static_cast<char>('!' + (x >> 16) % 90));
    }
    return frame_forge::FrameForge::pack(frame_forge::ECHO_MSG, sender, {{"area", "EN.TALK"}, {"body", body}});
}

// Text messages a client board delivered to its client, on a bus of that client's own.
class TextSink {
public:
    explicit TextSink(bus::Bus& bus) {
        sub_ = bus::Subscription(bus, "meshtastic.receive.data.TEXT_MESSAGE_APP", [this](const bus::Kwargs& kw) {
            const auto* p = kw.get_if<Json>("packet");
            if (p == nullptr || !p->contains("decoded")) return;
            std::lock_guard lock(mutex_);
            texts_.push_back((*p)["decoded"].value("text", std::string()));
        });
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }

private:
    bus::Subscription sub_;
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

class Cities : public ::testing::Test {
protected:
    void SetUp() override {
        meshsim::AirOptions air;
        // Boards of one city never hear the other city's hub: a board's give-up on an
        // addressed packet comes late, so that the broker's acknowledgements decide.
        air.ack_timeout = std::chrono::seconds(20);
        sim_a = std::make_unique<meshsim::Simulator>(air);
        sim_b = std::make_unique<meshsim::Simulator>(air);
        hub_board_a = &add_hub(*sim_a, kHubA);
        hub_board_b = &add_hub(*sim_b, kHubB);
        client_board_a = &add_client(*sim_a, kClientA);
        client_board_b = &add_client(*sim_b, kClientB);

        Json deployment = {{"VESK_MESH_CHANNEL_PSK", text::to_hex(psk_bytes())}};
        Json settings = {{"log_level", "INFO"}, {"mqtt_outgoing_publish_pace_seconds", 0.05}};
        for (auto* dir : {&home_a, &home_b}) {
            *dir = home.dir() / (dir == &home_a ? "hub-a" : "hub-b");
            std::filesystem::create_directories(*dir);
            std::ofstream(*dir / "deployment.json") << deployment.dump(2);
            std::ofstream(*dir / "config.json") << settings.dump(2);
        }
        hub_a = std::make_unique<HubProcess>(home_a, hub_board_a->port());
        hub_b = std::make_unique<HubProcess>(home_b, hub_board_b->port());
        for (auto* h : {hub_a.get(), hub_b.get()}) {
            ASSERT_TRUE(h->wait_line([](const std::string& l) { return l == "STARTED 1"; })) << h->log_text();
            ASSERT_TRUE(h->wait_line([](const std::string& l) { return l == "STATE 1"; })) << h->log_text();
        }
    }
    void TearDown() override {
        if (HasFailure()) {
            for (auto* h : {hub_a.get(), hub_b.get()})
                if (h != nullptr)
                    std::cerr << "---- hub output\n"
                              << ::testing::PrintToString(h->lines()) << "\n---- hub log\n"
                              << h->log_text();
        }
        hub_a.reset();
        hub_b.reset();
    }

    meshsim::Board& add_hub(meshsim::Simulator& sim, std::uint32_t num) {
        meshsim::BoardSpec spec;
        spec.node_num = num;
        spec.role = meshtastic::Config_DeviceConfig_Role_ROUTER;
        spec.mqtt_enabled = true;
        spec.mqtt_proxy_to_client = true;
        spec.mqtt_root = kRoot;
        spec.mqtt_address = broker.address();
        spec.announce_on_start = false;
        auto& b = sim.add_board(spec);
        b.set_channel(own_channel());
        return b;
    }
    meshsim::Board& add_client(meshsim::Simulator& sim, std::uint32_t num) {
        meshsim::BoardSpec spec;
        spec.node_num = num;
        spec.announce_on_start = false;
        auto& b = sim.add_board(spec);
        b.set_channel(own_channel());
        return b;
    }

    // The FRAME line of `hub` for this sender and frame, looked for after line `after`.
    bool got_frame(HubProcess& hub, std::uint32_t sender, const Bytes& frame, std::size_t after = 0,
                   std::chrono::milliseconds timeout = 60s) {
        const std::string want = "FRAME " + hex8(sender) + " 1 " + text::to_hex(frame);
        return hub.wait_line([&](const std::string& l) { return l == want; }, timeout, after).has_value();
    }

    Broker broker;
    TestHome home;
    std::filesystem::path home_a, home_b;
    std::unique_ptr<meshsim::Simulator> sim_a, sim_b;
    meshsim::Board* hub_board_a = nullptr;
    meshsim::Board* hub_board_b = nullptr;
    meshsim::Board* client_board_a = nullptr;
    meshsim::Board* client_board_b = nullptr;
    std::unique_ptr<HubProcess> hub_a, hub_b;
};

TEST_F(Cities, FramesCrossThroughTheBrokerAsMeshtasticEnvelopes) {
    Peer watcher(broker.port(), std::string(kRoot) + "/2/e/Meshtastic-VESK/#");

    // A broadcast frame of several fragments from A reaches B, marked as having come over MQTT.
    const Bytes f1 = frame_of(700, kHubA, 1);
    hub_a->send("BCAST " + text::to_hex(f1));
    ASSERT_TRUE(hub_a->wait_line([](const std::string& l) { return l.rfind("SENT ", 0) == 0; }));
    ASSERT_TRUE(got_frame(*hub_b, kHubA, f1));

    // What crossed the broker are Meshtastic envelopes: decoded here with the generated
    // messages and this test's own AES-CTR, the fragments put together give the frame.
    const std::string topic_a = std::string(kRoot) + "/2/e/Meshtastic-VESK/" + frame_forge::meshtastic_node_id(kHubA);
    std::vector<Peer::Message> envs;
    ASSERT_TRUE(wait_until([&] {
        envs = watcher.messages_on(topic_a);
        return envs.size() >= 2;
    }));
    std::map<int, Bytes> parts;
    int count = 0;
    for (const auto& m : envs) {
        meshtastic::ServiceEnvelope env;
        ASSERT_TRUE(env.ParseFromArray(m.payload.data(), static_cast<int>(m.payload.size())));
        EXPECT_EQ(env.channel_id(), "Meshtastic-VESK");
        EXPECT_EQ(env.gateway_id(), frame_forge::meshtastic_node_id(kHubA));
        const auto& pk = env.packet();
        EXPECT_EQ(pk.from(), kHubA);
        EXPECT_EQ(pk.to(), 0xFFFFFFFFu);
        EXPECT_EQ(pk.hop_limit(), 3u);
        ASSERT_EQ(pk.payload_variant_case(), meshtastic::MeshPacket::kEncrypted);
        const Bytes plain = reference_ctr(psk_bytes(), pk.id(), pk.from(), bytes_of(pk.encrypted()));
        meshtastic::Data d;
        ASSERT_TRUE(d.ParseFromArray(plain.data(), static_cast<int>(plain.size())));
        EXPECT_EQ(d.portnum(), meshtastic::PRIVATE_APP);
        const Bytes frag = bytes_of(d.payload());
        ASSERT_GE(frag.size(), 4u);
        parts[frag[2]] = Bytes(frag.begin() + 4, frag.end());
        count = frag[3];
    }
    ASSERT_EQ(static_cast<int>(parts.size()), count);
    Bytes joined;
    for (const auto& [i, p] : parts) joined.insert(joined.end(), p.begin(), p.end());
    EXPECT_EQ(joined, f1);

    // An addressed frame from B to A: the boards cannot reach each other, so only the
    // broker's acknowledgements of B's publishes can complete B's send rounds.
    const Bytes f2 = frame_of(400, kHubB, 2);
    const std::size_t b_mark = hub_b->line_count();
    hub_b->send("SEND " + std::to_string(kHubA) + " " + text::to_hex(f2));
    ASSERT_TRUE(got_frame(*hub_a, kHubB, f2));
    const auto sent = hub_b->wait_line([](const std::string& l) { return l.rfind("SENT ", 0) == 0; }, 120s, b_mark);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(*sent, "SENT 1");
}

TEST_F(Cities, MalformedEnvelopesAreDroppedAndTheLinkGoesOn) {
    Peer intruder(broker.port());
    const std::string topic = std::string(kRoot) + "/2/e/Meshtastic-VESK/!deadbeef";
    meshtastic::ServiceEnvelope clear;
    clear.mutable_packet()->set_from(0xDEADBEEFu);
    clear.mutable_packet()->mutable_decoded()->set_portnum(meshtastic::PRIVATE_APP);
    clear.mutable_packet()->mutable_decoded()->set_payload("\x00\x01\x00\x01garbage");
    meshtastic::ServiceEnvelope wrong_key;
    wrong_key.mutable_packet()->set_from(0xDEADBEEFu);
    wrong_key.mutable_packet()->set_id(5);
    wrong_key.mutable_packet()->set_encrypted(std::string(40, '\x33'));
    for (const Bytes& bad : {bytes_of("abc"), Bytes{0x0a, 0xff, 0xff, 0xff, 0x0f}, bytes_of(clear.SerializeAsString()),
                             bytes_of(wrong_key.SerializeAsString()), Bytes(70000, 0x0a), Bytes{}})
        intruder.publish(topic, bad);

    const Bytes f = frame_of(300, kHubA, 3);
    hub_a->send("BCAST " + text::to_hex(f));
    ASSERT_TRUE(got_frame(*hub_b, kHubA, f));
    for (const auto& l : hub_b->lines()) EXPECT_EQ(l.find("FRAME deadbeef"), std::string::npos) << l;
}

TEST_F(Cities, BrokerGoesAwayAndComesBack) {
    const Bytes f1 = frame_of(250, kHubA, 4);
    hub_a->send("BCAST " + text::to_hex(f1));
    ASSERT_TRUE(got_frame(*hub_b, kHubA, f1));

    const std::size_t a_mark = hub_a->line_count(), b_mark = hub_b->line_count();
    broker.stop();
    for (auto [h, mark] : {std::pair{hub_a.get(), a_mark}, std::pair{hub_b.get(), b_mark}})
        ASSERT_TRUE(h->wait_line([](const std::string& l) { return l == "STATE 0"; }, 60s, mark)) << h->log_text();

    const std::size_t a_mark2 = hub_a->line_count(), b_mark2 = hub_b->line_count();
    broker.start();
    for (auto [h, mark] : {std::pair{hub_a.get(), a_mark2}, std::pair{hub_b.get(), b_mark2}})
        ASSERT_TRUE(h->wait_line([](const std::string& l) { return l == "STATE 1"; }, 90s, mark)) << h->log_text();

    const Bytes f2 = frame_of(250, kHubB, 5);
    hub_b->send("BCAST " + text::to_hex(f2));
    ASSERT_TRUE(got_frame(*hub_a, kHubB, f2));
    const Bytes f3 = frame_of(250, kHubA, 6);
    hub_a->send("BCAST " + text::to_hex(f3));
    ASSERT_TRUE(got_frame(*hub_b, kHubA, f3));
}

TEST_F(Cities, BoardTrafficCrossesThroughTheProxy) {
    // A text on the default channel from city A's client board: heard by hub board A, which
    // uplinks it through its client proxy; hub B writes it to hub board B, which sends it on
    // city B's air to the client board there.
    bus::Bus bus_a, bus_b;
    TextSink sink_b(bus_b);
    meshlink::ClientOptions oa;
    oa.bus = &bus_a;
    oa.auto_reconnect = false;
    oa.config_timeout = std::chrono::seconds(60);
    meshlink::ClientOptions ob = oa;
    ob.bus = &bus_b;
    auto client_a = meshlink::BoardClient::open_tcp("127.0.0.1", client_board_a->port(), oa);
    auto client_b = meshlink::BoardClient::open_tcp("127.0.0.1", client_board_b->port(), ob);

    meshlink::SendDataOptions so;
    so.portNum = meshtastic::TEXT_MESSAGE_APP;
    so.destinationId = "^all";
    so.channelIndex = 0;
    client_a->sendData(bytes_of("hello from city A"), so);
    const bool arrived = wait_until([&] {
        for (const auto& t : sink_b.texts())
            if (t == "hello from city A") return true;
        return false;
    });
    EXPECT_GE(hub_board_a->stats().mqtt_uplinks, 1u);
    EXPECT_GE(hub_board_b->stats().mqtt_downlinks, 1u);
    client_a->close();
    client_b->close();
    ASSERT_TRUE(arrived);
}

}  // namespace
}  // namespace vesk::test
