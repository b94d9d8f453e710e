/*
 * Shows rotating advertisements in a banner, explains them in an information window, and lets the
 * root publish and withdraw them or switch the banner off for single keys. Both the banner and the
 * root's dialog read through an AdSource, a set of replaceable functions whose gaps are filled
 * with defaults on construction. The banner reloads its texts on a slow timer and picks the
 * current one on a fast timer. The root's dialog sends each change through its actions object,
 * then reloads both lists on success and shows the outcome in the status line.
 */
#include "app/ui/dialogs/ads_dialogs.h"

#include <chrono>

#include "core/logging.h"
#include "stewardry/governance.h"

namespace vesk::modals {
namespace {

// Fills only the functions the caller left empty, so a source that sets just active_ads keeps it
// and takes the other three from the defaults. Later code calls these functions without checking
// them and relies on this step.
AdSource with_defaults(AdSource s) {
    const AdSource d = AdSource::defaults();
    if (!s.own_pubkey) s.own_pubkey = d.own_pubkey;
    if (!s.is_exempt) s.is_exempt = d.is_exempt;
    if (!s.active_ads) s.active_ads = d.active_ads;
    if (!s.exemptions) s.exemptions = d.exemptions;
    return s;
}

}  // namespace

// ---- banner ------------------------------------------------------------------

AdBanner::AdBanner(std::optional<std::string> area, AdSource source)
    : tui::Static(tui::Text{}, "ad-banner"), area_(std::move(area)), source_(with_defaults(std::move(source))) {
    // Hidden from the start; reload_ads() shows the banner once there is a text for it.
    set_visible(false);
}

// The first load is made directly, so that the banner does not stay hidden until the reload timer
// first fires.
void AdBanner::on_mount() {
    reload_ads();
    set_interval(1.0, [this] { tick(); });
    set_interval(AD_RELOAD_SEC, [this] { reload_ads(); });
}

void AdBanner::reload_ads() {
    texts_ = choose_ads(area_, source_);
    // Forgetting the shown text makes the tick below draw even when the same text is chosen again.
    // Without texts the banner is hidden and nothing is drawn.
    shown_.reset();
    set_visible(!texts_.empty());
    if (!texts_.empty()) tick();
}

void AdBanner::tick() {
    if (texts_.empty()) return;
    // The slot comes from wall time, not from a counter, so reloading the list does not restart
    // the rotation. The timer fires each second, but a draw happens only when the slot's text
    // differs from the one on screen.
    const auto text = slot_text(texts_, rotation_slot(clock->wall()));
    if (!text || text == shown_) return;
    draw_text(*text);
}

void AdBanner::draw_text(const std::string& text) {
    shown_ = text;
    const std::string label = dialog_text("ad_label");
    // The line is fitted to the width the banner has at this moment, so it has to be built on each
    // draw and cannot be prepared when the texts are loaded.
    update(to_text(banner_line(label, text, region().w)));
}

bool AdBanner::on_click(int, int) {
    if (auto* a = app_ptr()) a->push_screen(std::make_unique<AdsInfoModal>(), [](std::optional<NoResult>) {});
    return true;
}

// ---- information ---------------------------------------------------------------

AdsInfoModal::AdsInfoModal(std::function<std::string()> own_pubkey) {
    if (!own_pubkey) own_pubkey = [] { return stewardry::own_pubkey(); };
    // A key that cannot be read must not keep the window from opening. An exception and an empty
    // result both end as a dash in the text.
    try {
        key_ = own_pubkey();
    } catch (const std::exception&) {
        key_.clear();
    }
    if (key_.empty()) key_ = "—";
    bind("enter", "dismiss_modal", "", false);
}

void AdsInfoModal::compose() {
    auto* box = mount<tui::Vertical>("dialog-ads-info");
    box->mount<tui::Label>(literal(t("ads_info_title", "Реклама в Meshtastic-VESK")), "ads-info-title");
    auto* scroll = box->mount<tui::VerticalScroll>("ads-info-scroll");
    scroll->mount<tui::Static>(literal(t("ads_info_text", "", {{"key", key_}})), "ads-info-text");
    auto* row = box->mount<tui::Horizontal>("ads-info-buttons");
    row->mount<tui::Button>(literal(t("ads_btn_copy_key", "Скопировать ключ")), "ads-copy-key")->on_pressed =
        [this](tui::Button&) { copy_key(); };
    row->mount<tui::Button>(literal(t("btn_close", "Закрыть")), "ads-info-close", tui::Variant::Primary)->on_pressed =
        [this](tui::Button&) { dismiss(); };
}

void AdsInfoModal::on_mount() { query_one("ads-info-scroll").focus(); }

void AdsInfoModal::copy_key() {
    if (app().copy_to_clipboard(key_))
        notify(t("ads_key_copied", "Ключ скопирован"));
    else
        notify(t("ads_key_copy_failed", "Не удалось скопировать — выделите ключ мышью"), tui::Severity::Warning);
}

// ---- the root's dialog -------------------------------------------------------------

AdsModal::AdsModal(PublishGovernance publish, AdSource source, std::function<std::string(const std::string&)> hash)
    : source_(with_defaults(std::move(source))), actions_(std::move(publish), std::move(hash)) {}

// The ids given here are the only link to the other methods, which find the fields and lists again
// with query_one(). An id changed here has to be changed there as well.
void AdsModal::compose() {
    auto* box = mount<tui::Vertical>("dialog-ads");
    box->mount<tui::Label>(literal(t("ads_title", "Реклама (root)")), "ads-title");
    auto* scroll = box->mount<tui::VerticalScroll>("ads-scroll");
    const std::vector<std::string> h{"ads-h"};
    scroll->mount<tui::Label>(literal(t("ads_list_header", "Действующие объявления:")), "", h);
    scroll->mount<tui::ListView>("ads-list");
    scroll->mount<tui::Label>(literal(t("ads_new_header", "Новое объявление:")), "", h);
    auto* type = scroll->mount<tui::Select>(
        std::vector<tui::Select::Option>{
            {literal(t("ads_type_global", "Глобальная — всем")), "global"},
            {literal(t("ads_type_country", "Региональная — по странам (RU, IT)")), "country"},
            {literal(t("ads_type_city", "Городская (RU.IRK)")), "city"}},
        "", false, "ads-type");
    type->preset("global");
    auto* target = scroll->mount<tui::Input>("", t("ads_target", "Страны или города через запятую: RU, IT / RU.IRK"),
                                             "ads-target");
    // Matches the preset type: a global advertisement has no target. The change handler is
    // attached after the preset, so the starting state is set by hand.
    target->set_disabled(true);
    type->on_changed = [this](tui::Select& s) {
        auto& in = query_one<tui::Input>("ads-target");
        const bool global = s.value().value_or("global") == "global";
        // Going back to global empties the field as well as disabling it. Otherwise "RU, IT" typed
        // for a country ad would still be read by publish_ad() and passed along with the global
        // type.
        if (global) in.set_value("");
        in.set_disabled(global);
    };
    scroll->mount<tui::Input>(
        "", t("ads_text", "Текст (до {n} символов)", {{"n", std::to_string(stewardry::AD_TEXT_MAX)}}), "ads-text");
    scroll->mount<tui::Input>("", t("ads_days", "Срок показа, дней (1–3650)"), "ads-days");
    auto* row = scroll->mount<tui::Horizontal>("ads-buttons");
    row->mount<tui::Button>(literal(t("ads_btn_publish", "Опубликовать")), "ads-publish", tui::Variant::Success)
        ->on_pressed = [this](tui::Button&) { publish_ad(); };
    row->mount<tui::Button>(literal(t("ads_btn_remove", "Снять выбранное")), "ads-remove", tui::Variant::Warning)
        ->on_pressed = [this](tui::Button&) { withdraw(); };
    scroll->mount<tui::Label>(literal(t("ads_exempt_header", "Баннер отключён (по хэшу ключа):")), "", h);
    scroll->mount<tui::ListView>("adx-list");
    scroll->mount<tui::Input>("", t("ads_exempt_key", "Ключ приложения спонсора (64 hex)"), "adx-key");
    scroll->mount<tui::Input>("", t("ads_exempt_days", "Срок, дней (пусто — бессрочно)"), "adx-days");
    auto* row2 = scroll->mount<tui::Horizontal>("adx-buttons");
    row2->mount<tui::Button>(literal(t("ads_btn_exempt", "Отключить баннер")), "adx-add", tui::Variant::Success)
        ->on_pressed = [this](tui::Button&) { exempt(); };
    row2->mount<tui::Button>(literal(t("ads_btn_unexempt", "Вернуть баннер (выбранному)")), "adx-remove",
                             tui::Variant::Warning)
        ->on_pressed = [this](tui::Button&) { restore(); };
    box->mount<tui::Label>(tui::Text{}, "ads-status");
    auto* row3 = box->mount<tui::Horizontal>("ads-buttons2");
    row3->mount<tui::Button>(literal(t("btn_close", "Закрыть")), "ads-close", tui::Variant::Primary)->on_pressed =
        [this](tui::Button&) { dismiss(); };
}

void AdsModal::on_mount() {
    refill();
    query_one("ads-text").focus();
}

// Row i of each list stands for element i of ads_ or exemptions_, and the remove buttons depend on
// that. The vectors and the rows are therefore always rebuilt together, in the same order.
void AdsModal::refill() {
    try {
        ads_ = source_.active_ads();
        exemptions_ = source_.exemptions();
    } catch (const std::exception& e) {
        // Both are cleared because the failure may come from the second call, after ads_ was
        // already filled. The dialog then shows two empty lists, not a half-loaded state.
        ads_.clear();
        exemptions_.clear();
        logging::get_logger("screens")->warn("{}", e.what());
    }
    auto& list = query_one<tui::ListView>("ads-list");
    list.clear();
    for (const auto& a : ads_) list.append(to_text(ad_row(a)));
    // Selects the first row again after a rebuild, or nothing when the list is empty, so an old
    // index never points past the end.
    list.set_index(ads_.empty() ? std::nullopt : std::optional<std::size_t>(0));
    auto& xl = query_one<tui::ListView>("adx-list");
    xl.clear();
    for (const auto& x : exemptions_) xl.append(literal(exemption_row(x)));
    xl.set_index(exemptions_.empty() ? std::nullopt : std::optional<std::size_t>(0));
}

void AdsModal::show(const AdsOutcome& r) {
    // An outcome without a text leaves the previous status standing. Failures are drawn in red, or
    // in the default style if that colour cannot be parsed.
    if (r.status.empty()) return;
    auto& s = query_one<tui::Label>("ads-status");
    s.update(r.ok ? literal(r.status) : tui::Text::plain(r.status, tui::Style::parse("red").value_or(tui::Style{})));
}

void AdsModal::publish_ad() {
    const auto kind = query_one<tui::Select>("ads-type").value().value_or("global");
    const AdsOutcome r =
        actions_.publish_ad(kind, query_one<tui::Input>("ads-target").value(),
                            query_one<tui::Input>("ads-text").value(), query_one<tui::Input>("ads-days").value());
    // Only the text is cleared after success; type, target and days stay for a similar ad. After a
    // failure all fields keep their values, so the input can be corrected and sent again.
    if (r.ok) {
        query_one<tui::Input>("ads-text").set_value("");
        refill();
    }
    show(r);
}

void AdsModal::withdraw() {
    const auto i = query_one<tui::ListView>("ads-list").index();
    std::optional<database::AdRecord> ad;
    // With no selection, or an index outside the list, the action still runs with an empty record,
    // and its outcome decides what the status line says.
    if (i && *i < ads_.size()) ad = ads_[*i];
    const AdsOutcome r = actions_.withdraw(ad);
    if (r.ok) refill();
    show(r);
}

void AdsModal::exempt() {
    const AdsOutcome r =
        actions_.exempt(query_one<tui::Input>("adx-key").value(), query_one<tui::Input>("adx-days").value());
    // The key is cleared once it is accepted, while the number of days stays for the next one. On
    // failure both remain as typed.
    if (r.ok) {
        query_one<tui::Input>("adx-key").set_value("");
        refill();
    }
    show(r);
}

void AdsModal::restore() {
    const auto i = query_one<tui::ListView>("adx-list").index();
    std::optional<database::AdExemption> ex;
    // The selected row is turned back into its record by position, with the same bounds check as
    // in withdraw(); without a match, an empty value goes to the action.
    if (i && *i < exemptions_.size()) ex = exemptions_[*i];
    const AdsOutcome r = actions_.restore(ex);
    if (r.ok) refill();
    show(r);
}

}  // namespace vesk::modals
