// New-mail announcements and pushed-message notices on a clock the test advances: the 4 s
// debounce and the 3 s quiet spell are the real values, and the test takes no time for them.
#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>

#include "air_carrier/tests/test_support.h"
#include "app/shell/tests/shell_fixture.h"
#include "meshtastic/portnums.pb.h"
#include "meshtastic/telemetry.pb.h"
#include "tools/meshsim/sim.h"

namespace vesk::shell::testing {
namespace {

struct Sent {
    std::mutex mu;
    std::vector<std::vector<std::string>> calls;
    void add(const std::vector<std::string>& areas) {
        std::lock_guard lock(mu);
        calls.push_back(areas);
    }
    std::vector<std::vector<std::string>> all() {
        std::lock_guard lock(mu);
        return calls;
    }
};

// Gives the timer thread and the UI thread time to act on a clock step that should fire
// nothing; the clock does not move meanwhile, so a timer that fires here fired too early.
void settle() { std::this_thread::sleep_for(150ms); }

class Announce : public ::testing::Test {
protected:
    // `real_sender`: the announcement goes out through the board as the program sends it.
    void start(ordered_json extra = ordered_json::object(), bool board = true, bool real_sender = false) {
        auto cfg = ordered_json{{"language", "en"}, {"terms_accepted", true}};
        if (board) {
            meshsim::BoardSpec spec;
            spec.node_num = node_num_;
            board_ = &sim_.add_board(spec);
            cfg["connection_type"] = "tcp";
            cfg["tcp_host"] = "127.0.0.1:" + std::to_string(board_->port());
        } else {
            cfg["mock_mode"] = true;
        }
        cfg.update(extra);
        home_.write_config(cfg);
        // The two notice texts, so that their count shows.
        std::filesystem::create_directories(home_.path() / "language");
        std::ofstream(home_.path() / "language" / "en.json") << ordered_json{
            {"lang_name", "English"},
            {"msg_message_pushed_in_area", "one in {area}"},
            {"msg_messages_pushed_in_area", "{count} in {area}"},
            {"log_radio_frame_sent", "sent {kind} to {dest}"},
            {"log_radio_duty_cycle_reserve",
             "left out {kind} to {dest} at {used}"}}.dump();
        AppOptions o;
        o.timings = fast_timings();
        o.timings.new_mail_announce_debounce = MeshtasticVeskApp::NEW_MAIL_ANNOUNCE_DEBOUNCE;
        o.timings.pushed_notice_delay = 3.0;
        // Beacons and polls far away on the manual clock.
        o.timings.heartbeat_interval = 1e6;
        o.timings.pulse_interval = 1e6;
        o.timings.ui_tick_interval = 1e6;
        o.timings.watchdog_interval = 1e6;
        o.timings.clock = clock_;
        if (!real_sender) o.announce_sender = [this](const std::vector<std::string>& areas) { sent_.add(areas); };
        app_ = std::make_unique<RunningApp>(std::move(o));
        app_->start();
        ASSERT_TRUE(eventually([&] { return app_->host.has_event("notify:msg_startup_polling"); }));
        if (board) ASSERT_FALSE(app_->app->device_mgr()->is_mock());
    }
    void announce(const std::string& area) {
        app_->host.on_ui([&] { app_->app->announce_new_mail(area); });
    }
    std::vector<std::string> notices() {
        std::vector<std::string> out;
        for (const auto& e : app_->host.events())
            if (e.rfind("notify:", 0) == 0 && e.find(" in ") != std::string::npos) out.push_back(e.substr(7));
        return out;
    }
    void TearDown() override {
        if (app_) app_->stop();
        app_.reset();
    }

