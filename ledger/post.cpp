#include "ledger/post.h"

#include <algorithm>

#include "ledger/wire_form.h"
#include "store/crypto_utils.h"
#include "store/database.h"

namespace vesk::ledger {

bool Posted::any_stored() const {
    return std::any_of(wire.begin(), wire.end(), [](const auto& w) { return w.has_value(); });
}

void Posted::rethrow_error() const {
    if (error) std::rethrow_exception(error);
}

Posted post(std::vector<models::Message> messages, const Announce& announce) {
    Posted posted;
    std::vector<bool> stored;
    try {
        for (auto& message : messages) crypto::sign_message(message);
        stored = database::DatabaseManager::add_messages(messages);
    } catch (...) {
        posted.error = std::current_exception();
        return posted;
    }
    posted.wire.reserve(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i < stored.size() && stored[i]) {
            posted.wire.push_back(wire_form(messages[i]));
        } else {
            posted.wire.push_back(std::nullopt);
        }
    }
    if (announce) {
        for (const auto& wire : posted.wire) {
            if (wire) announce(*wire);
        }
    }
    return posted;
}

}  // namespace vesk::ledger
