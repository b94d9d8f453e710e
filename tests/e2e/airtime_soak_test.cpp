// The radio road under air time, for half an hour of simulated time: a hub without internet
// and two nodes, each a whole headless program on a simulated LongFast board with the LoRa
// air-time model on. Every side writes one message a minute into the area they share; on the
// way a node is killed (SIGKILL) and started again, the simulated air goes away and comes back
// (every board with it), and the hub is killed and started again.
//
// Time runs scaled: the air time by the simulator's factor, and every radio wait of the
// programs (carrier rounds and back-off, request waits, the mail poll, the heartbeat) by the
// same factor through TK_VESK_TIME_SCALE, so the run keeps the proportions of real air. The
// boards wait for acknowledgements and retransmit as the meshsim tool's boards do, scaled
// alike. Every figure below is in simulated seconds.
//
// It asserts that every message written reaches every other program once, each within
// kDeliveryBound of its writing, and prints what was written, delivered, duplicated, the
// slowest delivery and the air time spent per delivered copy. A second run holds every board
// to EU868's duty cycle (no outages, a message every five minutes per side) and asserts the
// same within kDutyDeliveryBound, and that every push a node took as acknowledged is in the
// hub's store.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <set>

#include <signal.h>

#include "tests/e2e/topology.h"
#include "tools/meshsim/sim.h"
#include "tools/testkit/ports.h"

namespace {

using namespace vesk::e2e;
namespace testkit = vesk::testkit;
namespace meshsim = vesk::meshsim;

constexpr const char* TALK = "EN.TALK";
// Real seconds per simulated second.
constexpr double kScale = 0.08;
constexpr int kMinutes = 30;
// Every copy must arrive within this many simulated seconds of its writing: a mail poll runs
// once a minute on each node, and one pass carries an area's new messages both ways; the
// bound leaves room for a pass that starts just before a message is written, for the poll
// that brings the hub's copy on to the other node, and for the outages of the run.
constexpr double kDeliveryBound = 900.0;
// Under EU868's duty cycle (10 % of a rolling hour: 360 s of air per board and hour) each side
// writes every kDutyEvery minutes, so that the work fits every board's share (each copy's floor
// is about 5 s of air across the boards, against some 1,000 s of the three boards' shares in
// the half hour). A board past its share sends nothing of its client's until enough of its
// hour has aged out, at most one window; what it refused waits and goes then. So a copy may
// wait out one window beyond the ordinary bound, and no more.
constexpr int kDutyEvery = 5;
constexpr double kDutyWindow = 3600.0;
constexpr double kDutyDeliveryBound = kDeliveryBound + kDutyWindow;

double sim_now(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kScale;
}

void sleep_sim(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds * kScale)); }

// The first column of every row `sql` gives (its one parameter, when given, bound to `param`),
// read with SQLite directly from a store the running program shares (WAL mode, read only, a
// busy time-out); nothing when the store cannot be read yet.
std::vector<std::string> column_of(const fs::path& db, const char* sql, const std::string* param = nullptr) {
    std::vector<std::string> out;
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(h);
        return out;
    }
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) == SQLITE_OK) {
        if (param != nullptr) sqlite3_bind_text(st, 1, param->c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(st) == SQLITE_ROW)
            if (const auto* t = sqlite3_column_text(st, 0)) out.emplace_back(reinterpret_cast<const char*>(t));
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
}

// The message ids of an area in a store, every id as often as it occurs.
std::vector<std::string> stored_ids(const fs::path& db, const std::string& area) {
    return column_of(db, "SELECT msg_id FROM messages WHERE area_name = ?", &area);
}

// The ids of the pushes a hub acknowledged to this store (the client records each
// acknowledgement it took).
std::vector<std::string> acked_ids(const fs::path& db) { return column_of(db, "SELECT msg_id FROM hub_acks"); }

