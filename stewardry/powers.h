// Node powers: whether this installation is a root node, which key signs a
// given act on a given area, and whom a root node may appoint as moderator.
//
// Two keys are never confused: the root key (the raw 32-byte seed in
// "root.key" of the base directory, counted only while its public key is one
// of the deployment's root keys) and the identity key (this installation's own
// key, which signs its messages and, on a moderator, its moderator acts).
//
// Nothing is cached here: "root.key", the identity and the store are read at
// every call, so a root key put in place or removed counts at the next call.
// No lock of its own; callers are the UI thread and the shell's governance
// publishing, and safety rests on the store and the identity cache.
#pragma once

#include "store/crypto_utils.h"

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::stewardry {

// A signing key as the node's powers hand it out: the root key or the
// identity key (shared, immutable).
using SigningKeyPtr = std::shared_ptr<const crypto::SigningKey>;

// "root.key" in the base directory: a root node's raw 32-byte Ed25519 seed.
// The program reads it at every use and never writes it.
std::filesystem::path ROOT_KEY_FILE();

// The root signing key, or null (no file, not a 32-byte seed, not a root
// public key, any failure). Never throws, logs nothing.
SigningKeyPtr load_root_key() noexcept;
bool is_root_node() noexcept;

// The identity key's public key as 64 lower-case hex digits; creates the
// identity on first use. Failures of the identity reach the caller.
std::string own_pubkey();

// Whether the own key is among the store's moderators of `area`.
bool is_moderator(std::string_view area);
// False for an empty or exempt area, true on a root node, else is_moderator.
bool can_moderate(std::string_view area);

// The root key on a root node (any act); the identity key for a moderator act
// on an area the node moderates; otherwise null.
SigningKeyPtr signing_key_for(std::string_view act, std::string_view area);

struct ModeratorCandidate {
    std::string key;                         // lower case, 64 characters
    std::string name;                        // empty when unknown
    std::string node;                        // empty when unknown
    std::string source;                      // "requester", "netmail" or "author"
    nlohmann::ordered_json to_json() const;  // {key, name, node, source}
    bool operator==(const ModeratorCandidate&) const = default;
};

// Requesters of `area` (verified requests to this node), then this node's
// NETMAIL correspondents, then the verified authors of the area; no key
// twice, never the own key or a current moderator.
std::vector<ModeratorCandidate> moderator_candidates(std::string_view area, std::string_view own_node_id);

}  // namespace vesk::stewardry
