#include "echo_desk/echo_desk.h"

#include <algorithm>
#include <limits>
#include <cassert>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <unordered_set>

#include <fcntl.h>
#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "air_carrier/air_carrier.h"
#include "store/crypto_utils.h"
#include "store/database.h"
#include "core/locale_manager.h"
#include "core/logging.h"
#include "census_rumor/report_store.h"
#include "frame_forge/frame_forge.h"
#include "ledger/wire_form.h"
#include "ledger/take_in.h"
#include "platform/meshlink/lora_airtime.h"
#include "platform/net/record_slots.h"

namespace vesk::echo_desk {

namespace {

// Ids read from the store at a time for a stream data answer.
constexpr std::size_t STREAM_FETCH_PIECE = 25;

using database::DatabaseManager;
using frame_forge::FrameForge;
using locale::LocaleManager;

// The longest message id an acknowledgement repeats (the system's own ids have 8 characters).
constexpr std::size_t kMaxNamedMsgIdBytes = 64;
// The most areas a radio batch offer answers for.
constexpr std::size_t kRadioBatchAreas = 16;

const std::shared_ptr<spdlog::logger>& log() {
    static const auto logger = logging::get_logger("echo_desk");
    return logger;
}

// A text key of a payload: absent reads as the empty text. A value of another
// kind is no text the store could use: the request fails.
std::string text_of(const Json& payload, const char* key) {
    auto it = payload.find(key);
    if (it == payload.end()) return {};
    if (!it->is_string()) throw std::invalid_argument(std::string("payload key is not text: ") + key);
    return it->get<std::string>();
}

std::string join_or_dash(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += names[i];
    }
    return out.empty() ? std::string("-") : out;
}

Json opt_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// AreaEntry: exactly these five keys in this order.
Json area_entry(const database::AreaRecord& area) {
    Json entry = Json::object();
    entry["name"] = area.name;
    entry["title"] = area.description;
    entry["scope"] = opt_text(area.scope);
    entry["country"] = opt_text(area.country);
    entry["region"] = opt_text(area.region);
    return entry;
}

bool in_catalog(const database::AreaRecord& area) { return DatabaseManager::is_area_in_catalog(area.name); }

std::optional<std::vector<std::string>> echo_regions_of(const Json& payload) {
    auto it = payload.find("echo_regions");
    if (it == payload.end() || it->is_null()) return std::nullopt;
    if (!it->is_array()) throw std::invalid_argument("echo_regions is not a list");
    std::vector<std::string> out;
    for (const auto& r : *it) {
        if (!r.is_string()) throw std::invalid_argument("echo_regions holds a value that is not text");
        out.push_back(r.get<std::string>());
    }
    return out;
}

// The key of a requester's census budget: its address, an IPv6 address by its
// /64 (one host holds a whole one). A peer on the loopback address is keyed by
// its connection (address and port): the relay's pairings reach this hub there,
// one connection each, and each pairing is a relay client of its own, as is any
// other local client; none of them spends the budget of another.
std::string census_requester(const std::optional<PeerAddress>& peer) {
    if (!peer) return "?";
    asio::error_code ec;
    auto address = asio::ip::make_address(peer->first, ec);
    if (ec) return peer->first;
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    if (address.is_loopback()) return "loopback " + address.to_string() + " port " + std::to_string(peer->second);
    if (!address.is_v6()) return address.to_string();
    auto bytes = address.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

std::string peer_text(const std::optional<PeerAddress>& peer) {
    if (!peer) return "?";
    if (peer->first.find(':') != std::string::npos) return "[" + peer->first + "]:" + std::to_string(peer->second);
    return peer->first + ":" + std::to_string(peer->second);
}

bool is_quiet_end(const std::error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::operation_aborted || ec == asio::error::connection_aborted ||
           ec == asio::error::not_connected || ec == asio::error::bad_descriptor;
}

// Accept failures that concern one connection or a passing shortage, not the
// listener: the hub waits a moment and accepts again.
bool is_transient_accept_error(const std::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == std::errc::too_many_files_open_in_system || ec == std::errc::protocol_error ||
           ec == asio::error::connection_reset || ec == std::errc::interrupted;
}

void set_cloexec(int fd) {
    if (fd < 0) return;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// True when `id` names the same node as `own`, in any spelling of its number.
bool names_node(std::string_view id, const std::string& own) { return frame_forge::same_node_id(id, own); }

bool addressed_to(const std::optional<std::string>& to_node, const std::string& own) {
    return to_node && names_node(*to_node, own);
}

}  // namespace

struct EchoDesk::Listener {
    explicit Listener(const asio::any_io_executor& ex) : acceptor(ex) {}
    asio::ip::tcp::acceptor acceptor;
};

// One accepted connection. Its socket and deadline timer run on its own strand,
// where its coroutine runs too; another connection's accept closes it only by
// posting onto that strand.
struct EchoDesk::Connection : net::RecordSlots<EchoDesk::Connection>::Place {
    using Strand = asio::strand<asio::any_io_executor>;
    explicit Connection(const Strand& s) : strand(s), socket(s), deadline(s) {}

    // Strand only: closes the socket, so that the coroutine's pending read or
    // write ends.
    void close() {
        std::error_code ignored;
        deadline.cancel();
        socket.close(ignored);
    }

    Strand strand;
    asio::ip::tcp::socket socket;
    asio::steady_timer deadline;
    bool timed_out = false;  // strand only
};

// The open connections, oldest last record first (net::RecordSlots, the table
// the relay registration's pairings use too): the accept loop admits and
// displaces, each coroutine refreshes its place after every record and leaves
// at its end.
struct EchoDesk::Connections {
    net::RecordSlots<Connection> slots;
    std::atomic<std::uint64_t> timed_out{0};

    // Lists `c`; at `limit`, first displaces the connection whose last record
    // lies furthest back (returned, to be logged). False: nothing to displace.
    bool admit(const std::shared_ptr<Connection>& c, std::size_t limit, std::shared_ptr<Connection>& displaced_one) {
        if (!slots.admit(c, limit, displaced_one)) return false;
        if (displaced_one) asio::post(displaced_one->strand, [victim = displaced_one] { victim->close(); });
        return true;
    }
    void refresh(const std::shared_ptr<Connection>& c) { slots.refresh(c); }
    void leave(const std::shared_ptr<Connection>& c) { slots.leave(c); }
    std::size_t size() const { return slots.size(); }

    // ---- answers held for peers that have not taken them yet

    using Clock = std::chrono::steady_clock;
    struct Held {
        const Connection* key = nullptr;
        std::weak_ptr<Connection> connection;
        std::size_t bytes = 0;
        Clock::time_point progress;  // when it last drained anything (or began)
        bool closing = false;
    };

    // An admitted request's answer is built (and held, when there is one): the next may go.
    void built() {
        std::lock_guard lock(held_mutex);
        if (building > 0) --building;
    }
    // Any strand: `c` holds `bytes` of answer from now on.
    void hold(const std::shared_ptr<Connection>& c, std::size_t bytes) {
        std::lock_guard lock(held_mutex);
        held_total += bytes;
        held_peak = std::max(held_peak, held_total);
        held.push_back(Held{c.get(), c, bytes, Clock::now(), false});
    }
    // Some of the answer of `c` drained.
    void drained(const Connection* c) {
        std::lock_guard lock(held_mutex);
        for (Held& h : held) {
            if (h.key == c) h.progress = Clock::now();
        }
    }
    // The answer of `c` is gone (written, or its connection ended).
    void release(const Connection* c) {
        std::lock_guard lock(held_mutex);
        std::erase_if(held, [&](const Held& h) {
            if (h.key != c) return false;
            held_total -= h.bytes;
            return true;
        });
    }
    std::size_t bytes_held() const {
        std::lock_guard lock(held_mutex);
        return held_total;
    }
    std::size_t bytes_peak() const {
        std::lock_guard lock(held_mutex);
        return held_peak;
    }
    // Data requests waiting for room, each under a ticket: the one naming the fewest ids goes
    // first (then the earliest), so that a client asking for a few messages is not kept behind
    // the answers of those that ask for whole areas.
    struct Waiting {
        std::size_t weight = 0;
        std::uint64_t ticket = 0;
        bool operator<(const Waiting& o) const { return weight != o.weight ? weight < o.weight : ticket < o.ticket; }
    };
    std::uint64_t enqueue(std::size_t weight) {
        std::lock_guard lock(held_mutex);
        const std::uint64_t ticket = ++next_ticket;
        waiting.push_back(Waiting{weight, ticket});
        return ticket;
    }
    void withdraw(std::uint64_t ticket) {
        std::lock_guard lock(held_mutex);
        std::erase_if(waiting, [&](const Waiting& w) { return w.ticket == ticket; });
    }
    // True when the request under `ticket` goes now (it leaves the queue): it is the first
    // waiting and the answers held are below `cap`. When they are at it, the first waiting
    // closes the connection whose answer has drained nothing for longest, if that was at least
    // `grace` ago (the room comes once its coroutine has let the answer go).
    bool admit(std::uint64_t ticket, std::size_t cap, Clock::duration grace) {
        std::shared_ptr<Connection> victim;
        {
            std::lock_guard lock(held_mutex);
            const auto first = std::min_element(waiting.begin(), waiting.end());
            if (first == waiting.end() || first->ticket != ticket) return false;
            if (building > 0) return false;  // one answer is built at a time
            if (held_total < cap) {
                waiting.erase(first);
                ++building;
                return true;
            }
            Held* stalled = nullptr;
            const auto now = Clock::now();
            for (Held& h : held) {
                if (h.closing) return false;  // room is on its way
                if (now - h.progress < grace) continue;
                if (!stalled || h.progress < stalled->progress) stalled = &h;
            }
            if (!stalled) return false;
            victim = stalled->connection.lock();
            if (!victim) return false;
            stalled->closing = true;
        }
        undrained.fetch_add(1);
        // Any peer can ask and not read at will: counted past a few lines.
        logging::log_repeated(log(), spdlog::level::warn, "log_hub_connection_undrained",
                              {{"limit", std::to_string(cap)}});
        asio::post(victim->strand, [victim] { victim->close(); });
        return false;
    }

    mutable std::mutex held_mutex;  // a leaf
    std::vector<Held> held;
    std::size_t held_total = 0;
    std::size_t held_peak = 0;
    std::vector<Waiting> waiting;
    std::uint64_t next_ticket = 0;
    int building = 0;  // admitted requests whose answers are not held yet
    std::atomic<std::uint64_t> undrained{0};
};

EchoDesk::EchoDesk(std::string node_id, EchoDeskOptions options)
    : node_id_(std::move(node_id)),
      options_(std::move(options)),
      connections_(std::make_shared<Connections>()),
      radio_queue_(FairQueue<RadioJob>::Limits{options_.radio_queue_limit, options_.radio_sender_limit}),
      air_share_(options_.radio_share),
      cache_(options_.cache_limits) {
    asio::post(*data_pool_, [] { pthread_setname_np(pthread_self(), "tvesk-desk-data"); });
}

EchoDesk::~EchoDesk() {
    data_pool_->join();
    for (std::size_t r = 0; r < ROAD_COUNT; ++r) {
        if (!radio_workers_[r].joinable()) continue;
        radio_workers_[r].request_stop();
        radio_wake_[r].notify_all();
        radio_workers_[r].join();
    }
}

std::string EchoDesk::node_id() const {
    if (options_.node_id_provider) return options_.node_id_provider();
    return node_id_;
}

std::string EchoDesk::sender_text(std::uint32_t node) { return frame_forge::canonical_node_id(node); }

Bytes EchoDesk::pack_answer(int type, const Json& payload) const { return FrameForge::pack(type, node_id(), payload); }

// ---------------------------------------------------------------- dispatch

std::optional<Bytes> EchoDesk::_dispatch(int packet_type, const Json& payload,
                                         const std::optional<std::string>& sender_id, const std::string& via,
                                         const std::string& requester) {
    if (!options_.db_file) return _dispatch_inner(packet_type, payload, sender_id, via, requester);
    // Only this thread's store calls move; the previous file comes back on
    // every way out.
    database::DbFileOverride use(*options_.db_file);
    return _dispatch_inner(packet_type, payload, sender_id, via, requester);
}

bool EchoDesk::is_hub_request(int packet_type) {
    switch (packet_type) {
        case frame_forge::REQ_AREA_LIST:
        case frame_forge::AREAFIX_CMD:
        case frame_forge::ECHO_MSG:
        case frame_forge::SYNC_REQ:
        case frame_forge::GET_DATA:
            return true;
        default:
            return false;
    }
}

std::optional<Bytes> EchoDesk::_dispatch_inner(int packet_type, const Json& payload,
                                               const std::optional<std::string>& sender_id, const std::string& via,
                                               const std::string& requester) {
    switch (packet_type) {
        case frame_forge::REQ_AREA_LIST:
            return _handle_req_area_list(payload, via, sender_id, requester);
        case frame_forge::AREAFIX_CMD:
            return _handle_areafix_cmd(payload);
        case frame_forge::ECHO_MSG:
            return _handle_echo_msg(payload, via);
        case frame_forge::SYNC_REQ:
            return _handle_sync_req(
                payload, sender_id,
                via == "radio" ? std::optional<std::size_t>(radio_answer_max_bytes()) : std::nullopt);
        case frame_forge::GET_DATA: {
            std::optional<std::size_t> budget;
            if (via == "radio") {
                budget = radio_answer_max_bytes();
                if (sender_id) {
                    // What is left of the requester's share of air and of the budget, in bytes of
                    // one pass of fragments.
                    const std::uint32_t sender = frame_forge::_normalize_node_id(*sender_id);
                    bool heard = false;
                    bool by_broker = false;
                    {
                        std::lock_guard lock(radio_lock_);
                        heard = heard_on_air(sender, options_.clock->now());
                        by_broker = !heard && radio_ && radio_->broker_leg_up();
                    }
                    // An answer that goes to the broker alone spends no air.
                    const double room = by_broker ? std::numeric_limits<double>::infinity()
                                                  : air_share_.room(AirShare::Who{sender, heard}, share_now());
                    const double per_fragment = std::max(fragment_air(), 1e-9);
                    const double fragments = std::floor(room / per_fragment);
                    const std::size_t payload =
                        static_cast<std::size_t>(std::max(0, radio_mtu_.load())) > frame_forge::FRAGMENT_HEADER_SIZE
                            ? static_cast<std::size_t>(radio_mtu_.load()) - frame_forge::FRAGMENT_HEADER_SIZE
                            : std::size_t{1};
                    const std::size_t room_bytes = fragments >= static_cast<double>(frame_forge::MAX_FRAGMENTS)
                                                       ? *budget
                                                       : static_cast<std::size_t>(fragments) * payload;
                    budget = std::min(*budget, room_bytes);
                }
            }
            return _handle_get_data(payload, sender_id, budget);
        }
        default:
            return std::nullopt;
    }
}

EchoDesk::AnswerTally EchoDesk::radio_answers(int answer_type) const {
    std::lock_guard lock(tally_lock_);
    return answer_type >= 0 && answer_type < 256 ? answer_tally_[static_cast<std::size_t>(answer_type)] : AnswerTally{};
}

std::size_t EchoDesk::radio_answer_max_bytes() const {
    const auto mtu = static_cast<std::size_t>(std::max(0, radio_mtu_.load()));
    const std::size_t per_fragment =
        mtu > frame_forge::FRAGMENT_HEADER_SIZE ? mtu - frame_forge::FRAGMENT_HEADER_SIZE : std::size_t{1};
    return std::min(options_.radio_answer_max_fragments, frame_forge::MAX_FRAGMENTS) * per_fragment;
}

// ---------------------------------------------------------------- area lists

Bytes EchoDesk::_handle_req_area_list(const Json& payload_in, const std::string& via,
                                      const std::optional<std::string>& sender_id, const std::string& requester) {
    const Json payload = (payload_in.is_null() || payload_in.empty()) ? Json::object() : payload_in;
    if (!payload.is_object()) throw std::invalid_argument("area-list request payload is not a map");

    auto want = payload.find("want");
    if (want != payload.end() && want->is_string() && want->get<std::string>() == "geo_index") {
        Json globals = Json::array();
        for (const auto& area : DatabaseManager::get_areas_with_counts()) {
            const bool global = !area.scope || area.scope->empty() || *area.scope == "global";
            if (global && in_catalog(area)) globals.push_back(area_entry(area));
        }
        Json index = Json::object();
        for (const auto& [country, regions] : DatabaseManager::geo_index()) index[country] = regions;
        Json out = Json::object();
        out["geo_index"] = index;
        out["global_areas"] = globals;
        log()->info(LocaleManager::tr("log_hub_recv_req_area_list", {{"count", std::to_string(index.size())}}));
        return pack_answer(frame_forge::RESP_AREA_LIST, out);
    }

    auto pick = payload.find("pick");
    if (pick != payload.end() && pick->is_object()) {
        auto country = pick->find("country");
        if (country != pick->end() && country->is_string() && !country->get<std::string>().empty()) {
            std::optional<std::string> region;
            auto r = pick->find("region");
            if (r != pick->end() && !r->is_null()) {
                if (!r->is_string()) throw std::invalid_argument("pick region is not text");
                region = r->get<std::string>();
            }
            Json available = Json::array();
            const auto leaf = DatabaseManager::areas_for_leaf(
                country->get<std::string>(), region ? std::optional<std::string_view>(*region) : std::nullopt);
            for (const auto& area : leaf) {
                if (in_catalog(area)) available.push_back(area_entry(area));
            }
            log()->info(LocaleManager::tr("log_hub_recv_req_area_list", {{"count", std::to_string(available.size())}}));
            Json out = Json::object();
            out["available_areas"] = available;
            return pack_answer(frame_forge::RESP_AREA_LIST, out);
        }
    }

    const auto echo_regions = echo_regions_of(payload);
    Json available = Json::array();
    Json names = Json::array();
    for (const auto& area : DatabaseManager::get_areas_with_counts()) {
        if (DatabaseManager::area_matches_regions(area, echo_regions) && in_catalog(area)) {
            available.push_back(area_entry(area));
            names.push_back(area.name);
        }
    }
    Json out = Json::object();
    out["available_areas"] = available;
    out["subscriptions"] = names;
    const bool internet = via != "radio";
    if (internet && payload.contains("stats_reports")) {
        const census_rumor::StatsReportStore::Source source{.requester = requester.empty() ? via : requester};
        const int accepted = census_rumor::STORE.ingest(payload["stats_reports"], source);
        Json fresh = Json::array();
        for (auto& report : census_rumor::STORE.fresh()) fresh.push_back(std::move(report));
        out["stats_reports"] = fresh;
        log()->debug(LocaleManager::tr("log_census_rumor_received", {{"count", std::to_string(accepted)}}));
    }
    if (internet && options_.node_info_provider) {
        try {
            Json info = options_.node_info_provider();
            if (info.is_object() && !info.empty()) out["node"] = std::move(info);
        } catch (...) {
            // The identity is optional; the answer goes on without it.
        }
    }
    log()->info(LocaleManager::tr("log_hub_recv_req_area_list", {{"count", std::to_string(available.size())}}));
    return pack_answer(frame_forge::RESP_AREA_LIST, out);
}

// ---------------------------------------------------------------- intake

Bytes EchoDesk::_handle_areafix_cmd(const Json& payload) {
    if (!payload.is_object()) throw std::invalid_argument("areafix payload is not a map");
    std::string command;
    if (auto it = payload.find("command"); it != payload.end()) {
        command = it->is_string() ? it->get<std::string>() : it->dump();
    }
    log()->info(LocaleManager::tr("log_hub_recv_areafix_cmd", {{"command", command}}));
    return pack_answer(frame_forge::ACK, Json{{"status", "OK"}});
}

Bytes EchoDesk::_handle_echo_msg(const Json& payload, const std::string& via) {
    models::Message msg;
    try {
        msg = models::Message::from_dict(payload);
    } catch (const models::FieldTooLong& e) {
        // Refused whole, and acknowledged as every handled push is: the sender records the
        // acknowledgement and stops pushing a message no node will take.
        std::string msg_id;
        if (auto it = payload.find("msg_id"); it != payload.end() && it->is_string()) msg_id = it->get<std::string>();
        logging::log_repeated(log(), spdlog::level::warn, "log_hub_echo_msg_too_large",
                              {{"msg_id", msg_id.size() <= kMaxNamedMsgIdBytes ? msg_id : std::string("-")},
                               {"field", e.field()},
                               {"size", std::to_string(e.size())},
                               {"limit", std::to_string(e.limit())},
                               {"via", via}});
        Json ack{{"status", "OK"}};
        if (!msg_id.empty() && msg_id.size() <= kMaxNamedMsgIdBytes) ack["msg_id"] = msg_id;
        return pack_answer(frame_forge::ACK, ack);
    }
    const std::string own = node_id();
    const std::string area = msg.area_name;
    // What comes by radio must go back by radio: a message whose data answer alone would
    // pass the bound of a radio answer is refused whole, and acknowledged by name so that
    // its sender stops pushing it.
    if (via == "radio") {
        const std::size_t alone = _radio_data_size(area, msg);
        const std::size_t bound = radio_answer_max_bytes();
        if (alone > bound) {
            const std::string named = msg.msg_id.size() <= kMaxNamedMsgIdBytes ? msg.msg_id : std::string("-");
            logging::log_repeated(
                log(), spdlog::level::warn, "log_hub_echo_msg_too_large_for_radio",
                {{"msg_id", named}, {"area", area}, {"size", std::to_string(alone)}, {"limit", std::to_string(bound)}});
            Json ack{{"status", "OK"}};
            if (msg.msg_id.size() <= kMaxNamedMsgIdBytes) ack["msg_id"] = msg.msg_id;
            return pack_answer(frame_forge::ACK, ack);
        }
    }
    // A title beyond the bound of a subject is no title a node writes: the area keeps its name.
    std::string title = area;
    if (auto it = payload.find("area_title"); it != payload.end() && it->is_string() &&
                                              !it->get<std::string>().empty() &&
                                              it->get<std::string>().size() <= models::MAX_SUBJECT_BYTES) {
        title = it->get<std::string>();
    }
    const auto taken = ledger::take_in(std::move(msg), {own, ledger::AreaRule::governance}, title);
    const models::Message& m = taken.message;
    const bool personal = area == database::NETMAIL_AREA;
    const bool visible = !personal || addressed_to(m.to_node, own);

    const std::string verified = m.is_verified ? (*m.is_verified ? "true" : "false") : "none";
    log()->info(LocaleManager::tr("log_hub_recv_echo_msg",
                                  {{"area", area}, {"from_node", m.from_node}, {"verified", verified}, {"via", via}}));
    if (taken.stored && visible && options_.on_message_stored) options_.on_message_stored(area);
    // The acknowledgement names the message: on the radio a push sent twice is answered twice,
    // and the sender must not take the second answer for that of its next push. An id longer
    // than any message id is not repeated: the answer may go out on the air for a request that
    // came from a broker, and its size must not follow the sender's input.
    Json ack{{"status", "OK"}};
    if (m.msg_id.size() <= kMaxNamedMsgIdBytes) ack["msg_id"] = m.msg_id;
    return pack_answer(frame_forge::ACK, ack);
}

// ---------------------------------------------------------------- offers and data

std::size_t EchoDesk::_radio_data_size(const std::string& area, const models::Message& m) const {
    Json out = Json::object();
    out["area"] = area;
    out["messages"] = Json::array({ledger::wire_form(m).to_dict()});
    return FrameForge::pack(frame_forge::RESP_DATA, node_id(), out).size();
}

bool EchoDesk::_first_untravelable(const std::string& area, const std::string& msg_id) {
    std::lock_guard lock(untravelable_lock_);
    std::string key = area;
    key.push_back('\0');
    key += msg_id;
    if (!untravelable_logged_.insert(key).second) return false;
    untravelable_order_.push_back(std::move(key));
    while (untravelable_order_.size() > kUntravelableRemembered) {
        untravelable_logged_.erase(untravelable_order_.front());
        untravelable_order_.pop_front();
    }
    return true;
}

std::pair<std::optional<std::string>, std::optional<std::string>> EchoDesk::_netmail_filters(
    const Json& area, const std::optional<std::string>& sender_id) {
    if (!area.is_string() || area.get<std::string>() != database::NETMAIL_AREA) return {std::nullopt, std::nullopt};
    // The frame's sender is only a claim: one that names this hub is nobody's
    // recipient (on the radio such frames are the board's own echo, dropped
    // before they get here).
    if (sender_id && names_node(*sender_id, node_id())) return {std::string(), std::nullopt};
    const std::string role =
        options_.node_role_lookup && sender_id ? options_.node_role_lookup(*sender_id) : std::string("CLIENT");
    if (is_hub_role(role)) return {std::nullopt, node_id()};
    // A requester without an id is nobody's recipient: it sees no personal mail.
    return {sender_id.value_or(std::string()), std::nullopt};
}

Bytes EchoDesk::_handle_sync_req(const Json& payload, const std::optional<std::string>& sender_id,
                                 std::optional<std::size_t> radio_bound) {
    if (sender_id && options_.on_peer_pulling) options_.on_peer_pulling(*sender_id);
    if (!payload.is_object()) throw std::invalid_argument("sync request payload is not a map");

    struct Ask {
        std::string area, since_id, since_ts;
        std::optional<std::string> recipient, excluded;
    };
    auto ask_of = [&](const Json& request) {
        Ask a{text_of(request, "area"), text_of(request, "since_id"), text_of(request, "since_ts"), {}, {}};
        std::tie(a.recipient, a.excluded) = _netmail_filters(Json(a.area), sender_id);
        return a;
    };
    std::vector<Ask> asks;
    const auto areas = payload.find("areas");
    const bool batch = areas != payload.end();
    if (batch) {
        if (!areas->is_array()) throw std::invalid_argument("areas is not a list");
        std::vector<std::string> asked;
        for (const auto& element : *areas) {
            if (!element.is_object()) throw std::invalid_argument("an element of areas is not a map");
            asked.push_back(text_of(element, "area"));
        }
        log()->debug(LocaleManager::tr("log_hub_batch_sync_req_areas", {{"areas", join_or_dash(asked)}}));
        for (const auto& element : *areas) asks.push_back(ask_of(element));
    } else {
        asks.push_back(ask_of(payload));
    }

    // Everything the answer depends on besides the store's content.
    const std::string own = node_id();
    const std::filesystem::path file = database::db_file();
    Json key_parts = Json::array({"SYNC_REQ", file.string(), own, batch, radio_bound ? Json(*radio_bound) : Json()});
    for (const auto& a : asks) {
        key_parts.push_back(Json::array({a.area, a.since_id, a.since_ts, opt_text(a.recipient), opt_text(a.excluded)}));
    }
    const std::string key = key_parts.dump();

    std::optional<CachedAnswer> answer;
    std::uint64_t mark = 0;
    if (options_.cache_answers) {
        mark = cache_.mark(file);  // before the store is asked
        answer = cache_.find(key, mark);
    }
    if (!answer && radio_bound) {
        std::vector<RadioOfferAsk> radio_asks;
        for (const auto& a : asks) radio_asks.push_back({a.area, a.since_id, a.since_ts, a.recipient, a.excluded});
        answer = _radio_offer(radio_asks, batch, *radio_bound);
        if (options_.cache_answers) cache_.put(key, mark, *answer);
    }
    if (!answer) {
        Json offers = Json::array();
        std::vector<std::size_t> counts;
        for (const auto& a : asks) {
            auto items = DatabaseManager::get_message_hashes_for_area(
                a.area, a.since_id, database::NetmailFilter{a.recipient, a.excluded}, a.since_ts);
            // The hub's own personal mail is never served, whichever id the
            // requester claims and however the sender spelled the hub's id.
            if (a.recipient || a.excluded) {
                std::erase_if(items, [&](const database::OfferItem& i) { return addressed_to(i.to_node, own); });
            }
            Json offer = Json::array();
            for (const auto& item : items) offer.push_back(item.to_json());
            Json entry = Json::object();
            entry["area"] = a.area;
            entry["offer"] = std::move(offer);
            offers.push_back(std::move(entry));
            counts.push_back(items.size());
        }
        Json out = Json::object();
        if (batch) {
            out["offers"] = std::move(offers);
        } else {
            out = std::move(offers[0]);
        }
        answer = CachedAnswer{std::make_shared<const Bytes>(FrameForge::pack(frame_forge::SYNC_OFFER, own, out)),
                              std::move(counts)};
        if (options_.cache_answers) cache_.put(key, mark, *answer);
    }

    std::vector<std::string> answered;
    for (std::size_t i = 0; i < asks.size(); ++i) {
        const auto& a = asks[i];
        // An area a radio answer had no room for is left to the client's next request.
        if (i >= answer->counts.size()) break;
        log()->info(LocaleManager::tr("log_hub_recv_sync_req", {{"area", a.area},
                                                                {"since_id", a.since_id.empty() ? "-" : a.since_id},
                                                                {"count", std::to_string(answer->counts.at(i))}}));
        answered.push_back(a.area);
    }
    if (batch) log()->debug(LocaleManager::tr("log_hub_batch_sync_offer_areas", {{"areas", join_or_dash(answered)}}));
    return *answer->frame;
}

// The radio's offers fit one radio answer. After an id the area holds they list what arrived
// after it, oldest first, as far as the bound allows: the client asks on after the last id
// listed. Without such an id they are the whole window (in store order) when it fits, else
// the window's first arrival followed by the newest arrivals that fit (in arrival order):
// every new message shows, even to a peer that never names an id, and a client can walk the
// whole window from its start. A batch answer serves its first `kRadioBatchAreas` areas,
// each with an equal part of the bound; from the first area for which not even one id has
// room, the areas are left out of it (the client asks for them again).
CachedAnswer EchoDesk::_radio_offer(const std::vector<RadioOfferAsk>& asks, bool batch, std::size_t bound) {
    const std::string own = node_id();
    auto entry_of = [](const std::string& area, const std::vector<database::OfferItem>& items, std::size_t first,
                       std::size_t count, bool with_anchor) {
        Json offer = Json::array();
        if (with_anchor) offer.push_back(items.front().to_json());
        for (std::size_t i = first; i < first + count; ++i) offer.push_back(items[i].to_json());
        Json entry = Json::object();
        entry["area"] = area;
        entry["offer"] = std::move(offer);
        return entry;
    };
    struct Listed {
        std::string area;
        std::vector<database::OfferItem> items;  // in arrival order
        bool after_known = false;
        std::vector<database::OfferItem> whole;  // without a known id: the offer in store order
    };
    // A radio batch answers for its first areas only: the rest are the client's next request.
    const std::size_t served = batch ? std::min(asks.size(), kRadioBatchAreas) : std::min<std::size_t>(asks.size(), 1);
    std::vector<Listed> listed;
    for (std::size_t i = 0; i < served; ++i) {
        const auto& a = asks[i];
        // An area asked again with the same bounds is the same list.
        if (auto same = std::find_if(asks.begin(), asks.begin() + static_cast<std::ptrdiff_t>(i),
                                     [&](const RadioOfferAsk& b) {
                                         return b.area == a.area && b.since_id == a.since_id &&
                                                b.since_ts == a.since_ts && b.recipient == a.recipient &&
                                                b.excluded == a.excluded;
                                     });
            same != asks.begin() + static_cast<std::ptrdiff_t>(i)) {
            listed.push_back(listed[static_cast<std::size_t>(same - asks.begin())]);
            continue;
        }
        const database::NetmailFilter filter{a.recipient, a.excluded};
        auto found = DatabaseManager::get_offer_by_arrival(a.area, a.since_id, filter, a.since_ts);
        auto own_mail = [&](const database::OfferItem& i) { return addressed_to(i.to_node, own); };
        if (a.recipient || a.excluded) std::erase_if(found.items, own_mail);
        Listed l{a.area, std::move(found.items), found.after_known, {}};
        if (!l.after_known) {
            l.whole = DatabaseManager::get_message_hashes_for_area(a.area, a.since_id, filter, a.since_ts);
            if (a.recipient || a.excluded) std::erase_if(l.whole, own_mail);
        }
        listed.push_back(std::move(l));
    }
    // One area's entry fitted to `room` bytes of a frame of its own; `strict`: nothing when
    // not even one id fits (else that one id goes).
    auto fit = [&](const Listed& l, std::size_t room, bool strict) -> std::optional<Json> {
        const std::size_t n = l.items.size();
        auto size_of = [&](const Json& entry) { return FrameForge::pack(frame_forge::SYNC_OFFER, own, entry).size(); };
        if (n == 0) {
            Json entry = entry_of(l.area, l.items, 0, 0, false);
            if (strict && size_of(entry) > room) return std::nullopt;
            return entry;
        }
        // Oldest first after a known id; otherwise the whole list when it fits, else the
        // first arrival and the newest that fit.
        auto make = [&](std::size_t count) {
            if (l.after_known) return entry_of(l.area, l.items, 0, count, false);
            if (count >= n) return entry_of(l.area, l.whole, 0, l.whole.size(), false);
            return entry_of(l.area, l.items, n - count, count, true);
        };
        // Every listed id takes at least a byte of the frame: no more than `room` are tried,
        // so the work stays bounded however large the area is.
        if (n <= room && size_of(make(n)) <= room) return make(n);
        // The most items that fit (sizes grow with the count); without the anchor's list
        // whole, one less is left for the newest.
        const std::size_t most = std::min(l.after_known ? n : n - 1, room);
        std::size_t lo = 0, hi = most;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo + 1) / 2;
            if (size_of(make(mid)) <= room) {
                lo = mid;
            } else {
                hi = mid - 1;
            }
        }
        if (l.after_known && lo == 0) {  // not even one id
            if (strict) return std::nullopt;
            lo = 1;
        }
        if (strict && !l.after_known && size_of(make(lo)) > room) return std::nullopt;
        return make(lo);
    };

