// EchoDesk: the hub side of the hub request protocol.
//
// A hub answers five request types from its message store: REQ_AREA_LIST ->
// RESP_AREA_LIST, AREAFIX_CMD -> ACK, ECHO_MSG -> ACK, SYNC_REQ -> SYNC_OFFER,
// GET_DATA -> RESP_DATA. Every answer is packed with the hub's own node id as
// sender, the broadcast destination and hop limit 3. The ACK of an AREAFIX_CMD
// is {"status": "OK"}. The ACK of an ECHO_MSG is {"status": "OK", "msg_id": id}
// whatever became of the push (stored, already held, kept out by governance,
// refused whole for a field over its bound), so that its sender settles it; the
// id is left out when it is longer than 64 bytes, and for a refused push also
// when it is empty or no text. A request whose handling fails (a payload that is
// no map, say) gets no answer, and on TCP its connection is closed. Other types
// (answers, beacons, unknown numbers) get no answer.
//
// Census. Statistics reports in an area-list request off the radio enter the
// process's report store as the requester's (census_rumor/report_store.h): its
// budget is keyed by its address (IPv6 by its /64); a peer on the loopback
// address (each relay pairing, any local client) by its connection, so that no
// relay client spends another's. A report naming the frame's sender is no more
// than any other: only this node's own roads make a hub known. The answer
// carries at most MAX_CENSUS_BYTES of reports, known hubs first.
//
// Two inputs feed one synchronous dispatcher (`_dispatch`, private; the tests reach it
// through EchoDeskTestPeer, echo_desk/tests/echo_desk_test_peer.h):
//   TCP     a listener on (host, port). Each connection carries records of a
//           2-byte big-endian length and one fragment; fragments are joined
//           per connection, each frame is dispatched and its answer written
//           back whole (as fragments with the same prefix) before the next
//           record is read. Answers on one connection carry transport ids
//           1, 2, 3, ... A peer on 127.0.0.1 or ::1 is a relay pairing.
//           Each record must arrive, and each answer be taken, within
//           `record_deadline` seconds, or the connection is closed; when
//           `max_connections` are open, the one whose last record lies
//           furthest back is closed to admit a new one, so connections that
//           send nothing cannot lock clients out. A data answer carries at
//           most `stream_answer_max_bytes` (4 MiB) of message text; the rest
//           is the client's next request. A connection reads nothing while
//           its answer is being taken, and the answers held for all of them
//           stay within `answer_bytes_total`: a data request waits for room
//           (the one naming the fewest ids first), and the connection whose
//           answer drained nothing for longest is closed to make it.
//   radio   a carrier on the board interface (`start_radio`). The delivering
//           thread only drops the hub's own frames, decodes and queues;
//           dispatch and the addressed answer run on the server's radio
//           workers, never on the thread that delivers packets and routing
//           answers (an addressed send waits for those). Requests heard on
//           the air and those that came over the broker wait in a queue per
//           road, each served by a worker of its own ("tvesk-desk-air",
//           "tvesk-desk-mqtt"), and inside a road every sender has a bounded
//           lane, served round robin (fair_queue.h): no sender, and nothing
//           from the broker, can keep the air's clients from their answers.
//           A request is handled once whatever roads bring it: the copies
//           of one transmission (the air, the own board's uplink given back
//           by the broker, other gateways' uplinks, relays) are the same
//           frame from the same sender under the same transport id, and only
//           the first within the window of air_carrier/heard_once.h is
//           handled; the rest are counted (`radio_repeats`). A copy of a
//           request whose first copy was answered gets that answer again,
//           as it was (once per road the copies come by, through the same
//           queue and share as any answer; a gateway's uplink of what the
//           air brought gets none, the answer went on the air); other copies
//           are dropped. A copy
//           first heard over the broker never makes the air's copy a repeat:
//           a stranger on the broker cannot silence a radio client by
//           sending its request first.
//
// Threads and locks
//   The TCP side runs on whichever executor awaits `serve_forever` (the
//   network service's loop in the program, a loop of its own in the
//   stand-alone run); dispatch never suspends, so TCP requests are handled one
//   at a time there, except the data requests: their answers are built one at
//   a time on the server's own data thread ("tvesk-desk-data") while the loop goes on serving the
//   other connections. Radio requests are handled on the radio worker at the
//   same time, one per road. The message store and the report store guard
//   themselves; the callbacks below are called on the thread of the request
//   that reaches them and their owners must allow all four threads at once.
//   `radio_lock_` guards the current carrier, the workers' queue and the table
//   of senders heard on the air (never held while calling out; under it only
//   the air share's own leaf lock is taken, to rank the waiting requests).
//   `start_radio`/`stop_radio` may run on any thread.
//
// Radio answers are bounded in air (requests on the air and from the broker alike; stream
// roads keep their whole answers):
//   - a GET_DATA is served for at most `radio_data_max_ids` of the ids it names (the
//     client's own piece on the radio, 25), each once, and its answer packs the stored
//     messages in store order while the frame stays within `radio_answer_max_fragments`
//     fragments of the radio's MTU (well inside the 255 a frame may have). What is left out
//     is left to the client's next request, which asks again for what it did not get.
//   - a message that does not fit that bound even alone cannot travel by radio at all: it
//     is left out, said in the log once (not at every request that names it), and the
//     others asked with it go on.
//   - a SYNC_OFFER fits the same bound: after a "since_id" the area holds, the ids stored
//     after it, oldest first, as many as fit (the client asks on after the last one);
//     without one (empty, unknown), the whole window when it fits, else the window's first
//     arrival and the newest arrivals that fit. A batch serves its first 16 areas, each
//     with an equal part, and leaves out the areas from the first for which not even one
//     id has room.
//   - the hub's answer air is one budget, charged with the air each answer actually spent
//     (rounds and the board's retransmissions) and shared out among requesters (air_share.h):
//     a data answer is cut to what is left of its requester's share and of the budget, and
//     deferred (not sent, counted as `radio_withheld`, summarised in the log) when nothing
//     fits; the client's next request asks again. Acknowledgements, offers and area lists are
//     never withheld for a share (an acknowledged push is stored, and a client without its
//     offer sees no hub at all); they wait only while the whole budget is spent and their
//     requester is past its share.
//   - the waiting requests go small answers first (every type but GET_DATA), then those of
//     requesters not yet served in their window, round robin among equals.
//   - a requester the hub has not heard on the air (its requests came only over the broker,
//     from an id anyone may invent) is answered by one broadcast of the answer's fragments
//     (which the broker link carries to the broker as it carries every fragment), never by
//     an addressed delivery whose acknowledgements nobody on the air would give and whose
//     retransmissions would spend the board's hour; all such requesters draw on one small
//     pool of the budget together, for answers of every type.
//   - an answer whose requester has stopped waiting (`radio_answer_deadline` seconds since its
//     request arrived, the client's own request time-out) is dropped and counted
//     (`radio_too_late`), before it is computed and, through the carrier's deadline, while it
//     waits for a board at rest: the radio worker is never held past it.
//
// Pushes: a message with a field over its bound (store/models.h) is refused whole, logged,
// and acknowledged as every handled push, so that its sender stops pushing it. So is a
// radio push whose data answer alone would pass the bound of a radio answer: nothing is
// taken in by radio that could not be given back by radio.
//
// Store switch: with `db_file` set, each request runs with the calling thread
// pointed at that file (DbFileOverride), so a switched request never moves
// store calls of other threads.
//
// Own node id: read from `node_id_provider` at each use when one is given (the
// device link's current id), else the id given at construction.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <unordered_map>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "air_carrier/frame_link.h"
#include "air_carrier/heard_once.h"
#include "core/config.h"
#include "echo_desk/air_share.h"
#include "echo_desk/answer_cache.h"
#include "echo_desk/fair_queue.h"
#include "store/models.h"
#include "frame_forge/bytes.h"
#include "frame_forge/constants.h"
#include "platform/clock/clock.h"

