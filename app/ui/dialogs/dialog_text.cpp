/*
 * Resolves a key to its display text; a lookup that returns the key itself counts as missing, like
 * an empty one.
 */
#include "app/ui/dialogs/dialog_text.h"

namespace vesk::modals {

std::string dialog_text(std::string_view key, std::string_view fallback, const locale::Vars& vars) {
    std::string text = locale::LocaleManager::tr(key);
    if (text.empty() || text == key) text = fallback.empty() ? std::string(key) : std::string(fallback);
    return vars.empty() ? text : locale::fill_placeholders(text, vars);
}

}  // namespace vesk::modals
