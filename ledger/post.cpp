/*
 * Takes a batch through three stages: permission per area, signing and one store call, then wire
 * forms and announcements. A refusal or fault in the first two returns early, before any wire form
 * exists. The store's answers match the batch by index.
 */
#include "ledger/post.h"

#include <algorithm>
#include <map>
#include <string>

#include "ledger/wire_form.h"
#include "stewardry/powers.h"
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
        // The rule is asked once per area; the author is always this node's own key.
        std::map<std::string, PostPermission, std::less<>> asked;
        std::optional<std::string> own_key;
        for (const auto& message : messages) {
            auto it = asked.find(message.area_name);
            if (it == asked.end()) {
                // Skipped for open areas, so a batch of only those never fetches the key.
                if (!own_key && !always_open(message.area_name)) own_key = stewardry::own_pubkey();
                it = asked.emplace(message.area_name, may_post(message.area_name, own_key.value_or(""))).first;
            }
            if (!it->second.allowed()) {
                posted.refused = it->second;
                return posted;
            }
        }
        // Signs in place, so it must precede both the store call and wire_form.
        for (auto& message : messages) crypto::sign_message(message);
        stored = database::DatabaseManager::add_messages(messages);
    } catch (...) {
        posted.error = std::current_exception();
        return posted;
    }
    posted.wire.reserve(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // A missing answer counts as not stored: with three messages and two answers, the third
        // entry is empty.
        if (i < stored.size() && stored[i]) {
            posted.wire.push_back(wire_form(messages[i]));
        } else {
            posted.wire.push_back(std::nullopt);
        }
    }
    // Outside the try: a throw skips the remaining calls, but the messages stay stored.
    if (announce) {
        for (const auto& wire : posted.wire) {
            if (wire) announce(*wire);
        }
    }
    return posted;
}

}  // namespace vesk::ledger
