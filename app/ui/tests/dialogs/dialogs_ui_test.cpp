// The dialogs on the terminal layer without a terminal: keys pressed, the
// clock moved by hand, results read from the opener's callback.
#include <gtest/gtest.h>

#include "core/config.h"
#include "app/device/device_manager.h"
#include "app/ui/dialogs/ads_dialogs.h"
#include "app/ui/dialogs/governance_dialogs.h"
#include "app/ui/dialogs/network_dialogs.h"
#include "app/ui/dialogs/simple_dialogs.h"
#include "app/ui/tests/dialogs/temp_home.h"

namespace vesk::modals {
namespace {

using namespace std::chrono_literals;

// Time that moves only when a test says so. The clock is held by shared pointer because the
// application keeps the same object, so advance() is seen by its timers at the next pump().
struct FakeClock {
    std::shared_ptr<clock::ManualClock> c = std::make_shared<clock::ManualClock>(0.0);
    void advance(double s) { c->advance(s); }
};

// Must be passed when the application is constructed; the tests that don't depend on timers use a
// default application instead.
tui::AppOptions with_clock(FakeClock& c) {
    tui::AppOptions o;
    o.clock = c.c;
    return o;
}

// A plain screen under the dialog. Its id lets a test confirm that closing the dialog uncovered
// it.
class Base : public tui::Screen {
public:
    Base() : tui::Screen("base") {}
};

// Pushes a dialog and returns two shared values: how often its result callback ran, and the last
// result. The count is needed because an empty result means either "not closed yet" or "closed
// with no choice". Both are shared pointers since the callback runs long after this function has
// returned.
template <class D, class R = typename D::Result>
std::pair<std::shared_ptr<int>, std::shared_ptr<std::optional<R>>> open(tui::Application& app, std::unique_ptr<D> d) {
    auto calls = std::make_shared<int>(0);
    auto got = std::make_shared<std::optional<R>>();
    app.push_screen(std::move(d), [calls, got](std::optional<R> r) {
        ++*calls;
        *got = std::move(r);
    });
    // Lets the dialog be built before the caller looks up its widgets or presses keys.
    app.pump();
    return {calls, got};
}

// Draws at a fixed 160 by 50, so that text searches don't depend on the size of a real terminal.
std::string screen_text(tui::Application& app) { return app.render(160, 50).to_string(); }

TEST(Dialogs, ConfirmationsGiveTrueFalseOrNothing) {
    testing::TempHome home;
    struct Case {
        const char* how;
        std::optional<bool> want;
    } cases[] = {{"btn-yes", true}, {"btn-no", false}, {"escape", std::nullopt}};
    // Three ways to close times three dialogs, each in a new application, so no screen or callback
    // carries over. Escape must stay distinct from "no": it gives an empty optional and not false.
    for (const auto& c : cases) {
        for (int kind = 0; kind < 3; ++kind) {
            tui::Application app;
            app.push_screen(std::make_unique<Base>());
            std::unique_ptr<ConfirmModal> d;
            if (kind == 0)
                d = std::make_unique<ConfirmUnsubscribeModal>("RU.[b]TALK");
            else if (kind == 1)
                d = std::make_unique<ConfirmActionModal>("Delete?");
            else
                d = std::make_unique<ConfirmQuitModal>();
            // The pointer has the base type, so the result type is taken from ConfirmModal for all
            // three dialogs.
            auto [calls, got] = open(app, std::move(d));
            if (std::string(c.how) == "escape")
                app.press("escape");
            else
                app.screen()->query_one<tui::Button>(c.how).press();
            app.pump();
            EXPECT_EQ(*calls, 1);
            EXPECT_EQ(*got, c.want) << c.how << " " << kind;
        }
    }
    tui::Application app;
    app.push_screen(std::make_unique<Base>());
    app.push_screen(std::make_unique<ConfirmUnsubscribeModal>("RU.[b]TALK"), [](std::optional<bool>) {});
    app.pump();
    EXPECT_NE(screen_text(app).find("Действительно хотите отписаться от эхоконференции RU.[b]TALK?"), std::string::npos)
        << "outside names are shown as written";
}

TEST(Dialogs, HelpAndLogCloseOnTheirKeys) {
    testing::TempHome home;
    for (const char* key : {"escape", "enter", "question_mark", "f1"}) {
        tui::Application app;
        app.push_screen(std::make_unique<Base>());
        auto [calls, got] = open(app, std::make_unique<HelpModal>(
                                          std::vector<HelpLine>{{"C", "New message"}, {"Shift+A", "Advertisements"}}));
        // The keys in a column of their own, each with its text.
        EXPECT_NE(screen_text(app).find("C        New message"), std::string::npos) << screen_text(app);
        // The key column is as wide as the longest key plus two spaces: "Shift+A" is 7 characters,
        // so "C" is followed by 8 spaces to reach the same column 9.
        EXPECT_NE(screen_text(app).find("Shift+A  Advertisements"), std::string::npos) << screen_text(app);
        app.press(key);
        app.pump();
        EXPECT_EQ(*calls, 1) << key;
        // The callback count alone would not show that the dialog has left the screen stack.
        EXPECT_EQ(app.screen()->id(), "base");
    }
    for (const char* key : {"escape", "f9"}) {
        tui::Application app;
        app.push_screen(std::make_unique<Base>());
        // An empty log must open and close like a filled one.
        auto [calls, got] = open(app, std::make_unique<LogViewerModal>([] { return std::vector<std::string>{}; }));
        app.press(key);
        app.pump();
        EXPECT_EQ(*calls, 1) << key;
    }
}

// The log source has a fixed capacity, so once it is full its size no longer tells whether lines
// were added. The viewer has to find the new lines by comparing content.
TEST(Dialogs, LogViewerFollowsTheRingOncePerSecond) {
    testing::TempHome home;
    FakeClock clock;
    tui::Application app(with_clock(clock));
    app.push_screen(std::make_unique<Base>());
    std::vector<std::string> ring;
    for (int i = 0; i < 600; ++i) ring.push_back("l" + std::to_string(i));
    // Leaves l100 to l599.
    ring.erase(ring.begin(), ring.begin() + 100);  // a full ring of 500
    open(app, std::make_unique<LogViewerModal>([&ring] { return ring; }));
    auto& view = app.screen()->query_one<tui::LogView>("log-content");
    EXPECT_EQ(view.line_count(), 500u);
    // One line falls out at the front and one comes in at the back, so the size stays 500. The
    // viewer keeps l100, which it has already shown, and appends just l600, giving 501.
    ring.erase(ring.begin());
    ring.push_back("l600 [red]x[/red]");
    // Half a second is short of the one-second tick, so the change is not picked up yet; the
    // second half completes it.
    clock.advance(0.5);
    app.pump();
    EXPECT_EQ(view.line_count(), 500u);
    clock.advance(0.5);
    app.pump();
    ASSERT_EQ(view.line_count(), 501u);
    // Log text is shown as written, with markup left as plain characters.
    EXPECT_EQ(view.line(500), "l600 [red]x[/red]");
    clock.advance(1.0);
    app.pump();
    EXPECT_EQ(view.line_count(), 501u) << "a tick that finds nothing adds nothing";
}

TEST(Dialogs, LogViewerOpenForLongKeepsABoundedRing) {
    testing::TempHome home;
    FakeClock clock;
    tui::Application app(with_clock(clock));
    app.push_screen(std::make_unique<Base>());
    std::vector<std::string> ring;
    int next = 0;
    // Replaces the whole content with 500 new numbered lines, so nothing overlaps with what the
    // viewer saw last and all 500 count as new.
    const auto refill = [&] {
        ring.clear();
        for (int i = 0; i < 500; ++i) ring.push_back("line " + std::to_string(next++));
    };
    refill();
    open(app, std::make_unique<LogViewerModal>([&ring] { return ring; }));
    auto& view = app.screen()->query_one<tui::LogView>("log-content");
    // A flood fills a whole new ring every second for a while.
    for (int s = 0; s < 10; ++s) {
        refill();
        clock.advance(1.0);
        app.pump();
    }
    // The first fill and ten more produce 5500 lines, numbered 0 to 5499. The view must stop at
    // its limit by dropping the oldest: the last line is 5499 and the first is 5500 less the
    // limit.
    ASSERT_EQ(view.line_count(), LogViewerModal::MAX_LINES);
    EXPECT_EQ(view.line(view.line_count() - 1), "line " + std::to_string(next - 1));
    EXPECT_EQ(view.line(0), "line " + std::to_string(next - static_cast<int>(LogViewerModal::MAX_LINES)));
}

TEST(Dialogs, AreaSearchReturnsTheHighlightedKey) {
    testing::TempHome home;
    const std::vector<SearchCandidate> all = {
        {"NETMAIL", "NETMAIL — mail"}, {"RU.TALK", "RU.TALK — Talk"}, {"EN.X", "EN.X — Talk too"}};
    // Matching ignores case and looks at the title as well: "talk" finds RU.TALK and EN.X. The
    // first match is highlighted from the start, so Enter alone takes it. With no match, Enter
    // still closes the dialog, with an empty result.
    struct Case {
        const char* typed;
        std::vector<const char*> keys;
        std::optional<std::string> want;
    } cases[] = {{"talk", {"enter"}, "RU.TALK"},
                 {"talk", {"down", "enter"}, "EN.X"},
                 {"zzz", {"enter"}, std::nullopt},
                 {"", {"escape"}, std::nullopt},
                 {"", {"enter"}, "NETMAIL"}};
    for (const auto& c : cases) {
        tui::Application app;
        app.push_screen(std::make_unique<Base>());
        auto [calls, got] = open(app, std::make_unique<AreaSearchModal>(all));
        app.type_text(c.typed);
        for (const char* k : c.keys) {
            // The highlight is moved directly in the list and no "down" key is sent, so this row
            // tests which entry Enter takes, not the key handling.
            if (std::string(k) == "down")
                app.screen()->query_one<tui::ListView>("search-results").set_index(1);
            else
                app.press(k);
        }
        app.pump();
        EXPECT_EQ(*calls, 1) << c.typed;
        EXPECT_EQ(*got, c.want) << c.typed;
    }
}

TEST(Dialogs, TaglinesEditTheSettingsFile) {
    testing::TempHome home;
    home.write("config.json", R"({"language": "en", "taglines": ["first"]})");
    tui::Application app;
    app.push_screen(std::make_unique<Base>());
    auto [calls, got] = open(app, std::make_unique<TaglinesModal>());
    auto& list = app.screen()->query_one<tui::ListView>("taglines-list");
    EXPECT_EQ(list.size(), 1u);
    // The spaces around the text are there to show that a tagline is trimmed before it is stored.
    app.type_text("  second ");
    app.press("enter");
    app.pump();
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(app.screen()->query_one<tui::Input>("input-tagline").value(), "");
    // The settings are read again while the dialog is still open: adding saves at once and does
    // not wait for the dialog to close. Deleting is checked the same way below.
    EXPECT_EQ(config::ConfigManager::load_config()["taglines"], (nlohmann::ordered_json{"first", "second"}));
    // Deletion acts on the list's current entry, so "first" has to be selected before the button
    // is pressed.
    list.set_index(0);
    app.screen()->query_one<tui::Button>("btn-tagline-delete").press();
    app.pump();
    EXPECT_EQ(config::ConfigManager::load_config()["taglines"], (nlohmann::ordered_json{"second"}));
    app.press("escape");
    app.pump();
    EXPECT_EQ(*calls, 1);
}

TEST(Dialogs, NeighbourListRefreshesEveryTwoSecondsKeepingTheCursor) {
    testing::TempHome home;
    FakeClock clock;
    tui::Application app(with_clock(clock));
    app.push_screen(std::make_unique<Base>());
    nlohmann::ordered_json cfg = {{"mock_mode", true}};
    auto dev = std::make_shared<device::DeviceManager>(cfg);
    for (int i = 1; i <= 5; ++i) dev->register_node_event("0x10" + std::to_string(i), "CLIENT", 1);
    auto modal = std::make_unique<NeighborListModal>([dev] { return dev; });
    // Has to be set before open(), which moves the dialog into the application.
    modal->self_online = [] { return false; };
    auto [calls, got] = open(app, std::move(modal));
    auto& table = app.screen()->query_one<tui::DataTable>("neighbors-table");
    // Eight rows in all, so index 7 used below is the last one.
    EXPECT_EQ(table.row_count(), 2u + 1u + 5u);
    table.move_cursor(7);
    dev->register_node_event("0x200", "CLIENT", 2);
    // One refresh period. The node registered just before appears only through this refresh, and
    // rebuilding the table must not send the cursor back to the top.
    clock.advance(2.0);
    app.pump();
    EXPECT_EQ(table.row_count(), 9u);
    EXPECT_EQ(table.cursor_row(), 7u) << "the cursor stays on its row";
    EXPECT_NE(screen_text(app).find("0x200"), std::string::npos);
    app.press("f6");
    app.pump();
    EXPECT_EQ(*calls, 1);
}

// Answers to the dialog's requests may come late and out of order. The fake backend keeps the
// callbacks instead of calling them, so the test decides when each answer arrives.
TEST(Dialogs, SubscribeDialogWithLateAnswers) {
    testing::TempHome home;
    tui::Application app;
    app.push_screen(std::make_unique<Base>());
    SubscribeBackend::GeoCallback geo;
    std::vector<SubscribeBackend::LeafCallback> leaves;
    SubscribeBackend b;
    b.request_geo_index = [&](SubscribeBackend::GeoCallback cb) {
        geo = std::move(cb);
        return true;
    };
    b.request_leaf = [&](const std::string&, const std::optional<std::string>&, SubscribeBackend::LeafCallback cb) {
        leaves.push_back(std::move(cb));
        return true;
    };
    auto [calls, got] = open(app, std::make_unique<SubscribeModal>(b, false, true));
    auto* s = app.screen();
    EXPECT_EQ(s->query_one<tui::Select>("sub-period").value(), "week");
    EXPECT_EQ(s->query_one<tui::Select>("sub-period").options().size(), 2u);
    // Nothing is selected yet, so there is nothing to confirm. The button becomes enabled once an
    // entry of the list is selected.
    EXPECT_TRUE(s->query_one<tui::Button>("btn-sub-confirm").disabled());
    geo(nlohmann::ordered_json{{"geo_index", {{"RU", {"MSK"}}, {"BY", {"MINSK"}}}}});
    app.pump();
    // Each change of country sends its own request: leaves[0] belongs to RU and leaves[1] to BY.
    s->query_one<tui::Select>("sub-country").set_value("RU");
    s->query_one<tui::Select>("sub-country").set_value("BY");
    ASSERT_EQ(leaves.size(), 2u);
    // The answer for the current country comes first and the outdated one second. If the dialog
    // took whatever arrived last, the list would show Moscow's area while BY is chosen.
    leaves[1](nlohmann::ordered_json{{{"name", "BY.MINSK.TALK"}, {"title", "Minsk"}}});
    leaves[0](nlohmann::ordered_json{{{"name", "RU.MSK.TALK"}, {"title", "Moscow"}}});  // late: dropped
    app.pump();
    auto& list = s->query_one<tui::SelectionList>("sub-echo-list");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list.visible());
    EXPECT_EQ(list.item(0).value, "BY.MINSK.TALK");
    list.set_selected(0, true);
    EXPECT_FALSE(s->query_one<tui::Button>("btn-sub-confirm").disabled());
    // Confirming closes the dialog, so the raw pointer s is not used after this.
    s->query_one<tui::Button>("btn-sub-confirm").press();
    app.pump();
    ASSERT_TRUE(*got);
    // The pick carries the country and city along with the area name, title and kind, so the
    // receiver need not split the name again.
    EXPECT_EQ((*got)->picks.at(0), (SubscribePick{"BY.MINSK.TALK", "Minsk", "region", "BY", "MINSK"}));
    EXPECT_EQ((*got)->period, "week");
}

TEST(Dialogs, PunishAndModeratorKeyKeepBadInputOpen) {
    testing::TempHome home;
    tui::Application app;
    app.push_screen(std::make_unique<Base>());
    auto [calls, got] = open(app, std::make_unique<PunishModal>("Bob", "RU.TALK", database::AuthorStatus{}));
    // One above the 3650-day limit. The refusal must leave the dialog open: no result is delivered
    // and an error notification is raised.
    app.type_text("3651");
    app.screen()->query_one<tui::Button>("btn-punish-ban").press();
    app.pump();
    EXPECT_EQ(*calls, 0);
    ASSERT_FALSE(app.notifications().empty());
    EXPECT_EQ(app.notifications().back().severity, tui::Severity::Error);
    // Replaces the rejected value in the same dialog, which shows that it still works after an
    // error.
    app.screen()->query_one<tui::Input>("input-punish-days").set_value("30");
    app.screen()->query_one<tui::Button>("btn-punish-ban").press();
    app.pump();
    EXPECT_EQ(*got, (PunishChoice{"ban", 30}));

    // Upper-case on purpose: the dialog accepts it and returns the key in lower case.
    const std::string key(64, 'A');
    auto [c2, g2] = open(
        app, std::make_unique<ModeratorKeyModal>("RU.TALK", std::vector<stewardry::ModeratorCandidate>{
                                                                {std::string(64, 'b'), "Ann", "0x1", "requester"}}));
    // The field starts out with the key of the one candidate given.
    EXPECT_EQ(app.screen()->query_one<tui::Input>("modkey-input").value(), std::string(64, 'b'));
    // Too short, so Enter keeps the dialog open. The reason appears in the dialog's own text,
    // unlike the notification used by the punishment dialog.
    app.screen()->query_one<tui::Input>("modkey-input").set_value("123");
    app.press("enter");
    app.pump();
    EXPECT_EQ(*c2, 0);
    EXPECT_NE(screen_text(app).find("Нужны ровно 64 символа 0-9, a-f."), std::string::npos);
    app.screen()->query_one<tui::Input>("modkey-input").set_value(key);
    app.press("enter");
    app.pump();
    EXPECT_EQ(*g2, std::string(64, 'a'));
}

TEST(Dialogs, EchoRequestUppercasesAndNeedsARoot) {
    testing::TempHome home;
    {
        tui::Application app;
        app.push_screen(std::make_unique<Base>());
        auto [calls, got] = open(app, std::make_unique<EchoRequestModal>(std::nullopt, "en"));
        app.type_text("ru.chess");
        // The title is filled in so that the missing root is the one thing left to keep the dialog
        // open.
        app.screen()->query_one<tui::Input>("input-echo-title").set_value("Chess");
        app.screen()->query_one<tui::Button>("btn-echo-send").press();
        app.pump();
        EXPECT_EQ(*calls, 0) << "no root node: the dialog stays open";
        EXPECT_EQ(app.screen()->query_one<tui::Input>("input-echo-name").value(), "RU.CHESS");
    }
    {
        // Every script is upper-cased as it is typed, not ASCII alone.
        tui::Application app;
        app.push_screen(std::make_unique<Base>());
        auto [calls, got] = open(app, std::make_unique<EchoRequestModal>(std::nullopt, "en"));
        // Upper-casing can change the length: "ß" becomes "SS", so five typed characters end as
        // six in the field.
        app.type_text("эхо.ß");
        EXPECT_EQ(app.screen()->query_one<tui::Input>("input-echo-name").value(), "ЭХО.SS");
    }
    tui::Application app;
    app.push_screen(std::make_unique<Base>());
    auto [calls, got] = open(app, std::make_unique<EchoRequestModal>(std::string("0xroot"), "en"));
    app.type_text("ru.msk.chess");
    // The root is present this time and the title is still empty, so the refusal comes from the
    // title.
    app.screen()->query_one<tui::Button>("btn-echo-send").press();
    app.pump();
    EXPECT_EQ(*calls, 0) << "a title is needed";
    app.screen()->query_one<tui::Input>("input-echo-title").set_value(" Chess ");
    app.screen()->query_one<tui::Button>("btn-echo-send").press();
    app.pump();
    // The title is trimmed, and the third field stays empty because the test never fills it in.
    EXPECT_EQ(*got, (EchoRequestInput{"RU.MSK.CHESS", "Chess", "", "en"}));
}

// A failure to read the moderation rows stays on show until the next action rebuilds them.
TEST(Dialogs, ModerationKeepsItsErrorUntilTheNextAction) {
    testing::TempHome home;
    bool fail = true;
    ModerationStore store;
    store.pending_requests = [](const std::string&) { return std::vector<stewardry::PendingEchoRequest>{}; };
    // The one callback that can fail; the others return empty data, so the message on screen comes
    // from here. The flag is captured by reference so the failure can be ended while the dialog is
    // open.
    store.areas = [&fail] {
        if (fail) throw std::runtime_error("store is locked");
        return std::vector<database::AreaRecord>{};
    };
    store.area_states = [] { return std::map<std::string, std::string>{}; };
    store.moderators = [](const std::string&) { return std::vector<std::string>{}; };
    store.create_area_if_missing = [](const std::string&, const std::string&) { return true; };
    store.candidates = [](const std::string&, const std::string&) {
        return std::vector<stewardry::ModeratorCandidate>{};
    };
    tui::Application app;
    app.push_screen(std::make_unique<Base>());
    auto publish = [](const std::string&, const std::string&, const std::string&, std::optional<int>) { return true; };
    open(app, std::make_unique<ModerationModal>(publish, "0xroot", store));
    EXPECT_NE(screen_text(app).find("store is locked"), std::string::npos) << screen_text(app);
    app.pump();
    EXPECT_NE(screen_text(app).find("store is locked"), std::string::npos) << "still shown";
    // Cleared before the button is pressed, because the rebuild that follows reads the areas again
    // and would otherwise bring the message back.
    fail = false;
    app.screen()->query_one<tui::Button>("mod-bulk").press();
    app.pump();
    EXPECT_EQ(screen_text(app).find("store is locked"), std::string::npos) << screen_text(app);
}

// The exemption is given as a pointer so a test can flip it while the banner is on screen; the
// flag must outlive the source.
AdSource fixed_ads(std::vector<database::AdRecord> ads, bool* exempt) {
    AdSource s;
    s.own_pubkey = [] { return std::string(64, 'a'); };
    s.is_exempt = [exempt](const std::string&) { return *exempt; };
    s.active_ads = [ads] { return ads; };
    s.exemptions = [] { return std::vector<database::AdExemption>{}; };
    return s;
}

// Gives the banner a screen to live on. The screen holds it until compose() hands it over to the
// widget tree; the public pointer is null before that and does not own it.
class BannerScreen : public tui::Screen {
public:
    explicit BannerScreen(std::unique_ptr<AdBanner> b) : banner_(std::move(b)) {}
    // The move leaves banner_ empty, so this can run only once per screen.
    void compose() override { banner = add(std::move(banner_)); }
    AdBanner* banner = nullptr;

private:
    std::unique_ptr<AdBanner> banner_;
};

TEST(Dialogs, BannerRotatesReloadsAndHidesWhenExempt) {
    testing::TempHome home;
    home.language("en", R"({"lang_name": "English", "ad_label": "Ad:"})");
    FakeClock clock;
    tui::Application app(with_clock(clock));
    bool exempt = false;
    // Two clocks are in play: the application's clock drives the timers, while this one gives the
    // banner the time of day that selects the slot. Changing the slot takes both: set_wall() moves
    // the time and advance() makes the banner look at it.
    auto now = std::make_shared<clock::ManualClock>(1000.0, 1000.0);
    auto b = std::make_unique<AdBanner>(
        std::optional<std::string>("RU.IRK.TALK"),
        fixed_ads({{"*", "GLOBAL [b]ad", 1}, {"RU.IRK", "LOCAL ad", 1}, {"IT", "ELSEWHERE", 1}}, &exempt));
    b->clock = now;
    auto screen = std::make_unique<BannerScreen>(std::move(b));
    // Taken before the move, since the application owns the screen afterwards.
    BannerScreen* s = screen.get();
    app.push_screen(std::move(screen));
    app.pump();
    ASSERT_TRUE(s->banner->visible());
    EXPECT_EQ(s->banner->shown(), "GLOBAL [b]ad");  // slot 100: even
    EXPECT_NE(screen_text(app).find("Ad: GLOBAL [b]ad"), std::string::npos);
    now->set_wall(1010.0);
    clock.advance(1.0);
    app.pump();
    EXPECT_EQ(s->banner->shown(), "LOCAL ad");  // slot 101: odd
    exempt = true;
    // Long enough for the ads to be loaded again, which is when the exemption is noticed. The wall
    // clock stays at 1010, so the banner disappears because of the exemption and not because the
    // slot changed.
    clock.advance(15.0);
    app.pump();
    EXPECT_FALSE(s->banner->visible()) << "exempt after the next reload";
    exempt = false;
    // A direct reload shows the banner again at once, without a timer or a pump.
    s->banner->reload_ads();
    EXPECT_TRUE(s->banner->visible());
}

TEST(Dialogs, AdsDialogPublishesAndShowsErrorsInRed) {
    testing::TempHome home;
    tui::Application app;
    app.push_screen(std::make_unique<Base>());
    std::vector<std::string> published;
    bool exempt = false;
    std::vector<database::AdRecord> ads;
    AdSource src = fixed_ads({}, &exempt);
    // Replaces the fixed list with one that the publish callback extends, so the dialog finds the
    // new ads when it reloads its list.
    src.active_ads = [&ads] { return ads; };
    auto d = std::make_unique<AdsModal>(
        [&](const std::string& act, const std::string& area, const std::string& arg, std::optional<int> days) {
            // A missing number of days is written as 0, which is how the withdrawal ends up with a
            // trailing 0.
            published.push_back(act + " " + area + " " + arg + " " + std::to_string(days.value_or(0)));
            // Runs for any action, a withdrawal included, so the list size is checked before the
            // removal below.
            ads.push_back({area, arg, 1893456000});
            return true;
        },
        src);
    auto [calls, got] = open(app, std::move(d));
    auto* s = app.screen();
    // The initial kind needs no target, so the field is locked until a kind such as "country" is
    // chosen.
    EXPECT_TRUE(s->query_one<tui::Input>("ads-target").disabled());
    s->query_one<tui::Select>("ads-type").set_value("country");
    EXPECT_FALSE(s->query_one<tui::Input>("ads-target").disabled());
    s->query_one<tui::Input>("ads-target").set_value("ru; it ru");
    s->query_one<tui::Input>("ads-text").set_value("Buy  radios");
    // An empty period is refused before anything is published; the other fields keep their
    // content, so correcting the days is enough to try again.
    s->query_one<tui::Input>("ads-days").set_value("");
    s->query_one<tui::Button>("ads-publish").press();
    const auto& status = s->query_one<tui::Label>("ads-status").content();
    EXPECT_EQ(status.plain_text(), "Срок — целое число дней от 1 до 3650.");
    EXPECT_TRUE(published.empty());
    s->query_one<tui::Input>("ads-days").set_value("7");
    s->query_one<tui::Button>("ads-publish").press();
    EXPECT_EQ(published, (std::vector<std::string>{"AD_SET RU Buy radios 7", "AD_SET IT Buy radios 7"}));
    EXPECT_EQ(s->query_one<tui::Label>("ads-status").content().plain_text(), "Опубликовано: 2.");
    // After a success the text is cleared, while the targets stay as typed for the next ad.
    EXPECT_EQ(s->query_one<tui::Input>("ads-text").value(), "");
    EXPECT_EQ(s->query_one<tui::Input>("ads-target").value(), "ru; it ru");
    EXPECT_EQ(s->query_one<tui::ListView>("ads-list").size(), 2u);
    // No entry is chosen by hand, so the removal takes the first one, the ad for RU.
    s->query_one<tui::Button>("ads-remove").press();
    EXPECT_EQ(published.back(), "AD_WITHDRAW RU Buy radios 0");
    app.press("escape");
    app.pump();
    EXPECT_EQ(*calls, 1);
}

}  // namespace
}  // namespace vesk::modals
