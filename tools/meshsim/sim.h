// Simulated Meshtastic boards on one simulated air, for tests, demos and benchmarks.
//
// Each Board serves the stream API (0x94 0xC3 framing, ToRadio/FromRadio) to one client at a
// time: on its own loopback TCP port, on a file descriptor (for example the master side of a
// pseudo-terminal, for serial tests), or message by message (for the BLE client's tests). A
// board behaves toward its client as a real one does: the want_config_id exchange (my_info,
// metadata, node_info of itself and of every node it heard, config, module_config, the eight
// channel slots, config_complete_id), queue status after every packet, routing answers
// (acknowledgements from the destination, MAX_RETRANSMIT after its retries, NO_CHANNEL,
// TOO_LARGE, scripted refusals), admin on the local node (session key, channel get and set),
// and the MQTT client proxy in both directions when its MQTT module is enabled with
// proxy_to_client.
//
// The air: a board transmits one packet at a time from a bounded queue; each transmission
// lasts the LoRa air time of its bytes (when the air-time model is on, times
// AirOptions::airtime_scale) and reaches every board that hears the sender (per directed
// link: heard or not, loss probability, extra latency, SNR/RSSI), which decodes it when it
// has a channel of the same name and key, delivers it to its client when it is addressed to
// it or broadcast, acknowledges it when asked, and rebroadcasts it by the relay rules below
// (duplicates are dropped by sender and packet id). Collisions are not modelled.
//
// Relay rules (the firmware's, 2.6 and later; AirOptions::relay_all switches them off):
// - Managed flooding. A board that hears a packet not addressed to it for the first time, with
//   hops left, and is not CLIENT_MUTE, schedules its rebroadcast after a contention delay drawn
//   from a window weighted by the link's SNR: CWsize = map(SNR, -20..10 dB, 3..8) (clamped),
//   ROUTER and REPEATER wait 0..2*CWsize-1 slots, every other role 2*8 + 0..2^CWsize-1 slots
//   (always after the routers). A slot is the firmware's: 2.5 LoRa symbols (the CAD) plus
//   7.6 ms of propagation, turnaround and MAC, 28 ms on LongFast; times airtime_scale with the
//   air-time model on, 10 us with it off (the order of events is what matters then). The draws
//   come from a generator per board seeded from AirOptions::seed and the node number, so a run
//   is reproducible. When the delay ends while a board it hears is on the air (carrier sense;
//   without air time, one that transmits at that very instant), it waits for that
//   transmission's end and a fresh delay from the same window. Until its copy is on the air
//   (waiting or queued), a board other than ROUTER/REPEATER cancels it when it hears the same
//   packet (origin and id) again from another board, unless the packet named it as next hop;
//   every role cancels it when it hears the destination's acknowledgement or reply to it (a
//   decoded packet whose request_id names it, addressed to its origin).
//   A copy heard again straight from its origin (a retransmission, hop_start == hop_limit) or
//   a flooded copy after one that named a next hop (the sender's fall-back) is relayed again
//   by a board whose own copy is no longer waiting, by the same rules.
// - Next-hop routing of direct messages. Every board keeps, per destination, the last byte of
//   the node through which that destination's acknowledgement or reply reached it, when that
//   node also relayed the request, or the destination itself when the answer came straight
//   from it and this board alone sent the request (its origin, or its only relay heard). A
//   board's own direct messages (its client's and its acknowledgements) carry that byte as
//   next_hop, and a relay of a message that named this board carries this board's own entry
//   for the destination (none when that is the node it came from); a board relays a direct
//   message not for it only when next_hop is 0 (flooded) or its own last byte. The last
//   retransmission of a message sent through a learned next hop goes out flooded (next_hop 0)
//   and the entry is forgotten, as the firmware does. relay_node is the transmitter's last
//   byte, as before.
// Simplified: no collisions, so contention only orders the copies; the board's own packets
// (client packets, acknowledgements, node info) go out without a contention delay; intermediate
// boards do not retransmit what they relayed; a destination does not acknowledge a
// retransmission of a packet it already has; ROUTER_LATE and the rebroadcast modes other than
// ALL are not modelled (ROUTER_LATE counts as a client).
//
// Duty cycle (AirOptions::duty_cycle): a board keeps the air time of its own transmissions
// (its client's packets, its retransmissions, its acknowledgements and its relays alike) over
// a rolling hour of simulated time, and while that share is above its limit it refuses every
// transmission of its send path, as the firmware's one send path does: a packet of its client
// or a retransmission of one gets a ClientNotification "Duty cycle limit exceeded. You can
// send again in N mins" and a routing error DUTY_CYCLE_LIMIT, and never reaches the air (nor
// do further retransmissions of it); a
// relay (managed or not, an MQTT downlink's too), an acknowledgement and a node-info
// broadcast are dropped silently (Stats::duty_cycle_drops). The check is made where the
// packet enters the send path (for a relay, when it is heard); packets already queued or
// waiting still go out, and admin packets to the board itself are not limited.
//
// Device telemetry (AirOptions::telemetry_interval): as the firmware's device telemetry module
// does, every board with a connected client sends it, once an interval of simulated time, a
// Telemetry packet (TELEMETRY_APP) from its own node whose DeviceMetrics hold air_util_tx, its
// share of the rolling duty-cycle window in percent (every own transmission, the same
// accounting as duty_cycle_used_percent, whether or not the duty cycle is enforced), and
// channel_utilization, the air it heard busy (its own transmissions and those of the boards
// it hears) over the last simulated minute, in percent. The report goes only to the client,
// never on the air; the own node_info of the want_config_id exchange carries the same metrics
// (not when the interval is zero: such a board reports nothing, as firmware without it).
//
// Threads and locks: one scheduler thread runs every air event; each board has an acceptor
// thread and, per client, a reader and a writer thread. Lock order: a board's mutex before
// the air's mutex; the air never calls a board while holding its own; a client session's
// queue lock is a leaf. All scripting calls are safe from any thread. An event scheduled by
// another event counts its delay from that event's time, not from the clock, so that chains
// of events (a transmission, its reception, a relay's contention delay) keep their order
// however late the scheduler thread runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "meshtastic/admin.pb.h"
#include "meshtastic/channel.pb.h"
#include "meshtastic/localonly.pb.h"
#include "meshtastic/mesh.pb.h"
#include "meshtastic/telemetry.pb.h"
#include "platform/net/unique_fd.h"
#include "tools/meshsim/lora.h"

