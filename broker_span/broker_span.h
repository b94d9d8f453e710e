// Broker link: a hub's board and the MQTT broker configured on that board.
//
// What it owns
//   Proxy leg: every message the board wants to publish (its MQTT client proxy uplink, bus
//   topic "meshtastic.mqttclientproxymessage") is published on the broker unchanged; what the
//   broker sends under the board's root is judged by the board-forward filter and written to
//   the board through a bounded queue (`sendMqttClientProxyMessage`).
//   Own-channel leg: every fragment the radio carrier sends (bus topic
//   "meshtastic_vesk.frame.outgoing") is wrapped as a Meshtastic Data / MeshPacket /
//   ServiceEnvelope, encrypted with the own channel's key (AES-256-CTR) and published with
//   QoS 1 on "<root>/2/e/Meshtastic-VESK/!<own node>"; envelopes of the own channel that
//   arrive from the broker are decrypted and injected into the radio receive path marked as
//   having come over MQTT, with the packet's sender and radio-level destination ("to"). The
//   broker's acknowledgement of a publish calls the `on_ack` that travelled with the fragment.
//   Two kinds of own-channel envelope are never injected: those sent by the own node (its own
//   publications, echoed by the broker) and those the own board uplinked (their gateway id is
//   the own board in any spelling, `gateway_is`): the board handed this program each packet it
//   heard over its own link already, and the copy from the broker would be handled a second
//   time. Copies that other gateways uplink are taken once by their receivers
//   (air_carrier/heard_once.h).
//
// Threads
//   - the caller (UI thread, set-up wizard, shutdown path): constructor, `start`, `stop`,
//     `is_connected`, `set_vesk_priority`;
//   - the MQTT client's network thread: connection callbacks, broker messages (intake,
//     filter, decryption), publish acknowledgements, the state-change callback;
//   - the device library's receive thread: the proxy uplink;
//   - the radio carrier's sending thread, inside its send lock: the outgoing-frame handler, which
//     only enqueues;
//   - three workers, each ending at the end marker that `stop` puts into its queue:
//     "mqtt-vesk-dispatch" (injects received frames), "mqtt-vesk-outgoing" (publishes own-
//     channel fragments, paced), "mqtt-vesk-board-fwd" (writes broker messages to the board).
//   Everything they touch lives in a shared state that they hold. `stop` waits for the dispatch
//   worker, so that no frame of the link reaches a receiver once it returns. The destructor asks
//   the outgoing worker to stop (ending a pace pause at once) and waits for it; the board-forward
//   worker is not waited for, since its board write may block for as long as the board does
//   not read: it ends by itself after that write.
//
// Locks (all leaves: nothing else is taken under them, no callback runs under them)
//   `pending_acks_lock` guards the pending acknowledgement callbacks and the acknowledgements
//   that overtook their publish call; the client's own mutex guards the client handle; the
//   senders map has a mutex of its own; each queue has its own.
//
// Bounds on what comes from the broker
//   A broker message longer than MAX_BROKER_MESSAGE_BYTES is dropped at intake. The board queue
//   holds BOARD_FORWARD_QUEUE_MAX items, the dispatch queue DISPATCH_QUEUE_MAX items and
//   DISPATCH_QUEUE_MAX_BYTES bytes, each for at most DISPATCH_MAX_AGE_SECONDS, and the map of own-channel senders MAX_SEEN_VESK_SENDERS
//   entries.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker_span/mqtt_client.h"
#include "core/settings_table.h"
#include "platform/clock/clock.h"
#include "platform/meshlink/mesh_interface.h"

