// The process's bus topics and the keyword arguments each one carries.
//
// Board traffic (published by the Meshtastic board client on its receive thread with
// Bus::publish, so a failing listener never stops the client):
//   kReceive and every sub-topic below it:
//       packet    nlohmann::ordered_json   the received MeshPacket as a map (see
//                                          platform/meshlink/packet_json.h for keys and the
//                                          representation of bytes)
//       interface std::shared_ptr<vesk::meshlink::MeshInterface>  the board link it came from
//     Decoded packets go to "meshtastic.receive.data.<PortNum name>", for example
//     kReceivePrivateApp for port 256; packets the client could not decode go to kReceive itself.
//     A listener of kReceive therefore sees every packet.
//   kNodeUpdated:
//       node      nlohmann::ordered_json   the NodeInfo map (camel-case keys: "num", "user",
//                                          "lastHeard", "hopsAway", "viaMqtt", "deviceMetrics")
//       interface std::shared_ptr<vesk::meshlink::MeshInterface>
//   kMqttClientProxyMessage:
//       proxymessage nlohmann::ordered_json  {"topic": text, "data": bytes, "text": text,
//                                            "retained": bool}
//       interface std::shared_ptr<vesk::meshlink::MeshInterface>
//   kConnectionEstablished / kConnectionLost:
//       interface std::shared_ptr<vesk::meshlink::MeshInterface>
//       connection std::uint64_t (established only) the link's start-up exchange: 1 for the
//                                first, +1 for every reconnect
//   kClientNotification (a notice of the board to its client, such as a refusal at the duty
//   cycle: "Duty cycle limit exceeded. You can send again in 3 mins"):
//       notification nlohmann::ordered_json  {"replyId": number (the packet it concerns, 0 when
//                                            none), "level": text, "message": text}
//       interface    std::shared_ptr<vesk::meshlink::MeshInterface>
//
// Radio carrier traffic:
//   kFrameOutgoing:
//       frag      vesk::bus::Bytes                  the fragment as it goes to the board
//       dest      std::optional<std::uint32_t>      destination node; empty for a broadcast
//       on_ack    std::function<void()>             present only when the sender wants a
//                                                   confirmation of this very fragment
//
// Settings:
//   kSettingsChanged (published by core/config after every successful save, on the saving
//   thread, outside the settings lock):
//       settings   nlohmann::ordered_json   the map as saved
//       generation std::uint64_t            the save's sequence number in this process, from 1
#pragma once

namespace vesk::bus::topics {

inline constexpr const char* kReceive = "meshtastic.receive";
inline constexpr const char* kReceiveData = "meshtastic.receive.data";
inline constexpr const char* kReceivePrivateApp = "meshtastic.receive.data.PRIVATE_APP";
inline constexpr const char* kNodeUpdated = "meshtastic.node.updated";
inline constexpr const char* kMqttClientProxyMessage = "meshtastic.mqttclientproxymessage";
inline constexpr const char* kConnectionEstablished = "meshtastic.connection.established";
inline constexpr const char* kConnectionLost = "meshtastic.connection.lost";
inline constexpr const char* kClientNotification = "meshtastic.clientNotification";
inline constexpr const char* kFrameOutgoing = "meshtastic_vesk.frame.outgoing";
inline constexpr const char* kSettingsChanged = "meshtastic_vesk.settings.changed";

}  // namespace vesk::bus::topics
