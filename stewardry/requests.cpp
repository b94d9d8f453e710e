/*
 * Builds and reads the messages that carry echo area requests and governance records.
 * build_request_message puts the body from encode_request into a netmail for a root node; there
 * list_pending_requests runs parse_request over the stored netmail and keeps requests for areas
 * without a state. build_governance_message wraps a finished record without verifying it. The
 * builders only return a message, so storing or sending it is left to the caller.
 */
#include "stewardry/requests.h"
#include "frame_forge/node_id.h"

#include "store/crypto_utils.h"
#include "store/database.h"
#include "platform/text/canonical_json.h"
#include "stewardry/governance.h"
#include "stewardry/unicode_text.h"
#include "platform/text/time_text.h"

#include <ctime>
#include <stdexcept>

namespace vesk::stewardry {
namespace {

using nlohmann::ordered_json;

// The text a member stands for: a string as it is, any other value as its
// compact JSON text.
std::string member_text(const ordered_json& value) {
    if (value.is_string()) return value.get<std::string>();
    return vesk::text::dump_sorted_compact(value);
}

std::string member_or_empty(const ordered_json& obj, const char* key) {
    const auto it = obj.find(key);
    // A missing member gives an empty text and is no error, so area is the only member a request
    // must have.
    return it == obj.end() ? std::string() : text::strip(member_text(*it));
}

}  // namespace

std::string local_timestamp(const clock::Clock& clock) {
    // The text has no seconds and no zone, so messages made within the same minute share it and it
    // cannot order them.
    return vesk::text::local_time_text(static_cast<std::time_t>(clock.wall()), "%Y-%m-%d %H:%M");
}

std::string encode_request(std::string_view area, std::string_view title, std::string_view description,
                           std::string_view lang) {
    ordered_json obj = ordered_json::object();
    // The area is written as given; parse_request trims and upper-cases it, so ru.talk is read
    // back as RU.TALK. The order of these assignments does not matter, as the members are sorted
    // on writing.
    obj["area"] = std::string(area);
    obj["title"] = std::string(title);
    obj["desc"] = std::string(description);
    obj["lang"] = std::string(lang);
    std::string out(REQUEST_PREFIX);
    vesk::text::write_sorted_compact(obj, out);
    return out;
}

std::optional<EchoRequest> parse_request(std::string_view body) {
    if (body.size() < REQUEST_PREFIX.size() || body.substr(0, REQUEST_PREFIX.size()) != REQUEST_PREFIX) {
        return std::nullopt;
    }
    // Exceptions are off, so a body with broken JSON gives a discarded value and then nothing.
    const auto parsed = ordered_json::parse(body.substr(REQUEST_PREFIX.size()), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("area")) {
        return std::nullopt;
    }
    EchoRequest request;
    request.area = text::to_upper(text::strip(member_text(parsed.at("area"))));
    // Trimming came first, so only a space inside the name refuses it: " ru.talk " passes as
    // RU.TALK, while "RU TALK" fails.
    if (request.area.empty() || request.area.find(' ') != std::string::npos) return std::nullopt;
    request.title = member_or_empty(parsed, "title");
    request.desc = member_or_empty(parsed, "desc");
    request.lang = member_or_empty(parsed, "lang");
    return request;
}

models::Message build_request_message(std::string_view area, std::string_view title, std::string_view description,
                                      std::string_view lang, std::string_view from_user, std::string_view from_node,
                                      std::string_view root_node_id, const std::shared_ptr<clock::Clock>& clock) {
    models::Message msg;
    msg.msg_id = new_message_id();
    msg.area_name = database::NETMAIL_AREA;
    msg.from_user = std::string(from_user);
    msg.from_node = std::string(from_node);
    msg.to_user = std::string(root_node_id);
    // list_pending_requests and moderator_candidates select by to_node, so the request is found
    // only on the node named here.
    msg.to_node = std::string(root_node_id);
    msg.subject = "ECHO_REQUEST " + std::string(area);
    msg.timestamp = local_timestamp(clock ? *clock : *clock::system_clock());
    msg.body = encode_request(area, title, description, lang);
    msg.is_read = true;
    return msg;
}

models::Message build_governance_message(const ordered_json& rec, std::string_view from_user,
                                         std::string_view from_node, const std::shared_ptr<clock::Clock>& clock) {
    // Checked up front, so that a bad record gives this message and not the JSON library's own
    // error from the at call below. Only act is required.
    if (!rec.is_object() || !rec.contains("act")) {
        throw std::invalid_argument("governance record without \"act\"");
    }
    const auto area = rec.find("area");
    // With an empty or missing area the subject ends in a space, which the strip below removes: an
    // AD_EXEMPT record gets the subject AD_EXEMPT.
    std::string subject = member_text(rec.at("act")) + " " + (area == rec.end() ? std::string() : member_text(*area));
    models::Message msg;
    msg.msg_id = new_message_id();
    msg.area_name = std::string(GOV_AREA);
    msg.from_user = std::string(from_user);
    msg.from_node = std::string(from_node);
    msg.to_user = "All";
    msg.to_node = "*";
    msg.subject = text::strip(subject);
    msg.timestamp = local_timestamp(clock ? *clock : *clock::system_clock());
    // The record goes in as it stands, so it must already carry its sig; the receiver judges it by
    // that signature.
    msg.body = encode_body(rec);
    msg.is_read = true;
    return msg;
}

ordered_json PendingEchoRequest::to_json() const {
    ordered_json out = ordered_json::object();
    out["area"] = area;
    out["title"] = title;
    out["desc"] = desc;
    out["lang"] = lang;
    out["from_user"] = from_user;
    out["from_node"] = from_node;
    out["msg_id"] = msg_id;
    // The key is written as null when absent, so readers find the same members in each entry.
    out["from_pubkey"] = from_pubkey ? ordered_json(*from_pubkey) : ordered_json(nullptr);
    return out;
}

std::vector<PendingEchoRequest> list_pending_requests(std::string_view own_node_id) {
    // Read once before the loop, so all requests are judged against the same set of states.
    const auto states = database::DatabaseManager::get_area_states();
    std::vector<PendingEchoRequest> entries;
    for (const auto& msg : database::DatabaseManager::get_messages_for_area(database::NETMAIL_AREA)) {
        if (!msg.to_node || !frame_forge::same_node_id(*msg.to_node, own_node_id)) continue;
        auto request = parse_request(msg.body);
        // Any state ends the wait, whatever it is: once an area has one, its requests are no
        // longer listed. The lookup uses the upper-case name from parse_request.
        if (!request || states.contains(request->area)) continue;
        PendingEchoRequest entry{
            .area = request->area,
            .title = request->title,
            .desc = request->desc,
            .lang = request->lang,
            .from_user = msg.from_user,
            .from_node = msg.from_node,
            .msg_id = msg.msg_id,
            .from_pubkey = std::nullopt,
        };
        // A request without a verified key stays in the list but shows no key, so an empty
        // from_pubkey means the sender is not proven.
        if (msg.from_pubkey && !msg.from_pubkey->empty() && msg.is_verified == true) {
            entry.from_pubkey = text::to_lower(*msg.from_pubkey);
        }
        // One entry for each area: a later message replaces the whole earlier entry but keeps its
        // place. Requests for A, B and A again give A with the last message's data, then B.
        const auto same = std::find_if(entries.begin(), entries.end(),
                                       [&](const PendingEchoRequest& e) { return e.area == entry.area; });
        if (same != entries.end()) {
            *same = std::move(entry);
        } else {
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

}  // namespace vesk::stewardry
