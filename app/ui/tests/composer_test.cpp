// The composers on the terminal layer without a terminal, over a real store:
// the program-wide quit keys while a composer holds unsent text, the arrow
// keys of the quit dialog, a new message written from a folder, the recipient
// of a picked contact, and a send, a read and a delete that meet a full disk.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "app/ui/dialog_openers.h"
#include "app/ui/dialogs/simple_dialogs.h"
#include "app/ui/screens.h"
#include "app/ui/terminal_host.h"
#include "app/ui/ui_context.h"
#include "core/locale_manager.h"
#include "platform/clock/clock.h"
#include "platform/text/time_text.h"
#include "store/crypto_utils.h"
#include "store/database.h"
#include "tools/testkit/scratch.h"
#include "ui_fixture.h"

namespace {

using namespace vesk::screens;
using uitest::msg;
using vesk::database::DatabaseManager;
namespace tui = vesk::tui;
namespace fs = std::filesystem;

class Base : public tui::Screen {
public:
    Base() : tui::Screen("base") {}
};

class Composers : public uitest::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        DatabaseManager::add_echo_area("EN.TALK", "English talk");
        vesk::ui::bind_application_keys(app_, [] {});
        app_.push_screen(std::make_unique<Base>());
    }
    template <class S>
    S* push(std::unique_ptr<S> s) {
        S* raw = s.get();
        app_.push_screen(std::move(s));
        app_.pump();
        return raw;
    }
    bool asking() const { return dynamic_cast<vesk::modals::ConfirmQuitModal*>(app_.screen()) != nullptr; }
    template <class W>
    W& widget(const char* id) {
        return app_.screen()->query_one<W>(id);
    }
    std::string shown() { return app_.render(100, 30).to_string(); }
    std::vector<vesk::models::Message> area(const char* name) { return DatabaseManager::get_messages_for_area(name); }

    tui::Application app_;
};

vesk::models::Message replied() {
    auto m = msg("r1", "EN.TALK");
    m.from_user = "Bob";
    m.from_node = "0xbb";
    m.body = "quoted line";
    return m;
}

// Ctrl+Q and Ctrl+C leave at once unless a composer holds text it did not
// open with; then they ask. A focused editor keeps Ctrl+C for copying.
TEST_F(Composers, QuitKeysAskOnlyWhileUnsentTextIsHeld) {
    enum class Then { exits, asks, stays };
    struct Case {
        const char* name;
        std::function<std::unique_ptr<ComposerBase>()> make;
        const char* typed;  // nullptr: nothing typed
        const char* key;
        Then then;
    } cases[] = {
        {"new, nothing typed, ctrl+q", [] { return std::make_unique<NewMessageComposerScreen>("EN.TALK"); }, nullptr,
         "ctrl+q", Then::exits},
        {"new, nothing typed, ctrl+c", [] { return std::make_unique<NewMessageComposerScreen>("EN.TALK"); }, nullptr,
         "ctrl+c", Then::exits},
        {"new, subject typed, ctrl+q", [] { return std::make_unique<NewMessageComposerScreen>("EN.TALK"); }, "Topic",
         "ctrl+q", Then::asks},
        {"new, subject typed, ctrl+c", [] { return std::make_unique<NewMessageComposerScreen>("EN.TALK"); }, "Topic",
         "ctrl+c", Then::asks},
        {"reply with its quote only, ctrl+q",
         [] { return std::make_unique<ReplyComposerScreen>("EN.TALK", replied(), true); }, nullptr, "ctrl+q",
         Then::exits},
        {"reply, text typed, ctrl+q", [] { return std::make_unique<ReplyComposerScreen>("EN.TALK", replied()); },
         "My answer", "ctrl+q", Then::asks},
        {"reply, text typed, ctrl+c copies", [] { return std::make_unique<ReplyComposerScreen>("EN.TALK", replied()); },
         "My answer", "ctrl+c", Then::stays},
        {"forward untouched, ctrl+q", [] { return std::make_unique<ForwardComposerScreen>("EN.TALK", replied()); },
         nullptr, "ctrl+q", Then::exits},
        {"forward with a line added, ctrl+q",
         [] { return std::make_unique<ForwardComposerScreen>("EN.TALK", replied()); }, "Added line", "ctrl+q",
         Then::asks},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tui::Application app;
        vesk::ui::bind_application_keys(app, [] {});
        app.push_screen(std::make_unique<Base>());
        app.push_screen(c.make());
        app.pump();
        if (c.typed != nullptr) app.type_text(c.typed);
        app.press(c.key);
        app.pump();
        const bool asks = dynamic_cast<vesk::modals::ConfirmQuitModal*>(app.screen()) != nullptr;
        EXPECT_EQ(app.exit_requested(), c.then == Then::exits);
        EXPECT_EQ(asks, c.then == Then::asks);
        if (c.then != Then::asks) continue;
        // Esc, and Enter on No (where the dialog starts), go back to the text.
        for (const char* answer : {"escape", "enter"}) {
            if (!asks) break;
            app.press(answer);
            app.pump();
            EXPECT_FALSE(app.exit_requested()) << answer;
            EXPECT_NE(dynamic_cast<ComposerBase*>(app.screen()), nullptr) << answer;
            EXPECT_NE(app.render(100, 30).to_string().find(c.typed), std::string::npos) << answer;
            app.press(c.key);
            app.pump();
            ASSERT_NE(dynamic_cast<vesk::modals::ConfirmQuitModal*>(app.screen()), nullptr) << answer;
        }
        // The same key once more in the dialog is the answer.
        app.press(c.key);
        app.pump();
        EXPECT_TRUE(app.exit_requested());
    }
}

