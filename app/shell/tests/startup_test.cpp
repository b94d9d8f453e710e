// Start-up order, first screens, the service starters' condition table, callbacks and the
// network-service watchdog of the application object.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "air_carrier/tests/board_double.h"
#include "air_carrier/tests/test_peer.h"
#include "core/config.h"
#include "core/locale_manager.h"
#include "app/shell/tests/shell_fixture.h"
#include "tools/meshsim/sim.h"

namespace vesk::shell::testing {
namespace {

// Keeps the recorded order and drops stops, screens and notices, so a comparison with its result
// checks both which services came up and in what sequence. A service that was restarted appears
// twice.
std::vector<std::string> services_started(const std::vector<std::string>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
        if (e.rfind("start:", 0) == 0 || e.rfind("create:", 0) == 0) out.push_back(e);
    return out;
}

// Gives the first position, or -1 when the event is absent. Since -1 is less than every real
// position, an "A before B" check passes wrongly when A is missing, so the earliest event of a
// chain has to be checked for presence first.
std::ptrdiff_t index_of(const std::vector<std::string>& v, const std::string& e) {
    auto it = std::find(v.begin(), v.end(), e);
    return it == v.end() ? -1 : it - v.begin();
}

TEST(Startup, AreaListFirstThenConnectThenServicesInOrderThenPoll) {
    TempHome home;
    home.write_config({{"language", "en"}, {"terms_accepted", true}, {"mock_mode", true}, {"mock_role", "CLIENT"}});
    RunningApp r;
    r.start();
    // The polling notice is the last event of the start-up that is compared here. The events are
    // copied once after it, so the positions below come from the same snapshot.
    ASSERT_TRUE(eventually([&] { return r.host.has_event("notify:msg_startup_polling"); }));
    const auto ev = r.host.events();
    const auto screen = index_of(ev, "screen:area_list");
    const auto connecting = index_of(ev, "notify:msg_wizard_connecting");
    const auto cleared = index_of(ev, "clear");
    const auto polling = index_of(ev, "notify:msg_startup_polling");
    // With the first position known to be 0 or more, the strict comparisons below also prove that
    // the later events are present: a missing one would be -1 and fail.
    ASSERT_GE(screen, 0);
    EXPECT_LT(screen, connecting);
    EXPECT_LT(connecting, cleared);
    EXPECT_LT(cleared, polling);
    // Demo mode chosen in the settings: no warning notice.
    EXPECT_EQ(index_of(ev, "notify:notify_mock_active"), -1);
    // The poll is triggered on the UI thread right after the notice.
    EXPECT_TRUE(eventually([&] { return r.host.area_list.polls.load() == 1; }));
    EXPECT_GE(r.host.area_list.footers.load(), 1);
    // A demo client runs only local discovery.
    EXPECT_EQ(services_started(ev), std::vector<std::string>{"start:near_scout"});
    EXPECT_TRUE(std::filesystem::exists(home.path() / "tk-vesk.db"));
    // The settings name no theme, so this is the default.
    EXPECT_EQ(r.host.theme(), THEME_LIGHT);
    auto dev = r.app->device_mgr();
    ASSERT_TRUE(dev);
    EXPECT_TRUE(dev->is_mock());
    // The flag is read on the UI thread, like the other application state in these tests. The
    // failure is recorded before on_ui returns, so the stop below cannot overtake it.
    r.host.on_ui([&] { EXPECT_FALSE(r.app->startup_connecting()); });
    r.stop();
    EXPECT_EQ(r.exit_code.load(), 0);
}

TEST(Startup, NoLanguageShowsTheWizardAndDoesNotConnect) {
    TempHome home;
    home.write_config({{"terms_accepted", true}, {"theme", "dark"}});
    // Counts how often the application asks for a device. The factory captures it by reference, so
    // it is declared before the application that calls the factory.
    int made = 0;
    AppOptions o;
    // The checks run inside the factory, so a second, real device would fail them as well as raise
    // the count.
    o.make_device = [&made](const ordered_json& cfg, device::DeviceOptions d) {
        ++made;
        EXPECT_EQ(cfg.value("mock_mode", false), true);  // only the placeholder is built
        EXPECT_EQ(cfg.value("mock_role", ""), "CLIENT");
        return test_devices()(cfg, std::move(d));
    };
    RunningApp r(std::move(o));
    r.start();
    ASSERT_TRUE(eventually([&] { return r.host.has_event("screen:wizard"); }));
    // An event that must not come cannot be waited for. The pause gives a wrongly started connect
    // time to post its notice or build a second device before the checks below.
    std::this_thread::sleep_for(100ms);
    r.host.on_ui([&] { EXPECT_FALSE(r.app->startup_connecting()); });
    EXPECT_FALSE(r.host.has_event("notify:msg_wizard_connecting"));
    // One build is the placeholder; a second would mean that the application had gone on to
    // connect without a language.
    EXPECT_EQ(made, 1);
    EXPECT_EQ(r.host.theme(), THEME_DARK);
    EXPECT_TRUE(r.app->device_mgr()->is_mock());
}

TEST(Startup, NoLanguageLoadsTheFirstInstalledLanguageByItsCode) {
    struct Case {
        std::vector<std::string> codes;  // language files installed
        std::string expected;
    };
    // With no file installed the code falls back to "en". The last case lists "ru" before "de" and
    // expects "de", so the choice follows the sorted codes and not the order in which the files
    // were written.
    const Case cases[] = {{{}, "en"}, {{"ru"}, "ru"}, {{"ru", "de"}, "de"}};
    for (const auto& c : cases) {
        TempHome home;
        home.write_config({{"terms_accepted", false}});
        std::filesystem::create_directories(home.path() / "language");
        for (const auto& code : c.codes) {
            // The stream is a temporary, so the file is flushed and closed at the end of this
            // statement, before the application looks for languages.
            std::ofstream(home.path() / "language" / (code + ".json"))
                << ordered_json{{"lang_name", "Name of " + code}, {"app_title", "Title in " + code}}.dump();
        }
        RunningApp r;
        r.start();
        ASSERT_TRUE(eventually([&] { return r.host.has_event("screen:wizard"); }));
        r.host.on_ui([&] {
            // The code names the file; the label "Name of ru (ru)" never does.
            EXPECT_EQ(locale::LocaleManager::current_language(), c.expected);
            // The title proves that the file's content was loaded and not just its code noted.
            // Without a file there is no title to compare.
            if (!c.codes.empty()) EXPECT_EQ(locale::LocaleManager::tr("app_title"), "Title in " + c.expected);
        });
        r.stop();
    }
}

// The polling notice is posted here too although no poll follows, which is why tests with
// unaccepted terms can also wait for it as the end of the connect.
TEST(Startup, TermsNotAcceptedConnectsAndStartsServicesButPollsNothing) {
    TempHome home;
    home.write_config({{"language", "en"}, {"terms_accepted", false}, {"mock_mode", true}});
    RunningApp r;
    r.start();
    ASSERT_TRUE(eventually([&] { return r.host.has_event("notify:msg_startup_polling"); }));
    EXPECT_TRUE(r.host.has_event("screen:terms"));
    EXPECT_TRUE(r.host.has_event("start:near_scout"));
    EXPECT_EQ(r.host.area_list.polls.load(), 0);
}

TEST(Startup, FallenBackDemoDeviceIsRetriedOnceAndWarns) {
    // A board the settings name that is not there: the warning that names it (the language
    // folder is empty: texts show as their keys); a search that found none says only that the
    // demo device runs.
    struct Case {
        ordered_json board;
        std::string notice;
    };
    // None of the rows sets mock_mode, so the demo device is reached by falling back and not by
    // choice. The first two name a host or port; the third gives only the connection type, which
    // leaves a search, and so gets the other notice.
    const Case cases[] = {
        {{{"connection_type", "tcp"}, {"tcp_host", "127.0.0.1:9"}}, "notify_board_unreachable"},
        {{{"connection_type", "serial"}, {"serial_port", "/dev/ttyNOPE"}}, "notify_board_unreachable"},
        {{{"connection_type", "serial"}}, "notify_mock_active"},
    };
    for (const auto& c : cases) {
        // Adds the row's settings to a failure message, since the rows share the same checks.
        SCOPED_TRACE(c.board.dump());
        TempHome home;
        ordered_json cfg{{"language", "en"}, {"terms_accepted", true}};
        // Lays the row's keys over the common ones, so a row has to state only how the board is
        // connected.
        cfg.update(c.board);
        home.write_config(cfg);
        RunningApp r;
        r.start();
        ASSERT_TRUE(eventually([&] { return r.host.has_event("notify:msg_startup_polling"); }));
        EXPECT_TRUE(r.host.has_event("notify:" + c.notice)) << c.notice;
        EXPECT_TRUE(r.app->device_mgr()->is_mock());
        r.stop();
    }
}

// ---- starters' condition table on demo devices ------------------------------------------------

struct DemoCase {
    // Becomes the last part of the generated test name, so it must be unique within the table and
    // hold only letters, digits and underscores.
    const char* name;
    nlohmann::ordered_json settings;
    // Compared as a whole with the recorded starts, so the order matters and an unexpected extra
    // service fails the row.
    std::vector<std::string> started;
};

class DemoStarters : public ::testing::TestWithParam<DemoCase> {};

TEST_P(DemoStarters, FollowTheTable) {
    TempHome home;
    // A copy, because the parameter is shared and constant. The keys set below overwrite the
    // row's, so a row cannot switch demo mode off.
    auto cfg = GetParam().settings;
    cfg["language"] = "en";
    cfg["terms_accepted"] = true;
    cfg["mock_mode"] = true;
    home.write_config(cfg);
    RunningApp r;
    r.start();
    ASSERT_TRUE(eventually([&] { return r.host.has_event("notify:msg_startup_polling"); }));
    EXPECT_EQ(services_started(r.host.events()), GetParam().started);
    // Waits for a port only in rows that expect the server. The creation event alone does not show
    // that it is listening, so the port is polled.
    if (std::find(GetParam().started.begin(), GetParam().started.end(), "create:echo_desk") !=
        GetParam().started.end()) {
        // The demo hub's server listens on TCP only.
        ASSERT_TRUE(eventually([&] { return r.desk_port() > 0; }));
    }
    // No row of this table may leave a broker held, not even the hub roles, which do start their
    // other hub services.
    r.host.on_ui([&] { EXPECT_FALSE(AppTestPeer::broker_span(*r.app)); });
}

// The rows differ from the plain hub by one role or a few switches. Example: ROUTER starts four
// services; with internet sync off, a CLIENT_BASE hub keeps only its echo desk, and a client is
// left with nothing, hence the empty list.
INSTANTIATE_TEST_SUITE_P(
    Table, DemoStarters,
    ::testing::Values(
        DemoCase{"client", {{"mock_role", "CLIENT"}}, {"start:near_scout"}},
        DemoCase{"router_hub",
                 {{"mock_role", "ROUTER"}},
                 {"create:echo_desk", "start:relay_registration", "start:near_scout", "start:gateway_lease"}},
        DemoCase{"base_hub_no_internet_sync",
                 {{"mock_role", "CLIENT_BASE"}, {"internet_sync_enabled", false}},
                 {"create:echo_desk"}},
        DemoCase{"hub_without_discovery_and_lease",
                 {{"mock_role", "ROUTER_LATE"}, {"near_scout_enabled", false}, {"gateway_lease_enabled", false}},
                 {"create:echo_desk", "start:relay_registration"}},
        DemoCase{"client_without_internet_sync", {{"mock_role", "CLIENT"}, {"internet_sync_enabled", false}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Starters, RestartStopsFirstAndASwitchedOffServiceStaysStopped) {
    TempHome home;
    home.write_config({{"language", "en"}, {"terms_accepted", true}, {"mock_mode", true}, {"mock_role", "ROUTER"}});
    RunningApp r;
    r.start();
    ASSERT_TRUE(eventually([&] { return r.host.has_event("notify:msg_startup_polling"); }));
    // Kept to compare identity later: a second call to the starter must leave this very object in
    // place and not replace it with an equal one.
    auto first_desk = AppTestPeer::echo_desk(*r.app);
    // Both starters have already run once during start-up, so these are repeat calls. The
    // discovery service answers with a stop and a new start, the echo desk with nothing.
    r.host.on_ui([&] {
        AppTestPeer::maybe_start_near_scout(*r.app);
        AppTestPeer::maybe_start_echo_desk(*r.app);
    });
    auto ev = r.host.events();
    const auto stop = index_of(ev, "stop:near_scout");
    // Must hold before the next line: with -1 the index there would be 0 and the check would look
    // at an unrelated event.
    ASSERT_GE(stop, 0);
    // The new start follows the stop directly, so the old instance is told to stop before its
    // successor starts.
    EXPECT_EQ(ev[stop + 1], "start:near_scout");
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "create:echo_desk"), 1);  // one server per process
    EXPECT_EQ(AppTestPeer::echo_desk(*r.app), first_desk);
    // Changes the stored settings while the application runs. The starter reads them again on its
    // next call, so no restart of the program is needed.
    config::ConfigManager::update([](ordered_json& c) { c["near_scout_enabled"] = false; });
    r.host.on_ui([&] { AppTestPeer::maybe_start_near_scout(*r.app); });
    ev = r.host.events();
    // The two stops are the restart above and this switch-off. The two starts are the start-up and
    // the restart, so the last call stopped the service and started nothing.
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "stop:near_scout"), 2);
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "start:near_scout"), 2);
    // The handle is dropped as well, so an empty handle means that the service is off.
    r.host.on_ui([&] { EXPECT_FALSE(AppTestPeer::near_scout(*r.app)); });
}