namespace vesk::meshsim {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

struct BoardSpec {
    std::uint32_t node_num = 0;
    std::string long_name;   // default "Sim <hex>"
    std::string short_name;  // default the last 4 hexadecimal digits
    meshtastic::Config_DeviceConfig_Role role = meshtastic::Config_DeviceConfig_Role_CLIENT;
    meshtastic::Config_LoRaConfig_RegionCode region = meshtastic::Config_LoRaConfig_RegionCode_EU_868;
    meshtastic::Config_LoRaConfig_ModemPreset preset = meshtastic::Config_LoRaConfig_ModemPreset_LONG_FAST;
    unsigned hop_limit = 3;
    bool mqtt_enabled = false;
    bool mqtt_proxy_to_client = false;
    std::string mqtt_root = "msh/EU_868";
    std::string mqtt_address = "mqtt.example.invalid";
    bool require_session_key = true;  // admin writes need the session key the board handed out
    bool serve_tcp = true;
    std::uint16_t tcp_port = 0;  // 0: a free loopback port
    std::size_t tx_queue_len = 16;
    bool announce_on_start = true;  // broadcast its node info when added
    std::string firmware_version = "2.6.11.sim";
};

struct LinkSpec {
    bool hears = true;
    double loss = 0.0;  // probability that one transmission is lost
    std::chrono::milliseconds latency{0};
    float snr = 6.0f;
    int rssi = -70;
};

// One transmission on the air, as reported to AirOptions::on_transmission.
struct Transmission {
    std::uint32_t board = 0;  // the transmitting board
    std::uint32_t from = 0;   // the packet's origin (another node's when relayed)
    std::uint32_t to = 0;     // the packet's destination
    std::uint32_t packet_id = 0;
    int portnum = 0;
    std::size_t bytes_on_air = 0;
    double airtime_seconds = 0;    // unscaled LoRa air time
    bool relayed = false;          // the board relays another node's packet
    bool acknowledgement = false;  // a routing acknowledgement
    Clock::time_point ended{};
    std::string payload;  // the packet's data payload as the air carried it (decoded)
};

struct AirOptions {
    bool airtime = false;        // off: transmissions take no time
    double airtime_scale = 1.0;  // simulated seconds per real second of air time
    bool everyone_hears = true;  // default for links not set explicitly
    std::uint64_t seed = 1;
    // Every board relays every packet not addressed to it while hops are left, at once and
    // without suppression, and direct messages carry no next hop: the upper bound of a flood
    // (the simulator's behaviour before the relay rules).
    bool relay_all = false;
    // Wait for an acknowledgement before a retransmission; the air time of the packet and of
    // the answer is added, and with the relay rules the firmware's contention allowance too
    // (56 slots).
    std::chrono::milliseconds ack_timeout{300};
    int max_retransmissions = 3;
    // Holds every board to its region's duty cycle (region_duty_cycle_percent), or to
    // duty_cycle_percent when that is above 0. The window is an hour of simulated time: with
    // the air-time model on, 3600 s times airtime_scale of real time.
    bool duty_cycle = false;
    double duty_cycle_percent = 0;
    std::chrono::seconds duty_cycle_window{3600};
    // Simulated seconds between two device telemetry reports of a board to its client (scaled
    // like the duty-cycle window); zero: no reports.
    std::chrono::seconds telemetry_interval{60};
    // When set, called on the scheduler thread once per transmission that ends (tests,
    // benchmarks and meshsim's --airtime-log).
    std::function<void(const Transmission&)> on_transmission;
};

class Simulator;
class Session;

class Board {
public:
    Board(Simulator& sim, BoardSpec spec);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    std::uint32_t node_num() const { return spec_.node_num; }
    std::uint16_t port() const { return port_; }
    std::string node_id() const;

