/*
 * Asks the ledger whether the own key may post to an area and words the answer as localised
 * notices through the caller's callback. posting_blocked fetches the permission and
 * tell_posting_answer reports it, returning true for refusals alone. The area tag shares the state
 * names used there, and posted_same_text searches the store for an earlier own message with the
 * same content.
 */
#include "app/ui/posting.h"

#include <ctime>

#include "core/config.h"
#include "core/locale_manager.h"
#include "stewardry/governance.h"
#include "stewardry/powers.h"
#include "platform/text/time_text.h"
#include "store/database.h"

namespace vesk::screens {

using locale::LocaleManager;

namespace {

// Builds the locale key from the state, so "frozen" looks up "area_state_frozen"; a new state
// needs a matching key.
std::string state_name(std::string_view state) { return LocaleManager::tr(std::string("area_state_").append(state)); }

std::string local_date(std::int64_t unix_seconds) {
    return vesk::text::local_time_text(static_cast<std::time_t>(unix_seconds), "%Y-%m-%d");
}

}  // namespace

bool posting_blocked(const Notify& notify, std::string_view area_name) {
    // Returns before own_pubkey() is called, so an exempt area cannot fail on the own key.
    if (ledger::always_open(area_name)) return false;
    return tell_posting_answer(notify, ledger::may_post(area_name, stewardry::own_pubkey()));
}

bool tell_posting_answer(const Notify& notify, const ledger::PostPermission& answer) {
    switch (answer.refusal) {
        case ledger::PostRefusal::area_closed:
            notify({.text = LocaleManager::tr(
                        "err_area_posting_blocked",
                        {{"area", answer.area}, {"state", state_name(answer.area_state.value_or(""))}}),
                    .severity = Severity::error});
            return true;
        case ledger::PostRefusal::author_banned: {
            // A missing end and an end of 0 both mean a ban without end.
            const std::string until = (!answer.ban_until || *answer.ban_until == 0)
                                          ? LocaleManager::tr("punish_forever")
                                          : local_date(*answer.ban_until);
            notify({.text = LocaleManager::tr("err_author_banned", {{"area", answer.area}, {"until", until}}),
                    .severity = Severity::error});
            return true;
        }
        case ledger::PostRefusal::none:
            break;
    }
    // Reached only when nothing was refused: the warning is shown, yet the result is false and
    // posting goes on.
    if (answer.warnings >= 1) {
        notify({.text = LocaleManager::tr("warn_notice", {{"area", answer.area},
                                                          {"count", std::to_string(answer.warnings)},
                                                          {"limit", std::to_string(stewardry::WARN_LIMIT)}}),
                .severity = Severity::warning});
    }
    return false;
}

std::string gov_area_tag(const std::optional<std::string>& state) {
    if (!state) return "";
    if (stewardry::contains(stewardry::AREA_STATES_NO_POSTING, *state)) {
        return " [" + state_name(*state) + "]";
    }
    return "";
}

bool posted_same_text(const models::Message& msg) {
    if (msg.timestamp.empty()) return false;
    const std::string own = stewardry::own_pubkey();
    for (const auto& m : database::DatabaseManager::get_messages_for_area(msg.area_name, false, msg.timestamp)) {
        // Skips the message itself by id, then compares the time stamp again, so equality does not
        // depend on how the query applies it.
        if (m.msg_id == msg.msg_id || m.timestamp != msg.timestamp || m.from_user != msg.from_user ||
            m.body != msg.body)
            continue;
        // Both keys are lowered, so letter case does not hide a match; a message without a key
        // never counts.
        if (m.from_pubkey && config::to_lower(*m.from_pubkey) == config::to_lower(own)) return true;
    }
    return false;
}

}  // namespace vesk::screens
