// What follows a post of this node's own, on a program with a simulated board and a clock the
// test advances: each poster's message is announced in its area after the debounce (personal
// mail never) and pushed once; a post the store or the posting rule refuses is neither.
#include "app/shell/hand_on.h"

#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/shell/tests/shell_fixture.h"
#include "frame_forge/deployment.h"
#include "platform/text/hex.h"
#include "stewardry/powers.h"
#include "stewardry/requests.h"
#include "tools/meshsim/sim.h"

namespace vesk::shell::testing {
namespace {

// A root key of the test deployment (RFC 8032 section 7.1, test 1).
const std::string kRootSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public half of the seed above. SetUp makes it the sole root key of the deployment and stores
// the seed in the home directory, and the pair is what makes is_root_node() hold.
const std::string kRootPub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Collects one entry per call of the announce sender, so an announcement naming two areas is one
// entry with two names. The mutex is needed because the sender need not run on the test's thread.
struct Announced {
    std::mutex mu;
    std::vector<std::vector<std::string>> calls;
    void add(const std::vector<std::string>& areas) {
        std::lock_guard lock(mu);
        calls.push_back(areas);
    }
    std::vector<std::vector<std::string>> take() {
        std::lock_guard lock(mu);
        // Reading and emptying happen under one lock, so an announcement that arrives meanwhile
        // lands in the next take() and is neither lost nor counted twice.
        return std::exchange(calls, {});
    }
    std::size_t size() {
        std::lock_guard lock(mu);
        return calls.size();
    }
};

models::Message own_message(const std::string& id, const std::string& area, const std::string& to_node) {
    models::Message m;
    m.msg_id = id;
    m.area_name = area;
    m.from_user = "Ann";
    // The same number SetUp gives the simulated board, which makes the message this node's own.
    m.from_node = "0x5a1d0042";
    m.to_user = "All";
    m.to_node = to_node;
    m.subject = "Subject";
    m.timestamp = "2026-12-01 10:00";
    m.body = "text of " + id;
    m.is_read = true;
    return m;
}

class HandOn : public ::testing::Test {
protected:
    void SetUp() override {
        // This node is the root node, so that it may publish governance decisions.
        auto d = *frame_forge::deployment();
        d.root_pubkeys = {kRootPub};
        frame_forge::use_deployment(d);
        const auto seed = *text::from_hex(kRootSeedHex);
        // The file holds the raw bytes of the seed, not its text: 64 hex digits become 32 bytes.
        home_.write("root.key", std::string(seed.begin(), seed.end()));

        meshsim::BoardSpec spec;
        spec.node_num = 0x5a1d0042;
        // The board must exist before the configuration is written, since tcp_host needs its port.
        board_ = &sim_.add_board(spec);
        home_.write_config({{"language", "en"},
                            {"terms_accepted", true},
                            {"connection_type", "tcp"},
                            {"tcp_host", "127.0.0.1:" + std::to_string(board_->port())}});
        AppOptions o;
        o.timings = fast_timings();
        // Set to the same constant follow() advances by; with a longer debounce here, follow()
        // would look before the announcement was due.
        o.timings.new_mail_announce_debounce = MeshtasticVeskApp::NEW_MAIL_ANNOUNCE_DEBOUNCE;
        // Periodic work is put far off, so that moving the clock past the debounce does not set it
        // going as well.
        o.timings.heartbeat_interval = 1e6;
        o.timings.pulse_interval = 1e6;
        o.timings.ui_tick_interval = 1e6;
        o.timings.watchdog_interval = 1e6;
        o.timings.clock = clock_;
        o.announce_sender = [this](const std::vector<std::string>& areas) { announced_.add(areas); };
        app_ = std::make_unique<RunningApp>(std::move(o));
        app_->start();
        ASSERT_TRUE(eventually([&] { return app_->host.has_event("notify:msg_startup_polling"); }));
        ASSERT_FALSE(app_->app->device_mgr()->is_mock());
        ASSERT_TRUE(stewardry::is_root_node());
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, when app_ may still be null.
        if (app_) app_->stop();
        app_.reset();
    }

    // Past the debounce: what was announced since the last look, and the ids sent since then.
    struct Followed {
        std::vector<std::vector<std::string>> announced;
        std::vector<std::string> sent;
    };
    // Waits for at least the given numbers of announcements and sends, then returns everything
    // that came. The wait accepts a surplus on purpose: the caller compares the exact contents
    // afterwards.
    Followed follow(std::size_t announcements, std::size_t sends) {
        clock_->advance(MeshtasticVeskApp::NEW_MAIL_ANNOUNCE_DEBOUNCE + 0.1);
        EXPECT_TRUE(eventually([&] {
            return announced_.size() >= announcements && app_->runner->sent_ids().size() >= seen_sends_ + sends;
        }));
        // Nothing more follows.
        std::this_thread::sleep_for(150ms);
        // An announcement scheduled after the first advance would need a second debounce to show
        // itself, so the clock is moved once more before the result is taken.
        clock_->advance(MeshtasticVeskApp::NEW_MAIL_ANNOUNCE_DEBOUNCE + 0.1);
        std::this_thread::sleep_for(150ms);
        Followed f;
        f.announced = announced_.take();
        const auto all = app_->runner->sent_ids();
        // sent_ids() grows over the whole run, so ids already seen are skipped: with 3 seen and 5
        // listed, the last two are returned. The new mark comes from the same snapshot, which
        // leaves later sends to the next call.
        f.sent.assign(all.begin() + static_cast<std::ptrdiff_t>(seen_sends_), all.end());
        seen_sends_ = all.size();
        return f;
    }
    ledger::Posted post_on_ui(std::vector<models::Message> msgs, ScreenShell* shell) {
        ledger::Posted posted;
        // The closure fills a local by reference, so this relies on on_ui() returning after the
        // closure has run. A null shell is allowed and is one of the cases below.
        app_->host.on_ui([&] { posted = ledger::post(std::move(msgs), hand_on_posted(shell)); });
        return posted;
    }