    Json offers = Json::array();
    std::vector<std::size_t> counts;
    if (!batch) {
        auto entry = fit(listed.front(), bound, false);
        counts.push_back(entry->at("offer").size());
        if (counts.back() < listed.front().items.size()) {
            log()->debug(
                LocaleManager::tr("log_hub_radio_offer_cut", {{"area", listed.front().area},
                                                              {"count", std::to_string(counts.back())},
                                                              {"total", std::to_string(listed.front().items.size())}}));
        }
        return CachedAnswer{std::make_shared<const Bytes>(FrameForge::pack(frame_forge::SYNC_OFFER, own, *entry)),
                            std::move(counts)};
    }
    // Each area an equal part; the last areas go while the whole frame does not fit.
    // (Less the room the batch's own keys take.)
    constexpr std::size_t kBatchFrame = 128;
    const std::size_t part =
        (bound > 2 * kBatchFrame ? bound - kBatchFrame : bound) / std::max<std::size_t>(1, listed.size());
    for (const auto& l : listed) {
        auto entry = fit(l, part, true);
        if (!entry) break;
        counts.push_back(entry->at("offer").size());
        offers.push_back(std::move(*entry));
    }
    for (;;) {
        Json out = Json::object();
        out["offers"] = offers;
        Bytes frame = FrameForge::pack(frame_forge::SYNC_OFFER, own, out);
        if (frame.size() <= bound || offers.empty()) {
            return CachedAnswer{std::make_shared<const Bytes>(std::move(frame)), std::move(counts)};
        }
        offers.erase(offers.end() - 1);
        counts.pop_back();
    }
}

