// What the user is told about the board link and the mail poll, against the real program under
// tmux (and headless where that is the case), one case each:
//   - the board's simulator killed with SIGKILL and started again: the footer says the link is
//     lost, then reconnecting with the attempt's reason, then back; a poll meanwhile says it
//     could not reach the board;
//   - a mail poll on a full disk: the failure with its reason, then the hub's mail once room
//     is made; with three messages waiting, all three in the first poll after room is made;
//   - polls that worked and brought nothing say nothing; with no hub, "no hub answered" is
//     said once, when that state begins;
//   - a board address or serial path named in the settings that cannot be reached: a WARNING
//     naming it and the reason, on screen and in the log, and the demo device because of it;
//   - a relay token of 17 characters: named, and the board stays connected;
//   - headless without the set-up, or with a damaged settings file: status 1, the reason on
//     standard error and in the log.
//
// The whole program runs in a network namespace of its own (PRIVATE_NET): the simulated boards
// (in this process, or the meshsim program) and the programs meet on its loopback only. The
// full disk is a small tmpfs in a mount namespace of the test's own (entered before any thread
// starts); where mounts cannot be made (not root) that case skips with the reason, or fails
// when VESK_REQUIRE_NETNS=1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/ui/tests/tmux_program.h"
#include "store/crypto_utils.h"
#include "store/database.h"
#include "store/models.h"
#include "tools/meshsim/sim.h"
#include "tools/testkit/ports.h"
#include "tools/testkit/process.h"
#include "tools/testkit/program_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using vesk::database::DatabaseManager;
using vesk::tmux_test::quote;
using vesk::tmux_test::run;
using namespace std::chrono_literals;

std::string enter_private_mounts() {
    if (::geteuid() != 0) return "not root: no mounts can be made";
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("making / private: ") + std::strerror(errno);
    }
    return {};
}
// Entered while the process has one thread; empty when mounts can be made.
const std::string g_no_mounts = enter_private_mounts();

bool strict() {
    const char* v = std::getenv("VESK_REQUIRE_NETNS");
    return v != nullptr && std::string(v) == "1";
}

// Whether something accepts TCP connections on the loopback port.
bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The footer's status line: the one that begins with the role block (" [C] C:" or " [H] C:"),
// up to a notice that may stand over its right end.
std::string footer_of(const std::string& screen) {
    std::istringstream in(screen);
    std::string footer;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(" [C] C:", 0) == 0 || line.rfind(" [H] C:", 0) == 0)
            footer = line.substr(0, line.find("\u258C"));
    }
    return footer;
}

std::string now_stamp() {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&t, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
    return buf;
}

// A message of EN.TALK signed by a writer of its own; `body_size` letters of a body that does
// not compress (a few of these fill a radio answer).
vesk::models::Message signed_message(const std::string& id, std::size_t body_size = 0) {
    vesk::models::Message m;
    m.msg_id = id;
    m.area_name = "EN.TALK";
    m.from_user = "Olga";
    m.from_node = "0x77";
    m.to_user = "All";
    m.to_node = "*";
    m.subject = "Subject " + id;
    m.timestamp = now_stamp();
    m.body = "Written as " + id;
    std::uint32_t x = 2463534242u ^ static_cast<std::uint32_t>(std::hash<std::string>{}(id));
    for (std::size_t i = 0; i < body_size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        m.body += static_cast<char>('a' + x % 26);
    }
    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);
    std::array<std::uint8_t, 32> enc{};
    enc.fill(8);
    vesk::crypto::sign_message(m, vesk::crypto::SigningKey(seed), vesk::crypto::EncryptionKey(enc));
    return m;
}

// Settings with the log at DEBUG (the area list logs the end of each poll there).
ordered_json with_debug_log(ordered_json cfg) {
    cfg["log_level"] = "DEBUG";
    return cfg;
}

constexpr std::uint32_t HUB_NUM = 0xa9ea0001;
constexpr std::uint32_t NODE_NUM = 0xc11e0001;

