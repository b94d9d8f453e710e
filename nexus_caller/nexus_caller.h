// The hub request client: one request to a hub and its answer, over the radio, direct
// TCP targets or the relay, and the one-shot operations built on it.
//
// Roads: with a board link every request goes by radio only (each request on a
// carrier of its own, the answer picked out by sender, type and area); otherwise
// each direct TCP target is tried in turn, skipping refused addresses, then the
// relay. On TCP and the relay the first frame read back is the answer.
//
// Threads: a client serves one thread at a time (its frame codec and `last_channel`
// are unguarded; debug builds assert it); parallel work builds one client per thread. Radio frame handlers
// run on the delivering thread and share only the request's answer record, under
// its own lock. The process-wide caches are in process_caches.h.
//
// Callbacks, all in the request context (`RequestContext`): the device link supplies
// presence (`is_node_present`: node id text -> heard within its freshness limit),
// compatibility and pulling tests, the MQTT test, the board's currency test and the
// hub-beacon test; the subscription sync and the network service the cancel event and
// the idle hook. Each is optional.
//
// Lock order: the radio send lock (taken here only by interactive requests, never
// across acknowledgement waits) before the answer record's lock; neither is held while
// calling the idle hook or a presence test.
//
// Time: every wait, time-out and stamp of a client reads the clock of its context, and
// every wait constant its `timing`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/database.h"
#include "store/models.h"
#include "frame_forge/frame_forge.h"
#include "nexus_caller/byte_stream.h"
#include "nexus_caller/constants.h"
#include "nexus_caller/process_caches.h"
#include "nexus_caller/radio_board.h"
#include "nexus_caller/relay_connector.h"
#include "nexus_caller/request_result.h"
#include "platform/clock/clock.h"

namespace vesk::nexus_caller {

using Payload = nlohmann::ordered_json;
using frame_forge::NodeIdArg;

// Relay host, relay port, access token, node id of the hub registered there.
struct RelaySettings {
    std::string host;
    int port = 0;
    std::string token;
    std::string target_node_id;
};

using NodeTest = std::function<bool(const std::string& node_id)>;
using ProtoViaMqttTest = std::function<std::optional<bool>(const std::string& node_id)>;
using IdleHook = std::function<void()>;
using ClockPtr = std::shared_ptr<vesk::clock::Clock>;

// The context of a client's requests, built once by its caller and shared by every
// client and pass made from it: who asks, the roads, the clock, and the callbacks of the
// device link and of the service that runs the requests. Each operation's own
// arguments (time-outs, what to ask for) travel apart from it.
struct RequestContext {
    std::string node_id = std::string(DEFAULT_NODE_ID);
    // ---- roads
    std::string host = std::string(DEFAULT_HOST);
    int port = frame_forge::AREAFIX_TCP_PORT;
    std::optional<std::vector<TcpTarget>> targets;  // absent: the one target (host, port)
    std::optional<RelaySettings> relay;
    RadioBoardPtr interface;  // present: every request goes by radio only
    std::optional<int> mtu;   // absent: the "radio_mtu_bytes" setting
    // ---- time and cancellation
    ClockPtr clock = vesk::clock::system_clock();  // null: the system clock
    Timing timing;                                 // every wait and bound of the requests
    std::shared_ptr<Event> cancel_event;
    // Run at every step of the radio waits, and by the radio sync pass before each of
    // its requests; nothing: none.
    IdleHook idle_hook;
    // ---- the device link's tests
    NodeTest is_node_present;
    std::function<bool()> is_interface_current;
    NodeTest is_node_compatible;
    NodeTest is_peer_pulling;
    ProtoViaMqttTest proto_via_mqtt;
    std::function<bool()> hub_beacon_seen;  // the radio sync pass: whether a hub was heard lately
};

struct AreaListArgs {
    double timeout = DEFAULT_REQUEST_TIMEOUT;
    std::optional<Payload> echo_regions;   // a list of region names
    std::optional<Payload> stats_reports;  // a list of reports; an empty list is sent too
};

struct CatalogArgs {
    double timeout = CATALOG_REQUEST_TIMEOUT;
    std::optional<NodeIdArg> dest_node_id;
};

struct RequestOptions {
    std::optional<NodeIdArg> dest_node_id;  // absent: any hub (radio broadcast)
    double timeout = DEFAULT_REQUEST_TIMEOUT;
    bool interactive = false;  // a user waits in a dialog
};

// ---- subscription sync types ---------------------------------------------------------

using OfferItem = vesk::database::OfferItem;

// A hub's offer for one area: the node that answered and the items it listed (the
// entries that could be read; malformed ones are left out and logged).
struct SyncOffer {
    std::optional<std::uint32_t> sender;  // absent only for a seed offer made without one
    std::vector<OfferItem> offer;
    // The "since_id" the offer was asked with; empty: a full offer was asked
    // (offer_cursors.h says how the radio sync picks it and reads the offer then).
    std::string since_id{};
    // Taken from a batch answer, where each area had only a part of the answer's room.
    bool batch = false;
};

// A batch answer: the node that answered and one offer per area, in the order the
// areas were first named in the answer (a later entry for an area replaces the earlier).
struct BatchOffer {
    std::uint32_t sender = 0;
    std::vector<std::pair<std::string, std::vector<OfferItem>>> offers;
    const std::vector<OfferItem>* find(const std::string& area) const;
};

struct SyncAreaOptions {
    std::string since_id{};
    // Told once, in the first round, how many offered messages missing here are
    // visible to this node.
    std::function<void(int count)> on_missing_known{};
    // Called for every fetched visible message, right after it is stored.
    std::function<void()> on_message_pulled{};
    // An offer already received: round 1 uses it and sends no offer request.
    std::optional<SyncOffer> seed_offer{};
    // Lower time bound of the offer ("%Y-%m-%d %H:%M"); empty for none; never for NETMAIL.
    std::string since_ts{};
};

class NexusCaller {
public:
    explicit NexusCaller(RequestContext context = {});
    NexusCaller(const NexusCaller&) = delete;
    NexusCaller& operator=(const NexusCaller&) = delete;

