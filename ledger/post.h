// Posting a message this node writes: sign it, store it, and hand its wire
// form on. Every writer of own messages posts here (the composers, the area
// list's control messages and echo requests, governance publishing), so what
// is announced or sent is always a signed message the store holds, in the
// form wire_form gives, and nothing is written where may_post says no.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include "ledger/may_post.h"
#include "store/models.h"

namespace vesk::ledger {

// Called once for each message stored now, in the order given, with its wire
// form, after the store's transaction has committed and on the poster's
// thread: where the caller announces new mail and hands the copy to the
// network.
using Announce = std::function<void(const models::Message& wire)>;

// What a post did.
struct Posted {
    // One entry per message given, in order: its wire form when the store took
    // it now; nothing when the store refused it (an id it already holds, a
    // frozen area).
    std::vector<std::optional<models::Message>> wire;
    // Set when the posting rule refused one of the messages (the first one
    // refused, with the reason): then nothing was signed, stored or announced,
    // and `wire` is empty.
    std::optional<PostPermission> refused;
    // Why nothing was stored: a key that could not sign, or the store's fault.
    // Then `wire` is empty and nothing was announced.
    std::exception_ptr error;

    bool failed() const { return error != nullptr; }
    bool was_refused() const { return refused.has_value(); }
    // True when the store took at least one of the messages now.
    bool any_stored() const;
    // Throws `error` when there is one.
    void rethrow_error() const;
};

// Asks may_post for each message's area with the node's own key first: when
// any is refused, nothing is written and `refused` says why. Then signs every
// message with the node's own keys (signature, from_pubkey,
// sender_enc_pubkey, is_verified true), stores them all in one transaction
// (every one the store accepts, or none when it fails), then calls `announce`
// for each one stored. Signing and storing never throw out of here: their
// fault is returned, as is a fault of reading the rule's inputs. What
// `announce` throws reaches the caller.
Posted post(std::vector<models::Message> messages, const Announce& announce = {});

}  // namespace vesk::ledger
