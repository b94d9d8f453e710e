// Junk on every road into a hub, and what it costs the hub's console, log and memory.
//
// The whole program runs headless as a hub on a simulated board in the ROUTER role (the board's
// MQTT module and client proxy on, toward a real mosquitto on loopback), registered with a
// scripted relay on loopback. A second simulated board is the attacker's, a client of this
// process. In turn:
//
// - the radio bomb: one frame of some 15 KB on the own channel whose payload would inflate to
//   16 MiB of a list of millions of values; the program's peak memory before and after;
// - 5,000 one-fragment frames on the own channel that do not decode (an unknown packet type);
// - 5,000 envelopes on the broker with valid channel encryption but junk frames, from 300
//   senders;
// - 5,000 junk records through relay pairings (fragments of frames that never complete, and
//   frames that do not decode). A pairing the hub does not answer backs its relay registration
//   off (a second, doubled with each further one), so a stranger gets only a few pairings a
//   minute: the records go in a few pairings of a thousand each.
//
// After each road the program's console (standard output and error) and its log (at the
// default level) have each grown by less than 64 KiB, and the program still runs. The figures
// are printed, so that a run against another build of the program (VESK_BIN_DIR) gives them
// side by side.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame_forge/frame_forge.h"
#include "frame_forge/node_id.h"
#include "meshtastic/mesh.pb.h"
#include "meshtastic/mqtt.pb.h"
#include "store/crypto_utils.h"
#include "store/models.h"
#include "tests/support/pairing_relay.h"
#include "tools/meshsim/channel_crypto.h"
#include "tools/meshsim/sim.h"
#include "tools/testkit/peers.h"
#include "tools/testkit/ports.h"
#include "tools/testkit/process.h"
#include "tools/testkit/program_process.h"
#include "tools/testkit/scratch.h"

namespace {

namespace fs = std::filesystem;
namespace ff = vesk::frame_forge;
namespace testkit = vesk::testkit;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::uint32_t HUB = 0xa9ea0031;
constexpr std::uint32_t ATTACKER = 0xbad00031;
constexpr const char* CHANNEL = "Meshtastic-VESK";
constexpr const char* CHANNEL_PSK = "5b2d4f6a8c0e1b3d5f7a9c2e4b6d8f0a1c3e5b7d9f2a4c6e8b0d6b1d3f5a7c9e";
constexpr const char* RELAY_TOKEN = "JunkRoads000000031";
constexpr std::size_t JUNK = 5000;
constexpr std::uintmax_t GROWTH_BOUND = 64 * 1024;

std::string mosquitto_exe() { return vesk::testkit::find_program("mosquitto"); }

std::string psk_bytes() {
    std::string out;
    for (std::size_t i = 0; i + 1 < std::string(CHANNEL_PSK).size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(CHANNEL_PSK).substr(i, 2), nullptr, 16)));
    return out;
}

// Every wait of the test ends by this time, so that a fault is reported with the program's log
// before the test's own time-out stops it unheard. Set as the test begins.
std::chrono::steady_clock::time_point test_end = std::chrono::steady_clock::time_point::max();

template <class F>
bool eventually(F done, std::chrono::milliseconds limit, std::chrono::milliseconds step = 50ms) {
    const auto end = std::min(std::chrono::steady_clock::now() + limit, test_end);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(step);
    }
    return done();
}