namespace vesk::echo_desk {

using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::ordered_json;

// (peer address text, port)
using PeerAddress = std::pair<std::string, int>;
// A confirmed peer: its address with this hub's port, or for a relay pairing
// the requester's node id text.
using ConfirmedPeer = std::variant<PeerAddress, std::string>;

// The hub roles: another hub gets all personal mail except the mail addressed
// to this hub; anything else gets only its own.
using vesk::config::is_hub_role;

// The radio carrier as the server uses it (air_carrier/frame_link.h): the program's is
// the radio carrier's frame link; the server only subscribes and sends addressed answers.
using RadioLink = air_carrier::FrameLink;

using ProtoViaMqttFn = std::function<std::optional<bool>(const std::string& node_id)>;
// Builds the carrier for `start_radio` from its fragment size and the server's
// proto_via_mqtt callback (may be empty).
using RadioFactory = std::function<std::shared_ptr<RadioLink>(int mtu, const ProtoViaMqttFn& proto_via_mqtt)>;

// The bound of a stream RESP_DATA's message text: 4 MiB, a quarter of what every reader
// inflates, so that a whole answer always fits.
inline constexpr std::size_t STREAM_ANSWER_MAX_BYTES = std::size_t{4} << 20;

// The hub request client's wait for an answer (SYNC_REQUEST_TIMEOUT): an answer later than
// this after its request finds nobody waiting.
inline constexpr double RADIO_ANSWER_DEADLINE = vesk::config::HEARTBEAT_INTERVAL * 3.5;

struct EchoDeskOptions {
    std::string host = "0.0.0.0";
    int port = frame_forge::AREAFIX_TCP_PORT;
    // Fragment size of the TCP path's answers. An answer that would need more
    // than 255 fragments of it is cut into larger ones (up to what a length
    // prefix carries), which every stream reader joins by its header alone.
    int mtu = 200;
    // Absent: the process's store file. Present: every request of this server
    // uses that file (an empty path is a file like any other).
    std::optional<std::filesystem::path> db_file;

