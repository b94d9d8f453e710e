// The message reader over a real store, on the terminal layer without a
// terminal: what a reload shows when a sync changed the list under it.
#include <gtest/gtest.h>

#include "store/database.h"
#include "app/ui/screens.h"
#include "ui_fixture.h"

namespace {

using namespace vesk::screens;
using uitest::msg;
using vesk::database::DatabaseManager;
namespace tui = vesk::tui;

class Base : public tui::Screen {
public:
    Base() : tui::Screen("base") {}
};

class Reader : public uitest::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        DatabaseManager::add_echo_area("EN.TALK", "English talk");
        add("m1", "2026-12-01 10:00");
        add("m2", "2026-12-01 11:00");
        add("m3", "2026-12-01 12:00");
        app_.push_screen(std::make_unique<Base>());
    }
    static void add(const std::string& id, const std::string& ts) {
        ASSERT_TRUE(DatabaseManager::add_message(msg(id, "EN.TALK", false, std::nullopt, ts)));
    }
    static bool is_read(const std::string& id) {
        for (const auto& m : DatabaseManager::get_messages_for_area("EN.TALK"))
            if (m.msg_id == id) return m.is_read;
        ADD_FAILURE() << id << " is not in the store";
        return false;
    }
    MessageReaderScreen* open(std::size_t index) {
        auto reader = std::make_unique<MessageReaderScreen>("EN.TALK", index);
        auto* r = reader.get();
        app_.push_screen(std::move(reader));
        app_.pump();
        return r;
    }
    std::string shown() { return app_.render(120, 30).to_string(); }

    tui::Application app_;
};

TEST_F(Reader, AReloadKeepsTheOpenMessageWhereverTheListMovedIt) {
    auto* reader = open(1);
    ASSERT_NE(shown().find("SUBJ: Subject m2"), std::string::npos) << shown();
    EXPECT_TRUE(is_read("m2"));
    // A sync stores two messages that sort before the open one, then the
    // reader renders again (a dialog over it closed, a moderation act).
    add("m0", "2026-12-01 09:00");
    add("m00", "2026-12-01 08:00");
    reader->reload_and_render();
    app_.pump();
    const std::string after = shown();
    EXPECT_NE(after.find("SUBJ: Subject m2"), std::string::npos) << after;
    EXPECT_NE(after.find("MSG: 4 of 5"), std::string::npos) << after;
    for (const char* other : {"m00", "m0", "m1", "m3"}) EXPECT_FALSE(is_read(other)) << other;
    // The moves go on from where the message now stands.
    app_.press("enter");
    app_.pump();
    EXPECT_NE(shown().find("SUBJ: Subject m3"), std::string::npos) << shown();
    app_.press("backspace");
    app_.pump();
    EXPECT_NE(shown().find("SUBJ: Subject m2"), std::string::npos) << shown();
    EXPECT_FALSE(is_read("m1"));
}

TEST_F(Reader, WhenTheOpenMessageIsGoneThePositionDecides) {
    auto* reader = open(1);
    ASSERT_NE(shown().find("SUBJ: Subject m2"), std::string::npos) << shown();
    ASSERT_EQ(DatabaseManager::delete_messages({"m2"}), 1);
    reader->reload_and_render();
    app_.pump();
    EXPECT_NE(shown().find("SUBJ: Subject m3"), std::string::npos) << shown();
    EXPECT_TRUE(is_read("m3"));
    EXPECT_FALSE(is_read("m1"));
    // Past the end of the list the reader closes.
    ASSERT_EQ(DatabaseManager::delete_messages({"m3"}), 1);
    reader->reload_and_render();
    app_.pump();
    EXPECT_EQ(app_.stack_size(), 1u);
}

}  // namespace