std::optional<Bytes> EchoDesk::_handle_get_data(const Json& payload, const std::optional<std::string>& sender_id,
                                                std::optional<std::size_t> air_budget) {
    if (!payload.is_object()) throw std::invalid_argument("data request payload is not a map");
    const std::string area = text_of(payload, "area");
    std::vector<std::string> ids;
    std::size_t named = 0;
    if (auto it = payload.find("msg_ids"); it != payload.end()) {
        if (!it->is_array()) throw std::invalid_argument("msg_ids is not a list");
        for (const auto& id : *it) {
            if (!id.is_string()) throw std::invalid_argument("msg_ids holds a value that is not text");
            ++named;
            // On the radio only the first ids named are served, each once; the rest are the
            // client's next request.
            if (air_budget) {
                auto text = id.get<std::string>();
                if (std::find(ids.begin(), ids.end(), text) != ids.end()) continue;
                if (ids.size() >= options_.radio_data_max_ids) continue;
                ids.push_back(std::move(text));
            } else {
                ids.push_back(id.get<std::string>());
            }
        }
    }
    const auto [recipient, excluded] = _netmail_filters(Json(area), sender_id);

    const std::string own = node_id();
    const std::filesystem::path file = database::db_file();
    const Json budget_key = air_budget ? Json(*air_budget) : Json(nullptr);
    const std::string key =
        Json::array({"GET_DATA", file.string(), own, area, opt_text(recipient), opt_text(excluded), ids, budget_key})
            .dump();
    std::optional<CachedAnswer> answer;
    std::uint64_t mark = 0;
    if (options_.cache_answers) {
        mark = cache_.mark(file);  // before the store is asked
        answer = cache_.find(key, mark);
    }
    if (!answer) {
        auto fetch = [&](const std::vector<std::string>& wanted) {
            auto got = DatabaseManager::get_messages_by_ids(area, wanted, database::NetmailFilter{recipient, excluded});
            if (recipient || excluded) {
                std::erase_if(got, [&](const models::Message& m) { return addressed_to(m.to_node, own); });
            }
            return got;
        };
        // A stream answer reads the store in pieces below, up to its bound.
        auto found = air_budget ? fetch(ids) : std::vector<models::Message>{};
        auto pack_of = [&](const Json& messages) {
            Json out = Json::object();
            out["area"] = area;
            out["messages"] = messages;
            return FrameForge::pack(frame_forge::RESP_DATA, own, out);
        };
        Json messages = Json::array();
        std::size_t packed = 0, left_out = 0, untravelable = 0;
        Bytes frame;
        if (!air_budget) {
            // Messages in store order while their text stays within the stream answer's bound
            // (the first always goes, whatever its size); the rest is the client's next request.
            // The store is read a piece of the ids at a time (each id once), so that a request
            // naming many large messages costs no more memory than the answer's bound.
            std::vector<std::string> distinct;
            {
                std::unordered_set<std::string> seen;
                for (const auto& id : ids) {
                    if (seen.insert(id).second) distinct.push_back(id);
                }
            }
            std::size_t text_bytes = 0;
            bool full = false;
            for (std::size_t from = 0; from < distinct.size() && !full; from += STREAM_FETCH_PIECE) {
                const std::size_t to = std::min(distinct.size(), from + STREAM_FETCH_PIECE);
                const std::vector<std::string> piece(distinct.begin() + static_cast<std::ptrdiff_t>(from),
                                                     distinct.begin() + static_cast<std::ptrdiff_t>(to));
                for (const auto& m : fetch(piece)) {
                    if (full) {
                        ++left_out;
                        continue;
                    }
                    Json one = ledger::wire_form(m).to_dict();
                    const std::size_t size = one.dump().size() + 1;
                    if (packed > 0 && text_bytes + size > options_.stream_answer_max_bytes) {
                        full = true;
                        ++left_out;
                        continue;
                    }
                    text_bytes += size;
                    messages.push_back(std::move(one));
                    ++packed;
                }
                if (full) left_out += distinct.size() - to;  // not read: held or not, the next request's
            }
            if (left_out > 0) {
                log()->debug(LocaleManager::tr("log_hub_stream_data_left_out",
                                               {{"area", area}, {"count", std::to_string(left_out)}}));
            }
            frame = pack_of(messages);
        } else {
            // Messages in store order while the frame keeps within the budget. One that does
            // not fit the bound of a radio answer even alone never travels by radio: it is
            // left out and the others go on. The first one that fits alone but not beside
            // those taken ends the answer: it and the rest are the client's next request.
            const std::size_t bound = radio_answer_max_bytes();
            frame = pack_of(messages);
            for (std::size_t i = 0; i < found.size(); ++i) {
                Json one = ledger::wire_form(found[i]).to_dict();
                messages.push_back(one);
                Bytes trial = pack_of(messages);
                if (trial.size() <= *air_budget) {
                    frame = std::move(trial);
                    ++packed;
                    continue;
                }
                messages.erase(messages.end() - 1);
                const std::size_t alone = pack_of(Json::array({std::move(one)})).size();
                if (alone > bound) {
                    // Said once for each message, not at every request that names it.
                    ++untravelable;
                    if (_first_untravelable(area, found[i].msg_id)) {
                        logging::log_repeated(log(), spdlog::level::warn, "log_hub_get_data_too_large_for_radio",
                                              {{"area", area},
                                               {"msg_id", found[i].msg_id},
                                               {"size", std::to_string(alone)},
                                               {"limit", std::to_string(bound)}});
                    }
                    continue;
                }
                left_out = found.size() - i;
                break;
            }
            // Nothing fits what is left of the requester's share: no answer goes (an empty
            // one would tell the client the hub holds none of them).
            if (packed == 0 && left_out > 0) {
                radio_withheld_.fetch_add(1);
                log()->debug(LocaleManager::tr("log_hub_get_data_share_spent",
                                               {{"area", area}, {"count", std::to_string(left_out)}}));
                return std::nullopt;
            }
            if (left_out > 0 || named > ids.size()) {
                log()->debug(
                    LocaleManager::tr("log_hub_get_data_left_out",
                                      {{"area", area}, {"count", std::to_string(left_out + (named - ids.size()))}}));
            }
        }
        (void)untravelable;
        answer = CachedAnswer{std::make_shared<const Bytes>(std::move(frame)), {packed}};
        if (options_.cache_answers) cache_.put(key, mark, *answer);
    }
    log()->info(LocaleManager::tr(
        "log_hub_recv_get_data",
        {{"area", area}, {"requested", std::to_string(named)}, {"count", std::to_string(answer->counts.at(0))}}));
    return *answer->frame;
}

