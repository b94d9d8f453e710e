/*
 * Shows the messages of one area as a list and lets the user open, delete, purge or compose them.
 * compose() builds the widgets, on_mount() fills the key line and title and starts a timer, and
 * on_resume() loads the rows and may ask the network service to sync the area. Loading goes
 * through reload_messages(), which keeps raw_ (the messages) and view_ (the rows and their order)
 * in step. A moved store mark, a finished sync, a confirmed deletion and the tree toggle all lead
 * back there.
 */
#include "app/ui/screens.h"

#include "core/config.h"
#include "store/database.h"
#include "core/locale_manager.h"
#include "app/shell/network_service.h"
#include "app/shell/ui_host.h"
#include "app/ui/dialog_openers.h"
#include "app/ui/dialogs/ads_dialogs.h"
#include "app/ui/store_views.h"
#include "app/ui/ui_context.h"
#include "app/ui/ui_text.h"

namespace vesk::screens {

using locale::LocaleManager;

MessageListScreen::MessageListScreen(std::string area_name, std::string area_desc, bool is_virtual,
                                     bool start_at_unread)
    : area_name_(std::move(area_name)),
      area_desc_(std::move(area_desc)),
      is_virtual_(is_virtual),
      start_at_unread_(start_at_unread) {
    // The tree mode comes from the saved settings, so it is shared by all areas; toggle_tree()
    // writes it back.
    tree_mode_ = config::get(config::ConfigManager::load_config(), config::settings::TREE_MODE);
    bind("escape", "back", "btn_back_list");
    bind("enter", "open_msg", "btn_open_echo");
    bind("c", "new_msg", "binding_compose");
    bind("f4", "toggle_tree", "binding_tree_mode");
    bind("ctrl+t", "toggle_tree", "binding_tree_mode", false);
    bind("delete", "delete_msg", "btn_delete_msg", false);
    bind("x", "purge_read", "btn_purge_read", false);
    bind("question_mark", "show_help", "binding_help");
    bind("f1", "show_help", "binding_help");
    on_action("back", [this] { app().pop_screen(); });
    on_action("open_msg", [this] { open_msg(); });
    on_action("new_msg", [this] {
        app().push_screen(std::make_unique<NewMessageComposerScreen>(new_message_area(area_name_, is_virtual_)));
    });
    on_action("toggle_tree", [this] { toggle_tree(); });
    on_action("delete_msg", [this] { delete_msg(); });
    on_action("purge_read", [this] { purge_read(); });
    on_action("show_help", [this] { open_help(app()); });
}

// Must run before on_mount() and reload_messages(), which use the pointers kept here. The title
// and the key line start empty and get their text in on_mount().
void MessageListScreen::compose() {
    mount<TarvelHeader>();
    title_ = mount<tui::Static>(tui::Text{}, "area-title");
    list_ = mount<tui::ListView>("msg-list");
    // The row passed in is not needed, as open_msg() asks the list for its index.
    list_->on_selected = [this](tui::ListView&, std::size_t) { open_msg(); };
    mount<modals::AdBanner>(area_name_);
    footer_ = mount<tui::Static>(tui::Text{}, "custom-footer");
    footer_->set_wrap_gap(kKeyLineGap);
}

void MessageListScreen::on_mount() {
    LocalizedScreen::on_mount();
    footer_->update(tui::Text::markup(list_key_line()));
    update_header_title();
    set_interval(kStoreCheckSeconds, [this] { follow_store(); });
}

void MessageListScreen::follow_store() {
    // Only the list on top: one under the reader reloads when it is shown again.
    if (!is_mounted() || app().screen() != this || loaded_mark_ == 0) return;
    // Any difference counts, not just a higher mark. reload_messages() stores the new mark, so one
    // change leads to one reload.
    if (database::change_mark() != loaded_mark_) reload_messages();
}

void MessageListScreen::on_resume() {
    footer_->update(tui::Text::markup(list_key_line()));
    update_header_title();
    // The stored messages appear at once; a sync, if one follows, reloads the list when it is
    // done.
    reload_messages();
    // Virtual folders are not synced, with netmail as the exception.
    if (is_virtual_ && area_name_ != database::FOLDER_NETMAIL) return;
    auto* sh = shell_of(app());
    if (sh == nullptr || sh->net() == nullptr) return;
    sh->net()->submit(shell::SyncArea{
        .area_name = area_name_,
        .on_done = guard([this](const nlohmann::ordered_json& result) {
            // Reloaded before the error is looked at, so messages stored ahead of a failure still
            // show.
            reload_messages();
            // A failed sync is no count of new mail: it says why.
            if (const auto error = config::get_string(result, "error")) {
                show_notice(app(),
                            {LocaleManager::tr("msg_area_sync_failed", {{"area", area_name_}, {"reason", *error}}),
                             Severity::error, std::nullopt, 15.0});
                return;
            }
            const auto pulled = config::get_int(result, "pulled").value_or(0);
            if (pulled != 0) {
                show_notice(app(), {LocaleManager::tr("msg_sync_pulled", {{"count", std::to_string(pulled)}})});
            }
        })});
}

void MessageListScreen::update_header_title() {
    title_->update(tui::Text::markup(list_title_line(area_name_, area_desc_, tree_mode_)));
}

void MessageListScreen::reload_messages() {
    if (list_ == nullptr || !is_mounted()) return;
    // Taken before reading: a commit while the rows are read moves the mark again, so
    // the next check reads once more rather than missing it.
    loaded_mark_ = database::change_mark();
    const auto remembered = list_->index();
    // The id has to be read before raw_ is replaced: view_.order holds positions in the old raw_
    // and would point at other messages in the new one.
    std::optional<std::string> remembered_id;
    if (remembered && *remembered < view_.order.size() && view_.order[*remembered] < raw_.size())
        remembered_id = raw_[view_.order[*remembered]].msg_id;
    const std::size_t scroll = list_->scroll_offset();
    raw_ = load_list_messages(area_name_, is_virtual_, own_node_id(app()));
    // Retracted ids are looked up for real areas; a virtual folder gets an empty set.
    const std::set<std::string> retracted =
        is_virtual_ ? std::set<std::string>{} : message_list_view().retracted_ids(area_name_);
    auto view = build_list_view(raw_, tree_mode_, retracted);
    if (!initial_load_ && view.rows == view_.rows && list_->size() == view.rows.size()) {
        // The view is replaced even though its rows read the same, because its order must match
        // the raw_ just loaded. Open and delete would otherwise act on the wrong message.
        view_ = std::move(view);  // same rows: the cursor and the scroll stay as they are
        list_->focus();
        return;
    }
    view_ = std::move(view);
    list_->clear();
    for (const auto& row : view_.rows) list_->append(tui::Text::markup(row));
    if (!view_.rows.empty()) {
        if (initial_load_ && start_at_unread_) {
            list_->set_index(first_unread_row(raw_, view_));
        } else {
            // The cursor stays on its message wherever new rows put it; only when that
            // message is gone does the position decide.
            std::optional<std::size_t> row;
            if (remembered_id) {
                // If the message was in row 2 and two new rows came in above it, this finds it in
                // row 4.
                for (std::size_t r = 0; r < view_.order.size() && !row; ++r)
                    if (view_.order[r] < raw_.size() && raw_[view_.order[r]].msg_id == *remembered_id) row = r;
            }
            if (!row) row = restore_cursor(remembered, view_.rows.size());
            // The scroll stays where it was as long as the cursor is in view there, so new
            // rows at the top show rather than push the view down.
            list_->set_index(row);
            list_->set_scroll_offset(scroll);
        }
    }
    // From here on reloads keep the cursor instead of jumping to the first unread row, and may
    // take the short way out for equal rows.
    initial_load_ = false;
    list_->focus();
}

void MessageListScreen::open_msg() {
    const auto idx = list_->index();
    if (!idx || view_.rows.empty()) return;
    // The row number is translated by reader_index(), since in tree mode the rows need not follow
    // the order of raw_.
    app().push_screen(
        std::make_unique<MessageReaderScreen>(area_name_, reader_index(raw_, view_, *idx), is_virtual_, false));
}

void MessageListScreen::delete_msg() {
    const auto idx = list_->index();
    if (!idx || *idx >= view_.order.size()) return;
    const auto& m = raw_[view_.order[*idx]];
    open_confirm_action(app(), LocaleManager::tr("confirm_delete_msg", {{"subject", m.subject}}),
                        guard([this, id = m.msg_id](bool yes) {
                            if (!yes) return;
                            message_list_view().delete_messages({id});
                            show_notice(app(), {tr("msg_deleted")});
                            reload_messages();
                        }));
}

void MessageListScreen::purge_read() {
    // The ids are fixed before the question is asked, so exactly the messages counted in it are
    // passed on for deletion, even if more are read or loaded meanwhile.
    std::vector<std::string> ids;
    for (const auto& m : raw_) {
        if (m.is_read) ids.push_back(m.msg_id);
    }
    if (ids.empty()) {
        show_notice(app(), {tr("msg_nothing_to_purge")});
        return;
    }
    open_confirm_action(
        app(),
        LocaleManager::tr("confirm_purge_read_msg", {{"count", std::to_string(ids.size())}, {"area", area_name_}}),
        guard([this, ids](bool yes) {
            if (!yes) return;
            // The notice gives the number that delete_messages() returns, which need not equal the
            // number asked about.
            const int n = message_list_view().delete_messages(ids);
            show_notice(app(), {LocaleManager::tr("msg_purged", {{"count", std::to_string(n)}})});
            reload_messages();
        }));
}

void MessageListScreen::toggle_tree() {
    // Flipped first, as both the title and the reload below read it. The reload finds the cursor's
    // message by its id, so the selection survives the new order of rows.
    tree_mode_ = !tree_mode_;
    const bool mode = tree_mode_;
    config::ConfigManager::update([mode](nlohmann::ordered_json& cfg) { cfg[config::settings::TREE_MODE.key] = mode; });
    update_header_title();
    reload_messages();
}

}  // namespace vesk::screens
