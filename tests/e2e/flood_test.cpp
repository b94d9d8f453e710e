// Floods on the radio and on the broker against a hub that is the whole program, headless, on
// a simulated board (ROUTER role, MQTT module and client proxy on toward a real mosquitto on
// loopback). Two more boards of the same air are driven from here through the program's own
// radio carrier: a normal client that asks the hub for its area list again and again, and an
// attacker that floods the hub with requests. The broker flood comes from here too: valid
// own-channel envelopes from 300 invented senders, published on the broker.
//
// The client must get every answer within 2 s while either flood goes on and after it, and the
// invented senders may start at most one mail poll per interval. And with the hub's board
// uplinking what it hears, every request the client sends is answered once on the air. Each phase's figures (answer
// times, requests the hub dropped) are printed; VESK_FLOOD_PROGRAM runs another build of the
// program instead (figures side by side), VESK_FLOOD_FIGURES_ONLY=1 then leaves out the
// assertions of this build's rules.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include "air_carrier/air_carrier.h"
#include "broker_span/broker_span.h"
#include "frame_forge/deployment.h"
#include "frame_forge/frame_forge.h"
#include "frame_forge/node_id.h"
#include "meshtastic/mesh.pb.h"
#include "meshtastic/mqtt.pb.h"
#include "platform/meshlink/board_client.h"
#include "tests/e2e/city.h"
#include "tools/testkit/log_text.h"