    TempHome home_;
    meshsim::Simulator sim_;
    meshsim::Board* board_ = nullptr;
    // The wall time is today's: governance records are signed with the time of day, and the store
    // takes none from far ahead of its clock.
    std::shared_ptr<clock::ManualClock> clock_ =
        std::make_shared<clock::ManualClock>(1000.0, static_cast<double>(std::time(nullptr)));
    Announced announced_;
    std::size_t seen_sends_ = 0;
    std::unique_ptr<RunningApp> app_;
};

// The cases share one app and one store, so their order matters: the duplicate case works because
// "e1" was stored by an earlier one.
TEST_F(HandOn, EachPosterAnnouncesAndPushesWhatWasStored) {
    // The root node names itself once it is connected: one governance post.
    {
        // The start's own post is used up here; otherwise its announcement and send would be
        // counted in the first case.
        const auto f = follow(1, 1);
        EXPECT_EQ(f.announced, (std::vector<std::vector<std::string>>{{"SYS.ANNOUNCE"}}));
        ASSERT_EQ(f.sent.size(), 1u);
        const auto stored = database::DatabaseManager::get_message(f.sent[0]);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->area_name, "SYS.ANNOUNCE");
    }
    struct Case {
        const char* name;
        std::function<std::vector<std::string>()> post;  // the ids it means to hand on
        std::vector<std::vector<std::string>> announced;
        std::size_t sends;
    };
    MeshtasticVeskApp& app = *app_->app;
    const std::vector<Case> cases = {
        {"governance publishing",
         [&] {
             bool published = false;
             app_->host.on_ui([&] { published = app.publish_governance("AREA_APPROVE", "RU.MSK.TALK"); });
             EXPECT_TRUE(published);
             // publish_governance() gives back no id, so the list stays empty and the number of
             // sends alone is compared.
             return std::vector<std::string>{};
         },
         {{"SYS.ANNOUNCE"}},
         1},
        {"a message to an echo area",
         [&] {
             EXPECT_TRUE(post_on_ui({own_message("e1", "EN.TALK", "*")}, &app).any_stored());
             return std::vector<std::string>{"e1"};
         },
         {{"EN.TALK"}},
         1},
        {"two messages to two areas in one post",
         [&] {
             // Both areas fall into one debounce: one announcement with two names, but two pushes.
             EXPECT_TRUE(post_on_ui({own_message("e2", "EN.TALK", "*"), own_message("e3", "RU.MSK.TALK", "*")}, &app)
                             .any_stored());
             return std::vector<std::string>{"e2", "e3"};
         },
         {{"EN.TALK", "RU.MSK.TALK"}},
         2},
        {"an echo request (personal mail): pushed, never announced",
         [&] {
             auto m =
                 stewardry::build_request_message("RU.SPB.TALK", "Talk", "About", "ru", "Ann", "0x5a1d0042", "0x1");
             // The id is copied out before the message is moved into the post.
             const std::string id = m.msg_id;
             EXPECT_TRUE(post_on_ui({std::move(m)}, &app).any_stored());
             return std::vector<std::string>{id};
         },
         {},
         1},
        {"an id the store holds already: nothing follows",
         [&] {
             EXPECT_FALSE(post_on_ui({own_message("e1", "EN.TALK", "*")}, &app).any_stored());
             return std::vector<std::string>{};
         },
         {},
         0},
        {"an area the rule closes: nothing follows",
         [&] {
             app_->host.on_ui([&] { EXPECT_TRUE(app.publish_governance("AREA_RETIRE", "RU.NSK.TALK")); });
             // The retirement is itself announced and pushed. It is consumed here so that the
             // case's own look expects zero of both.
             follow(1, 1);
             EXPECT_TRUE(post_on_ui({own_message("e4", "RU.NSK.TALK", "*")}, &app).was_refused());
             return std::vector<std::string>{};
         },
         {},
         0},
        {"no shell: nothing follows",
         [&] {
             EXPECT_TRUE(post_on_ui({own_message("e5", "EN.TALK", "*")}, nullptr).any_stored());
             return std::vector<std::string>{};
         },
         {},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ids = c.post();
        const auto f = follow(c.announced.size(), c.sends);
        EXPECT_EQ(f.announced, c.announced);
        EXPECT_EQ(f.sent.size(), c.sends);
        if (!ids.empty()) {
            // The comparison covers order too: "e2" has to go out before "e3".
            EXPECT_EQ(f.sent, ids);
        }
    }
}

}  // namespace
}  // namespace vesk::shell::testing