// ---------------------------------------------------------------- radio side

void EchoDesk::start_radio(const RadioFactory& make_carrier, int mtu) {
    stop_radio();
    radio_mtu_.store(mtu);
    auto carrier = make_carrier(mtu, options_.proto_via_mqtt);
    if (!carrier) throw std::invalid_argument("radio factory gave no carrier");
    {
        std::lock_guard lock(radio_lock_);
        radio_ = carrier;
        for (const Road road : {Road::air, Road::broker}) {
            auto& worker = radio_workers_[static_cast<std::size_t>(road)];
            if (!worker.joinable())
                worker = std::jthread([this, road](std::stop_token stop) { radio_worker_loop(stop, road); });
        }
    }
    carrier->subscribe_roads([this](std::uint32_t sender, const Bytes& frame, bool via_broker) {
        _on_radio_frame(sender, frame, via_broker);
    });
}

void EchoDesk::stop_radio() {
    std::shared_ptr<RadioLink> carrier;
    {
        std::lock_guard lock(radio_lock_);
        carrier = radio_;
    }
    if (!carrier) return;
    carrier->unsubscribe();
    std::lock_guard lock(radio_lock_);
    if (radio_ == carrier) radio_.reset();
}

bool EchoDesk::has_radio() const {
    std::lock_guard lock(radio_lock_);
    return radio_ != nullptr;
}

