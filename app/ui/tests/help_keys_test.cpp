// Key labels: the help of a screen lists the keys that screen binds (its own key table,
// hidden keys too, the program-wide keys after them), so it names the key of every action
// as it is bound; and the program-wide F8 binding carries its own label key.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/ui/dialogs/simple_logic.h"
#include "app/ui/screens.h"
#include "app/ui/terminal_host.h"
#include "platform/tui/app.h"
#include "app/ui/tests/ui_fixture.h"

namespace vesk::screens::uitest {
namespace {

class HelpKeys : public HomeTest {};

std::string text_of(const std::vector<modals::HelpLine>& lines, const std::string& keys) {
    for (const auto& l : lines)
        if (l.keys == keys) return l.text;
    return {};
}

TEST_F(HelpKeys, EachScreenListsItsOwnKeys) {
    tui::Application app;
    ui::bind_application_keys(app, [] {});
    MainAreaListScreen areas;
    MessageListScreen list("EN.TALK", "English talk");
    MessageReaderScreen reader("EN.TALK", 0);
    const auto label = [](std::string_view key) { return std::string(key); };
    struct Case {
        const char* screen;
        const tui::BindingHost* host;
        std::vector<std::pair<std::string, std::string>> has;  // keys -> label key
        std::vector<std::string> lacks;
    } cases[] = {
        {"area list",
         &areas,
         {{"S", "binding_subscribe"},
          {"Shift+A", "binding_ads_manage"},
          {"A/Alt+A", "binding_search_area"},
          {"?/F1", "binding_help"},
          {"Q/Esc", "btn_quit"}},
         {"F4/Ctrl+T"}},
        {"message list",
         &list,
         {{"C", "binding_compose"},
          {"F4/Ctrl+T", "binding_tree_mode"},
          {"Esc", "btn_back_list"},
          {"X", "btn_purge_read"}},
         {"S", "Shift+A"}},
        {"reader",
         &reader,
         {{"R", "binding_reply"}, {"Ctrl+R", "binding_retract"}, {"Esc/L", "btn_back_list"}},
         {"C", "S"}},
    };
    for (const auto& c : cases) {
        const auto lines = modals::help_lines({c.host, &app}, label);
        for (const auto& [keys, text] : c.has) EXPECT_EQ(text_of(lines, keys), text) << c.screen << " " << keys;
        for (const auto& keys : c.lacks) EXPECT_EQ(text_of(lines, keys), "") << c.screen << " " << keys;
        // The program-wide keys come last; a key the screen binds is listed once.
        EXPECT_EQ(text_of(lines, "F8"), "binding_toggle_theme") << c.screen;
        EXPECT_EQ(text_of(lines, "Ctrl+Q/Ctrl+C"), "btn_quit") << c.screen;
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ((std::set<std::string>{lines[lines.size() - 2].keys, lines.back().keys}),
                  (std::set<std::string>{"F8", "Ctrl+Q/Ctrl+C"}))
            << c.screen;
    }
}

TEST_F(HelpKeys, ThemeKeyIsProgramWideWithItsLabel) {
    tui::Application app;
    int toggled = 0;
    ui::bind_application_keys(app, [&] { ++toggled; });
    const tui::Binding* f8 = app.find_binding("f8", false);
    ASSERT_NE(f8, nullptr);
    EXPECT_EQ(f8->action, "toggle_theme");
    EXPECT_EQ(f8->label_key, "binding_toggle_theme");
    EXPECT_FALSE(f8->show);
    EXPECT_TRUE(app.run_action("toggle_theme"));
    EXPECT_EQ(toggled, 1);
}

}  // namespace
}  // namespace vesk::screens::uitest
