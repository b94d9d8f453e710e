// The governance rules of the message store.
//
// The store keeps every record that a "SYS.ANNOUNCE" message carries and
// applies it only when these rules accept it with the current moderators of
// the record's area; it asks them what an act does, how an installation's key
// is hashed for ad exemptions, and how many warnings make a ban.
//
// install_store_rules() hands them to the store, which then examines every
// record it kept pending; a program calls it once at start-up, after
// init_db (idempotent). Until then the store keeps records without effect.
//
// Verification uses the store's clock (database::now_seconds), so that a
// store whose clock is fixed judges records by that clock.
#pragma once

#include "store/database.h"

#include <memory>

namespace vesk::stewardry {

std::shared_ptr<const database::GovernanceRules> store_rules();
void install_store_rules();

}  // namespace vesk::stewardry