// Esc and F10 close a composer at once unless it holds text it did not open
// with; then they ask, opening on No: Enter and Esc keep the text, Yes closes.
TEST_F(Composers, CloseKeysAskOnlyWhileUnsentTextIsHeld) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<ComposerBase>()> make;
        const char* typed;  // nullptr: nothing typed
        const char* key;
        bool asks;
    } cases[] = {
        {"new, nothing typed, escape", [] { return std::make_unique<NewMessageComposerScreen>("EN.TALK"); }, nullptr,
         "escape", false},
        {"new, nothing typed, f10", [] { return std::make_unique<NewMessageComposerScreen>("EN.TALK"); }, nullptr,
         "f10", false},
        {"new, subject typed, escape", [] { return std::make_unique<NewMessageComposerScreen>("EN.TALK"); }, "Topic",
         "escape", true},
        {"new, subject typed, f10", [] { return std::make_unique<NewMessageComposerScreen>("EN.TALK"); }, "Topic",
         "f10", true},
        {"reply with its quote only, escape",
         [] { return std::make_unique<ReplyComposerScreen>("EN.TALK", replied(), true); }, nullptr, "escape", false},
        {"reply, text typed, f10", [] { return std::make_unique<ReplyComposerScreen>("EN.TALK", replied()); },
         "My answer", "f10", true},
        {"forward untouched, f10", [] { return std::make_unique<ForwardComposerScreen>("EN.TALK", replied()); },
         nullptr, "f10", false},
        {"forward with a line added, escape",
         [] { return std::make_unique<ForwardComposerScreen>("EN.TALK", replied()); }, "Added line", "escape", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tui::Application app;
        vesk::ui::bind_application_keys(app, [] {});
        app.push_screen(std::make_unique<Base>());
        app.push_screen(c.make());
        app.pump();
        if (c.typed != nullptr) app.type_text(c.typed);
        app.press(c.key);
        app.pump();
        auto* dialog = dynamic_cast<vesk::modals::ConfirmDiscardModal*>(app.screen());
        EXPECT_FALSE(app.exit_requested());
        EXPECT_EQ(dialog != nullptr, c.asks);
        if (!c.asks) {
            EXPECT_NE(dynamic_cast<Base*>(app.screen()), nullptr);
            continue;
        }
        ASSERT_NE(dialog, nullptr);
        // Enter on No (where the dialog starts), and Esc, go back to the text.
        for (const char* answer : {"enter", "escape"}) {
            app.press(answer);
            app.pump();
            ASSERT_NE(dynamic_cast<ComposerBase*>(app.screen()), nullptr) << answer;
            EXPECT_NE(app.render(100, 30).to_string().find(c.typed), std::string::npos) << answer;
            app.press(c.key);
            app.pump();
            ASSERT_NE(dynamic_cast<vesk::modals::ConfirmDiscardModal*>(app.screen()), nullptr) << answer;
        }
        // Ctrl+Q in this dialog is still the program's quit: it asks its own question.
        app.press("ctrl+q");
        app.pump();
        EXPECT_FALSE(app.exit_requested());
        ASSERT_NE(dynamic_cast<vesk::modals::ConfirmQuitModal*>(app.screen()), nullptr);
        app.press("escape");
        app.pump();
        ASSERT_NE(dynamic_cast<vesk::modals::ConfirmDiscardModal*>(app.screen()), nullptr);
        // Left then Enter is Yes: the composer closes, nothing is stored.
        app.press("left");
        app.press("enter");
        app.pump();
        EXPECT_NE(dynamic_cast<Base*>(app.screen()), nullptr);
        EXPECT_FALSE(app.exit_requested());
    }
    EXPECT_TRUE(area("EN.TALK").empty());
}

