// The lists of the real program under tmux, one case of the table each: an open
// message list shows mail as it arrives with the cursor kept on its message; a
// node next to a hub (two programs on simulated boards, as scripts/demo-network
// runs them) subscribes to RU.TALK, a global area of the hub; after 40x12 and
// back to 80x24 the area list shows its top rows again; and `?` shows the keys
// of the screen it is pressed on.
//
// Every outside address points at loopback, and the whole test runs in a
// network namespace of its own (the programs find each other's boards there).
#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "store/database.h"
#include "store/models.h"
#include "app/ui/tests/tmux_program.h"
#include "frame_forge/deployment.h"
#include "meshtastic/config.pb.h"
#include "platform/text/hex.h"
#include "tools/meshsim/sim.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using vesk::database::DatabaseManager;
using vesk::tmux_test::Program;
using vesk::tmux_test::quote;
using vesk::tmux_test::run;

vesk::models::Message echo(std::string id, std::string subject, std::string ts) {
    vesk::models::Message m;
    m.msg_id = std::move(id);
    m.area_name = "EN.TALK";
    m.from_user = "Olga";
    m.from_node = "0x1234";
    m.to_user = "All";
    m.to_node = "*";
    m.subject = std::move(subject);
    m.timestamp = std::move(ts);
    m.body = "Body of " + m.subject;
    m.is_verified = true;
    return m;
}