    // Scripting.
    void hang(bool hung);                                              // stop reading from and answering the client
    void drop_client();                                                // close the client's connection now
    void set_refusal(std::optional<meshtastic::Routing_Error> error);  // refuse every client packet
    void set_mqtt_uplink(bool on);                                     // the MQTT module's proxy uplink switch
    void set_require_session_key(bool on);
    void set_telemetry_reports(bool on);  // the device telemetry reports to the client (on)
    // The admin session passkey this board hands out (a secret a client must never log).
    const std::string& session_key() const { return session_key_; }
    void announce();                               // broadcast this board's node info now
    void write_raw_to_client(const Bytes& bytes);  // bytes into the stream as they are
    void send_to_client(const meshtastic::FromRadio& message);
    // Serves the stream API on `fd` (read and write; the board closes it when replaced).
    void attach_stream_fd(int fd);
    // A client fed message by message: `deliver` gets each serialized FromRadio; the returned
    // function takes each serialized ToRadio. Replaces the current client.
    std::function<void(const Bytes&)> attach_message_client(std::function<void(const Bytes&)> deliver);

    std::vector<meshtastic::Channel> channels() const;
    void set_channel(const meshtastic::Channel& channel);
    std::map<std::uint32_t, meshtastic::NodeInfo> node_db() const;
    bool has_client() const;

    struct Stats {
        std::uint64_t packets_from_client = 0;
        std::uint64_t packets_to_client = 0;
        std::uint64_t transmissions = 0;
        std::uint64_t mqtt_uplinks = 0;
        std::uint64_t mqtt_downlinks = 0;
        std::uint64_t heartbeats = 0;
        std::uint64_t undecodable_from_client = 0;
        // LoRa air time of every transmission so far, in seconds of real air (unscaled),
        // whether or not the air-time model delays transmissions.
        double airtime_seconds = 0;
        std::uint64_t duty_cycle_refusals = 0;  // client packets refused at the duty cycle
        std::uint64_t duty_cycle_drops = 0;     // relays and acknowledgements dropped at it
        std::uint64_t relays_cancelled = 0;     // rebroadcasts given up before the air
        std::uint64_t telemetry_reports = 0;    // device telemetry reports sent to the client
    };
    Stats stats() const;
    // The share of the rolling duty-cycle window this board transmitted in, in percent, and
    // the limit it is held to (100 when the duty cycle is off).
    double duty_cycle_used_percent() const;
    double duty_cycle_limit_percent() const;
    // The last byte of the next hop this board learnt for `destination` (0: none, flooding).
    std::uint8_t next_hop(std::uint32_t destination) const;

private:
    friend class Simulator;
    friend class Session;
    struct AirPacket {
        meshtastic::MeshPacket packet;  // decoded
        std::string channel_name;
        std::string channel_psk;
        std::uint32_t transmitter = 0;
    };
    struct PendingAck {
        meshtastic::MeshPacket packet;
        int retries_left = 0;
        std::uint64_t generation = 0;
    };
    using PacketKey = std::pair<std::uint32_t, std::uint32_t>;  // (from, id)
    // What a board knows of one packet for the relay rules (not kept with relay_all).
    struct Flood {
        enum class Relay { none, waiting, queued, sent };
        std::uint8_t next_hop = 0;           // of the copies heard so far (0 after a fall-back)
        std::vector<std::uint8_t> relayers;  // last bytes of the other boards heard relaying it
        Relay relay = Relay::none;
        bool named = false;  // the copy it relays named this board as next hop
        std::uint64_t generation = 0;
        AirPacket copy;  // the rebroadcast, while waiting
    };

