/*
 * Builds the governance dialogs and connects them to the logic that checks and carries out their
 * acts. The punishment, moderator key and echo request dialogs share one course: compose mounts
 * the fields, on_mount focuses one, and a button reads them back by widget id, then dismisses with
 * a checked result or reports the error and stays open. The moderation dialog instead stays open
 * while ModerationActions does the work and calls back into it for questions, status texts and
 * fresh rows. use_dialogs offers the same confirmation and punishment dialogs to the reader.
 */
#include "app/ui/dialogs/governance_dialogs.h"

#include "core/config.h"
#include "app/ui/dialogs/simple_dialogs.h"

namespace vesk::modals {

// ---- punishment ------------------------------------------------------------------

PunishModal::PunishModal(std::string author, std::string area, database::AuthorStatus status)
    : author_(std::move(author)), area_(std::move(area)), status_(status) {}

// The author and area come from messages, so labels take them through `literal` and markup
// characters in a name stay plain text.
void PunishModal::compose() {
    auto* box = mount<tui::Vertical>("dialog-punish");
    box->mount<tui::Label>(
        literal(t("punish_title", "Наказание: {author} в эхе {area}", {{"author", author_}, {"area", area_}})),
        "punish-title");
    box->mount<tui::Label>(literal(punish_status_text(status_)), "punish-status");
    box->mount<tui::Label>(literal(t("punish_hint", "Два предупреждения = бан. Действует только в этой эхе.")),
                           "punish-hint");
    // The first argument is the starting value and the second the placeholder; choose() finds the
    // field by this id, so the two must change together.
    box->mount<tui::Input>("", t("punish_days", "Срок, дней (пусто — бессрочно)"), "input-punish-days");
    auto* row = box->mount<tui::Horizontal>("punish-buttons");
    row->mount<tui::Button>(literal(t("btn_punish_warn", "Предупреждение")), "btn-punish-warn", tui::Variant::Warning)
        ->on_pressed = [this](tui::Button&) { choose("warn"); };
    row->mount<tui::Button>(literal(t("btn_punish_ban", "Бан")), "btn-punish-ban", tui::Variant::Error)->on_pressed =
        [this](tui::Button&) { choose("ban"); };
    auto* row2 = box->mount<tui::Horizontal>("punish-buttons2");
    row2->mount<tui::Button>(literal(t("btn_punish_clear", "Снять наказания")), "btn-punish-clear")->on_pressed =
        [this](tui::Button&) { choose("clear"); };
    row2->mount<tui::Button>(literal(t("btn_cancel", "Отмена")), "btn-punish-cancel")->on_pressed =
        [this](tui::Button&) { dismiss(); };
}

void PunishModal::on_mount() { query_one("input-punish-days").focus(); }

// The three punishment buttons end here and differ only in `kind`. punish_choice gives nothing for
// a term it rejects; the dialog then stays open with the typed text in place, so it can be
// corrected.
void PunishModal::choose(const std::string& kind) {
    const auto c = punish_choice(kind, query_one<tui::Input>("input-punish-days").value());
    if (!c) {
        notify(t("punish_days_invalid", "Срок — целое число дней от 1 до 3650 или пусто."), tui::Severity::Error);
        return;
    }
    dismiss(*c);
}

// ---- moderator key ----------------------------------------------------------------

ModeratorKeyModal::ModeratorKeyModal(std::string area, std::vector<stewardry::ModeratorCandidate> candidates)
    : area_(std::move(area)), candidates_(std::move(candidates)) {}

void ModeratorKeyModal::compose() {
    auto* box = mount<tui::Vertical>("dialog-modkey");
    box->mount<tui::Label>(literal(t("mod_assign_title", "Назначить модератора эхи {area}", {{"area", area_}})),
                           "modkey-title");
    box->mount<tui::Label>(literal(t("mod_assign_hint",
                                     "Публичный ключ приложения будущего модератора (64 символа hex). Он показан у "
                                     "него в окне «Реклама» (клавиша I).")),
                           "modkey-hint");
    // The list is only a shortcut for filling the key field, so it is left out when nobody can be
    // suggested.
    if (!candidates_.empty()) {
        std::vector<tui::Select::Option> opts;
        // The label is what the user sees; the key is the option's value and is what lands in the
        // input.
        for (const auto& c : candidates_) opts.emplace_back(literal(candidate_label(c)), c.key);
        auto* sel = box->mount<tui::Select>(std::move(opts), "", false, "modkey-select");
        // Preset before on_changed is attached: the handler looks up "modkey-input", which is not
        // mounted until further down.
        sel->preset(candidates_.front().key);
        sel->on_changed = [this](tui::Select& s) {
            // Clearing the selection leaves the typed key alone.
            if (s.value()) query_one<tui::Input>("modkey-input").set_value(*s.value());
        };
    }
    // Starts with the same key as the preset selection, so list and field agree from the
    // beginning.
    auto* in =
        box->mount<tui::Input>(candidates_.empty() ? std::string() : candidates_.front().key, "64 hex", "modkey-input");
    // Enter in the field does the same as the assign button.
    in->on_submitted = [this](tui::Input&) { submit(); };
    box->mount<tui::Label>(tui::Text{}, "modkey-status");
    auto* row = box->mount<tui::Horizontal>("modkey-buttons");
    row->mount<tui::Button>(literal(t("mod_btn_assign_ok", "Назначить")), "modkey-ok", tui::Variant::Success)
        ->on_pressed = [this](tui::Button&) { submit(); };
    row->mount<tui::Button>(literal(t("btn_cancel", "Отмена")), "modkey-cancel")->on_pressed = [this](tui::Button&) {
        dismiss();
    };
}

void ModeratorKeyModal::on_mount() { query_one("modkey-input").focus(); }

// Reads the input and never the list, so a key typed by hand wins over the selected candidate. The
// caller receives the form normalize_hex_key returns, not the raw text; a rejected key only
// changes the status line.
void ModeratorKeyModal::submit() {
    if (const auto k = normalize_hex_key(query_one<tui::Input>("modkey-input").value())) {
        dismiss(*k);
        return;
    }
    query_one<tui::Label>("modkey-status").update(literal(t("mod_assign_bad_key", "Нужны ровно 64 символа 0-9, a-f.")));
}

// ---- moderation ----------------------------------------------------------------

namespace {

// Fills the empty hooks one by one, so a caller may replace a single hook and keep the defaults
// for the others. An unset std::function would throw when called.
ModerationStore with_defaults(ModerationStore s) {
    const ModerationStore d = ModerationStore::defaults();
    if (!s.pending_requests) s.pending_requests = d.pending_requests;
    if (!s.areas) s.areas = d.areas;
    if (!s.area_states) s.area_states = d.area_states;
    if (!s.moderators) s.moderators = d.moderators;
    if (!s.create_area_if_missing) s.create_area_if_missing = d.create_area_if_missing;
    if (!s.candidates) s.candidates = d.candidates;
    return s;
}

}  // namespace

// actions_ is built from store_ and own_, and C++ initialises members in the order of their
// declaration, so both must stay declared before actions_. The callbacks capture `this`, which
// ties them to this one object: it must not be copied or moved.
ModerationModal::ModerationModal(PublishGovernance publish, std::string own_node_id, ModerationStore store)
    : store_(with_defaults(std::move(store))),
      own_(std::move(own_node_id)),
      actions_(std::move(publish), store_,
               ModerationUi{
                   .confirm =
                       [this](const std::string& prompt, std::function<void(std::optional<bool>)> cb) {
                           // `cb` gets the dialog's answer as it is, so Esc arrives as nullopt and
                           // not as false.
                           app().push_screen(std::make_unique<ConfirmActionModal>(prompt), std::move(cb));
                       },
                   .ask_moderator_key =
                       [this](const std::string& area, std::vector<stewardry::ModeratorCandidate> cands,
                              std::function<void(std::optional<std::string>)> cb) {
                           app().push_screen(std::make_unique<ModeratorKeyModal>(area, std::move(cands)),
                                             std::move(cb));
                       },
                   .error = [this](const std::string& text) { notify(text, tui::Severity::Error); },
                   .status = [this](const std::string& text) { set_status(text, false); },
                   .rebuild = [this] { rebuild(); },
               },
               own_) {}

void ModerationModal::compose() {
    auto* box = mount<tui::Vertical>("dialog-moderation");
    box->mount<tui::Label>(literal(t("mod_title", "Управление эхами (root)")), "mod-title");
    // Kept as a member because rebuild() and highlighted() use it, so neither may run before
    // compose().
    list_ = box->mount<tui::ListView>("mod-list");
    box->mount<tui::Label>(tui::Text{}, "mod-status");
    auto button = [this](tui::Widget* row, const char* id, const char* key, const char* def, tui::Variant v,
                         std::function<void()> fn) {
        // `fn` is moved into the button's handler, which outlives this helper and compose()
        // itself.
        row->mount<tui::Button>(literal(t(key, def)), id, v)->on_pressed = [fn = std::move(fn)](tui::Button&) { fn(); };
    };
    // Turns a row operation into a button handler. The highlighted row is looked up at the press,
    // not while composing, and without one the press does nothing.
    auto on_row = [this](void (ModerationActions::*op)(const ModerationRow&)) {
        return [this, op] {
            // `r` holds a copy of the row, so it stays valid when the operation calls rebuild()
            // and rows_ is replaced.
            if (const auto r = highlighted()) (actions_.*op)(*r);
        };
    };
    auto* r1 = box->mount<tui::Horizontal>("mod-buttons");
    button(r1, "mod-approve", "mod_btn_approve", "Одобрить", tui::Variant::Success,
           on_row(&ModerationActions::approve));
    button(r1, "mod-reject", "mod_btn_reject", "Отклонить", tui::Variant::Error, on_row(&ModerationActions::reject));
    button(r1, "mod-freeze", "mod_btn_freeze", "Заморозить/разморозить", tui::Variant::Default,
           on_row(&ModerationActions::freeze));
    button(r1, "mod-retire", "mod_btn_retire", "Снять", tui::Variant::Warning, on_row(&ModerationActions::retire));
    auto* r2 = box->mount<tui::Horizontal>("mod-buttons2");
    button(r2, "mod-assign-mod", "mod_btn_assign_mod", "Назначить модератора", tui::Variant::Default,
           on_row(&ModerationActions::assign_moderator));
    button(r2, "mod-dismiss-mods", "mod_btn_dismiss_mods", "Снять модераторов", tui::Variant::Default,
           on_row(&ModerationActions::dismiss_moderators));
    auto* r3 = box->mount<tui::Horizontal>("mod-buttons3");
    // Works without a highlighted row, so it bypasses on_row.
    button(r3, "mod-bulk", "mod_btn_bulk", "Одобрить все существующие", tui::Variant::Default,
           [this] { actions_.bulk_approve(); });
    button(r3, "mod-close", "btn_close", "Закрыть", tui::Variant::Primary, [this] { dismiss(); });
}

void ModerationModal::on_mount() {
    // Fills the list that compose() created, before it takes the focus.
    rebuild();
    list_->focus();
}

void ModerationModal::rebuild() {
    // A failure to read the rows stays on show until the next action rebuilds them.
    std::optional<std::string> error;
    try {
        rows_ = build_moderation_rows(store_, own_);
    } catch (const std::exception& e) {
        // Drops the rows of the previous build, so that no button can act on a row the list no
        // longer shows.
        rows_.clear();
        error = e.what();
    }
    // List entry i must stand for rows_[i], because highlighted() uses the list index directly on
    // rows_. Both are therefore refilled together and in the same order.
    list_->clear();
    for (const auto& r : rows_) list_->append(to_text(r.label));
    // The highlight returns to the first row after each rebuild; an empty list has none.
    list_->set_index(rows_.empty() ? std::nullopt : std::optional<std::size_t>(0));
    // A successful rebuild empties the status line, so a message meant to stay visible has to be
    // set after rebuild(), not before.
    set_status(error.value_or(""), error.has_value());
}

std::optional<ModerationRow> ModerationModal::highlighted() const {
    const auto i = list_->index();
    // Covers both no highlight and an index beyond the rows.
    if (!i || *i >= rows_.size()) return std::nullopt;
    return rows_[*i];
}

void ModerationModal::set_status(const std::string& text, bool error) {
    auto& s = query_one<tui::Label>("mod-status");
    // If the style name cannot be parsed, the error is shown unstyled.
    s.update(error ? tui::Text::plain(text, tui::Style::parse("red").value_or(tui::Style{})) : literal(text));
}

// ---- echo request ----------------------------------------------------------------

EchoRequestModal::EchoRequestModal(std::optional<std::string> root_node_id, std::string language)
    : root_(std::move(root_node_id)), language_(std::move(language)) {
    // An empty language means that the caller made no choice, so the configured one is read here.
    if (language_.empty()) {
        const auto cfg = config::ConfigManager::load_config();
        language_ = config::get_string(cfg, config::settings::LANGUAGE.key).value_or(ECHO_REQUEST_LANGUAGE_DEFAULT);
    }
}

void EchoRequestModal::compose() {
    auto* box = mount<tui::Vertical>("dialog-echo-request");
    box->mount<tui::Label>(literal(t("echo_req_title", "Заявка на создание эхи")), "echo-req-title");
    box->mount<tui::Label>(literal(t("echo_req_hint", "Заявка уйдёт root-узлу сети; создание — после его одобрения.")),
                           "echo-req-hint");
    // Only a notice: the fields and the send button are mounted all the same, and send() makes the
    // actual check.
    if (!root_)
        box->mount<tui::Label>(literal(t("echo_req_no_root", "Root-узел сети ещё не объявился — отправка недоступна.")),
                               "echo-req-no-root");
    auto* name = box->mount<tui::Input>("", t("echo_req_name", "Имя эхи (напр. RU.MSK.CHESS)"), "input-echo-name");
    // Rewrites the name in upper case while it is typed: "ru.msk" becomes "RU.MSK". set_value can
    // raise on_changed again, and uppercasing_ makes such a nested call return at once.
    name->on_changed = [this](tui::Input& in) {
        if (uppercasing_) return;
        const std::string up = echo_name_upper(in.value());
        // Text that is already in upper case is not written back.
        if (up == in.value()) return;
        uppercasing_ = true;
        in.set_value(up);
        uppercasing_ = false;
    };
    box->mount<tui::Input>("", t("echo_req_desc_title", "Заголовок"), "input-echo-title");
    box->mount<tui::Input>("", t("echo_req_desc", "Описание: о чём эха"), "input-echo-desc");
    box->mount<tui::Input>(language_, t("echo_req_lang", "Язык (ru/en/zh)"), "input-echo-lang");
    auto* row = box->mount<tui::Horizontal>("echo-req-buttons");
    row->mount<tui::Button>(literal(t("btn_send", "Отправить")), "btn-echo-send", tui::Variant::Primary)->on_pressed =
        [this](tui::Button&) { send(); };
    row->mount<tui::Button>(literal(t("btn_cancel", "Отмена")), "btn-echo-cancel", tui::Variant::Error)->on_pressed =
        [this](tui::Button&) { dismiss(); };
}

void EchoRequestModal::on_mount() { query_one("input-echo-name").focus(); }

void EchoRequestModal::send() {
    // Tested before the fields, since without a root node there is nobody to send the request to,
    // however well it is filled in.
    if (!root_) {
        notify(t("echo_req_no_root", "Root-узел сети ещё не объявился — отправка недоступна."), tui::Severity::Error);
        return;
    }
    const auto r = validate_echo_request(
        query_one<tui::Input>("input-echo-name").value(), query_one<tui::Input>("input-echo-title").value(),
        query_one<tui::Input>("input-echo-desc").value(), query_one<tui::Input>("input-echo-lang").value());
    // One message covers a bad name and a missing title; the dialog stays open and keeps what was
    // typed.
    if (!r) {
        notify(t("echo_req_invalid", "Укажите корректное имя (A-Z, 0-9, . _ -) и заголовок эхи."),
               tui::Severity::Error);
        return;
    }
    dismiss(*r);
}

// ---- reader wiring ----------------------------------------------------------------

void use_dialogs(ReaderModerationContext& ctx, tui::Application& app) {
    // The lambdas copy this pointer instead of referring to the parameter, but the application
    // itself must still outlive `ctx`.
    tui::Application* a = &app;
    ctx.confirm = [a](const std::string& prompt, std::function<void(std::optional<bool>)> cb) {
        a->push_screen(std::make_unique<ConfirmActionModal>(prompt), std::move(cb));
    };
    ctx.punish = [a](const std::string& author, const std::string& area, const database::AuthorStatus& st,
                     std::function<void(std::optional<PunishChoice>)> cb) {
        // The dialog outlives this call, so its constructor takes its own copies of the author,
        // area and status.
        a->push_screen(std::make_unique<PunishModal>(author, area, st), std::move(cb));
    };
    // A notifier the caller has already set is kept, unlike `confirm` and `punish`, which are
    // overwritten.
    if (!ctx.notify) {
        ctx.notify = [a](const std::string& text, const std::string& severity) {
            // Any word other than "error" and "warning" is shown as information.
            const tui::Severity s = severity == "error"     ? tui::Severity::Error
                                    : severity == "warning" ? tui::Severity::Warning
                                                            : tui::Severity::Information;
            a->notify(text, tui::NotifyOptions{.severity = s});
        };
    }
}

}  // namespace vesk::modals