// ---- starters on real (simulated) boards ----------------------------------------------------

struct BoardCase {
    const char* name;
    // The role is set on the simulated board and not in the settings, so the application has to
    // learn it from the board.
    meshtastic::Config_DeviceConfig_Role role;
    bool internet;
    // Whether the recording broker reports a successful start. The attempt is recorded either way.
    bool broker_starts;
    nlohmann::ordered_json settings;
    std::vector<std::string> started;
    // Separate from the started list because that list holds attempts: a broker that refuses
    // appears there, yet the application must not hold on to it.
    bool broker_kept;
};

class BoardStarters : public ::testing::TestWithParam<BoardCase> {};

TEST_P(BoardStarters, FollowTheTable) {
    const auto& c = GetParam();
    TempHome home;
    // Declared before the application, so it is destroyed after it and the board's port outlives
    // the application's connection.
    meshsim::Simulator sim;
    meshsim::BoardSpec spec;
    spec.node_num = 0x5a1d0001;
    spec.role = c.role;
    auto& board = sim.add_board(spec);
    // A copy again, as the shared parameter must not change. The connection keys are filled in
    // below because the board's port is known only once the simulator has created it.
    auto cfg = c.settings;
    cfg["language"] = "en";
    cfg["terms_accepted"] = true;
    cfg["connection_type"] = "tcp";
    cfg["tcp_host"] = "127.0.0.1:" + std::to_string(board.port());
    home.write_config(cfg);
    AppOptions o;
    o.make_device = test_devices(c.internet);
    // The service factory writes through this pointer's address while the application runs, so it
    // has to be declared before the application.
    std::shared_ptr<RecordingService> broker;
    RunningApp r(std::move(o), [&](TestHost& h) { return recording_factories(h, &broker, c.broker_starts); });
    r.start();
    ASSERT_TRUE(eventually([&] { return r.host.has_event("notify:msg_startup_polling"); }));
    // Without this check a failed connection would fall back to the demo device, and the row would
    // be testing the other table.
    ASSERT_FALSE(r.app->device_mgr()->is_mock());
    EXPECT_EQ(services_started(r.host.events()), c.started);
    r.host.on_ui([&] { EXPECT_EQ(static_cast<bool>(AppTestPeer::broker_span(*r.app)), c.broker_kept); });
    r.stop();
}