    void on_client_message(const std::shared_ptr<Session>& from, const Bytes& raw);
    void on_air(const AirPacket& p, const LinkSpec& link);
    void on_tx_done();
    void on_ack_timeout(std::uint32_t packet_id, std::uint64_t generation);
    void replace_client(std::shared_ptr<Session> session);
    void accept_loop(std::stop_token stop);

    // Locked helpers (mutex_ held).
    void send_config_locked(std::uint32_t nonce);
    void deliver_locked(const meshtastic::FromRadio& m);
    void deliver_packet_locked(const meshtastic::MeshPacket& p);
    void queue_status_locked(std::uint32_t packet_id, int res);
    void routing_to_client_locked(std::uint32_t request_id, std::uint32_t from, meshtastic::Routing_Error error,
                                  std::uint32_t channel);
    void client_packet_locked(meshtastic::MeshPacket p);
    void admin_locked(const meshtastic::MeshPacket& request);
    void transmit_locked(AirPacket p);
    void start_tx_locked();
    void mqtt_uplink_locked(const meshtastic::MeshPacket& p, int channel_index);
    void mqtt_downlink_locked(const meshtastic::MqttClientProxyMessage& m);
    void note_heard_locked(const meshtastic::MeshPacket& p, const LinkSpec* link);
    std::optional<int> channel_index_locked(const std::string& name, const std::string& psk) const;
    std::string channel_name_locked(const meshtastic::Channel& c) const;
    meshtastic::User user_locked() const;
    meshtastic::NodeInfo self_info_locked() const;
    std::uint32_t new_packet_id_locked();
    // Duty cycle: the air time of the own transmissions in the rolling window (real time
    // points, unscaled seconds), pruned as it is read.
    double duty_cycle_used_locked(Clock::time_point now);
    bool refuse_at_duty_cycle_locked(const meshtastic::MeshPacket& p, bool queue_status = true);
    bool past_duty_cycle_locked();
    // Relay rules (see the top of this file).
    Flood& flood_locked(const PacketKey& key);
    void first_copy_locked(const AirPacket& ap, const LinkSpec& link);
    void duplicate_locked(const AirPacket& ap, const LinkSpec& link);
    void maybe_relay_locked(const AirPacket& ap, const LinkSpec& link, Flood& f);
    void schedule_relay_locked(const PacketKey& key, Flood& f, float snr, Clock::duration after);
    void on_relay_due(PacketKey key, std::uint64_t generation, float snr);
    bool cancel_relay_locked(const PacketKey& key);
    void answer_heard_locked(const meshtastic::MeshPacket& p, std::uint32_t transmitter);
    std::uint8_t next_hop_locked(std::uint32_t to, std::uint8_t except = 0) const;
    Clock::duration contention_delay_locked(float snr);
    std::uint8_t own_byte() const { return static_cast<std::uint8_t>(spec_.node_num & 0xFF); }
    // Device telemetry: the report timer (scheduler thread; reschedules itself), the air time
    // of the own transmissions that ended after `since` (unscaled seconds), the air metrics of
    // a report, and the air time of the boards this one hears since `since` (takes each of
    // their mutexes in turn; called without the own one).
    void telemetry_tick();
    double air_sent_since_locked(Clock::time_point since) const;
    void air_metrics_locked(meshtastic::DeviceMetrics& m);
    double heard_air_seconds(Clock::time_point since);

