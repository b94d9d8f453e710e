// The relay road: the same stream exchange on a socket that the relay has paired
// with the hub registered under the target node id. The access token goes only to
// the connector and appears in no log line.
#include "nexus_caller/log_text.h"
#include "nexus_caller/nexus_caller.h"
#include "nexus_caller/process_caches.h"

namespace vesk::nexus_caller {

std::optional<RequestResult> NexusCaller::_relay_request(const Bytes& frame, PacketType packet_type, double timeout) {
    if (!ctx_.relay) return std::nullopt;
    const RelaySettings r = *ctx_.relay;
    // A road that failed just now waits out its back-off: a pass asks once per area, and a
    // relay that refuses (or a hub whose pairings fail) is not asked again at once each time.
    const RelayRoad road{r.host, r.port, r.target_node_id};
    if (relay_road_backing_off(road, ctx_.clock->now())) return std::nullopt;
    const auto note = [&](bool answered) {
        _note_relay_road(road, answered, ctx_.clock->now(), ctx_.timing.relay_backoff_first,
                         ctx_.timing.relay_backoff_max);
    };
    StreamPtr sock = relay_connector()(r.host, r.port, r.token, r.target_node_id, timeout);
    if (!sock) {
        note(false);
        return std::nullopt;
    }
    const std::string label = "relay:" + detail::relay_addr_label(r.host, r.port) + "/" + r.target_node_id;
    try {
        auto result = _exchange_over_socket(*sock, frame, packet_type, label, timeout);
        sock->close();
        note(result.has_value());
        if (!result) return std::nullopt;
        last_channel_ = "relay";
        _emit_peer_info(r.target_node_id, result);
        return result;
    } catch (const std::exception& e) {
        sock->close();
        note(false);
        detail::log()->debug(detail::tr("log_hub_target_unreachable", {{"target", label}, {"error", e.what()}}));
        return std::nullopt;
    }
}

}  // namespace vesk::nexus_caller
