// The effect of area governance on everyday use: what the screens say when
// posting to an area is refused (the rule itself is ledger::may_post, which
// ledger::post enforces), and the state tag behind an area's description.
//
// They read the governance state of the message store anew at every call and
// hold no state; they run on the UI thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/ui/notice.h"
#include "ledger/may_post.h"
#include "store/models.h"

namespace vesk::screens {

// True when posting to `area_name` must be refused. The reasons (an error for
// a refusal, a warning for warnings in force) go to `notify`; the caller shows
// nothing more. "" and the exempt areas are never refused and read nothing.
// Errors of the store or of the own key reach the caller.
bool posting_blocked(const Notify& notify, std::string_view area_name);

// Shows what `answer` says: an error for a refusal, a warning for warnings in
// force on an allowed post, nothing otherwise. True when it was a refusal.
bool tell_posting_answer(const Notify& notify, const ledger::PostPermission& answer);

// " [<localised state>]" for "frozen", "retired" and "rejected"; "" for every
// other state and for none.
std::string gov_area_tag(const std::optional<std::string>& state);

// True when the store holds, under another id, a message of the own key with the same
// signed fields as `msg` (author name, area, time stamp to the minute, body): signed now,
// `msg` would carry that message's signature and read as a replay, not verified, on every
// node. Deleted messages count too (their signature is still held).
bool posted_same_text(const models::Message& msg);

}  // namespace vesk::screens
