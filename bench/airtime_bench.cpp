// What the whole programs spend of a LongFast channel's air. Each program runs headless on
// a simulated LongFast board (EU868) with the LoRa air-time model on, time scaled by 0.08
// (air time, and through TK_VESK_TIME_SCALE every radio wait of the programs), so every
// figure is in simulated seconds. Every transmission of every board is logged by the
// simulator with its bytes and air time.
//
// Rows: Message/uplink:0 (a hub without internet and two nodes, each writing one message a
// minute for ten minutes into the area they share, then until every copy arrived, at most
// ten minutes more); Message/uplink:1 (the same with a hub that has internet: its board's
// MQTT module is on with the client proxy toward a real mosquitto on loopback, the hub's
// program turns the uplink on for its own channel and runs its broker link against that
// broker, so every packet the hub's board hears goes up and comes back to the hub over the
// broker; the nodes stay without internet; skipped with the reason without mosquitto);
// Idle/2 and Idle/6 (a hub and 2 or 6 nodes, nothing written, ten minutes); held to EU868's
// 10 % of a rolling hour, for two simulated hours each: DutyIdle/2 and DutyIdle/6 (a hub and
// 2 or 6 nodes, nothing written) and DutyCycle (a hub and two nodes, each writing a message
// every five minutes, then until every copy arrived, at most fifteen minutes more: delivered,
// due and slowest_s, the slowest copy from its writing, a copy that never came counted to the
// run's end); each with refusals (packets the boards refused at their duty cycle; per board
// <name>_refusals),
// peak_hour_duty_pct (the highest share of its hour any board reached), longest_silence_s
// (the longest time from a node's request, addressed to the hub or broadcast, to the hub's
// next frame other than a beacon) and restarts (programs that restarted themselves or
// ended).
//
// Counters: sim_s (simulated seconds measured); utilisation (all air / sim_s; LongFast
// guidance keeps a channel under 0.25) and utilisation_own (without the boards' relays of
// others' packets); relay_share and ack_share (of all air: relays, routing acknowledgements);
// hub_duty_pct, node<N>_duty_pct (each board's transmissions, relays included, in percent of
// sim_s: what the firmware counts against its duty cycle), hub_own_duty_pct,
// node<N>_own_duty_pct (without its relays) and max_duty_of_eu868 (the largest duty against
// EU868's 10 %; above 1 the firmware refuses the program's sends).
// Message also: delivered (copies that reached a program that lacked them; due: 60),
// air_per_copy_s (all air / delivered), useful_share (air of the first transmission of each
// fragment of the frames that carry messages, ECHO_MSG and RESP_DATA, in the share of the
// frame's messages its receiver lacked, over all air), floor_s (the baseline, computed in
// the same run from the messages the hub stored: each message's own frame on each hop, a
// push ECHO_MSG and an ACK per node's message, a GET_DATA naming it and a RESP_DATA holding
// it per copy fetched from the hub, and per node and 60 s poll one SYNC_REQ and one
// SYNC_OFFER naming what is new; every frame cut into the 200-byte fragments of frame_forge,
// each costed by the LoRa formula), air_per_copy_floor_s (floor_s / delivered) and ratio
// (all air / floor_s); hub_uplinked (envelopes the hub's board handed its program to
// publish on the broker: 0 without the uplink), hub_downlinked (broker messages the hub's
// program wrote to its board, which the board puts on the air unless it has seen the
// packet already) and hub_sync_req, hub_get_data,
// hub_echo_msg, hub_area_list (the requests of each kind the hub handled: its log's lines
// for them, from the air and from the broker alike); last_offer_bytes (the hub's last
// SYNC_OFFER frame in bytes: the offer of the run's last poll).
//
// The programs bind the fixed hub request port: the program runs itself again under
// tools/testkit/private_net (a network namespace of its own with only loopback up), and
// every board, program, broker and helper runs in that namespace. Where none can be made,
// every row fails with the reason. It also serves as its own helper: `airtime_bench --node CMD`
// prepares a base directory and writes messages with the program's own composer and keys.
// It takes about eleven minutes of real time. VESK_AIRTIME_PROGRAM names another build of the
// program to run in place of this build's (a baseline measured with the same air and figures).
// To see where a duty-cycle row's air went: VESK_AIRTIME_LOGS names a directory that keeps,
// per row, each program's log and the air's transmissions (air.txt: one line each), and
// VESK_AIRTIME_LOG_LEVEL sets the programs' log level (INFO; DEBUG shows every answer's share).
//
// The boards follow the firmware's relay rules (managed flooding, next-hop routing: see
// tools/meshsim/sim.h); with VESK_AIRTIME_BENCH_RELAY_ALL=1 every board relays every packet
// not addressed to it instead, the upper bound the simulator used to give.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ui/compose.h"
#include "platform/clock/clock.h"
#include "app/ui/ui_text.h"
#include "core/config.h"
#include "frame_forge/frame_forge.h"
#include "nexus_caller/sync.h"
#include "platform/meshlink/lora_airtime.h"
#include "stewardry/store_rules.h"
#include "store/crypto_utils.h"
#include "store/database.h"
#include "store/models.h"
#include "tools/meshsim/sim.h"
#include "tools/testkit/log_text.h"
#include "tools/testkit/netns.h"
#include "tools/testkit/peers.h"
#include "tools/testkit/ports.h"
#include "tools/testkit/process.h"
#include "tools/testkit/scratch.h"

