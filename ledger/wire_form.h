// The form in which a message leaves this node: the one sealing rule of
// personal mail, for every sender (a composer's post, the sync's push, a hub's
// data answer).
//
// Personal mail (area "NETMAIL") travels sealed whenever it can be:
// - a message that already carries a sealed body (one received sealed, which
//   this node may be unable to open) travels with that sealed body and without
//   its plain text;
// - otherwise its body, an empty one too, is sealed for `to_node` when the key
//   directory holds that node's encryption key: the copy has an empty `body`
//   and the sealed box in `encrypted_body`;
// - otherwise (no `to_node`, "*", a text that is no node id, no key known) it
//   travels as it is.
// Everything else travels as it is. The signature is left alone: it covers the
// plain body, which the recipient opens before it verifies. The stored copy is
// never changed. Safe from any thread.
#pragma once

#include "store/models.h"

namespace vesk::ledger {

models::Message wire_form(const models::Message& message);

}  // namespace vesk::ledger