int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Reads and writes on `fd` give up after `seconds`, or as the test's time runs out.
void bound_io(int fd, long seconds) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(test_end - std::chrono::steady_clock::now());
    const timeval limit{.tv_sec = std::max(1L, std::min<long>(seconds, left.count())), .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool send_all(int fd, const std::string& data) {
    for (std::size_t off = 0; off < data.size();) {
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

std::uintmax_t size_of(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// "VmHWM" (the peak resident set) or "VmRSS" of a process, in KiB.
long proc_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// A frame of the wire format whose packet type no sender uses.
ff::Bytes undecodable_frame(std::uint32_t sender, std::uint32_t n) {
    ff::Bytes frame = ff::FrameForge::pack(ff::SYNC_REQ, sender, Json{{"area", "EN.JUNK" + std::to_string(n)}});
    frame[2] = 99;
    return frame;
}

// The radio bomb: a compressed payload of some 15 KB that inflates to a list of millions of
// zeros, just under the largest inflated size any frame may have.
ff::Bytes bomb_frame(std::uint32_t sender) {
    ff::Bytes frame = ff::FrameForge::pack(ff::SYNC_REQ, sender, Json{{"area", "EN.TALK"}});
    frame.resize(ff::HEADER_SIZE);
    frame[3] |= 1;  // compressed
    std::string text = "[0";
    while (text.size() < ff::MAX_INFLATED_PAYLOAD - 16) text += ",0";
    text += "]";
    const std::string dict(ff::FrameForge::_ZDICT);
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY);
    deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size()));
    std::vector<std::uint8_t> out(deflateBound(&zs, text.size()));
    zs.next_in = reinterpret_cast<Bytef*>(text.data());
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(out.size() - zs.avail_out);
    deflateEnd(&zs);
    frame.insert(frame.end(), out.begin(), out.end());
    return frame;
}

// The least a client of MQTT 3.1.1 needs to publish at QoS 0.
class Publisher {
public:
    explicit Publisher(int port, const std::string& id = "junk-publisher") : fd_(connect_loopback(port)) {
        if (fd_ >= 0) bound_io(fd_, 10);
        std::string body;
        body += std::string("\x00\x04MQTT\x04\x02\x00\x3c", 10);
        body += static_cast<char>(id.size() >> 8);
        body += static_cast<char>(id.size() & 0xFF);
        body += id;
        std::string packet(1, '\x10');
        length(packet, body.size());
        ok_ = fd_ >= 0 && send_all(fd_, packet + body);
        char ack[4] = {};
        ok_ = ok_ && ::recv(fd_, ack, sizeof ack, MSG_WAITALL) == 4 && ack[0] == 0x20 && ack[3] == 0;
    }
    ~Publisher() {
        if (fd_ >= 0) {
            send_all(fd_, std::string("\xe0\x00", 2));
            ::close(fd_);
        }
    }
    bool ok() const { return ok_; }
    bool publish(const std::string& topic, const std::string& payload) {
        std::string body;
        body += static_cast<char>(topic.size() >> 8);
        body += static_cast<char>(topic.size() & 0xFF);
        body += topic;
        body += payload;
        std::string packet(1, '\x30');
        length(packet, body.size());
        return send_all(fd_, packet + body);
    }

    // Subscribes to `filter` at QoS 0; true when the broker granted it.
    bool subscribe(const std::string& filter) {
        std::string body("\x00\x01", 2);
        body += static_cast<char>(filter.size() >> 8);
        body += static_cast<char>(filter.size() & 0xFF);
        body += filter;
        body += '\0';
        std::string packet(1, '\x82');
        length(packet, body.size());
        if (!send_all(fd_, packet + body)) return false;
        std::string topic;
        const int type = read_packet(topic);
        return type == 0x90;
    }
    // The topics of the messages the broker delivers, until it is quiet for the socket's
    // time-out or `until` passes.
    std::vector<std::string> topics_until(std::chrono::steady_clock::time_point until) {
        std::vector<std::string> out;
        while (std::chrono::steady_clock::now() < until) {
            std::string topic;
            const int type = read_packet(topic);
            if (type < 0) break;
            if (type == 0x30) out.push_back(topic);
        }
        return out;
    }

private:
    // One packet from the broker: its type (the high four bits of its first byte), with the
    // topic of a PUBLISH; -1 at the end of the stream or a time-out.
    int read_packet(std::string& topic) {
        unsigned char head = 0;
        if (::recv(fd_, &head, 1, MSG_WAITALL) != 1) return -1;
        std::size_t n = 0;
        for (int shift = 0; shift < 28; shift += 7) {
            unsigned char b = 0;
            if (::recv(fd_, &b, 1, MSG_WAITALL) != 1) return -1;
            n |= static_cast<std::size_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) break;
        }
        std::string body(n, '\0');
        if (n > 0 && ::recv(fd_, body.data(), n, MSG_WAITALL) != static_cast<ssize_t>(n)) return -1;
        const int type = head & 0xF0;
        if (type == 0x30 && body.size() >= 2) {
            const std::size_t len = (static_cast<std::uint8_t>(body[0]) << 8) | static_cast<std::uint8_t>(body[1]);
            topic = body.substr(2, len);
        }
        return type;
    }
    static void length(std::string& out, std::size_t n) {
        do {
            auto b = static_cast<std::uint8_t>(n % 128);
            n /= 128;
            if (n > 0) b |= 0x80;
            out.push_back(static_cast<char>(b));
        } while (n > 0);
    }
    int fd_ = -1;
    bool ok_ = false;
};

// mosquitto on a free loopback port, nothing kept on disk outside `dir`.
class Broker {
public:
    explicit Broker(const fs::path& dir) : port_(testkit::free_tcp_port()) {
        fs::create_directories(dir);
        const fs::path conf = dir / "mosquitto.conf";
        log_ = dir / "mosquitto.log";
        std::ofstream(conf) << "listener " << port_ << " 127.0.0.1\n"
                            << "persistence false\n"
                            << "allow_anonymous true\n"
                            << "log_dest file " << log_.string() << "\n"
                            << (::geteuid() == 0 ? "user root\n" : "");
        child_ = testkit::ChildProcess({mosquitto_exe(), "-c", conf.string()}, dir / "mosquitto.out");
    }
    int port() const { return port_; }
    bool up() {
        const int fd = connect_loopback(port_);
        if (fd >= 0) ::close(fd);
        return fd >= 0 && child_.alive();
    }
    std::string log() const { return testkit::slurp(log_); }

private:
    int port_;
    fs::path log_;
    testkit::ChildProcess child_;
};

// A loopback listener stands for a reachable DNS resolver: the hub's internet probe connects
// to it, so that the hub counts as online and links to the broker.
using FakeResolver = testkit::LoopbackListener;

// The attacker's board, fed ToRadio messages directly.
class Attacker {
public:
    explicit Attacker(vesk::meshsim::Board& board) : board_(board) {
        meshtastic::Channel ch;
        ch.set_index(1);
        ch.set_role(meshtastic::Channel::SECONDARY);
        ch.mutable_settings()->set_name(CHANNEL);
        ch.mutable_settings()->set_psk(psk_bytes());
        board_.set_channel(ch);
        to_board_ = board_.attach_message_client([](const vesk::meshsim::Bytes&) {});
    }
    // One packet on the own channel, broadcast; waits while the board's queue is long. False when
    // the queue did not move for ten seconds: nothing was sent.
    bool send(const ff::Bytes& fragment) {
        meshtastic::ToRadio tr;
        auto* p = tr.mutable_packet();
        p->set_to(0xFFFFFFFFu);
        p->set_id(++packet_id_);
        p->set_channel(1);
        p->set_hop_limit(0);
        p->mutable_decoded()->set_portnum(static_cast<meshtastic::PortNum>(256));
        p->mutable_decoded()->set_payload(std::string(fragment.begin(), fragment.end()));
        const std::string raw = tr.SerializeAsString();
        const auto sent = ++sent_;
        if (!eventually([&] { return sent - board_.stats().transmissions < 8; }, 10s, 1ms)) return false;
        to_board_(vesk::meshsim::Bytes(raw.begin(), raw.end()));
        return true;
    }
    std::uint64_t sent() const { return sent_; }

private:
    vesk::meshsim::Board& board_;
    std::function<void(const vesk::meshsim::Bytes&)> to_board_;
    std::uint32_t packet_id_ = 0x31000000;
    std::uint64_t sent_ = 0;
};

