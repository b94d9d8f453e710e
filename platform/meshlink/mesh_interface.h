// What the program uses of a board: the interface object the device link, the radio carrier
// and the broker link hold.
//
// `MeshInterface` is abstract so that tests can put an in-process stand-in where a board
// would be; `BoardClient` (board_client.h) is the library's own implementation over a serial
// port, TCP or Bluetooth LE, and `is_board_client` tells the two apart.
//
// LocalNode keeps the board's own settings as the client last read them: node number,
// channel slots, configuration and module configuration, and the admin session key. Its
// getters return copies under its own mutex, so any thread may read while the client's
// reader thread updates. Admin operations (writeChannel, requestChannels, requestSessionKey)
// go to the board through the sender its owner installed and return once the message is
// queued; answers arrive later on the reader thread and update this object.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "meshtastic/admin.pb.h"
#include "meshtastic/channel.pb.h"
#include "meshtastic/localonly.pb.h"
#include "meshtastic/mesh.pb.h"
#include "platform/meshlink/packet_json.h"

namespace vesk::meshlink {

inline constexpr int kMaxChannels = 8;
inline constexpr std::size_t kMaxDataPayload = 233;  // bytes of application data per packet
inline constexpr int kPrivateAppPort = 256;

// A received packet as a map (packet_json.h): the argument of response callbacks.
using ResponseHandler = std::function<void(const Json& packet)>;

// Where a packet goes: a node number, "^all" (broadcast), "^local" (the own board) or a
// node id text "!xxxxxxxx".
struct Destination {
    std::variant<std::uint32_t, std::string> value;
    Destination() : value(std::string("^all")) {}
    Destination(std::uint32_t num) : value(num) {}
    Destination(const char* text) : value(std::string(text)) {}
    Destination(std::string text) : value(std::move(text)) {}
};

// The keyword arguments of sendData, by their client-library names.
struct SendDataOptions {
    Destination destinationId{};
    int portNum = kPrivateAppPort;
    bool wantAck = false;
    bool wantResponse = false;
    std::optional<int> channelIndex;  // absent: the primary channel (0)
    std::optional<int> hopLimit;      // absent: the board's configured hop limit
    // Called on the client's own callback thread with the first answer whose request id is
    // this packet's id. A routing acknowledgement (errorReason "NONE") counts as an answer
    // only when onResponseAckPermitted is true; a routing error always does.
    ResponseHandler onResponse;
    bool onResponseAckPermitted = false;
};

class LocalNode {
public:
    using AdminSender = std::function<void(const meshtastic::AdminMessage& message, ResponseHandler on_response)>;

    LocalNode() = default;
    explicit LocalNode(AdminSender sender) : sender_(std::move(sender)) {}

    std::uint32_t nodeNum() const;
    // The channel slots in index order; nothing while a channel request is under way.
    std::optional<std::vector<meshtastic::Channel>> channels() const;
    std::optional<meshtastic::Channel> getChannelByChannelIndex(int index) const;
    // The first slot whose role is DISABLED; nothing when every slot is in use.
    std::optional<meshtastic::Channel> getDisabledChannel() const;
    meshtastic::LocalConfig localConfig() const;
    meshtastic::LocalModuleConfig moduleConfig() const;
    std::optional<Bytes> adminSessionPassKey() const;

    // Replaces one slot of the local copy (nothing is sent); std::out_of_range for an index
    // outside 0..7.
    void setChannel(const meshtastic::Channel& channel);
    // Sends the local copy of one slot to the board (admin set_channel, with the session key
    // when one is known). std::out_of_range when the slot is unknown; LinkError when the link
    // is down.
    void writeChannel(int index);
    // Asks the board for every slot again: channels() is absent until all 8 answers came.
    void requestChannels();
    // Asks the board for an admin session key; adminSessionPassKey() is set when it arrives.
    void requestSessionKey();

    // Updates from the board (the client's reader thread), also usable by stand-ins.
    void setNodeNum(std::uint32_t num);
    void setChannels(std::optional<std::vector<meshtastic::Channel>> channels);
    void applyConfig(const meshtastic::Config& config);
    void applyModuleConfig(const meshtastic::ModuleConfig& config);
    void setLocalConfig(const meshtastic::LocalConfig& config);
    void setModuleConfig(const meshtastic::LocalModuleConfig& config);
    void noteAdminMessage(const meshtastic::AdminMessage& message);

private:
    void send_admin(meshtastic::AdminMessage message, ResponseHandler on_response);
    void request_channel(int index, std::uint64_t round);

    mutable std::mutex mutex_;
    AdminSender sender_;
    std::uint32_t node_num_ = 0;
    std::optional<std::vector<meshtastic::Channel>> channels_;
    std::vector<meshtastic::Channel> partial_;  // answers of the channel request under way
    std::uint64_t request_round_ = 0;
    meshtastic::LocalConfig config_;
    meshtastic::LocalModuleConfig module_config_;
    std::optional<Bytes> session_key_;
};

// The link's state as the user is shown it. A link that drops is "lost" until the client's
// first attempt to open it again, then "reconnecting" until the board has sent its
// configuration again ("up"). `dropped` is why it dropped, `reason` the last failed attempt's
// error (why it dropped until an attempt failed); each at most kMaxLinkReasonBytes. `attempts`
// counts the attempts since it dropped.
struct LinkHealth {
    enum class State { up, lost, reconnecting };
    State state = State::up;
    std::string dropped;
    std::string reason;
    int attempts = 0;
    bool operator==(const LinkHealth&) const = default;
};
inline constexpr std::size_t kMaxLinkReasonBytes = 200;

// The own node's share of the air it transmitted in over the board's rolling hour, as the
// board last reported it (DeviceMetrics air_util_tx in its own Telemetry packet, about once a
// minute, or in its own node_info at connect): percent, 0..100. It counts every transmission
// of the board, also those its client never sees (acknowledgements, relays, retransmissions).
struct AirUtilReport {
    double air_util_tx = 0;
    std::chrono::steady_clock::time_point received{};  // when the client got the report
};

class MeshInterface {
public:
    virtual ~MeshInterface() = default;

    // Nothing for a link that cannot drop (stand-ins); the board client's state otherwise.
    virtual std::optional<LinkHealth> link_health() const { return std::nullopt; }
    // The own node's latest air report; nothing before the first (stand-ins, boards that do
    // not report).
    virtual std::optional<AirUtilReport> air_util_report() const { return std::nullopt; }

    // Sends one packet and returns it (its "id" identifies the answers). May block while the
    // board's transmit queue is full; throws LinkError when the link is lost and does not come
    // back in time, std::invalid_argument for a payload above kMaxDataPayload or a bad
    // destination or channel index.
    virtual meshtastic::MeshPacket sendData(const Bytes& data, const SendDataOptions& options) = 0;
    // Hands one broker message to the board's MQTT client proxy; LinkError when the link fails.
    virtual void sendMqttClientProxyMessage(const std::string& topic, const Bytes& payload) = 0;

    virtual LocalNode& localNode() = 0;
    // Node table (NodeInfo maps, packet_json.h) by number and by "!xxxxxxxx" id: copies.
    virtual std::map<std::uint32_t, Json> nodesByNum() const = 0;
    virtual std::map<std::string, Json> nodes() const = 0;
    // The own node's entry; nothing before the board named itself.
    virtual std::optional<Json> getMyNodeInfo() const = 0;

    virtual void close() = 0;
};

// True exactly for the library's own board links (BoardClient), false for stand-ins and null.
bool is_board_client(const MeshInterface* iface);

}  // namespace vesk::meshlink