    // ---- routing -----------------------------------------------------------------------
    // One request and its answer over the client's roads; nothing when no road answered.
    std::optional<RequestResult> request(PacketType packet_type, const Payload& payload_dict,
                                         const RequestOptions& options = {});
    // The road of the latest answer: "direct", "relay" or "radio"; nothing before one.
    const std::optional<std::string>& last_channel() const { return last_channel_; }
    // Replaces the context's idle hook, run at every step of the radio waits; nothing: no
    // hook. Its errors are logged and the wait goes on.
    void set_idle_hook(std::optional<IdleHook> hook) { ctx_.idle_hook = hook ? std::move(*hook) : IdleHook(); }
    const RequestContext& context() const { return ctx_; }

    // ---- one-shot operations -----------------------------------------------------------
    bool send_packet(PacketType packet_type, const Payload& payload_dict,
                     std::optional<std::uint32_t> dest_node_id = std::nullopt,
                     double timeout = DEFAULT_REQUEST_TIMEOUT);
    // True only when the hub acknowledged the message with "OK"; a message addressed
    // to this node itself is not sent and gives false.
    bool send_message(const vesk::models::Message& msg, std::optional<NodeIdArg> dest_node_id = std::nullopt);
    bool send_areafix_cmd(const std::string& cmd, double timeout = DEFAULT_REQUEST_TIMEOUT);
    Payload fetch_available_areas(double timeout = DEFAULT_REQUEST_TIMEOUT);

    // ---- subscription sync -----------------------------------------------------------
    // Absent time-outs are the context's `timing.sync_request_timeout` (SYNC_REQUEST_TIMEOUT).
    // Nothing when no hub answered with an offer; an empty offer is an answer.
    std::optional<SyncOffer> request_sync(const std::string& area_name, const std::string& since_id = "",
                                          std::optional<NodeIdArg> dest_node_id = std::nullopt,
                                          std::optional<double> timeout = std::nullopt,
                                          const std::string& since_ts = "");
    std::optional<BatchOffer> request_sync_batch(
        const std::vector<std::string>& area_names, std::optional<NodeIdArg> dest_node_id = std::nullopt,
        std::optional<double> timeout = std::nullopt, const std::string& since_ts = "",
        const std::function<std::string(const std::string&)>& since_ts_for = nullptr,
        const std::function<std::string(const std::string&)>& since_id_for = nullptr);
    // The messages the hub returned for those ids (only ids asked for, each once);
    // empty when no answer came. Nothing is sent for an empty id list. `answered`, when
    // given, tells whether a data answer came (an answer may hold fewer messages than
    // asked for: a hub bounds its radio answers, and the rest are asked for again).
    std::vector<vesk::models::Message> get_data(const std::string& area_name, const std::vector<std::string>& msg_ids,
                                                std::optional<NodeIdArg> dest_node_id = std::nullopt,
                                                std::optional<double> timeout = std::nullopt, bool* answered = nullptr);
    // Creates the areas of the hub's catalogue that the store does not know (not
    // subscribed); returns their names in the answer's order.
    std::vector<std::string> discover_catalog(
        std::optional<NodeIdArg> dest_node_id = std::nullopt, std::optional<double> timeout = std::nullopt,
        const std::optional<std::vector<std::string>>& echo_regions = std::nullopt);
    // Brings one area into step with one hub: {"pulled", "pushed", "responded"}.
    Payload sync_area(const std::string& area_name, const SyncAreaOptions& options = {});