    TempHome home_;
    meshsim::Simulator sim_;
    meshsim::Board* board_ = nullptr;
    std::uint32_t node_num_ = 0x5a1d0042;  // the next board's
    // Time moves only when the test says so.
    std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>(1000.0);
    Sent sent_;
    std::unique_ptr<RunningApp> app_;
};

TEST_F(Announce, OneAnnouncementFourSecondsAfterTheLastStoreCoversEveryArea) {
    start();
    announce("EN.TALK");
    clock_->advance(1.0);
    announce("EN.TALK");
    clock_->advance(1.0);
    announce("RU.TALK");
    clock_->advance(1.0);
    announce("EN.TALK");
    // Each store pushed the announcement back: 3.9 s after the last one nothing has gone out.
    clock_->advance(3.9);
    settle();
    EXPECT_TRUE(sent_.all().empty());
    clock_->advance(0.2);
    ASSERT_TRUE(eventually([&] { return sent_.all().size() == 1; }));
    EXPECT_EQ(sent_.all()[0], (std::vector<std::string>{"EN.TALK", "RU.TALK"}));
    // Nothing more is pending.
    clock_->advance(10.0);
    settle();
    EXPECT_EQ(sent_.all().size(), 1u);
}

TEST_F(Announce, PersonalMailIsNeverAnnouncedGovernanceIs) {
    start();
    announce("NETMAIL");
    announce("");
    clock_->advance(5.0);
    settle();
    EXPECT_TRUE(sent_.all().empty());
    announce("SYS.ANNOUNCE");
    clock_->advance(4.1);
    ASSERT_TRUE(eventually([&] { return sent_.all().size() == 1; }));
    EXPECT_EQ(sent_.all()[0], std::vector<std::string>{"SYS.ANNOUNCE"});
}

TEST_F(Announce, SwitchedOffNothingGoesOut) {
    start({{"new_mail_announce_enabled", false}});
    announce("EN.TALK");
    clock_->advance(5.0);
    settle();
    EXPECT_TRUE(sent_.all().empty());
}

TEST_F(Announce, ADemoDeviceAnnouncesNothing) {
    start(ordered_json::object(), false);
    announce("EN.TALK");
    clock_->advance(5.0);
    settle();
    EXPECT_TRUE(sent_.all().empty());
}

TEST_F(Announce, PushesGiveOneNoticePerAreaAfterThreeQuietSecondsAndAreAnnounced) {
    start();
    app_->host.area_list_current = true;
    // Each push is handed over without waiting; the test waits until the UI thread took it,
    // so that the clock moves only afterwards.
    const auto push = [&](const char* area, int reloads) {
        app_->app->_on_message_pushed(area);
        ASSERT_TRUE(eventually([&] { return app_->host.area_list.reloads.load() == reloads; }));
    };
    push("EN.TALK", 1);
    clock_->advance(1.0);
    push("RU.TALK", 2);
    clock_->advance(1.0);
    push("EN.TALK", 3);
    clock_->advance(2.9);
    settle();
    EXPECT_TRUE(notices().empty());
    clock_->advance(0.2);
    ASSERT_TRUE(eventually([&] { return notices().size() == 2; }));
    EXPECT_EQ(notices(), (std::vector<std::string>{"2 in EN.TALK", "one in RU.TALK"}));
    EXPECT_EQ(app_->host.area_list.reloads.load(), 3);
    // The pushes are passed on to the neighbours too (4 s after the last one).
    clock_->advance(1.0);
    ASSERT_TRUE(eventually([&] { return sent_.all().size() == 1; }));
    EXPECT_EQ(sent_.all()[0], (std::vector<std::string>{"EN.TALK", "RU.TALK"}));
}

TEST_F(Announce, APushNeverWaitsForTheUiThreadAndAFloodIsOneHandOver) {
    start();
    app_->host.area_list_current = true;
    // The UI thread is stuck in some long work.
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    ASSERT_TRUE(app_->host.post([&entered, released] {
        entered.set_value();
        released.wait();
    }));
    entered.get_future().wait();
    // The pushes come from the hub's loop thread; each returns at once.
    auto pushes = std::async(std::launch::async, [&] {
        for (int i = 0; i < 1000; ++i) app_->app->_on_message_pushed(i % 4 == 0 ? "RU.TALK" : "EN.TALK");
    });
    EXPECT_EQ(pushes.wait_for(10s), std::future_status::ready) << "a push waited for the UI thread";
    EXPECT_EQ(app_->host.area_list.reloads.load(), 0);
    release.set_value();
    // One hand-over took them all: one reload, every message counted.
    ASSERT_TRUE(eventually([&] { return app_->host.area_list.reloads.load() == 1; }));
    settle();
    EXPECT_EQ(app_->host.area_list.reloads.load(), 1);
    clock_->advance(3.1);
    ASSERT_TRUE(eventually([&] { return notices().size() == 2; }));
    EXPECT_EQ(notices(), (std::vector<std::string>{"250 in RU.TALK", "750 in EN.TALK"}));
    pushes.get();
}

TEST_F(Announce, APushWhileAnotherScreenIsShownIsNeitherCountedNorAnnounced) {
    start();
    app_->host.area_list_current = false;
    app_->app->_on_message_pushed("EN.TALK");
    clock_->advance(10.0);
    settle();
    EXPECT_TRUE(notices().empty());
    EXPECT_TRUE(sent_.all().empty());
}

// The announcement is a hint the nodes' next poll makes up for: it waits as a beacon does,
// left out while the board has spent three quarters of its duty cycle (EU868: 7.5 % of its
// hour), so that the air it would take stays for answers and pushes; under that it goes. One
// program, its board's report of its air changing from step to step.
TEST_F(Announce, TheAnnouncementIsLeftOutWhileTheBoardNearsItsDutyCycle) {
    struct Step {
        const char* name;
        float air_util_tx;  // the board's own report of its share of the hour, in percent
        const char* area;
        bool goes;
    };
    const Step steps[] = {
        {"past three quarters of the limit", 8.0f, "EN.TALK", false},
        {"just under three quarters", 7.0f, "RU.TALK", true},
        {"at the limit", 10.0f, "EN.TALK", false},
        {"well under the limit", 1.0f, "EN.TALK", true},
    };
    start(ordered_json::object(), true, /*real_sender=*/true);
    board_->set_telemetry_reports(false);  // only the reports below
    const auto client = app_->app->device_mgr()->interface();
    std::size_t sent = 0, left_out = 0;
    vesk::test::LogWatch watch;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // The board's report of its air, as its telemetry gives it.
        meshtastic::Telemetry t;
        t.mutable_device_metrics()->set_air_util_tx(step.air_util_tx);
        meshtastic::FromRadio m;
        auto* p = m.mutable_packet();
        p->set_from(node_num_);
        p->set_to(0xFFFFFFFFu);
        p->set_id(0x7e10 + static_cast<std::uint32_t>(&step - steps));
        p->mutable_decoded()->set_portnum(meshtastic::TELEMETRY_APP);
        p->mutable_decoded()->set_payload(t.SerializeAsString());
        board_->send_to_client(m);
        ASSERT_TRUE(eventually([&] {
            const auto r = client->air_util_report();
            return r && r->air_util_tx == step.air_util_tx;
        }));
        announce(step.area);
        clock_->advance(4.1);
        (step.goes ? sent : left_out) += 1;
        ASSERT_TRUE(eventually([&] {
            return watch.lines_with("sent CLIENT_HELLO to ^all").size() +
                       watch.lines_with("left out CLIENT_HELLO to ^all").size() >=
                   sent + left_out;
        }));
        EXPECT_EQ(watch.lines_with("sent CLIENT_HELLO to ^all").size(), sent);
        EXPECT_EQ(watch.lines_with("left out CLIENT_HELLO to ^all").size(), left_out);
    }
}

}  // namespace
}  // namespace vesk::shell::testing
