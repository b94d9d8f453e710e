/*
 * Checks what a user types or picks in the governance dialogs and the message reader, and turns it
 * into acts handed to a publish hook. Typed days, keys and area names pass through plain functions
 * that give nothing or a not-ok result on bad input. For the root's dialog, a ModerationStore
 * supplies requests, areas, states and moderators; rows are built from them, and ModerationActions
 * publishes for a row and asks for a rebuild. The reader's actions check area, power and target
 * message before asking the user, and publish from the answer's callback. Answers may come late,
 * so callbacks hold copies rather than references to rows or messages.
 */
#include "app/ui/dialogs/governance_logic.h"

#include <algorithm>
#include <ctime>
#include <deque>

#include "core/config.h"
#include "core/locale_manager.h"
#include "app/ui/dialogs/dialog_text.h"
#include "app/ui/dialogs/date_text.h"
#include "app/ui/store_views.h"
#include "platform/text/ascii.h"
#include "platform/text/cells.h"
#include "platform/text/hex.h"
#include "stewardry/governance.h"

namespace vesk::modals {
namespace {

// Exempt areas lie outside governance here: they get no area row, are left out of bulk approval,
// and stop the reader's actions.
bool is_exempt(std::string_view area) { return stewardry::contains(stewardry::EXEMPT_AREAS, area); }
bool is_base(std::string_view area) { return stewardry::contains(stewardry::BASE_AREAS, area); }

using detail::ymd;

}  // namespace

DaysField parse_days_field(std::string_view text, bool empty_allowed) {
    const std::string t = config::trim(text);
    // Callers must test ok and not days alone: days is nothing both for an allowed empty field and
    // for a refused one.
    if (t.empty()) return {empty_allowed, std::nullopt};
    if (t.size() > 4) return {};  // more digits than 3650 has
    // At most four digits get this far, so v cannot pass 9999 and the int cannot overflow. "0365"
    // gives 365, while "+5" and "1.5" fail at the sign and the point.
    int v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return {};
        v = v * 10 + (c - '0');
    }
    // The length test still lets "0" and "3651" to "9999" through; they are refused here.
    if (v < 1 || v > GOV_DAYS_MAX) return {};
    return {true, v};
}

std::optional<std::string> normalize_hex_key(std::string_view text) {
    // Lower-casing comes before the check, so a key pasted in capitals with spaces around it is
    // accepted and comes back in the one form used for comparing.
    const std::string k = vesk::text::ascii_lower(config::trim(text));
    if (!vesk::text::is_hex_digits(k, 64, vesk::text::HexLetters::lower_only)) return std::nullopt;
    return k;
}

std::string echo_name_upper(std::string_view text) { return config::to_upper(text); }

std::optional<EchoRequestInput> validate_echo_request(std::string_view name, std::string_view title,
                                                      std::string_view desc, std::string_view lang) {
    // Upper-casing comes before the checks, so they judge the name that will be sent. "ß" has
    // become "SS" by then: it counts as two characters and passes the alphabet test.
    EchoRequestInput r{echo_name_upper(config::trim(name)), config::trim(title), config::trim(desc),
                       config::trim(lang)};
    const std::string& a = r.area;
    auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    // The empty test must stay first, because front() on an empty string is undefined. size()
    // counts bytes, which equals characters for a name that passes the ASCII loop below.
    if (a.empty() || a.size() > ECHO_NAME_MAX || !alnum(a.front())) return std::nullopt;
    for (char c : a)
        if (!alnum(c) && c != '.' && c != '_' && c != '-') return std::nullopt;
    // Description and language are not checked and may come back empty.
    if (r.title.empty()) return std::nullopt;
    return r;
}

std::optional<PunishChoice> punish_choice(std::string_view kind, std::string_view days_field) {
    // Clear is settled before the days field is read, so leftover text there cannot block it.
    // ("clear", "abc") gives clear, ("ban", "") a ban without end, ("ban", "30") thirty days, and
    // ("ban", "0") nothing.
    if (kind == "clear") return PunishChoice{"clear", std::nullopt};
    if (kind != "warn" && kind != "ban") return std::nullopt;
    const DaysField days = parse_days_field(days_field, true);
    if (!days.ok) return std::nullopt;
    return PunishChoice{std::string(kind), days.days};
}

// Whatever is neither "warn" nor "ban" falls through to the unblock act. Pass kinds accepted by
// punish_choice, and give a new kind its own branch here, or it would lift punishments.
std::string punish_act(std::string_view kind) {
    if (kind == "warn") return "AUTHOR_WARN";
    if (kind == "ban") return "AUTHOR_BLOCK";
    return "AUTHOR_UNBLOCK";
}