    // (requester node id) -> its role, upper case; absent: "CLIENT".
    std::function<std::string(const std::string&)> node_role_lookup;
    // (area name as received) after a pushed message was newly stored and is
    // visible to this hub.
    std::function<void(const std::string&)> on_message_stored;
    // (peer address, its source port) -> the channel it was found by ("dht",
    // "lan"); nothing or empty: "tcp". TCP only.
    std::function<std::optional<std::string>(const PeerAddress&)> via_lookup;
    // (peer, via) once per connection after its first frame that decodes.
    std::function<void(const ConfirmedPeer&, const std::string& via)> on_peer_confirmed;
    // (requester node id) at the start of every SYNC_REQ.
    std::function<void(const std::string&)> on_peer_pulling;
    // Handed to the radio carrier of start_radio; never called here.
    ProtoViaMqttFn proto_via_mqtt;
    // () -> {"id", "role", "name"}; a non-empty object becomes "node" of
    // default area-list answers off the radio. Its failures are dropped.
    std::function<Json()> node_info_provider;
    // () -> the own node id as the device link reports it now.
    std::function<std::string()> node_id_provider;

    // Connections served at once. At the bound a new connection closes the
    // open one whose last complete record lies furthest back; one that
    // finds no such connection is closed at once and logged.
    std::size_t max_connections = 512;
    // Seconds a connection has for each record (length and fragment), from
    // its opening or the end of the answer before, and for taking each
    // answer; it is closed when they run out.
    double record_deadline = 30.0;
    // Answers written but not yet taken by their stream peers: each connection holds one at a
    // time and reads no further request meanwhile. Together they hold at most
    // `answer_bytes_total` (one answer more may be under way): a data request waits while
    // they are at it, and the connection whose answer has drained nothing for longest (at
    // least `answer_stall_grace` seconds) is closed to make room. Waiting costs the event
    // loop nothing, so a peer that does not read holds neither memory beyond its one answer
    // nor the other clients.
    std::size_t answer_bytes_total = std::size_t{48} << 20;
    double answer_stall_grace = 0.25;
    // Radio requests waiting on each road (air, broker) for its worker, and
    // for each sender on a road. A request beyond them is dropped and logged,
    // or takes the place of the oldest request of the sender with the most
    // waiting (fair_queue.h): a carrier delivers faster than a hub answers
    // over the air.
    std::size_t radio_queue_limit = 32;
    std::size_t radio_sender_limit = 4;
    // Radio answer bounds (see the header comment): ids served per GET_DATA, fragments of the
    // radio's MTU per answer, and each requester's share of answer air per window.
    std::size_t radio_data_max_ids = 25;
    std::size_t radio_answer_max_fragments = frame_forge::RADIO_MESSAGE_MAX_FRAGMENTS;
    AirShare::Limits radio_share{};
    // Stream roads (TCP, relay): the most bytes of message text one RESP_DATA carries (the
    // messages' wire forms as JSON, before compression). The messages go in store order
    // while they fit, the first always; the rest is the client's next request.
    std::size_t stream_answer_max_bytes = STREAM_ANSWER_MAX_BYTES;
    // Seconds after its arrival past which a radio request's requester no longer waits for
    // the answer (the client's SYNC_REQUEST_TIMEOUT).
    double radio_answer_deadline = RADIO_ANSWER_DEADLINE;
    // Seconds of this server's clock per second of LoRa air, for the estimate of an answer's air
    // before it is sent (its fragments at the LongFast preset; charges come from what the
    // carrier reports it spent): 1 on real boards, a time-scaled run's factor otherwise.
    double radio_air_scale = 1.0;
    // Senders heard on the air that are remembered, each for `radio_share.window`.
    std::size_t radio_heard_limit = 4096;
    // Keep SYNC_OFFER and RESP_DATA answers until the store changes
    // (answer_cache.h); off: every answer is computed anew.
    bool cache_answers = true;
    AnswerCache::Limits cache_limits{};
    // Monotonic time of the table of requests already heard (air_carrier/heard_once.h).
    std::shared_ptr<vesk::clock::Clock> clock = vesk::clock::system_clock();
};

class EchoDesk {
public:
    explicit EchoDesk(std::string node_id, EchoDeskOptions options = {});
    ~EchoDesk();
    EchoDesk(const EchoDesk&) = delete;
    EchoDesk& operator=(const EchoDesk&) = delete;