namespace {

using namespace vesk::e2e;
namespace ff = vesk::frame_forge;
namespace ac = vesk::air_carrier;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr const char* MQTT_ROOT = "msh/EU_868";
constexpr double NO_ANSWER = 1e9;

std::string program_exe() {
    if (const char* other = std::getenv("VESK_FLOOD_PROGRAM"); other != nullptr && *other != '\0') return other;
    return TK_VESK_EXE;
}
bool figures_only() { return std::getenv("VESK_FLOOD_FIGURES_ONLY") != nullptr; }

std::uint32_t node_num(const std::string& id) {
    return static_cast<std::uint32_t>(std::stoul(id.substr(2), nullptr, 16));
}

Bytes hex_bytes(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The own channel on a board of the simulated air, as the program sets it up on its own board.
void join_own_channel(vesk::meshlink::BoardClient& board) {
    auto& local = board.localNode();
    local.requestSessionKey();
    if (!wait_until([&] { return local.adminSessionPassKey().has_value(); }, 20s))
        throw std::runtime_error("no admin session key from the board");
    auto slot = local.getDisabledChannel();
    if (!slot) throw std::runtime_error("no free channel slot");
    slot->set_role(meshtastic::Channel::SECONDARY);
    const Bytes psk = hex_bytes(CHANNEL_PSK);
    slot->mutable_settings()->set_name("Meshtastic-VESK");
    slot->mutable_settings()->set_psk(std::string(psk.begin(), psk.end()));
    slot->mutable_settings()->set_uplink_enabled(true);
    slot->mutable_settings()->set_downlink_enabled(true);
    const int index = slot->index();
    local.setChannel(*slot);
    local.writeChannel(index);
}

// A publisher on the broker (libmosquitto, QoS 0).
class Publisher {
public:
    explicit Publisher(const std::string& address) {
        mosquitto_lib_init();
        const auto colon = address.rfind(':');
        m_ = mosquitto_new(nullptr, true, nullptr);
        if (m_ == nullptr ||
            mosquitto_connect(m_, address.substr(0, colon).c_str(), std::stoi(address.substr(colon + 1)), 30) !=
                MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(m_) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("cannot connect to the broker");
    }
    ~Publisher() {
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, true);
        mosquitto_destroy(m_);
        mosquitto_lib_cleanup();
    }
    void publish(const std::string& topic, const Bytes& payload) {
        mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
    }

private:
    mosquitto* m_ = nullptr;
};

// Counts the envelopes on the broker, under `filter`, of packets sent by `from`.
class EnvelopeCounter {
public:
    EnvelopeCounter(const std::string& address, const std::string& filter, std::uint32_t from) : from_(from) {
        mosquitto_lib_init();
        const auto colon = address.rfind(':');
        m_ = mosquitto_new(nullptr, true, this);
        if (m_ == nullptr) throw std::runtime_error("mosquitto_new failed");
        mosquitto_message_callback_set(m_, [](mosquitto*, void* obj, const mosquitto_message* msg) {
            auto* self = static_cast<EnvelopeCounter*>(obj);
            meshtastic::ServiceEnvelope env;
            if (env.ParseFromArray(msg->payload, msg->payloadlen) && env.packet().from() == self->from_) ++self->count_;
        });
        mosquitto_subscribe_callback_set(
            m_, [](mosquitto*, void* obj, int, int, const int*) { static_cast<EnvelopeCounter*>(obj)->ready_ = true; });
        if (mosquitto_connect(m_, address.substr(0, colon).c_str(), std::stoi(address.substr(colon + 1)), 30) !=
                MOSQ_ERR_SUCCESS ||
            mosquitto_subscribe(m_, nullptr, filter.c_str(), 0) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(m_) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("cannot subscribe on the broker");
        if (!wait_until([&] { return ready_.load(); }, 20s)) throw std::runtime_error("no subscription");
    }
    ~EnvelopeCounter() {
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, true);
        mosquitto_destroy(m_);
        mosquitto_lib_cleanup();
    }
    long count() const { return count_.load(); }

private:
    mosquitto* m_ = nullptr;
    std::uint32_t from_;
    std::atomic<long> count_{0};
    std::atomic<bool> ready_{false};
};

// One fragment of the own channel as a board's uplink puts it on the broker.
Bytes envelope(std::uint32_t from, std::uint32_t packet_id, const Bytes& fragment) {
    meshtastic::Data data;
    data.set_portnum(meshtastic::PRIVATE_APP);
    data.set_payload(std::string(fragment.begin(), fragment.end()));
    const std::string plain = data.SerializeAsString();
    const Bytes sealed = vesk::broker_span::_encrypt_channel_data(Bytes(plain.begin(), plain.end()), packet_id, from,
                                                                  hex_bytes(CHANNEL_PSK));
    meshtastic::ServiceEnvelope env;
    auto* p = env.mutable_packet();
    p->set_from(from);
    p->set_to(0xFFFFFFFFu);
    p->set_id(packet_id);
    p->set_hop_limit(3);
    p->set_encrypted(std::string(sealed.begin(), sealed.end()));
    env.set_channel_id("Meshtastic-VESK");
    env.set_gateway_id(ff::meshtastic_node_id(from));
    const std::string out = env.SerializeAsString();
    return Bytes(out.begin(), out.end());
}

// The answer times of one phase, in seconds (NO_ANSWER: none within the wait).
struct Phase {
    std::string name;
    std::vector<double> answers;
    double worst() const { return answers.empty() ? NO_ANSWER : *std::max_element(answers.begin(), answers.end()); }
    int unanswered() const {
        return static_cast<int>(std::count_if(answers.begin(), answers.end(), [](double t) { return t >= NO_ANSWER; }));
    }
};

std::string english_piece(const std::string& key) { return vesk::testkit::english_piece(VESK_LANGUAGE_DIR, key); }

// The seconds of the day of every log line that holds `a` or `b`, and requests the hub says it
// dropped (lines written plus the counts of the summaries of lines held back).
std::vector<int> line_times(const std::string& log, const std::string& a, const std::string& b) {
    std::vector<int> out;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) {
        if (l.find(a) == std::string::npos && l.find(b) == std::string::npos) continue;
        int h = 0, m = 0, sec = 0;
        if (std::sscanf(l.c_str(), "%d:%d:%d", &h, &m, &sec) == 3) out.push_back(h * 3600 + m * 60 + sec);
    }
    return out;
}
long dropped_requests(const std::string& log) {
    const std::string line = english("log_hub_radio_queue_full");
    long n = 0;
    std::istringstream in(log);
    const std::regex held(R"(([0-9]+) more lines like this one)");
    for (std::string l; std::getline(in, l);) {
        if (l.find(line) == std::string::npos) continue;
        std::smatch m;
        n += std::regex_search(l, m, held) ? std::stol(m[1]) : 1;
    }
    return n;
}

class Floods : public ::testing::Test {
protected:
    void SetUp() override {
        if (mosquitto_exe().empty()) GTEST_SKIP() << "mosquitto is not installed (scripts/setup installs it)";
        broker = std::make_unique<Broker>(dir.path() / "broker");
        // Boards of a region without a duty cycle: these cases measure how the hub's queue
        // holds under a flood, not its hour of air (a board held to EU868's 10 % spends its
        // answers' budget within seconds of a flood; the hub's air tests hold it to that).
        city = std::make_unique<City>(dir.path() / "city", 3, 1, "0xa1f10001", broker->address(), "US");

        Json dep = deployment(std::string(64, '0'), 9, RELAY_TOKEN);
        dep["RELAY_HOST"] = "127.0.0.1:9";
        dep["VESK_MESH_CHANNEL_PSK"] = CHANNEL_PSK;
        dep["GITHUB_RAW_HOST"] = "127.0.0.1:9";
        dep["NETWORK_STATS_HOST"] = "127.0.0.1:9";
        ff::use_deployment(ff::Deployment::from_json(dep));
        // The hub's own polls come only from new peers here.
        hub = std::make_unique<Program>(dir.path() / "H", "H", city->board(0), dep, resolver.entry(), "600",
                                        program_exe());
        hub->start();
        ASSERT_TRUE(wait_until([&] { return hub->logged("msg_startup_polling") || !hub->alive(); }, 60s, 100ms) &&
                    hub->alive())
            << "the hub did not start";
        ASSERT_TRUE(wait_until([&] { return hub->logged("log_mqtt_connected"); }, 60s, 200ms));

        vesk::meshlink::ClientOptions o;
        o.config_timeout = 20s;
        o.auto_reconnect = false;
        for (std::size_t i : {1u, 2u}) {
            boards.push_back(
                vesk::meshlink::BoardClient::open_tcp("127.0.0.1", static_cast<std::uint16_t>(city->board(i).port), o));
            join_own_channel(*boards.back());
        }
        ac::CarrierOptions client_options;
        client_options.addressee = node_num(city->board(1).node_id);
        client = std::make_unique<ac::AirCarrier>(boards[0], client_options);
        client->subscribe([this](std::uint32_t sender, const Bytes& frame, bool, std::optional<std::uint16_t> tid) {
            try {
                if (sender != hub_num()) return;
                const int type = ff::FrameForge::unpack(frame).packet_type;
                std::lock_guard lock(m);
                if (tid) hub_frames.insert({type, *tid});
                if (type == ff::RESP_AREA_LIST) ++answers;
                cv.notify_all();
            } catch (const std::exception&) {}
        });
        attacker = std::make_unique<ac::AirCarrier>(boards[1]);
        // The hub answers the client before anything else happens.
        ASSERT_LT(ask(20s), 20.0) << "the hub never answered the client";
    }
    void TearDown() override {
        if (HasFailure() && hub) std::cerr << "---- hub log\n" << hub->log() << "\n";
        client.reset();
        attacker.reset();
        for (auto& b : boards) b->close();
        if (hub) hub->stop();
        hub.reset();
        city.reset();
        broker.reset();
        ff::reset_deployment();
    }