// Yes then leaves: Left moves from No to Yes.
TEST_F(Composers, TheUnsentTextQuestionLeavesOnYes) {
    push(std::make_unique<NewMessageComposerScreen>("EN.TALK"));
    app_.type_text("Topic");
    app_.press("ctrl+q");
    app_.pump();
    ASSERT_TRUE(asking());
    app_.press("left");
    app_.press("enter");
    app_.pump();
    EXPECT_TRUE(app_.exit_requested());
    EXPECT_TRUE(area("EN.TALK").empty());
}

// The quit dialog opens on No; Left and Right move between Yes and No, as Tab does.
TEST_F(Composers, QuitDialogArrowKeysMoveTheFocus) {
    struct Case {
        std::vector<const char*> keys;
        bool yes;
    } cases[] = {
        {{"enter"}, false},
        {{"left", "enter"}, true},
        {{"left", "right", "enter"}, false},
        {{"shift+tab", "enter"}, true},
        {{"left", "left", "enter"}, false},  // the focus goes round
    };
    for (const auto& c : cases) {
        std::optional<bool> answer;
        open_confirm_quit(app_, [&](bool yes) { answer = yes; });
        app_.pump();
        for (const char* k : c.keys) app_.press(k);
        app_.pump();
        ASSERT_TRUE(answer.has_value()) << c.keys.size();
        EXPECT_EQ(*answer, c.yes) << c.keys.size();
    }
}

// C in a folder writes personal mail: the folders show NETMAIL only.
TEST_F(Composers, NewMessageFromAFolderGoesToNetmail) {
    for (const char* folder : {"OUT", "IN", "ARCHIVE", "NETMAIL"}) {
        SCOPED_TRACE(folder);
        push(std::make_unique<MessageListScreen>(folder, "folder", true));
        app_.press("c");
        app_.pump();
        ASSERT_NE(dynamic_cast<NewMessageComposerScreen*>(app_.screen()), nullptr);
        EXPECT_NE(shown().find("\u2192 NETMAIL"), std::string::npos) << shown();
        widget<tui::Input>("input-to").set_value("0x1234");
        app_.type_text(std::string("From ") + folder);
        // Each its own text: the same text within the minute would be asked about.
        app_.press("tab");
        app_.type_text(std::string("Written in ") + folder);
        app_.press("f2");
        app_.pump();
        ASSERT_NE(dynamic_cast<MessageListScreen*>(app_.screen()), nullptr) << shown();
        app_.pop_screen();
        app_.pump();
    }
    for (const char* folder : {"OUT", "IN", "ARCHIVE"}) EXPECT_TRUE(area(folder).empty()) << folder;
    const auto out = DatabaseManager::get_messages_for_virtual_folder("OUT", own_node_id(app_));
    ASSERT_EQ(out.size(), 4u);
    for (const auto& m : out) {
        EXPECT_EQ(m.area_name, "NETMAIL");
        EXPECT_EQ(m.to_node, "0x1234");
        EXPECT_EQ(m.to_user, "0x1234");
        EXPECT_EQ(m.display_to(), "0x1234");
    }
    // An echo area's list still writes into the area.
    push(std::make_unique<MessageListScreen>("EN.TALK", "English talk", false));
    app_.press("c");
    app_.pump();
    EXPECT_NE(shown().find("\u2192 EN.TALK"), std::string::npos) << shown();
}