    // The own node id now (provider first).
    std::string node_id() const;
    const std::string& host() const { return options_.host; }
    int port() const { return options_.port; }
    int mtu() const { return options_.mtu; }
    const std::optional<std::filesystem::path>& db_file() const { return options_.db_file; }

    // ---- TCP side (on the awaiting coroutine's executor) ----
    // Opens the listener (SO_REUSEADDR, close-on-exec), replacing one held.
    // Throws std::system_error when the address cannot be bound.
    asio::awaitable<void> bind();
    // bind, then accept until the listener is closed or the task cancelled;
    // the listener is closed on the way out and the reason passes on
    // (asio::error::operation_aborted after shutdown). Never returns normally.
    asio::awaitable<void> serve_forever();
    // Closes the held listener (connections already accepted carry on) and
    // forgets it. Nothing without one. Call on the listener's executor.
    void shutdown();
    bool listening() const;
    // The port the held listener is bound to (0 without one).
    int bound_port() const;
    // TCP connections open now, and those closed by their record deadline or
    // to admit a new connection (for tests and logs).
    std::size_t open_connections() const;
    std::uint64_t connections_timed_out() const;
    std::uint64_t connections_displaced() const;
    // Bytes of answers held now for connections that have not taken them, the most held at
    // once so far, and the connections closed because their answers did not drain.
    std::size_t answer_bytes_held() const;
    std::size_t answer_bytes_peak() const;
    std::uint64_t connections_undrained() const;

