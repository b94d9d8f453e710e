#include "echo_desk/echo_desk.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <tuple>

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

using database::DatabaseManager;
using frame_forge::FrameForge;
using locale::LocaleManager;

// The longest message id an acknowledgement repeats (the system's own ids have 8 characters).
constexpr std::size_t kMaxNamedMsgIdBytes = 64;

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
// /64 (one host holds a whole one); one key for every relay pairing, whose
// address is the relay's.
std::string census_requester(const std::optional<PeerAddress>& peer, const std::string& via) {
    if (via == "relay") return "relay";
    if (!peer) return "?";
    asio::error_code ec;
    const auto address = asio::ip::make_address(peer->first, ec);
    if (ec || !address.is_v6() || address.to_v6().is_v4_mapped()) return peer->first;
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
};

EchoDesk::EchoDesk(std::string node_id, EchoDeskOptions options)
    : node_id_(std::move(node_id)),
      options_(std::move(options)),
      connections_(std::make_shared<Connections>()),
      radio_queue_(FairQueue<RadioJob>::Limits{options_.radio_queue_limit, options_.radio_sender_limit}),
      air_share_(options_.radio_share),
      cache_(options_.cache_limits) {}

EchoDesk::~EchoDesk() {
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
            return _handle_sync_req(payload, sender_id);
        case frame_forge::GET_DATA: {
            std::optional<std::size_t> budget;
            if (via == "radio") {
                budget = radio_answer_max_bytes();
                if (sender_id) {
                    // What is left of the requester's share of air and of the budget, in bytes of
                    // one pass of fragments.
                    const std::uint32_t sender = frame_forge::_normalize_node_id(*sender_id);
                    bool heard = false;
                    {
                        std::lock_guard lock(radio_lock_);
                        heard = heard_on_air(sender, options_.clock->now());
                    }
                    const double room = air_share_.room(AirShare::Who{sender, heard}, share_now());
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
        const census_rumor::StatsReportStore::Source source{.requester = requester.empty() ? via : requester,
                                                            .requester_node = sender_id};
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

Bytes EchoDesk::_handle_sync_req(const Json& payload, const std::optional<std::string>& sender_id) {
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
    Json key_parts = Json::array({"SYNC_REQ", file.string(), own, batch});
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
        log()->info(LocaleManager::tr("log_hub_recv_sync_req", {{"area", a.area},
                                                                {"since_id", a.since_id.empty() ? "-" : a.since_id},
                                                                {"count", std::to_string(answer->counts.at(i))}}));
        answered.push_back(a.area);
    }
    if (batch) log()->debug(LocaleManager::tr("log_hub_batch_sync_offer_areas", {{"areas", join_or_dash(answered)}}));
    return *answer->frame;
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
        auto found = DatabaseManager::get_messages_by_ids(area, ids, database::NetmailFilter{recipient, excluded});
        if (recipient || excluded) {
            std::erase_if(found, [&](const models::Message& m) { return addressed_to(m.to_node, own); });
        }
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
            for (const auto& m : found) messages.push_back(ledger::wire_form(m).to_dict());
            packed = found.size();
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
                    ++untravelable;
                    logging::log_repeated(log(), spdlog::level::warn, "log_hub_get_data_too_large_for_radio",
                                          {{"area", area},
                                           {"msg_id", found[i].msg_id},
                                           {"size", std::to_string(alone)},
                                           {"limit", std::to_string(bound)}});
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
    // A copy of a request already heard is answered by the first copy's answer. A link that
    // cannot tell a frame's transport id (a test's scripted one) hands every frame on.
    if (const auto transport_id = air_carrier::delivered_transport_id();
        transport_id && !repeats_.first_copy(sender_id, *transport_id, frame, via_broker, options_.clock->now())) {
        log()->debug(LocaleManager::tr("log_hub_radio_repeat",
                                       {{"sender", sender_text(sender_id)},
                                        {"type", std::string(frame_forge::packet_type_name(unpacked.packet_type))},
                                        {"road", via_broker ? "broker" : "air"}}));
        return;
    }
    const Road road = via_broker ? Road::broker : Road::air;
    std::lock_guard lock(radio_lock_);
    const bool heard = heard_on_air(sender_id, now);
    const auto outcome = radio_queue_.put(
        road, sender_id, RadioJob{unpacked.packet_type, std::move(unpacked.payload), sender_id, now, heard});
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
                return air_share_.served(AirShare::Who{sender, j.heard}, now) ? 2 : 1;
            });
        }
        if (job) handle_radio_job(std::move(*job));
    }
}

void EchoDesk::set_radio_duty_limit(std::function<double()> percent) {
    std::lock_guard lock(radio_lock_);
    duty_limit_ = std::move(percent);
}

void EchoDesk::fit_budget() {
    std::function<double()> limit;
    {
        std::lock_guard lock(radio_lock_);
        limit = duty_limit_;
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
        auto answer = _dispatch(job.packet_type, job.payload, sender, "radio");
        if (answer) {
            std::shared_ptr<RadioLink> carrier;
            {
                std::lock_guard lock(radio_lock_);
                carrier = radio_;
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
                {
                    std::lock_guard lock(tally_lock_);
                    auto& tally = answer_tally_[answer->size() > 2 ? (*answer)[2] : 0];
                    ++tally.count;
                    tally.bytes += answer->size();
                    tally.largest = std::max<std::uint64_t>(tally.largest, answer->size());
                    tally.last = answer->size();
                }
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

    // Writes the answer in `out` whole. False: the connection ends (logged
    // unless the peer left or the deadline closed it).
    asio::awaitable<bool> write_answer() {
        std::error_code ec;
        arm();
        co_await asio::async_write(connection->socket, asio::buffer(out),
                                   asio::redirect_error(asio::use_awaitable, ec));
        connection->deadline.cancel();
        // A connection idle after one large answer does not keep its buffer.
        if (out.capacity() > (std::size_t{1} << 20)) Bytes().swap(out);
        if (ec) {
            if (!is_quiet_end(ec) && !connection->timed_out) {
                logging::log_repeated(log(), spdlog::level::err, "log_areafix_tcp_handler_failed",
                                      {{"peer", peer_text(peer)}, {"error", ec.message()}});
            }
            co_return false;
        }
        co_return true;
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
        auto unpacked = FrameForge::unpack(frame_forge::ByteView(frame->data(), frame->size()));
        const std::string sender = sender_text(unpacked.sender);
        if (!s.confirmed) {
            if (s.via == "relay") {
                options_.on_peer_confirmed(ConfirmedPeer{sender}, s.via);
            } else {
                options_.on_peer_confirmed(ConfirmedPeer{PeerAddress{s.peer->first, options_.port}}, s.via);
            }
            s.confirmed = true;
        }
        auto answer = _dispatch(unpacked.packet_type, unpacked.payload, sender, s.via, census_requester(s.peer, s.via));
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
        const auto turn = _take_record(s);
        if (turn == RecordTurn::close) break;
        if (turn == RecordTurn::read_on) continue;
        if (!co_await s.write_answer()) break;
    }
    s.close();
}

}  // namespace vesk::echo_desk
