// Governance and area-request messages.
//
// An area-creation request is a NETMAIL message to the root node whose body is
// "ECHO_REQ1 " + {"area","desc","lang","title"} as sorted compact JSON. A
// governance carrier is a message to every node in "SYS.ANNOUNCE" whose body
// is a record in the "GOV1 " form. Neither builder signs: the caller signs
// the finished message with the identity key, stores and sends it.
//
// The builders and parse_request are pure; list_pending_requests reads the
// message store. No state, no lock; callers use them on the UI thread.
#pragma once

#include "store/crypto_utils.h"
#include "store/models.h"
#include "platform/clock/clock.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::stewardry {

struct EchoRequest {
    std::string area;   // trimmed, upper case
    std::string title;  // trimmed
    std::string desc;   // trimmed
    std::string lang;   // trimmed
    bool operator==(const EchoRequest&) const = default;
};

// "ECHO_REQ1 " + the request as sorted compact JSON; arguments unchanged.
std::string encode_request(std::string_view area, std::string_view title, std::string_view description,
                           std::string_view lang);

// The request a body carries; nothing when it carries none (prefix missing,
// no JSON object, no "area", an empty area or one with a space).
std::optional<EchoRequest> parse_request(std::string_view body);

models::Message build_request_message(std::string_view area, std::string_view title, std::string_view description,
                                      std::string_view lang, std::string_view from_user, std::string_view from_node,
                                      std::string_view root_node_id,
                                      const std::shared_ptr<clock::Clock>& clock = clock::system_clock());

// Throws std::invalid_argument when `rec` has no "act".
models::Message build_governance_message(const nlohmann::ordered_json& rec, std::string_view from_user,
                                         std::string_view from_node,
                                         const std::shared_ptr<clock::Clock>& clock = clock::system_clock());

struct PendingEchoRequest {
    std::string area;
    std::string title;
    std::string desc;
    std::string lang;
    std::string from_user;
    std::string from_node;
    std::string msg_id;
    std::optional<std::string> from_pubkey;  // lower case; only from a verified message
    // {area, title, desc, lang, from_user, from_node, msg_id, from_pubkey}.
    nlohmann::ordered_json to_json() const;
    bool operator==(const PendingEchoRequest&) const = default;
};

// The undecided requests addressed to `own_node_id`: one per area without a
// governance state, a later request replacing an earlier one in its place.
std::vector<PendingEchoRequest> list_pending_requests(std::string_view own_node_id);

// A fresh message id (crypto::new_message_id).
using crypto::new_message_id;
// The clock's wall time as local time, "%Y-%m-%d %H:%M" (the stamp of a message built here).
std::string local_timestamp(const clock::Clock& clock);

}  // namespace vesk::stewardry