namespace {

namespace fs = std::filesystem;
namespace ff = vesk::frame_forge;
namespace meshsim = vesk::meshsim;
namespace testkit = vesk::testkit;
using Json = nlohmann::ordered_json;
using vesk::database::DatabaseManager;
using Clock = std::chrono::steady_clock;

constexpr const char* TALK = "EN.TALK";
constexpr const char* TALK_TITLE = "English talk";
// Real seconds per simulated second.
constexpr double kScale = 0.08;
constexpr int kMinutes = 10;
// After the last message, at most this long for every copy to arrive.
constexpr double kTail = 600.0;
constexpr double kPollInterval = 60.0;  // the program's mail poll
constexpr int kMtu = 200;               // the program's radio fragments
constexpr int kPort = 256;              // the private-application port the frames travel on
constexpr double kEu868DutyPercent = 10.0;
constexpr auto kPreset = meshtastic::Config_LoRaConfig_ModemPreset_LONG_FAST;
constexpr const char* kIsolatedEnv = "VESK_AIRTIME_BENCH_ISOLATED";
constexpr const char* kRelayAllEnv = "VESK_AIRTIME_BENCH_RELAY_ALL";

std::optional<std::string> g_no_isolation;  // why the rows cannot run

// The program the rows run: this build's, or VESK_AIRTIME_PROGRAM (another build of it, to
// measure two versions side by side on the same simulated air).
std::string program_path() {
    const char* other = std::getenv("VESK_AIRTIME_PROGRAM");
    return other != nullptr && *other != '\0' ? other : TK_VESK_EXE;
}

// ---------------------------------------------------------------- the helper

// `--node init NAME` and `--node post NODE NAME SUBJECT BODY` on the base directory
// TK_VESK_HOME: the store with the shared area and the keys, or one message written, signed
// and stored as the program's composer does (its id on standard output).
int node_helper(int argc, char** argv) {
    try {
        const std::vector<std::string> a(argv + 2, argv + argc);
        if (a.empty()) return 2;
        DatabaseManager::init_db();
        vesk::stewardry::install_store_rules();
        if (a[0] == "init") {
            vesk::crypto::load_or_create_identity();
            DatabaseManager::add_echo_area(TALK, TALK_TITLE);
            return 0;
        }
        if (a[0] == "post" && a.size() == 5) {
            const vesk::screens::Sender from{vesk::screens::own_name(vesk::config::ConfigManager::load_config(), a[2]),
                                             a[1], vesk::clock::system_clock()->wall()};
            auto m = vesk::screens::build_new(TALK, "All", a[3], a[4], "*", from);
            vesk::crypto::sign_message(m);
            m.is_verified = true;
            if (!DatabaseManager::add_message(m)) return 1;
            std::cout << m.msg_id << "\n";
            return 0;
        }
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "airtime_bench --node: " << e.what() << "\n";
        return 1;
    }
}

// This program's own file, for running it again as the helper or in a namespace.
std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---------------------------------------------------------------- the air and the programs

// Every transmission the simulator reports, in order.
class AirLog {
public:
    void add(const meshsim::Transmission& t) {
        std::lock_guard lock(mutex_);
        log_.push_back(t);
    }
    std::vector<meshsim::Transmission> until(Clock::time_point end) {
        std::lock_guard lock(mutex_);
        std::vector<meshsim::Transmission> out;
        for (const auto& t : log_)
            if (t.ended <= end) out.push_back(t);
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<meshsim::Transmission> log_;
};

struct Side {
    std::string name;
    std::uint32_t num;
    std::string node_id;  // as the program names itself
};

// What a program has beyond its board: by default no internet and no broker link.
struct ProgramOptions {
    // The broker link on: it proxies the board's MQTT uplink to the broker the board names
    // and carries the own channel there. The program runs it only as a hub with internet.
    bool broker_link = false;
    // The internet probe's resolver: a loopback port nothing serves (no internet), or one a
    // listener of the run accepts on (internet, as far as the program can tell).
    std::string resolver = "127.0.0.1:9";
};

// The programs' log level: INFO, or VESK_AIRTIME_LOG_LEVEL (DEBUG to see every answer's share).
std::string log_level() {
    const char* level = std::getenv("VESK_AIRTIME_LOG_LEVEL");
    return level != nullptr && *level != '\0' ? level : "INFO";
}

// One whole program on its board, in a base directory of its own.
class Program {
public:
    Program(const Side& side, std::uint16_t board_port, const ProgramOptions& options = {})
        : side_(side), home_("airtime_bench_" + side.name), dir_(home_.path()) {
        fs::create_directories(dir_ / "language");
        for (const auto& f : fs::directory_iterator(VESK_LANGUAGE_DIR))
            fs::copy_file(f.path(), dir_ / "language" / f.path().filename(), fs::copy_options::overwrite_existing);
        // Every outside address on loopback ports nothing serves: no program has internet
        // unless its options give it a resolver that answers and the broker link.
        std::ofstream(dir_ / "deployment.json") << Json{
            {"RELAY_HOST", "127.0.0.1:9"},
            {"RELAY_HOST_FALLBACK_IP", ""},
            {"RELAY_TOKEN", "BENCHTOKEN00000000"},
            {"GITHUB_RAW_HOST", "127.0.0.1:9"},
            {"NETWORK_STATS_HOST", "127.0.0.1:9"}}.dump(2);
        std::ofstream(dir_ / "config.json") << Json{
            {"language", "en"},
            {"terms_accepted", true},
            {"first_name", side.name},
            {"connection_type", "tcp"},
            {"tcp_host", "127.0.0.1:" + std::to_string(board_port)},
            {"internet_sync_enabled", false},
            {"near_scout_enabled", false},
            {"gateway_lease_enabled", false},
            {"broker_span_enabled", options.broker_link},
            {"internet_probe_resolvers", Json::array({options.resolver})},
            {"dht_bootstrap_nodes", Json::array({Json::array({"127.0.0.1", 9})})},
            {"stun_servers", Json::array({Json::array({"127.0.0.1", 9})})},
            {"log_level", log_level()}}.dump(2);
        if (helper({"init"}).empty() && !fs::exists(db())) throw std::runtime_error(side.name + ": init failed");
    }
    ~Program() { stop(); }
    void start() {
        program_ = std::make_unique<testkit::ChildProcess>(
            testkit::ProcessSpec{.argv = {program_path()},
                                 .env = {{"TK_VESK_HOME", dir_.string()},
                                         {"TK_VESK_HEADLESS", "1"},
                                         {"TK_VESK_TIME_SCALE", std::to_string(kScale)}},
                                 .drop_program_env = true,
                                 .out = dir_ / "stdout.txt",
                                 .err = dir_ / "stderr.txt",
                                 .own_group = true});
    }
    void stop() {
        if (program_) program_->stop(std::chrono::seconds(30));
        program_.reset();
    }
    bool alive() { return program_ && program_->alive(); }
    // The id of a message written now.
    std::string post(const std::string& subject) {
        return helper({"post", side_.node_id, side_.name, subject, "Written at " + subject});
    }
    fs::path db() const { return dir_ / "tk-vesk.db"; }
    const fs::path& dir() const { return dir_; }
    std::string log() const { return slurp(dir_ / "tk-vesk.log"); }
    // Why a row ends when the program stopped before it was asked to: its name and the last
    // line it wrote to standard error (a program that cannot start says why there), cut to
    // 300 bytes.
    std::string ended_on_its_own() const {
        std::string last;
        std::istringstream in(slurp(dir_ / "stderr.txt"));
        for (std::string l; std::getline(in, l);)
            if (!l.empty()) last = l;
        if (last.size() > 300) last.resize(300);
        return side_.name + " ended on its own" + (last.empty() ? "" : ": " + last);
    }
    const Side& side() const { return side_; }

private:
    // The helper's first line of output.
    std::string helper(const std::vector<std::string>& args) {
        static int n = 0;
        const fs::path out = dir_ / ("helper-" + std::to_string(++n) + ".out");
        std::vector<std::string> argv{self_exe(), "--node"};
        argv.insert(argv.end(), args.begin(), args.end());
        testkit::ChildProcess c(testkit::ProcessSpec{.argv = argv,
                                                     .env = {{"TK_VESK_HOME", dir_.string()}},
                                                     .drop_program_env = true,
                                                     .out = out,
                                                     .err = dir_ / "helper.err",
                                                     .append = false});
        const auto status = c.wait(std::chrono::seconds(60));
        if (!status) c.kill_now();
        std::string line = slurp(out);
        fs::remove(out);
        if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
        if (!status || *status != 0) throw std::runtime_error(side_.name + ": the helper failed: " + line);
        return line;
    }
    Side side_;
    testkit::ScratchDir home_;
    fs::path dir_;
    std::unique_ptr<testkit::ChildProcess> program_;
};

std::vector<Side> sides(int nodes) {
    std::vector<Side> out;
    for (int i = 0; i <= nodes; ++i) {
        const std::uint32_t num = 0x5a1d0001u + static_cast<std::uint32_t>(i);
        out.push_back(Side{i == 0 ? "hub" : "node" + std::to_string(i), num, vesk::nexus_caller::node_id_text(num)});
    }
    return out;
}

// Whether something accepts TCP connections on a loopback port now.
bool tcp_accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// mosquitto (the test kit's peer) on a free loopback port of the bench's namespace, with its
// own configuration file and nothing kept on disk outside its directory.
class Broker {
public:
    explicit Broker(const std::string& exe) : dir_("airtime_bench_broker"), port_(testkit::free_tcp_port()) {
        const fs::path conf = dir_ / "mosquitto.conf";
        std::ofstream(conf) << "listener " << port_ << " 127.0.0.1\n"
                            << "persistence false\n"
                            << "allow_anonymous true\n"
                            << "log_dest file " << (dir_ / "mosquitto.log").string() << "\n"
                            << (::geteuid() == 0 ? "user root\n" : "");
        child_ = std::make_unique<testkit::ChildProcess>(testkit::ProcessSpec{
            .argv = {exe, "-c", conf.string()}, .out = dir_ / "mosquitto.out", .err = dir_ / "mosquitto.err"});
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!tcp_accepts(port_) && child_->alive() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!child_->alive() || !tcp_accepts(port_))
            throw std::runtime_error("mosquitto did not come up: " + slurp(dir_ / "mosquitto.err"));
    }
    ~Broker() {
        if (child_) child_->stop(std::chrono::seconds(5));
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    testkit::ScratchDir dir_;
    std::uint16_t port_;
    std::unique_ptr<testkit::ChildProcess> child_;
};

struct WorldOptions {
    // Every board held to EU868's 10 % of a rolling simulated hour, as the firmware does;
    // else none. The window is that hour either way (the run's length, when longer): the
    // share a board reports to its program (air_util_tx) then means what a real board's
    // does, where a window as short as the run would read several times as much.
    bool duty_cycle = false;
    // A broker (HOST:PORT): the hub's board has its MQTT module on with the client proxy
    // toward it, and the hub's program has internet and runs its broker link. The nodes stay
    // without either.
    std::optional<std::string> broker;
};

// A simulated LongFast air with one board per side (the hub's a router) and every
// transmission logged.
struct World {
    explicit World(int nodes, double window_seconds, const WorldOptions& options = {}) : sides_(sides(nodes)) {
        const bool duty_cycle = options.duty_cycle;
        meshsim::AirOptions air;
        air.airtime = true;
        air.airtime_scale = kScale;
        // The meshsim tool's boards: 300 ms for an acknowledgement (plus the air time of the
        // packet and its answer), then up to three retransmissions.
        air.ack_timeout = std::chrono::milliseconds(static_cast<int>(300 * kScale));
        air.max_retransmissions = 3;
        air.duty_cycle = duty_cycle;
        air.duty_cycle_window = std::chrono::seconds(static_cast<long>(std::max(3600.0, window_seconds)));
        const char* relay_all = std::getenv(kRelayAllEnv);
        air.relay_all = relay_all != nullptr && std::strcmp(relay_all, "1") == 0;
        air.on_transmission = [this](const meshsim::Transmission& t) { log.add(t); };
        sim = std::make_unique<meshsim::Simulator>(air);
        for (const auto& s : sides_) {
            meshsim::BoardSpec spec;
            spec.node_num = s.num;
            spec.role = s.name == "hub" ? meshtastic::Config_DeviceConfig_Role_ROUTER
                                        : meshtastic::Config_DeviceConfig_Role_CLIENT;
            spec.preset = kPreset;
            spec.announce_on_start = false;
            ProgramOptions program;
            if (s.name == "hub" && options.broker) {
                spec.mqtt_enabled = true;
                spec.mqtt_proxy_to_client = true;
                spec.mqtt_address = *options.broker;
                resolver = std::make_unique<testkit::LoopbackListener>();
                program.broker_link = true;
                program.resolver = resolver->entry();
            }
            auto& board = sim->add_board(spec);
            programs.push_back(std::make_unique<Program>(s, board.port(), program));
        }
        sim->announce_all();
    }
    ~World() {
        programs.clear();
        sim.reset();
    }
    void start() {
        start_time = Clock::now();
        for (auto& p : programs) p->start();
    }
    double sim_now() const { return std::chrono::duration<double>(Clock::now() - start_time).count() / kScale; }
    static void sleep_sim(double seconds) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds * kScale));
    }

    std::vector<Side> sides_;
    AirLog log;
    std::unique_ptr<testkit::LoopbackListener> resolver;  // the hub's internet, with a broker
    std::unique_ptr<meshsim::Simulator> sim;
    std::vector<std::unique_ptr<Program>> programs;
    Clock::time_point start_time;
};

