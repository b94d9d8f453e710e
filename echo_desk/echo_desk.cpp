#include "echo_desk/echo_desk.h"
#include "echo_desk/desk_log.h"

#include <algorithm>
#include <limits>
#include <cassert>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <unordered_set>

#include <pthread.h>

#include <asio/post.hpp>

#include "store/crypto_utils.h"
#include "store/database.h"
#include "core/locale_manager.h"
#include "core/logging.h"
#include "census_rumor/report_store.h"
#include "frame_forge/frame_forge.h"
#include "ledger/wire_form.h"
#include "ledger/take_in.h"

namespace vesk::echo_desk {

namespace {

// Ids read from the store at a time for a stream data answer.
constexpr std::size_t STREAM_FETCH_PIECE = 25;

using database::DatabaseManager;
using detail::log;
using frame_forge::FrameForge;
using locale::LocaleManager;

// The longest message id an acknowledgement repeats (the system's own ids have 8 characters).
constexpr std::size_t kMaxNamedMsgIdBytes = 64;
// The most areas a radio batch offer answers for.
constexpr std::size_t kRadioBatchAreas = 16;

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

// True when `id` names the same node as `own`, in any spelling of its number.
bool names_node(std::string_view id, const std::string& own) { return frame_forge::same_node_id(id, own); }

bool addressed_to(const std::optional<std::string>& to_node, const std::string& own) {
    return to_node && names_node(*to_node, own);
}

}  // namespace

EchoDesk::EchoDesk(std::string node_id, EchoDeskOptions options)
    : node_id_(std::move(node_id)),
      options_(std::move(options)),
      connections_(make_connections()),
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

namespace {

// The offer list of one area a radio offer answers for.
struct OfferList {
    std::string area;
    std::vector<database::OfferItem> items;  // in arrival order
    bool after_known = false;
    std::vector<database::OfferItem> whole;  // without a known id: the offer in store order
};

// The offer entry of `area`: `count` items from `first`, after the first arrival when `with_anchor`.
Json offer_entry(const std::string& area, const std::vector<database::OfferItem>& items, std::size_t first,
                 std::size_t count, bool with_anchor) {
    Json offer = Json::array();
    if (with_anchor) offer.push_back(items.front().to_json());
    for (std::size_t i = first; i < first + count; ++i) offer.push_back(items[i].to_json());
    Json entry = Json::object();
    entry["area"] = area;
    entry["offer"] = std::move(offer);
    return entry;
}

// One area's entry fitted to `room` bytes of an offer frame of its own, sent by `own`;
// `strict`: nothing when not even one id fits (else that one id goes).
std::optional<Json> fit_offer(const std::string& own, const OfferList& l, std::size_t room, bool strict) {
    const std::size_t n = l.items.size();
    auto size_of = [&](const Json& entry) { return FrameForge::pack(frame_forge::SYNC_OFFER, own, entry).size(); };
    if (n == 0) {
        Json entry = offer_entry(l.area, l.items, 0, 0, false);
        if (strict && size_of(entry) > room) return std::nullopt;
        return entry;
    }
    // Oldest first after a known id; otherwise the whole list when it fits, else the
    // first arrival and the newest that fit.
    auto make = [&](std::size_t count) {
        if (l.after_known) return offer_entry(l.area, l.items, 0, count, false);
        if (count >= n) return offer_entry(l.area, l.whole, 0, l.whole.size(), false);
        return offer_entry(l.area, l.items, n - count, count, true);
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
}

}  // namespace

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
    // A radio batch answers for its first areas only: the rest are the client's next request.
    const std::size_t served = batch ? std::min(asks.size(), kRadioBatchAreas) : std::min<std::size_t>(asks.size(), 1);
    std::vector<OfferList> listed;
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
        OfferList l{a.area, std::move(found.items), found.after_known, {}};
        if (!l.after_known) {
            l.whole = DatabaseManager::get_message_hashes_for_area(a.area, a.since_id, filter, a.since_ts);
            if (a.recipient || a.excluded) std::erase_if(l.whole, own_mail);
        }
        listed.push_back(std::move(l));
    }