// The simulated air with its boards on fixed ports, so that it can go away and come back.
class Air {
public:
    struct BoardDef {
        std::uint32_t num;
        meshtastic::Config_DeviceConfig_Role role;
        int port;
    };
    // `duty_cycle`: every board held to its region's (EU868: 10 % of a rolling simulated hour).
    // `duty_percent` above 0: held to that share instead of the region's.
    Air(std::vector<BoardDef> boards, bool duty_cycle, double duty_percent = 0)
        : boards_(std::move(boards)), duty_cycle_(duty_cycle), duty_percent_(duty_percent) {
        start();
    }
    void start() {
        meshsim::AirOptions air;
        air.airtime = true;
        air.airtime_scale = kScale;
        air.duty_cycle = duty_cycle_;
        air.duty_cycle_percent = duty_percent_;
        // The meshsim tool's boards: 300 ms for an acknowledgement (plus the air time of the
        // packet and its answer), then up to three retransmissions.
        air.ack_timeout = std::chrono::milliseconds(static_cast<int>(300 * kScale));
        air.max_retransmissions = 3;
        sim_ = std::make_unique<meshsim::Simulator>(air);
        for (const auto& b : boards_) {
            meshsim::BoardSpec spec;
            spec.node_num = b.num;
            spec.role = b.role;
            spec.preset = meshtastic::Config_LoRaConfig_ModemPreset_LONG_FAST;
            spec.tcp_port = static_cast<std::uint16_t>(b.port);
            spec.announce_on_start = false;
            // A board held to no duty cycle is one of a region that has none: the programs
            // size their air by their board's region.
            if (!duty_cycle_) spec.region = meshtastic::Config_LoRaConfig_RegionCode_US;
            sim_->add_board(spec);
        }
        sim_->announce_all();
    }
    // Every board goes, with the air time spent so far kept.
    void stop() {
        airtime_before_ += airtime_now();
        refusals_before_ = refusals();
        sim_.reset();
    }
    // Seconds of LoRa air time of every board since the start of the run.
    double airtime() const { return airtime_before_ + airtime_now(); }
    // The highest share of its rolling hour a board holds now, in percent; packets refused.
    double duty_now() const {
        double d = 0;
        if (sim_)
            for (auto* b : sim_->boards()) d = std::max(d, b->duty_cycle_used_percent());
        return d;
    }
    std::uint64_t refusals() const {
        std::uint64_t n = refusals_before_;
        if (sim_)
            for (auto* b : sim_->boards()) n += b->stats().duty_cycle_refusals;
        return n;
    }

private:
    double airtime_now() const {
        double s = 0;
        if (sim_)
            for (auto* b : sim_->boards()) s += b->stats().airtime_seconds;
        return s;
    }
    std::vector<BoardDef> boards_;
    bool duty_cycle_;
    double duty_percent_;
    std::unique_ptr<meshsim::Simulator> sim_;
    double airtime_before_ = 0;
    std::uint64_t refusals_before_ = 0;
};