// ---------------------------------------------------------------- figures

double frame_air(const ff::Bytes& frame) {
    double s = 0;
    for (const auto& f : ff::FrameForge(kMtu).fragment_payload(1, frame))
        s += vesk::meshlink::packet_airtime_seconds(kPreset, f.size(), kPort);
    return s;
}

// The fragment header of a transmission of the program's frames: its transport id, index and
// count, and the frame's type when it is the first fragment (-1 otherwise); nothing for any
// other packet.
struct FragmentHead {
    int id;
    int index;
    int total;
    int type;
};
std::optional<FragmentHead> fragment_head(const meshsim::Transmission& t) {
    if (t.portnum != kPort || t.payload.size() < ff::FRAGMENT_HEADER_SIZE) return std::nullopt;
    const auto* p = reinterpret_cast<const std::uint8_t*>(t.payload.data());
    FragmentHead h{(p[0] << 8) | p[1], p[2], p[3], -1};
    if (h.index == 0 && t.payload.size() >= ff::FRAGMENT_HEADER_SIZE + 3) h.type = p[ff::FRAGMENT_HEADER_SIZE + 2];
    return h;
}

// Air of the transmissions that carry a message to a receiver that lacked it: the first
// transmission of each fragment of an ECHO_MSG or RESP_DATA frame (retransmissions, retry
// rounds and relays of the same fragment are not counted), in the share of the frame's
// messages its receivers did not have yet. `have` holds (board, message id) and grows.
double useful_air(const std::vector<meshsim::Transmission>& log, const std::vector<Side>& boards,
                  std::set<std::pair<std::uint32_t, std::string>>& have) {
    using Key = std::tuple<std::uint32_t, int, int>;  // sender, transport id, fragments
    struct Partial {
        std::vector<std::optional<std::string>> chunks;
        double air = 0;
        std::uint32_t to = 0;
    };
    std::map<Key, Partial> partial;
    std::map<Key, std::vector<std::optional<std::string>>> done;
    double useful = 0;
    for (const auto& t : log) {
        const auto head = fragment_head(t);
        if (!head || t.relayed) continue;
        const int id = head->id, index = head->index, total = head->total;
        if (total == 0 || index >= total) continue;
        const Key key{t.from, id, total};
        if (auto d = done.find(key); d != done.end() && d->second[static_cast<std::size_t>(index)] == t.payload)
            continue;  // a fragment of a frame already complete, again
        auto& part = partial[key];
        auto& slot = part.chunks;
        if (slot.size() != static_cast<std::size_t>(total)) slot.assign(static_cast<std::size_t>(total), std::nullopt);
        auto& chunk = slot[static_cast<std::size_t>(index)];
        if (chunk == t.payload) continue;  // sent again before the frame completed
        if (chunk) part = Partial{std::vector<std::optional<std::string>>(static_cast<std::size_t>(total)), 0, 0};
        part.chunks[static_cast<std::size_t>(index)] = t.payload;
        part.air += t.airtime_seconds;
        part.to = t.to;
        if (!std::all_of(part.chunks.begin(), part.chunks.end(), [](const auto& c) { return c.has_value(); })) continue;
        ff::Bytes frame;
        for (const auto& c : part.chunks) frame.insert(frame.end(), c->begin() + 4, c->end());
        const double air = part.air;
        const std::uint32_t to = part.to;
        done[key] = std::move(part.chunks);
        partial.erase(key);
        std::vector<std::string> ids;
        try {
            const auto f = ff::FrameForge::unpack(ff::ByteView(frame));
            if (f.packet_type == ff::ECHO_MSG && f.payload.contains("msg_id"))
                ids.push_back(f.payload["msg_id"].get<std::string>());
            if (f.packet_type == ff::RESP_DATA && f.payload.contains("messages"))
                for (const auto& m : f.payload["messages"])
                    if (m.contains("msg_id")) ids.push_back(m["msg_id"].get<std::string>());
        } catch (const std::exception&) {
            continue;
        }
        if (ids.empty()) continue;
        std::vector<std::uint32_t> receivers;
        for (const auto& b : boards)
            if (b.num != t.from && (to == ff::BROADCAST_ADDR || to == b.num)) receivers.push_back(b.num);
        std::size_t fresh = 0, all = 0;
        for (auto r : receivers)
            for (const auto& m : ids) {
                ++all;
                if (have.insert({r, m}).second) ++fresh;
            }
        if (all > 0) useful += air * static_cast<double>(fresh) / static_cast<double>(all);
    }
    return useful;
}