struct Growth {
    std::uintmax_t console = 0;
    std::uintmax_t log = 0;
};

class HostileRoads : public ::testing::Test {
protected:
    void SetUp() override {
        // Well inside the test's time-out of 240 s; a run takes some 20 s.
        test_end = std::chrono::steady_clock::now() + 200s;
        if (mosquitto_exe().empty()) GTEST_SKIP() << "mosquitto is not installed (scripts/setup installs it)";
        ASSERT_TRUE(fs::exists(testkit::program_exe())) << testkit::program_exe();
        broker_ = std::make_unique<Broker>(dir_.path() / "broker");
        ASSERT_TRUE(eventually([&] { return broker_->up(); }, 30s)) << broker_->log();
        // The relay's fixed port, on loopback: the test runs in a network namespace of its own.
        relay_ = std::make_unique<vesk::courier_line::testing::PairingRelay>(RELAY_TOKEN, "127.0.0.1", ff::RELAY_PORT);
        vesk::meshsim::AirOptions air;
        air.ack_timeout = 40ms;
        air.max_retransmissions = 0;
        sim_ = std::make_unique<vesk::meshsim::Simulator>(air);
        vesk::meshsim::BoardSpec hub;
        hub.node_num = HUB;
        hub.role = meshtastic::Config_DeviceConfig_Role_ROUTER;
        hub.announce_on_start = false;
        hub.mqtt_enabled = true;
        hub.mqtt_proxy_to_client = true;
        hub.mqtt_address = "127.0.0.1:" + std::to_string(broker_->port());
        hub.tx_queue_len = 64;
        hub_board_ = &sim_->add_board(hub);
        vesk::meshsim::BoardSpec attacker;
        attacker.node_num = ATTACKER;
        attacker.announce_on_start = false;
        attacker.serve_tcp = false;
        attacker.tx_queue_len = 64;
        attacker_ = std::make_unique<Attacker>(sim_->add_board(attacker));

        const Json deployment{
            {"RELAY_HOST", "127.0.0.1"}, {"RELAY_TOKEN", RELAY_TOKEN}, {"VESK_MESH_CHANNEL_PSK", CHANNEL_PSK}};
        // The default log level: what a hub writes as it is installed.
        const Json settings{{"log_level", "WARNING"},
                            {"internet_sync_enabled", true},
                            {"internet_direct_dht_enabled", false},
                            {"internet_direct_relay_enabled", false},
                            {"near_scout_enabled", false},
                            {"gateway_lease_enabled", false},
                            {"internet_probe_resolvers", Json::array({resolver_.entry()})},
                            {"dht_bootstrap_nodes", Json::array({Json::array({"127.0.0.1", 9})})},
                            {"stun_servers", Json::array({Json::array({"127.0.0.1", 9})})}};
        program_ = std::make_unique<testkit::ProgramNode>(
            "hub", hub_board_->port(), testkit::ProgramSpec{.deployment = deployment, .settings = settings});
        program_->prepare_store();
        program_->start();

        // Up: the own channel on its board, its broker link and relay registration made, its
        // request port open.
        const std::string psk = psk_bytes();
        ASSERT_TRUE(eventually(
            [&] {
                for (const auto& c : hub_board_->channels())
                    if (c.has_settings() && c.settings().psk() == psk) return true;
                return false;
            },
            120s))
            << "the own channel was never written" << program_->log();
        ASSERT_TRUE(eventually([&] { return broker_->log().find("New client connected") != std::string::npos; }, 60s))
            << broker_->log() << program_->log();
        ASSERT_TRUE(eventually(
            [&] {
                for (const std::string& id : {ff::canonical_node_id(HUB), hub_board_->node_id()})
                    if (relay_->hub_registered(id)) hub_id_ = id;
                return !hub_id_.empty();
            },
            60s))
            << program_->log();
        ASSERT_TRUE(eventually(
            [&] {
                const int fd = connect_loopback(ff::AREAFIX_TCP_PORT);
                if (fd >= 0) ::close(fd);
                return fd >= 0;
            },
            60s));
        // Settled: nothing more is written for a moment.
        settle();
    }
    void TearDown() override {
        if (program_) {
            if (HasFailure()) std::cerr << "---- program log\n" << program_->log() << "\n";
            program_->stop();
        }
        program_.reset();
        attacker_.reset();
        sim_.reset();
        relay_.reset();
        broker_.reset();
    }

    // Waits until the console and the log have not grown for two seconds (at most 60 s).
    void settle() {
        std::uintmax_t console = 0, log = 0;
        int quiet = 0;
        eventually(
            [&] {
                const auto c = size_of(program_->console());
                const auto l = size_of(program_->home() / "tk-vesk.log");
                quiet = c == console && l == log ? quiet + 1 : 0;
                console = c;
                log = l;
                return quiet >= 8;
            },
            60s, 250ms);
    }
    Growth measure(const std::function<void()>& attack, const char* road) {
        const auto console0 = size_of(program_->console());
        const auto log0 = size_of(program_->home() / "tk-vesk.log");
        attack();
        settle();
        Growth g{size_of(program_->console()) - console0, size_of(program_->home() / "tk-vesk.log") - log0};
        std::printf("[figures] %s: console +%ju bytes, log +%ju bytes\n", road, g.console, g.log);
        return g;
    }

