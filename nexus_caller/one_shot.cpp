// One-shot operations: push one message, send one areafix command, fetch the area
// catalogue in one of its three shapes. None raises for a network failure.
#include <string>

#include "store/database.h"
#include "nexus_caller/log_text.h"
#include "nexus_caller/nexus_caller.h"
#include "nexus_caller/push_form.h"
#include "platform/text/ascii.h"

namespace vesk::nexus_caller {

using frame_forge::FrameForge;

Payload push_payload(const vesk::models::Message& msg) {
    Payload payload = msg.to_dict();
    payload["area"] = msg.area_name;
    const auto desc = vesk::database::DatabaseManager::get_area_description(msg.area_name);
    // A missing or empty description falls back to the area name, so area_title is set either way.
    payload["area_title"] = desc && !desc->empty() ? *desc : msg.area_name;
    return payload;
}

// True needs an ACK whose payload is an object with the string status "OK", matched exactly: "ok"
// gives false. No result gives false too, so false does not prove that the hub never took the
// packet.
bool NexusCaller::send_packet(PacketType packet_type, const Payload& payload_dict,
                              std::optional<std::uint32_t> dest_node_id, double timeout) {
    RequestOptions ro;
    if (dest_node_id) ro.dest_node_id = NodeIdArg(*dest_node_id);
    ro.timeout = timeout;
    auto result = request(packet_type, payload_dict, ro);
    if (!result || result->resp_type != frame_forge::ACK || !result->payload.is_object()) return false;
    auto it = result->payload.find("status");
    return it != result->payload.end() && it->is_string() && it->get<std::string>() == "OK";
}

// An explicit dest_node_id wins over the message's own to_node. The destination is settled as text
// first, then turned into a number if that text normalises to a node id.
bool NexusCaller::send_message(const vesk::models::Message& msg, std::optional<NodeIdArg> dest_node_id) {
    const Payload payload = push_payload(msg);

    std::optional<std::string> dest_text;
    if (dest_node_id) {
        // A number in the node range in its canonical text; one outside it is no node id and
        // is named in decimal.
        dest_text =
            dest_node_id->is_number()
                ? frame_forge::try_canonical_node_id(*dest_node_id).value_or(std::to_string(dest_node_id->number()))
                : dest_node_id->text();
    } else {
        // Blank, "*" and "all" in any letter case name no single addressee: " ALL " is trimmed and
        // lowered to "all", which leaves dest_text unset. Other text is trimmed but keeps its
        // case.
        const std::string to = text::trim_ascii(msg.to_node.value_or(""));
        const std::string l = text::ascii_lower(to);
        if (!(l.empty() || l == "*" || l == "all")) dest_text = to;
    }

    std::optional<std::uint32_t> dest_num;
    if (dest_text) {
        const auto dest = FrameForge::try_normalize_node_id(*dest_text);
        const auto own = FrameForge::try_normalize_node_id(ctx_.node_id);
        // Ids compare only when both are ids: a name or a demo id matches nothing.
        if (dest && own && *dest == *own) {
            detail::log()->info(
                detail::tr("log_hub_message_to_self", {{"to_node", *dest_text}, {"area", msg.area_name}}));
            // Nothing is sent, and the caller sees the same false as for a failed send.
            return false;
        }
        // Text that is no node id does not stop the message: dest_num stays empty and the packet
        // goes out without a destination.
        if (!dest) {
            detail::log()->warn(
                detail::tr("log_hub_invalid_to_node", {{"to_node", *dest_text}, {"area", msg.area_name}}));
        } else {
            dest_num = *dest;
        }
    }
    return send_packet(frame_forge::ECHO_MSG, payload, dest_num, DEFAULT_REQUEST_TIMEOUT);
}

bool NexusCaller::send_areafix_cmd(const std::string& cmd, double timeout) {
    return send_packet(frame_forge::AREAFIX_CMD, Payload{{"command", cmd}}, std::nullopt, timeout);
}

Payload NexusCaller::fetch_available_areas(double timeout) {
    // This client's context, but never its relay.
    RequestContext c = ctx_;
    // get_area_list builds its own client from the context passed in, so clearing the relay in
    // this copy leaves the current client unchanged.
    c.relay.reset();
    AreaListArgs a;
    a.timeout = timeout;
    Payload answer = get_area_list(c, a);
    // The answer may be a hub's payload passed on as received, so the key can be absent.
    auto it = answer.find("available_areas");
    return it != answer.end() ? *it : Payload::array();
}

Payload NexusCaller::get_area_list(const RequestContext& context, const AreaListArgs& a) {
    NexusCaller client(context);
    Payload req = Payload::object();
    if (a.echo_regions) req["echo_regions"] = *a.echo_regions;
    if (a.stats_reports) req["stats_reports"] = *a.stats_reports;
    RequestOptions ro;
    ro.timeout = a.timeout;
    auto result = client.request(frame_forge::REQ_AREA_LIST, req, ro);
    if (result && result->resp_type == frame_forge::RESP_AREA_LIST && result->payload.is_object()) {
        return result->payload;
    }
    // A failed request gets the shape of an answer without areas, so callers cannot tell the two
    // apart.
    return Payload{{"available_areas", Payload::array()}, {"subscriptions", Payload::array()}};
}

// nullopt means the request brought no result at all; an answer of the wrong type or shape gives
// the empty defaults instead.
std::optional<Payload> NexusCaller::get_geo_index(const RequestContext& context, const CatalogArgs& a) {
    NexusCaller client(context);
    RequestOptions ro{a.dest_node_id, a.timeout, true};
    auto result = client.request(frame_forge::REQ_AREA_LIST, Payload{{"want", "geo_index"}}, ro);
    if (!result) return std::nullopt;
    Payload out{{"geo_index", Payload::object()}, {"global_areas", Payload::array()}};
    if (result->resp_type != frame_forge::RESP_AREA_LIST || !result->payload.is_object()) return out;
    // Each key is taken on its own, so an answer with just one of them keeps the empty default for
    // the other. The value's type is not checked.
    if (auto it = result->payload.find("geo_index"); it != result->payload.end()) out["geo_index"] = *it;
    if (auto it = result->payload.find("global_areas"); it != result->payload.end()) out["global_areas"] = *it;
    return out;
}

std::optional<Payload> NexusCaller::get_areas_for_leaf(const RequestContext& context, const std::string& country,
                                                       const std::optional<std::string>& region, const CatalogArgs& a) {
    NexusCaller client(context);
    // A missing region is sent as an explicit null, so pick has both keys in either case.
    Payload pick{{"country", country}, {"region", region ? Payload(*region) : Payload(nullptr)}};
    RequestOptions ro{a.dest_node_id, a.timeout, true};
    auto result = client.request(frame_forge::REQ_AREA_LIST, Payload{{"pick", pick}}, ro);
    if (!result) return std::nullopt;
    // An unusable answer becomes an empty array, while no result stays nullopt, so callers can
    // still recognise silence.
    if (result->resp_type != frame_forge::RESP_AREA_LIST || !result->payload.is_object()) return Payload::array();
    auto it = result->payload.find("available_areas");
    return it != result->payload.end() ? *it : Payload::array();
}

}  // namespace vesk::nexus_caller