// A contact picked with F3 is addressed by its name; its node id is stored
// once, as the recipient node.
TEST_F(Composers, PickedContactIsStoredByNameAndNode) {
    DatabaseManager::note_contact("0x1234", "Olga");
    push(std::make_unique<NewMessageComposerScreen>("NETMAIL"));
    app_.press("f3");
    app_.pump();
    ASSERT_NE(dynamic_cast<ContactSearchModal*>(app_.screen()), nullptr);
    app_.type_text("olga");
    app_.press("enter");
    app_.pump();
    ASSERT_NE(dynamic_cast<NewMessageComposerScreen*>(app_.screen()), nullptr);
    EXPECT_EQ(widget<tui::Input>("input-to").value(), "Olga (0x1234)");
    widget<tui::Input>("input-subject").focus();
    app_.type_text("Hello Olga");
    app_.press("f2");
    app_.pump();
    const auto sent = area("NETMAIL");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to_user, "Olga");
    EXPECT_EQ(sent[0].to_node, "0x1234");
    EXPECT_EQ(sent[0].display_to(), "Olga (0x1234)");
}

// A message's time stamp is the program's wall clock at sending, whatever the machine's clock
// says: a composer on an application whose clock a test sets stamps that time, and the next
// message, sent after the clock stepped on, the later one.
class StampedComposers : public Composers {
protected:
    static constexpr double kWall = 1'234'567'890.0;  // far from the machine's time
    std::shared_ptr<vesk::clock::ManualClock> clock_ = std::make_shared<vesk::clock::ManualClock>(1000.0, kWall);
    tui::Application stamped_{[this] {
        tui::AppOptions o;
        o.clock = clock_;
        return o;
    }()};
};

TEST_F(StampedComposers, AMessageIsStampedWithTheProgramsClock) {
    vesk::ui::bind_application_keys(stamped_, [] {});
    stamped_.push_screen(std::make_unique<Base>());
    struct Case {
        const char* subject;
        double step;  // seconds the clock moves on before this message
    };
    const Case cases[] = {{"Written first", 0.0}, {"A day later", 86'400.0 + 120.0}, {"Set back", -7 * 86'400.0}};
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        clock_->set_wall(clock_->wall() + c.step);
        expected.push_back(vesk::text::local_time_text(static_cast<std::time_t>(clock_->wall()), "%Y-%m-%d %H:%M"));
        stamped_.push_screen(std::make_unique<NewMessageComposerScreen>("EN.TALK"));
        stamped_.pump();
        stamped_.type_text(c.subject);
        stamped_.screen()->query_one<TarvelTextArea>("msg-text").load_text(std::string("Body of ") + c.subject);
        stamped_.press("f2");
        stamped_.pump();
    }
    auto sent = area("EN.TALK");
    ASSERT_EQ(sent.size(), std::size(cases));
    std::vector<std::string> stamps;
    for (const auto& c : cases)
        for (const auto& m : sent)
            if (m.subject == c.subject) stamps.push_back(m.timestamp);
    EXPECT_EQ(stamps, expected);
}

