/*
 * Supplies behaviour the full screens share: key descriptions put into the current language at
 * mount, a text lookup with a default, a header clock and the body editor's extra keys. The clock
 * draws itself once at mount and then from a repeating timer. The editor keys hand the text and
 * cursor to an edit function and write back what it returns.
 */
#include "app/ui/screens.h"

#include "core/locale_manager.h"
#include "app/ui/editor_ops.h"
#include "platform/clock/clock.h"

#include <ctime>

namespace vesk::screens {

using locale::LocaleManager;

void LocalizedScreen::on_mount() {
    localize_bindings([](std::string_view key) { return LocaleManager::tr(key); });
}

std::string text_or_default(const char* key, const char* default_text) {
    const std::string text = LocaleManager::tr(key);
    // An answer equal to the key counts as missing: "btn_ok" coming back for "btn_ok" leads to the
    // default text.
    if (!text.empty() && text != key) return text;
    if (default_text != nullptr && *default_text != '\0') return default_text;
    return key;
}

TarvelHeader::TarvelHeader() : tui::Static(tui::Text{}, "", {"tarvel-clock"}) {}

void TarvelHeader::on_mount() {
    // Draws at once, as the interval's first call would leave the line empty until then.
    update_clock();
    set_interval(1.0, [this] { update_clock(); });
}

void TarvelHeader::update_clock() {
    // The application's wall clock (the process's, or one a test sets).
    const auto* a = app_ptr();
    const auto now = static_cast<std::time_t>(a != nullptr ? a->wall() : clock::system_clock()->wall());
    std::tm local{};
    ::localtime_r(&now, &local);
    time_string_ = locale::format_tarvel_datetime(local, LocaleManager::current_language());
    update(tui::Text::plain(" " + time_string_));
}

TarvelTextArea::TarvelTextArea(std::string initial, std::string id) : tui::TextArea(std::move(initial), std::move(id)) {
    tab_inserts = false;
    bind("ctrl+y", "delete_line", "binding_delete_line", false, true);
    bind("ctrl+t", "delete_word_right", "binding_delete_word_right", false, true);
    bind("alt+q", "reformat_paragraph", "binding_reformat", false, true);
    bind("ctrl+insert", "copy", "binding_copy", false, true);
    bind("shift+insert", "paste", "binding_paste", false, true);
    bind("shift+delete", "cut", "binding_cut", false, true);
    auto apply = [this](std::optional<EditResult> (*op)(std::string_view, Cursor)) {
        const auto at = cursor();
        const auto result = op(text(), Cursor{at.row, at.col});
        // No result means nothing to change, so text and cursor stay untouched.
        if (!result) return;
        // The text goes in before the cursor, because the returned cursor is a position in the new
        // text.
        set_text(result->text);
        set_cursor(tui::Location{result->cursor.row, result->cursor.column});
    };
    on_action("delete_line", [apply] { apply(&delete_line); });
    on_action("delete_word_right", [apply] { apply(&delete_word_right); });
    on_action("reformat_paragraph", [apply] { apply(&reformat_paragraph); });
}

}  // namespace vesk::screens