namespace vesk::broker_span {

using InterfacePtr = std::shared_ptr<meshlink::MeshInterface>;
using OnAck = std::function<void()>;
using StateChangeFn = std::function<void()>;

// ---- module constants ----------------------------------------------------------------------

inline constexpr const char* DEFAULT_MQTT_ROOT = "msh";
// The link's settings are entries of the settings table (core/settings_table.h):
// broker_span_enabled and mqtt_keepalive_seconds are read at `start`; the channel filter, the
// direct channel bridge and the publish pace are read per message and per fragment from the
// settings the link holds, which every save's change notice replaces (never from the file).
inline constexpr int MQTT_KEEPALIVE_DEFAULT_SECONDS =
    static_cast<int>(config::settings::MQTT_KEEPALIVE_SECONDS.fallback);
inline constexpr std::size_t BOARD_FORWARD_QUEUE_MAX = 64;
inline constexpr double VESK_PKI_SENDER_TTL = 1800.0;

// Modem preset number -> default name of an unnamed channel (preset 2 has none).
extern const std::map<int, std::string> _MODEM_PRESET_DEFAULT_TOPIC_NAME;

inline constexpr const char* PKI_CHANNEL_NAME = "PKI";
inline constexpr std::uint32_t BROADCAST_NUM = 0xFFFFFFFFu;
inline constexpr int BOARD_FORWARD_DROP_LOG_PERIOD = 20;
inline constexpr int OWN_CHANNEL_HOP_LIMIT = 3;

// Bounds on broker input. A Meshtastic envelope is a few hundred bytes; these leave room for
// everything a board or the own channel can carry.
inline constexpr std::size_t MAX_BROKER_MESSAGE_BYTES = 64 * 1024;
inline constexpr std::size_t DISPATCH_QUEUE_MAX = 4096;
// Bytes the dispatch queue may hold: 4096 radio-sized fragments fit many times over, while
// frames of the broker's largest size stop at some 128.
inline constexpr std::size_t DISPATCH_QUEUE_MAX_BYTES = std::size_t{8} << 20;
inline constexpr std::size_t MAX_SEEN_VESK_SENDERS = 4096;
// Seconds a received frame may wait in the dispatch queue: one that waited longer is dropped,
// counted and summarised in the log, so that a backlog built by a flood ends soon after the
// flood does (a requester has long sent its request again, or given up).
inline constexpr double DISPATCH_MAX_AGE_SECONDS = 5.0;

// ---- own-channel cipher (module functions) ---------------------------------------------------

// 0 combined by exclusive-or with every byte.
int _xor_hash(const Bytes& data);
// XOR hash of the name's UTF-8 bytes, combined with the XOR hash of all the key's bytes.
int _channel_hash(std::string_view name, const Bytes& psk);
// Counter block: packet id as 64-bit little endian, sender as 32-bit little endian, 4 zeros.
Bytes _channel_nonce(std::uint64_t packet_id, std::uint32_t from_node);
// AES in counter mode keyed with `psk` (16 or 32 bytes: AES-128 or AES-256); output as long
// as the input. std::invalid_argument for a key of another length.
Bytes _encrypt_channel_data(const Bytes& data_bytes, std::uint64_t packet_id, std::uint32_t from_node,
                            const Bytes& psk);
Bytes _decrypt_channel_data(const Bytes& encrypted, std::uint64_t packet_id, std::uint32_t from_node, const Bytes& psk);

// ---- topic grammar ---------------------------------------------------------------------------

// The channel segment of "<root>/2/<e|json>/<channel>/!<node>", or nothing.
std::optional<std::string> topic_channel(std::string_view root, std::string_view topic);
// True when the topic certainly carries no per-channel mesh packet for this root.
bool is_confirmed_non_mesh_topic(std::string_view root, std::string_view topic);

// Whether an envelope's gateway id names `node`: Meshtastic's "!" and up to eight hexadecimal
// digits of either case, or any node-id text (frame_forge/node_id.h).
bool gateway_is(std::string_view gateway_id, std::uint32_t node);

// ---- the link --------------------------------------------------------------------------------

// Whether a line of the broker link's logger passes: the client's per-PUBLISH protocol lines
// do not, every other line does.
bool publish_log_spam_filter(std::string_view message);

struct BrokerSpanOptions {
    // Makes the MQTT client; empty: libmosquitto with its default delays. A factory that
    // returns nothing means that no client facility is available.
    std::function<std::unique_ptr<MqttClient>()> client_factory;
    // The monotonic time of the sender table.
    std::shared_ptr<clock::Clock> clock = clock::system_clock();
    // The pause after each own-channel publish; empty: the thread sleeps.
    std::function<void(double seconds)> sleep;
};

class BrokerSpan {
public:
    explicit BrokerSpan(InterfacePtr interface, StateChangeFn on_state_change = nullptr,
                        BrokerSpanOptions options = {});
    ~BrokerSpan();  // stops the link when it still runs
    BrokerSpan(const BrokerSpan&) = delete;
    BrokerSpan& operator=(const BrokerSpan&) = delete;

    // False when nothing was set up; true when the client is connecting in the background,
    // the bus listeners are on and the three workers run.
    bool start();
    // Ends the link; any thread, any number of times, also at once from several (a second call
    // waits for the first). Waits for the client's network thread and for the dispatch worker,
    // which first delivers the frames queued before its end marker: once `stop` returns, every
    // received frame was delivered or dropped and no delivery of this link runs any more, so a
    // receiver may go. Calls no callback. Called from a delivery (on the dispatch worker
    // itself), it cannot wait for that worker: it ends the link all the same and returns, and
    // the worker delivers what was queued before its marker once the delivery under way
    // returns; a later `stop` from another thread, or the destructor, waits for it. The outgoing
    // queue is still handled, without a client, until the destructor.
    void stop();
    // Whether the client holds a live broker connection; false without a client.
    bool is_connected() const;
    // Opens (true) or closes (false) the priority window of a mail poll.
    void set_vesk_priority(bool active);

    // The shared state of the link and its threads (broker_span/span_state.h).
    struct State;

private:
    friend struct BrokerSpanTestPeer;

    std::shared_ptr<State> state_;
    // Held by `stop` from its first step to its last, so that concurrent calls end the link
    // once and each returns only when the dispatch worker has ended.
    std::mutex stop_mutex_;
    std::jthread dispatch_thread_;
    std::jthread outgoing_thread_;
};

}  // namespace vesk::broker_span