// Read the router rows against each other. Losing the internet removes just start:broker_span from
// the list. A refusing broker leaves the list as it is and changes only the last field. The client
// rows differ by the relay switch, which removes start:relay_watcher.
INSTANTIATE_TEST_SUITE_P(
    Table, BoardStarters,
    ::testing::Values(BoardCase{"client",
                                meshtastic::Config_DeviceConfig_Role_CLIENT,
                                true,
                                true,
                                ordered_json::object(),
                                {"start:relay_watcher", "start:near_scout"},
                                false},
                      BoardCase{"client_relay_off",
                                meshtastic::Config_DeviceConfig_Role_CLIENT,
                                true,
                                true,
                                {{"internet_direct_relay_enabled", false}},
                                {"start:near_scout"},
                                false},
                      BoardCase{"router_with_internet",
                                meshtastic::Config_DeviceConfig_Role_ROUTER,
                                true,
                                true,
                                ordered_json::object(),
                                {"create:echo_desk", "start:broker_span", "start:relay_registration",
                                 "start:relay_watcher", "start:near_scout", "start:gateway_lease"},
                                true},
                      BoardCase{"router_broker_refuses",
                                meshtastic::Config_DeviceConfig_Role_ROUTER,
                                true,
                                false,
                                ordered_json::object(),
                                {"create:echo_desk", "start:broker_span", "start:relay_registration",
                                 "start:relay_watcher", "start:near_scout", "start:gateway_lease"},
                                false},
                      BoardCase{"router_without_internet",
                                meshtastic::Config_DeviceConfig_Role_ROUTER,
                                false,
                                true,
                                ordered_json::object(),
                                {"create:echo_desk", "start:relay_registration", "start:relay_watcher",
                                 "start:near_scout", "start:gateway_lease"},
                                false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- callbacks ------------------------------------------------------------------------------

TEST(Callbacks, ConfirmedInboundPeersAreRegisteredWithTheirRoad) {
    TempHome home;
    // The device key sets the program's own node id, which the last call below uses as a peer.
    home.write_config({{"language", "en"}, {"terms_accepted", true}, {"mock_mode", true}, {"device", "0xabc"}});
    RunningApp r;
    r.start();
    ASSERT_TRUE(eventually([&] { return r.host.has_event("notify:msg_startup_polling"); }));
    auto dev = r.app->device_mgr();
    // Peers reached by address are keyed by a pair of host and port, and the same value is used
    // later to look them up. Relay peers are keyed by a node id string.
    const auto lan = ordered_json::array({"192.168.1.20", 9999});
    const auto pub = ordered_json::array({"203.0.113.7", 9999});
    const auto v6 = ordered_json::array({"fe80::1", 9999});
    const auto odd = ordered_json::array({"not-an-ip", 9999});
    r.app->_on_internet_peer_confirmed(lan, "tcp");
    r.app->_on_internet_peer_confirmed(pub, "tcp");
    r.app->_on_internet_peer_confirmed(v6, "tcp");
    r.app->_on_internet_peer_confirmed(odd, "tcp");
    // A private address again, but the caller names the road itself. It stays "dht", since only
    // "tcp" is judged by address.
    r.app->_on_internet_peer_confirmed(ordered_json::array({"10.0.0.5", 9999}), "dht");
    r.app->_on_internet_peer_confirmed(ordered_json("0x77"), "relay");
    r.app->_on_internet_peer_confirmed(ordered_json("0xabc"), "relay");  // the own id
    EXPECT_EQ(dev->get_internet_peer_via(lan), "lan");
    EXPECT_EQ(dev->get_internet_peer_via(pub), "dht");
    EXPECT_EQ(dev->get_internet_peer_via(v6), "lan");
    EXPECT_EQ(dev->get_internet_peer_via(odd), "dht");
    EXPECT_EQ(dev->get_internet_peer_via(ordered_json::array({"10.0.0.5", 9999})), "dht");
    EXPECT_EQ(dev->get_internet_peer_via(ordered_json("0x77")), "relay");
    // An empty result means that the peer was not registered: the program must not list itself as
    // a peer.
    EXPECT_FALSE(dev->get_internet_peer_via(ordered_json("0xabc")));
    // A peer confirmed only by its own call is no reachable hub.
    EXPECT_EQ(dev->reachable_hubs(), 0);
}

TEST(Callbacks, PushedMessagesGiveOneNoticePerAreaAfterAQuietSpell) {
    TempHome home;
    home.write_config({{"language", "en"}, {"terms_accepted", true}, {"mock_mode", true}});
    RunningApp r;
    r.start();
    ASSERT_TRUE(eventually([&] { return r.host.has_event("notify:msg_startup_polling"); }));
    // The start-up may have reloaded the list already, so the checks count from here.
    const int reloads = r.host.area_list.reloads.load();
    // From a service thread: the call hands the work to the UI thread and returns.
    std::thread([&] { r.app->_on_message_pushed("EN.TALK"); }).join();
    ASSERT_TRUE(eventually([&] { return r.host.area_list.reloads.load() == reloads + 1; }));
    // Both pushes run in one UI task, close behind the first. The spell then holds EN.TALK twice
    // and RU.TALK once: three messages, but two notices.
    r.host.on_ui([&] {
        r.app->_on_message_pushed("RU.TALK");
        r.app->_on_message_pushed("EN.TALK");
    });
    // The list is reloaded at once for each push; only the notices wait for the quiet spell.
    EXPECT_EQ(r.host.area_list.reloads.load(), reloads + 3);
    // The singular notice belongs to RU.TALK and comes last, so once it is there the plural one
    // for EN.TALK must be in the same snapshot.
    ASSERT_TRUE(eventually([&] { return r.host.has_event("notify:msg_message_pushed_in_area"); }));
    const auto ev = r.host.events();
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "notify:msg_messages_pushed_in_area"), 1);
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "notify:msg_message_pushed_in_area"), 1);
    EXPECT_LT(index_of(ev, "notify:msg_messages_pushed_in_area"), index_of(ev, "notify:msg_message_pushed_in_area"));
    // Another screen: neither counted nor announced.
    r.host.area_list_current = false;
    r.host.on_ui([&] { r.app->_on_message_pushed("EN.TALK"); });
    // Gives a wrongly scheduled notice time to appear. The counts below must stay as they were.
    std::this_thread::sleep_for(600ms);
    const auto ev2 = r.host.events();
    EXPECT_EQ(std::count(ev2.begin(), ev2.end(), "notify:msg_messages_pushed_in_area"), 1);
    EXPECT_EQ(r.host.area_list.reloads.load(), reloads + 3);
}