    Simulator& sim_;
    const BoardSpec spec_;
    mutable std::mutex mutex_;
    std::shared_ptr<Session> client_;
    bool hung_ = false;
    bool mqtt_uplink_ = true;
    bool require_session_key_;
    bool telemetry_reports_ = true;
    float channel_utilization_ = 0;  // of the latest report
    std::optional<meshtastic::Routing_Error> refusal_;
    std::vector<meshtastic::Channel> channels_;
    meshtastic::LocalConfig config_;
    meshtastic::LocalModuleConfig module_config_;
    std::string session_key_;
    std::map<std::uint32_t, meshtastic::NodeInfo> nodes_;
    std::set<std::pair<std::uint32_t, std::uint32_t>> seen_;  // (from, id)
    std::deque<std::pair<std::uint32_t, std::uint32_t>> seen_order_;
    std::deque<AirPacket> tx_queue_;
    bool transmitting_ = false;
    std::map<std::uint32_t, PendingAck> pending_acks_;
    std::uint64_t ack_generation_ = 0;
    std::uint32_t packet_counter_;
    Stats stats_;
    std::deque<std::pair<Clock::time_point, double>> tx_log_;
    double tx_log_seconds_ = 0;          // the sum of tx_log_'s air time
    std::map<PacketKey, Flood> floods_;  // bounded like seen_
    std::deque<PacketKey> flood_order_;
    std::map<std::uint32_t, std::uint8_t> next_hops_;  // destination -> last byte of its next hop
    std::uint64_t relay_generation_ = 0;
    std::mt19937_64 relay_rng_;

    net::UniqueFd listen_fd_;
    net::UniqueFd wake_fd_;  // an eventfd: readable when the acceptor should end
    std::uint16_t port_ = 0;
    std::jthread acceptor_;
};

class Simulator {
public:
    explicit Simulator(AirOptions options = {});
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    Board& add_board(BoardSpec spec);
    Board& board(std::uint32_t node_num);
    std::vector<Board*> boards();

    // Directed: what `to` hears of `from`.
    void set_link(std::uint32_t from, std::uint32_t to, LinkSpec link);
    void set_link_both(std::uint32_t a, std::uint32_t b, LinkSpec link);
    void set_airtime(bool on);
    void announce_all();
    // Runs `fn` on the scheduler thread after all events queued so far, and waits for it.
    void sync();

    const AirOptions& options() const { return options_; }
    bool airtime_enabled() const { return airtime_.load(); }
    // Air time of a transmission of `bytes_on_air` bytes with `board`'s preset, as scheduled
    // (zero with the model off).
    Clock::duration transmission_time(const Board& board, std::size_t bytes_on_air) const;
    // The duty-cycle window in real time (scaled with the air time).
    Clock::duration duty_cycle_window() const;
    // The relay rules' contention slot of `board`'s preset, as scheduled.
    Clock::duration slot_time(const Board& board) const;
    // The time events are scheduled from: on the scheduler thread the time of the event that
    // runs (so that a chain of events keeps its order however late the thread runs), elsewhere
    // the clock's.
    Clock::time_point now() const;
    // Simulated seconds as real time (times the air-time scale).
    Clock::duration scaled(std::chrono::seconds simulated) const;

private:
    friend class Board;
    struct Event {
        Clock::time_point at;
        std::uint64_t seq;
        std::function<void()> fn;
        bool operator>(const Event& o) const { return at != o.at ? at > o.at : seq > o.seq; }
    };
    void schedule(Clock::duration delay, std::function<void()> fn);
    void run(std::stop_token stop);
    LinkSpec link(std::uint32_t from, std::uint32_t to) const;
    // Receivers of one transmission by `from`, with the loss already drawn.
    std::vector<std::pair<Board*, LinkSpec>> receivers(std::uint32_t from);
    // Carrier sense: a transmission of `board` lasts until `until`; the latest end of a
    // transmission `listener` hears that is on the air at `at` (or ends then), if any.
    void note_on_air(std::uint32_t board, Clock::time_point until);
    std::optional<Clock::time_point> busy_until(std::uint32_t listener, Clock::time_point at);
    // Whether `to` hears `from` at all (loss aside).
    bool hears(std::uint32_t from, std::uint32_t to) const;

    AirOptions options_;
    std::atomic<bool> airtime_;
    mutable std::mutex mutex_;
    std::condition_variable_any cv_;
    std::priority_queue<Event, std::vector<Event>, std::greater<>> events_;
    std::uint64_t seq_ = 0;
    std::map<std::pair<std::uint32_t, std::uint32_t>, LinkSpec> links_;
    std::map<std::uint32_t, std::unique_ptr<Board>> boards_;
    std::map<std::uint32_t, Clock::time_point> on_air_until_;
    std::mt19937_64 rng_;
    std::jthread scheduler_;
};

}  // namespace vesk::meshsim
