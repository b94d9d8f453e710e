/*
 * Builds the smaller dialogs: help, log viewer, yes/no confirmations, area search and tagline
 * editor. Their compose() mounts the widgets, stores the pointers needed later and connects the
 * callbacks, so it has to run before on_mount() and the handlers that use those pointers. A dialog
 * ends through dismiss(), with a value where it has an answer to give and without one when
 * cancelled. The specific confirmations add a prompt to ConfirmModal, and some of them move the
 * starting focus to No.
 */
#include "app/ui/dialogs/simple_dialogs.h"

#include <algorithm>

#include "core/logging.h"
#include "platform/text/cells.h"

namespace vesk::modals {

// A style string that cannot be parsed falls back to the default style, so the text is still
// shown.
tui::Text to_text(const StyledText& t) {
    tui::Text out;
    for (const auto& s : t) out.append(s.text, tui::Style::parse(s.style).value_or(tui::Style{}));
    return out;
}

// ---- help --------------------------------------------------------------------

HelpModal::HelpModal(std::vector<HelpLine> lines) : lines_(std::move(lines)) {
    bind("enter,question_mark,f1", "dismiss_modal", "", false);
}

void HelpModal::compose() {
    auto* box = mount<tui::Vertical>("dialog-help");
    box->mount<tui::Label>(literal(t("help_title", "СПРАВКА И ГОРЯЧИЕ КЛАВИШИ (HELP.ME)")), "help-title");
    auto* scroll = box->mount<tui::VerticalScroll>("help-scroll-area");
    // The first pass finds the widest key text, the second brings the others to that width. Widths
    // are terminal cells, not bytes: a Cyrillic letter takes two bytes in UTF-8 but one cell. With
    // key texts of 2 and 5 cells, both descriptions start after 7 cells, 5 for the keys and 2 for
    // the gap.
    int key_cells = 0;
    for (const auto& l : lines_) key_cells = std::max(key_cells, text::text_cells(l.keys));
    std::string content;
    for (const auto& l : lines_) {
        // The break goes before a line rather than after it, so the text does not end with an
        // empty row.
        if (!content.empty()) content += "\n";
        content += text::fit_to_cells(l.keys, key_cells) + "  " + l.text;
    }
    scroll->mount<tui::Static>(literal(content), "help-content");
    auto* ok = box->mount<tui::Button>(literal(t("btn_ok", "ОК")), "btn-close-help", tui::Variant::Primary);
    ok->on_pressed = [this](tui::Button&) { dismiss(); };
}

void HelpModal::on_mount() { query_one("help-scroll-area").focus(); }

// ---- log viewer ----------------------------------------------------------------

LogViewerModal::LogViewerModal(Source source) : source_(std::move(source)) {
    // Filled in here so that tick() can call source_ without testing it; calling an empty
    // std::function throws.
    if (!source_) source_ = [] { return logging::log_buffer(); };
    bind("f9", "dismiss_modal", "", false);
}

void LogViewerModal::compose() {
    auto* box = mount<tui::Vertical>("dialog-log");
    box->mount<tui::Label>(literal(t("log_title", "Журнал")), "log-title");
    view_ = box->mount<tui::LogView>("log-content", MAX_LINES);
    auto* ok = box->mount<tui::Button>(literal(t("btn_ok", "ОК")), "btn-close-log", tui::Variant::Primary);
    ok->on_pressed = [this](tui::Button&) { dismiss(); };
}

// The first tick shows the existing log at once instead of after the one-second interval.
void LogViewerModal::on_mount() {
    tick();
    set_interval(1.0, [this] { tick(); });
    view_->focus();
}

// The source returns its whole buffer each time; follower_ is kept between ticks, and just the
// lines it hands back are appended to the view.
void LogViewerModal::tick() {
    // The ring is copied by log_buffer(); the listener thread never changes
    // what is walked here.
    for (const auto& line : follower_.take_new(source_())) view_->write(line);
}

// ---- confirmations ------------------------------------------------------------

ConfirmModal::ConfirmModal(std::string prompt) : prompt_(std::move(prompt)) {
    // Left and right move the focus between the two buttons, in addition to the keys the base
    // dialog handles.
    bind("left", "focus_previous", "", false);
    bind("right", "focus_next", "", false);
}

void ConfirmModal::compose() {
    auto* box = mount<tui::Vertical>("dialog-confirm");
    box->mount<tui::Label>(literal(prompt_), "confirm-prompt");
    auto* row = box->mount<tui::Horizontal>();
    auto* yes = row->mount<tui::Button>(literal(t("btn_yes", "Да")), "btn-yes", tui::Variant::Error);
    auto* no = row->mount<tui::Button>(literal(t("btn_no", "Нет")), "btn-no", tui::Variant::Default);
    yes->on_pressed = [this](tui::Button&) { dismiss(true); };
    // No gives an explicit false, which the caller can tell from a dialog closed without any
    // value.
    no->on_pressed = [this](tui::Button&) { dismiss(false); };
}

// Runs after the derived constructor, so a start_on_no() call made there is already in effect.
void ConfirmModal::on_mount() {
    if (start_on_no_) query_one("btn-no").focus();
}

// Does not call start_on_no(), unlike the three confirmations below.
ConfirmUnsubscribeModal::ConfirmUnsubscribeModal(const std::string& area)
    : ConfirmModal(
          t("confirm_unsub_msg", "Действительно хотите отписаться от эхоконференции {area}?", {{"area", area}})) {}

// Opens on No: Esc, Enter (an Esc too many) keeps the program running.
ConfirmQuitModal::ConfirmQuitModal()
    : ConfirmModal(t("confirm_quit_msg", "Вы действительно хотите выйти из программы?")) {
    start_on_no();
}

ConfirmDiscardModal::ConfirmDiscardModal()
    : ConfirmModal(t("confirm_discard_unsent_msg",
                     "Письмо не отправлено, и набранный текст будет потерян. Всё равно закрыть редактор?")) {
    start_on_no();
}

ConfirmSameTextModal::ConfirmSameTextModal(const std::string& area)
    : ConfirmModal(t("confirm_same_text_msg",
                     "Этот же текст вы уже отправили в {area} в эту минуту. Вторая копия получит ту же подпись и "
                     "везде будет показана как [UNVERIFIED]. Всё равно отправить?",
                     {{"area", area}})) {
    start_on_no();
}

// ---- area search ------------------------------------------------------------------

AreaSearchModal::AreaSearchModal(std::vector<SearchCandidate> candidates) : all_(std::move(candidates)), shown_(all_) {}

// Enter in the input, a chosen row and the OK button all end in confirm(), which takes the
// highlighted row.
void AreaSearchModal::compose() {
    auto* box = mount<tui::Vertical>("dialog-area-search");
    box->mount<tui::Label>(literal(t("hdr_search_area", "Поиск эхоконференции")), "search-title");
    input_ = box->mount<tui::Input>("", t("lbl_search_mask", "Маска / часть имени"), "input-area-mask");
    list_ = box->mount<tui::ListView>("search-results");
    auto* row = box->mount<tui::Horizontal>("search-buttons");
    auto* ok = row->mount<tui::Button>(literal(t("btn_ok", "ОК")), "btn-search-ok", tui::Variant::Primary);
    auto* cancel =
        row->mount<tui::Button>(literal(t("btn_cancel", "Отмена")), "btn-search-cancel", tui::Variant::Error);
    input_->on_changed = [this](tui::Input&) { refilter(); };
    input_->on_submitted = [this](tui::Input&) { confirm(); };
    list_->on_selected = [this](tui::ListView&, std::size_t) { confirm(); };
    ok->on_pressed = [this](tui::Button&) { confirm(); };
    cancel->on_pressed = [this](tui::Button&) { dismiss(); };
    // Comes last because it reads input_ and fills list_, which must both be mounted by now.
    refilter();
}

void AreaSearchModal::on_mount() { input_->focus(); }

// Filters the full candidate list each time, not the previous result, so shortening the mask
// brings entries back. The list rows are appended in the order of shown_, and confirm() relies on
// that to use a row index as an index into it.
void AreaSearchModal::refilter() {
    shown_ = filter_candidates(all_, input_->value());
    list_->clear();
    for (const auto& c : shown_) list_->append(literal(c.label));
    // Highlights the first match, so Enter in the input picks it without a visit to the list. With
    // no match nothing is highlighted.
    list_->set_index(shown_.empty() ? std::nullopt : std::optional<std::size_t>(0));
}

// With no highlighted row, as after a mask that matches nothing, the dialog closes without a
// value, just like Cancel.
void AreaSearchModal::confirm() {
    const auto i = list_->index();
    if (i && *i < shown_.size())
        dismiss(shown_[*i].key);
    else
        dismiss();
}

// ---- taglines ------------------------------------------------------------------

TaglinesModal::TaglinesModal(std::unique_ptr<TaglineList> list) : list_(std::move(list)) {
    // A null argument is replaced by a default list, so the other methods can use list_ without a
    // test.
    if (!list_) list_ = std::make_unique<TaglineList>();
}

void TaglinesModal::compose() {
    auto* box = mount<tui::Vertical>("dialog-taglines");
    box->mount<tui::Label>(literal(t("hdr_taglines", "Подписи (tagline)")), "taglines-title");
    box->mount<tui::Label>(literal(t("lbl_taglines_hint")), "taglines-hint");
    view_ = box->mount<tui::ListView>("taglines-list");
    input_ = box->mount<tui::Input>("", t("placeholder_tagline", "Текст подписи"), "input-tagline");
    auto* row = box->mount<tui::Horizontal>("taglines-buttons");
    auto* add_b = row->mount<tui::Button>(literal(t("btn_add", "Добавить")), "btn-tagline-add", tui::Variant::Success);
    auto* del = row->mount<tui::Button>(literal(t("btn_delete", "Удалить")), "btn-tagline-delete", tui::Variant::Error);
    auto* close =
        row->mount<tui::Button>(literal(t("btn_close", "Закрыть")), "btn-tagline-close", tui::Variant::Primary);
    input_->on_submitted = [this](tui::Input&) { add(); };
    add_b->on_pressed = [this](tui::Button&) { add(); };
    del->on_pressed = [this](tui::Button&) {
        // The view's index may be empty when no row is highlighted; it goes to remove() as it is,
        // and the rows are rebuilt only if something was removed.
        if (list_->remove(view_->index())) rebuild();
    };
    close->on_pressed = [this](tui::Button&) { dismiss(); };
}

void TaglinesModal::on_mount() {
    rebuild();
    input_->focus();
}

// Refills the view and keeps the cursor near its old place; the index is read before the view is
// cleared. Deleting the last of 4 entries leaves index 3 and 3 items, so the cursor lands on 2.
// The test for an empty list matters because size() - 1 would wrap around to a huge number.
void TaglinesModal::rebuild() {
    const auto keep = view_->index();
    view_->clear();
    for (const auto& s : list_->items()) view_->append(literal(s));
    if (!list_->items().empty()) view_->set_index(std::min(keep.value_or(0), list_->items().size() - 1));
}

// The input is emptied only after a successful add, so refused text stays for correction. The
// focus returns to the input either way, ready for the next entry.
void TaglinesModal::add() {
    if (list_->add(input_->value())) {
        rebuild();
        input_->set_value("");
    }
    input_->focus();
}

}  // namespace vesk::modals