TEST(Callbacks, AnnouncedMailStartsAPollOnlyForKnownAreasOnTheAreaList) {
    TempHome home;
    home.write_config({{"language", "en"}, {"terms_accepted", true}, {"mock_mode", true}});
    RunningApp r;
    r.start();
    ASSERT_TRUE(eventually([&] { return r.host.has_event("notify:msg_startup_polling"); }));
    // A stored message is what makes EN.TALK a known area; NOPE.AREA has none.
    models::Message m;
    m.msg_id = "0000abcd";
    m.area_name = "EN.TALK";
    m.from_user = "A";
    m.from_node = "0x1";
    m.to_user = "All";
    m.subject = "s";
    m.timestamp = "2026-12-15 10:00";
    m.body = "b";
    database::DatabaseManager::add_message(m);
    // Counts from here, because the start-up has already made its own poll.
    const int polls = r.host.area_list.polls.load();
    r.app->_on_new_mail_announced({"NOPE.AREA"});
    // An empty task serves as a barrier. The callback hands its work to the UI thread, and this
    // task runs behind it, so the count is final when the call returns. The later empty tasks do
    // the same.
    r.host.on_ui([] {});
    EXPECT_EQ(r.host.area_list.polls.load(), polls);
    // One known area in the list is enough, and the list as a whole gives one poll.
    r.app->_on_new_mail_announced({"NOPE.AREA", "EN.TALK"});
    r.host.on_ui([] {});
    EXPECT_EQ(r.host.area_list.polls.load(), polls + 1);
    // A new peer starts a poll without naming an area, so no area check applies to it.
    AppTestPeer::on_new_protocol_peer(*r.app, "0x99");
    r.host.on_ui([] {});
    EXPECT_EQ(r.host.area_list.polls.load(), polls + 2);
    // Away from the area list, neither kind of announcement may start a poll, although the area is
    // known and the peer is new.
    r.host.area_list_current = false;
    r.app->_on_new_mail_announced({"EN.TALK"});
    AppTestPeer::on_new_protocol_peer(*r.app, "0x98");
    r.host.on_ui([] {});
    EXPECT_EQ(r.host.area_list.polls.load(), polls + 2);
}

