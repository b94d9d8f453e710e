// The full screens of the terminal interface and the widgets they share:
// the header clock, the message editor, the area list (home screen), the
// message list, the reader, the three composers, the set-up wizard and the
// terms screen, and the dialogs only the reader and the composers open.
//
// Every screen runs on the UI thread, reads the store and the settings anew
// each time it becomes current, and hands network work to the shell's
// network service as intents. Outside text is always shown literally.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/poll_pacer.h"
#include "store/models.h"
#include "app/shell/ui_host.h"
#include "app/ui/area_rows.h"
#include "app/ui/compose.h"
#include "app/ui/footer.h"
#include "app/ui/message_rows.h"
#include "app/ui/notice.h"
#include "platform/tui/app.h"
#include "platform/tui/text_area.h"
#include "platform/tui/widgets.h"

namespace vesk::modals {
struct ReaderModerationContext;
class AdBanner;
}  // namespace vesk::modals

namespace vesk::screens {

// A full screen whose key bindings carry localisation keys; its mount step
// sets every binding's description to the localised text.
class LocalizedScreen : public tui::Screen {
public:
    using tui::Screen::Screen;
    void on_mount() override;
};

// The clock line at the top of every full screen.
class TarvelHeader : public tui::Static {
public:
    TarvelHeader();
    void on_mount() override;
    void update_clock();
    const std::string& time_string() const { return time_string_; }

private:
    std::string time_string_;
};

// The body editor: the terminal layer's text area with the classic editor
// keys (delete line, delete word right, reformat paragraph, clipboard keys).
class TarvelTextArea : public tui::TextArea {
public:
    explicit TarvelTextArea(std::string text = {}, std::string id = {});
};

class MainAreaListScreen : public LocalizedScreen, public shell::AreaListView {
public:
    MainAreaListScreen();
    void compose() override;
    void on_mount() override;
    void on_resume() override;

    void reload_areas() override;
    void update_footer() override;
    bool trigger_mail_poll() override;
    bool trigger_internet_sync();

    const std::vector<AreaItem>& item_mapping() const { return items_; }

private:
    void select_area(bool start_at_unread);
    void next_unread_area();
    void read_all_new();
    void search_area();
    void open_subscribe();
    void subscribe_to_area(const std::string& name, std::string title, std::optional<std::string> scope,
                           std::optional<std::string> country, std::optional<std::string> region,
                           std::optional<std::string> period);
    void unsubscribe_selected();
    void request_echo();
    void store_control_message(const std::string& verb, const std::string& area);
    void schedule_next_mail_poll(double delay);
    void background_mail_poll(double delay);
    void cancel_or_retry_mail_poll();
    void rescan_device();
    void on_mail_poll_completed(const nlohmann::ordered_json& result, bool cancelled, bool timed);
    void notify(const Notice& n);
    // Re-reads the advertisements of the banner (on resume, after the ad dialog).
    void reload_banner();

    std::vector<AreaItem> items_;
    std::uint64_t loaded_mark_ = 0;  // the store's change mark when the rows were read
    std::optional<MailPollProgress> progress_;
    bool no_hub_said_ = false;  // "no hub answered" was said and no hub has answered since
    tui::Timer poll_timer_;
    // The interval of the timed poll; whether the running poll is a timed one.
    shell::PollPacer pacer_;
    bool timed_poll_ = false;
    tui::ListView* list_ = nullptr;
    tui::Static* footer_ = nullptr;
    tui::Static* network_ = nullptr;
    modals::AdBanner* banner_ = nullptr;
};

class MessageListScreen : public LocalizedScreen {
public:
    MessageListScreen(std::string area_name, std::string area_desc, bool is_virtual = false,
                      bool start_at_unread = true);
    void compose() override;
    void on_mount() override;
    void on_resume() override;
    // Re-reads the list; the cursor stays on the message it was on (by id).
    void reload_messages();

    // How often an open list looks at the store's change mark: mail stored by a poll,
    // the radio or another process shows within this time, the cursor on its message.
    static constexpr double kStoreCheckSeconds = 1.0;

private:
    void follow_store();
    void open_msg();
    void delete_msg();
    void purge_read();
    void toggle_tree();
    void update_header_title();

    std::string area_name_, area_desc_;
    bool is_virtual_, start_at_unread_;
    bool tree_mode_ = true;
    bool initial_load_ = true;
    std::uint64_t loaded_mark_ = 0;  // the store's change mark when the rows were read
    std::vector<models::Message> raw_;
    ListView view_;
    tui::ListView* list_ = nullptr;
    tui::Static* title_ = nullptr;
    tui::Static* footer_ = nullptr;
};

class MessageReaderScreen : public LocalizedScreen {
public:
    MessageReaderScreen(std::string area_name, std::size_t msg_index, bool is_virtual = false,
                        bool global_read = false);
    void compose() override;
    void on_mount() override;
    void on_resume() override;
    void reload_and_render();
    void smart_space();

private:
    void move_to(std::size_t index);
    void forward();
    void delete_msg();
    void reply(std::string area, bool quote, bool personal);
    // The moderation actions' view of the message shown.
    modals::ReaderModerationContext moderation_context();