std::string punish_status_text(const database::AuthorStatus& status) {
    std::vector<std::string> parts;
    // A ban and warnings are independent, so both parts can appear, the ban first, joined by "; ".
    if (status.banned) {
        const std::string until =
            status.ban_until ? ymd(*status.ban_until) : dialog_text("punish_forever", "бессрочно");
        parts.push_back(dialog_text("punish_status_banned", "Бан: до {until}", {{"until", until}}));
    }
    if (status.warnings > 0) {
        parts.push_back(dialog_text(
            "punish_status_warn", "Предупреждений: {count}/{limit}",
            {{"count", std::to_string(status.warnings)}, {"limit", std::to_string(stewardry::WARN_LIMIT)}}));
    }
    if (parts.empty()) return dialog_text("punish_status_none", "Наказаний нет");
    std::string out = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) out += "; " + parts[i];
    return out;
}

std::string candidate_label(const stewardry::ModeratorCandidate& c) {
    std::string who;
    if (!c.name.empty() && !c.node.empty())
        who = c.name + " (" + c.node + ")";
    else if (!c.name.empty())
        who = c.name;
    else if (!c.node.empty())
        who = c.node;
    else
        who = c.key.substr(0, 12);
    // The source serves twice: as the end of the text key and, unchanged, as the default text.
    return who + " · " + dialog_text("mod_cand_" + c.source, c.source);
}

// ---- moderation dialog ------------------------------------------------------------

ModerationStore ModerationStore::defaults() {
    // The lambdas capture nothing and fetch the view on each call, so a copied store holds no
    // pointer to a view. A store built by hand must fill the hooks its users call: they are called
    // without a test, and an empty std::function throws.
    ModerationStore s;
    s.pending_requests = [](const std::string& own) { return stewardry::list_pending_requests(own); };
    s.areas = [] { return screens::area_list_view().areas(); };
    s.area_states = [] { return screens::governance_view().area_states(); };
    s.moderators = [](const std::string& area) { return screens::governance_view().moderators(area); };
    s.create_area_if_missing = [](const std::string& name, const std::string& title) {
        return screens::governance_view().create_area_if_missing(name, title);
    };
    s.candidates = [](const std::string& area, const std::string& own) {
        return stewardry::moderator_candidates(area, own);
    };
    return s;
}

std::string area_state_label(const std::optional<std::string>& state, std::string_view area) {
    // A recorded state wins over the base label, so a base area that has been frozen shows as
    // frozen.
    if (state) return dialog_text("area_state_" + *state, *state);
    if (is_base(area)) return dialog_text("area_state_base", "базовая");
    return dialog_text("area_state_none", "без решения");
}