TEST(Callbacks, NewPeersStartAtMostOnePollPerInterval) {
    TempHome home;
    home.write_config({{"language", "en"}, {"terms_accepted", true}, {"mock_mode", true}});
    AppOptions options;
    options.timings = fast_timings();
    // Set explicitly so that the elapsed time and the final wait below can be measured against it.
    options.timings.new_peer_poll_interval = 3.0;
    RunningApp r(std::move(options));
    r.start();
    ASSERT_TRUE(eventually([&] { return r.host.has_event("notify:msg_startup_polling"); }));
    const int polls = r.host.area_list.polls.load();
    // 300 new senders, raised from the device link's thread: one poll at once.
    const auto first = std::chrono::steady_clock::now();
    // Makes 300 different ids from the base, for example 0xd0000000 to 0xd000012b. The join
    // ensures that all calls were made, and the empty UI task that what they queued has run, so
    // the poll count can be read straight afterwards.
    auto raise = [&](std::uint32_t base) {
        std::thread([&] {
            for (std::uint32_t i = 0; i < 300; ++i) {
                char id[16];
                std::snprintf(id, sizeof id, "0x%x", base + i);
                AppTestPeer::on_new_protocol_peer(*r.app, id);
            }
        }).join();
        r.host.on_ui([] {});
    };
    // The first id finds no earlier poll by a new peer and starts one at once; the other 299 fall
    // inside its interval.
    raise(0xd0000000u);
    EXPECT_EQ(r.host.area_list.polls.load(), polls + 1);
    // 300 more within the interval: they share one poll at its end.
    raise(0xd1000000u);
    // Still one poll: the second batch is held back, not dropped, and its shared poll comes at the
    // end of the interval.
    EXPECT_EQ(r.host.area_list.polls.load(), polls + 1);
    ASSERT_TRUE(eventually([&] { return r.host.area_list.polls.load() == polls + 2; }));
    // The start was taken before the first batch, so the measured time includes the whole interval
    // and cannot come out shorter than it.
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count(), 3.0);
    // Nothing more is due.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    r.host.on_ui([] {});
    // The pause was longer than one interval, so a further poll left over from the 600 ids would
    // have shown by now.
    EXPECT_EQ(r.host.area_list.polls.load(), polls + 2);
}