class LinkCase : public vesk::tmux_test::Program {
public:
    using Program::keys;
    using Program::save_capture;
    using Program::screen;
    using Program::wait_for;
    using Program::wait_until;
    // ---- what the cases use ----
    fs::path home() const { return home_; }
    void settings(const ordered_json& extra) {
        ordered_json cfg{{"language", "en"},
                         {"terms_accepted", true},
                         {"first_name", "Ann"},
                         {"mock_mode", false},
                         {"internet_sync_enabled", false},
                         {"new_mail_announce_enabled", false},
                         {"internet_probe_resolvers", ordered_json::array({"127.0.0.1"})},
                         {"log_level", "INFO"}};
        for (const auto& [k, v] : extra.items()) cfg[k] = v;
        std::ofstream(home_ / "config.json") << cfg.dump(2);
    }
    ordered_json tcp_board(int port) const {
        return {{"connection_type", "tcp"}, {"tcp_host", "127.0.0.1:" + std::to_string(port)}};
    }

    // The meshsim program with one board on `port` (started again on the same port after a kill).
    void start_meshsim(int port) {
        meshsim_.emplace(std::vector<std::string>{(vesk::tmux_test::bin_dir() / "meshsim").string(), "--boards", "1",
                                                  "--base-port", std::to_string(port)},
                         home_.string() + ".meshsim.log");
        ASSERT_TRUE(wait_until([&] { return accepts(port); }, 30)) << read_all(home_.string() + ".meshsim.log");
    }
    void kill_meshsim() {
        ASSERT_TRUE(meshsim_ && meshsim_->pid() > 0);
        ASSERT_EQ(::kill(meshsim_->pid(), SIGKILL), 0);
        meshsim_->wait(10s);
        meshsim_.reset();
    }

    // Simulated boards in this process: a hub board and the node's.
    vesk::meshsim::Simulator& sim() {
        if (!sim_) {
            vesk::meshsim::AirOptions air;
            air.ack_timeout = 60ms;
            air.max_retransmissions = 2;
            sim_ = std::make_unique<vesk::meshsim::Simulator>(air);
            for (auto [num, role] : {std::pair{HUB_NUM, meshtastic::Config_DeviceConfig_Role_ROUTER},
                                     std::pair{NODE_NUM, meshtastic::Config_DeviceConfig_Role_CLIENT}}) {
                vesk::meshsim::BoardSpec spec;
                spec.node_num = num;
                spec.role = role;
                spec.announce_on_start = false;
                sim_->add_board(spec);
            }
        }
        return *sim_;
    }
    int board_port(std::uint32_t num) { return sim().board(num).port(); }

    // A hub program (headless) on the hub board with one message in EN.TALK.
    void start_hub_with_mail(const std::string& msg_id) {
        hub_ = std::make_unique<vesk::testkit::ProgramNode>(
            "hub", board_port(HUB_NUM), vesk::testkit::ProgramSpec{.settings = {{"new_mail_announce_enabled", false}}});
        hub_->prepare_store();
        hub_->add(signed_message(msg_id));
        hub_->start();
    }

    // A hub program (headless) on the hub board with these messages in EN.TALK.
    void start_hub_with(const std::vector<vesk::models::Message>& messages) {
        hub_ = std::make_unique<vesk::testkit::ProgramNode>(
            "hub", board_port(HUB_NUM), vesk::testkit::ProgramSpec{.settings = {{"new_mail_announce_enabled", false}}});
        hub_->prepare_store();
        for (const auto& m : messages) hub_->add(m);
        hub_->start();
    }

    // A message stored on the running hub.
    void hub_add(const vesk::models::Message& m) { hub_->add(m); }

    // The node's store with EN.TALK subscribed.
    void node_store() {
        vesk::database::DbFileOverride use(home_ / "tk-vesk.db");
        DatabaseManager::init_db();
        DatabaseManager::add_echo_area("EN.TALK", "Talk");
        DatabaseManager::close_thread_connection();
    }
    bool node_has(const std::string& msg_id) {
        vesk::database::DbFileOverride use(home_ / "tk-vesk.db");
        const bool has = DatabaseManager::get_message(msg_id).has_value();
        DatabaseManager::close_thread_connection();
        return has;
    }

