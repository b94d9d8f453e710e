// Key labels: the help text names the keys that the screens really bind (the key shown for
// writing a new message is the one the message list binds to that action, in every shipped
// language), and the program-wide F8 binding carries its own label key.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/ui/screens.h"
#include "app/ui/terminal_host.h"
#include "platform/tui/app.h"
#include "app/ui/tests/ui_fixture.h"

namespace vesk::screens::uitest {
namespace {

std::filesystem::path source_dir() {
    if (const char* env = std::getenv("VESK_SOURCE_DIR"); env != nullptr && *env != '\0') return env;
    return VESK_SOURCE_DIR_DEFAULT;
}

std::string bound_key(const tui::BindingHost& host, const std::string& action) {
    for (const auto& b : host.bindings())
        if (b.action == action) return b.key;
    return {};
}

// The word just before `phrase` in `text` (after skipping `separator` and spaces).
std::string key_before(const std::string& text, const std::string& phrase, const std::string& separator) {
    auto at = text.find(phrase);
    if (at == std::string::npos) return {};
    std::string before = text.substr(0, at);
    while (!before.empty() && before.back() == ' ') before.pop_back();
    if (!separator.empty() && before.size() >= separator.size() &&
        before.compare(before.size() - separator.size(), separator.size(), separator) == 0)
        before.erase(before.size() - separator.size());
    while (!before.empty() && before.back() == ' ') before.pop_back();
    const auto space = before.find_last_of(" \n,");
    return space == std::string::npos ? before : before.substr(space + 1);
}

class HelpKeys : public HomeTest {};

TEST_F(HelpKeys, NewMessageKeyIsTheOneBound) {
    MessageListScreen list("EN.TALK", "English talk");
    const std::string key = bound_key(list, "new_msg");
    ASSERT_FALSE(key.empty());
    struct Lang {
        const char* file;
        const char* phrase;
        const char* separator;
    };
    for (const Lang& l : {Lang{"en.json", "new message", ""}, Lang{"ru.json", "новое сообщение", "—"}}) {
        std::ifstream in(source_dir() / "language" / l.file);
        const auto texts = nlohmann::json::parse(in);
        const std::string help = texts.at("help_text").get<std::string>();
        EXPECT_EQ(key_before(help, l.phrase, l.separator), key) << l.file << ": " << help;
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