    // ---- radio side ----
    // stop_radio, then a new carrier from `make_carrier`, subscribed to
    // _on_radio_frame.
    void start_radio(const RadioFactory& make_carrier, int mtu = 200);
    // Unsubscribes and forgets the carrier; nothing without one. A failing
    // unsubscribe passes out and the carrier stays.
    void stop_radio();
    bool has_radio() const;
    // () -> the share of the air the radio's board may use, in percent (its region's duty
    // cycle; 100: none); the answer budget (radio_share, set for 10 %) follows it. Unset: 10.
    // `used`: () -> the share of its window the board has spent, in percent: data answers
    // keep to what it has left (AirShare::set_board_use). Unset: no bound of the board's own.
    void set_radio_duty_limit(std::function<double()> percent, std::function<double()> used = {});
    // Radio requests dispatched and their answers sent, and requests dropped
    // because their road or lane was full (for tests and logs).
    std::uint64_t radio_handled() const { return radio_handled_.load(); }
    std::uint64_t radio_dropped() const { return radio_dropped_.load(); }
    // Radio data answers deferred because their requester's share of answer air (or the whole
    // budget) was spent.
    std::uint64_t radio_withheld() const { return radio_withheld_.load(); }
    // Radio answers dropped because their requester had stopped waiting.
    std::uint64_t radio_too_late() const { return radio_too_late_.load(); }
    // Radio answers to requesters not heard on the air (by the broker alone, or by broadcast
    // while the broker leg is down), and of those the ones the broker alone carried.
    std::uint64_t radio_unheard_answers() const { return radio_unheard_.load(); }
    std::uint64_t radio_broker_answers() const { return radio_by_broker_.load(); }
    // Seconds of air the radio answers spent within the budget's window now.
    double radio_air_spent() const { return air_share_.spent(share_now()); }
    // Radio answers handed to the carrier of one answer type: how many, their bytes, the
    // largest and the latest one's (for tests and the benchmark).
    struct AnswerTally {
        std::uint64_t count = 0;
        std::uint64_t bytes = 0;
        std::uint64_t largest = 0;
        std::uint64_t last = 0;
    };
    AnswerTally radio_answers(int answer_type) const;
    // The most bytes one radio answer frame may have at the radio's MTU now.
    std::size_t radio_answer_max_bytes() const;
    // Copies of requests already heard within the window (answered again, or dropped).
    std::uint64_t radio_repeats() const { return repeats_.copies(); }
    // Hits and misses of the answer cache (for tests and the benchmark).
    AnswerCache::Stats answer_cache_stats() const { return cache_.stats(); }

    // The packet types the hub answers or takes in; every other type is for a client.
    static bool is_hub_request(int packet_type);

    // Sender id text of a node number: "0x" + lower-case hex, no leading zeros.
    static std::string sender_text(std::uint32_t node);

private:
    // The tests' access to the dispatcher and its rules (defined beside the tests).
    friend struct EchoDeskTestPeer;

    // The carrier's frame handler (delivering thread): own frames are dropped
    // undecoded; a frame that does not decode throws to the carrier; the rest
    // is queued on its road (`via_broker`: it came over the broker). `transport_id` names the
    // transmission (nothing: the link cannot tell, and every copy is handed on).
    void _on_radio_frame(std::uint32_t sender_id, const Bytes& frame, bool via_broker,
                         std::optional<std::uint16_t> transport_id);

