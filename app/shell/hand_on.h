// What follows a post of this node's own: one policy for every poster (the
// composers, the echo request, governance publishing), given to ledger::post
// as its announce step.
//
// For each message the store took now, with its wire form:
//   1. it is announced as new mail in its area (after the shell's debounce;
//      personal mail and a demo device never, see announce_new_mail);
//   2. it is handed to the network service to be pushed (SendMessage), which
//      runs it between the exchanges of a mail poll or on its own.
// Without a shell (a screen that serves none) nothing follows; without a
// network service yet only the announcement.
//
// UI thread only, like the shell it calls.
#pragma once

#include "ledger/post.h"

namespace vesk::shell {

class ScreenShell;

// The announce step of ledger::post for a post made on `shell`'s node; `shell`
// may be null. The shell must outlive the post the step is given to.
ledger::Announce hand_on_posted(ScreenShell* shell);

}  // namespace vesk::shell