// ---- network-service watchdog ----------------------------------------------------------------

class HangingRunner final : public IntentRunner {
public:
    // Holds mail_poll until the test sets it. A test has to set it before it ends, or the thread
    // inside the poll stays blocked.
    vesk::clock::Event release;
    // Atomic because the thread running the intent writes it while the test's thread polls it.
    std::atomic<bool> started{false};
    // Reports that it has begun before it blocks, so a test can tell a hanging intent from one
    // still queued. It reports no progress on the way, which is what the watchdog looks for.
    ordered_json mail_poll(const IntentContext&,
                           const std::function<void(int, int, const std::string&, int, int)>&) override {
        started = true;
        release.wait();
        return {{"pulled", 0}, {"expected", 0}};
    }
    // The remaining intents return at once with harmless results; only the mail poll hangs.
    int internet_sync(const IntentContext&) override { return 0; }
    bool send_message(const IntentContext&, const models::Message&) override { return true; }
    ordered_json sync_area(const IntentContext&, const std::string&) override { return {{"pulled", 0}}; }
    bool areafix_cmd(const IntentContext&, const std::string&) override { return true; }
    std::optional<ordered_json> catalog_request(const IntentContext&, const CatalogRequest&) override {
        return std::nullopt;
    }
    std::pair<bool, std::optional<std::string>> rescan_device(const IntentContext&, const std::string&) override {
        return {false, std::nullopt};
    }
};

TEST(Watchdog, StuckIntentForcesARestartAfterMoreThan480Seconds) {
    TempHome home;
    // With the terms not accepted the start-up makes no poll of its own, so the intent submitted
    // below is the one that hangs.
    home.write_config({{"language", "en"}, {"terms_accepted", false}, {"mock_mode", true}});
    auto runner = std::make_shared<HangingRunner>();
    // The network service takes its time from this clock, so eight minutes pass by setting a
    // number.
    auto clock = std::make_shared<clock::ManualClock>(5000.0);
    AppOptions o;
    o.network.runner = runner;
    o.network.clock = clock;
    RunningApp r(std::move(o));
    r.start();
    ASSERT_TRUE(eventually([&] { return r.host.has_event("notify:msg_startup_polling"); }));
    r.host.on_ui([&] { ASSERT_TRUE(r.app->net()->submit(MailPoll{})); });
    // The intent has to be running before the clock moves, or its age would not count from 5000.
    ASSERT_TRUE(eventually([&] { return runner->started.load(); }));
    // Exactly 480 seconds after 5000. The limit has to be exceeded, so this tick does nothing,
    // while 5480.1 is over it.
    clock->set(5480.0);
    r.host.on_ui([&] { AppTestPeer::net_watchdog_tick(*r.app); });
    EXPECT_FALSE(r.app->restart_requested());
    clock->set(5480.1);
    // Setting the flag, the tick and clearing the flag share one UI task, so no other UI work sees
    // the flag set.
    r.host.on_ui([&] {
        AppTestPeer::set_startup_connecting(*r.app, true);  // the connect gates the watchdog
        AppTestPeer::net_watchdog_tick(*r.app);
        AppTestPeer::set_startup_connecting(*r.app, false);
    });
    EXPECT_FALSE(r.app->restart_requested());
    // Same clock value as the tick before; the cleared flag alone makes the difference.
    r.host.on_ui([&] { AppTestPeer::net_watchdog_tick(*r.app); });
    EXPECT_TRUE(r.app->restart_requested());
    // The restart ends the UI; the shutdown is bounded although the intent still hangs.
    if (r.ui.joinable()) r.ui.join();
    EXPECT_EQ(r.exit_code.load(), RESTART_REQUESTED_EXIT_CODE);
    // Released only after the UI thread has ended, so the exit code above was reached with the
    // intent still blocked.
    runner->release.set();
}