std::vector<ModerationRow> build_moderation_rows(const ModerationStore& store, const std::string& own_node_id) {
    std::vector<ModerationRow> rows;
    // Requests come before the area rows and keep the order in which the store gives them.
    for (const auto& r : store.pending_requests(own_node_id)) {
        ModerationRow row;
        row.is_request = true;
        row.area = r.area;
        row.request = r;
        row.label = {Span{dialog_text("mod_row_request", "ЗАЯВКА"), "bold"},
                     Span{" " + r.area + " — " + r.title + " (" + r.from_user + " " + r.from_node + ")", ""}};
        rows.push_back(std::move(row));
    }
    std::vector<database::AreaRecord> areas = store.areas();
    // Sorts the local copy by plain byte comparison, not by the rules of a language.
    std::sort(areas.begin(), areas.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    const auto states = store.area_states();
    for (const auto& a : areas) {
        if (is_exempt(a.name)) continue;
        std::string name = a.name;
        // Padding counts screen cells, not bytes, so that the state column lines up for non-Latin
        // names too. A name of 10 cells gets 18 spaces; one of 30 cells is neither padded nor cut.
        const auto n = static_cast<std::size_t>(vesk::text::text_cells(name));
        if (n < static_cast<std::size_t>(MOD_NAME_FIELD)) name.append(MOD_NAME_FIELD - n, ' ');
        std::optional<std::string> state;
        if (const auto it = states.find(a.name); it != states.end()) state = it->second;
        std::string text = name + " [" + area_state_label(state, a.name) + "]";
        const auto mods = store.moderators(a.name);
        if (!mods.empty())
            text += " " +
                    dialog_text("mod_row_moderators", "модераторов: {count}", {{"count", std::to_string(mods.size())}});
        ModerationRow row;
        // Takes the stored name and not the padded copy, since the actions publish row.area as it
        // stands. is_request stays false and request empty, which is how the actions recognise an
        // area row.
        row.area = a.name;
        row.label = styled(text);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<std::string> bulk_approve_candidates(const ModerationStore& store) {
    const auto states = store.area_states();
    std::vector<std::string> out;
    for (const auto& a : store.areas()) {
        // Any recorded state counts as a decision, a rejection as much as an approval, so bulk
        // approval cannot overturn one.
        if (is_exempt(a.name) || is_base(a.name) || states.contains(a.name)) continue;
        out.push_back(a.name);
    }
    return out;
}

ModerationActions::ModerationActions(PublishGovernance publish, ModerationStore store, ModerationUi ui,
                                     std::string own_node_id)
    : publish_(std::move(publish)), store_(std::move(store)), ui_(std::move(ui)), own_(std::move(own_node_id)) {}

bool ModerationActions::publish(const std::string& act, const std::string& area, const std::string& arg) {
    // A missing hook counts as a refusal. Whatever the reason for a refusal, the user sees the
    // same notice, once per refused act, so a loop over areas or keys can show it repeatedly.
    const bool ok = publish_ && publish_(act, area, arg, std::nullopt);
    if (!ok && ui_.error) ui_.error(dialog_text("mod_not_root", "Этот узел не является root сети."));
    return ok;
}

void ModerationActions::approve(const ModerationRow& row) {
    if (row.is_request && row.request) {
        // The area exists locally before the approval, also when the
        // publication is then refused.
        const std::string title = row.request->title.empty() ? row.area : row.request->title;
        store_.create_area_if_missing(row.area, title);
    }
    // The requester becomes moderator only once the approval is published, and only if the request
    // carries a key. An area row stops after the approval.
    if (publish("AREA_APPROVE", row.area)) {
        if (row.is_request && row.request && row.request->from_pubkey)
            publish("MOD_ADD", row.area, *row.request->from_pubkey);
    }
    // Rebuilds even after a refusal, because the area may have been created above.
    ui_.rebuild();
}

void ModerationActions::reject(const ModerationRow& row) {
    if (publish("AREA_REJECT", row.area)) ui_.rebuild();
}

void ModerationActions::freeze(const ModerationRow& row) {
    // The direction is taken from the store at this moment, not from the row's label, which may be
    // out of date. An area without a recorded state counts as not frozen.
    const auto states = store_.area_states();
    const auto it = states.find(row.area);
    const bool frozen = it != states.end() && it->second == stewardry::AREA_FROZEN;
    if (publish(frozen ? "AREA_UNFREEZE" : "AREA_FREEZE", row.area)) ui_.rebuild();
}

void ModerationActions::retire(const ModerationRow& row) {
    // Copied because the row may be gone by the time the answer arrives. The callback also holds
    // `this`, so the ModerationActions object must live until then.
    const std::string area = row.area;
    ui_.confirm(dialog_text("mod_confirm_retire", "Снять эху {area} из сети? Она пропадёт из каталога и синхронизации.",
                            {{"area", area}}),
                [this, area](std::optional<bool> yes) {
                    // No answer and a plain no both fail this comparison, so just an explicit yes
                    // retires the area.
                    if (yes == true && publish("AREA_RETIRE", area)) ui_.rebuild();
                });
}

void ModerationActions::assign_moderator(const ModerationRow& row) {
    if (row.is_request) return;  // area rows only
    const std::string area = row.area;
    ui_.ask_moderator_key(area, store_.candidates(area, own_), [this, area](std::optional<std::string> key) {
        if (!key) return;
        if (publish("MOD_ADD", area, *key)) {
            ui_.rebuild();
            ui_.status(dialog_text("mod_assigned", "Модератор назначен: {area}", {{"area", area}}));
        }
    });
}

void ModerationActions::dismiss_moderators(const ModerationRow& row) {
    // The list is read once before the loop, so publishing removals does not disturb the
    // iteration. With no moderators the loop is skipped and the status reports 0.
    const auto mods = store_.moderators(row.area);
    int done = 0;
    for (const auto& k : mods)
        if (publish("MOD_REMOVE", row.area, k)) ++done;
    ui_.rebuild();
    // The count is of the dismissals that were published.
    ui_.status(dialog_text("mod_dismissed", "Модераторов снято: {count}", {{"count", std::to_string(done)}}));
}

void ModerationActions::bulk_approve() {
    // The list is fixed here and copied into the callback, so the areas approved are the ones
    // counted in the prompt, even if the store changes before the answer.
    const auto areas = bulk_approve_candidates(store_);
    if (areas.empty()) {
        ui_.status(dialog_text("mod_bulk_none", "Нет эх без решения."));
        return;
    }
    ui_.confirm(
        dialog_text("mod_confirm_bulk", "Одобрить {count} эх без решения?", {{"count", std::to_string(areas.size())}}),
        [this, areas](std::optional<bool> yes) {
            if (yes != true) return;
            // One refusal does not stop the rest: with five areas and one refused, the status
            // reports 4.
            int done = 0;
            for (const auto& a : areas)
                if (publish("AREA_APPROVE", a)) ++done;
            ui_.rebuild();
            // Count the approvals that were published, not the ones asked for.
            ui_.status(dialog_text("mod_bulk_done", "Одобрено эх: {count}", {{"count", std::to_string(done)}}));
        });
}

// ---- reader actions ------------------------------------------------------------

namespace {

// A hook that is set replaces the library's check altogether; the library is asked only when the
// hook is empty. moderate_ok works the same way.
bool root_ok(const ReaderModerationContext& c) { return c.is_root ? c.is_root() : stewardry::is_root_node(); }
bool moderate_ok(const ReaderModerationContext& c) {
    return c.can_moderate ? c.can_moderate(c.area) : stewardry::can_moderate(c.area);
}

void warn(const ReaderModerationContext& c, const std::string& text) {
    if (c.notify) c.notify(text, "warning");
}

// The message to act on, or null when the action stops here.
const models::Message* target_of(const ReaderModerationContext& c, bool root_only) {
    // Virtual and exempt areas stop without a notice, before powers are looked at.
    if (c.is_virtual || is_exempt(c.area)) return nullptr;
    if (root_only) {
        if (!root_ok(c)) {
            warn(c, locale::LocaleManager::tr("mod_not_root"));
            return nullptr;
        }
    } else if (!moderate_ok(c)) {
        warn(c, locale::LocaleManager::tr("mod_not_moderator"));
        return nullptr;
    }
    // Comes after the power check, so a user without the right is told so even when no message is
    // shown. The returned pointer leads into c.messages and is valid only as long as that context
    // is.
    if (c.messages.empty() || !c.index || *c.index >= c.messages.size()) return nullptr;
    return &c.messages[*c.index];
}

// Acts on a person need a verified message: its key is the author's only
// when the signature was checked.
std::optional<std::string> verified_author_key(const ReaderModerationContext& c, const models::Message& m) {
    if (!m.from_pubkey || m.from_pubkey->empty()) {
        warn(c, locale::LocaleManager::tr("mod_no_author_key"));
        return std::nullopt;
    }
    // Anything but a definite true stops here. The key test above comes first, so a message
    // without a key gets the notice about the key.
    if (m.is_verified != true) {
        warn(c,
             dialog_text("mod_not_verified", "Подпись сообщения не проверена: автора нельзя наказать или назначить."));
        return std::nullopt;
    }
    // moderator_toggle compares this key with the moderator list as exact text, so letter case has
    // to be levelled.
    return text::ascii_lower(*m.from_pubkey);
}

}  // namespace

std::vector<const models::Message*> collect_branch(const std::vector<models::Message>& messages, std::size_t target) {
    std::vector<const models::Message*> out;
    // The result points into `messages`, so it must not outlive or survive a change of that
    // vector. A target past the end gives an empty branch.
    if (target >= messages.size()) return out;
    std::set<std::string> taken{messages[target].msg_id};
    out.push_back(&messages[target]);
    std::vector<std::string> level{messages[target].msg_id};
    while (!level.empty()) {
        // Parents are frozen for one sweep over the list, so a reply found now has its own replies
        // collected in the next sweep. With 2 and 4 replying to 1, and 3 replying to 2, target 1
        // gives 1, 2, 4, 3.
        const std::set<std::string> parents(level.begin(), level.end());
        std::vector<std::string> next;
        for (const auto& m : messages) {
            // The taken test ends loops: if the target itself replies to one of its descendants,
            // it is skipped and no new level arises from it. Of several messages sharing an id,
            // the first one met is kept.
            if (!m.reply_to_id || !parents.contains(*m.reply_to_id) || taken.contains(m.msg_id)) continue;
            taken.insert(m.msg_id);
            out.push_back(&m);
            next.push_back(m.msg_id);
        }
        level = std::move(next);
    }
    return out;
}

void moderate_retract(const ReaderModerationContext& ctx) {
    const models::Message* m = target_of(ctx, false);
    if (!m) return;
    // The current state picks both act and prompt, so the same command retracts a message or
    // restores a retracted one.
    const bool retracted = ctx.is_retracted ? ctx.is_retracted(ctx.area, m->msg_id)
                                            : screens::message_list_view().is_retracted(ctx.area, m->msg_id);
    const std::string act = retracted ? "MSG_RESTORE" : "MSG_RETRACT";
    const std::string prompt =
        locale::LocaleManager::tr(retracted ? "mod_confirm_restore" : "mod_confirm_retract", {{"msg_id", m->msg_id}});
    // The id is copied because m points into the caller's context, which may be gone when the
    // answer comes; the callback works on its own copy of ctx. confirm and publish must be set,
    // while reload_and_render may be empty.
    const std::string area = ctx.area, id = m->msg_id;
    ctx.confirm(prompt, [ctx, act, area, id](std::optional<bool> yes) {
        if (yes != true) return;
        if (ctx.publish(act, area, id, std::nullopt) && ctx.reload_and_render) ctx.reload_and_render();
    });
}

void moderate_retract_tree(const ReaderModerationContext& ctx) {
    const models::Message* m = target_of(ctx, false);
    if (!m) return;
    const std::set<std::string> done =
        ctx.retracted_ids ? ctx.retracted_ids(ctx.area) : screens::message_list_view().retracted_ids(ctx.area);
    std::vector<std::string> ids;
    // target_of has already checked that the index is set and in range. Messages already retracted
    // are left out, so a branch of five with two retracted asks about 3.
    for (const auto* b : collect_branch(ctx.messages, *ctx.index))
        if (!done.contains(b->msg_id)) ids.push_back(b->msg_id);
    // A branch that is wholly retracted ends here without a question; unlike moderate_retract,
    // this action does not restore.
    if (ids.empty()) return;
    const std::string prompt =
        locale::LocaleManager::tr("mod_confirm_retract_tree", {{"count", std::to_string(ids.size())}});
    ctx.confirm(prompt, [ctx, ids](std::optional<bool> yes) {
        if (yes != true) return;
        // A refused retraction does not stop the others, and the view is reloaded once at the end
        // whatever the results.
        for (const auto& id : ids) ctx.publish("MSG_RETRACT", ctx.area, id, std::nullopt);
        if (ctx.reload_and_render) ctx.reload_and_render();
    });
}

void moderate_block_author(const ReaderModerationContext& ctx) {
    const models::Message* m = target_of(ctx, false);
    if (!m) return;
    const auto key = verified_author_key(ctx, *m);
    if (!key) return;
    // Read before the dialog opens, so that it can show the author's present bans and warnings in
    // this area.
    const database::AuthorStatus status = ctx.author_status ? ctx.author_status(ctx.area, *key)
                                                            : screens::governance_view().author_status(ctx.area, *key);
    const std::string k = *key;
    ctx.punish(m->from_user, ctx.area, status, [ctx, k](std::optional<PunishChoice> choice) {
        if (!choice) return;
        // The act's argument is the author's key, not the message id. A ban with the field left
        // empty publishes AUTHOR_BLOCK without days; a cancelled dialog publishes nothing.
        if (ctx.publish(punish_act(choice->kind), ctx.area, k, choice->days) && ctx.notify)
            ctx.notify(locale::LocaleManager::tr("mod_punish_done"), "information");
    });
}

void moderator_toggle(const ReaderModerationContext& ctx) {
    // Asks for root rights, where the other three reader actions ask for the right to moderate the
    // area.
    const models::Message* m = target_of(ctx, true);
    if (!m) return;
    const auto key = verified_author_key(ctx, *m);
    if (!key) return;
    const auto mods = ctx.moderators ? ctx.moderators(ctx.area) : screens::governance_view().moderators(ctx.area);
    const bool is_mod = std::find(mods.begin(), mods.end(), *key) != mods.end();
    const std::string prompt = locale::LocaleManager::tr(is_mod ? "mod_confirm_mod_remove" : "mod_confirm_mod_add",
                                                         {{"author", m->from_user}, {"area", ctx.area}});
    // Act and prompt are settled together before asking, so what is published is what the user
    // agreed to, even if the moderator list changes meanwhile.
    const std::string act = is_mod ? "MOD_REMOVE" : "MOD_ADD";
    const std::string k = *key;
    ctx.confirm(prompt, [ctx, act, k](std::optional<bool> yes) {
        if (yes != true) return;
        if (ctx.publish(act, ctx.area, k, std::nullopt) && ctx.notify)
            ctx.notify(locale::LocaleManager::tr("mod_done"), "information");
    });
}

}  // namespace vesk::modals