    std::string area_name_;
    std::size_t msg_index_;
    bool is_virtual_, global_read_;
    std::vector<models::Message> messages_;
    // The message shown, by id: a reload finds it again wherever a sync moved it in the list;
    // only when it is gone does the position decide. Nothing before the first render.
    std::optional<std::string> open_id_;
    tui::Static* header_ = nullptr;
    tui::VerticalScroll* body_container_ = nullptr;
    tui::Static* body_ = nullptr;
};

// What the three composers share: header, editor, key line, sending.
class ComposerBase : public LocalizedScreen {
public:
    void on_mount() override;
    // True while a field holds something other than what the composer opened
    // with: leaving the program now would lose it.
    virtual bool holds_unsent_text() const;

protected:
    ComposerBase();
    // Signs the messages and stores them in one transaction; then announces
    // and submits each one stored (the stored copy keeps the plain body, the
    // submitted one is the wire copy). When the store cannot be written
    // (full disk, read-only store) nothing is stored, the reason is shown and
    // logged, and the answer is false. Also false when the store refused
    // every message (told as "err_message_not_stored"). True when at least one
    // was stored. A text this author posted in the same area within the same
    // minute is asked about first (false now; Yes posts it and closes the screen).
    bool write_messages(std::vector<models::Message> msgs);
    Sender sender() const;
    void notify(const Notice& n);
    TarvelTextArea* editor_ = nullptr;
    tui::Static* header_ = nullptr;
    tui::Static* footer_ = nullptr;
    std::string initial_text_;  // the editor's text when the composer opened

private:
    bool same_text_confirmed_ = false;  // while posting a copy the user said yes to
};

class ReplyComposerScreen : public ComposerBase {
public:
    ReplyComposerScreen(std::string area_name, models::Message reply_to, bool quote = false, bool is_personal = false);
    void compose() override;
    void send();

private:
    std::string area_name_;
    models::Message reply_to_;
    bool quote_, personal_;
};

class ForwardComposerScreen : public ComposerBase {
public:
    ForwardComposerScreen(std::string target_area, models::Message source_msg);
    void compose() override;
    void send();

private:
    std::string target_area_;
    models::Message source_;
};

class NewMessageComposerScreen : public ComposerBase {
public:
    explicit NewMessageComposerScreen(std::string area_name);
    void compose() override;
    void on_mount() override;
    void send();
    void search_contact();
    bool holds_unsent_text() const override;

private:
    std::string area_name_;
    std::optional<std::string> picked_node_;
    std::string picked_label_;  // the To field's text the pick put there
    std::string initial_to_;
    tui::Input* to_ = nullptr;
    tui::Input* subject_ = nullptr;
};

// Whether any composer on the stack holds unsent text.
bool unsent_text_on_stack(const tui::Application& app);
// The program-wide quit (Ctrl+Q, Ctrl+C): at once, unless a composer holds
// unsent text; then it asks first (a second Ctrl+Q or Ctrl+C in that dialog
// leaves).
void quit_or_ask(tui::Application& app);

class LanguageSelectScreen : public tui::Screen {
public:
    LanguageSelectScreen();
    void compose() override;
    void on_mount() override;

private:
    void apply_transport_fields();
    void relabel();
    void scan_ble();
    void scan_tcp();
    void ok();

    tui::Select* device_ = nullptr;
    tui::Select* lang_ = nullptr;
    tui::Select* period_ = nullptr;
    tui::Select* ble_scan_ = nullptr;
    tui::Select* tcp_scan_ = nullptr;
    tui::Input* first_ = nullptr;
    tui::Input* last_ = nullptr;
    tui::Input* ble_addr_ = nullptr;
    tui::Input* tcp_host_ = nullptr;
    tui::Button* ok_btn_ = nullptr;
};

class TermsScreen : public LocalizedScreen {
public:
    TermsScreen();
    void compose() override;
    void on_mount() override;
};

// ---- dialogs of the reader and the composers ------------------------------------

// A dialog of this module: Esc closes it with no result; `t` gives a key's
// localised text or the built-in default.
template <class R>
class ScreenModal : public tui::ModalScreen<R> {
public:
    ScreenModal() {
        this->bind("escape", "dismiss_modal", "Cancel", false);
        this->on_action("dismiss_modal", [this] { this->dismiss(); });
    }
};

class JumpToMessageModal : public ScreenModal<long long> {
public:
    explicit JumpToMessageModal(long long max_msg);
    void compose() override;
    void on_mount() override;

private:
    void confirm();
    long long max_msg_;
    tui::Input* input_ = nullptr;
};

class ForwardAreaModal : public ScreenModal<std::string> {
public:
    explicit ForwardAreaModal(std::vector<std::pair<std::string, std::string>> areas);
    void compose() override;

private:
    std::vector<std::pair<std::string, std::string>> areas_;
    tui::Select* select_ = nullptr;
};

class ContactSearchModal : public ScreenModal<std::pair<std::string, std::string>> {
public:
    ContactSearchModal(std::vector<nlohmann::ordered_json> live_nodes, std::string own_node_id);
    void compose() override;
    void on_mount() override;
    const std::vector<ContactCandidate>& candidates() const { return candidates_; }

private:
    void rebuild();
    void confirm();
    std::vector<ContactCandidate> candidates_;
    ContactRows rows_;
    tui::Input* input_ = nullptr;
    tui::ListView* list_ = nullptr;
};

// The built-in default when the language has no text for the key (or an
// empty one); the key itself when there is no default either.
std::string text_or_default(const char* key, const char* default_text);

}  // namespace vesk::screens
