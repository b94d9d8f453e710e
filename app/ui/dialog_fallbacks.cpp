// Openers for builds in which a dialog of dialogs/ is not there: the yes/no
// questions get a plain confirmation, everything else says that the dialog
// is missing. A dialog's own opener (a strong definition) replaces these.
#include "app/ui/dialog_openers.h"

#ifdef VESK_UI_TERMINAL

#include "app/core/locale_manager.h"
#include "app/ui/screens.h"
#include "app/ui/ui_context.h"

// A weak definition gives way to a strong one of the same name at link time, without a duplicate
// symbol error. Both must have exactly the same signature: with a different parameter list they
// are separate functions and this one is not replaced.
#define VESK_FALLBACK __attribute__((weak))

namespace vesk::screens {

namespace {

// A bare question with two buttons that dismisses with true for Yes and false for No. Focus starts
// on No, so going ahead takes a deliberate move.
class FallbackConfirm : public ScreenModal<bool> {
public:
    explicit FallbackConfirm(std::string prompt) : prompt_(std::move(prompt)) {}
    void compose() override {
        auto* box = mount<tui::Vertical>("dialog-confirm");
        // Shown as plain text, since the prompt can contain an area name, and brackets in it must
        // not be read as markup.
        box->mount<tui::Static>(tui::Text::plain(prompt_), "confirm-prompt");
        auto* row = box->mount<tui::Horizontal>();
        row->mount<tui::Button>(tui::Text::plain(text_or_default("btn_yes", "Да")), "btn-yes", tui::Variant::Error)
            ->on_pressed = [this](tui::Button&) { dismiss(true); };
        row->mount<tui::Button>(tui::Text::plain(text_or_default("btn_no", "Нет")), "btn-no")->on_pressed =
            [this](tui::Button&) { dismiss(false); };
    }
    void on_mount() override { query_one("btn-no").focus(); }

private:
    std::string prompt_;
};

// Turns the three possible outcomes into two: Yes gives true, while No and a dialog closed without
// a result both give false. An empty callback is allowed and skipped.
void confirm(tui::Application& app, std::string prompt, std::function<void(bool)> done) {
    app.push_screen(std::make_unique<FallbackConfirm>(std::move(prompt)),
                    [done = std::move(done)](std::optional<bool> yes) {
                        if (done) done(yes.value_or(false));
                    });
}

// Shows a warning and opens nothing. Openers that end here drop their callback, so the caller
// hears neither a result nor a cancel and must not wait for one.
void missing(tui::Application& app) {
    show_notice(app, {text_or_default("msg_dialog_unavailable", "This dialog is not available in this build"),
                      Severity::warning});
}

}  // namespace

VESK_FALLBACK void open_help(tui::Application& app) { missing(app); }
VESK_FALLBACK void open_log_viewer(tui::Application& app) { missing(app); }
VESK_FALLBACK void open_neighbors(tui::Application& app) { missing(app); }
VESK_FALLBACK void open_taglines(tui::Application& app) { missing(app); }
VESK_FALLBACK void open_confirm_action(tui::Application& app, const std::string& prompt,
                                       std::function<void(bool)> done) {
    confirm(app, prompt, std::move(done));
}
VESK_FALLBACK void open_confirm_quit(tui::Application& app, std::function<void(bool)> done) {
    confirm(app, text_or_default("confirm_quit_msg", "Вы действительно хотите выйти из программы?"),
            std::move(done));
}
VESK_FALLBACK void open_confirm_unsubscribe(tui::Application& app, const std::string& area,
                                            std::function<void(bool)> done) {
    // The placeholder is filled after the text is chosen, so the translated string and the
    // built-in one are treated alike. For the area "news", {area} in either becomes "news".
    confirm(app,
            locale::fill_placeholders(text_or_default("confirm_unsub_msg",
                                                      "Действительно хотите отписаться от эхоконференции {area}?"),
                                      {{"area", area}}),
            std::move(done));
}
// The candidates and the callback are unnamed because nothing here uses them; the caller's state
// stays as it was before the call.
VESK_FALLBACK void open_area_search(tui::Application& app, std::vector<AreaSearchItem>,
                                    std::function<void(std::optional<std::string>)>) {
    missing(app);
}
VESK_FALLBACK void open_subscribe(tui::Application& app, bool,
                                  std::function<void(std::optional<nlohmann::ordered_json>)>) {
    missing(app);
}
VESK_FALLBACK void open_echo_request(tui::Application& app, std::optional<std::string>,
                                     std::function<void(std::optional<nlohmann::ordered_json>)>) {
    missing(app);
}
// No window opens, so the "closed" callback is not run either, here and in open_ads_manage.
VESK_FALLBACK void open_moderation(tui::Application& app, std::function<void()>) { missing(app); }
VESK_FALLBACK void open_ads_info(tui::Application& app) { missing(app); }
VESK_FALLBACK void open_ads_manage(tui::Application& app, std::function<void()>) { missing(app); }

}  // namespace vesk::screens

#endif
