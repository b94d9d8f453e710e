// The reading order of all new mail over a real store.
#include <gtest/gtest.h>

#include "core/config.h"
#include "store/database.h"
#include "app/ui/area_rows.h"
#include "ui_fixture.h"

namespace {

using namespace vesk::screens;
using uitest::msg;
using vesk::database::DatabaseManager;

class ReadOrder : public uitest::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        vesk::config::ConfigManager::save_config({{"language", "en"}, {"hidden_areas", "HIDDEN"}});
        for (const char* a : {"EN.TALK", "RU.TALK", "HIDDEN"}) DatabaseManager::add_echo_area(a, a);
    }
    static void add(const std::string& id, const std::string& area, bool read, std::string ts = "2026-12-01 10:00") {
        auto m = msg(id, area, read, std::nullopt, std::move(ts));
        if (area == "NETMAIL") m.to_node = "0xaa";
        ASSERT_TRUE(DatabaseManager::add_message(m));
    }
};

TEST_F(ReadOrder, WalksSystemNetmailThenEchoesAndWrapsToTheStart) {
    add("h1", "HIDDEN", false);
    add("in1", "OUT", false);  // an area named like a local folder is never visited
    EXPECT_EQ(find_next_unread_target(std::nullopt, "0xaa"), std::nullopt);

    add("r1", "RU.TALK", true, "2026-12-01 09:00");
    add("r2", "RU.TALK", false, "2026-12-01 11:00");
    add("n1", "NETMAIL", false);
    EXPECT_EQ(find_next_unread_target(std::nullopt, "0xaa"), (UnreadTarget{"virtual", "NETMAIL", 0}));
    EXPECT_EQ(find_next_unread_target("NETMAIL", "0xaa"), (UnreadTarget{"echo", "RU.TALK", 1}));
    // Only the area named by after_key has unread mail: the walk comes back to it.
    ASSERT_TRUE(DatabaseManager::mark_as_read("n1"));
    EXPECT_EQ(find_next_unread_target("RU.TALK", "0xaa"), (UnreadTarget{"echo", "RU.TALK", 1}));
    // Without the hidden-area rule the hidden area counts.
    EXPECT_EQ(find_next_unread_target("RU.TALK", "0xaa", false), (UnreadTarget{"echo", "HIDDEN", 0}));
}

TEST_F(ReadOrder, SystemAreaFirstWhenTheStoreHoldsIt) {
    publish("AREA_APPROVE", "EN.TALK", "");
    const auto targets = get_global_read_targets();
    ASSERT_GE(targets.size(), 2u);
    EXPECT_EQ(targets[0], (ReadTarget{"echo", "SYS.ANNOUNCE"}));
    EXPECT_EQ(targets[1], (ReadTarget{"virtual", "NETMAIL"}));
}

}  // namespace
