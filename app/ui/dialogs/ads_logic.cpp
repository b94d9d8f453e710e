/*
 * Selects and lays out the banner's advertisement texts, and turns the advertisement dialog's
 * fields into governance acts. choose_ads collects the matching texts through the AdSource hooks,
 * slot_text takes one of them for the number rotation_slot derives from the time, and banner_line
 * cuts it to the widget. AdsActions goes the other way: it checks the fields, passes an act name
 * and its arguments to the publish callback, and reports the answer as an AdsOutcome. Fields are
 * checked before the first publish call, so a wrong one sends nothing.
 */
#include "app/ui/dialogs/ads_logic.h"

#include <cmath>
#include <ctime>
#include <set>

#include "core/config.h"
#include "app/ui/dialogs/dialog_text.h"
#include "app/ui/dialogs/date_text.h"
#include "app/ui/store_views.h"
#include "platform/text/ascii.h"
#include "platform/text/cells.h"
#include "stewardry/ads.h"
#include "stewardry/governance.h"
#include "stewardry/powers.h"

namespace vesk::modals {
namespace {

using detail::ymd;

using detail::code_points;

// Takes an unsigned char and knows ASCII blanks only, so the bytes of a multi-byte UTF-8 character
// never match and pass through whole.
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

AdsOutcome fail(std::string text) { return {false, std::move(text)}; }

}  // namespace

AdSource AdSource::defaults() {
    // Each hook asks for governance_view() when it is called, so no view is held between two
    // reloads.
    AdSource s;
    s.own_pubkey = [] { return stewardry::own_pubkey(); };
    s.is_exempt = [](const std::string& k) { return screens::governance_view().is_ad_exempt(k); };
    s.active_ads = [] { return screens::governance_view().active_ads(); };
    s.exemptions = [] { return screens::governance_view().ad_exemptions(); };
    return s;
}

AdTexts choose_ads(const std::optional<std::string>& area, const AdSource& source) {
    AdTexts out;
    try {
        // The exemption is tested first, so an exempt installation never reads the ads.
        if (source.is_exempt(source.own_pubkey())) return out;
        std::vector<std::string> names;
        // Without an area the name list stays empty.
        if (area) names.push_back(*area);
        const auto [countries, cities] = stewardry::geo_from_areas(names);
        for (const auto& ad : source.active_ads()) {
            if (!stewardry::ad_matches(ad.target, countries, cities)) continue;
            (ad.target == "*" ? out.globals : out.locals).push_back(ad.text);
        }
    } catch (const std::exception&) {
        // A fresh value, not `out`, which may already hold some texts when a hook throws midway.
        return AdTexts{};  // the banner stays hidden until the next reload
    }
    return out;
}

// floor keeps the slots equally long on both sides of zero: 25.0 gives slot 2 and -5.0 gives -1,
// where a bare cast would give 0.
std::int64_t rotation_slot(double unix_now) { return static_cast<std::int64_t>(std::floor(unix_now / AD_ROTATE_SEC)); }

std::optional<std::string> slot_text(const AdTexts& texts, std::int64_t slot) {
    return stewardry::pick_ad(texts.globals, texts.locals, slot);
}

int banner_text_width(int widget_cells, std::string_view label) {
    const int w = widget_cells > 0 ? widget_cells : 80;
    // With a label of 7 cells, a width of 100 leaves 85, a width of 0 counts as 80 and leaves 65,
    // and a width of 20 would leave 5, so the floor of 20 applies.
    return std::max(20, w - vesk::text::text_cells(label) - 8);
}

StyledText banner_line(const std::string& label, const std::string& text, int widget_cells) {
    return {Span{label, "dim"}, Span{" ", ""},
            Span{vesk::text::fit_to_cells(text, banner_text_width(widget_cells, label)), ""}};
}

std::string normalize_ad_text(std::string_view text) {
    std::string out;
    bool pending_space = false;
    for (unsigned char c : text) {
        if (is_space(c)) {
            // A blank is only remembered here and written before the next visible byte. Leading
            // blanks find `out` empty and trailing ones have no byte after them, so "  a \n b "
            // becomes "a b".
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        out.push_back(static_cast<char>(c));
    }
    return out;
}

std::optional<std::vector<std::string>> parse_ad_targets(std::string_view kind, std::string_view input) {
    if (kind == "global") return std::vector<std::string>{"*"};
    if (kind != "country" && kind != "city") return std::nullopt;
    std::string s = text::ascii_upper(input);
    // One separator is left after this loop: " ru; it,RU" is by now ",RU,,IT,RU" and yields RU and
    // IT.
    for (char& c : s)
        if (c == ';' || is_space(static_cast<unsigned char>(c))) c = ',';
    std::vector<std::string> out;
    std::set<std::string> seen;
    std::size_t start = 0;
    // `<=` allows a last pass with start at the end of the text; its piece is empty and is
    // skipped, and start then exceeds the size, which ends the loop.
    while (start <= s.size()) {
        const std::size_t end = std::min(s.find(',', start), s.size());
        std::string piece = s.substr(start, end - start);
        start = end + 1;
        if (piece.empty() || seen.contains(piece)) continue;
        if (!stewardry::matches_ad_target(piece) || stewardry::ad_target_kind(piece) != kind) return std::nullopt;
        seen.insert(piece);
        out.push_back(std::move(piece));
    }
    if (out.empty()) return std::nullopt;
    return out;
}

StyledText ad_row(const database::AdRecord& ad) {
    const std::string kind = stewardry::ad_target_kind(ad.target);
    const std::string end = ad.exp ? ymd(*ad.exp) : std::string("-");
    return {Span{dialog_text("ads_kind_" + kind, ad.target), "bold"},
            Span{" " + ad.target + " → " + end + ": " + ad.text, ""}};
}

std::string exemption_row(const database::AdExemption& ex) {
    const std::string end = ex.exp ? ymd(*ex.exp) : dialog_text("punish_forever", "бессрочно");
    return ex.hash.substr(0, 16) + "…  → " + end;
}

AdsActions::AdsActions(PublishGovernance publish, std::function<std::string(const std::string&)> exempt_hash)
    : publish_(std::move(publish)), hash_(std::move(exempt_hash)) {
    // An empty std::function throws when called, so the default is put in place here and exempt()
    // can call hash_ unchecked.
    if (!hash_) hash_ = [](const std::string& k) { return stewardry::ad_exempt_hash(k); };
}

AdsOutcome AdsActions::publish_ad(std::string_view kind, std::string_view targets, std::string_view text,
                                  std::string_view days) {
    const std::string n = std::to_string(stewardry::AD_TEXT_MAX);
    const std::string t = normalize_ad_text(text);
    if (t.empty() || code_points(t) > stewardry::AD_TEXT_MAX)
        return fail(dialog_text("ads_err_text", "Текст: от 1 до {n} символов.", {{"n", n}}));
    const DaysField d = parse_days_field(days, false);
    if (!d.ok) return fail(dialog_text("ads_err_days", "Срок — целое число дней от 1 до 3650."));
    const auto list = parse_ad_targets(kind, targets);
    if (!list) return fail(dialog_text("ads_err_target", "Цель: страны (RU, IT) или города (RU.IRK) — латиницей."));
    // One act goes out per target, so "RU, IT" calls publish_ twice with the same text and term;
    // the first refusal ends the loop.
    for (const auto& target : *list) {
        if (!publish_("AD_SET", target, t, d.days))
            return fail(dialog_text("mod_no_rights", "Нет прав на это действие."));
    }
    return {true, dialog_text("ads_published", "Опубликовано: {n}.", {{"n", std::to_string(list->size())}})};
}

AdsOutcome AdsActions::withdraw(const std::optional<database::AdRecord>& ad) {
    // The null test comes first and short-circuits, so `ad` is dereferenced only when a row was
    // given. Target and text together name the advertisement.
    if (!ad || !publish_("AD_WITHDRAW", ad->target, ad->text, std::nullopt)) return {false, {}};
    return {true, dialog_text("ads_removed", "Объявление снято.")};
}

AdsOutcome AdsActions::exempt(std::string_view key, std::string_view days) {
    const auto k = normalize_hex_key(key);
    if (!k) return fail(dialog_text("ads_err_key", "Ключ — 64 шестнадцатеричных символа."));
    const DaysField d = parse_days_field(days, true);
    if (!d.ok) return fail(dialog_text("ads_err_days", "Срок — целое число дней от 1 до 3650."));
    // The normalised key is hashed, and only the hash is passed on.
    if (!publish_("AD_EXEMPT", "", hash_(*k), d.days)) return {false, {}};
    return {true, dialog_text("ads_exempted", "Баннер для этого ключа отключён.")};
}

AdsOutcome AdsActions::restore(const std::optional<database::AdExemption>& ex) {
    if (!ex || !publish_("AD_RESTORE", "", ex->hash, std::nullopt)) return {false, {}};
    return {true, dialog_text("ads_unexempted", "Баннер возвращён.")};
}

}  // namespace vesk::modals
