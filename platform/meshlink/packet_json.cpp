/*
 * Turns protobuf messages into ordered JSON by walking their descriptors through reflection, so
 * the generic part needs no code per message type. to_json visits the declared fields and hands
 * them to scalar or repeated, which call to_json again for nested messages. packet_to_json builds
 * on that result, adding address strings and, for some ports, a second parse of the application
 * payload. The byte, node id and base64 helpers at the end serve these conversions and keep no
 * state.
 */
#include "platform/meshlink/packet_json.h"

#include <cstdio>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include "meshtastic/admin.pb.h"
#include "meshtastic/mesh.pb.h"
#include "meshtastic/portnums.pb.h"
#include "meshtastic/telemetry.pb.h"
#include "platform/text/ascii.h"
#include "platform/text/utf8.h"

namespace vesk::meshlink {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// An open enum can hold a number its schema does not name, so a reader of the JSON must accept
// either a string or a number here.
Json enum_json(const google::protobuf::EnumDescriptor* type, int number) {
    const auto* value = type->FindValueByNumber(number);
    if (value != nullptr) return value->name();
    return number;
}

// Reads one singular field. The getter must match the field's C++ type, because protobuf treats a
// mismatch as a fatal usage error; hence the switch on cpp_type. Presence is not checked here: an
// unset field would read as its default.
Json scalar(const Message& m, const Reflection* r, const FieldDescriptor* f) {
    switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
            return r->GetInt32(m, f);
        case FieldDescriptor::CPPTYPE_INT64:
            return r->GetInt64(m, f);
        case FieldDescriptor::CPPTYPE_UINT32:
            return r->GetUInt32(m, f);
        case FieldDescriptor::CPPTYPE_UINT64:
            return r->GetUInt64(m, f);
        case FieldDescriptor::CPPTYPE_DOUBLE:
            return r->GetDouble(m, f);
        case FieldDescriptor::CPPTYPE_FLOAT:
            return r->GetFloat(m, f);
        case FieldDescriptor::CPPTYPE_BOOL:
            return r->GetBool(m, f);
        case FieldDescriptor::CPPTYPE_ENUM:
            // GetEnumValue gives the raw integer, so a value unknown to the schema still reaches
            // the numeric fallback in enum_json.
            return enum_json(f->enum_type(), r->GetEnumValue(m, f));
        case FieldDescriptor::CPPTYPE_STRING: {
            std::string s = r->GetString(m, f);
            // Text and byte fields share CPPTYPE_STRING; only type() tells them apart. Raw bytes
            // need not be UTF-8, which a JSON string must be to serialize.
            if (f->type() == FieldDescriptor::TYPE_BYTES) return base64_encode(Bytes(s.begin(), s.end()));
            return s;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE:
            return to_json(r->GetMessage(m, f));
    }
    return nullptr;
}

// Counterpart of scalar for element i of a repeated field; i must lie below FieldSize.
Json repeated(const Message& m, const Reflection* r, const FieldDescriptor* f, int i) {
    switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
            return r->GetRepeatedInt32(m, f, i);
        case FieldDescriptor::CPPTYPE_INT64:
            return r->GetRepeatedInt64(m, f, i);
        case FieldDescriptor::CPPTYPE_UINT32:
            return r->GetRepeatedUInt32(m, f, i);
        case FieldDescriptor::CPPTYPE_UINT64:
            return r->GetRepeatedUInt64(m, f, i);
        case FieldDescriptor::CPPTYPE_DOUBLE:
            return r->GetRepeatedDouble(m, f, i);
        case FieldDescriptor::CPPTYPE_FLOAT:
            return r->GetRepeatedFloat(m, f, i);
        case FieldDescriptor::CPPTYPE_BOOL:
            return r->GetRepeatedBool(m, f, i);
        case FieldDescriptor::CPPTYPE_ENUM:
            return enum_json(f->enum_type(), r->GetRepeatedEnumValue(m, f, i));
        case FieldDescriptor::CPPTYPE_STRING: {
            std::string s = r->GetRepeatedString(m, f, i);
            if (f->type() == FieldDescriptor::TYPE_BYTES) return base64_encode(Bytes(s.begin(), s.end()));
            return s;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE:
            return to_json(r->GetRepeatedMessage(m, f, i));
    }
    return nullptr;
}

// Parses the payload as Proto and stores it under key. On a failed parse the key stays absent, and
// the payload bytes already in decoded remain the only record. An empty payload parses as a
// message with defaults, so it does add the key.
template <class Proto>
void add_parsed(Json& decoded, const char* key, const std::string& payload) {
    Proto p;
    if (p.ParseFromString(payload)) decoded[key] = to_json(p);
}

}  // namespace