// One whole program on one board.
class Program {
public:
    Program(const fs::path& home, const std::string& name, const std::string& node_id, int board_port, const Json& dep)
        : node_(home, node_id, name, dep) {
        fs::create_directories(home / "language");
        for (const auto& f : fs::directory_iterator(VESK_LANGUAGE_DIR))
            fs::copy_file(f.path(), home / "language" / f.path().filename(), fs::copy_options::overwrite_existing);
        const char* level = std::getenv("VESK_SOAK_LOG_LEVEL");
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
            // Nothing listens there: no program has internet, the hub included.
            {"internet_probe_resolvers", Json::array({"127.0.0.1:9"})},
            {"dht_bootstrap_nodes", Json::array({Json::array({"127.0.0.1", 9})})},
            {"stun_servers", Json::array({Json::array({"127.0.0.1", 9})})},
            {"log_level",
             level != nullptr ? level : "INFO"}}.dump(2);
        node_.must({"subscribe", TALK, "English talk"});
    }
    ~Program() { stop(); }
    void start() {
        ++starts_;
        // VESK_SOAK_PROGRAM: another build of the program, measured with the same air.
        const char* other = std::getenv("VESK_SOAK_PROGRAM");
        program_ =
            std::make_unique<Child>(std::vector<std::string>{other != nullptr && *other != '\0' ? other : TK_VESK_EXE},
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
    // SIGUSR1: the user's own mail poll.
    void ask_for_poll() {
        if (program_) ::kill(program_->pid(), SIGUSR1);
    }
    std::string post(const std::string& subject) { return node_.post(TALK, subject, "Written at " + subject); }
    std::vector<std::string> ids() const { return stored_ids(node_.home() / "tk-vesk.db", TALK); }
    std::vector<std::string> acked() const { return acked_ids(node_.home() / "tk-vesk.db"); }
    const std::string& name() const { return node_.name(); }
    std::string log() const { return slurp(node_.home() / "tk-vesk.log"); }

private:
    Node node_;
    std::unique_ptr<Child> program_;
    int starts_ = 0;
};

struct Written {
    std::string id;
    std::size_t author;
    double at;                              // simulated seconds since the start
    std::map<std::size_t, double> arrived;  // program -> simulated seconds since the start
};

// One run of the soak.
struct Plan {
    int minutes;      // how long the sides write
    int every;        // each side writes one message every this many minutes
    bool outages;     // a node, the air and the hub go away and come back on the way
    bool duty_cycle;  // every board held to EU868's duty cycle
    double bound;     // every copy arrives within this many simulated seconds of its writing
    const char* tag;  // of the printed figures
};

void run_soak(const Plan& plan) {
    TempDir dir("vesk-soak");
    Json dep = deployment(std::string(64, '0'), 9, RELAY_TOKEN);
    dep["RELAY_HOST"] = "127.0.0.1:9";
    dep["GITHUB_RAW_HOST"] = "127.0.0.1:9";
    dep["NETWORK_STATS_HOST"] = "127.0.0.1:9";

    const std::vector<Air::BoardDef> defs{
        {0x5a1d0001, meshtastic::Config_DeviceConfig_Role_ROUTER, testkit::free_tcp_port()},
        {0x5a1d0002, meshtastic::Config_DeviceConfig_Role_CLIENT, testkit::free_tcp_port()},
        {0x5a1d0003, meshtastic::Config_DeviceConfig_Role_CLIENT, testkit::free_tcp_port()}};
    Air air(defs, plan.duty_cycle);
    std::vector<std::unique_ptr<Program>> programs;
    const char* names[] = {"hub", "node1", "node2"};
    for (std::size_t i = 0; i < defs.size(); ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "0x%x", defs[i].num);
        programs.push_back(std::make_unique<Program>(dir.path() / names[i], names[i], id, defs[i].port, dep));
    }
    for (auto& p : programs) p->start();

    const auto start = std::chrono::steady_clock::now();
    std::vector<Written> written;
    std::set<std::string> known;
    auto check_arrivals = [&] {
        for (std::size_t i = 0; i < programs.size(); ++i) {
            const auto ids = programs[i]->ids();
            const std::set<std::string> have(ids.begin(), ids.end());
            const double now = sim_now(start);
            for (auto& w : written)
                if (w.author != i && !w.arrived.contains(i) && have.contains(w.id)) w.arrived[i] = now;
        }
    };
    auto all_arrived = [&] {
        return std::all_of(written.begin(), written.end(),
                           [&](const Written& w) { return w.arrived.size() == programs.size() - 1; });
    };

    // The script of the run, in simulated minutes.
    bool node1_down = false, air_down = false, hub_down = false;
    double peak_duty = 0;
    auto wait_until = [&](double sim_s) {
        while (sim_now(start) < sim_s) {
            check_arrivals();
            peak_duty = std::max(peak_duty, air.duty_now());
            sleep_sim(5);
        }
    };
    for (int minute = 1; minute <= plan.minutes; ++minute) {
        wait_until(minute * 60.0);
        if (minute % plan.every != 0) continue;
        if (plan.outages) {
            if (minute == 9) {
                programs[1]->kill_hard();
                node1_down = true;
            }
            if (minute == 11 && node1_down) {
                programs[1]->start();
                node1_down = false;
            }
            if (minute == 16) {
                air.stop();
                air_down = true;
            }
            if (air_down && minute == 17) {
                air.start();
                air_down = false;
            }
            if (minute == 22) {
                programs[0]->kill_hard();
                hub_down = true;
            }
            if (hub_down && minute == 23) {
                programs[0]->start();
                hub_down = false;
            }
        }
        // The three sides write at once, each with its own node's identity and composers.
        std::vector<std::future<Written>> posts;
        for (std::size_t i = 0; i < programs.size(); ++i) {
            posts.push_back(std::async(std::launch::async, [&, i] {
                const double at = sim_now(start);
                const std::string id = programs[i]->post(names[i] + std::string(" minute ") + std::to_string(minute));
                return Written{id, i, at, {}};
            }));
        }
        for (auto& f : posts) {
            written.push_back(f.get());
            known.insert(written.back().id);
        }
    }
    const double last_written = sim_now(start);
    while (!all_arrived() && sim_now(start) < last_written + plan.bound) {
        check_arrivals();
        peak_duty = std::max(peak_duty, air.duty_now());
        sleep_sim(5);
    }
    check_arrivals();
    const double airtime = air.airtime();

    // Figures.
    std::size_t delivered = 0, late = 0, duplicates = 0, strangers = 0;
    double slowest = 0;
    std::string slowest_text;
    for (const auto& w : written) {
        for (const auto& [i, t] : w.arrived) {
            ++delivered;
            const double took = t - w.at;
            if (took > plan.bound) ++late;
            if (took > slowest) {
                slowest = took;
                slowest_text = w.id + " from " + names[w.author] + " to " + names[i];
            }
        }
    }
    for (std::size_t i = 0; i < programs.size(); ++i) {
        std::map<std::string, int> count;
        for (const auto& id : programs[i]->ids()) ++count[id];
        for (const auto& [id, n] : count) {
            if (n > 1) duplicates += static_cast<std::size_t>(n - 1);
            if (!known.contains(id)) ++strangers;
        }
    }
    const std::size_t expected = written.size() * (programs.size() - 1);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "[%s] written %zu messages, %zu copies due; delivered %zu, late %zu, duplicates %zu, unknown %zu\n"
        "[%s] slowest delivery %.0f s (%s); bound %.0f s\n"
        "[%s] air time %.1f s in all, %.2f s per delivered copy; %.0f simulated s in %.0f s of real time\n"
        "[%s] highest share of a board's hour %.1f %%; packets refused at the duty cycle %llu\n",
        plan.tag, written.size(), expected, delivered, late, duplicates, strangers, plan.tag, slowest,
        slowest_text.c_str(), plan.bound, plan.tag, airtime,
        delivered > 0 ? airtime / static_cast<double>(delivered) : 0.0, sim_now(start), wall, plan.tag, peak_duty,
        static_cast<unsigned long long>(air.refusals()));
    // What a node took as acknowledged by the hub is in the hub's store.
    const auto at_hub = programs[0]->ids();
    const std::set<std::string> hub_has(at_hub.begin(), at_hub.end());
    for (std::size_t i = 1; i < programs.size(); ++i)
        for (const auto& id : programs[i]->acked())
            EXPECT_TRUE(hub_has.contains(id)) << names[i] << " took " << id << " as acknowledged; the hub lacks it";
    for (const auto& w : written) {
        if (w.arrived.size() == programs.size() - 1) continue;
        std::string missing;
        for (std::size_t i = 0; i < programs.size(); ++i)
            if (i != w.author && !w.arrived.contains(i)) missing += std::string(" ") + names[i];
        ADD_FAILURE() << w.id << " written on " << names[w.author] << " at " << w.at << " s never reached" << missing;
    }
    EXPECT_EQ(delivered, expected);
    EXPECT_EQ(late, 0u) << "slowest " << slowest << " s: " << slowest_text;
    EXPECT_EQ(duplicates, 0u);
    EXPECT_EQ(strangers, 0u);
    for (auto& p : programs) {
        EXPECT_TRUE(p->alive()) << p->name() << " ended on its own";
        p->stop();
    }
}