    // ---- dispatch (any thread; synchronous) ----
    // `requester`: the key of the requester's census budget (its address; empty: the road's name).
    std::optional<Bytes> _dispatch(int packet_type, const Json& payload,
                                   const std::optional<std::string>& sender_id = std::nullopt,
                                   const std::string& via = "radio", const std::string& requester = {});
    std::optional<Bytes> _dispatch_inner(int packet_type, const Json& payload,
                                         const std::optional<std::string>& sender_id, const std::string& via,
                                         const std::string& requester);

    // ---- handlers; each returns one answer frame or throws ----
    Bytes _handle_req_area_list(const Json& payload, const std::string& via = "radio",
                                const std::optional<std::string>& sender_id = std::nullopt,
                                const std::string& requester = {});
    Bytes _handle_areafix_cmd(const Json& payload);
    Bytes _handle_echo_msg(const Json& payload, const std::string& via = "radio");
    // `radio_bound`: on a radio road, the most bytes its answer frame may have (nothing on a
    // stream, whose offers are whole).
    Bytes _handle_sync_req(const Json& payload, const std::optional<std::string>& sender_id,
                           std::optional<std::size_t> radio_bound = std::nullopt);
    struct RadioOfferAsk {
        std::string area, since_id, since_ts;
        std::optional<std::string> recipient, excluded;
    };
    // The SYNC_OFFER of a radio road for `asks` (one, or a batch), within `bound` bytes.
    CachedAnswer _radio_offer(const std::vector<RadioOfferAsk>& asks, bool batch, std::size_t bound);
    // `air_budget`: on a radio road, the most bytes its answer frame may have (nothing on a
    // stream). Nothing comes back when the budget leaves no room for a message that could
    // travel (the requester's share is spent).
    std::optional<Bytes> _handle_get_data(const Json& payload, const std::optional<std::string>& sender_id,
                                          std::optional<std::size_t> air_budget = std::nullopt);
    struct DataAsk;
    // The data request in `payload` (`radio`: its first distinct ids alone, see
    // EchoDeskOptions::radio_data_max_ids); throws when it is malformed.
    DataAsk _data_ask(const Json& payload, const std::optional<std::string>& sender_id, bool radio);
    // The stream answer: messages in store order within the stream answer's bound.
    CachedAnswer _stream_data_answer(const DataAsk& ask);
    // The radio answer within `air_budget` bytes; nothing when not one message the requester
    // could get by radio has room (its share is spent).
    std::optional<CachedAnswer> _radio_data_answer(const DataAsk& ask, std::size_t air_budget);

    // The bytes of a radio data answer carrying `m` alone.
    std::size_t _radio_data_size(const std::string& area, const models::Message& m) const;
    // True the first time a message of `area` too large for any radio answer is met (it is
    // logged then); the last `kUntravelableRemembered` are remembered.
    bool _first_untravelable(const std::string& area, const std::string& msg_id);
    static constexpr std::size_t kUntravelableRemembered = 4096;

    // (recipient, excluded recipient) for a request about `area`.
    std::pair<std::optional<std::string>, std::optional<std::string>> _netmail_filters(
        const Json& area, const std::optional<std::string>& sender_id);

    struct Listener;
    struct Connection;
    struct Connections;
    static std::shared_ptr<Connections> make_connections();  // defined beside the TCP side
    struct RadioJob {
        int packet_type = 0;
        Json payload;
        std::uint32_t sender = 0;
        double arrived = 0;  // options_.clock
        bool on_air = true;  // the sender was heard on the air
        // How the request was heard (repeats_): its answer is filed there for its copies.
        std::optional<air_carrier::HeardOnce::Hearing> heard;
        // A copy of a request answered before: that answer, sent again as it is.
        std::shared_ptr<const Bytes> answer_again;
    };

    struct ClientSession;
    // What became of one record of a TCP client: nothing to answer yet, an
    // answer to write, or the connection ends.
    // `wait_room`: a data request waits until the answers held for the connections fit
    // their bound (its frame is kept in the session).
    enum class RecordTurn { read_on, answer, close, wait_room };