// A body above the bound (counted in bytes of UTF-8, not in characters) is
// refused on F2 with the reason on screen: nothing is stored and the
// composer stays open with its text. One at the bound is stored.
TEST_F(Composers, BodyAboveTheBoundIsRefusedWithItsReason) {
    const std::string at_bound = [] {
        std::string s;
        while (s.size() < vesk::models::MAX_BODY_BYTES) s += "\u044F";  // two bytes each
        return s;
    }();
    struct Case {
        const char* name;
        std::string body;
        bool stored;
    } cases[] = {
        {"one byte over, in ASCII", std::string(vesk::models::MAX_BODY_BYTES + 1, 'a'), false},
        {"one byte over, in Cyrillic (half as many characters)", at_bound + "a", false},
        {"far over (a 200 KB paste)", std::string(200 * 1024, 'b'), false},
        {"exactly at the bound", at_bound, true},
    };
    std::size_t stored = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app_.clear_notifications();
        push(std::make_unique<NewMessageComposerScreen>("EN.TALK"));
        app_.type_text(c.name);
        widget<TarvelTextArea>("msg-text").load_text(c.body);
        app_.press("f2");
        app_.pump();
        if (c.stored) {
            ++stored;
            EXPECT_EQ(dynamic_cast<NewMessageComposerScreen*>(app_.screen()), nullptr);
            continue;
        }
        ASSERT_NE(dynamic_cast<NewMessageComposerScreen*>(app_.screen()), nullptr);
        EXPECT_EQ(widget<TarvelTextArea>("msg-text").text(), c.body);
        ASSERT_FALSE(app_.notifications().empty());
        EXPECT_EQ(app_.notifications().back().message.plain_text(),
                  vesk::locale::LocaleManager::tr(
                      "err_body_too_long", {{"size", std::to_string((c.body.size() + 1023) / 1024)}, {"max", "64"}}));
        app_.pop_screen();
        app_.pump();
    }
    const auto kept = area("EN.TALK");
    ASSERT_EQ(kept.size(), stored);
    EXPECT_EQ(kept[0].body, at_bound);
}

// A body too large for a radio message frame (40,000 characters that barely compress, well
// inside the bound of a body) is refused on F2 where the radio is the node's only road, the
// text kept; with the internet it is stored and the writer is warned. A small one goes on both.
TEST_F(Composers, ABodyTooLargeForTheRadioIsToldBeforeSending) {
    const std::string large = [] {
        std::string s;
        std::uint64_t x = 0x243f6a8885a308d3ULL;
        while (s.size() < 40000) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            s.push_back(static_cast<char>('a' + x % 26));
        }
        return s;
    }();
    ASSERT_LT(large.size(), vesk::models::MAX_BODY_BYTES);
    struct Case {
        const char* name;
        bool internet;
        std::string body;
        bool stored;
        std::optional<const char*> notice;  // the key of the notice on screen
    } cases[] = {
        {"radio only, too large", false, large, false, "err_body_too_large_for_radio"},
        {"with the internet, too large", true, large, true, "warn_body_too_large_for_radio"},
        {"radio only, small", false, "A few words", true, std::nullopt},
        {"with the internet, small", true, "A few other words", true, std::nullopt},
    };
    std::size_t stored = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vesk::config::ConfigManager::save_config({{"internet_sync_enabled", c.internet}});
        app_.clear_notifications();
        push(std::make_unique<NewMessageComposerScreen>("EN.TALK"));
        app_.type_text(c.name);
        widget<TarvelTextArea>("msg-text").load_text(c.body);
        app_.press("f2");
        app_.pump();
        const std::string size = std::to_string((c.body.size() + 1023) / 1024);
        if (c.notice) {
            ASSERT_FALSE(app_.notifications().empty());
            EXPECT_EQ(app_.notifications().back().message.plain_text(),
                      vesk::locale::LocaleManager::tr(*c.notice, {{"size", size}}));
        } else {
            EXPECT_TRUE(app_.notifications().empty());
        }
        if (c.stored) {
            ++stored;
            EXPECT_EQ(dynamic_cast<NewMessageComposerScreen*>(app_.screen()), nullptr);
            continue;
        }
        ASSERT_NE(dynamic_cast<NewMessageComposerScreen*>(app_.screen()), nullptr);
        EXPECT_EQ(widget<TarvelTextArea>("msg-text").text(), c.body);
        app_.pop_screen();
        app_.pump();
    }
    EXPECT_EQ(area("EN.TALK").size(), stored);
    // The bound follows the radio's packet size, as the hub's does.
    vesk::models::Message m = msg("x1", "EN.TALK");
    m.body = large;
    EXPECT_FALSE(fits_radio_frame(m, 200));
    m.body = large.substr(0, 4000);
    EXPECT_TRUE(fits_radio_frame(m, 200));
    EXPECT_FALSE(fits_radio_frame(m, 40));
}