struct Written {
    std::string id;
    std::size_t author;
    double at;  // simulated seconds since the start
};

// The floor of the soak's work: see the header.
double floor_air(const World& w, const std::vector<Written>& written, double sim_s) {
    const auto& sides = w.sides_;
    const Program& hub = *w.programs[0];
    std::map<std::string, vesk::models::Message> stored;
    {
        vesk::database::DbFileOverride use(hub.db());
        for (const auto& m : written)
            if (auto found = DatabaseManager::get_message(m.id)) stored.emplace(m.id, *found);
        DatabaseManager::close_thread_connection();
    }
    auto pack = [](int type, const Side& from, const Json& payload, const Side& to) {
        return ff::FrameForge::pack(type, ff::NodeIdArg(static_cast<std::int64_t>(from.num)), payload,
                                    ff::NodeIdArg(static_cast<std::int64_t>(to.num)));
    };
    double floor = 0;
    for (const auto& m : written) {
        auto it = stored.find(m.id);
        if (it == stored.end()) continue;
        const Json dict = it->second.to_dict();
        if (m.author != 0) {
            Json push = dict;
            push["area"] = TALK;
            push["area_title"] = TALK_TITLE;
            floor += frame_air(pack(ff::ECHO_MSG, sides[m.author], push, sides[0]));
            floor += frame_air(pack(ff::ACK, sides[0], Json{{"status", "OK"}, {"msg_id", m.id}}, sides[m.author]));
        }
        for (std::size_t n = 1; n < sides.size(); ++n) {
            if (n == m.author) continue;
            floor += frame_air(
                pack(ff::GET_DATA, sides[n], Json{{"area", TALK}, {"msg_ids", Json::array({m.id})}}, sides[0]));
            floor += frame_air(
                pack(ff::RESP_DATA, sides[0], Json{{"area", TALK}, {"messages", Json::array({dict})}}, sides[n]));
        }
    }
    const int polls = static_cast<int>(sim_s / kPollInterval);
    for (std::size_t n = 1; n < sides.size(); ++n) {
        std::string since;
        for (int k = 0; k < polls; ++k) {
            Json offer = Json::array();
            for (const auto& m : written) {
                if (m.author == n || m.at < k * kPollInterval || m.at >= (k + 1) * kPollInterval) continue;
                vesk::database::OfferItem item{m.id, std::string("*")};
                offer.push_back(item.to_json());
                since = m.id;
            }
            floor += frame_air(pack(ff::SYNC_REQ, sides[n], Json{{"area", TALK}, {"since_id", since}}, sides[0]));
            floor += frame_air(pack(ff::SYNC_OFFER, sides[0], Json{{"area", TALK}, {"offer", offer}}, sides[n]));
        }
    }
    return floor;
}

