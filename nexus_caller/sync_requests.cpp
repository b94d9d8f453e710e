// The client side of offers and data: SYNC_REQ in its single and batch forms, and
// GET_DATA. No answer is reported as nothing, never as an empty offer: an empty offer
// would make the caller push its whole history to a node that is not there.
//
// Answers are outside input. An entry that cannot be read (an offer item without a
// text id, a batch entry without an area, a message map that is no message) is left
// out and logged; it never fails the request.
#include <set>

#include "core/logging.h"
#include "nexus_caller/sync_internal.h"
#include "frame_forge/node_id.h"

namespace vesk::nexus_caller {

using vesk::models::Message;

// Builds the SYNC_REQ and GET_DATA payloads, hands them to request(), and turns the raw answers
// into typed results. The three calls share one path: a missing answer or one of another type ends
// the call early, then the payload is checked level by level, and what cannot be read is counted
// in skipped and reported once through log_malformed. The single and batch forms both read their
// items through read_offer_items. They differ on a payload of the wrong shape: the single form
// returns nothing, the batch form returns a BatchOffer without the areas it could not read.
std::string node_id_text(std::uint32_t node) { return frame_forge::canonical_node_id(node); }

// Null means the area was not answered, while a pointer to an empty vector means it was answered
// with nothing to offer; callers must keep the two apart. The pointer refers into offers and holds
// only while that list is unchanged.
const std::vector<OfferItem>* BatchOffer::find(const std::string& area) const {
    for (const auto& [name, items] : offers) {
        if (name == area) return &items;
    }
    return nullptr;
}

namespace detail {

// Returns nullopt only when the offer is no array, and then leaves skipped untouched, so the
// caller has to count that case itself. An empty array gives an empty vector. Otherwise skipped is
// added to, not reset: [{"msg_id":"a"}, {"msg_id":""}, 7] yields one item and raises skipped by 2.
std::optional<std::vector<OfferItem>> read_offer_items(const Payload& offer, int& skipped) {
    if (!offer.is_array()) return std::nullopt;
    std::vector<OfferItem> items;
    items.reserve(offer.size());
    for (const auto& item : offer) {
        if (!item.is_object()) {
            ++skipped;
            continue;
        }
        auto id = item.find("msg_id");
        // The order of the tests matters: the iterator is checked before it is dereferenced, and
        // the type before get_ref, which needs a string value.
        if (id == item.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
            ++skipped;
            continue;
        }
        OfferItem out;
        out.msg_id = id->get<std::string>();
        // An absent or null to_node is allowed and leaves the field at its default. A value of
        // another type drops the whole item, since an item without its addressee would read as one
        // that never named any.
        if (auto to = item.find("to_node"); to != item.end() && !to->is_null()) {
            if (!to->is_string()) {
                ++skipped;
                continue;
            }
            out.to_node = to->get<std::string>();
        }
        items.push_back(std::move(out));
    }
    return items;
}

void log_malformed(const std::string& area, std::uint32_t sender, int count) {
    // Lets callers pass their counter unconditionally; a clean answer logs nothing.
    if (count <= 0) return;
    logging::log_repeated(log(), spdlog::level::warn, "log_sync_malformed_entries",
                          {{"area", area}, {"node", node_id_text(sender)}, {"count", std::to_string(count)}});
}

}  // namespace detail

namespace {

// Tests whether a time-out was given, not its value, so an explicit 0.0 is used as it stands.
double sync_timeout(const std::optional<double>& timeout, const Timing& timing) {
    return timeout ? *timeout : timing.sync_request_timeout;
}

}  // namespace

std::optional<SyncOffer> NexusCaller::request_sync(const std::string& area_name, const std::string& since_id,
                                                   std::optional<NodeIdArg> dest_node_id, std::optional<double> timeout,
                                                   const std::string& since_ts) {
    Payload payload = Payload::object();
    payload["area"] = area_name;
    payload["since_id"] = since_id;
    if (!since_ts.empty()) payload["since_ts"] = since_ts;

    // The last option is the interactive flag. With it false, an addressed radio wait that has a
    // presence test runs on while the node is present, up to the safety cap, and can outlast this
    // time-out: in the radio road tests a request with 3 s waits 300.
    auto result = request(frame_forge::SYNC_REQ, payload,
                          RequestOptions{dest_node_id, sync_timeout(timeout, ctx_.timing), false});
    if (!result || result->resp_type != frame_forge::SYNC_OFFER) return std::nullopt;
    if (!result->payload.is_object()) {
        detail::log_malformed(area_name, result->sender, 1);
        return std::nullopt;
    }
    SyncOffer out;
    out.sender = result->sender;
    out.since_id = since_id;
    auto it = result->payload.find("offer");
    // A SYNC_OFFER without an offer, or with a null one, still counts as an answer: the sender is
    // known and the offer stays as constructed.
    if (it == result->payload.end() || it->is_null()) return out;
    int skipped = 0;
    auto items = detail::read_offer_items(*it, skipped);
    if (!items) {
        // An offer that is no list says nothing of what the hub holds; taking it as
        // empty would push the whole area to it.
        detail::log_malformed(area_name, result->sender, 1);
        return std::nullopt;
    }
    detail::log_malformed(area_name, result->sender, skipped);
    out.offer = std::move(*items);
    return out;
}

// Once a SYNC_OFFER has arrived this always returns a value, even if nothing in it was readable.
// Whether a given area was answered has to be asked through BatchOffer::find.
std::optional<BatchOffer> NexusCaller::request_sync_batch(
    const std::vector<std::string>& area_names, std::optional<NodeIdArg> dest_node_id, std::optional<double> timeout,
    const std::string& since_ts, const std::function<std::string(const std::string&)>& since_ts_for,
    const std::function<std::string(const std::string&)>& since_id_for) {
    Payload areas = Payload::array();
    for (const auto& name : area_names) {
        Payload element = Payload::object();
        element["area"] = name;
        element["since_id"] = since_id_for ? since_id_for(name) : std::string();
        // Netmail is asked for without a time bound, whatever the caller passed.
        if (name != vesk::database::NETMAIL_AREA) {
            // since_ts_for replaces since_ts entirely: if it returns an empty string for an area,
            // that area is sent unbounded and does not fall back to since_ts.
            const std::string bound = since_ts_for ? since_ts_for(name) : since_ts;
            if (!bound.empty()) element["since_ts"] = bound;
        }
        areas.push_back(std::move(element));
    }
    detail::log()->debug(detail::tr("log_hub_batch_sync_req_areas", {{"areas", [&] {
                                                                          std::string s;
                                                                          for (const auto& n : area_names) {
                                                                              if (!s.empty()) s += ", ";
                                                                              s += n;
                                                                          }
                                                                          return s;
                                                                      }()}}));
    Payload payload = Payload::object();
    payload["areas"] = std::move(areas);

    auto result = request(frame_forge::SYNC_REQ, payload,
                          RequestOptions{dest_node_id, sync_timeout(timeout, ctx_.timing), false});
    if (!result || result->resp_type != frame_forge::SYNC_OFFER) return std::nullopt;

    BatchOffer out;
    out.sender = result->sender;
    int skipped = 0;
    // Points into result->payload, so result must stay alive and unchanged until the loop is done.
    // Null covers both a missing list and an unusable one; only the latter is counted.
    const Payload* offers = nullptr;
    if (result->payload.is_object()) {
        if (auto it = result->payload.find("offers"); it != result->payload.end() && !it->is_null()) offers = &*it;
    } else {
        ++skipped;
    }
    if (offers && !offers->is_array()) {
        ++skipped;
        offers = nullptr;
    }
    if (offers) {
        for (const auto& entry : *offers) {
            if (!entry.is_object()) {
                ++skipped;
                continue;
            }
            auto area = entry.find("area");
            if (area == entry.end() || !area->is_string()) {
                ++skipped;
                continue;
            }
            std::vector<OfferItem> items;
            // An entry that names its area but has no offer, or a null one, is recorded with an
            // empty list, as in the single form.
            if (auto offer = entry.find("offer"); offer != entry.end() && !offer->is_null()) {
                auto read = detail::read_offer_items(*offer, skipped);
                if (!read) {
                    // This area's entry says nothing; the area stays unanswered.
                    ++skipped;
                    continue;
                }
                items = std::move(*read);
            }
            const std::string name = area->get<std::string>();
            // An area named twice keeps its first position and takes its last readable list:
            // A:[1], B:[2], A:[3] ends as A:[3], B:[2]. A repeat with an unreadable offer never
            // gets here, so the earlier list stands.
            bool replaced = false;
            for (auto& [known, held] : out.offers) {
                if (known == name) {
                    held = std::move(items);
                    replaced = true;
                    break;
                }
            }
            if (!replaced) out.offers.emplace_back(name, std::move(items));
        }
    }
    // The count spans all entries of the answer, so no single area can be named.
    detail::log_malformed("-", result->sender, skipped);
    std::vector<std::string> names;
    for (const auto& [name, _] : out.offers) names.push_back(name);
    detail::log()->debug(detail::tr("log_hub_batch_sync_offer_areas", {{"areas", detail::join_or_dash(names)}}));
    return out;
}

std::vector<Message> NexusCaller::get_data(const std::string& area_name, const std::vector<std::string>& msg_ids,
                                           std::optional<NodeIdArg> dest_node_id, std::optional<double> timeout,
                                           bool* answered) {
    // Cleared before the first return, so an empty msg_ids, which sends no request, also reports
    // false.
    if (answered) *answered = false;
    if (msg_ids.empty()) return {};
    Payload payload = Payload::object();
    payload["area"] = area_name;
    payload["msg_ids"] = msg_ids;

    auto result = request(frame_forge::GET_DATA, payload,
                          RequestOptions{dest_node_id, sync_timeout(timeout, ctx_.timing), false});
    if (!result || result->resp_type != frame_forge::RESP_DATA) return {};
    // Set before the payload is checked: a RESP_DATA of any shape is an answer. This is how a
    // caller tells an empty result from silence.
    if (answered) *answered = true;
    if (!result->payload.is_object()) {
        detail::log_malformed(area_name, result->sender, 1);
        return {};
    }
    auto it = result->payload.find("messages");
    if (it == result->payload.end() || it->is_null()) return {};
    if (!it->is_array()) {
        detail::log_malformed(area_name, result->sender, 1);
        return {};
    }
    // Only what was asked for, each id once: anything else would be counted and
    // stored as pulled without having been offered.
    std::set<std::string> wanted(msg_ids.begin(), msg_ids.end());
    std::vector<Message> out;
    out.reserve(it->size());
    int skipped = 0;
    for (const auto& element : *it) {
        try {
            Message m = Message::from_dict(element);
            // Erasing the id both tests and uses up the permission to take it. With a and b asked
            // for, an answer of b, c, b yields one message and two skipped. The erase follows a
            // successful from_dict, so an unreadable copy does not use up its id and a later good
            // copy is still taken.
            if (wanted.erase(m.msg_id) == 0) {
                ++skipped;
                continue;
            }
            out.push_back(std::move(m));
        } catch (const std::exception&) {
            ++skipped;
        }
    }
    detail::log_malformed(area_name, result->sender, skipped);
    return out;
}

}  // namespace vesk::nexus_caller
