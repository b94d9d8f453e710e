// How the screens open the dialogs of the home screen, the message list and
// the reader. The dialogs themselves live in dialogs/; each opener pushes its
// dialog over the current screen and hands the result to `done` on the UI
// thread (no result counts as a no / a cancel). The openers are defined with
// the dialogs (dialogs/dialog_openers.cpp).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk::tui {
class Application;
}
namespace vesk::modals {
struct ReaderModerationContext;
}

namespace vesk::screens {

struct AreaSearchItem {
    std::string key;
    std::string label;
};

void open_help(tui::Application& app);
void open_log_viewer(tui::Application& app);
void open_neighbors(tui::Application& app);
void open_taglines(tui::Application& app);
// Yes/no dialogs: `done(true)` only for Yes.
void open_confirm_action(tui::Application& app, const std::string& prompt, std::function<void(bool)> done);
void open_confirm_quit(tui::Application& app, std::function<void(bool)> done);
// The quit that would drop a composer's unsent text.
void open_confirm_quit_unsent(tui::Application& app, std::function<void(bool)> done);
// Closing a composer that would drop its unsent text (opens on No).
void open_confirm_discard_unsent(tui::Application& app, std::function<void(bool)> done);
// Posting a text posted in the same area within the same minute (opens on No).
void open_confirm_same_text(tui::Application& app, const std::string& area, std::function<void(bool)> done);
void open_confirm_unsubscribe(tui::Application& app, const std::string& area, std::function<void(bool)> done);
// The chosen key, or nothing.
void open_area_search(tui::Application& app, std::vector<AreaSearchItem> candidates,
                      std::function<void(std::optional<std::string>)> done);
// {"picks": [{name, title, scope, country, region}], "period": ...}, or nothing.
void open_subscribe(tui::Application& app, bool local_only,
                    std::function<void(std::optional<nlohmann::ordered_json>)> done);
// {"area", "title", "desc", "lang"}, or nothing.
void open_echo_request(tui::Application& app, std::optional<std::string> root_node_id,
                       std::function<void(std::optional<nlohmann::ordered_json>)> done);
void open_moderation(tui::Application& app, std::function<void()> closed);
void open_ads_info(tui::Application& app);
void open_ads_manage(tui::Application& app, std::function<void()> closed);
// The reader's moderation actions: publishing through the application, the
// confirmation and punishment dialogs pushed on `app`, notices as toasts.
void fill_reader_moderation(modals::ReaderModerationContext& ctx, tui::Application& app);

}  // namespace vesk::screens