// What the air of a run carried, by kind: presence beacons (HUB_STATUS, CLIENT_HELLO), the
// polls (SYNC_REQ, SYNC_OFFER), fetches (GET_DATA, RESP_DATA), pushes (ECHO_MSG, ACK), area
// lists, the boards' routing acknowledgements and everything else (node information, frames
// whose first fragment was never on the air). Relays count with the kind they carry.
std::map<std::string, double> air_by_kind(const std::vector<meshsim::Transmission>& log) {
    std::map<std::pair<std::uint32_t, int>, int> type_of;  // (origin, transport id) -> frame type
    for (const auto& t : log)
        if (const auto head = fragment_head(t); head && head->type >= 0) type_of[{t.from, head->id}] = head->type;
    auto kind = [](int type) -> const char* {
        switch (type) {
            case ff::HUB_STATUS:
            case ff::CLIENT_HELLO:
                return "beacon";
            case ff::SYNC_REQ:
            case ff::SYNC_OFFER:
                return "poll";
            case ff::GET_DATA:
            case ff::RESP_DATA:
                return "fetch";
            case ff::ECHO_MSG:
            case ff::ACK:
                return "push";
            case ff::REQ_AREA_LIST:
            case ff::RESP_AREA_LIST:
                return "list";
            default:
                return "other";
        }
    };
    std::map<std::string, double> out{{"beacon", 0}, {"poll", 0}, {"fetch", 0}, {"push", 0},
                                      {"list", 0},   {"ack", 0},  {"other", 0}};
    for (const auto& t : log) {
        if (t.acknowledgement) {
            out["ack"] += t.airtime_seconds;
            continue;
        }
        int type = -1;
        if (const auto head = fragment_head(t))
            if (auto it = type_of.find({t.from, head->id}); it != type_of.end()) type = it->second;
        out[kind(type)] += t.airtime_seconds;
    }
    return out;
}

