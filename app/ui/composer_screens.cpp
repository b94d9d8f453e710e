/*
 * Three composer screens, for replies, forwards and new messages, share one base that binds the
 * keys, guards drafts and does the writing. A send handler asks posting_blocked() first, builds
 * its messages from the fields, passes them to write_messages() and removes the screen when that
 * returns true; on false the text stays for another try. Whether a draft counts as unsent is
 * judged against the text the composer opened with, so compose() must set that text along with the
 * editor. The same test serves Esc and the program-wide quit, which looks through the whole screen
 * stack.
 */
#include "app/ui/screens.h"

#include <algorithm>

#include "core/config.h"
#include "store/database.h"
#include "core/locale_manager.h"
#include "core/logging.h"
#include "app/device/device_view.h"
#include "app/shell/network_service.h"
#include "app/shell/ui_host.h"
#include "app/ui/dialog_openers.h"
#include "app/ui/dialogs/simple_dialogs.h"
#include "app/ui/posting.h"
#include "app/ui/store_views.h"
#include "app/ui/ui_context.h"
#include "app/ui/ui_text.h"
#include "app/shell/hand_on.h"
#include "ledger/post.h"

namespace vesk::screens {

using database::DatabaseManager;
using locale::LocaleManager;

namespace {

// A failed write stays on screen long enough to be read.
constexpr double kWriteFailureSeconds = 15.0;

// The tagline is added to a copy of the text at send time and the editor never receives it. A send
// that fails can therefore be repeated without a second tagline piling up under the first.
std::string tagged(const std::string& body) {
    return config::apply_tagline(body, config::ConfigManager::load_config());
}

}  // namespace

// The base binds the send keys but registers no "send" action, because what is built differs per
// composer. Each derived constructor has to call on_action("send", ...) itself, or F2 and Ctrl+S
// have no handler from this class.
ComposerBase::ComposerBase() {
    bind("escape", "cancel", "btn_cancel");
    bind("f10", "cancel", "btn_cancel");
    bind("f2", "send", "btn_send");
    bind("ctrl+s", "send", "btn_send");
    bind("question_mark", "show_help", "binding_help");
    bind("f1", "show_help", "binding_help");
    // Esc and F10 close at once unless the composer holds text it did not open with; then they
    // ask first, as the program-wide quit does, so that one key never drops a draft.
    on_action("cancel", [this] {
        if (!holds_unsent_text()) {
            app().remove_screen(this);
            return;
        }
        open_confirm_discard_unsent(app(), guard([this](bool yes) {
                                        if (yes) app().remove_screen(this);
                                    }));
    });
    on_action("show_help", [this] { open_help(app()); });
}

void ComposerBase::on_mount() { LocalizedScreen::on_mount(); }

void ComposerBase::notify(const Notice& n) { show_notice(app(), n); }

// Built anew on each call, so the name, node id and time are those of the moment of sending, not
// of when the composer was opened.
Sender ComposerBase::sender() const {
    return {own_name(config::ConfigManager::load_config()), own_node_id(app()), app().wall()};
}

// An untouched quote or forwarded text equals initial_text_ and does not count as a draft, and
// neither does an edit that was undone by hand. The null check covers a composer whose compose()
// has not run yet.
bool ComposerBase::holds_unsent_text() const { return editor_ != nullptr && editor_->text() != initial_text_; }

// Checks run from cheap refusals to the actual write: body size, radio frame, repeated text, then
// the post itself. True means that something was stored and the caller may close the screen. Every
// false means that the screen must stay, because the user has either been told why or is being
// asked a question.
bool ComposerBase::write_messages(std::vector<models::Message> msgs) {
    // A body the network would refuse is not stored either: said, and the text stays to be cut.
    for (const auto& msg : msgs) {
        if (msg.body.size() <= models::MAX_BODY_BYTES) continue;
        // The actual size is rounded up to whole kilobytes, so a body one byte over a limit of
        // whole kilobytes is not shown as equal to it: 1025 bytes gives (1025 + 1023) / 1024 = 2.
        notify({LocaleManager::tr("err_body_too_long", {{"size", std::to_string((msg.body.size() + 1023) / 1024)},
                                                        {"max", std::to_string(models::MAX_BODY_BYTES / 1024)}}),
                Severity::error, std::nullopt, kWriteFailureSeconds});
        return false;
    }
    // A message too large for a radio message frame never travels by radio: refused where the
    // radio is this node's only road, sent with a warning where another road may carry it.
    const int mtu = configured_radio_mtu();
    // With internet sync switched off, a message that does not fit a radio frame has no other way
    // out, so the loop below refuses it. With sync on, the loop only remembers the fact for a
    // warning after the write.
    const bool radio_only = !config::get(config::ConfigManager::load_config(), config::settings::INTERNET_SYNC_ENABLED);
    bool too_large_for_radio = false;
    std::size_t msgs_body_bytes = 0;
    for (const auto& msg : msgs) {
        if (fits_radio_frame(msg, mtu)) continue;
        // Keeps the largest body among the messages that do not fit, which is the size the later
        // warning quotes. Messages that fit were skipped above and do not count.
        msgs_body_bytes = std::max(msgs_body_bytes, msg.body.size());
        if (radio_only) {
            notify({LocaleManager::tr("err_body_too_large_for_radio",
                                      {{"size", std::to_string((msg.body.size() + 1023) / 1024)}}),
                    Severity::error, std::nullopt, kWriteFailureSeconds});
            return false;
        }
        too_large_for_radio = true;
    }
    // Copied out now because msgs is moved into the post below, while the error log still needs
    // the area name after that.
    const std::string area = msgs.empty() ? std::string() : msgs.front().area_name;
    // Only the first message is compared. When one text goes to several recipients, the messages
    // are copies with the same area and body, so one question covers them all.
    if (!same_text_confirmed_ && !msgs.empty() && posted_same_text(msgs.front())) {
        // Asked first; Yes posts the copy as it is and closes the composer, No keeps it open.
        open_confirm_same_text(app(), area, guard([this, msgs](bool yes) {
                                   if (!yes) return;
                                   // The flag is up just for this nested call, so that it does not
                                   // ask the same question again while the other checks are
                                   // repeated. It is lowered afterwards, so a later send from a
                                   // composer that stayed open is checked afresh.
                                   same_text_confirmed_ = true;
                                   const bool stored = write_messages(msgs);
                                   same_text_confirmed_ = false;
                                   if (stored) app().remove_screen(this);
                               }));
        // The dialog has only been pushed here and the answer comes later through the callback.
        // Returning false stops send() from closing the composer under the question; after a Yes
        // the callback removes the screen itself.
        return false;
    }
    // msgs is moved from here on. Code below may use area, the size and the flag gathered earlier,
    // but not the messages.
    const ledger::Posted posted = ledger::post(std::move(msgs), shell::hand_on_posted(shell_of(app())));
    // Nothing is stored when this fails: the transaction holds every message
    // or none. Said where the user acted; the text stays for another F2.
    if (posted.failed()) {
        // The stored error is thrown again to get at its text, and caught on the spot so that a
        // failed write ends as a log entry and a notice instead of leaving the key handler.
        try {
            posted.rethrow_error();
        } catch (const std::exception& e) {
            logging::get_logger("screens")->error(
                "{}", LocaleManager::tr("log_ui_message_not_stored", {{"area", area}, {"error", e.what()}}));
            notify({LocaleManager::tr("err_message_not_stored_reason", {{"reason", failure_reason(e)}}),
                    Severity::error, std::nullopt, kWriteFailureSeconds});
        }
        return false;
    }
    // The area closed, or the author was banned, after the check before the text was built.
    if (posted.was_refused()) {
        tell_posting_answer([this](const Notice& n) { notify(n); }, *posted.refused);
        return false;
    }
    // Reached without an error or a refusal, yet with no message written. It counts as a failure,
    // so that the composer does not close over a text that was not stored.
    if (!posted.any_stored()) {
        notify({tr("err_message_not_stored"), Severity::error});
        return false;
    }
    // The warning waits until the messages are stored. Given earlier, it could appear beside a
    // refusal or an error for a message that was never posted.
    if (too_large_for_radio) {
        notify({LocaleManager::tr("warn_body_too_large_for_radio",
                                  {{"size", std::to_string((msgs_body_bytes + 1023) / 1024)}}),
                Severity::warning, std::nullopt, kWriteFailureSeconds});
    }
    return true;
}

// ---- reply -----------------------------------------------------------------------

ReplyComposerScreen::ReplyComposerScreen(std::string area_name, models::Message reply_to, bool quote, bool is_personal)
    : area_name_(std::move(area_name)), reply_to_(std::move(reply_to)), quote_(quote) {
    // Reads the members, not the parameters: area_name and reply_to were already moved from in the
    // initializer list.
    personal_ = reply_is_personal(area_name_, reply_to_, is_personal);
    on_action("send", [this] { send(); });
}

void ReplyComposerScreen::compose() {
    mount<TarvelHeader>();
    const std::string target = personal_ ? "NETMAIL (" + tr("lbl_personal") + ")" : literal(area_name_);
    // The line is parsed as markup, so the area name and the sender's name go through literal(),
    // while the tags written here keep their effect.
    header_ = mount<tui::Static>(tui::Text::markup(" [bold]" + tr("hdr_reply") + " " + target + "[/bold] | " +
                                                   tr("lbl_to") + ": " + literal(reply_to_.display_from())),
                                 "composer-header");
    // The same string goes to initial_text_ and to the editor. If the two differed, a reply nobody
    // had typed in would already count as unsent text.
    initial_text_ = quote_ ? quote_text(reply_to_) : std::string();
    editor_ = mount<TarvelTextArea>(initial_text_, "reply-text");
    footer_ = mount<tui::Static>(
        tui::Text::markup(
            key_line({{"F2/Ctrl+S:", tr("btn_send")}, {"F10/Esc:", tr("btn_cancel")}, {"F1:", tr("btn_help")}})),
        "custom-footer");
    footer_->set_wrap_gap(kKeyLineGap);
}

void ReplyComposerScreen::send() {
    const Notify n = [this](const Notice& x) { notify(x); };
    // A personal reply is checked against the netmail area, not the area in which the original was
    // read, so a block on that area does not by itself stop a private answer.
    if (posting_blocked(n, personal_ ? std::string(database::NETMAIL_AREA) : area_name_)) return;
    auto built = build_reply(area_name_, reply_to_, personal_, tagged(editor_->text()), sender());
    if (auto* err = std::get_if<ComposeError>(&built)) {
        notify({tr(err->key.c_str()), Severity::error});
        return;
    }
    if (!write_messages({std::get<models::Message>(std::move(built))})) return;
    app().remove_screen(this);
}

// ---- forward ---------------------------------------------------------------------

ForwardComposerScreen::ForwardComposerScreen(std::string target_area, models::Message source_msg)
    : target_area_(std::move(target_area)), source_(std::move(source_msg)) {
    on_action("send", [this] { send(); });
}

void ForwardComposerScreen::compose() {
    mount<TarvelHeader>();
    header_ =
        mount<tui::Static>(tui::Text::markup(" [bold]" + tr("hdr_forward") + " " + literal(target_area_) +
                                             "[/bold] | " + tr("lbl_source_area") + ": " + literal(source_.area_name)),
                           "composer-header");
    initial_text_ = forward_text(source_);
    editor_ = mount<TarvelTextArea>(initial_text_, "reply-text");
    footer_ = mount<tui::Static>(
        tui::Text::markup(
            key_line({{"F2/Ctrl+S:", tr("btn_send")}, {"F10/Esc:", tr("btn_cancel")}, {"?:", tr("btn_help")}})),
        "custom-footer");
    footer_->set_wrap_gap(kKeyLineGap);
}

void ForwardComposerScreen::send() {
    const Notify n = [this](const Notice& x) { notify(x); };
    if (posting_blocked(n, target_area_)) return;
    // The editor text is passed on as it stands, without tagged(), unlike in a reply or a new
    // message.
    if (!write_messages({build_forward(target_area_, source_, editor_->text(), sender())})) return;
    app().remove_screen(this);
}

// ---- new message ----------------------------------------------------------------

NewMessageComposerScreen::NewMessageComposerScreen(std::string area_name) : area_name_(std::move(area_name)) {
    bind("f3", "search_contact", "binding_search_contact", false);
    bind("a", "search_contact", "binding_search_contact", false);
    bind("alt+a", "search_contact", "binding_search_contact", false);
    on_action("send", [this] { send(); });
    on_action("search_contact", [this] { search_contact(); });
}

void NewMessageComposerScreen::compose() {
    const bool netmail = area_name_ == database::NETMAIL_AREA;
    mount<TarvelHeader>();
    header_ = mount<tui::Static>(
        tui::Text::markup(" [bold]" + tr("btn_new_msg") + " \u2192 " + literal(area_name_) + "[/bold]"),
        "composer-header");
    auto* box = mount<tui::Vertical>("body-container");
    box->mount<tui::Label>(tui::Text::markup("[dim]" + tr("lbl_to") + ":[/dim]"), "",
                           std::vector<std::string>{"field-label"});
    // Remembered so that holds_unsent_text() can tell the preset "All" from a name the user
    // entered. In netmail the field starts empty and shows the contact search hint instead.
    initial_to_ = netmail ? "" : "All";
    to_ = box->mount<tui::Input>(initial_to_, netmail ? tr("binding_search_contact") : "", "input-to");
    box->mount<tui::Label>(tui::Text::markup("[dim]" + tr("lbl_subject") + ":[/dim]"), "",
                           std::vector<std::string>{"field-label"});
    subject_ = box->mount<tui::Input>("", tr("placeholder_subject"), "input-subject");
    box->mount<tui::Label>(tui::Text::markup("[dim]" + tr("lbl_message") + ":[/dim]"), "",
                           std::vector<std::string>{"field-label"});
    editor_ = box->mount<TarvelTextArea>("", "msg-text");
    std::vector<std::pair<std::string, std::string>> items{{"F2/Ctrl+S:", tr("btn_send")}};
    if (netmail) items.emplace_back("", tr("binding_search_contact"));
    items.emplace_back("F10/Esc:", tr("btn_cancel"));
    items.emplace_back("F1:", tr("btn_help"));
    footer_ = mount<tui::Static>(tui::Text::markup(key_line(items)), "custom-footer");
    footer_->set_wrap_gap(kKeyLineGap);
}

void NewMessageComposerScreen::on_mount() {
    ComposerBase::on_mount();
    // Focus goes to the subject although the recipient field is mounted above it.
    subject_->focus();
}

void NewMessageComposerScreen::search_contact() {
    // The keys are bound in the constructor for every area, so the action itself has to turn away
    // the areas that have no personal recipient.
    if (area_name_ != database::NETMAIL_AREA) return;
    // The live node list is a help, not a condition. Without a shell or a device view, or when the
    // snapshot throws, the list stays empty and the search dialog opens all the same.
    std::vector<nlohmann::ordered_json> live;
    try {
        if (auto* sh = shell_of(app()); sh != nullptr) {
            if (auto device = sh->device_view()) live = device->get_active_nodes_snapshot();
        }
    } catch (const std::exception&) {
        live.clear();
    }
    app().push_screen(std::make_unique<ContactSearchModal>(std::move(live), own_node_id(app())),
                      guard([this](std::optional<std::pair<std::string, std::string>> picked) {
                          if (!picked) return;
                          picked_node_ = picked->first;
                          picked_label_ = picked->second;
                          to_->set_value(picked->second);
                      }));
}

void NewMessageComposerScreen::send() {
    const Notify n = [this](const Notice& x) { notify(x); };
    if (posting_blocked(n, area_name_)) return;
    const std::string to_field = to_->value();
    std::vector<std::string> recipients;
    if (area_name_ == database::NETMAIL_AREA) {
        auto recipient = netmail_recipient(picked_node_, to_field);
        if (auto* err = std::get_if<ComposeError>(&recipient)) {
            notify({tr(err->key.c_str()), Severity::error});
            return;
        }
        // One addressee can resolve to several nodes, and each of them gets its own message
        // further down.
        recipients = address_view().netmail_recipients(std::get<std::string>(recipient), own_node_id(app()));
        if (recipients.empty()) {
            // Nothing would be written: say so and keep the composer open.
            notify({tr("err_netmail_no_recipient"), Severity::error});
            return;
        }
    } else {
        recipients = {"*"};
    }
    // Tagged once, before the loop, so all copies carry the same text. With three recipients,
    // three messages with this body go to a single write_messages() call and are stored together
    // or not at all.
    const std::string body = tagged(editor_->text());
    const std::string to_user = area_name_ == database::NETMAIL_AREA
                                    ? netmail_addressee(to_field, picked_label_, picked_node_,
                                                        text_or_default("opt_contact_no_name", "без имени"))
                                    : to_field;
    std::vector<models::Message> msgs;
    for (const auto& node : recipients)
        msgs.push_back(build_new(area_name_, to_user, subject_->value(), body, node, sender()));
    if (!write_messages(std::move(msgs))) return;
    app().remove_screen(this);
}

// Adds the subject and recipient fields to the base test. A filled subject alone is enough, and so
// is a contact picked from the search, because that changes the field; an untouched "All" is not.
bool NewMessageComposerScreen::holds_unsent_text() const {
    return ComposerBase::holds_unsent_text() || (subject_ != nullptr && !subject_->value().empty()) ||
           (to_ != nullptr && to_->value() != initial_to_);
}

// ---- leaving the program ---------------------------------------------------------

bool unsent_text_on_stack(const tui::Application& app) {
    // The whole stack is walked, not just the top, because a composer may lie beneath a help
    // window or another dialog.
    for (std::size_t i = 0; i < app.stack_size(); ++i) {
        const auto* composer = dynamic_cast<const ComposerBase*>(app.screen_at(i));
        if (composer != nullptr && composer->holds_unsent_text()) return true;
    }
    return false;
}

// Exits at once when no composer holds a draft. Otherwise the first call puts up the question, and
// a second call that finds ConfirmQuitModal on top exits without waiting for Yes.
void quit_or_ask(tui::Application& app) {
    // Asked already: the second press is the answer.
    if (!unsent_text_on_stack(app) || dynamic_cast<modals::ConfirmQuitModal*>(app.screen()) != nullptr) {
        app.exit(0);
        return;
    }
    open_confirm_quit_unsent(app, [&app](bool yes) {
        if (yes) app.exit(0);
    });
}

}  // namespace vesk::screens
