/*
 * Converts a message between its struct and its ordered JSON map, and builds the sender and
 * recipient labels for display. On the way in, `from_dict` passes the text values through the
 * helpers in the unnamed namespace, which turn scalars into text and reject other kinds, and then
 * measures the finished record against the size bounds. On the way out, `to_dict` writes the
 * fields without checking them. No state is shared, and a rejected map surfaces as an exception,
 * so a caller never receives a half-filled message.
 */
#include "store/models.h"

#include <stdexcept>
#include <utility>

namespace vesk::models {

using nlohmann::ordered_json;

// The base class is initialised before the members, so the text is built from `field` before
// `field` is moved from. A handler for std::invalid_argument catches this too, so one that treats
// size separately must come first.
FieldTooLong::FieldTooLong(std::string field, std::size_t size, std::size_t limit)
    : std::invalid_argument("message field " + field + " has " + std::to_string(size) + " bytes, over its bound of " +
                            std::to_string(limit)),
      field_(std::move(field)),
      size_(size),
      limit_(limit) {}

std::string Message::display_from() const { return from_user + " (" + from_node + ")"; }

std::string Message::display_to() const {
    // A recipient known only by its node id is named once.
    if (!to_node || to_user == *to_node) return to_user;
    return to_user + " (" + *to_node + ")";
}

namespace {

ordered_json opt(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// A number or boolean becomes its JSON text, so 42 gives "42" and true gives "true"; null, lists
// and objects give nothing.
std::optional<std::string> scalar_text(const ordered_json& v) {
    // Strings are taken out directly because `dump` would add quotes and escapes.
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number() || v.is_boolean()) return v.dump();
    return std::nullopt;
}

std::string required_text(const ordered_json& data, const char* key) {
    auto it = data.find(key);
    if (it == data.end()) {
        throw std::invalid_argument(std::string("message map lacks required field ") + key);
    }
    std::optional<std::string> t = scalar_text(*it);
    if (!t) throw std::invalid_argument(std::string("message field ") + key + " is not a text");
    return *t;
}

// A missing key and an explicit null both mean absent, but a list or object still throws.
std::optional<std::string> optional_text(const ordered_json& data, const char* key) {
    auto it = data.find(key);
    if (it == data.end() || it->is_null()) return std::nullopt;
    std::optional<std::string> t = scalar_text(*it);
    if (!t) throw std::invalid_argument(std::string("message field ") + key + " is not a text");
    return t;
}

// The bound is inclusive: a subject of 1024 bytes passes and one of 1025 throws.
void bounded(const char* key, const std::string& text, std::size_t limit) {
    if (text.size() > limit) throw FieldTooLong(key, text.size(), limit);
}

void bounded(const char* key, const std::optional<std::string>& text, std::size_t limit) {
    if (text) bounded(key, *text, limit);
}

}  // namespace

// `ordered_json` keeps insertion order, so the order of these assignments is the key order of the
// output.
ordered_json Message::to_dict() const {
    ordered_json d = ordered_json::object();
    d["msg_id"] = msg_id;
    d["area_name"] = area_name;
    d["from_user"] = from_user;
    d["from_node"] = from_node;
    d["to_user"] = to_user;
    d["to_node"] = opt(to_node);
    d["subject"] = subject;
    d["timestamp"] = timestamp;
    d["body"] = body;
    d["is_read"] = is_read;
    d["reply_to_id"] = opt(reply_to_id);
    d["signature"] = opt(signature);
    d["from_pubkey"] = opt(from_pubkey);
    d["is_verified"] = is_verified ? ordered_json(*is_verified) : ordered_json(nullptr);
    d["encrypted_body"] = opt(encrypted_body);
    d["sender_enc_pubkey"] = opt(sender_enc_pubkey);
    return d;
}

Message Message::from_dict(const ordered_json& data) {
    if (!data.is_object()) throw std::invalid_argument("message data is not a map");
    Message m;
    m.msg_id = required_text(data, "msg_id");
    m.area_name = required_text(data, "area_name");
    m.from_user = required_text(data, "from_user");
    m.from_node = required_text(data, "from_node");
    m.to_user = required_text(data, "to_user");
    // The key must be present though its value may be null; `optional_text` alone would accept a
    // map without it.
    if (data.find("to_node") == data.end()) {
        throw std::invalid_argument("message map lacks required field to_node");
    }
    m.to_node = optional_text(data, "to_node");
    m.subject = required_text(data, "subject");
    m.timestamp = required_text(data, "timestamp");
    m.body = required_text(data, "body");
    // Any non-zero integer counts as read, a missing key keeps the default false, and a fraction
    // or string throws.
    if (auto it = data.find("is_read"); it != data.end()) {
        if (it->is_boolean())
            m.is_read = it->get<bool>();
        else if (it->is_number_integer() || it->is_number_unsigned())
            m.is_read = it->get<long long>() != 0;
        else if (it->is_null())
            m.is_read = false;
        else
            throw std::invalid_argument("message field is_read is not a boolean");
    }
    m.reply_to_id = optional_text(data, "reply_to_id");
    m.signature = optional_text(data, "signature");
    m.from_pubkey = optional_text(data, "from_pubkey");
    // Anything but a boolean leaves the field absent instead of throwing.
    if (auto it = data.find("is_verified"); it != data.end() && it->is_boolean()) {
        m.is_verified = it->get<bool>();
    }
    m.encrypted_body = optional_text(data, "encrypted_body");
    m.sender_enc_pubkey = optional_text(data, "sender_enc_pubkey");

    // Sizes are checked after conversion, so a missing or mistyped field is reported ahead of an
    // oversized one, and the first field over its bound in this order is the one named.
    bounded("msg_id", m.msg_id, MAX_ID_FIELD_BYTES);
    bounded("area_name", m.area_name, MAX_AREA_NAME_BYTES);
    bounded("from_user", m.from_user, MAX_USER_NAME_BYTES);
    bounded("from_node", m.from_node, MAX_ID_FIELD_BYTES);
    bounded("to_user", m.to_user, MAX_USER_NAME_BYTES);
    bounded("to_node", m.to_node, MAX_ID_FIELD_BYTES);
    bounded("subject", m.subject, MAX_SUBJECT_BYTES);
    bounded("timestamp", m.timestamp, MAX_SHORT_FIELD_BYTES);
    bounded("body", m.body, MAX_BODY_BYTES);
    bounded("reply_to_id", m.reply_to_id, MAX_ID_FIELD_BYTES);
    bounded("signature", m.signature, MAX_SHORT_FIELD_BYTES);
    bounded("from_pubkey", m.from_pubkey, MAX_SHORT_FIELD_BYTES);
    // The bound works out as 2 * (65536 + 48) = 131168 bytes, so a body of full length still fits
    // once sealed and written as hex.
    bounded("encrypted_body", m.encrypted_body, MAX_ENCRYPTED_BODY_BYTES);
    bounded("sender_enc_pubkey", m.sender_enc_pubkey, MAX_SHORT_FIELD_BYTES);
    return m;
}

}  // namespace vesk::models
