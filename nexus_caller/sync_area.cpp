// One area with one hub: offer, fetch, verify and store, push; in rounds.
//
// A round takes an offer (the seed in round 1 when given), fetches every offered id
// the store lacks with GET_DATA (in pieces whose requests and answers fit a frame),
// and pushes the local messages the offer lacks. Rounds end when nothing offered is
// missing here, when the retry test refuses, at a cancel, or at an incompatible hub.
//
// What is not pushed: messages older than the offer's time bound (the hub left them
// out for the bound, not because it lacks them), messages the hub acknowledged within
// the store's acknowledgement window, messages any client of the process pushed to
// that hub within `_PUSH_DEDUP_WINDOW`, and anything while the hub is itself pulling
// from this node. After an offer of what is new (radio, offer_cursors.h), also every
// message the hub offered since its last full offer.
//
// Radio offers are bounded (a hub lists what fits one radio answer), so one offer need not
// be the hub's whole window: once nothing an offer listed is missing here the walk goes on
// with an offer after its last id (after a full offer: after its first id, the window's first
// arrival), page by page until an offer lists nothing new or is too small to have been cut
// (less than half the bound of a radio answer). Only then does the push step run,
// when the offers since the hub's last full offer have shown all it holds. A hub that ignores
// "since_id" gives whole windows, and its first offer ends the walk.
//
// Fetching: a data answer may hold fewer messages than asked for (a hub bounds its radio
// answers); what did not come is asked for again at once while answers bring anything.
// Ids an answer came without when nothing else asked with them came either are refused
// (offer_cursors.h) and not asked of that hub again for a while. Before each data request the
// store's disk must have room for an answer (STORE_ROOM_FOR_INTAKE), else the sync fails as a
// full store does, having asked for nothing it could not keep.
#include <algorithm>
#include <cassert>
#include <deque>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/logging.h"
#include "frame_forge/node_id.h"
#include "ledger/wire_form.h"
#include "ledger/take_in.h"
#include "store/crypto_utils.h"
#include "store/database.h"
#include "nexus_caller/offer_cursors.h"
#include "nexus_caller/push_form.h"
#include "nexus_caller/sync_internal.h"

