/*
 * Decides whether an author may post in an area, giving the reason for a refusal and any warnings.
 * The overload taking a public key loads the area state and author status, and the other applies
 * the rules to them. Exempt or empty areas pass first, then a closed area refuses, then a ban
 * does.
 */
#include "ledger/may_post.h"

#include <algorithm>

#include "stewardry/governance.h"

namespace vesk::ledger {

namespace {

bool listed(const auto& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

bool always_open(std::string_view area) { return area.empty() || listed(stewardry::EXEMPT_AREAS, area); }

PostPermission may_post(std::string_view area, const std::optional<std::string>& area_state,
                        const database::AuthorStatus& author) {
    PostPermission answer;
    answer.area = std::string(area);
    if (always_open(area)) return answer;
    if (area_state && listed(stewardry::AREA_STATES_NO_POSTING, *area_state)) {
        answer.refusal = PostRefusal::area_closed;
        answer.area_state = area_state;
        return answer;
    }
    // Set before the ban check, so a banned author gets the warnings too.
    answer.warnings = author.warnings;
    if (author.banned) {
        answer.refusal = PostRefusal::author_banned;
        answer.ban_until = author.ban_until;
    }
    return answer;
}

PostPermission may_post(std::string_view area, std::string_view author_pubkey) {
    if (always_open(area)) return may_post(area, std::nullopt, database::AuthorStatus{});
    const auto state = database::DatabaseManager::get_area_state(area);
    if (state && listed(stewardry::AREA_STATES_NO_POSTING, *state)) {
        // A closed area refuses whoever asks, so a blank status will do and the author lookup is
        // saved.
        return may_post(area, state, database::AuthorStatus{});
    }
    return may_post(area, state, database::DatabaseManager::get_author_status(area, author_pubkey));
}

}  // namespace vesk::ledger