// A board resting at its duty cycle holds a poll's sends back for as long as the rest lasts:
// the rest is progress, and the program does not restart for it. A hang after the rest is
// still caught.
TEST(Watchdog, ARestOfTheBoardIsProgressNotAHang) {
    TempHome home;
    home.write_config({{"language", "en"}, {"terms_accepted", false}, {"mock_mode", true}});
    auto runner = std::make_shared<HangingRunner>();
    auto clock = std::make_shared<clock::ManualClock>(5000.0);
    AppOptions o;
    o.network.runner = runner;
    o.network.clock = clock;
    RunningApp r(std::move(o));
    r.start();
    ASSERT_TRUE(eventually([&] { return r.host.has_event("notify:msg_startup_polling"); }));
    r.host.on_ui([&] { ASSERT_TRUE(r.app->net()->submit(MailPoll{})); });
    ASSERT_TRUE(eventually([&] { return runner->started.load(); }));

    // The rest is kept per process and not per application, so one left by an earlier test has to
    // be cleared first.
    air_carrier::AirCarrierTestPeer::reset_process_state();
    auto board = std::make_shared<vesk::test::BoardDouble>();
    air_carrier::Timing timing;
    timing.duty_cycle_rest_default = 3600.0;
    // The rest runs on the system clock and lasts an hour of real time, while the watchdog follows
    // the manual clock. Moving the manual clock therefore does not end the rest.
    air_carrier::detail::start_duty_cycle_rest(board, clock::system_clock(), timing);
    ASSERT_TRUE(air_carrier::radio_resting_until().has_value());
    // The first value alone would force a restart without the rest. By 7000 the intent has been
    // stuck for 2000 seconds, and each tick during the rest counts as progress.
    for (const double t : {5480.1, 6000.0, 7000.0}) {
        clock->set(t);
        r.host.on_ui([&] { AppTestPeer::net_watchdog_tick(*r.app); });
        EXPECT_FALSE(r.app->restart_requested()) << t;
    }
    // The rest is over; the intent still makes no progress.
    air_carrier::AirCarrierTestPeer::reset_process_state();
    // Counted from the last tick that still saw the rest, at 7000, and not from the intent's start
    // at 5000.
    clock->set(7000.0 + 480.1);
    r.host.on_ui([&] { AppTestPeer::net_watchdog_tick(*r.app); });
    EXPECT_TRUE(r.app->restart_requested());
    if (r.ui.joinable()) r.ui.join();
    runner->release.set();
}