namespace vesk::nexus_caller {

using vesk::database::DatabaseManager;
using vesk::models::Message;

// ---------------------------------------------------------------- helpers

namespace {

// The most ids one GET_DATA asks for. On the radio an answer must fit in 255
// fragments of the air's packet size, which a few dozen signed messages always do.
// On a stream the request itself must fit in 255 fragments; a thousand ids keep it far
// inside. A hub answers a stream request with at most 4 MiB of messages (well within
// the bound on an inflated payload), so an area of large messages comes in partial
// answers: what an answer did not bring is asked for again, first, until none is left.
constexpr std::size_t RADIO_GET_DATA_MAX_IDS = 25;
constexpr std::size_t STREAM_GET_DATA_MAX_IDS = 1000;

// The area's messages as the store lists them, by id; a later listing of an id
// replaces the value and keeps the earlier position.
class LocalMessages {
public:
    explicit LocalMessages(std::vector<Message> listed) {
        order_.reserve(listed.size());
        for (auto& m : listed) put(std::move(m));
    }
    void put(Message m) {
        auto [it, inserted] = index_.emplace(m.msg_id, order_.size());
        if (inserted) {
            order_.push_back(std::move(m));
        } else {
            order_[it->second] = std::move(m);
        }
    }
    bool contains(const std::string& id) const { return index_.count(id) != 0; }
    const std::vector<Message>& in_order() const { return order_; }

private:
    std::vector<Message> order_;
    std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace

namespace {

// Where the radio walk goes on after `offer`, whose ids are all here now: after a full
// offer its first id (the window's first arrival when the hub had to cut it), after an
// offer of what is new its last one. Nothing at the walk's end: an empty offer, another
// road, a hub that ignored the id and offered its whole window, or an offer of its own
// frame so far inside the bound of a radio answer (`mtu`) that no hub cut it.
std::optional<std::string> walk_on_from(bool radio, bool incremental, bool has_sender, const SyncOffer& offer,
                                        const std::string& area, int mtu) {
    if (!radio || !has_sender || offer.offer.empty()) return std::nullopt;
    if (!offer.since_id.empty() && !incremental) return std::nullopt;
    if (!offer.batch) {
        Payload listed = Payload::array();
        for (const auto& item : offer.offer) listed.push_back(item.to_json());
        const auto frame = frame_forge::FrameForge::pack(frame_forge::SYNC_OFFER, node_id_text(*offer.sender),
                                                         Payload{{"area", area}, {"offer", std::move(listed)}});
        if (frame.size() <= frame_forge::radio_message_max_bytes(mtu) / 2) return std::nullopt;
    }
    if (offer.since_id.empty()) return offer.offer.front().msg_id;
    if (incremental) return offer.offer.back().msg_id;
    return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> NexusCaller::_push_message(const Message& msg, std::uint32_t dest) {
    const Payload payload = push_payload(msg);
    auto result =
        request(frame_forge::ECHO_MSG, payload, RequestOptions{NodeIdArg(dest), DEFAULT_REQUEST_TIMEOUT, false});
    if (!result || result->resp_type != frame_forge::ACK || !result->payload.is_object()) return std::nullopt;
    auto it = result->payload.find("status");
    if (it == result->payload.end() || !it->is_string() || it->get<std::string>() != "OK") return std::nullopt;
    return result->sender;
}

bool NexusCaller::_area_sync_should_retry(int attempt, std::optional<std::uint32_t> sender_id) {
    assert(attempt >= 1 && attempt <= AREA_SYNC_MAX_ROUNDS);
    if (attempt >= AREA_SYNC_MAX_ROUNDS) return false;
    if (cancelled()) {
        detail::log()->debug(detail::tr("log_hub_area_retry_cancelled"));
        return false;
    }
    if (sender_id && ctx_.is_node_present && !ctx_.is_node_present(node_id_text(*sender_id))) return false;
    ctx_.clock->sleep_for(ctx_.timing.area_sync_retry_backoff);
    return true;
}

// ---------------------------------------------------------------- sync_area

// The state of one sync_area call. The offer fields belong to the current round and are
// filled anew by compare_with_store.
struct NexusCaller::AreaSync {
    std::string area_name;
    std::string own_id;
    bool netmail = false;
    std::string since_ts;  // the offer's lower bound; empty for none (always for NETMAIL)
    int pulled = 0;
    int pushed = 0;
    std::optional<std::uint32_t> sender_id;  // the hub that offered last
    // Radio only: the offer lists only what is new (offer_cursors.h), and its last id.
    bool radio = false;
    bool incremental = false;
    std::string last_offered_id;
    // The radio walk: the "since_id" of the next page, set once an offer is taken in whole.
    std::optional<std::string> next_since;

    // The offer, by id; for an id offered twice the later item's recipient holds.
    std::unordered_map<std::string, std::optional<std::string>> to_node_by_id;
    std::vector<std::string> offered_order;
    std::optional<LocalMessages> local;
    std::vector<std::string> missing_locally;  // offered ids the store lacks, in offer order

    // Personal mail counts only when addressed to this node (in any spelling of
    // its id); every other area's message does.
    bool visible_here(const std::optional<std::string>& to_node) const {
        return !netmail || (to_node && frame_forge::same_node_id(*to_node, own_id));
    }
    std::optional<NodeIdArg> dest() const {
        if (sender_id) return NodeIdArg(*sender_id);
        return std::nullopt;
    }
    Payload result(bool responded) const {
        Payload out = Payload::object();
        out["pulled"] = pulled;
        out["pushed"] = pushed;
        out["responded"] = responded;
        return out;
    }
};

Payload NexusCaller::sync_area(const std::string& area_name, const SyncAreaOptions& options) {
    AreaSync s;
    s.area_name = area_name;
    s.own_id = ctx_.node_id;
    s.netmail = area_name == vesk::database::NETMAIL_AREA;
    s.since_ts = s.netmail ? std::string() : options.since_ts;
    s.radio = ctx_.interface != nullptr;

    bool first = true;
    int pages = 0;
    bool walk_ended = true;
    for (int attempt = 1; attempt <= AREA_SYNC_MAX_ROUNDS;) {
        if (cancelled()) break;

        std::optional<SyncOffer> answer = take_offer(s, first, options);
        const bool first_offer = first;
        first = false;
        if (!answer) {
            if (attempt == 1) detail::log()->debug(detail::tr("log_hub_sync_unreachable", {{"area", area_name}}));
            if (_area_sync_should_retry(attempt, s.sender_id)) {
                ++attempt;
                continue;
            }
            break;
        }
        s.sender_id = answer->sender;

        if (ctx_.is_node_compatible && s.sender_id && !ctx_.is_node_compatible(node_id_text(*s.sender_id))) {
            logging::log_repeated(detail::log(), spdlog::level::warn, "log_sync_skip_incompatible",
                                  {{"node", node_id_text(*s.sender_id)}, {"area", area_name}});
            return s.result(true);
        }

        compare_with_store(s, *answer);
        if (first_offer && options.on_missing_known) {
            int visible = 0;
            for (const auto& id : s.missing_locally) {
                if (s.visible_here(s.to_node_by_id[id])) ++visible;
            }
            options.on_missing_known(visible);
        }
        if (!s.missing_locally.empty()) fetch_missing(s, options);

        // The walk goes on past an offer taken in whole; the push step waits for its end.
        const auto from = walk_on_from(s.radio, s.incremental, s.sender_id.has_value() && answer->sender.has_value(),
                                       *answer, area_name, packer.mtu);
        walk_ended = !from;
        if (s.missing_locally.empty() && from) {
            s.next_since = *from;
            advance_offer_cursor(*s.sender_id, area_name, *from);
            if (++pages >= AREA_SYNC_MAX_OFFER_PAGES || cancelled()) break;
            continue;
        }
        if (walk_ended) push_missing_remotely(s);

        if (s.missing_locally.empty()) break;
        if (!_area_sync_should_retry(attempt, s.sender_id)) break;
        ++attempt;
    }

    // Nothing the last offer listed is missing here: the next offer over the radio may
    // start after its last id.
    if (s.radio && s.sender_id && s.missing_locally.empty() && walk_ended && !cancelled()) {
        advance_offer_cursor(*s.sender_id, area_name, s.last_offered_id);
    }
    log_area_result(s);
    return s.result(s.sender_id.has_value());
}

// Step 1: the round's offer: the seed in round 1 when given, else a SYNC_REQ to the hub
// that offered before (any hub until one has).
std::optional<SyncOffer> NexusCaller::take_offer(const AreaSync& s, bool first, const SyncAreaOptions& options) {
    if (first && options.seed_offer) return options.seed_offer;
    if (s.next_since) return request_sync(s.area_name, *s.next_since, s.dest(), std::nullopt, s.since_ts);
    std::string since_id = options.since_id;
    if (since_id.empty() && s.radio && s.sender_id)
        since_id = offer_since_id(*s.sender_id, s.area_name, ctx_.clock->now());
    return request_sync(s.area_name, since_id, s.dest(), std::nullopt, s.since_ts);
}

// Step 2: indexes the offer and lists the area's stored messages against it; what is
// offered and not stored becomes `missing_locally`.
void NexusCaller::compare_with_store(AreaSync& s, const SyncOffer& offer) const {
    s.to_node_by_id.clear();
    s.offered_order.clear();
    s.to_node_by_id.reserve(offer.offer.size());
    for (const auto& item : offer.offer) {
        auto [it, inserted] = s.to_node_by_id.insert_or_assign(item.msg_id, item.to_node);
        if (inserted) s.offered_order.push_back(item.msg_id);
    }

    s.local.emplace(DatabaseManager::get_messages_for_area(s.area_name));

    s.last_offered_id = offer.offer.empty() ? std::string() : offer.offer.back().msg_id;
    s.incremental = false;
    const double now = ctx_.clock->now();
    if (s.radio && s.sender_id) {
        s.incremental = take_offer_items(*s.sender_id, s.area_name, offer.since_id, offer.offer, now);
    }

    s.missing_locally.clear();
    for (const auto& id : s.offered_order) {
        if (s.local->contains(id)) continue;
        if (s.sender_id && is_refused_id(*s.sender_id, s.area_name, id, now)) continue;
        s.missing_locally.push_back(id);
    }
}

// Step 3: fetches the missing ids with GET_DATA in pieces, takes each answer in through
// the ledger (ledger/take_in.h: opened, verified, the authors' keys, stored) and counts
// the visible ones as pulled; ids still missing afterwards stay in `missing_locally`.
void NexusCaller::fetch_missing(AreaSync& s, const SyncAreaOptions& options) {
    const std::optional<NodeIdArg> dest = s.dest();
    const std::size_t chunk = ctx_.interface ? RADIO_GET_DATA_MAX_IDS : STREAM_GET_DATA_MAX_IDS;
    std::deque<std::string> queue(s.missing_locally.begin(), s.missing_locally.end());
    bool first = true;
    while (!queue.empty()) {
        if (!first && cancelled()) break;
        first = false;
        const std::size_t take = std::min(queue.size(), chunk);
        std::vector<std::string> ids(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(take));
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(take));
        // A disk that filled meanwhile ends the fetch before the hub spends an answer on it.
        vesk::database::ensure_room_for_intake(STORE_ROOM_FOR_INTAKE);
        bool answered = false;
        std::vector<Message> fetched = get_data(s.area_name, ids, dest, std::nullopt, &answered);
        if (fetched.empty()) {
            // No answer: left for the next round. An answer without any of them: the hub
            // will not give them (too large for its road, gone, or refused here).
            if (answered && s.sender_id) {
                const double now = ctx_.clock->now();
                for (const auto& id : ids) note_refused_id(*s.sender_id, s.area_name, id, now);
                detail::log()->debug(
                    detail::tr("log_hub_get_data_refused_ids", {{"area", s.area_name},
                                                                {"node", node_id_text(*s.sender_id)},
                                                                {"count", std::to_string(ids.size())}}));
            }
            continue;
        }
        // What this answer did not bring is asked for again, first.
        std::unordered_set<std::string> got;
        for (const auto& msg : fetched) got.insert(msg.msg_id);
        for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
            if (got.count(*it) == 0) queue.push_front(*it);
        }
        auto taken = ledger::take_in_all(std::move(fetched), {ctx_.node_id, ledger::AreaRule::store});
        for (auto& t : taken) {
            const bool visible = s.visible_here(t.message.to_node);
            s.local->put(std::move(t.message));
            if (visible) {
                ++s.pulled;
                if (options.on_message_pulled) options.on_message_pulled();
            }
        }
    }
    const double now = ctx_.clock->now();
    std::erase_if(s.missing_locally, [&](const std::string& id) {
        return s.local->contains(id) || (s.sender_id && is_refused_id(*s.sender_id, s.area_name, id, now));
    });
}

// Step 4: pushes the stored messages the offer lacks (within its time bound), except
// those the hub acknowledged or any client pushed to it lately, and none while the hub
// is itself pulling from this node.
void NexusCaller::push_missing_remotely(AreaSync& s) {
    // After offers of what is new, what the hub holds is known only while its cursor is kept
    // (offer_cursors.h): without it nothing is pushed until the hub's next full offer.
    if (s.incremental && !knows_hub_holdings(*s.sender_id, s.area_name)) return;
    std::vector<const Message*> missing_remotely;
    for (const auto& m : s.local->in_order()) {
        if (s.to_node_by_id.count(m.msg_id) != 0) continue;
        // An offer of what is new says nothing of what the hub held before it.
        if (s.incremental && hub_holds(*s.sender_id, s.area_name, m.msg_id)) continue;
        if (!s.since_ts.empty() && m.timestamp < s.since_ts) continue;
        missing_remotely.push_back(&m);
    }

    std::optional<std::string> dest_key;
    if (s.sender_id) dest_key = node_id_text(*s.sender_id);
    const bool peer_pulling = dest_key && ctx_.is_peer_pulling && ctx_.is_peer_pulling(*dest_key);

    if (peer_pulling) {
        if (!missing_remotely.empty()) {
            detail::log()->debug(detail::tr("log_hub_push_deferred_peer_pulling",
                                            {{"node", *dest_key}, {"count", std::to_string(missing_remotely.size())}}));
        }
        return;
    }
    if (missing_remotely.empty()) return;
    std::set<std::string> acked;
    if (dest_key) acked = DatabaseManager::get_hub_acked_ids(*dest_key, s.area_name);
    for (const Message* m : missing_remotely) {
        if (cancelled()) break;
        if (dest_key && (acked.count(m->msg_id) != 0 || _was_recently_pushed(*dest_key, m->msg_id, *ctx_.clock)))
            continue;
        const Message wire = vesk::ledger::wire_form(*m);
        // A message whose push needs more fragments than a radio message frame may have
        // cannot travel by radio (no hub would take it, nor give it back): it waits for a
        // stream road and is never pushed by radio.
        if (s.radio) {
            const auto frame = frame_forge::FrameForge::pack(frame_forge::ECHO_MSG, ctx_.node_id, push_payload(wire));
            if (frame.size() > frame_forge::radio_message_max_bytes(packer.mtu)) {
                logging::log_repeated(detail::log(), spdlog::level::warn, "log_hub_push_too_large_for_radio",
                                      {{"msg_id", m->msg_id}, {"size", std::to_string(frame.size())}});
                continue;
            }
        }
        if (!s.sender_id) {
            if (send_message(wire)) ++s.pushed;
            continue;
        }
        // Recorded under the hub that acknowledged it: over TCP a push can
        // reach the next target when the offering hub went away.
        if (auto acker = _push_message(wire, *s.sender_id)) {
            ++s.pushed;
            const std::string key = node_id_text(*acker);
            _remember_push(key, m->msg_id, *ctx_.clock);
            DatabaseManager::record_hub_acks(key, {m->msg_id});
        }
    }
}

// Step 5: one log line with the call's counts and road; info when anything moved.
void NexusCaller::log_area_result(const AreaSync& s) const {
    const std::string channel = last_channel_ && !last_channel_->empty() ? *last_channel_ : std::string("-");
    const std::string line = detail::tr("log_hub_sync_result", {{"area", s.area_name},
                                                                {"pulled", std::to_string(s.pulled)},
                                                                {"pushed", std::to_string(s.pushed)},
                                                                {"channel", channel}});
    if (s.pulled != 0 || s.pushed != 0) {
        detail::log()->info(line);
    } else {
        detail::log()->debug(line);
    }
}

}  // namespace vesk::nexus_caller
