// Texts of the dialogs: a localisation key with a built-in default.
//
// The language file decides when it has a non-empty text for the key; the
// built-in default is shown when it lacks the key (or maps it to ""), and the
// bare key when there is no default either. Placeholders are filled after the
// lookup, so a default with "{area}" works like a translated text.
// Any thread (LocaleManager::tr is lock-free).
#pragma once
#include <string>
#include <string_view>

#include "core/locale_manager.h"

namespace vesk::modals {

std::string dialog_text(std::string_view key, std::string_view fallback = {}, const locale::Vars& vars = {});

}  // namespace vesk::modals