TEST(NetmailAddressee, FromThePickOrTheToField) {
    const std::optional<std::string> olga = "0x1234";
    struct Case {
        const char* to;
        const char* label;
        std::optional<std::string> picked;
        const char* want;
    } cases[] = {
        {"Olga (0x1234)", "Olga (0x1234)", olga, "Olga"},     // the pick as it stands
        {"  Olga (0x1234) ", "Olga (0x1234)", olga, "Olga"},  // blanks around
        {"Olga P.", "Olga (0x1234)", olga, "Olga P."},        // edited after the pick
        {"0x1234", "0x1234", olga, ""},                       // the manual row
        {"no name (0x1234)", "no name (0x1234)", olga, ""},   // a pick without a name
        {"Root node (0x1234)", "Root node (0x1234)", olga, "Root node"},
        {"0X00001234", "", std::nullopt, ""},  // a typed node id
        {"4660", "", std::nullopt, ""},        // the same in decimal
        {"", "", std::nullopt, ""},
        {"Ann", "", std::nullopt, "Ann"},  // a name typed by hand
    };
    for (const auto& c : cases) EXPECT_EQ(netmail_addressee(c.to, c.label, c.picked, "no name"), c.want) << c.to;
    EXPECT_EQ(new_message_area("OUT", true), "NETMAIL");
    EXPECT_EQ(new_message_area("EN.TALK", false), "EN.TALK");
}

// A store on a full disk: F2 says why on screen, stores nothing and keeps
// the text; once there is room the same F2 sends. Needs a small file system
// of its own (root).
class FullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
        home_.emplace("vesk-full");
        dir_ = home_->path();
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=2m") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        }
        mounted_ = true;
        vesk::database::set_db_file(dir_ / "tk-vesk.db");
        DatabaseManager::init_db();
        DatabaseManager::add_echo_area("EN.TALK", "English talk");
        // The keys exist before the disk fills, as in a running program.
        auto probe = msg("probe", "EN.TALK");
        vesk::crypto::sign_message(probe);
        vesk::ui::bind_application_keys(app_, [] {});
        app_.push_screen(std::make_unique<Base>());
        vesk::locale::LocaleManager::load_language("en", fs::path(VESK_SOURCE_DIR_DEFAULT) / "language");
    }
    void TearDown() override {
        vesk::locale::LocaleManager::load_language("none", dir_ / "no-language");
        DatabaseManager::close_thread_connection();
        vesk::database::set_db_file({});
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
        home_.reset();
    }
    // Fills the file system to the last byte.
    void fill() {
        std::ofstream out(dir_ / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (out.write(block.data(), block.size()) && out.flush()) {}
        std::ofstream tail(dir_ / "filler-tail", std::ios::binary);
        while (tail.put('x') && tail.flush()) {}
    }
    std::optional<vesk::testkit::ScratchHome> home_;
    fs::path dir_;
    bool mounted_ = false;
    tui::Application app_;
};

