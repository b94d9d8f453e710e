/*
 * Three modal dialogs that ask for a message number, a target area and a contact. Each closes
 * through dismiss, with a result when confirmed and without one when cancelled. compose creates
 * the widgets and keeps pointers to those the handlers read later, so it has to run before
 * on_mount and confirm. The contact search also keeps rows_ in step with its list widget, because
 * confirm translates the highlighted index through it.
 */
#include "app/ui/screens.h"

#include "store/database.h"
#include "core/locale_manager.h"
#include "app/ui/reader_view.h"
#include "app/ui/store_views.h"
#include "app/ui/ui_context.h"
#include "app/ui/ui_text.h"

namespace vesk::screens {

using locale::LocaleManager;

// ---- jump -------------------------------------------------------------------------

JumpToMessageModal::JumpToMessageModal(long long max_msg) : max_msg_(max_msg) {}

void JumpToMessageModal::compose() {
    auto* box = mount<tui::Vertical>("dialog-jump");
    box->mount<tui::Label>(tui::Text::plain(text_or_default("hdr_jump", "Перейти к письму №")), "jump-title");
    // The range shown is counted from 1, as the user types it: for 12 messages "1-12".
    input_ = box->mount<tui::Input>("", "1-" + std::to_string(max_msg_), "input-jump-num");
    input_->on_submitted = [this](tui::Input&) { confirm(); };
    auto* row = box->mount<tui::Horizontal>("jump-buttons");
    row->mount<tui::Button>(tui::Text::plain(text_or_default("btn_ok", "ОК")), "btn-jump-ok", tui::Variant::Primary)
        ->on_pressed = [this](tui::Button&) { confirm(); };
    row->mount<tui::Button>(tui::Text::plain(text_or_default("btn_cancel", "Отмена")), "btn-jump-cancel",
                            tui::Variant::Error)
        ->on_pressed = [this](tui::Button&) { dismiss(); };
}

void JumpToMessageModal::on_mount() { input_->focus(); }

// Closes whatever was typed. The reader's callback receives an optional, moves only when it holds
// a number, and subtracts 1 to get the list index.
void JumpToMessageModal::confirm() { dismiss(parse_jump_number(input_->value(), max_msg_)); }

// ---- forward target -------------------------------------------------------------

ForwardAreaModal::ForwardAreaModal(std::vector<std::pair<std::string, std::string>> areas) : areas_(std::move(areas)) {}

void ForwardAreaModal::compose() {
    auto* box = mount<tui::Vertical>("dialog-forward");
    box->mount<tui::Label>(tui::Text::plain(text_or_default("hdr_forward_select", "Переслать в эхоконференцию:")),
                           "fwd-title");
    std::vector<tui::Select::Option> options;
    // The label is only for display; a.first is the option's value, which dismiss hands back and
    // the reader passes on as the area name.
    for (const auto& a : areas_) options.emplace_back(tui::Text::plain(forward_option_label(a)), a.first);
    select_ = box->mount<tui::Select>(std::move(options), "...", true, "select-fwd-area");
    auto* row = box->mount<tui::Horizontal>("fwd-buttons");
    // The choice is not checked here: the reader's callback ignores both a missing and an empty
    // area.
    row->mount<tui::Button>(tui::Text::plain(text_or_default("btn_forward_action", "Переслать")), "btn-fwd-confirm",
                            tui::Variant::Success)
        ->on_pressed = [this](tui::Button&) { dismiss(select_->value()); };
    row->mount<tui::Button>(tui::Text::plain(text_or_default("btn_cancel", "Отмена")), "btn-fwd-cancel",
                            tui::Variant::Error)
        ->on_pressed = [this](tui::Button&) { dismiss(); };
}

// ---- contact search ---------------------------------------------------------------

ContactSearchModal::ContactSearchModal(std::vector<nlohmann::ordered_json> live_nodes, std::string own_node_id) {
    // The sources are gathered once, at construction; typing later only filters candidates_, so
    // contacts that change while the dialog is open do not show up.
    ContactSources src;
    src.address_book = address_view().contacts(500);
    src.live_nodes = std::move(live_nodes);
    src.own_node_id = std::move(own_node_id);
    // Tests the member of src, since the parameter was moved from just above. Without an own id
    // there is nobody to look up correspondents for, and frequent stays empty.
    if (!src.own_node_id.empty()) src.frequent = address_view().frequent_correspondents(src.own_node_id);
    src.root_node_id = address_view().root_node_id();
    src.no_name_text = text_or_default("opt_contact_no_name", "без имени");
    src.root_label_text = text_or_default("contact_root_node", "Root-узел");
    candidates_ = contact_candidates(src);
}

void ContactSearchModal::compose() {
    auto* box = mount<tui::Vertical>("dialog-area-search");
    box->mount<tui::Label>(tui::Text::plain(text_or_default("hdr_search_contact", "Выбор адресата")), "search-title");
    input_ =
        box->mount<tui::Input>("", text_or_default("lbl_search_contact_mask", "Имя или node_id"), "input-area-mask");
    input_->on_changed = [this](tui::Input&) { rebuild(); };
    // Enter in the field, a selection in the list and the OK button all end in the same confirm().
    input_->on_submitted = [this](tui::Input&) { confirm(); };
    list_ = box->mount<tui::ListView>("search-results");
    list_->on_selected = [this](tui::ListView&, std::size_t) { confirm(); };
    auto* row = box->mount<tui::Horizontal>("search-buttons");
    row->mount<tui::Button>(tui::Text::plain(text_or_default("btn_ok", "ОК")), "btn-search-ok", tui::Variant::Primary)
        ->on_pressed = [this](tui::Button&) { confirm(); };
    row->mount<tui::Button>(tui::Text::plain(text_or_default("btn_cancel", "Отмена")), "btn-search-cancel",
                            tui::Variant::Error)
        ->on_pressed = [this](tui::Button&) { dismiss(); };
}

void ContactSearchModal::on_mount() {
    // Fills the list before anything is typed; on_changed would do so only after the first edit.
    rebuild();
    input_->focus();
}

void ContactSearchModal::rebuild() {
    // shown holds indexes into candidates_, not copies, so candidates_ must not be reordered while
    // rows_ is in use.
    rows_ = filter_contacts(candidates_, input_->value());
    list_->clear();
    for (auto i : rows_.shown) {
        const auto& c = candidates_[i];
        // The live mark is added to the row text only; confirm returns the plain label.
        list_->append(tui::Text::plain(c.label + (c.live ? " \u25CF" : "")));
    }
    // The typed id must stay the last row: confirm takes any index past rows_.shown for it. With
    // three matches they are rows 0 to 2 and the typed id is row 3.
    if (rows_.manual_id) {
        list_->append(tui::Text::plain(
            locale::fill_placeholders(text_or_default("opt_contact_manual_node_id", "Использовать как есть: {node_id}"),
                                      {{"node_id", *rows_.manual_id}})));
    }
    // Highlights the first row, so Enter in the field takes the top match without a visit to the
    // list.
    if (list_->size() > 0) list_->set_index(0);
}

void ContactSearchModal::confirm() {
    const auto idx = list_->index();
    // Nothing is highlighted, as when neither a match nor a usable id was found, so the dialog
    // closes without a result.
    if (!idx) {
        dismiss();
        return;
    }
    if (*idx < rows_.shown.size()) {
        const auto& c = candidates_[rows_.shown[*idx]];
        dismiss(std::make_pair(c.node_id, c.label));
        return;
    }
    if (rows_.manual_id) {
        // A typed id has no known name, so it serves as its own label.
        dismiss(std::make_pair(*rows_.manual_id, *rows_.manual_id));
        return;
    }
    dismiss();
}

}  // namespace vesk::screens