TEST(AirtimeSoak, EveryMessageArrivesOnceWithinTheBound) {
    run_soak({.minutes = kMinutes,
              .every = 1,
              .outages = true,
              .duty_cycle = false,
              .bound = kDeliveryBound,
              .tag = "soak"});
}

TEST(AirtimeSoak, UnderEu868sDutyCycleEveryMessageArrivesOnceWithinTheBound) {
    run_soak({.minutes = kMinutes,
              .every = kDutyEvery,
              .outages = false,
              .duty_cycle = true,
              .bound = kDutyDeliveryBound,
              .tag = "duty"});
}

}  // namespace

namespace {

// Lines of a program's log that contain `text`, from line `from` on.
std::vector<std::string> log_lines_with(const std::string& log, const std::string& text, std::size_t from = 0) {
    std::vector<std::string> out;
    std::size_t line = 0, at = 0;
    while (at < log.size()) {
        const std::size_t end = std::min(log.find('\n', at), log.size());
        if (line >= from && log.substr(at, end - at).find(text) != std::string::npos)
            out.push_back(log.substr(at, end - at));
        at = end + 1;
        ++line;
    }
    return out;
}

std::size_t line_count(const std::string& log) {
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
}

// A node whose board rests at its duty cycle (held to 0.5 % of its hour, so that a few minutes
// of beacons and polls reach it): the user's poll during the rest ends within the request's
// time-out and says that the radio rests, and no program restarts itself while the board rests
// on, for longer than the network-service watchdog's limit.
TEST(AirtimeSoak, ARestOfTheBoardNeverRestartsTheProgramAndTheUsersPollSaysWhy) {
    TempDir dir("vesk-rest");
    Json dep = deployment(std::string(64, '0'), 9, RELAY_TOKEN);
    dep["RELAY_HOST"] = "127.0.0.1:9";
    dep["GITHUB_RAW_HOST"] = "127.0.0.1:9";
    dep["NETWORK_STATS_HOST"] = "127.0.0.1:9";
    const std::vector<Air::BoardDef> defs{
        {0x5a1e0001, meshtastic::Config_DeviceConfig_Role_ROUTER, testkit::free_tcp_port()},
        {0x5a1e0002, meshtastic::Config_DeviceConfig_Role_CLIENT, testkit::free_tcp_port()}};
    Air air(defs, true, 0.5);
    Program hub(dir.path() / "hub", "hub", "0x5a1e0001", defs[0].port, dep);
    Program node(dir.path() / "node", "node", "0x5a1e0002", defs[1].port, dep);
    hub.start();
    node.start();
    const auto start = std::chrono::steady_clock::now();
    const std::string rest_text = "the radio rests for";
    while (log_lines_with(node.log(), rest_text).empty() && sim_now(start) < 3600) sleep_sim(5);
    ASSERT_FALSE(log_lines_with(node.log(), rest_text).empty()) << "the node's board never rested";
    const double rest_seen = sim_now(start);

    // The user asks for a poll while the board rests (again while a timed poll still runs:
    // the program starts one poll at a time).
    std::size_t mark = 0;
    double asked = 0;
    bool started = false;
    while (!started && sim_now(start) < rest_seen + 900) {
        mark = line_count(node.log());
        node.ask_for_poll();
        asked = sim_now(start);
        while (sim_now(start) < asked + 60) {
            sleep_sim(2);
            const std::string log = node.log();
            if (!log_lines_with(log, "mail poll not started", mark).empty()) break;
            if (!log_lines_with(log, "The user's mail poll started", mark).empty()) {
                started = true;
                break;
            }
        }
        if (!started) sleep_sim(10);
    }
    ASSERT_TRUE(started) << "the user's poll never started";
    const double request_timeout = 3.5 * 60;  // the hub request's time-out, simulated
    std::vector<std::string> done;
    while (sim_now(start) < asked + 3 * request_timeout) {
        sleep_sim(5);
        const std::string log = node.log();
        const auto begun = log_lines_with(log, "The user's mail poll started", mark);
        if (begun.empty()) continue;
        // The first poll done after the user's began.
        const auto at = log.find(begun.front());
        const auto rest_of_log = log.substr(at);
        done = log_lines_with(rest_of_log, "Mail poll done");
        if (!done.empty()) break;
    }
    const double took = sim_now(start) - asked;
    ASSERT_FALSE(done.empty()) << "the user's poll did not end within " << took << " simulated s";
    std::printf("[rest] board rested at %.0f s; the user's poll ended after %.0f s: %s\n", rest_seen, took,
                done.front().c_str());
    EXPECT_LE(took, request_timeout + 60);
    if (done.front().find("rests at its duty cycle") == std::string::npos) {
        std::string tail;
        const std::string log = node.log();
        std::size_t line = 0;
        for (std::size_t at = 0; at < log.size(); ++line) {
            const std::size_t end = std::min(log.find('\n', at), log.size());
            if (line + 80 >= mark) tail += log.substr(at, end - at) + "\n";
            at = end + 1;
        }
        ADD_FAILURE() << "the user's poll did not say that the radio rests: " << done.front() << "\n" << tail;
    }

    // The board rests on (its hour is full): no program restarts itself for it.
    const double watchdog_limit = 480;
    while (sim_now(start) < asked + 2 * watchdog_limit) sleep_sim(10);
    for (Program* p : {&hub, &node}) {
        EXPECT_TRUE(p->alive()) << p->name() << " ended";
        EXPECT_TRUE(log_lines_with(p->log(), "made no progress").empty()) << p->name() << " restarted itself";
    }
    hub.stop();
    node.stop();
}

}  // namespace