// The size in bytes of the last SYNC_OFFER frame `board` sent (its fragments' data without
// their headers, each fragment once), 0 when it sent none.
std::size_t last_offer_bytes(const std::vector<meshsim::Transmission>& log, std::uint32_t board) {
    std::map<int, std::map<int, std::size_t>> frames;  // transport id -> fragment index -> bytes
    int last = -1;
    for (const auto& t : log) {
        const auto head = fragment_head(t);
        if (!head || t.board != board || t.relayed) continue;
        if (head->index == 0 && head->type != ff::SYNC_OFFER) continue;
        if (head->index == 0) last = head->id;
        frames[head->id][head->index] = t.payload.size() - ff::FRAGMENT_HEADER_SIZE;
    }
    std::size_t bytes = 0;
    if (auto it = frames.find(last); it != frames.end())
        for (const auto& [index, n] : it->second) bytes += n;
    return bytes;
}

// The channel and duty figures of a run, from the transmission log up to `end`.
void report_air(benchmark::State& state, World& w, const std::vector<meshsim::Transmission>& log, double sim_s) {
    double all = 0, relayed = 0, acks = 0;
    for (const auto& t : log) {
        all += t.airtime_seconds;
        if (t.relayed) relayed += t.airtime_seconds;
        if (t.acknowledgement) acks += t.airtime_seconds;
    }
    state.counters["sim_s"] = sim_s;
    state.counters["air_s"] = all;
    state.counters["utilisation"] = all / sim_s;
    state.counters["utilisation_own"] = (all - relayed) / sim_s;
    state.counters["relay_share"] = all > 0 ? relayed / all : 0;
    state.counters["ack_share"] = all > 0 ? acks / all : 0;
    for (const auto& [k, v] : air_by_kind(log)) state.counters["share_" + k] = all > 0 ? v / all : 0;
    double max_duty = 0;
    for (const auto& s : w.sides_) {
        // Every transmission of the board (its relays and acknowledgements too, as the
        // firmware counts them), and its own packets alone, over the time measured.
        double mine = 0, own = 0;
        for (const auto& t : log) {
            if (t.board != s.num) continue;
            mine += t.airtime_seconds;
            if (!t.relayed) own += t.airtime_seconds;
        }
        const double duty = 100.0 * mine / sim_s;
        state.counters[s.name + "_duty_pct"] = duty;
        max_duty = std::max(max_duty, duty);
        state.counters[s.name + "_own_duty_pct"] = 100.0 * own / sim_s;
    }
    state.counters["max_duty_of_eu868"] = max_duty / kEu868DutyPercent;
}

bool runnable(benchmark::State& state) {
    if (!g_no_isolation) return true;
    state.SkipWithError(("no private network for the programs: " + *g_no_isolation).c_str());
    return false;
}

std::string english_piece(const std::string& key) { return testkit::english_piece(VESK_LANGUAGE_DIR, key); }

