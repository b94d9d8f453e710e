/*
 * Decides which key this installation may sign with and whom it could appoint. The root key comes
 * from a seed file and counts only if the deployment lists its public key; otherwise the identity
 * key serves where the store names it a moderator. can_moderate and signing_key_for both ask for
 * the root key first and is_moderator second. moderator_candidates gathers keys from stored
 * messages, in passes whose order ranks them.
 */
#include "stewardry/powers.h"
#include "frame_forge/node_id.h"

#include "store/crypto_utils.h"

#include <sodium.h>
#include "store/database.h"
#include "core/paths.h"
#include "census_rumor/census_rumor.h"
#include "stewardry/governance.h"
#include "stewardry/requests.h"
#include "stewardry/unicode_text.h"

#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

namespace vesk::stewardry {
namespace {

using database::DatabaseManager;

SigningKeyPtr identity_key() { return crypto::load_or_create_identity(); }

bool in_list(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::filesystem::path ROOT_KEY_FILE() { return paths::root_key_file(); }

SigningKeyPtr load_root_key() noexcept {
    try {
        const auto file = ROOT_KEY_FILE();
        // With an error code these calls report trouble as false instead of throwing, so a missing
        // file or a directory ends in null.
        std::error_code ec;
        if (!std::filesystem::exists(file, ec) || !std::filesystem::is_regular_file(file, ec)) {
            return nullptr;
        }
        std::ifstream in(file, std::ios::binary);
        if (!in) return nullptr;
        // One byte more than a seed is enough to tell a seed from anything else.
        std::vector<std::uint8_t> content(33);
        // A 32-byte file ends this read early and sets the stream's fail state, so gcount decides
        // and not the stream: 32 is a seed, while 33 means the file is longer.
        in.read(reinterpret_cast<char*>(content.data()), static_cast<std::streamsize>(content.size()));
        content.resize(static_cast<std::size_t>(in.gcount()));
        if (content.size() != 32) return nullptr;
        auto key = std::make_shared<const crypto::SigningKey>(std::span<const std::uint8_t, 32>(content.data(), 32));
        // Wipes the seed from the buffer; unlike a plain memset, this call is not optimized away.
        // The key must be built before it.
        sodium_memzero(content.data(), content.size());
        // A well-formed seed alone is not enough. When root_pubkeys fails and returns an empty
        // list, no node counts as root.
        if (!in_list(root_pubkeys(), key->public_key_hex())) return nullptr;
        return key;
    } catch (...) {
        return nullptr;
    }
}

bool is_root_node() noexcept { return load_root_key() != nullptr; }

std::string own_pubkey() { return text::ascii_lower(identity_key()->public_key_hex()); }

bool is_moderator(std::string_view area) {
    const std::string own = own_pubkey();
    return in_list(DatabaseManager::get_moderators(area), own);
}

bool can_moderate(std::string_view area) {
    if (area.empty()) return false;
    // Tested before the root key, so a root node gets false for these areas too.
    if (contains(EXEMPT_AREAS, area)) return false;
    if (is_root_node()) return true;
    return is_moderator(area);
}

SigningKeyPtr signing_key_for(std::string_view act, std::string_view area) {
    // Neither act nor area is looked at for the root key, so a node that is both root and
    // moderator signs as root.
    if (auto root = load_root_key()) return root;
    if (contains(MODERATOR_ACTS, act) && !area.empty() && is_moderator(area)) return identity_key();
    return nullptr;
}

nlohmann::ordered_json ModeratorCandidate::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["key"] = key;
    out["name"] = name;
    out["node"] = node;
    out["source"] = source;
    return out;
}

std::vector<ModeratorCandidate> moderator_candidates(std::string_view area, std::string_view own_node_id) {
    const std::string own = own_pubkey();
    std::set<std::string> skip{own};
    for (const auto& key : DatabaseManager::get_moderators(area)) skip.insert(text::to_lower(key));

    std::vector<ModeratorCandidate> result;
    // skip holds keys that are barred from the start; taken grows with each key offered.
    std::set<std::string> taken;
    const auto offer = [&](const std::optional<std::string>& key, const std::string& name,
                           const std::optional<std::string>& node, const char* source) {
        // A missing key becomes an empty text and fails the length test, so callers may offer one
        // unchecked.
        const std::string lowered = text::to_lower(key.value_or(""));
        // Only the length is tested, as the moderation dialog shows what it gets.
        if (lowered.size() != 64 || taken.contains(lowered) || skip.contains(lowered)) return;
        // The first offer of a key wins: someone who sent a request and also writes in the area is
        // listed once, as requester.
        taken.insert(lowered);
        result.push_back({lowered, name, node.value_or(""), source});
    };

    // Read once and walked twice, so that requesters come before other correspondents.
    const auto netmail = DatabaseManager::get_messages_for_area(database::NETMAIL_AREA);
    for (const auto& msg : netmail) {
        if (!msg.to_node || !frame_forge::same_node_id(*msg.to_node, own_node_id)) continue;
        const auto request = parse_request(msg.body);
        if (request && request->area == area && msg.is_verified == true) {
            offer(msg.from_pubkey, msg.from_user, msg.from_node, "requester");
        }
    }
    for (const auto& msg : netmail) {
        if (!frame_forge::same_node_id(msg.from_node, own_node_id)) {
            if (msg.is_verified == true) offer(msg.from_pubkey, msg.from_user, msg.from_node, "netmail");
        } else if (msg.to_node && !msg.to_node->empty()) {
            // For mail this node sent, from_pubkey is the sender's side, so the recipient's key is
            // looked up by node; an unknown node offers nothing.
            const auto identity = DatabaseManager::get_node_identity(*msg.to_node);
            const auto author = identity ? identity->author_pubkey : std::nullopt;
            offer(author, msg.display_to(), msg.to_node, "netmail");
        }
    }
    for (const auto& msg : DatabaseManager::get_messages_for_area(area, true)) {
        if (msg.is_verified == true) offer(msg.from_pubkey, msg.from_user, msg.from_node, "author");
    }
    return result;
}

}  // namespace vesk::stewardry