    std::uint32_t hub_num() const { return node_num(city->board(0).node_id); }

    // One poll of the client: the seconds until the hub's answer came, NO_ANSWER without one.
    double ask(std::chrono::milliseconds wait = 10s) {
        std::unique_lock lock(m);
        const int before = answers;
        lock.unlock();
        const auto t0 = Clock::now();
        client->send_frame(ff::FrameForge::pack(ff::REQ_AREA_LIST, client_num(), Json::object()), std::nullopt);
        lock.lock();
        if (!cv.wait_until(lock, t0 + wait, [&] { return answers > before; })) return NO_ANSWER;
        return std::chrono::duration<double>(Clock::now() - t0).count();
    }
    std::uint32_t client_num() const { return node_num(city->board(1).node_id); }

    // The client polls for `spell` while `flood` runs on a thread of its own, and for `after`
    // once it has stopped.
    std::pair<Phase, Phase> measure(const std::string& name, std::chrono::seconds spell, std::chrono::seconds after,
                                    const std::function<void(const std::atomic<bool>& stop)>& flood) {
        Phase during{name + " flood", {}}, later{"after the " + name + " flood", {}};
        std::atomic<bool> stop{false};
        std::thread flooder([&] { flood(stop); });
        const auto end = Clock::now() + spell;
        std::this_thread::sleep_for(2s);  // the flood builds up first
        while (Clock::now() < end) {
            during.answers.push_back(ask());
            std::this_thread::sleep_for(300ms);
        }
        stop = true;
        flooder.join();
        const auto end_after = Clock::now() + after;
        while (Clock::now() < end_after) {
            later.answers.push_back(ask());
            std::this_thread::sleep_for(300ms);
        }
        return {during, later};
    }

    static void print(const Phase& p, long dropped) {
        std::vector<double> a = p.answers;
        std::sort(a.begin(), a.end());
        const double median = a.empty() ? NO_ANSWER : a[a.size() / 2];
        std::printf("[figures] %-26s polls %3zu  unanswered %3d  median %7.3f s  worst %7.3f s  hub dropped %ld\n",
                    p.name.c_str(), a.size(), p.unanswered(), median >= NO_ANSWER ? -1.0 : median,
                    p.worst() >= NO_ANSWER ? -1.0 : p.worst(), dropped);
    }

