/*
 * Shows a title, a text and one button, and runs a callback once when the user leaves. The
 * constructor binds the keys, compose builds the widgets and on_mount sets the focus. Key and
 * button both take the callback out of leave_, so whichever comes second finds it empty.
 */
#include "app/ui/startup_screen.h"

#include <utility>

#include "core/locale_manager.h"
#include "app/ui/ui_text.h"
#include "platform/tui/widgets.h"

namespace vesk::screens {

StartupReportScreen::StartupReportScreen(shell::StartupReport report, std::string button_text,
                                         std::function<void()> leave)
    : report_(std::move(report)), button_text_(std::move(button_text)), leave_(std::move(leave)) {
    for (const char* key : {"escape", "q"}) bind(key, "leave_report", "", false);
    on_action("leave_report", [this] {
        // The callback is moved to a local first, so it stays alive even if it removes this
        // screen.
        if (auto leave = std::exchange(leave_, nullptr)) leave();
    });
}

void StartupReportScreen::compose() {
    auto* wrapper = mount<tui::Container>("setup-wrapper");
    auto* box = wrapper->mount<tui::Vertical>("setup-container");
    // Paths and error texts are shown as they are.
    box->mount<tui::Label>(tui::Text::plain(report_.title), "setup-title");
    box->mount<tui::Label>(tui::Text::plain(report_.text), "terms-body");
    auto* row = box->mount<tui::Horizontal>("terms-buttons");
    row->mount<tui::Button>(tui::Text::plain(button_text_), "btn-report-leave", tui::Variant::Primary)->on_pressed =
        [this](tui::Button&) {
            if (auto leave = std::exchange(leave_, nullptr)) leave();
        };
    // The footer is parsed as markup, so the button text is escaped here.
    mount<tui::Static>(tui::Text::markup(key_line({{"Enter/Esc/Q:", escape_markup(button_text_)}})), "custom-footer");
}

// Enter has no binding of its own; it works through the focused button.
void StartupReportScreen::on_mount() { query_one("btn-report-leave").focus(); }

}  // namespace vesk::screens