    Json offers = Json::array();
    std::vector<std::size_t> counts;
    if (!batch) {
        auto entry = fit_offer(own, listed.front(), bound, false);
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
        auto entry = fit_offer(own, l, part, true);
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

// One data request as the store is asked it: its area, the ids it is served for, how many
// ids it named, and the netmail filters of its requester.
struct EchoDesk::DataAsk {
    std::string own;
    std::string area;
    std::vector<std::string> ids;
    std::size_t named = 0;
    std::optional<std::string> recipient, excluded;

    // The messages of `wanted` the requester may see, in store order.
    std::vector<models::Message> fetch(const std::vector<std::string>& wanted) const {
        auto got = DatabaseManager::get_messages_by_ids(area, wanted, database::NetmailFilter{recipient, excluded});
        if (recipient || excluded) {
            std::erase_if(got, [&](const models::Message& m) { return addressed_to(m.to_node, own); });
        }
        return got;
    }
    // The RESP_DATA frame carrying `messages`.
    Bytes pack(const Json& messages) const {
        Json out = Json::object();
        out["area"] = area;
        out["messages"] = messages;
        return FrameForge::pack(frame_forge::RESP_DATA, own, out);
    }
};

EchoDesk::DataAsk EchoDesk::_data_ask(const Json& payload, const std::optional<std::string>& sender_id, bool radio) {
    if (!payload.is_object()) throw std::invalid_argument("data request payload is not a map");
    DataAsk ask;
    ask.area = text_of(payload, "area");
    auto& ids = ask.ids;
    if (auto it = payload.find("msg_ids"); it != payload.end()) {
        if (!it->is_array()) throw std::invalid_argument("msg_ids is not a list");
        for (const auto& id : *it) {
            if (!id.is_string()) throw std::invalid_argument("msg_ids holds a value that is not text");
            ++ask.named;
            // On the radio only the first ids named are served, each once; the rest are the
            // client's next request.
            if (radio) {
                auto text = id.get<std::string>();
                if (std::find(ids.begin(), ids.end(), text) != ids.end()) continue;
                if (ids.size() >= options_.radio_data_max_ids) continue;
                ids.push_back(std::move(text));
            } else {
                ids.push_back(id.get<std::string>());
            }
        }
    }
    std::tie(ask.recipient, ask.excluded) = _netmail_filters(Json(ask.area), sender_id);
    ask.own = node_id();
    return ask;
}

CachedAnswer EchoDesk::_stream_data_answer(const DataAsk& ask) {
    // Messages in store order while their text stays within the stream answer's bound
    // (the first always goes, whatever its size); the rest is the client's next request.
    // The store is read a piece of the ids at a time (each id once), so that a request
    // naming many large messages costs no more memory than the answer's bound.
    std::vector<std::string> distinct;
    {
        std::unordered_set<std::string> seen;
        for (const auto& id : ask.ids) {
            if (seen.insert(id).second) distinct.push_back(id);
        }
    }
    Json messages = Json::array();
    std::size_t packed = 0, left_out = 0;
    std::size_t text_bytes = 0;
    bool full = false;
    for (std::size_t from = 0; from < distinct.size() && !full; from += STREAM_FETCH_PIECE) {
        const std::size_t to = std::min(distinct.size(), from + STREAM_FETCH_PIECE);
        const std::vector<std::string> piece(distinct.begin() + static_cast<std::ptrdiff_t>(from),
                                             distinct.begin() + static_cast<std::ptrdiff_t>(to));
        for (const auto& m : ask.fetch(piece)) {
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
                                       {{"area", ask.area}, {"count", std::to_string(left_out)}}));
    }
    return CachedAnswer{std::make_shared<const Bytes>(ask.pack(messages)), {packed}};
}

std::optional<CachedAnswer> EchoDesk::_radio_data_answer(const DataAsk& ask, std::size_t air_budget) {
    const std::string& area = ask.area;
    const auto found = ask.fetch(ask.ids);
    // Messages in store order while the frame keeps within the budget. One that does
    // not fit the bound of a radio answer even alone never travels by radio: it is
    // left out and the others go on. The first one that fits alone but not beside
    // those taken ends the answer: it and the rest are the client's next request.
    const std::size_t bound = radio_answer_max_bytes();
    Json messages = Json::array();
    std::size_t packed = 0, left_out = 0;
    Bytes frame = ask.pack(messages);
    for (std::size_t i = 0; i < found.size(); ++i) {
        Json one = ledger::wire_form(found[i]).to_dict();
        messages.push_back(one);
        Bytes trial = ask.pack(messages);
        if (trial.size() <= air_budget) {
            frame = std::move(trial);
            ++packed;
            continue;
        }
        messages.erase(messages.end() - 1);
        const std::size_t alone = ask.pack(Json::array({std::move(one)})).size();
        if (alone > bound) {
            // Said once for each message, not at every request that names it.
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
        log()->debug(
            LocaleManager::tr("log_hub_get_data_share_spent", {{"area", area}, {"count", std::to_string(left_out)}}));
        return std::nullopt;
    }
    if (left_out > 0 || ask.named > ask.ids.size()) {
        log()->debug(
            LocaleManager::tr("log_hub_get_data_left_out",
                              {{"area", area}, {"count", std::to_string(left_out + (ask.named - ask.ids.size()))}}));
    }
    return CachedAnswer{std::make_shared<const Bytes>(std::move(frame)), {packed}};
}

std::optional<Bytes> EchoDesk::_handle_get_data(const Json& payload, const std::optional<std::string>& sender_id,
                                                std::optional<std::size_t> air_budget) {
    const DataAsk ask = _data_ask(payload, sender_id, air_budget.has_value());
    const std::filesystem::path file = database::db_file();
    const Json budget_key = air_budget ? Json(*air_budget) : Json(nullptr);
    const std::string key = Json::array({"GET_DATA", file.string(), ask.own, ask.area, opt_text(ask.recipient),
                                         opt_text(ask.excluded), ask.ids, budget_key})
                                .dump();
    std::optional<CachedAnswer> answer;
    std::uint64_t mark = 0;
    if (options_.cache_answers) {
        mark = cache_.mark(file);  // before the store is asked
        answer = cache_.find(key, mark);
    }
    if (!answer) {
        // A stream answer reads the store in pieces, up to its bound.
        answer = air_budget ? _radio_data_answer(ask, *air_budget) : _stream_data_answer(ask);
        if (!answer) return std::nullopt;
        if (options_.cache_answers) cache_.put(key, mark, *answer);
    }
    log()->info(LocaleManager::tr("log_hub_recv_get_data", {{"area", ask.area},
                                                            {"requested", std::to_string(ask.named)},
                                                            {"count", std::to_string(answer->counts.at(0))}}));
    return *answer->frame;
}

}  // namespace vesk::echo_desk
