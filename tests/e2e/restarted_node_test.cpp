// A node killed in the middle of a poll and started again at once, on the simulated air: a hub
// without internet and a node, each a whole headless program on a simulated LongFast board with
// the LoRa air-time model on. Four messages wait at the hub for the node; the node starts, and
// some 10 s into its first poll, before any of them reached it, it is killed (SIGKILL) and
// started again 15 s later. The requests of its new process are
// the same as its old process's first ones (same sender, same area, same position in the
// area), so a hub that took them for copies of the old ones would answer nothing, and the node
// would wait for an answer as long as the hub is present. The case asserts that all four arrive within kBound of the new start, the time of
// an ordinary poll with room to spare.
//
// Time runs scaled as in the air-time soak: the simulator's air time and every radio wait of
// the programs (TK_VESK_TIME_SCALE) by kScale. Every figure below is in simulated seconds.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>

#include "tests/e2e/topology.h"
#include "tools/meshsim/sim.h"
#include "tools/testkit/ports.h"

namespace {

using namespace vesk::e2e;
namespace testkit = vesk::testkit;
namespace meshsim = vesk::meshsim;

constexpr const char* TALK = "EN.TALK";
// Real seconds per simulated second.
constexpr double kScale = 0.2;
constexpr std::size_t kWaiting = 4;
// How far into its poll the node is killed, and how long it stays down.
constexpr double kKillAfter = 10.0;
constexpr double kDownFor = 15.0;
// All the waiting messages reach the restarted node within this many simulated seconds of its
// start: its start, one pass of the area (a request, the hub's offer, the node's request for the
// data and the messages, some 35 s of it on this air), with room to spare. A node whose first
// request goes unanswered waits a whole broadcast wait (60 s) before it asks again, and an
// addressed request unanswered keeps it waiting minutes.
constexpr double kBound = 60.0;
// The first start's poll begins within this.
constexpr double kFirstPollWithin = 240.0;

double sim_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count() / kScale;
}

void sleep_sim(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds * kScale)); }

// The message ids of an area in a store the running program shares (WAL mode, read only, a
// busy time-out); nothing when the store cannot be read yet.
std::set<std::string> stored_ids(const fs::path& db, const std::string& area) {
    std::set<std::string> out;
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(h);
        return out;
    }
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT msg_id FROM messages WHERE area_name = ?", -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, area.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(st) == SQLITE_ROW)
            if (const auto* t = sqlite3_column_text(st, 0)) out.emplace(reinterpret_cast<const char*>(t));
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
}

// One whole headless program on one simulated board, without internet.
class Program {
public:
    Program(const fs::path& home, const std::string& name, std::uint32_t node_num, int board_port, const Json& dep)
        : node_(home, id_of(node_num), name, dep) {
        fs::create_directories(home / "language");
        for (const auto& f : fs::directory_iterator(VESK_LANGUAGE_DIR))
            fs::copy_file(f.path(), home / "language" / f.path().filename(), fs::copy_options::overwrite_existing);
        std::ofstream(home / "config.json") << Json{
            {"language", "en"},
            {"terms_accepted", true},
            {"first_name", name},
            {"connection_type", "tcp"},
            {"tcp_host", "127.0.0.1:" + std::to_string(board_port)},
            {"internet_sync_enabled", false},
            {"near_scout_enabled", false},
            {"gateway_lease_enabled", false},
            {"broker_span_enabled", false},
            // Nothing listens there.
            {"internet_probe_resolvers", Json::array({"127.0.0.1:9"})},
            {"dht_bootstrap_nodes", Json::array({Json::array({"127.0.0.1", 9})})},
            {"stun_servers", Json::array({Json::array({"127.0.0.1", 9})})},
            {"log_level", "DEBUG"}}.dump(2);
        node_.must({"subscribe", TALK, "English talk"});
    }
    ~Program() { stop(); }
    static std::string id_of(std::uint32_t num) {
        char id[16];
        std::snprintf(id, sizeof id, "0x%x", num);
        return id;
    }
    void start() {
        ++starts_;
        log_from_ = log_sizes();
        program_ =
            std::make_unique<Child>(std::vector<std::string>{exe("tk-vesk", TK_VESK_EXE)},
                                    std::map<std::string, std::string>{{"TK_VESK_HOME", node_.home().string()},
                                                                       {"TK_VESK_HEADLESS", "1"},
                                                                       {"TK_VESK_TIME_SCALE", std::to_string(kScale)}},
                                    node_.home() / ("stdout-" + std::to_string(starts_) + ".txt"),
                                    node_.home() / ("stderr-" + std::to_string(starts_) + ".txt"));
    }
    void kill_hard() {
        if (!program_) return;
        program_->kill_now();
        program_.reset();
    }
    void stop() {
        if (program_) program_->stop(30s);
        program_.reset();
    }
    bool alive() { return program_ && program_->alive(); }
    std::string post(const std::string& subject, const std::string& body) { return node_.post(TALK, subject, body); }
    std::set<std::string> ids() const { return stored_ids(node_.home() / "tk-vesk.db", TALK); }
    // What the program's logs gained since its latest start (it names a log file of its own
    // at each start).
    std::string log_of_this_start() const {
        std::string out;
        for (const auto& [path, size] : log_sizes()) {
            const auto was = log_from_.find(path);
            const std::string text = slurp(path);
            const std::size_t from = was == log_from_.end() ? 0 : std::min(was->second, text.size());
            out += text.substr(from);
        }
        return out;
    }

private:
    Node node_;
    std::unique_ptr<Child> program_;
    int starts_ = 0;
    std::map<fs::path, std::uintmax_t> log_from_;