    asio::awaitable<void> _handle_client(std::shared_ptr<Connection> connection);
    // The road of a TCP client ("relay", the lookup's answer, "tcp"); nothing
    // when the lookup failed (logged).
    std::optional<std::string> _client_road(const std::optional<PeerAddress>& peer);
    // Joins the record just read and, once it completes a frame, dispatches it.
    RecordTurn _take_record(ClientSession& s);
    // Dispatches the frame kept in the session (see `wait_room`).
    RecordTurn _answer_frame(ClientSession& s);
    Bytes pack_answer(int type, const Json& payload) const;
    std::chrono::steady_clock::duration stall_grace() const {
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::max(options_.answer_stall_grace, 0.0)));
    }
    // What handing one answer to the carrier came to: the air it spent as the carrier reports
    // it (nothing: the carrier does not say), and whether it ran out of time.
    struct AnswerSent {
        bool ok = false;
        std::optional<double> air_seconds;
        bool too_late = false;
    };
    // Sends `frame` (addressed to `dest`, or broadcast) on `carrier`, never past `deadline`
    // (options_.clock; the carrier is given the time left until it).
    AnswerSent send_answer(RadioLink& carrier, const Bytes& frame, std::optional<std::uint32_t> dest, double deadline);
    // Counts `answer` in the tallies of its answer type.
    void count_answer(const Bytes& answer);
    void radio_worker_loop(std::stop_token stop, Road road);
    void handle_radio_job(RadioJob job);

    std::string node_id_;
    EchoDeskOptions options_;

    std::shared_ptr<Listener> server_;  // event loop thread only
    // Open TCP connections; shared with their coroutines, which may end after
    // the listener.
    std::shared_ptr<Connections> connections_;
    // Builds the answers of stream data requests, one at a time, off the event loop: a large
    // answer takes long to pack, and the other clients' requests go on meanwhile.
    std::unique_ptr<asio::thread_pool> data_pool_ = std::make_unique<asio::thread_pool>(1);

    mutable std::mutex radio_lock_;
    std::shared_ptr<RadioLink> radio_;
    FairQueue<RadioJob> radio_queue_;
    std::array<std::condition_variable_any, ROAD_COUNT> radio_wake_;
    std::array<std::jthread, ROAD_COUNT> radio_workers_;
    std::atomic<std::uint64_t> radio_handled_{0};
    std::atomic<std::uint64_t> radio_dropped_{0};
    std::atomic<std::uint64_t> radio_withheld_{0};
    std::atomic<std::uint64_t> radio_too_late_{0};
    std::atomic<std::uint64_t> radio_unheard_{0};
    std::atomic<std::uint64_t> radio_by_broker_{0};
    // Sender -> when last heard on the air (options_.clock), at most radio_heard_limit; under
    // radio_lock_.
    std::unordered_map<std::uint32_t, double> heard_on_air_;
    bool heard_on_air(std::uint32_t sender, double now) const;
    void note_heard_on_air(std::uint32_t sender, double now);
    AirShare::Clock::time_point share_now() const;
    std::function<double()> duty_limit_;  // under radio_lock_
    std::function<double()> duty_used_;   // under radio_lock_
    // Fits the answer budget to the board's duty cycle now.
    void fit_budget();
    // The air an answer of `bytes` takes in one pass of its fragments, by the estimate, and
    // the air of one full fragment.
    double estimated_air(std::size_t bytes) const;
    double fragment_air() const;
    std::atomic<int> radio_mtu_{200};
    mutable std::mutex tally_lock_;  // leaf
    std::array<AnswerTally, 256> answer_tally_{};
    mutable AirShare air_share_;
    air_carrier::HeardOnce repeats_;

    AnswerCache cache_;

    std::mutex untravelable_lock_;  // leaf
    std::unordered_set<std::string> untravelable_logged_;
    std::deque<std::string> untravelable_order_;
};

}  // namespace vesk::echo_desk
