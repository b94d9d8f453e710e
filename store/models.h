// The message record, echomail and netmail alike: stored by the message
// store, signed and verified by crypto_utils, shown by the screens and carried
// over the network as its map form (`to_dict`), whose keys and key order are
// the wire form every node produces and accepts.
//
// A plain value: copy it and change single fields (the wire copy of personal
// mail has an empty `body` and `encrypted_body` set, the stored copy keeps the
// plain body).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vesk::models {

struct Message {
    // Required (the nine fields without a default).
    std::string msg_id;     // 8 lower-case hex digits
    std::string area_name;  // echo area or "NETMAIL"
    std::string from_user;
    std::string from_node;               // "0x..." canonical node id
    std::string to_user;                 // "All" on echo messages to nobody
    std::optional<std::string> to_node;  // personal mail; "*" new echo; absent echo reply
    std::string subject;
    std::string timestamp;  // local time "%Y-%m-%d %H:%M"
    std::string body;       // empty on the wire when encrypted
    // Optional.
    bool is_read = false;
    std::optional<std::string> reply_to_id;
    std::optional<std::string> signature;          // 128 hex digits
    std::optional<std::string> from_pubkey;        // 64 hex digits (Ed25519)
    std::optional<bool> is_verified;               // absent: not yet checked
    std::optional<std::string> encrypted_body;     // hex sealed box
    std::optional<std::string> sender_enc_pubkey;  // 64 hex digits (X25519)

    // "from_user (from_node)".
    std::string display_from() const;
    // "to_user (to_node)"; "to_user" alone when `to_node` is absent.
    std::string display_to() const;

    // All sixteen fields in field order, absent values as null.
    nlohmann::ordered_json to_dict() const;

    // A record from the keys of `data` that name fields; other keys are
    // dropped. Throws std::invalid_argument when `data` is not an object, a
    // required field is missing, or a value cannot be a field's value
    // (a required text that is null, a list or an object). Numbers and
    // booleans given for a text field are kept as their JSON text.
    static Message from_dict(const nlohmann::ordered_json& data);

    bool operator==(const Message&) const = default;
};

// The largest body a message may have, in bytes of UTF-8: refused above it at intake, and
// the composer refuses to send a longer one (a body must still fit a radio answer).
inline constexpr std::size_t MAX_BODY_BYTES = 65536;

// Number of fields of the map form.
inline constexpr int kMessageFieldCount = 16;

}  // namespace vesk::models
