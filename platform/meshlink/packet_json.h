// Board messages as JSON-like maps, the shape in which the client hands packets and node
// records to the rest of the program (bus topics, response callbacks, node table).
//
// Conversion of a protobuf message (`to_json`):
//   - keys are the schema's JSON names (camelCase: "hopLimit", "viaMqtt", "lastHeard");
//   - every plain scalar field is present, with its default value when unset ("from": 0,
//     "viaMqtt": false); fields with presence (sub-messages, oneof members, `optional`
//     scalars) appear only when set;
//   - enum values are their names ("PRIVATE_APP", "ROUTER", "NONE"), or the number when the
//     schema has no name for it;
//   - integers and floats are JSON numbers, booleans JSON booleans;
//   - byte fields are base64 text (the protobuf JSON convention), EXCEPT the fields that
//     carry application bytes, which are nlohmann binary values (`ordered_json::binary`,
//     read back with `json_bytes`): "decoded" -> "payload" of a packet and "data" of an MQTT
//     client proxy message.
// A received packet (`packet_to_json`) additionally gets "fromId" and "toId" ("!" and the
// node number in 8 lower-case hexadecimal digits, "^all" for the broadcast address) and, for
// the ports whose payload the client understands, the decoded payload beside the raw bytes:
// "decoded" -> "routing" (ROUTING_APP: {"errorReason": name, ...}), "admin" (ADMIN_APP),
// "user" (NODEINFO_APP), "position" (POSITION_APP), "telemetry" (TELEMETRY_APP) and
// "text" (TEXT_MESSAGE_APP, when the payload is valid UTF-8).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

namespace meshtastic {
class MeshPacket;
class NodeInfo;
class MqttClientProxyMessage;
}  // namespace meshtastic

namespace vesk::meshlink {

using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::ordered_json;

inline constexpr std::uint32_t kBroadcastNum = 0xFFFFFFFFu;

Json to_json(const google::protobuf::Message& message);
Json packet_to_json(const meshtastic::MeshPacket& packet);
Json node_info_to_json(const meshtastic::NodeInfo& node);
Json proxy_message_to_json(const meshtastic::MqttClientProxyMessage& message);

// Application bytes stored as a binary value; nothing for any other kind of value.
std::optional<Bytes> json_bytes(const Json& value);
Json bytes_json(const Bytes& bytes);

// "!" followed by 8 lower-case hexadecimal digits; "^all" for the broadcast address.
std::string node_num_to_id(std::uint32_t num);
// Accepts "!xxxxxxxx" (1 to 8 hexadecimal digits); nothing for anything else.
std::optional<std::uint32_t> node_id_to_num(const std::string& id);

std::string base64_encode(const Bytes& bytes);

}  // namespace vesk::meshlink
