/*
 * Runs the message reader: shows one message of an area, moves through the list and starts
 * replies, forwards, deletion and moderation. Keys are bound to action names, and the moving
 * actions go through move_to, which sets the target and calls reload_and_render. That reloads the
 * list, finds the open message again by id, marks it read and repaints; unless it closes the
 * screen, messages_, msg_index_ and open_id_ agree afterwards. Callbacks that capture this and run
 * later, such as dialog results, are wrapped in guard.
 */
#include "app/ui/screens.h"

#include "core/config.h"
#include "store/database.h"
#include "core/locale_manager.h"
#include "core/logging.h"
#include "app/ui/dialog_openers.h"
#include "app/ui/dialogs/governance_logic.h"
#include "app/ui/reader_view.h"
#include "app/ui/store_views.h"
#include "app/ui/ui_text.h"
#include "app/ui/ui_context.h"

namespace vesk::screens {

using locale::LocaleManager;

// msg_index is a position in the list and open_id_ is not set here, so the first render goes by
// position and later ones by id. global_read lets the space key go on to other areas once this one
// has no unread message left.
MessageReaderScreen::MessageReaderScreen(std::string area_name, std::size_t msg_index, bool is_virtual,
                                         bool global_read)
    : area_name_(std::move(area_name)), msg_index_(msg_index), is_virtual_(is_virtual), global_read_(global_read) {
    bind("escape", "back", "btn_back_list");
    bind("l", "back", "binding_list");
    // Space acts the same wherever the focus is: a priority binding takes it
    // before the focused widget.
    bind("space", "smart_space", "binding_smart_space", true, true);
    bind("enter", "next_msg", "binding_next");
    bind("backspace", "prev_msg", "binding_prev");
    bind("r", "reply_public", "binding_reply");
    bind("p", "reply_personal", "binding_reply_personal");
    bind("q", "reply_quote", "binding_reply_quote");
    bind("n", "next_in_thread", "binding_next_thread");
    bind("P", "prev_in_thread", "binding_prev_thread", false);
    bind("f", "forward", "btn_forward_action");
    bind("ctrl+f", "forward", "btn_forward_action", false);
    bind("j", "jump_to_msg", "binding_jump");
    bind("delete", "delete_msg", "btn_delete_msg", false);
    bind("question_mark", "show_help", "binding_help");
    bind("f1", "show_help", "binding_help");
    // Moderation of the message shown (root or the area's moderators).
    bind("ctrl+r", "moderate_retract", "binding_retract", false);
    bind("ctrl+x", "moderate_retract_tree", "binding_retract_tree", false);
    bind("ctrl+b", "moderate_block_author", "binding_block_author", false);
    bind("ctrl+o", "moderator_toggle", "binding_moderator", false);
    // The context is built at each key press, so it describes the message shown at that moment.
    on_action("moderate_retract", [this] { modals::moderate_retract(moderation_context()); });
    on_action("moderate_retract_tree", [this] { modals::moderate_retract_tree(moderation_context()); });
    on_action("moderate_block_author", [this] { modals::moderate_block_author(moderation_context()); });
    on_action("moderator_toggle", [this] { modals::moderator_toggle(moderation_context()); });
    on_action("back", [this] { app().pop_screen(); });
    on_action("smart_space", [this] { smart_space(); });
    on_action("next_msg", [this] {
        // Adding 1 on the left avoids size() - 1, which would wrap to a huge number for an empty
        // list.
        if (msg_index_ + 1 < messages_.size()) move_to(msg_index_ + 1);
    });
    on_action("prev_msg", [this] {
        // The index is unsigned; without this test, going back from 0 would wrap.
        if (msg_index_ > 0) move_to(msg_index_ - 1);
    });
    on_action("next_in_thread", [this] {
        // Without a neighbour in the thread the optional is empty and the key does nothing.
        if (auto i = next_in_thread(messages_, msg_index_)) move_to(*i);
    });
    on_action("prev_in_thread", [this] {
        if (auto i = prev_in_thread(messages_, msg_index_)) move_to(*i);
    });
    on_action("reply_public", [this] { reply(area_name_, false, false); });
    // A personal reply goes to the netmail area, whatever area is being read.
    on_action("reply_personal", [this] { reply(database::NETMAIL_AREA, false, true); });
    on_action("reply_quote", [this] { reply(area_name_, true, false); });
    on_action("forward", [this] { forward(); });
    on_action("jump_to_msg", [this] {
        app().push_screen(std::make_unique<JumpToMessageModal>(static_cast<long long>(messages_.size())),
                          guard([this](std::optional<long long> n) {
                              // The dialog counts from 1 and the list from 0: typing 5 opens index
                              // 4.
                              if (n) move_to(static_cast<std::size_t>(*n - 1));
                          }));
    });
    on_action("delete_msg", [this] { delete_msg(); });
    on_action("show_help", [this] { open_help(app()); });
}

void MessageReaderScreen::compose() {
    mount<TarvelHeader>();
    header_ = mount<tui::Static>(tui::Text{}, "tarvel-header");
    body_container_ = mount<tui::VerticalScroll>("body-container");
    body_ = body_container_->mount<tui::Static>(tui::Text{}, "msg-body");
    mount<tui::Static>(tui::Text::markup(reader_key_line()), "custom-footer")->set_wrap_gap(kKeyLineGap);
}

void MessageReaderScreen::on_mount() { LocalizedScreen::on_mount(); }

void MessageReaderScreen::on_resume() {
    // compose builds the key line only once; building it again here lets changed labels show.
    query_one<tui::Static>("custom-footer").update(tui::Text::markup(reader_key_line()));
    reload_and_render();
}

void MessageReaderScreen::move_to(std::size_t index) {
    // The move names a message of the list as the user saw it; the reload that follows may
    // find the store changed, and shows that message wherever it now stands.
    msg_index_ = index;
    if (index < messages_.size()) {
        open_id_ = messages_[index].msg_id;
    } else {
        // Clearing the id matters: with the old one kept, the reload would find the previous
        // message and go back to it. Now the range check in reload_and_render decides.
        open_id_.reset();
    }
    reload_and_render();
}

void MessageReaderScreen::reload_and_render() {
    // Replaces the whole list, so references into the old messages_ must not be used after this
    // call.
    messages_ = load_list_messages(area_name_, is_virtual_, own_node_id(app()));
    // If message X was open at index 4 and two earlier ones are gone, it is found at 2 and stays
    // open. If X itself is gone, msg_index_ keeps its value and the message now at that position
    // is shown.
    if (open_id_) {
        for (std::size_t i = 0; i < messages_.size(); ++i) {
            if (messages_[i].msg_id == *open_id_) {
                msg_index_ = i;
                break;
            }
        }
    }
    // Nothing is left at this position, so the screen closes. The functions that call this one do
    // nothing more with the screen afterwards.
    if (messages_.empty() || msg_index_ >= messages_.size()) {
        app().remove_screen(this);
        return;
    }
    auto& m = messages_[msg_index_];
    // Remembers the message really shown, which differs from the earlier id when that one was not
    // found.
    open_id_ = m.msg_id;
    if (!m.is_read) {
        // A store that takes no writes (a full disk) still lets the message be read; it stays
        // unread, and the user is told why.
        try {
            message_list_view().mark_read(m.msg_id);
            // Set only after the store accepted the write; when mark_read throws, the local copy
            // stays unread as well.
            m.is_read = true;
        } catch (const database::DatabaseError& e) {
            logging::get_logger("screens")->warn(
                "{}", LocaleManager::tr("log_ui_mark_read_failed", {{"msg_id", m.msg_id}, {"error", e.what()}}));
            say_action_failed(app(), e);
        }
    }
    const bool retracted = message_list_view().is_retracted(m.area_name, m.msg_id);
    header_->update(tui::Text::markup(reader_header(m, msg_index_, messages_.size(), retracted)));
    body_->update(tui::Text::markup(reader_body(m, retracted)));
    // Each render starts at the top; smart_space relies on the scroll position to tell whether
    // text remains below.
    body_container_->scroll_home();
}

// One key for reading on, tried in a fixed order: scroll while text remains below, then the next
// unread message here, then with global_read_ the next area that has one, and last simply the next
// message.
void MessageReaderScreen::smart_space() {
    if (body_container_ != nullptr && body_container_->scroll_y() < body_container_->max_scroll_y()) {
        body_container_->scroll_down(1);
        return;
    }
    if (auto next = next_unread_after(messages_, msg_index_)) {
        move_to(*next);
        return;
    }
    if (global_read_) {
        const auto target = find_next_unread_target(area_name_, own_node_id(app()), hidden_areas_active());
        if (target) {
            // The app reference is fetched before the removal, so the push does not go through the
            // removed screen. The final true keeps global reading on in the new reader.
            auto& a = app();
            a.remove_screen(this);
            a.push_screen(
                std::make_unique<MessageReaderScreen>(target->name, target->index, target->kind == "virtual", true));
            return;
        }
        // There is no return here: after the notice the key still steps to the next message, if
        // there is one.
        show_notice(app(), {tr("msg_read_all_done")});
    }
    if (msg_index_ + 1 < messages_.size()) move_to(msg_index_ + 1);
}

modals::ReaderModerationContext MessageReaderScreen::moderation_context() {
    modals::ReaderModerationContext ctx;
    ctx.area = area_name_;
    ctx.is_virtual = is_virtual_;
    ctx.messages = messages_;
    // Left unset when the position is out of range, so the moderation code can tell that no
    // message is shown.
    if (msg_index_ < messages_.size()) ctx.index = msg_index_;
    ctx.reload_and_render = guard([this] { reload_and_render(); });
    fill_reader_moderation(ctx, app());
    return ctx;
}

void MessageReaderScreen::reply(std::string area, bool quote, bool personal) {
    if (msg_index_ >= messages_.size()) return;
    app().push_screen(std::make_unique<ReplyComposerScreen>(std::move(area), messages_[msg_index_], quote, personal));
}

void MessageReaderScreen::forward() {
    if (msg_index_ >= messages_.size()) return;
    // A copy, not a reference: the callback runs after the dialog closes, and a reload may have
    // replaced messages_ by then.
    const auto source = messages_[msg_index_];
    auto targets = forward_targets(area_list_view().areas(), source.area_name, config::ConfigManager::load_config(),
                                   hidden_areas_active());
    if (targets.empty()) {
        show_notice(app(), {tr("err_no_areas_to_forward"), Severity::error});
        return;
    }
    app().push_screen(std::make_unique<ForwardAreaModal>(std::move(targets)),
                      guard([this, source](std::optional<std::string> area) {
                          if (area && !area->empty()) {
                              app().push_screen(std::make_unique<ForwardComposerScreen>(*area, source));
                          }
                      }));
}

void MessageReaderScreen::delete_msg() {
    if (msg_index_ >= messages_.size()) return;
    const auto& m = messages_[msg_index_];
    open_confirm_action(app(), LocaleManager::tr("confirm_delete_msg", {{"subject", m.subject}}),
                        guard([this, id = m.msg_id](bool yes) {
                            if (!yes) return;
                            message_list_view().delete_messages({id});
                            show_notice(app(), {tr("msg_deleted")});
                            // Comes last, because the notice above still reaches the app through
                            // this screen.
                            app().remove_screen(this);
                        }));
}

}  // namespace vesk::screens