void EchoDesk::_on_radio_frame(std::uint32_t sender_id, const Bytes& frame, bool via_broker) {
    if (sender_id == frame_forge::_normalize_node_id(node_id())) return;
    auto unpacked = FrameForge::unpack(frame);  // a frame that does not decode fails to the carrier
    const double now = options_.clock->now();
    // Any frame of the own channel heard on the air (a beacon, an answer, a request) makes its
    // sender one that an addressed answer can reach; the broker proves nothing.
    if (!via_broker) {
        std::lock_guard lock(radio_lock_);
        note_heard_on_air(sender_id, now);
    }
    // Answers and notices (offers, data, acknowledgements, beacons) are for this node's own
    // client side, never for the hub: they take no place in a sender's share of the queue.
    if (!is_hub_request(unpacked.packet_type)) return;
    // A copy of a request already heard is answered by the first copy's answer, sent again
    // on the road the copy came by; a copy heard while the first is still being answered
    // waits for nothing (that answer is on its way). A link that cannot tell a frame's
    // transport id (a test's scripted one) hands every frame on.
    RadioJob job{unpacked.packet_type, std::move(unpacked.payload), sender_id};
    if (const auto transport_id = air_carrier::delivered_transport_id()) {
        auto heard = repeats_.hear(sender_id, *transport_id, frame, via_broker, options_.clock->now());
        if (!heard.first) {
            log()->debug(LocaleManager::tr(heard.answer ? "log_hub_radio_repeat_answered" : "log_hub_radio_repeat",
                                           {{"sender", sender_text(sender_id)},
                                            {"type", std::string(frame_forge::packet_type_name(job.packet_type))},
                                            {"road", via_broker ? "broker" : "air"}}));
            if (!heard.answer) return;
            job.answer_again = std::move(heard.answer);
        } else {
            job.heard = std::move(heard);
        }
    }
    const Road road = via_broker ? Road::broker : Road::air;
    std::lock_guard lock(radio_lock_);
    job.arrived = now;
    job.on_air = heard_on_air(sender_id, now);
    const auto outcome = radio_queue_.put(road, sender_id, std::move(job));
    if (outcome != FairQueue<RadioJob>::Outcome::queued) {
        // Refused, or queued in place of an older request of the busiest sender: one dropped.
        radio_dropped_.fetch_add(1);
        logging::log_repeated(log(), spdlog::level::warn, "log_hub_radio_queue_full",
                              {{"sender", sender_text(sender_id)}});
        if (outcome == FairQueue<RadioJob>::Outcome::refused) return;
    }
    radio_wake_[static_cast<std::size_t>(road)].notify_one();
}

