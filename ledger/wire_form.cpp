#include "ledger/wire_form.h"

#include "store/crypto_utils.h"
#include "store/database.h"

namespace vesk::ledger {

models::Message wire_form(const models::Message& message) {
    if (message.area_name != database::NETMAIL_AREA) return message;
    models::Message wire = message;
    if (wire.encrypted_body && !wire.encrypted_body->empty()) {
        wire.body.clear();
        return wire;
    }
    if (!wire.to_node) return wire;
    // Any spelling of the recipient's id finds its key; a text that is no node id finds none.
    if (auto sealed = crypto::encrypt_for_recipient(wire.body, *wire.to_node)) {
        wire.encrypted_body = std::move(*sealed);
        wire.body.clear();
    }
    return wire;
}

}  // namespace vesk::ledger