// How many lines of `log` hold the English text of `key`.
double count_lines(const std::string& log, const std::string& key) {
    const std::string text = english_piece(key);
    double n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

// Argument 1 (uplink:1): the hub's board uplinks to a mosquitto of the bench's namespace and
// the hub runs its broker link against it (the hub has internet), so every request the hub
// hears on the air comes back to it over the broker.
void BM_Message(benchmark::State& state) {
    if (!runnable(state)) return;
    std::unique_ptr<Broker> broker;
    if (state.range(0) != 0) {
        const std::string exe = testkit::find_program("mosquitto");
        if (exe.empty()) {
            state.SkipWithError("mosquitto is not installed (scripts/setup installs it)");
            return;
        }
        try {
            broker = std::make_unique<Broker>(exe);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
    }
    for (auto _ : state) {
        const double window = kMinutes * 60.0 + kTail + 60.0;
        World w(2, window, {.broker = broker ? std::optional(broker->address()) : std::nullopt});
        w.start();
        std::vector<Written> written;
        auto arrived = [&](std::size_t i, const Written& m) {
            vesk::database::DbFileOverride use(w.programs[i]->db());
            const bool has = DatabaseManager::get_message(m.id).has_value();
            DatabaseManager::close_thread_connection();
            return has;
        };
        std::map<std::pair<std::size_t, std::string>, bool> got;
        auto all_arrived = [&] {
            bool all = true;
            for (const auto& m : written)
                for (std::size_t i = 0; i < w.programs.size(); ++i) {
                    if (i == m.author) continue;
                    auto& g = got[{i, m.id}];
                    if (!g) g = arrived(i, m);
                    all = all && g;
                }
            return all;
        };
        for (int minute = 1; minute <= kMinutes; ++minute) {
            while (w.sim_now() < minute * 60.0) World::sleep_sim(5);
            std::vector<std::future<Written>> posts;
            for (std::size_t i = 0; i < w.programs.size(); ++i)
                posts.push_back(std::async(std::launch::async, [&, i] {
                    const double at = w.sim_now();
                    return Written{w.programs[i]->post(w.sides_[i].name + " minute " + std::to_string(minute)), i, at};
                }));
            for (auto& f : posts) written.push_back(f.get());
        }
        const double last = w.sim_now();
        while (!all_arrived() && w.sim_now() < last + kTail) World::sleep_sim(5);
        const auto end = Clock::now();
        const double sim_s = w.sim_now();
        const auto log = w.log.until(end);
        report_air(state, w, log, sim_s);
        std::size_t delivered = 0;
        for (const auto& [k, g] : got) delivered += g ? 1 : 0;
        for (auto& p : w.programs)
            if (!p->alive()) state.SkipWithError(p->ended_on_its_own().c_str());
        const auto hub_board = w.sim->board(w.sides_[0].num).stats();
        for (auto& p : w.programs) p->stop();
        const std::string hub_log = w.programs[0]->log();
        if (broker && count_lines(hub_log, "log_mqtt_connected") == 0)
            state.SkipWithError("the hub's broker link never connected");
        state.counters["hub_uplinked"] = static_cast<double>(hub_board.mqtt_uplinks);
        state.counters["hub_downlinked"] = static_cast<double>(hub_board.mqtt_downlinks);
        state.counters["hub_sync_req"] = count_lines(hub_log, "log_hub_recv_sync_req");
        state.counters["hub_get_data"] = count_lines(hub_log, "log_hub_recv_get_data");
        state.counters["hub_echo_msg"] = count_lines(hub_log, "log_hub_recv_echo_msg");
        state.counters["hub_area_list"] = count_lines(hub_log, "log_hub_recv_req_area_list");

        std::set<std::pair<std::uint32_t, std::string>> have;
        for (const auto& m : written) have.insert({w.sides_[m.author].num, m.id});
        double all = 0;
        for (const auto& t : log) all += t.airtime_seconds;
        const double useful = useful_air(log, w.sides_, have);
        const double floor = floor_air(w, written, sim_s);
        state.counters["delivered"] = static_cast<double>(delivered);
        state.counters["due"] = static_cast<double>(written.size() * (w.programs.size() - 1));
        state.counters["air_per_copy_s"] = delivered > 0 ? all / static_cast<double>(delivered) : 0;
        state.counters["useful_share"] = all > 0 ? useful / all : 0;
        state.counters["floor_s"] = floor;
        state.counters["air_per_copy_floor_s"] = delivered > 0 ? floor / static_cast<double>(delivered) : 0;
        state.counters["ratio"] = floor > 0 ? all / floor : 0;
        state.counters["last_offer_bytes"] = static_cast<double>(last_offer_bytes(log, w.sides_[0].num));
        state.SetIterationTime(std::chrono::duration<double>(end - w.start_time).count());
    }
}
BENCHMARK(BM_Message)->ArgName("uplink")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_Idle(benchmark::State& state) {
    if (!runnable(state)) return;
    for (auto _ : state) {
        const double window = kMinutes * 60.0;
        World w(static_cast<int>(state.range(0)), window);
        w.start();
        while (w.sim_now() < window) World::sleep_sim(5);
        const auto end = Clock::now();
        const double sim_s = w.sim_now();
        report_air(state, w, w.log.until(end), sim_s);
        for (auto& p : w.programs)
            if (!p->alive()) state.SkipWithError(p->ended_on_its_own().c_str());
        state.SetIterationTime(std::chrono::duration<double>(end - w.start_time).count());
    }
}
BENCHMARK(BM_Idle)->Arg(2)->Arg(6)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// ---------------------------------------------------------------- under EU868's duty cycle

// Two simulated hours, every board held to EU868's 10 % of a rolling hour.
constexpr double kDutyRun = 7200.0;
constexpr int kDutyEvery = 5;        // DutyCycle: each side writes a message this often (minutes)
constexpr double kDutyTail = 900.0;  // then at most this long for every copy to arrive

// What a run under the duty cycle shows, beside report_air's figures: the boards' refusals,
// the highest share of a rolling hour a board reached (sampled as the run goes), the longest
// time the hub answered none of the requests it was sent, and the programs' restarts.
struct DutyWatch {
    std::string row_;  // the row's name, for the kept logs
    double peak = 0;
    void sample(World& w) {
        for (const auto& s : w.sides_) peak = std::max(peak, w.sim->board(s.num).duty_cycle_used_percent());
    }
    void report(benchmark::State& state, World& w, const std::vector<meshsim::Transmission>& log, double sim_s) {
        std::uint64_t refusals = 0;
        for (const auto& s : w.sides_) refusals += w.sim->board(s.num).stats().duty_cycle_refusals;
        // Requests: a node's own frame to the hub or broadcast (probes), beacons left out; an
        // answer: any own frame of the hub's that is no beacon. Silence: from a request to the
        // hub's next answer (or the run's end).
        const std::uint32_t hub = w.sides_[0].num;
        auto at = [&](const meshsim::Transmission& t) {
            return std::chrono::duration<double>(t.ended - w.start_time).count() / kScale;
        };
        std::vector<double> requests, answers;
        for (const auto& t : log) {
            const auto head = fragment_head(t);
            if (!head || t.relayed || t.acknowledgement || head->index != 0) continue;
            if (head->type == ff::HUB_STATUS || head->type == ff::CLIENT_HELLO) continue;
            if (t.board == hub) {
                answers.push_back(at(t));
            } else if (t.to == hub || t.to == 0xFFFFFFFFu) {
                requests.push_back(at(t));
            }
        }
        std::sort(answers.begin(), answers.end());
        double silence = 0;
        for (const double r : requests) {
            const auto next = std::lower_bound(answers.begin(), answers.end(), r);
            silence = std::max(silence, (next == answers.end() ? sim_s : *next) - r);
        }
        int restarts = 0;
        for (auto& p : w.programs) {
            restarts += static_cast<int>(count_lines(p->log(), "log_net_service_stuck_restart"));
            if (!p->alive()) ++restarts;
        }
        for (const auto& s : w.sides_)
            state.counters[s.name + "_refusals"] = static_cast<double>(w.sim->board(s.num).stats().duty_cycle_refusals);
        keep_logs(row_, w, log);
        state.counters["refusals"] = static_cast<double>(refusals);
        state.counters["peak_hour_duty_pct"] = peak;
        state.counters["longest_silence_s"] = silence;
        state.counters["restarts"] = restarts;
    }
    // With VESK_AIRTIME_LOGS naming a directory: each program's log and the air's
    // transmissions (one line each: simulated end time, board, destination, frame type or -1,
    // fragment index, air seconds, relayed, acknowledgement) kept there under the row's name.
    static void keep_logs(std::string row, World& w, const std::vector<meshsim::Transmission>& log) {
        const char* dir = std::getenv("VESK_AIRTIME_LOGS");
        if (dir == nullptr || *dir == '\0') return;
        for (char& c : row)
            if (c == '/' || c == ':') c = '_';
        const fs::path base = fs::path(dir) / row;
        std::error_code ec;
        fs::create_directories(base, ec);
        for (auto& p : w.programs)
            for (const auto& f : fs::directory_iterator(p->dir(), ec))
                if (f.path().extension() == ".log")
                    fs::copy_file(f.path(), base / (p->side().name + "_" + f.path().filename().string()),
                                  fs::copy_options::overwrite_existing, ec);
        std::ofstream air(base / "air.txt");
        for (const auto& t : log) {
            const auto head = fragment_head(t);
            air << std::chrono::duration<double>(t.ended - w.start_time).count() / kScale << ' ' << t.board << ' '
                << t.to << ' ' << (head ? head->type : -2) << ' ' << (head ? head->index : -1) << ' '
                << t.airtime_seconds << ' ' << t.relayed << ' ' << t.acknowledgement << '\n';
        }
        std::ofstream sides(base / "sides.txt");
        for (const auto& s : w.sides_) sides << s.name << ' ' << s.num << '\n';
    }
};

// A hub and 2 or 6 nodes, nothing written, for two simulated hours.
void BM_DutyIdle(benchmark::State& state) {
    if (!runnable(state)) return;
    for (auto _ : state) {
        World w(static_cast<int>(state.range(0)), 0, {.duty_cycle = true});
        w.start();
        DutyWatch watch{"DutyIdle_" + std::to_string(state.range(0))};
        while (w.sim_now() < kDutyRun) {
            watch.sample(w);
            World::sleep_sim(10);
        }
        const auto end = Clock::now();
        const double sim_s = w.sim_now();
        const auto log = w.log.until(end);
        report_air(state, w, log, sim_s);
        watch.report(state, w, log, sim_s);
        for (auto& p : w.programs) p->stop();
        state.SetIterationTime(std::chrono::duration<double>(end - w.start_time).count());
    }
}
BENCHMARK(BM_DutyIdle)->Arg(2)->Arg(6)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A hub and two nodes, each writing a message every kDutyEvery minutes for two simulated
// hours, then until every copy arrived (at most kDutyTail more).
void BM_DutyCycle(benchmark::State& state) {
    if (!runnable(state)) return;
    for (auto _ : state) {
        World w(2, 0, {.duty_cycle = true});
        w.start();
        std::vector<Written> written;
        std::map<std::pair<std::size_t, std::string>, double> got;  // (program, id) -> when
        auto check = [&] {
            const double now = w.sim_now();
            for (const auto& m : written)
                for (std::size_t i = 0; i < w.programs.size(); ++i) {
                    if (i == m.author || got.contains({i, m.id})) continue;
                    vesk::database::DbFileOverride use(w.programs[i]->db());
                    if (DatabaseManager::get_message(m.id)) got[{i, m.id}] = now;
                    DatabaseManager::close_thread_connection();
                }
        };
        const std::size_t due_per = w.programs.size() - 1;
        DutyWatch watch{"DutyCycle"};
        for (int minute = kDutyEvery; minute * 60.0 <= kDutyRun; minute += kDutyEvery) {
            while (w.sim_now() < minute * 60.0) {
                watch.sample(w);
                World::sleep_sim(5);
            }
            check();
            for (std::size_t i = 0; i < w.programs.size(); ++i) {
                const double at = w.sim_now();
                written.push_back(
                    Written{w.programs[i]->post(w.sides_[i].name + " minute " + std::to_string(minute)), i, at});
            }
        }
        const double last = w.sim_now();
        while (got.size() < written.size() * due_per && w.sim_now() < last + kDutyTail) {
            watch.sample(w);
            check();
            World::sleep_sim(10);
        }
        check();
        const auto end = Clock::now();
        const double sim_s = w.sim_now();
        const auto log = w.log.until(end);
        report_air(state, w, log, sim_s);
        watch.report(state, w, log, sim_s);
        double slowest = 0;
        for (const auto& m : written)
            for (std::size_t i = 0; i < w.programs.size(); ++i) {
                const auto it = got.find({i, m.id});
                slowest = std::max(slowest, it != got.end() ? it->second - m.at : sim_s - m.at);
            }
        for (auto& p : w.programs) p->stop();
        state.counters["delivered"] = static_cast<double>(got.size());
        state.counters["due"] = static_cast<double>(written.size() * due_per);
        state.counters["slowest_s"] = slowest;
        state.SetIterationTime(std::chrono::duration<double>(end - w.start_time).count());
    }
}
BENCHMARK(BM_DutyCycle)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--node") == 0) return node_helper(argc, argv);
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::strncmp(argv[i], "--benchmark_list_tests", 22) == 0;
    const char* isolated = std::getenv(kIsolatedEnv);
    if (!listing && (isolated == nullptr || std::strcmp(isolated, "1") != 0)) {
        // Again, inside a network namespace of its own.
        if (const auto words = testkit::private_net()) {
            std::vector<std::string> args = *words;
            args.push_back(self_exe());
            for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
            std::vector<char*> c;
            for (auto& a : args) c.push_back(a.data());
            c.push_back(nullptr);
            ::setenv(kIsolatedEnv, "1", 1);
            ::execv(c[0], c.data());
            g_no_isolation = std::string("tools/testkit/private_net could not be run: ") + std::strerror(errno);
        } else {
            g_no_isolation = "no network namespace can be made here (tools/testkit/private_net --probe)";
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