void EchoDesk::radio_worker_loop(std::stop_token stop, Road road) {
    pthread_setname_np(pthread_self(), road == Road::air ? "tvesk-desk-air" : "tvesk-desk-mqtt");
    auto& wake = radio_wake_[static_cast<std::size_t>(road)];
    for (;;) {
        std::optional<RadioJob> job;
        {
            std::unique_lock lock(radio_lock_);
            if (!wake.wait(lock, stop, [this, road] { return !radio_queue_.empty(road); })) return;
            // Small answers first, then requesters not yet served in their window.
            const auto now = share_now();
            job = radio_queue_.take(road, [this, now](std::uint32_t sender, const RadioJob& j) {
                if (j.packet_type != frame_forge::GET_DATA) return 0;
                return air_share_.served(AirShare::Who{sender, j.on_air}, now) ? 2 : 1;
            });
        }
        if (job) handle_radio_job(std::move(*job));
    }
}

void EchoDesk::set_radio_duty_limit(std::function<double()> percent, std::function<double()> used) {
    std::lock_guard lock(radio_lock_);
    duty_limit_ = std::move(percent);
    duty_used_ = std::move(used);
}

void EchoDesk::fit_budget() {
    std::function<double()> limit, used;
    {
        std::lock_guard lock(radio_lock_);
        limit = duty_limit_;
        used = duty_used_;
    }
    double percent = 10.0;
    if (limit) {
        try {
            percent = limit();
        } catch (...) {
            // The board cannot say now: the budget of a board allowed 10 %.
        }
    }
    air_share_.set_scale(std::clamp(percent, 0.0, 100.0) / 10.0);
    double board_used = std::numeric_limits<double>::quiet_NaN();
    if (used) {
        try {
            board_used = used();
        } catch (...) {
            // The board cannot say now: no bound of its own for this answer.
        }
    }
    air_share_.set_board_use(board_used, percent);
}

bool EchoDesk::heard_on_air(std::uint32_t sender, double now) const {
    const auto it = heard_on_air_.find(sender);
    return it != heard_on_air_.end() && now - it->second < options_.radio_share.window;
}

void EchoDesk::note_heard_on_air(std::uint32_t sender, double now) {
    const std::size_t limit = std::max<std::size_t>(options_.radio_heard_limit, 1);
    if (heard_on_air_.size() >= limit && !heard_on_air_.contains(sender)) {
        std::erase_if(heard_on_air_,
                      [&](const auto& entry) { return now - entry.second >= options_.radio_share.window; });
        if (heard_on_air_.size() >= limit) {
            auto oldest = heard_on_air_.begin();
            for (auto it = heard_on_air_.begin(); it != heard_on_air_.end(); ++it)
                if (it->second < oldest->second) oldest = it;
            heard_on_air_.erase(oldest);
        }
    }
    heard_on_air_[sender] = now;
    assert(heard_on_air_.size() <= limit);
}

AirShare::Clock::time_point EchoDesk::share_now() const {
    return AirShare::Clock::time_point(
        std::chrono::duration_cast<AirShare::Clock::duration>(std::chrono::duration<double>(options_.clock->now())));
}

double EchoDesk::fragment_air() const {
    const auto mtu = static_cast<std::size_t>(std::max(0, radio_mtu_.load()));
    return meshlink::packet_airtime_seconds(meshtastic::Config_LoRaConfig_ModemPreset_LONG_FAST, mtu,
                                            air_carrier::PRIVATE_APP_PORTNUM) *
           options_.radio_air_scale;
}

double EchoDesk::estimated_air(std::size_t bytes) const {
    const auto mtu = static_cast<std::size_t>(std::max(0, radio_mtu_.load()));
    const std::size_t per_fragment =
        mtu > frame_forge::FRAGMENT_HEADER_SIZE ? mtu - frame_forge::FRAGMENT_HEADER_SIZE : std::size_t{1};
    const std::size_t full = bytes / per_fragment;
    const std::size_t rest = bytes % per_fragment;
    double air = static_cast<double>(full) * fragment_air();
    if (rest > 0 || full == 0) {
        air += meshlink::packet_airtime_seconds(meshtastic::Config_LoRaConfig_ModemPreset_LONG_FAST,
                                                rest + frame_forge::FRAGMENT_HEADER_SIZE,
                                                air_carrier::PRIVATE_APP_PORTNUM) *
               options_.radio_air_scale;
    }
    return air;
}

void EchoDesk::count_answer(const Bytes& answer) {
    std::lock_guard lock(tally_lock_);
    auto& tally = answer_tally_[answer.size() > 2 ? answer[2] : 0];
    ++tally.count;
    tally.bytes += answer.size();
    tally.largest = std::max<std::uint64_t>(tally.largest, answer.size());
    tally.last = answer.size();
}

EchoDesk::AnswerSent EchoDesk::send_answer(RadioLink& carrier, const Bytes& frame, std::optional<std::uint32_t> dest,
                                           double deadline) {
    AnswerSent out;
    air_carrier::SendReport report;
    // A link that reports resets the report at the start of the send; one that cannot tell
    // leaves this mark, and the answer is charged at its estimate.
    report.fragments_handed = -1;
    out.ok = carrier.send_frame_within(frame, dest, std::max(0.0, deadline - options_.clock->now()), &report);
    if (report.fragments_handed >= 0) {
        out.air_seconds = report.air_seconds;
        out.too_late = report.too_late;
    } else {
        out.too_late = !out.ok && options_.clock->now() >= deadline;
    }
    return out;
}

