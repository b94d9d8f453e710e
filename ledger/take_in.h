// Taking a received message in: the one intake of the hub's pushes and of the
// client's pull.
//
// take_in opens a body sealed to this node, checks the signature, and then, in
// one write transaction the store lends it (database::IntakeTxn), decides for each
// message in this order: the area rule (the area's governance state read once),
// the area record, the message's verification (a message signed by another key
// than the one pinned for its node, or carrying a signature the store holds as
// verified under another id, is stored as not verified; a from_node that is no node
// id confirms nobody), the store of the message (personal mail under its storage
// area), and only then trust on first use: a message stored now as verified pins
// its author key and its encryption key for its node when none is known. A message
// refused, already held or replayed teaches nothing. take_in_all does the same for
// a batch: the signatures are checked on a few threads, each node's keys are read
// once, and the whole batch is one transaction. Either form may be called from any
// thread. The store keeps the SQL; these rules are the only place a received
// message pins or teaches a key.
//
// The keys live in the message store; the key directory of store/crypto_utils.h is
// not consulted here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "store/models.h"

namespace vesk::ledger {

// Which areas take messages in.
enum class AreaRule {
    // Every area the store does not refuse (a frozen one): what the client pulls
    // from its hub.
    store,
    // Only areas governance admits: a base area or an area approved or frozen, never
    // one retired or rejected; personal mail and the governance area always. What a
    // hub takes from its pushers.
    governance,
};

struct TakeInOptions {
    // The own node id: remembered with personal mail.
    std::string own_node_id;
    AreaRule area_rule = AreaRule::store;
};

// One message taken in: the message as opened and verified (is_verified as the store
// holds it: for an id already held, the held copy's), and whether the store took it
// in now.
struct TakenIn {
    models::Message message;
    bool stored = false;
};

// `area_title`: the title the area is recorded under when the store does not know
// it yet; with one, the area is recorded before the message is stored (also when
// the message is then refused or known); without one, only with a message newly
// stored, under its name.
TakenIn take_in(models::Message message, const TakeInOptions& options,
                const std::optional<std::string>& area_title = std::nullopt);
// The same for a batch, in order, in one transaction; the result in the batch's
// order.
std::vector<TakenIn> take_in_all(std::vector<models::Message> messages, const TakeInOptions& options);

// Whether governance admits `area` given its state (AreaRule::governance).
bool governance_admits(std::string_view area, const std::optional<std::string>& state);

}  // namespace vesk::ledger