    void expect_answered(const Phase& p) {
        if (figures_only()) return;
        ASSERT_FALSE(p.answers.empty()) << p.name;
        EXPECT_EQ(p.unanswered(), 0) << p.name;
        EXPECT_LE(p.worst(), 2.0) << p.name;
    }

    TempDir dir{"vesk-e2e-floods"};
    FakeResolver resolver;
    std::unique_ptr<Broker> broker;
    std::unique_ptr<City> city;
    std::unique_ptr<Program> hub;
    std::vector<std::shared_ptr<vesk::meshlink::BoardClient>> boards;
    std::unique_ptr<ac::AirCarrier> client, attacker;
    std::mutex m;
    std::condition_variable cv;
    int answers = 0;
    // (packet type, transport id) of every frame from the hub the client heard: one entry per
    // frame the hub sent, however often its fragments were sent again.
    std::set<std::pair<int, std::uint16_t>> hub_frames;

    std::size_t hub_frames_of(int type) {
        std::lock_guard lock(m);
        return static_cast<std::size_t>(
            std::count_if(hub_frames.begin(), hub_frames.end(), [type](const auto& f) { return f.first == type; }));
    }
};

TEST_F(Floods, TheAirsClientIsAnsweredDuringAndAfterARadioFloodAndABrokerFlood) {
    const std::uint32_t attacker_num = node_num(city->board(2).node_id);
    // One board of the air sends requests as fast as its carrier hands them to the board.
    auto [radio, after_radio] = measure("radio", 16s, 6s, [&](const std::atomic<bool>& stop) {
        int n = 0;
        while (!stop) {
            const Json ask = {{"area", TALK}, {"since_id", std::to_string(n++)}};
            attacker->send_frame(ff::FrameForge::pack(ff::SYNC_REQ, attacker_num, ask), std::nullopt);
        }
    });
    const long dropped_radio = dropped_requests(hub->log());

    // 300 invented senders on the broker, each with requests of one fragment, some 400 a second.
    const std::string new_peer = english_piece("log_new_peer_triggers_mail_poll");
    const std::string new_peers = english_piece("log_new_peers_trigger_mail_poll");
    const std::size_t new_peer_polls_before = line_times(hub->log(), new_peer, new_peers).size();
    Publisher publisher(broker->address());
    ff::FrameForge forge;
    auto [mqtt, after_mqtt] = measure("broker", 16s, 6s, [&](const std::atomic<bool>& stop) {
        std::uint32_t id = 1;
        while (!stop) {
            for (std::uint32_t s = 0; s < 300 && !stop; ++s) {
                const std::uint32_t from = 0xD0000000u + s;
                const Bytes frame =
                    ff::FrameForge::pack(ff::SYNC_REQ, from, Json{{"area", TALK}, {"since_id", std::to_string(id)}});
                for (const auto& frag : forge.fragment_payload(id, frame)) {
                    publisher.publish(std::string(MQTT_ROOT) + "/2/e/Meshtastic-VESK/" + ff::meshtastic_node_id(from),
                                      envelope(from, id, frag));
                }
                ++id;
                if (s % 4 == 0) std::this_thread::sleep_for(10ms);
            }
        }
    });
    EXPECT_TRUE(hub->alive());
    EXPECT_EQ(hub->stop(), 0);
    // Stopped, the hub has written the counts of the lines it held back: the radio phase's
    // "dropped" is what its end showed, the broker phase's the rest of the run.
    const std::string log = hub->log();
    const long dropped_all = dropped_requests(log);
    const std::vector<int> poll_times = line_times(log, new_peer, new_peers);
    const std::size_t new_peer_polls = poll_times.size() - new_peer_polls_before;

    print(radio, dropped_radio);
    print(after_radio, dropped_radio);
    print(mqtt, dropped_all - dropped_radio);
    print(after_mqtt, dropped_all - dropped_radio);
    std::printf("[figures] new-peer mail polls during the broker flood (300 new senders): %zu\n", new_peer_polls);

    expect_answered(radio);
    expect_answered(after_radio);
    expect_answered(mqtt);
    expect_answered(after_mqtt);
    if (!figures_only()) {
        // The broker flood lasts less than one interval: one poll at most, however many
        // senders appeared.
        EXPECT_LE(new_peer_polls, 1u);
        // And over the whole run no two new-peer polls closer than the interval (60 s; the
        // log's times are whole seconds).
        for (std::size_t i = 1; i < poll_times.size(); ++i)
            EXPECT_GE((poll_times[i] - poll_times[i - 1] + 86400) % 86400, 59) << "poll " << i;
        // The floods were real: the hub had to drop requests.
        EXPECT_GT(dropped_all, 0);
    }
}

// The hub's board uplinks every packet it hears (the program turns the uplink on for the own
// channel), so each request from the air comes back to the hub over the broker. Each request of
// the four kinds a client sends is answered once on the air: the client hears one answer frame
// per request, and the hub handles each once.
TEST_F(Floods, EachRequestIsAnsweredOnceWhateverRoadsBringIt) {
    const std::uint32_t hub_node = hub_num();
    constexpr int kEach = 3;
    struct Kind {
        int request;
        int answer;
        bool addressed;
        const char* handled;  // the hub's log line for each request it handles
    };
    const Kind kinds[] = {
        {ff::REQ_AREA_LIST, ff::RESP_AREA_LIST, false, "log_hub_recv_req_area_list"},
        {ff::SYNC_REQ, ff::SYNC_OFFER, false, "log_hub_recv_sync_req"},
        {ff::ECHO_MSG, ff::ACK, true, "log_hub_recv_echo_msg"},
        {ff::GET_DATA, ff::RESP_DATA, true, "log_hub_recv_get_data"},
    };
    const auto count_lines = [&](const std::string& key) {
        const std::string log = hub->log();
        const std::string text = english_piece(key);
        std::size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    // What the hub's board uplinks of the client's packets.
    EnvelopeCounter uplinked(broker->address(),
                             std::string(MQTT_ROOT) + "/2/e/Meshtastic-VESK/" + ff::meshtastic_node_id(hub_node),
                             client_num());
    for (const Kind& k : kinds) {
        const std::size_t handled_before = count_lines(k.handled);
        const std::size_t answers_before = hub_frames_of(k.answer);
        for (int i = 0; i < kEach; ++i) {
            Json payload = Json::object();
            const std::string msg_id = "once-" + std::to_string(i) + "@" + city->board(1).node_id;
            if (k.request == ff::SYNC_REQ) payload = {{"area", TALK}, {"since_id", std::to_string(i)}};
            if (k.request == ff::REQ_AREA_LIST) payload = {{"want", "areas"}, {"n", i}};
            if (k.request == ff::GET_DATA) payload = {{"area", TALK}, {"msg_ids", Json::array({msg_id})}};
            if (k.request == ff::ECHO_MSG)
                payload = {{"msg_id", msg_id},
                           {"area_name", TALK},
                           {"from_user", "Client"},
                           {"from_node", city->board(1).node_id},
                           {"to_user", "All"},
                           {"to_node", nullptr},
                           {"subject", "once"},
                           {"timestamp", "2026-01-01T00:00:0" + std::to_string(i) + "Z"},
                           {"body", "heard twice, answered once"}};
            const std::size_t expected = answers_before + static_cast<std::size_t>(i) + 1;
            client->send_frame(ff::FrameForge::pack(k.request, client_num(), payload),
                               k.addressed ? std::optional<std::uint32_t>(hub_node) : std::nullopt);
            EXPECT_TRUE(wait_until([&] { return hub_frames_of(k.answer) >= expected; }, 20s, 50ms))
                << ff::packet_type_name(k.request) << " " << i << " never answered";
            // A copy from the broker is handled within moments: its answer would follow soon.
            std::this_thread::sleep_for(3s);
        }
        const std::size_t answers = hub_frames_of(k.answer) - answers_before;
        const std::size_t handled = count_lines(k.handled) - handled_before;
        std::printf("[figures] %-14s requests %d  answer frames on the air %zu  handled by the hub %zu\n",
                    ff::packet_type_name(k.request).c_str(), kEach, answers, handled);
        if (!figures_only()) {
            EXPECT_EQ(answers, static_cast<std::size_t>(kEach)) << ff::packet_type_name(k.request);
            EXPECT_EQ(handled, static_cast<std::size_t>(kEach)) << ff::packet_type_name(k.request);
        }
    }
    // The copies were there: the hub's board uplinked every request (at least one fragment each).
    std::printf("[figures] client packets the hub's board uplinked: %ld\n", uplinked.count());
    EXPECT_GE(uplinked.count(), 4 * kEach);
    EXPECT_TRUE(hub->alive());
}

}  // namespace