    testkit::ScratchDir dir_{"vesk-e2e-hostile"};
    FakeResolver resolver_;
    std::unique_ptr<Broker> broker_;
    std::unique_ptr<vesk::courier_line::testing::PairingRelay> relay_;
    std::unique_ptr<vesk::meshsim::Simulator> sim_;
    vesk::meshsim::Board* hub_board_ = nullptr;
    std::unique_ptr<Attacker> attacker_;
    std::unique_ptr<testkit::ProgramNode> program_;
    std::string hub_id_;
};

TEST_F(HostileRoads, JunkOnEveryRoadLeavesTheConsoleAndTheLogSmallAndABombLeavesMemoryBounded) {
    // ---- the radio bomb ----
    {
        const ff::Bytes bomb = bomb_frame(ATTACKER);
        const auto fragments = ff::FrameForge(ff::DEFAULT_MTU).fragment_payload(0x0b0b, bomb);
        const long peak0 = proc_kib(program_->pid(), "VmHWM");
        const auto heard0 = hub_board_->stats().packets_to_client;
        for (const auto& f : fragments) ASSERT_TRUE(attacker_->send(f)) << "the attacker's board stalled";
        ASSERT_TRUE(
            eventually([&] { return hub_board_->stats().packets_to_client >= heard0 + fragments.size(); }, 30s));
        settle();
        const long peak1 = proc_kib(program_->pid(), "VmHWM");
        std::printf(
            "[figures] radio bomb: frame %zu bytes in %zu fragments; peak RSS %ld KiB before, %ld KiB after "
            "(+%ld KiB)\n",
            bomb.size(), fragments.size(), peak0, peak1, peak1 - peak0);
        EXPECT_LT(bomb.size(), 20000u);
        EXPECT_LT(peak1 - peak0, 32 * 1024) << "the bomb raised the peak by " << (peak1 - peak0) << " KiB";
    }

    // ---- 5,000 undecodable frames on the own channel ----
    {
        const auto heard0 = hub_board_->stats().packets_to_client;
        const Growth g = measure(
            [&] {
                ff::FrameForge forge(ff::DEFAULT_MTU);
                for (std::uint32_t i = 0; i < JUNK; ++i) {
                    const auto fragments = forge.fragment_payload(1 + i, undecodable_frame(ATTACKER, i));
                    ASSERT_EQ(fragments.size(), 1u);
                    ASSERT_TRUE(attacker_->send(fragments[0])) << "the attacker's board stalled at frame " << i;
                }
                ASSERT_TRUE(eventually([&] { return hub_board_->stats().packets_to_client >= heard0 + JUNK; }, 60s))
                    << hub_board_->stats().packets_to_client - heard0;
            },
            "radio, 5000 undecodable frames");
        EXPECT_LT(g.console, GROWTH_BOUND);
        EXPECT_LT(g.log, GROWTH_BOUND);
    }

    // ---- 5,000 envelopes of valid encryption and junk frames on the broker, 300 senders ----
    {
        const Growth g = measure(
            [&] {
                Publisher pub(broker_->port());
                ASSERT_TRUE(pub.ok());
                const std::string psk = psk_bytes();
                ff::FrameForge forge(ff::DEFAULT_MTU);
                for (std::uint32_t i = 0; i < JUNK; ++i) {
                    const std::uint32_t sender = 0x5e000000u + i % 300;
                    const auto fragment = forge.fragment_payload(1 + i, undecodable_frame(sender, i))[0];
                    meshtastic::Data data;
                    data.set_portnum(static_cast<meshtastic::PortNum>(256));
                    data.set_payload(std::string(fragment.begin(), fragment.end()));
                    meshtastic::ServiceEnvelope env;
                    auto* p = env.mutable_packet();
                    p->set_from(sender);
                    p->set_to(0xFFFFFFFFu);
                    p->set_id(0x7000000u + i);
                    p->set_encrypted(vesk::meshsim::channel_crypt(psk, p->id(), sender, data.SerializeAsString()));
                    env.set_channel_id(CHANNEL);
                    env.set_gateway_id("!5e000000");
                    ASSERT_TRUE(
                        pub.publish(std::string("msh/EU_868/2/e/") + CHANNEL + "/!5e000000", env.SerializeAsString()));
                }
            },
            "broker, 5000 envelopes with junk frames");
        EXPECT_LT(g.console, GROWTH_BOUND);
        EXPECT_LT(g.log, GROWTH_BOUND);
    }

    // ---- 5,000 junk records through 5 relay pairings ----
    {
        constexpr int PAIRINGS = 5;
        constexpr std::uint32_t PER_PAIRING = JUNK / PAIRINGS;
        const Growth g = measure(
            [&] {
                ff::FrameForge forge(ff::DEFAULT_MTU);
                std::uint32_t n = 0;
                for (int pairing = 0; pairing < PAIRINGS; ++pairing) {
                    const int fd = connect_loopback(ff::RELAY_PORT);
                    ASSERT_GE(fd, 0);
                    // The relay waits up to 30 s for the hub's next registration, which comes
                    // after the hub's back-off (at most 20 s): the answer comes within 40 s.
                    bound_io(fd, 40);
                    ASSERT_TRUE(send_all(fd, std::string("CONNECT ") + RELAY_TOKEN + " " + hub_id_ + "\n"));
                    std::string reply;
                    char c = 0;
                    while (reply.size() < 64 && ::recv(fd, &c, 1, 0) == 1 && c != '\n') reply += c;
                    if (reply != "OK") ::close(fd);
                    ASSERT_EQ(reply, "OK") << "pairing " << pairing;
                    std::string records;
                    for (std::uint32_t i = 0; i + 1 < PER_PAIRING; ++i, ++n) {
                        // The first fragment of a frame of two: it never completes.
                        ff::Bytes big = undecodable_frame(ATTACKER, n);
                        big.resize(300, 0x20);
                        ff::Bytes out;
                        forge.append_stream_records(out, 1 + n, big);
                        const std::size_t first = ff::LENGTH_PREFIX_SIZE + ((out[0] << 8) | out[1]);
                        records.append(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(first));
                    }
                    // Last, a frame that does not decode: the hub ends the connection on it.
                    ff::Bytes last;
                    forge.append_stream_records(last, 1 + n, undecodable_frame(ATTACKER, n));
                    ++n;
                    records.append(last.begin(), last.end());
                    bound_io(fd, 10);
                    const bool sent = send_all(fd, records);
                    // Nothing more to say: the pairing ends once the hub has read it all.
                    ::shutdown(fd, SHUT_WR);
                    char sink[256];
                    while (::recv(fd, sink, sizeof sink, 0) > 0) {}
                    ::close(fd);
                    ASSERT_TRUE(sent) << "pairing " << pairing << ": the records did not all go through";
                }
                EXPECT_EQ(n, JUNK);
            },
            "relay, 5000 junk records in 5 pairings");
        EXPECT_LT(g.console, GROWTH_BOUND);
        EXPECT_LT(g.log, GROWTH_BOUND);
    }

    // The hub took every road's junk and still runs; it ends as asked.
    EXPECT_EQ(program_->stop(), 0);
}

}  // namespace