    // The base directory on a tmpfs of 4 MiB (what it holds copied over); fill() takes its last
    // byte, unfill() gives the room back.
    bool small_disk() {
        if (!g_no_mounts.empty()) {
            if (strict()) {
                ADD_FAILURE() << "mounts are needed: " << g_no_mounts;
            } else {
                skipped_ = "mounts cannot be made here: " + g_no_mounts;
            }
            return false;
        }
        const fs::path keep = home_.string() + ".keep";
        fs::create_directories(keep);
        fs::copy(home_, keep, fs::copy_options::recursive);
        EXPECT_EQ(::mount("tmpfs", home_.c_str(), "tmpfs", 0, "size=4m,mode=0700"), 0) << std::strerror(errno);
        mounted_ = true;
        fs::copy(keep, home_, fs::copy_options::recursive);
        fs::remove_all(keep);
        return true;
    }
    void fill() {
        const int fd = ::open((home_ / "fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {}
        while (::write(fd, block.data(), 1) > 0) {}
        ASSERT_EQ(errno, ENOSPC);
        ::close(fd);
    }
    void unfill() { fs::remove(home_ / "fill"); }

    // The program under tmux in this process's network namespace (where the boards are), its
    // radio waits `time_scale` times as long (the poll timer too), `width` columns wide.
    void start_here(double time_scale = 1.0, int width = 132) {
        new_session("t",
                    "-x " + std::to_string(width) + " -y 43 -e TK_VESK_HOME=" + quote(home_.string()) +
                        " -e TK_VESK_TIME_SCALE=" + std::to_string(time_scale) + " -e TERM=xterm-256color",
                    program_.string());
    }
    std::string footer() { return footer_of(screen()); }
    // The notices' texts as one line: what stands right of their bars (U+258C) on each line,
    // white space collapsed (a notice wraps its text, and may stand over the footer's lines).
    std::string text() {
        std::istringstream in(screen());
        std::string out;
        for (std::string line; std::getline(in, line);) {
            const auto bar = line.rfind("\u258C");
            if (bar != std::string::npos) out += " " + line.substr(bar + std::string("\u258C").size());
        }
        return std::regex_replace(out, std::regex("\\s+"), " ");
    }
    // Waits until a notice shows `what`.
    bool shows(const std::string& what, int seconds = 60) {
        return wait_until([&] { return text().find(what) != std::string::npos; }, seconds);
    }
    bool footer_shows(const std::string& text, int seconds = 60) {
        return wait_until([&] { return footer().find(text) != std::string::npos; }, seconds);
    }
    std::string log() const { return log_text(); }
    // The debug log alone (the plain log repeats its lines from INFO up).
    std::string main_log() const {
        std::string all;
        std::error_code ec;
        for (const auto& f : fs::directory_iterator(home_, ec)) {
            const std::string name = f.path().filename().string();
            if (f.path().extension() != ".log" || name == "tk-vesk.log" || name == "tk-vesk-hang.log") continue;
            all += read_all(f.path());
        }
        return all;
    }
    // Mail polls the area list saw end (a DEBUG line each).
    std::size_t polls_ended() const { return count_of(main_log(), "Area list reload finished"); }
    // How many times `what` came onto the screen (absent, then shown) while `polls` more mail
    // polls ended, sampled every 100 ms; nothing when they did not end within `seconds`.
    std::optional<int> appearances(const std::string& what, std::size_t polls, int seconds) {
        const std::size_t until = polls_ended() + polls;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        int seen = 0;
        bool shown = false;
        while (std::chrono::steady_clock::now() < end) {
            const bool now_shown = text().find(what) != std::string::npos;
            if (now_shown && !shown) ++seen;
            shown = now_shown;
            if (polls_ended() >= until) return seen;
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }

    // Headless: the program's own end within `limit`, else SIGTERM.
    struct Headless {
        std::optional<int> status;  // nothing: it ran on until the limit
        std::string err, log;
    };
    Headless run_headless(std::chrono::milliseconds limit = 30s) {
        const fs::path err = home_.string() + ".stderr";
        vesk::testkit::ChildProcess child(
            vesk::testkit::ProcessSpec{.argv = {program_.string()},
                                       .env = {{"TK_VESK_HOME", home_.string()}, {"TK_VESK_HEADLESS", "1"}},
                                       .drop_program_env = true,
                                       .err = err});
        Headless h;
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until && !h.status) h.status = child.wait(100ms);
        if (!h.status) child.stop();
        h.err = read_all(err);
        h.log = read_all(home_ / "tk-vesk.log");
        return h;
    }

    std::string skipped_;

protected:
    void TearDown() override {
        end_server();
        hub_.reset();
        meshsim_.reset();
        if (mounted_) ::umount2(home_.c_str(), MNT_DETACH);
        std::error_code ec;
        fs::remove(home_.string() + ".stderr", ec);
        fs::remove(home_.string() + ".meshsim.log", ec);
        Program::TearDown();
        sim_.reset();
    }

    std::optional<vesk::testkit::ChildProcess> meshsim_;
    std::unique_ptr<vesk::meshsim::Simulator> sim_;
    std::unique_ptr<vesk::testkit::ProgramNode> hub_;
    bool mounted_ = false;
};

struct Case {
    const char* name;
    std::function<void(LinkCase&)> run;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A board named in the settings that cannot be opened: the WARNING names it and why, on screen
// and in the log, and the demo device runs because of it.
void expect_named_board_warning(LinkCase& c, const ordered_json& board, const std::string& named,
                                const std::string& reason) {
    c.settings(board);
    c.start_here();
    const std::string shown = "Board " + named + " cannot be reached (";
    ASSERT_TRUE(c.shows(shown, 90)) << c.screen();
    EXPECT_NE(c.text().find("running on the demo device"), std::string::npos) << c.screen();
    EXPECT_TRUE(c.footer_shows("MOCK", 10)) << c.screen();
    const std::string log = c.log();
    EXPECT_TRUE(
        std::regex_search(log, std::regex("\\[WARNING\\][^\\n]*Board " +
                                          std::regex_replace(named, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                                          " named in the settings cannot be reached: [^\\n]*" + reason)))
        << log;
    c.save_capture("link-named-" + std::regex_replace(named, std::regex("[^A-Za-z0-9.]"), "_"));
}

}  // namespace

class LinkState : public LinkCase, public ::testing::WithParamInterface<Case> {};

TEST_P(LinkState, IsShownAsItIs) {
    GetParam().run(*this);
    if (!skipped_.empty()) GTEST_SKIP() << skipped_;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkState,
    ::testing::Values(
        // The board's simulator killed: lost at once, then reconnecting with the attempt's
        // reason, a poll meanwhile fails naming the board; started again: back.
        Case{"board_killed_and_back",
             [](LinkCase& c) {
                 const int port = vesk::testkit::free_tcp_port();
                 c.start_meshsim(port);
                 c.settings(c.tcp_board(port));
                 // Wide enough that the notices (at the right) leave the footer's status readable.
                 c.start_here(0.2, 200);
                 ASSERT_TRUE(c.footer_shows("RADIO", 120)) << c.screen();
                 EXPECT_NE(c.footer().find("Hub:"), std::string::npos);
                 c.kill_meshsim();
                 ASSERT_TRUE(c.shows("Board link lost: connection closed by the board", 20)) << c.screen();
                 c.save_capture("link-lost");
                 ASSERT_TRUE(c.wait_until(
                     [&] {
                         const auto f = c.footer();
                         return std::regex_search(f, std::regex("RECONNECTING \\(attempt [0-9]+\\): cannot connect"));
                     },
                     30))
                     << c.screen();
                 EXPECT_EQ(c.footer().find("RADIO"), std::string::npos) << c.footer();
                 // The reason and the hub tag, once no notice stands over them.
                 EXPECT_TRUE(c.footer_shows("Connection refused Internet: \u2717 Hub: \u2717", 40)) << c.screen();
                 c.save_capture("link-reconnecting");
                 // The poll timer (12 s at this scale) runs a poll during the outage.
                 ASSERT_TRUE(c.shows("Mail poll failed: could not reach the board", 60)) << c.screen();
                 EXPECT_EQ(c.text().find("New messages:"), std::string::npos) << c.screen();
                 c.start_meshsim(port);
                 ASSERT_TRUE(c.shows("Board link back", 60)) << c.screen();
                 ASSERT_TRUE(c.footer_shows("RADIO", 30)) << c.screen();
                 EXPECT_EQ(c.footer().find("RECONNECTING"), std::string::npos) << c.footer();
                 c.save_capture("link-back");
             }},
        // The node's store on a full disk: the poll that pulls the hub's message fails saying
        // the disk is full; once room is made the next poll brings it.
        Case{"poll_on_a_full_disk",
             [](LinkCase& c) {
                 c.node_store();
                 c.settings(c.tcp_board(c.board_port(NODE_NUM)));
                 if (!c.small_disk()) return;
                 c.start_here(0.2);
                 ASSERT_TRUE(c.footer_shows("RADIO", 120)) << c.screen();
                 c.fill();
                 c.start_hub_with_mail("f1000001");
                 ASSERT_TRUE(c.shows("Mail poll failed: the disk is full", 180)) << c.screen();
                 c.save_capture("link-poll-disk-full");
                 EXPECT_FALSE(c.node_has("f1000001"));
                 c.unfill();
                 ASSERT_TRUE(c.wait_until([&] { return c.node_has("f1000001"); }, 180)) << c.screen();
                 EXPECT_TRUE(c.shows("New messages: 1", 30)) << c.screen();
             }},
        // Polls that worked and brought nothing say nothing.
        Case{"quiet_polls_say_nothing",
             [](LinkCase& c) {
                 c.node_store();
                 c.settings(with_debug_log(c.tcp_board(c.board_port(NODE_NUM))));
                 c.start_hub_with({});
                 c.start_here(0.2);
                 ASSERT_TRUE(c.footer_shows("RADIO", 120)) << c.screen();
                 ASSERT_TRUE(c.wait_until([&] { return c.polls_ended() >= 1; }, 120)) << c.screen();
                 const auto news = c.appearances("New messages", 2, 240);
                 ASSERT_TRUE(news) << "two more polls did not end\n" << c.main_log();
                 EXPECT_EQ(*news, 0) << c.screen();
                 EXPECT_EQ(c.text().find("no hub answered"), std::string::npos) << c.screen();
             }},
        // No hub at all: said once, when the state begins, and not at the polls that follow.
        Case{"no_hub_said_once",
             [](LinkCase& c) {
                 c.node_store();
                 c.settings(with_debug_log(c.tcp_board(c.board_port(NODE_NUM))));
                 c.start_here(0.2);
                 ASSERT_TRUE(c.footer_shows("RADIO", 120)) << c.screen();
                 const auto said = c.appearances("Mail poll: no hub answered", 3, 300);
                 ASSERT_TRUE(said) << "three polls did not end\n" << c.main_log();
                 EXPECT_EQ(*said, 1) << c.screen();
                 EXPECT_EQ(c.text().find("New messages"), std::string::npos) << c.screen();
             }},
        // A full disk with three messages waiting: the polls fail saying so, and ask the hub for
        // nothing they could not store; the first poll after room is made brings all three.
        Case{"full_disk_then_room_brings_every_waiting_message",
             [](LinkCase& c) {
                 c.node_store();
                 c.settings(with_debug_log(c.tcp_board(c.board_port(NODE_NUM))));
                 if (!c.small_disk()) return;
                 c.start_here(0.2);
                 ASSERT_TRUE(c.footer_shows("RADIO", 120)) << c.screen();
                 // The node finds its hub first (a quiet poll it answers): the polls that follow
                 // are addressed to it.
                 c.start_hub_with({});
                 ASSERT_TRUE(c.wait_until(
                     [&] { return c.main_log().find("Radio sync starts with hub") != std::string::npos; }, 240))
                     << c.screen();
                 c.fill();
                 const std::vector<std::string> ids = {"f2000001", "f2000002", "f2000003"};
                 // Together one radio data answer within the hub's air for one requester in an
                 // hour; each poll that fetched them and could not store them would spend that
                 // air again.
                 for (const auto& id : ids) c.hub_add(signed_message(id, 400));
                 ASSERT_TRUE(c.shows("Mail poll failed: the disk is full", 180)) << c.screen();
                 // A minute on the full disk: five polls at this scale, each failing (the log
                 // cannot grow on this disk, so no line counts them).
                 std::this_thread::sleep_for(60s);
                 for (const auto& id : ids) EXPECT_FALSE(c.node_has(id)) << id;
                 c.unfill();
                 const auto all_in = [&] {
                     return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return c.node_has(id); });
                 };
                 // The next poll starts within a poll period (12 s here) and brings all three.
                 EXPECT_TRUE(c.wait_until(all_in, 60)) << c.screen();
                 EXPECT_TRUE(c.shows("New messages: 3", 30)) << c.screen();
                 EXPECT_EQ(c.text().find("Mail poll incomplete"), std::string::npos) << c.screen();
                 c.save_capture("link-full-disk-three-waiting");
             }},
        Case{"wrong_tcp_address",
             [](LinkCase& c) {
                 expect_named_board_warning(c, {{"connection_type", "tcp"}, {"tcp_host", "127.0.0.1:1"}}, "127.0.0.1:1",
                                            "refused");
             }},
        Case{"unknown_host_name",
             [](LinkCase& c) {
                 expect_named_board_warning(c, {{"connection_type", "tcp"}, {"tcp_host", "boardy.invalid:4403"}},
                                            "boardy.invalid:4403", "boardy.invalid");
             }},
        Case{"wrong_serial_path",
             [](LinkCase& c) {
                 expect_named_board_warning(c, {{"connection_type", "serial"}, {"serial_port", "/dev/ttyNOPE"}},
                                            "/dev/ttyNOPE", "/dev/ttyNOPE");
             }},
        // A relay token one character short: named as the deployment's, and only the relay
        // road is off; the board stays connected.
        Case{"short_relay_token",
             [](LinkCase& c) {
                 std::ofstream(c.home() / "deployment.json") << ordered_json{
                     {"RELAY_HOST", "127.0.0.1"},
                     {"RELAY_HOST_FALLBACK_IP", ""},
                     {"RELAY_TOKEN", "TESTTOKEN00000000"},
                     {"GITHUB_RAW_HOST", "127.0.0.1"},
                     {"NETWORK_STATS_HOST", "127.0.0.1"}}.dump();
                 c.settings(c.tcp_board(c.board_port(NODE_NUM)));
                 c.start_here();
                 ASSERT_TRUE(c.shows("RELAY_TOKEN must be 18 ASCII letters and digits", 120)) << c.screen();
                 EXPECT_NE(c.text().find("The relay road is off"), std::string::npos) << c.screen();
                 ASSERT_TRUE(c.footer_shows("RADIO", 60)) << c.screen();
                 EXPECT_EQ(c.text().find("demo device"), std::string::npos) << c.screen();
                 EXPECT_TRUE(std::regex_search(c.log(), std::regex("\\[WARNING\\][^\\n]*RELAY_TOKEN must be 18")))
                     << c.log();
                 c.save_capture("link-short-relay-token");
             }},
        // Headless, the set-up never done: status 1, why on standard error and in the log.
        Case{"headless_without_setup",
             [](LinkCase& c) {
                 const auto h = c.run_headless();
                 ASSERT_TRUE(h.status) << "it ran on like a service; its log:\n" << h.log;
                 EXPECT_EQ(*h.status, 1) << h.err;
                 EXPECT_NE(h.err.find("tk-vesk: tk-vesk cannot start: "), std::string::npos) << h.err;
                 EXPECT_NE(h.err.find("The set-up (language, terms) is not done"), std::string::npos) << h.err;
                 EXPECT_TRUE(std::regex_search(
                     h.log, std::regex("\\[ERROR\\][^\\n]*The set-up \\(language, terms\\) is not done")))
                     << h.log;
             }},
        // Headless on a damaged settings file (it is kept aside and the set-up would start
        // again): status 1, both said.
        Case{"headless_damaged_settings",
             [](LinkCase& c) {
                 std::ofstream(c.home() / "config.json") << "{\"language\": \"en\", \"terms_accepted\": tr";
                 const auto h = c.run_headless();
                 ASSERT_TRUE(h.status) << "it ran on like a service; its log:\n" << h.log;
                 EXPECT_EQ(*h.status, 1) << h.err;
                 EXPECT_NE(h.err.find("could not be read"), std::string::npos) << h.err;
                 EXPECT_NE(h.err.find("The set-up (language, terms) is not done"), std::string::npos) << h.err;
                 EXPECT_NE(h.log.find("The set-up (language, terms) is not done"), std::string::npos) << h.log;
             }}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
