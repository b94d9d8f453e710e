// The base of every dialog: a modal screen of the terminal layer that Esc
// closes with no result, with texts looked up by key with a built-in default.
//
//     app.push_screen(std::make_unique<ConfirmQuitModal>(),
//                     [](std::optional<bool> yes) { if (yes == true) ...; });
//
// Every opener treats no result as a cancellation (a yes/no opener as a no).
// Names and texts from the store or from other nodes go into labels as
// literal text (`literal`), never as markup. UI thread only.
#pragma once
#include <string>
#include <string_view>
#include <utility>

#include "app/ui/dialogs/dialog_text.h"
#include "app/ui/dialogs/styled_text.h"
#include "platform/tui/app.h"
#include "platform/tui/markup.h"
#include "platform/tui/widgets.h"

namespace vesk::modals {

using tui::NoResult;

// Styled spans as a terminal text; the span texts are taken literally.
tui::Text to_text(const StyledText& t);
// Outside text, literally.
inline tui::Text literal(std::string_view s) { return tui::Text::plain(s); }

template <class R>
class BaseModal : public tui::ModalScreen<R> {
public:
    explicit BaseModal(std::string id = {}) : tui::ModalScreen<R>(std::move(id)) {
        this->bind("escape", "dismiss_modal", "Cancel", /*show=*/false);
        this->on_action("dismiss_modal", [this] { action_dismiss_modal(); });
    }
    void action_dismiss_modal() { this->dismiss(); }
    static std::string t(std::string_view key, std::string_view fallback = {}, const locale::Vars& vars = {}) {
        return dialog_text(key, fallback, vars);
    }

protected:
    void notify(const std::string& text, tui::Severity severity = tui::Severity::Information) {
        if (auto* a = this->application()) a->notify(text, tui::NotifyOptions{.severity = severity});
    }
};

}  // namespace vesk::modals