// ---- an honest push over the air while invented broker senders start frames ----

namespace {

constexpr std::uint32_t HONEST = 0xa0e50031;
constexpr std::size_t SPOOFED_SENDERS = 3000;
constexpr int ENVELOPES_PER_SECOND = 1500;
// The honest client's pause between two fragments: the broker brings hundreds of new senders
// in that time, more than a carrier keeps codecs for.
constexpr auto FRAGMENT_GAP = 400ms;

// Printable text from a seed that compresses little, so that a frame needs many fragments.
std::string noisy_text(std::size_t n, std::uint32_t seed) {
    std::string s;
    while (s.size() < n) {
        seed = seed * 1103515245u + 12345u;
        s.push_back(static_cast<char>('!' + (seed >> 16) % 90));
    }
    return s;
}

// One fragment on the own channel's broker topic, as the gateway `gateway` uplinks it from
// radio sender `sender`.
bool publish_fragment(Publisher& pub, std::uint32_t sender, std::uint32_t gateway, std::uint32_t packet_id,
                      const ff::Bytes& fragment) {
    meshtastic::Data data;
    data.set_portnum(static_cast<meshtastic::PortNum>(256));
    data.set_payload(std::string(fragment.begin(), fragment.end()));
    meshtastic::ServiceEnvelope env;
    auto* p = env.mutable_packet();
    p->set_from(sender);
    p->set_to(0xFFFFFFFFu);
    p->set_id(packet_id);
    p->set_encrypted(vesk::meshsim::channel_crypt(psk_bytes(), p->id(), sender, data.SerializeAsString()));
    env.set_channel_id(CHANNEL);
    env.set_gateway_id(ff::meshtastic_node_id(gateway));
    return pub.publish(std::string("msh/EU_868/2/e/") + CHANNEL + "/" + ff::meshtastic_node_id(gateway),
                       env.SerializeAsString());
}

// A client of the air on a board of its own: sends fragments to the hub one by one and
// collects the frames the hub sends it.
class HonestClient {
public:
    explicit HonestClient(vesk::meshsim::Board& board) : board_(board) {
        meshtastic::Channel ch;
        ch.set_index(1);
        ch.set_role(meshtastic::Channel::SECONDARY);
        ch.mutable_settings()->set_name(CHANNEL);
        ch.mutable_settings()->set_psk(psk_bytes());
        board_.set_channel(ch);
        // The board's session may still deliver after this object is gone: what it fills is
        // held by the callback.
        to_board_ =
            board_.attach_message_client([heard = heard_](const vesk::meshsim::Bytes& raw) { heard->take(raw); });
    }
    void send(const ff::Bytes& fragment) {
        meshtastic::ToRadio tr;
        auto* p = tr.mutable_packet();
        p->set_to(HUB);
        p->set_id(++packet_id_);
        p->set_channel(1);
        p->set_hop_limit(0);
        p->mutable_decoded()->set_portnum(static_cast<meshtastic::PortNum>(256));
        p->mutable_decoded()->set_payload(std::string(fragment.begin(), fragment.end()));
        const std::string raw = tr.SerializeAsString();
        to_board_(vesk::meshsim::Bytes(raw.begin(), raw.end()));
    }
    // The payloads of the acknowledgements the hub sent this client so far.
    std::vector<Json> acks() {
        std::lock_guard lock(heard_->mu);
        return heard_->acks;
    }
    // The frames of `type` the hub sent this client so far.
    std::size_t heard(int type) {
        std::lock_guard lock(heard_->mu);
        return static_cast<std::size_t>(std::count(heard_->types.begin(), heard_->types.end(), type));
    }

private:
    struct Heard {
        std::mutex mu;
        ff::FrameForge forge{ff::DEFAULT_MTU};
        std::vector<Json> acks;
        std::vector<int> types;
        void take(const vesk::meshsim::Bytes& raw) {
            meshtastic::FromRadio fr;
            if (!fr.ParseFromArray(raw.data(), static_cast<int>(raw.size())) || !fr.has_packet()) return;
            const auto& p = fr.packet();
            if (p.from() != HUB || !p.has_decoded() || p.decoded().portnum() != 256) return;
            const std::string& payload = p.decoded().payload();
            std::lock_guard lock(mu);
            const auto frame = forge.assemble_fragment(
                ff::ByteView(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
            if (!frame) return;
            try {
                auto unpacked = ff::FrameForge::unpack(*frame);
                types.push_back(unpacked.packet_type);
                if (unpacked.packet_type == ff::ACK) acks.push_back(std::move(unpacked.payload));
            } catch (const std::exception&) {}
        }
    };

    vesk::meshsim::Board& board_;
    std::shared_ptr<Heard> heard_ = std::make_shared<Heard>();
    std::function<void(const vesk::meshsim::Bytes&)> to_board_;
    std::uint32_t packet_id_ = 0x0e500000;
};

}  // namespace

// The honest client pushes an ECHO_MSG of 12 fragments over the air, a fragment every 400 ms,
// while some 1,500 envelopes a second on the broker, under 3,000 invented sender numbers, each
// carry the first fragment of a frame that never completes. The broker's senders are
// reassembled apart from the air's: the push is stored and acknowledged.
TEST_F(HostileRoads, AnAirPushIsStoredAndAcknowledgedWhileInventedBrokerSendersStartFrames) {
    vesk::meshsim::BoardSpec spec;
    spec.node_num = HONEST;
    spec.announce_on_start = false;
    spec.serve_tcp = false;
    spec.tx_queue_len = 64;
    HonestClient client(sim_->add_board(spec));

    vesk::models::Message msg;
    msg.msg_id = "0e500031";
    msg.area_name = "EN.TALK";
    msg.from_user = "Honest";
    msg.from_node = ff::canonical_node_id(HONEST);
    msg.to_user = "All";
    msg.to_node = "*";
    msg.subject = "Pushed while the broker floods";
    msg.timestamp = "2026-12-17 15:00";
    std::vector<ff::Bytes> fragments;
    for (std::size_t n = 2000; fragments.size() < 12; n += 8) {
        msg.body = noisy_text(n, 41);
        Json push = msg.to_dict();
        push["area"] = msg.area_name;
        fragments = ff::FrameForge(ff::DEFAULT_MTU)
                        .fragment_payload(0x0e51, ff::FrameForge::pack(ff::ECHO_MSG, HONEST, push, HUB));
    }
    ASSERT_EQ(fragments.size(), 12u);

    // The flood: one envelope for each invented sender in turn, the first fragment of a frame of
    // two, paced to ENVELOPES_PER_SECOND.
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> envelopes{0};
    std::thread flooder([&] {
        Publisher pub(broker_->port());
        if (!pub.ok()) return;
        const std::string psk = psk_bytes();
        ff::FrameForge forge(ff::DEFAULT_MTU);
        ff::Bytes starter = undecodable_frame(0x5f000000u, 0);
        starter.resize(300, 0x20);
        const auto start = std::chrono::steady_clock::now();
        for (std::uint32_t i = 0; !stop; ++i) {
            const std::uint32_t sender = 0x5f000000u + i % SPOOFED_SENDERS;
            const auto fragment = forge.fragment_payload(1 + i % 60000, starter)[0];
            meshtastic::Data data;
            data.set_portnum(static_cast<meshtastic::PortNum>(256));
            data.set_payload(std::string(fragment.begin(), fragment.end()));
            meshtastic::ServiceEnvelope env;
            auto* p = env.mutable_packet();
            p->set_from(sender);
            p->set_to(0xFFFFFFFFu);
            p->set_id(0x7100000u + i);
            p->set_encrypted(vesk::meshsim::channel_crypt(psk, p->id(), sender, data.SerializeAsString()));
            env.set_channel_id(CHANNEL);
            env.set_gateway_id(ff::meshtastic_node_id(sender));
            if (!pub.publish(std::string("msh/EU_868/2/e/") + CHANNEL + "/" + ff::meshtastic_node_id(sender),
                             env.SerializeAsString()))
                return;
            envelopes.fetch_add(1);
            std::this_thread::sleep_until(start +
                                          std::chrono::microseconds(1'000'000LL * (i + 1) / ENVELOPES_PER_SECOND));
        }
    });
    // The flood has filled every table of the hub before the push starts.
    std::this_thread::sleep_for(2s);
    const auto pushed_at = std::chrono::steady_clock::now();
    for (const auto& f : fragments) {
        client.send(f);
        std::this_thread::sleep_for(FRAGMENT_GAP);
    }
    const auto acknowledged = [&] {
        for (const auto& a : client.acks())
            if (a.value("status", "") == "OK" && a.value("msg_id", "") == msg.msg_id) return true;
        return false;
    };
    // An answer comes within seconds of the last fragment; the flood goes on meanwhile.
    const bool acked = eventually(acknowledged, 15s, 100ms);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - pushed_at).count();
    stop = true;
    flooder.join();
    const bool stored = program_->has(msg.msg_id);
    std::printf(
        "[figures] air push of %zu fragments during a broker flood of %llu envelopes from %zu senders: stored %d, "
        "acknowledged %d (%.1f s after the first fragment)\n",
        fragments.size(), static_cast<unsigned long long>(envelopes.load()), SPOOFED_SENDERS, stored ? 1 : 0,
        acked ? 1 : 0, seconds);
    ASSERT_GT(envelopes.load(), SPOOFED_SENDERS) << "the flood did not reach the broker";
    EXPECT_TRUE(stored) << "the push was not stored";
    EXPECT_TRUE(acked) << "the push was not acknowledged";
    EXPECT_EQ(::waitpid(program_->pid(), nullptr, WNOHANG), 0) << "the hub ended";
}

// ---- a radio client's frames, whatever the broker brings first ----

namespace {

constexpr std::uint32_t STRANGER_GATEWAY = 0x5e000031;  // a gateway of the stranger's
constexpr std::uint32_t OTHER_GATEWAY = 0x6a000031;     // another hub's board, uplinking

// The honest client's poll of one area, addressed to the hub, under `transport_id`.
std::vector<ff::Bytes> poll_fragments(std::uint16_t transport_id, const std::string& area) {
    const Json payload{{"area", area}, {"since_id", ""}, {"since_ts", ""}};
    return ff::FrameForge(ff::DEFAULT_MTU)
        .fragment_payload(transport_id, ff::FrameForge::pack(ff::SYNC_REQ, HONEST, payload, HUB));
}

}  // namespace

// Each case fails if the hub lets a copy heard first over the broker, or a copy heard before,
// cost the radio client its answer, or if a frame needs all its fragments from one road:
//   - a stranger on the broker sends the client's next request (its sender, transport id and
//     bytes, as read off the broker) before the client does: the client's own request on the
//     air is answered all the same;
//   - the client's request heard twice on the air (its answer was lost, or the node started
//     again and reused the transport id): the second copy gets the answer again;
//   - a push whose fragments come half on the air and half from another gateway's uplink,
//     while invented broker senders start frames: it completes, is stored and acknowledged.
TEST_F(HostileRoads, ARadioClientsFramesAreTakenOnTheAirWhateverTheBrokerBringsFirst) {
    vesk::meshsim::BoardSpec spec;
    spec.node_num = HONEST;
    spec.announce_on_start = false;
    spec.serve_tcp = false;
    spec.tx_queue_len = 64;
    HonestClient client(sim_->add_board(spec));
    Publisher pub(broker_->port(), "roads-publisher");
    ASSERT_TRUE(pub.ok());
    std::uint32_t packet_id = 0x7a000000;
    const auto offers = [&] { return client.heard(ff::SYNC_OFFER); };

    {
        SCOPED_TRACE("the broker sends the client's request first");
        const auto frags = poll_fragments(0x3101, "EN.TALK");
        ASSERT_EQ(frags.size(), 1u);
        ASSERT_TRUE(publish_fragment(pub, HONEST, STRANGER_GATEWAY, ++packet_id, frags[0]));
        // The stranger's copy is handled first (its answer, if the hub gives one on the air,
        // reaches the client's board before the client sends).
        eventually([&] { return offers() >= 1; }, 8s, 100ms);
        std::this_thread::sleep_for(1s);
        const std::size_t before = offers();
        client.send(frags[0]);
        EXPECT_TRUE(eventually([&] { return offers() > before; }, 15s, 100ms))
            << "the client's request on the air was not answered";
    }
    {
        SCOPED_TRACE("the client's request heard twice on the air");
        const auto frags = poll_fragments(0x3102, "EN.TALK");
        ASSERT_EQ(frags.size(), 1u);
        const std::size_t before = offers();
        client.send(frags[0]);
        ASSERT_TRUE(eventually([&] { return offers() > before; }, 15s, 100ms)) << "the first copy was not answered";
        const std::size_t answered = offers();
        client.send(frags[0]);
        EXPECT_TRUE(eventually([&] { return offers() > answered; }, 15s, 100ms))
            << "the copy heard again was not answered";
    }
    {
        SCOPED_TRACE("a push from both roads while broker strangers flood");
        vesk::models::Message msg;
        msg.msg_id = "0e500032";
        msg.area_name = "EN.TALK";
        msg.from_user = "Honest";
        msg.from_node = ff::canonical_node_id(HONEST);
        msg.to_user = "All";
        msg.to_node = "*";
        msg.subject = "Pushed on both roads";
        msg.timestamp = "2026-12-18 03:00";
        std::vector<ff::Bytes> fragments;
        for (std::size_t n = 2000; fragments.size() < 12; n += 8) {
            msg.body = noisy_text(n, 43);
            Json push = msg.to_dict();
            push["area"] = msg.area_name;
            fragments = ff::FrameForge(ff::DEFAULT_MTU)
                            .fragment_payload(0x0e52, ff::FrameForge::pack(ff::ECHO_MSG, HONEST, push, HUB));
        }
        ASSERT_EQ(fragments.size(), 12u);
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> envelopes{0};
        std::thread flooder([&] {
            Publisher flood(broker_->port());
            if (!flood.ok()) return;
            ff::FrameForge forge(ff::DEFAULT_MTU);
            ff::Bytes starter = undecodable_frame(0x5f000000u, 0);
            starter.resize(300, 0x20);
            const auto start = std::chrono::steady_clock::now();
            for (std::uint32_t i = 0; !stop; ++i) {
                const std::uint32_t sender = 0x5f000000u + i % SPOOFED_SENDERS;
                if (!publish_fragment(flood, sender, sender, 0x7100000u + i,
                                      forge.fragment_payload(1 + i % 60000, starter)[0]))
                    return;
                envelopes.fetch_add(1);
                std::this_thread::sleep_until(start +
                                              std::chrono::microseconds(1'000'000LL * (i + 1) / ENVELOPES_PER_SECOND));
            }
        });
        std::this_thread::sleep_for(2s);
        for (std::size_t i = 0; i < fragments.size(); ++i) {
            if (i % 2 == 0) {
                client.send(fragments[i]);
            } else {
                ASSERT_TRUE(publish_fragment(pub, HONEST, OTHER_GATEWAY, ++packet_id, fragments[i]));
            }
            std::this_thread::sleep_for(FRAGMENT_GAP);
        }
        const auto acknowledged = [&] {
            for (const auto& a : client.acks())
                if (a.value("status", "") == "OK" && a.value("msg_id", "") == msg.msg_id) return true;
            return false;
        };
        const bool acked = eventually(acknowledged, 15s, 100ms);
        stop = true;
        flooder.join();
        std::printf(
            "[figures] push from both roads during a broker flood of %llu envelopes: stored %d, acknowledged %d\n",
            static_cast<unsigned long long>(envelopes.load()), program_->has(msg.msg_id) ? 1 : 0, acked ? 1 : 0);
        EXPECT_GT(envelopes.load(), SPOOFED_SENDERS) << "the flood did not reach the broker";
        EXPECT_TRUE(program_->has(msg.msg_id)) << "the push was not stored";
        EXPECT_TRUE(acked) << "the push was not acknowledged";
    }
    EXPECT_EQ(::waitpid(program_->pid(), nullptr, WNOHANG), 0) << "the hub ended";
}

// ---- data requests from ids invented on the broker, and the hub's air ----

namespace {

// A signed message whose body of `body_bytes` hexadecimal digits barely compresses.
vesk::models::Message bulky_message(int n, std::size_t body_bytes) {
    vesk::models::Message m;
    char id[16];
    std::snprintf(id, sizeof id, "%08x", static_cast<unsigned>(n + 1) * 2654435761u);
    m.msg_id = id;
    m.area_name = "EN.TALK";
    m.from_user = "Author";
    m.from_node = "0xe1";
    m.to_user = "All";
    m.to_node = "*";
    m.subject = "Subject";
    m.timestamp = "2026-12-15 20:00";
    std::uint64_t x = 0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(n + 1);
    static const char* digits = "0123456789abcdef";
    while (m.body.size() < body_bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        m.body.push_back(digits[x & 15]);
    }
    std::array<std::uint8_t, 32> seed{}, enc{};
    seed.fill(3);
    enc.fill(4);
    vesk::crypto::sign_message(m, vesk::crypto::SigningKey(seed), vesk::crypto::EncryptionKey(enc));
    return m;
}

}  // namespace

// Data requests for 25 stored messages of some 1,200 bytes each (an answer of the radio's whole
// bound, 48 fragments) from ids invented on the broker, a fresh one for each, as envelopes of
// the own channel. No node of those ids is on the air: an answer addressed to one would be
// acknowledged by nobody, and every round of it would spend some 100 s of the hub's air. The
// hub answers each through the broker alone, where it was asked, so its board spends nothing
// on them, however many ids: only its own frames of the time (beacons, the probes of its own
// poll).
TEST_F(HostileRoads, DataRequestsFromIdsInventedOnTheBrokerAreAnsweredThroughTheBrokerAndSpendNoAir) {
    constexpr int kStored = 25;
    constexpr int kRequests = 8;
    // The hub's own frames in the time (its beacons, the probes of its own poll): a few seconds.
    constexpr double kOwnFrames = 6.0;
    Json ids = Json::array();
    for (int i = 0; i < kStored; ++i) {
        const auto m = bulky_message(i, 1200);
        program_->add(m);
        ids.push_back(m.msg_id);
    }
    const double before = hub_board_->stats().airtime_seconds;
    // What the hub publishes on the own channel, from now on.
    Publisher watch(broker_->port(), "own-channel-watch");
    ASSERT_TRUE(watch.ok());
    const std::string hub_topic = std::string("msh/EU_868/2/e/") + CHANNEL + "/" + ff::meshtastic_node_id(HUB);
    ASSERT_TRUE(watch.subscribe(hub_topic));
    Publisher pub(broker_->port());
    ASSERT_TRUE(pub.ok());
    const std::string psk = psk_bytes();
    ff::FrameForge forge(ff::DEFAULT_MTU);
    for (std::uint32_t i = 0; i < kRequests; ++i) {
        const std::uint32_t sender = 0x5e000001u + i;
        const auto frame = ff::FrameForge::pack(ff::GET_DATA, sender, {{"area", "EN.TALK"}, {"msg_ids", ids}});
        const auto fragments = forge.fragment_payload(0x0d00 + i, frame);
        for (std::size_t k = 0; k < fragments.size(); ++k) {
            meshtastic::Data data;
            data.set_portnum(static_cast<meshtastic::PortNum>(256));
            data.set_payload(std::string(fragments[k].begin(), fragments[k].end()));
            meshtastic::ServiceEnvelope env;
            auto* p = env.mutable_packet();
            p->set_from(sender);
            p->set_to(HUB);
            p->set_id(0x7200000u + i * 16 + static_cast<std::uint32_t>(k));
            p->set_encrypted(vesk::meshsim::channel_crypt(psk, p->id(), sender, data.SerializeAsString()));
            env.set_channel_id(CHANNEL);
            env.set_gateway_id(ff::meshtastic_node_id(sender));
            ASSERT_TRUE(pub.publish(std::string("msh/EU_868/2/e/") + CHANNEL + "/" + ff::meshtastic_node_id(sender),
                                    env.SerializeAsString()));
        }
    }
    // The strangers are answered through the broker: the hub publishes the fragments of the
    // answers there (every answer fills the radio's bound: many fragments for each request).
    const auto published = watch.topics_until(std::chrono::steady_clock::now() + 35s);
    EXPECT_GE(published.size(), static_cast<std::size_t>(kRequests) * 8) << program_->log();
    // An addressed answer's first round would have ended in that time; the air spent is counted.
    const double spent = hub_board_->stats().airtime_seconds - before;
    std::printf("[figures] %d data requests from ids invented on the broker: %zu fragments published, hub air %.1f s\n",
                kRequests, published.size(), spent);
    EXPECT_LE(spent, kOwnFrames);
    EXPECT_EQ(::waitpid(program_->pid(), nullptr, WNOHANG), 0) << "the hub ended";
}