// A rest the board started is kept in the program's home and rests the board again after a
// restart; a kept file that is no rest of ours rests nothing.
TEST(Watchdog, ARestIsKeptAcrossARestart) {
    struct Case {
        const char* name;
        // When present, this text is written as the kept file, which lets a row supply damaged or
        // outdated content.
        std::optional<std::string> file;  // nothing: the rest written by the listener
        bool rests;
    };
    // The bad files must be refused quietly: an exception while reading them would fail the test
    // just as a wrongly resumed rest would.
    const Case cases[] = {
        {"the rest kept by the program", std::nullopt, true},     {"a rest that is over", R"({"until": 1000})", false},
        {"not a number", R"({"until": "soon"})", false},          {"not JSON", "until tomorrow", false},
        {"far too long a file", std::string(100000, '7'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        air_carrier::AirCarrierTestPeer::reset_process_state();
        air_carrier::Timing timing;
        timing.duty_cycle_rest_default = 300.0;
        if (c.file) {
            std::ofstream(home.path() / "radio_rest.json") << *c.file;
        } else {
            // Installs the listener that writes the file when a rest starts, so it has to come
            // before the rest. It is removed again right after, so that later rests in this
            // process write nothing.
            keep_radio_rests();
            auto before = std::make_shared<vesk::test::BoardDouble>();
            air_carrier::detail::start_duty_cycle_rest(before, clock::system_clock(), timing);
            air_carrier::set_rest_listener(nullptr);
            // Makes sure that the program wrote the file itself; otherwise there would be nothing
            // to resume.
            ASSERT_TRUE(std::filesystem::exists(home.path() / "radio_rest.json"));
        }
        // A new process: nothing rests until the kept rest is read.
        air_carrier::AirCarrierTestPeer::reset_process_state();
        // A different board object from the one that was rested, so a rest found on it can only
        // have come through the file.
        auto board = std::make_shared<vesk::test::BoardDouble>();
        resume_radio_rest(board, timing, clock::system_clock());
        // Checks the process-wide view, and the next line the board's own. The board's time is
        // compared with now, so a time already past counts as no rest.
        EXPECT_EQ(air_carrier::radio_resting_until().has_value(), c.rests);
        EXPECT_EQ(air_carrier::duty_cycle_resting_until(board) > clock::system_clock()->now(), c.rests);
    }
    // Leaves no rest behind for the tests that run after this one in the same process.
    air_carrier::AirCarrierTestPeer::reset_process_state();
}

// ---- helpers --------------------------------------------------------------------------------

TEST(Helpers, PrivateAddresses) {
    struct Case {
        const char* ip;
        bool priv;
    };
    for (const auto& c :
         {Case{"10.1.2.3", true}, Case{"172.16.0.1", true}, Case{"172.31.255.255", true}, Case{"172.32.0.1", false},
          Case{"192.168.1.20", true}, Case{"127.0.0.1", true}, Case{"169.254.3.4", true}, Case{"8.8.8.8", false},
          Case{"203.0.113.7", false}, Case{"::1", true}, Case{"fe80::1", true}, Case{"fd00::5", true},
          Case{"2001:db8::1", false}, Case{"::ffff:192.168.0.1", true}, Case{"example.org", false}, Case{"", false}}) {
        EXPECT_EQ(is_private_address(c.ip), c.priv) << c.ip;
    }
}

TEST(Helpers, CensusCompaction) {
    // The hub count is a floating-point number on purpose, to show that it comes out as a whole
    // number. The countries are unsorted, so the order of the result has to be made by the
    // compaction.
    ordered_json doc = {{"clients", 12},
                        {"hubs", 3.0},
                        {"by_country",
                         {{"DE", 5},
                          {"RU", 9},
                          {"FR", 2},
                          {"IT", 2},
                          {"ES", 1},
                          {"PL", 4},
                          {"NL", 3},
                          {"SE", 7},
                          {"AT", 2},
                          {"BE", 1}}},
                        {"by_firmware", {{"meshtastic", {{"clients", 10}}}, {"meshcore", {{"clients", 2}}}}},
                        {"ts", 1765000000}};
    // The second argument is the time to use when the document has no "ts". Here it has one, so
    // 1.0 must not appear in the result.
    const auto c = compact_census(doc, 1.0);
    EXPECT_EQ(c["c"], 12);
    EXPECT_EQ(c["h"], 3);
    // Ten countries, AT, FR and IT tied for the 7th and 8th places: the codes that sort first stay.
    std::vector<std::string> keys;
    // The object keeps its insertion order, so the collected keys show the order in which the
    // compaction wrote them.
    for (auto& [k, v] : c["cc"].items()) keys.push_back(k);
    // Sorted by count from the highest, equal counts by code, and cut to eight: 9, 7, 5, 4, 3,
    // then the three countries with 2. BE and ES, with 1 each, drop out.
    EXPECT_EQ(keys, (std::vector<std::string>{"RU", "SE", "DE", "PL", "NL", "AT", "FR", "IT"}));
    // The nested client counts are flattened to one number for each firmware.
    EXPECT_EQ(c["fw"], (ordered_json{{"m", 10}, {"c", 2}}));
    EXPECT_EQ(c["t"], 1765000000);
    // The text pins down what the value checks above let pass: the key order, and 3 instead of
    // 3.0, which compare as equal numbers.
    EXPECT_EQ(
        c.dump(),
        R"({"c":12,"h":3,"cc":{"RU":9,"SE":7,"DE":5,"PL":4,"NL":3,"AT":2,"FR":2,"IT":2},"fw":{"m":10,"c":2},"t":1765000000})");

    // An empty document still gives every key, with zeros and empty objects. The time comes from
    // the argument, cut and not rounded: 1765000123.9 becomes 1765000123.
    const auto bare = compact_census(ordered_json::object(), 1765000123.9);
    EXPECT_EQ(bare.dump(), R"({"c":0,"h":0,"cc":{},"fw":{"m":0,"c":0},"t":1765000123})");
    // A missing count is zero, but one of the wrong type throws, at the top level and inside the
    // country table alike, so a caller must be ready to catch it.
    EXPECT_THROW(compact_census({{"clients", "many"}}, 1.0), std::exception);
    EXPECT_THROW(compact_census({{"by_country", {{"DE", "x"}}}}, 1.0), std::exception);
}

}  // namespace
}  // namespace vesk::shell::testing