void EchoDesk::handle_radio_job(RadioJob job) {
    const std::string sender = sender_text(job.sender);
    const double deadline = job.arrived + options_.radio_answer_deadline;
    auto too_late = [&] {
        radio_too_late_.fetch_add(1);
        logging::log_repeated(log(), spdlog::level::warn, "log_hub_radio_answer_too_late", {{"sender", sender}});
    };
    try {
        // Its requester has stopped waiting: nothing is computed or sent.
        if (options_.clock->now() >= deadline) {
            too_late();
            radio_handled_.fetch_add(1);
            return;
        }
        fit_budget();
        bool heard = false;
        {
            std::lock_guard lock(radio_lock_);
            heard = heard_on_air(job.sender, options_.clock->now());
        }
        const AirShare::Who who{job.sender, heard};
        // A copy of a request answered before takes that answer; any other is handled.
        auto answer = job.answer_again ? std::optional<Bytes>(*job.answer_again)
                                       : _dispatch(job.packet_type, job.payload, sender, "radio");
        if (answer && job.heard) repeats_.answered(*job.heard, *answer);
        if (answer) {
            std::shared_ptr<RadioLink> carrier;
            {
                std::lock_guard lock(radio_lock_);
                carrier = radio_;
            }
            // A requester not heard on the air asked through the broker: while the broker leg
            // is up its answer goes there alone, at no cost of air (the air would carry it to
            // nobody who asked, and invented ids then spend nothing of the hub's hour).
            if (!heard && carrier && carrier->broker_leg_up()) {
                count_answer(*answer);
                radio_unheard_.fetch_add(1);
                radio_by_broker_.fetch_add(1);
                if (!carrier->send_frame_to_broker(*answer))
                    logging::log_repeated(log(), spdlog::level::warn, "log_hub_broker_answer_failed",
                                          {{"sender", sender}});
                radio_handled_.fetch_add(1);
                return;
            }
            const double estimate = estimated_air(answer->size());
            const auto now = share_now();
            // A data answer was already cut to what is left of the share. No answer is
            // withheld for its requester's share alone: one waits only while the whole budget
            // is spent too. Requesters not heard on the air have one small pool for every
            // answer (an empty data answer to ids nobody holds included).
            const bool go = heard ? !(air_share_.share_spent(who, now) && air_share_.budget_left(now) < estimate)
                                  : air_share_.room(who, now) >= estimate;
            if (!go) {
                radio_withheld_.fetch_add(1);
                logging::log_repeated(log(), spdlog::level::warn, "log_hub_radio_share_spent",
                                      {{"sender", sender}, {"size", std::to_string(answer->size())}});
            } else if (carrier) {
                count_answer(*answer);
                if (!heard) radio_unheard_.fetch_add(1);
                // Addressed to a requester heard on the air; one broadcast pass to one that was
                // not (no acknowledgements, no retransmissions). Stopped while the request was
                // handled: nothing is sent.
                const auto dest = heard ? std::optional<std::uint32_t>(job.sender) : std::nullopt;
                const auto sent = send_answer(*carrier, *answer, dest, deadline);
                air_share_.charge(who, sent.air_seconds.value_or(estimate), share_now());
                if (sent.too_late) too_late();
            }
        }
    } catch (const std::exception& e) {
        logging::log_repeated(log(), spdlog::level::err, "log_hub_radio_request_failed",
                              {{"sender", sender}, {"error", e.what()}});
    }
    radio_handled_.fetch_add(1);
}

// ---------------------------------------------------------------- TCP side

asio::awaitable<void> EchoDesk::bind() {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(ex);
    auto results = co_await resolver.async_resolve(options_.host, std::to_string(options_.port),
                                                   asio::ip::tcp::resolver::passive, asio::use_awaitable);
    if (results.empty()) throw std::system_error(asio::error::host_not_found);
    const auto endpoint = results.begin()->endpoint();
    auto listener = std::make_shared<Listener>(ex);
    listener->acceptor.open(endpoint.protocol());
    set_cloexec(listener->acceptor.native_handle());
    listener->acceptor.set_option(asio::socket_base::reuse_address(true));
    listener->acceptor.bind(endpoint);
    listener->acceptor.listen(asio::socket_base::max_listen_connections);
    if (server_) {
        std::error_code ignored;
        server_->acceptor.close(ignored);
    }
    server_ = std::move(listener);
}

asio::awaitable<void> EchoDesk::serve_forever() {
    co_await bind();
    auto listener = server_;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer pause(ex);
    try {
        for (;;) {
            std::error_code ec;
            auto connection = std::make_shared<Connection>(asio::make_strand(ex));
            auto& socket = connection->socket;
            co_await listener->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (ec != asio::error::operation_aborted && is_transient_accept_error(ec)) {
                    logging::log_repeated(log(), spdlog::level::warn, "log_hub_accept_failed",
                                          {{"error", ec.message()}});
                    pause.expires_after(std::chrono::milliseconds(100));
                    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                    continue;
                }
                throw std::system_error(ec);
            }
            set_cloexec(socket.native_handle());
            // Each answer is written whole in one go: holding back its last
            // segment for an acknowledgement (Nagle) only adds the peer's
            // delayed-acknowledgement time to every answer.
            {
                std::error_code ignored;
                socket.set_option(asio::ip::tcp::no_delay(true), ignored);
            }
            std::shared_ptr<Connection> displaced;
            if (!connections_->admit(connection, options_.max_connections, displaced)) {
                std::error_code peer_ec;
                auto ep = socket.remote_endpoint(peer_ec);
                logging::log_repeated(
                    log(), spdlog::level::warn, "log_hub_connection_limit",
                    {{"peer", peer_ec ? std::string("?") : ep.address().to_string() + ":" + std::to_string(ep.port())},
                     {"limit", std::to_string(options_.max_connections)}});
                socket.close(peer_ec);
                continue;
            }
            if (displaced) {
                log()->debug(LocaleManager::tr("log_hub_connection_displaced",
                                               {{"limit", std::to_string(options_.max_connections)}}));
            }
            const auto strand = connection->strand;
            asio::co_spawn(strand, _handle_client(std::move(connection)), asio::detached);
        }
    } catch (...) {
        std::error_code ignored;
        listener->acceptor.close(ignored);
        throw;
    }
}

void EchoDesk::shutdown() {
    if (!server_) return;
    std::error_code ignored;
    server_->acceptor.close(ignored);
    server_.reset();
}

bool EchoDesk::listening() const { return server_ && server_->acceptor.is_open(); }