TEST_F(FullDisk, SendSaysWhyAndKeepsTheTextUntilThereIsRoom) {
    auto composer = std::make_unique<NewMessageComposerScreen>("EN.TALK");
    app_.push_screen(std::move(composer));
    app_.pump();
    app_.type_text("Kept topic");
    app_.press("tab");
    app_.type_text("Body that must not be lost");
    fill();
    app_.press("f2");
    app_.pump();
    ASSERT_NE(dynamic_cast<NewMessageComposerScreen*>(app_.screen()), nullptr);
    ASSERT_EQ(app_.notifications().size(), 1u);
    EXPECT_EQ(app_.notifications().back().severity, tui::Severity::Error);
    const std::string toast = app_.notifications().back().message.plain_text();
    EXPECT_NE(toast.find("Not stored and not sent: the disk is full."), std::string::npos) << toast;
    EXPECT_NE(toast.find("press F2 again"), std::string::npos) << toast;
    const std::string screen = app_.render(100, 30).to_string();
    EXPECT_NE(screen.find("Kept topic"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Body that must not be lost"), std::string::npos) << screen;
    EXPECT_TRUE(DatabaseManager::get_messages_for_area("EN.TALK").empty());

    // Room again: the same F2 sends, once.
    fs::remove(dir_ / "filler");
    app_.press("f2");
    app_.pump();
    EXPECT_EQ(dynamic_cast<NewMessageComposerScreen*>(app_.screen()), nullptr);
    const auto stored = DatabaseManager::get_messages_for_area("EN.TALK");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].subject, "Kept topic");
    EXPECT_EQ(stored[0].body.rfind("Body that must not be lost", 0), 0u);
}

// Other writes the user sets off meet the full disk too: each is said on screen with its
// reason and loses nothing. Opening an unread message still shows it (it stays unread), and a
// delete that cannot be written leaves the message in its list.
TEST_F(FullDisk, ReadingAndDeletingSayWhyAndLoseNothing) {
    for (const char* id : {"m1", "m2"}) {
        auto m = msg(id, "EN.TALK", false);
        m.subject = std::string("Subject ") + id;
        m.body = std::string("Body of ") + id;
        ASSERT_TRUE(DatabaseManager::add_message(m));
    }
    app_.push_screen(std::make_unique<MessageListScreen>("EN.TALK", "English talk", false, false));
    app_.pump();
    fill();
    const auto says_disk_full = [&](const char* what) {
        ASSERT_FALSE(app_.notifications().empty()) << what;
        EXPECT_EQ(app_.notifications().back().severity, tui::Severity::Error) << what;
        const std::string toast = app_.notifications().back().message.plain_text();
        EXPECT_NE(toast.find("the disk is full"), std::string::npos) << what << ": " << toast;
    };

    app_.press("enter");
    app_.pump();
    ASSERT_NE(dynamic_cast<MessageReaderScreen*>(app_.screen()), nullptr);
    const std::string reader = app_.render(100, 30).to_string();
    EXPECT_NE(reader.find("Body of m1"), std::string::npos) << reader;
    says_disk_full("opening an unread message");
    app_.press("escape");
    app_.pump();
    ASSERT_NE(dynamic_cast<MessageListScreen*>(app_.screen()), nullptr);

    const std::size_t before = app_.notifications().size();
    app_.press("delete");
    app_.pump();
    ASSERT_NE(dynamic_cast<vesk::modals::ConfirmActionModal*>(app_.screen()), nullptr);
    app_.press("enter");
    app_.pump();
    EXPECT_GT(app_.notifications().size(), before);
    says_disk_full("deleting");
    fs::remove(dir_ / "filler");
    fs::remove(dir_ / "filler-tail");
    EXPECT_EQ(DatabaseManager::get_messages_for_area("EN.TALK").size(), 2u);
    for (const auto& m : DatabaseManager::get_messages_for_area("EN.TALK")) EXPECT_FALSE(m.is_read) << m.msg_id;
}

}  // namespace