    // Class-level: each builds a client of its own on `context` for the one request.
    static Payload get_area_list(const RequestContext& context, const AreaListArgs& args = {});
    static std::optional<Payload> get_geo_index(const RequestContext& context, const CatalogArgs& args = {});
    static std::optional<Payload> get_areas_for_leaf(const RequestContext& context, const std::string& country,
                                                     const std::optional<std::string>& region,
                                                     const CatalogArgs& args = {});

private:
    friend struct NexusCallerTestPeer;  // the unit tests' view of the fields and waits
    struct AreaSync;                    // the state of one sync_area call (sync_area.cpp)
    struct RadioExchange;               // the state of one radio request (radio_request.cpp)

    // ---- fields ------------------------------------------------------------------------
    RequestContext ctx_;  // its clock never null
    frame_forge::FrameForge packer;
    std::vector<TcpTarget> targets;  // the context's, resolved
    std::string host;                // the first target's, else the context's
    int port;
    std::optional<std::string> last_channel_;
#ifndef NDEBUG
    // The thread inside `request` now (none: the default id) and how deeply (an idle hook
    // may ask again on the same thread): one thread at a time.
    std::atomic<std::thread::id> serving_thread_{};
    int serving_depth_ = 0;
    friend struct OneThreadAtATime;
#endif

    bool cancelled() const { return ctx_.cancel_event && ctx_.cancel_event->is_set(); }

    // ---- stream exchange ---------------------------------------------------------------
    std::optional<RequestResult> _exchange_over_socket(net::Stream& sock, const Bytes& frame, PacketType packet_type,
                                                       const std::string& target_label, double timeout);
    static void _send_fragmented(net::Stream& sock, frame_forge::FrameForge& packer, std::int64_t msg_id,
                                 const Bytes& frame);
    // `deadline` (monotonic seconds of the client's clock) ends the reading however the
    // fragments trickle in; `op_timeout` bounds every single read.
    std::optional<Bytes> _recv_fragmented(net::Stream& sock, frame_forge::FrameForge& packer, double op_timeout,
                                          double deadline);
    static std::optional<Bytes> _recv_exact(net::Stream& sock, std::size_t length);

    // ---- relay -------------------------------------------------------------------------
    std::optional<RequestResult> _relay_request(const Bytes& frame, PacketType packet_type, double timeout);

    // ---- radio -------------------------------------------------------------------------
    std::optional<RequestResult> _radio_request(PacketType packet_type, const Payload& payload_dict,
                                                const RequestOptions& options = {});
    // The steps of _radio_request after its carrier is subscribed: the send (false: an
    // interactive request found the radio busy) and the wait for the answer (false: none).
    bool _radio_send(RadioExchange& x, const RequestOptions& options);
    bool _radio_await_answer(RadioExchange& x, PacketType packet_type, const RequestOptions& options);
    void _run_idle_hook();
    bool _wait_for_addressed_response(const Event& event, std::uint32_t dest_int,
                                      const std::function<bool(std::uint32_t)>& is_node_present,
                                      std::optional<double> wait_cap = std::nullopt);
    bool _wait_for_broadcast_response(const Event& event, double timeout,
                                      const std::function<void()>& on_resend = nullptr);
    // The broadcast wait of a probe: gives up after `timeout` of silence, but goes on up to
    // `cap` while fragments keep arriving (`last_fragment`: monotonic time of the latest, or
    // negative for none), each within `broadcast_probe_resend` of the one before; sends the
    // probe again once, `broadcast_probe_resend` after the start, only if nothing was heard.
    bool _wait_for_probe_answer(const Event& event, double timeout, double cap,
                                const std::function<double()>& last_fragment,
                                const std::function<void()>& on_resend = nullptr);

    // ---- subscription sync -----------------------------------------------------------
    // After round `attempt` (from 1): whether a further round may follow; waits the
    // retry back-off first when it answers true.
    bool _area_sync_should_retry(int attempt, std::optional<std::uint32_t> sender_id);
    // Sends `msg` as ECHO_MSG to `dest`; the answering node when it acknowledged "OK".
    std::optional<std::uint32_t> _push_message(const vesk::models::Message& msg, std::uint32_t dest);
    // The steps of one sync_area round, in their order (sync_area.cpp says what each does).
    std::optional<SyncOffer> take_offer(const AreaSync& s, bool first, const SyncAreaOptions& options);
    void compare_with_store(AreaSync& s, const SyncOffer& offer) const;
    void fetch_missing(AreaSync& s, const SyncAreaOptions& options);
    void push_missing_remotely(AreaSync& s);
    void log_area_result(const AreaSync& s) const;
};

// "host:port", the name of a direct target in logs.
std::string target_label(const TcpTarget& target);

}  // namespace vesk::nexus_caller