    std::map<fs::path, std::uintmax_t> log_sizes() const {
        std::map<fs::path, std::uintmax_t> out;
        for (const auto& f : fs::directory_iterator(node_.home()))
            if (f.path().extension() == ".log" && f.path().stem() != "tk-vesk-hang") out[f.path()] = f.file_size();
        return out;
    }
};

// The last lines of a log, at most some 16 KiB of it.
std::string tail(const std::string& log) { return log.size() > 16384 ? log.substr(log.size() - 16384) : log; }

// Some `n` characters of words that do not repeat much, so that they do not compress away.
std::string varied_text(std::size_t n, unsigned seed) {
    static const char* words[] = {"river", "lantern", "copper", "meadow", "signal", "harbor", "thistle", "granite",
                                  "orbit", "willow",  "ember",  "quartz", "falcon", "cinder", "marsh",   "tundra"};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        s += words[rng() % 16];
        s += std::to_string(rng() % 1000);
        s += ' ';
    }
    return s;
}

std::size_t have_of(const std::set<std::string>& have, const std::vector<std::string>& wanted) {
    return static_cast<std::size_t>(
        std::count_if(wanted.begin(), wanted.end(), [&](const std::string& id) { return have.contains(id); }));
}

TEST(RestartedNode, ItsNextPollIsAnsweredAsAnyPoll) {
    TempDir dir("vesk-restarted");
    Json dep = deployment(std::string(64, '0'), 9, RELAY_TOKEN);
    dep["RELAY_HOST"] = "127.0.0.1:9";
    dep["GITHUB_RAW_HOST"] = "127.0.0.1:9";
    dep["NETWORK_STATS_HOST"] = "127.0.0.1:9";

    constexpr std::uint32_t kHubNum = 0x5a1e0001, kNodeNum = 0x5a1e0002;
    const int hub_port = testkit::free_tcp_port(), node_port = testkit::free_tcp_port();
    meshsim::AirOptions air;
    air.airtime = true;
    air.airtime_scale = kScale;
    air.ack_timeout = std::chrono::milliseconds(static_cast<int>(300 * kScale));
    air.max_retransmissions = 3;
    meshsim::Simulator sim(air);
    for (const auto& [num, role, port] :
         {std::tuple{kHubNum, meshtastic::Config_DeviceConfig_Role_ROUTER, hub_port},
          std::tuple{kNodeNum, meshtastic::Config_DeviceConfig_Role_CLIENT, node_port}}) {
        meshsim::BoardSpec spec;
        spec.node_num = num;
        spec.role = role;
        spec.preset = meshtastic::Config_LoRaConfig_ModemPreset_LONG_FAST;
        spec.tcp_port = static_cast<std::uint16_t>(port);
        spec.announce_on_start = false;
        sim.add_board(spec);
    }
    sim.announce_all();

    Program hub(dir.path() / "hub", "hub", kHubNum, hub_port, dep);
    Program node(dir.path() / "node", "node", kNodeNum, node_port, dep);
    const auto sim_ms = [](double s) { return std::chrono::milliseconds(static_cast<long long>(s * kScale * 1000)); };
    hub.start();

    // Four messages came to the hub for the node, long enough that a pass of them takes a while
    // on the air.
    std::vector<std::string> waiting;
    for (std::size_t i = 0; i < kWaiting; ++i)
        waiting.push_back(hub.post("message " + std::to_string(i + 1), varied_text(900, static_cast<unsigned>(i))));

    // The node starts and polls; some 10 s into the poll it is killed.
    node.start();
    const std::string request_line = "Frame SYNC_REQ area=EN.TALK sent to ";
    ASSERT_TRUE(wait_until([&] { return node.log_of_this_start().find(request_line) != std::string::npos; },
                           sim_ms(kFirstPollWithin), 10ms))
        << "the node sent no request to the hub; its log:\n"
        << tail(node.log_of_this_start());
    const auto poll_began = std::chrono::steady_clock::now();
    sleep_sim(kKillAfter);
    const std::size_t before_kill = have_of(node.ids(), waiting);
    node.kill_hard();
    const double killed_at = sim_since(poll_began);
    ASSERT_LT(before_kill, kWaiting) << "the poll ended within " << killed_at << " s: nothing left to wait for";

    // Started again soon after: its poll is answered as any poll is.
    sleep_sim(kDownFor);
    node.start();
    const auto restart = std::chrono::steady_clock::now();
    std::size_t arrived = 0;
    double took = 0;
    // Looks on a little past the bound, so that a late arrival shows how late it was.
    do {
        took = sim_since(restart);
        arrived = have_of(node.ids(), waiting);
        if (arrived < kWaiting) sleep_sim(0.5);
    } while (arrived < kWaiting && took < kBound + 30);
    std::printf(
        "[restart] killed %.1f s into a poll with %zu of %zu messages; down %.0f s; after the new start %zu of %zu "
        "in %.1f s (bound %.0f s)\n",
        killed_at, before_kill, kWaiting, kDownFor, arrived, kWaiting, took, kBound);
    EXPECT_EQ(arrived, kWaiting) << "the restarted node's poll was not answered; its log since the new start:\n"
                                 << tail(node.log_of_this_start());
    EXPECT_LE(took, kBound);
    EXPECT_TRUE(hub.alive()) << "the hub ended";
    EXPECT_TRUE(node.alive()) << "the node ended";
}

}  // namespace