int EchoDesk::bound_port() const {
    if (!listening()) return 0;
    std::error_code ec;
    auto ep = server_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

std::size_t EchoDesk::open_connections() const { return connections_->size(); }
std::uint64_t EchoDesk::connections_timed_out() const { return connections_->timed_out.load(); }
std::uint64_t EchoDesk::connections_displaced() const { return connections_->slots.displaced(); }
std::size_t EchoDesk::answer_bytes_held() const { return connections_->bytes_held(); }
std::size_t EchoDesk::answer_bytes_peak() const { return connections_->bytes_peak(); }
std::uint64_t EchoDesk::connections_undrained() const { return connections_->undrained.load(); }

// One TCP client's conversation, on its connection's strand: the peer, the road
// it came by, the reassembly of its frames and the buffers of the record being
// read and of the answer being written.
struct EchoDesk::ClientSession {
    ClientSession(std::shared_ptr<Connection> c, std::shared_ptr<Connections> a, const EchoDeskOptions& options)
        : connection(std::move(c)),
          all(std::move(a)),
          deadline(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(std::max(options.record_deadline, 0.001)))),
          inbound(options.mtu),
          // Answers go as stream records; one that would need more than 255
          // fragments of the configured size goes in wider ones (see
          // EchoDeskOptions::mtu).
          outbound(FrameForge::Options{.mtu = options.mtu, .wide_stream_fragments = true}) {
        std::error_code ec;
        auto ep = connection->socket.remote_endpoint(ec);
        if (!ec) peer = PeerAddress{ep.address().to_string(), ep.port()};
    }

    // Arms the deadline of the next record or answer: when it runs out the
    // socket is closed, which ends the pending read or write.
    void arm() {
        connection->deadline.expires_after(deadline);
        connection->deadline.async_wait([c = connection, all = all](const std::error_code& ec) {
            if (ec) return;
            c->timed_out = true;
            all->timed_out.fetch_add(1);
            c->close();
        });
    }

    // Reads one record (length prefix and fragment) into `fragment`. False at
    // end of stream, reset, deadline or cancellation: the connection ends quietly.
    asio::awaitable<bool> read_record() {
        auto& socket = connection->socket;
        std::error_code ec;
        arm();
        co_await asio::async_read(socket, asio::buffer(prefix), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        const auto length = static_cast<std::size_t>(FrameForge::parse_length_prefix(prefix));
        fragment.resize(length);
        if (length > 0) {
            co_await asio::async_read(socket, asio::buffer(fragment), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return false;
        }
        connection->deadline.cancel();
        all->refresh(connection);
        co_return true;
    }

    // Writes the answer in `out` whole, held in the connections' account meanwhile and each
    // piece that drains noted. False: the connection ends (logged unless the peer left, the
    // deadline closed it, or it was closed because it did not drain).
    asio::awaitable<bool> write_answer() {
        std::error_code ec;
        arm();
        if (!held) all->hold(connection, out.capacity());
        held = false;
        std::size_t off = 0;
        while (off < out.size()) {
            const std::size_t piece = std::min<std::size_t>(out.size() - off, std::size_t{256} << 10);
            const std::size_t n = co_await connection->socket.async_write_some(
                asio::buffer(out.data() + off, piece), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            off += n;
            all->drained(connection.get());
        }
        connection->deadline.cancel();
        // A connection idle after one large answer does not keep its buffer.
        if (out.capacity() > (std::size_t{1} << 20)) Bytes().swap(out);
        all->release(connection.get());
        if (ec) {
            if (!is_quiet_end(ec) && !connection->timed_out && connection->socket.is_open()) {
                logging::log_repeated(log(), spdlog::level::err, "log_areafix_tcp_handler_failed",
                                      {{"peer", peer_text(peer)}, {"error", ec.message()}});
            }
            co_return false;
        }
        co_return true;
    }

    // Waits, without reading, until the data request under `ticket` may go (see
    // Connections::admit and EchoDeskOptions::answer_bytes_total), or until the deadline closes
    // this connection. False: the connection ends.
    asio::awaitable<bool> wait_for_room(std::size_t cap, std::chrono::steady_clock::duration grace) {
        arm();
        asio::steady_timer pause(connection->strand);
        for (int round = 0;; ++round) {
            std::error_code ec;
            pause.expires_after(std::chrono::milliseconds(round == 0 ? 0 : 10));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (!connection->socket.is_open()) co_return false;
            if (all->admit(ticket, cap, grace)) break;
        }
        ticket = 0;
        connection->deadline.cancel();
        co_return true;
    }

    ~ClientSession() {
        if (ticket != 0) all->withdraw(ticket);
        all->release(connection.get());
    }

    void close() {
        if (connection->timed_out) {
            log()->debug(LocaleManager::tr("log_hub_connection_deadline", {{"peer", peer_text(peer)}}));
        }
        connection->deadline.cancel();
        std::error_code ignored;
        connection->socket.shutdown(asio::socket_base::shutdown_both, ignored);
        connection->socket.close(ignored);
    }

    std::shared_ptr<Connection> connection;
    std::shared_ptr<Connections> all;
    const std::chrono::steady_clock::duration deadline;
    std::optional<PeerAddress> peer;
    std::string via = "tcp";
    bool confirmed = false;
    FrameForge inbound;
    FrameForge outbound;
    std::array<std::uint8_t, frame_forge::LENGTH_PREFIX_SIZE> prefix{};
    Bytes fragment;
    Bytes out;
    std::optional<frame_forge::UnpackedFrame> request;  // a frame waiting for room
    std::uint64_t ticket = 0;                           // its place among the requests waiting
    bool held = false;                                  // the answer in `out` is in the account already
    [[maybe_unused]] std::uint64_t answers = 0;
};

std::optional<std::string> EchoDesk::_client_road(const std::optional<PeerAddress>& peer) {
    try {
        if (peer && !peer->first.empty() && (peer->first == "127.0.0.1" || peer->first == "::1")) return "relay";
        if (peer && !peer->first.empty() && options_.via_lookup) {
            auto found = options_.via_lookup(*peer);
            if (found && !found->empty()) return *found;
        }
        return "tcp";
    } catch (const std::exception& e) {
        logging::log_repeated(log(), spdlog::level::err, "log_areafix_tcp_handler_failed",
                              {{"peer", peer_text(peer)}, {"error", e.what()}});
        return std::nullopt;
    }
}

EchoDesk::RecordTurn EchoDesk::_take_record(ClientSession& s) {
    try {
        const auto dropped_before = s.inbound.dropped_by_bounds();
        auto frame = s.inbound.assemble_fragment(frame_forge::ByteView(s.fragment.data(), s.fragment.size()));
        if (s.inbound.dropped_by_bounds() != dropped_before) {
            logging::log_repeated(log(), spdlog::level::warn, "log_hub_reassembly_bound",
                                  {{"peer", peer_text(s.peer)}});
        }
        if (!frame) return RecordTurn::read_on;
        s.request = FrameForge::unpack(frame_forge::ByteView(frame->data(), frame->size()));
        if (!s.confirmed) {
            const std::string sender = sender_text(s.request->sender);
            if (s.via == "relay") {
                options_.on_peer_confirmed(ConfirmedPeer{sender}, s.via);
            } else {
                options_.on_peer_confirmed(ConfirmedPeer{PeerAddress{s.peer->first, options_.port}}, s.via);
            }
            s.confirmed = true;
        }
        // A data answer is the one that may be large: it waits for room among the answers held.
        if (s.request->packet_type == frame_forge::GET_DATA) {
            const Json& payload = s.request->payload;
            const auto ids = payload.is_object() ? payload.find("msg_ids") : payload.end();
            const std::size_t weight = ids != payload.end() && ids->is_array() ? ids->size() : 0;
            // It goes through the loop's queue first, so that the requests read meanwhile take
            // their places (and the small ones go first) before any answer is built.
            s.ticket = connections_->enqueue(weight);
            return RecordTurn::wait_room;
        }
    } catch (const std::exception& e) {
        // Any peer can send undecodable frames at will: counted past a few lines.
        logging::log_repeated(log(), spdlog::level::err, "log_areafix_tcp_handler_failed",
                              {{"peer", peer_text(s.peer)}, {"error", e.what()}});
        return RecordTurn::close;
    }
    return _answer_frame(s);
}

EchoDesk::RecordTurn EchoDesk::_answer_frame(ClientSession& s) {
    try {
        if (!s.request) return RecordTurn::read_on;
        const frame_forge::UnpackedFrame unpacked = std::move(*s.request);
        s.request.reset();
        const std::string sender = sender_text(unpacked.sender);
        auto answer = _dispatch(unpacked.packet_type, unpacked.payload, sender, s.via, census_requester(s.peer));
        if (!answer) return RecordTurn::read_on;
        const auto id = s.outbound.next_transport_id();
        assert(id == static_cast<std::uint16_t>(++s.answers) && "answers on one connection carry ids 1, 2, 3, ...");
        s.out.clear();
        s.outbound.append_stream_records(s.out, id, *answer);
        return RecordTurn::answer;
    } catch (const std::exception& e) {
        // Any peer can send undecodable frames at will: counted past a few lines.
        logging::log_repeated(log(), spdlog::level::err, "log_areafix_tcp_handler_failed",
                              {{"peer", peer_text(s.peer)}, {"error", e.what()}});
        return RecordTurn::close;
    }
}

asio::awaitable<void> EchoDesk::_handle_client(std::shared_ptr<Connection> connection) {
    struct Leave {
        std::shared_ptr<Connections> all;
        std::shared_ptr<Connection> c;
        ~Leave() { all->leave(c); }
    } leave{connections_, connection};
    ClientSession s(std::move(connection), connections_, options_);
    auto via = _client_road(s.peer);
    if (!via) {
        std::error_code ignored;
        s.connection->socket.close(ignored);
        co_return;
    }
    s.via = std::move(*via);
    s.confirmed = !s.peer || !options_.on_peer_confirmed;

    while (co_await s.read_record()) {
        auto turn = _take_record(s);
        if (turn == RecordTurn::wait_room) {
            if (!co_await s.wait_for_room(options_.answer_bytes_total, stall_grace())) break;
            // The next data request may go once this one's answer is built and held, whatever
            // becomes of it (an error, the loop's end).
            struct Built {
                Connections& all;
                ~Built() { all.built(); }
            } built{*connections_};
            // Built on the data thread; this coroutine, and with it the session, waits meanwhile.
            turn = co_await asio::co_spawn(
                data_pool_->get_executor(), [this, &s]() -> asio::awaitable<RecordTurn> { co_return _answer_frame(s); },
                asio::use_awaitable);
            if (turn == RecordTurn::answer) {
                connections_->hold(s.connection, s.out.capacity());
                s.held = true;
            }
        }
        if (turn == RecordTurn::close) break;
        if (turn == RecordTurn::read_on) continue;
        if (!co_await s.write_answer()) break;
    }
    s.close();
}

}  // namespace vesk::echo_desk
