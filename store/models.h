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
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace vesk::models {

// Bounds on the text fields of a message, in bytes of UTF-8, checked by `from_dict`: every
// message that enters from outside (a push to a hub, a hub's data answer) passes there, and
// one field of a size no node writes must neither be stored nor be carried on to others,
// where a single message too large for the radio would take the answers it travels in
// down with it. The body takes what the composer lets a writer type (MAX_BODY_BYTES); a
// sealed body is its hex form (48 bytes of seal, two digits a byte); ids, keys and time
// stamps have a few dozen characters, so the rest leave room far above what nodes write.
inline constexpr std::size_t MAX_BODY_BYTES = 65536;
inline constexpr std::size_t MAX_ENCRYPTED_BODY_BYTES = 2 * (MAX_BODY_BYTES + 48);
inline constexpr std::size_t MAX_SUBJECT_BYTES = 1024;
inline constexpr std::size_t MAX_USER_NAME_BYTES = 256;    // from_user, to_user
inline constexpr std::size_t MAX_AREA_NAME_BYTES = 128;    // area_name
inline constexpr std::size_t MAX_ID_FIELD_BYTES = 128;     // msg_id, reply_to_id, from_node, to_node
inline constexpr std::size_t MAX_SHORT_FIELD_BYTES = 256;  // timestamp, signature, the two public keys

// A field over its bound: the message is refused as a whole (no field is cut, since a cut
// text would no longer match its signature). `field` names the field, `size` its bytes.
class FieldTooLong : public std::invalid_argument {
public:
    FieldTooLong(std::string field, std::size_t size, std::size_t limit);
    const std::string& field() const { return field_; }
    std::size_t size() const { return size_; }
    std::size_t limit() const { return limit_; }

private:
    std::string field_;
    std::size_t size_;
    std::size_t limit_;
};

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
    // booleans given for a text field are kept as their JSON text. Throws
    // FieldTooLong (an invalid_argument) when a text is over its bound above.
    static Message from_dict(const nlohmann::ordered_json& data);

    bool operator==(const Message&) const = default;
};

// Number of fields of the map form.
inline constexpr int kMessageFieldCount = 16;

}  // namespace vesk::models