class Lists;
struct Case {
    const char* name;
    std::function<void(Lists&)> run;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Lists : public Program, public ::testing::WithParamInterface<Case> {
public:
    // The cases of the table drive the program through these.
    using Program::expect_whole_layout;
    using Program::keys;
    using Program::save_capture;
    using Program::screen;
    using Program::screen_lines;
    using Program::start;
    using Program::use_store;
    using Program::wait_for;
    using Program::wait_for_any;
    using Program::wait_until;
    using Program::wait_without_toasts;

    static constexpr std::uint32_t HUB_NUM = 0x5a1d0011;
    static constexpr std::uint32_t NODE_NUM = 0x5a1d0012;

    void TearDown() override {
        DatabaseManager::close_thread_connection();
        if (!hub_home_.empty()) {
            end_session("hub");
            std::error_code ec;
            fs::remove_all(hub_home_, ec);
        }
        Program::TearDown();  // ends the tmux server before the boards go
        sim_.reset();
        vesk::frame_forge::reset_deployment();
    }

    // The program on the demo device with EN.TALK and two messages in it.
    void demo_with_en_talk() {
        write_config({{"language", "en"},
                      {"terms_accepted", true},
                      {"tree_mode", true},
                      {"first_name", "Ann"},
                      {"last_name", "Tester"},
                      {"mock_mode", true},
                      {"mock_has_internet", false},
                      {"device", "0xb53e3355"},
                      {"connection_type", "serial"},
                      {"internet_probe_resolvers", ordered_json::array({"127.0.0.1"})}});
        use_store();
        DatabaseManager::init_db();
        DatabaseManager::add_echo_area("EN.TALK", "English talk");
        ASSERT_TRUE(DatabaseManager::add_message(echo("aa000001", "First topic", "2026-12-01 10:00")));
        ASSERT_TRUE(DatabaseManager::add_message(echo("aa000002", "Second topic", "2026-12-01 11:00")));
        DatabaseManager::close_thread_connection();
    }

    // Area list -> EN.TALK (the eighth row: header, NETMAIL, header, three folders, header).
    void open_en_talk() {
        ASSERT_TRUE(wait_for("EN.TALK")) << screen();
        for (int i = 0; i < 7; ++i) keys("Down");
        keys("Enter");
        ASSERT_TRUE(wait_for("Second topic")) << screen();
    }

    void resize(int w, int h) {
        run("tmux -L " + socket_ + " resize-window -t t -x " + std::to_string(w) + " -y " + std::to_string(h));
    }

    // The help's lines (between its title and its button), opened with `?` and closed again.
    std::string help_of_screen(const std::string& capture) {
        keys("?");
        EXPECT_TRUE(wait_for("HELP AND HOT KEYS")) << screen();
        const std::string s = screen();
        save_capture(capture);
        keys("Escape");
        EXPECT_TRUE(wait_until([&] { return screen().find("HELP AND HOT KEYS") == std::string::npos; })) << screen();
        return s;
    }

    // The simulated air with a hub's board and a node's board, the hub's program with the
    // three base areas (as scripts/demo-network sets it up), and the fixture's own program
    // on the node's board with EN.TALK.
    void demo_network() {
        const auto psk = random_key();
        sim_ = std::make_unique<vesk::meshsim::Simulator>(quick_air());
        meshtastic::Channel ch;
        ch.set_index(1);
        ch.set_role(meshtastic::Channel::SECONDARY);
        ch.mutable_settings()->set_name("Meshtastic-VESK");
        ch.mutable_settings()->set_psk(std::string(psk.begin(), psk.end()));
        for (auto [num, role] : {std::pair{HUB_NUM, meshtastic::Config_DeviceConfig_Role_ROUTER},
                                 std::pair{NODE_NUM, meshtastic::Config_DeviceConfig_Role_CLIENT}}) {
            vesk::meshsim::BoardSpec spec;
            spec.node_num = num;
            spec.role = role;
            spec.announce_on_start = false;
            sim_->add_board(spec).set_channel(ch);
        }
        sim_->announce_all();
        hub_home_ = fs::path(home_.string() + "-hub");
        const ordered_json deployment{
            {"RELAY_HOST", "127.0.0.1"},           {"RELAY_HOST_FALLBACK_IP", ""},
            {"RELAY_TOKEN", "TESTTOKEN000000000"}, {"VESK_MESH_CHANNEL_PSK", vesk::text::to_hex(psk)},
            {"GITHUB_RAW_HOST", "127.0.0.1"},      {"NETWORK_STATS_HOST", "127.0.0.1"}};
        for (const auto& [home, num, name] :
             {std::tuple{hub_home_, HUB_NUM, "Hub"}, std::tuple{home_, NODE_NUM, "Ann"}}) {
            fs::create_directories(home / "language");
            for (const auto& f : fs::directory_iterator(vesk::tmux_test::bin_dir() / "language"))
                fs::copy_file(f.path(), home / "language" / f.path().filename(), fs::copy_options::skip_existing);
            std::ofstream(home / "deployment.json") << deployment.dump();
            std::ofstream(home / "config.json") << ordered_json{
                {"language", "en"},
                {"terms_accepted", true},
                {"tree_mode", true},
                {"first_name", name},
                {"last_name", "Demo"},
                {"mock_mode", false},
                {"connection_type", "tcp"},
                {"tcp_host", "127.0.0.1:" + std::to_string(sim_->board(num).port())},
                {"internet_sync_enabled", false},
                {"new_mail_announce_enabled", false},
                {"internet_probe_resolvers", ordered_json::array({"127.0.0.1"})},
                {"log_level", "DEBUG"}}.dump(2);
            vesk::database::set_db_file(home / "tk-vesk.db");
            DatabaseManager::init_db();
            if (home == hub_home_) {
                DatabaseManager::add_echo_area("RU.TALK", "Russian talk");
                DatabaseManager::add_echo_area("EN.TALK", "English talk");
                DatabaseManager::add_echo_area("ZH.TALK", "Chinese talk");
            } else {
                DatabaseManager::add_echo_area("EN.TALK", "English talk");
            }
            DatabaseManager::close_thread_connection();
        }
        vesk::database::set_db_file({});
        start_on_board("hub", hub_home_);
        ASSERT_TRUE(wait_until([&] { return hub_screen().find("ZH.TALK") != std::string::npos; })) << hub_screen();
        start_on_board("t", home_);  // the fixture's own session: keys() and screen() reach it
    }
    // A program in this test's network (where the simulated boards are), not one of its own.
    void start_on_board(const std::string& session, const fs::path& home) {
        new_session(session, "-x 100 -y 30 -e TK_VESK_HOME=" + quote(home.string()) + " -e TERM=xterm-256color",
                    program_.string());
    }
    std::string hub_screen() { return run("tmux -L " + socket_ + " capture-pane -p -t hub"); }

    std::optional<vesk::database::AreaRecord> area_of_node(const std::string& name) {
        use_store();
        auto a = DatabaseManager::get_area(name);
        DatabaseManager::close_thread_connection();
        return a;
    }

private:
    static std::array<std::uint8_t, 32> random_key() {
        std::random_device rd;
        std::array<std::uint8_t, 32> k{};
        for (auto& b : k) b = static_cast<std::uint8_t>(rd());
        return k;
    }
    static vesk::meshsim::AirOptions quick_air() {
        vesk::meshsim::AirOptions air;
        air.ack_timeout = std::chrono::milliseconds(60);
        air.max_retransmissions = 2;
        return air;
    }

    std::unique_ptr<vesk::meshsim::Simulator> sim_;
    fs::path hub_home_;
};

TEST_P(Lists, Case) { GetParam().run(*this); }

// The index of the row holding `text` among the rows of the subscription list (" — ").
std::optional<std::size_t> echo_row(const std::vector<std::string>& lines, const std::string& text) {
    std::size_t row = 0;
    for (const auto& l : lines) {
        if (l.find(" \u2014 ") == std::string::npos || l.find(".TALK") == std::string::npos) continue;
        if (l.find(text) != std::string::npos) return row;
        ++row;
    }
    return std::nullopt;
}

const Case kCases[] = {
    {"MailArrivingInAnOpenList",
     [](Lists& t) {
         t.demo_with_en_talk();
         t.start(80, 24);
         t.open_en_talk();
         ASSERT_TRUE(t.wait_without_toasts()) << t.screen();
         t.keys("End");  // the cursor on "Second topic", the second row
         // Mail stored while the list is open (by another connection, as a poll's or the
         // radio's), dated before the rest: each row comes first and pushes the others down.
         // Two arrivals, one after the other: the list follows the store, not one reload that
         // happens to come after the first (the sync the list asks for when it opens).
         for (const auto& [id, subject, ts] : {std::tuple{"aa000003", "Arrived first", "2026-12-01 09:00"},
                                               std::tuple{"aa000004", "Arrived second", "2026-12-01 08:00"}}) {
             t.use_store();
             ASSERT_TRUE(DatabaseManager::add_message(echo(id, subject, ts)));
             DatabaseManager::close_thread_connection();
             ASSERT_TRUE(t.wait_for(subject, 30)) << "the open list never showed " << subject << ":\n" << t.screen();
         }
         t.save_capture("list-mail-arrived-80x24");
         // The cursor stayed on its message: Enter opens "Second topic", not the row now second.
         t.keys("Enter");
         ASSERT_TRUE(t.wait_for("SUBJ:")) << t.screen();
         EXPECT_NE(t.screen().find("SUBJ: Second topic"), std::string::npos) << t.screen();
     }},
    {"SubscribeToRuTalkOnTheDemoNetwork",
     [](Lists& t) {
         t.demo_network();
         ASSERT_TRUE(t.wait_for("NETMAIL")) << t.screen();
         // S opens the dialog once the hub's board has been heard (until then it says no hub is near).
         ASSERT_TRUE(t.wait_until(
             [&] {
                 t.keys("s");
                 return t.wait_for("Subscribe to an echo area", 3);
             },
             120))
             << t.screen();
         const auto shown = t.wait_for_any({"RU.TALK \u2014 Russian talk", "There are no regional echo areas",
                                            "The hub did not answer", "no echo areas"},
                                           120);
         t.save_capture("subscribe-demo-network-100x30");
         ASSERT_EQ(shown, std::optional<std::string>("RU.TALK \u2014 Russian talk")) << t.screen();
         EXPECT_NE(t.screen().find("ZH.TALK \u2014 Chinese talk"), std::string::npos) << t.screen();
         const auto row = echo_row(t.screen_lines(), "RU.TALK");
         ASSERT_TRUE(row) << t.screen();
         t.keys("Tab");  // the region field is off: the list is next
         for (std::size_t i = 0; i < *row; ++i) t.keys("Down");
         t.keys("Space");
         t.keys("Tab");
         t.keys("Tab");
         t.keys("Enter");
         ASSERT_TRUE(t.wait_for("Subscribed to 1 area(s)")) << t.screen();
         ASSERT_TRUE(t.wait_for("RU.TALK")) << t.screen();
         const auto area = t.area_of_node("RU.TALK");
         ASSERT_TRUE(area.has_value());
         EXPECT_TRUE(area->is_subscribed);
         EXPECT_EQ(area->scope.value_or("global"), "global");
         EXPECT_FALSE(t.area_of_node("ZH.TALK").has_value()) << "only the ticked area";
     }},
    {"ResizeTo40x12AndBack",
     [](Lists& t) {
         t.demo_with_en_talk();
         t.start(80, 24);
         ASSERT_TRUE(t.wait_for("EN.TALK")) << t.screen();
         ASSERT_TRUE(t.wait_without_toasts()) << t.screen();
         t.resize(40, 12);
         ASSERT_TRUE(t.wait_until([&] { return t.screen_lines().size() <= 12; })) << t.screen();
         for (int i = 0; i < 7; ++i) t.keys("Down");  // the cursor on EN.TALK: the small list scrolls
         ASSERT_TRUE(t.wait_until([&] { return t.screen().find("NETMAIL") == std::string::npos; }, 10))
             << "at 40x12 the cursor on EN.TALK scrolls NETMAIL away:\n"
             << t.screen();
         t.resize(80, 24);
         // Drawn anew at the full width (the column header shows all its columns).
         ASSERT_TRUE(t.wait_for("Total     New  Echo")) << t.screen();
         ASSERT_TRUE(t.wait_without_toasts()) << t.screen();
         t.save_capture("area-list-after-40x12-80x24");
         const std::string s = t.screen();
         for (const char* row : {"Netmail", "NETMAIL", "Local folders", "ARCHIVE", "EN.TALK"})
             EXPECT_NE(s.find(row), std::string::npos) << row << "\n" << s;
         t.expect_whole_layout(80, 24, "Q/Esc:");
     }},
    {"HelpListsTheKeysOfItsScreen",
     [](Lists& t) {
         t.demo_with_en_talk();
         t.start(80, 24);
         ASSERT_TRUE(t.wait_for("EN.TALK")) << t.screen();
         ASSERT_TRUE(t.wait_without_toasts()) << t.screen();
         const std::string areas = t.help_of_screen("help-area-list-80x24");
         t.open_en_talk();
         ASSERT_TRUE(t.wait_without_toasts()) << t.screen();
         const std::string list = t.help_of_screen("help-message-list-80x24");
         struct Want {
             const std::string* help;
             const char* keys;
             const char* text;
             bool shown;
         } wants[] = {
             {&areas, "S", "Subscribe", true},
             {&areas, "A/Alt\\+A", "Find area", true},
             {&areas, "F4/Ctrl\\+T", "Tree view", false},
             {&list, "F4/Ctrl\\+T", "Tree view", true},
             {&list, "C", "New message", true},
             {&list, "S", "Subscribe", false},
             {&list, "Ctrl\\+Q/Ctrl\\+C", "Quit", true},
         };
         for (const auto& w : wants) {
             // A line of the help: the keys, at least two blanks, the text.
             const std::regex line(std::string("(^| |\u2502)") + w.keys + " {2,}" + w.text + "( |\u2502|$)");
             bool found = false;
             std::istringstream in(*w.help);
             for (std::string l; std::getline(in, l);) found = found || std::regex_search(l, line);
             EXPECT_EQ(found, w.shown) << (w.help == &areas ? "area list" : "message list") << ": " << w.keys << " "
                                       << w.text << "\n"
                                       << *w.help;
         }
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, Lists, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