// Covers the fields the descriptor declares, in its order, which ordered_json preserves; unknown
// wire fields are left out. An empty repeated field becomes an empty array rather than a missing
// key.
Json to_json(const Message& message) {
    Json out = Json::object();
    const auto* d = message.GetDescriptor();
    const auto* r = message.GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* f = d->field(i);
        const std::string& key = f->json_name();
        if (f->is_repeated()) {
            Json arr = Json::array();
            int n = r->FieldSize(message, f);
            for (int k = 0; k < n; ++k) arr.push_back(repeated(message, r, f, k));
            out[key] = std::move(arr);
            continue;
        }
        // Besides hiding unset values, this ends the recursion for message types that contain
        // themselves: an unset sub-message would otherwise expand its default instance without
        // end.
        if (f->has_presence() && !r->HasField(message, f)) continue;
        out[key] = scalar(message, r, f);
    }
    return out;
}

Json packet_to_json(const meshtastic::MeshPacket& packet) {
    Json out = to_json(packet);
    out["fromId"] = node_num_to_id(packet.from());
    out["toId"] = node_num_to_id(packet.to());
    if (!packet.has_decoded()) return out;
    const auto& data = packet.decoded();
    // Taken after fromId and toId are inserted, because ordered_json keeps its members in a vector
    // and a new key in out could move them and leave this reference dangling.
    Json& decoded = out["decoded"];
    // Replaces the base64 text that to_json stored under the same key with a binary value.
    decoded["payload"] = bytes_json(Bytes(data.payload().begin(), data.payload().end()));
    switch (data.portnum()) {
        case meshtastic::ROUTING_APP:
            add_parsed<meshtastic::Routing>(decoded, "routing", data.payload());
            break;
        case meshtastic::ADMIN_APP:
            add_parsed<meshtastic::AdminMessage>(decoded, "admin", data.payload());
            break;
        case meshtastic::NODEINFO_APP:
            add_parsed<meshtastic::User>(decoded, "user", data.payload());
            break;
        case meshtastic::POSITION_APP:
            add_parsed<meshtastic::Position>(decoded, "position", data.payload());
            break;
        case meshtastic::TELEMETRY_APP:
            add_parsed<meshtastic::Telemetry>(decoded, "telemetry", data.payload());
            break;
        case meshtastic::TEXT_MESSAGE_APP:
            if (text::is_valid_utf8(data.payload())) decoded["text"] = data.payload();
            break;
        default:
            break;
    }
    return out;
}

Json node_info_to_json(const meshtastic::NodeInfo& node) { return to_json(node); }

// Writes the same four keys for every message, using empty data or text when unset, so consumers
// need no presence checks.
Json proxy_message_to_json(const meshtastic::MqttClientProxyMessage& message) {
    Json out = Json::object();
    out["topic"] = message.topic();
    out["data"] = bytes_json(message.has_data() ? Bytes(message.data().begin(), message.data().end()) : Bytes{});
    out["text"] = message.has_text() ? message.text() : std::string();
    out["retained"] = message.retained();
    return out;
}

std::optional<Bytes> json_bytes(const Json& value) {
    if (!value.is_binary()) return std::nullopt;
    const auto& b = value.get_binary();
    return Bytes(b.begin(), b.end());
}

Json bytes_json(const Bytes& bytes) { return Json::binary(Bytes(bytes)); }

std::string node_num_to_id(std::uint32_t num) {
    if (num == kBroadcastNum) return "^all";
    // Needs 10 bytes: the mark, 8 digits and the terminator. For example, 0xa1 gives "!000000a1".
    char buf[16];
    std::snprintf(buf, sizeof buf, "!%08x", num);
    return buf;
}

std::optional<std::uint32_t> node_id_to_num(const std::string& id) {
    // At most 8 digits follow the mark, so the shifts below cannot push a digit out of 32 bits.
    // "^all" is refused, although "!ffffffff" yields the broadcast number.
    if (id.size() < 2 || id.size() > 9 || id[0] != '!') return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = 1; i < id.size(); ++i) {
        char c = id[i];
        const int digit = text::hex_digit_value(c);
        if (digit < 0) return std::nullopt;
        // For "!a1", v goes from 0 to 0xa to 0xa1.
        v = (v << 4) | static_cast<std::uint32_t>(digit);
    }
    return v;
}

std::string base64_encode(const Bytes& bytes) {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes. The bytes 4D 61 6E form 0x4D616E and come out as "TWFu".
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += tbl[v & 63];
    }
    // One byte left: 4D gives "TQ==". With two left, 4D 61 gives "TWE=". With none, including
    // empty input, neither branch runs.
    if (i + 1 == bytes.size()) {
        std::uint32_t v = bytes[i] << 16;
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace vesk::meshlink
