// The relay road: the same stream exchange on a socket that the relay has paired
// with the hub registered under the target node id. The access token goes only to
// the connector and appears in no log line.
#include "nexus_caller/log_text.h"
#include "nexus_caller/nexus_caller.h"
#include "nexus_caller/process_caches.h"

namespace vesk::nexus_caller {

std::optional<RequestResult> NexusCaller::_relay_request(const Bytes& frame, PacketType packet_type, double timeout) {
    if (!relay) return std::nullopt;
    const RelaySettings r = *relay;
    // A road that failed just now waits out its back-off: a pass asks once per area, and a
    // relay that refuses (or a hub whose pairings fail) is not asked again at once each time.
    const RelayRoad road{r.host, r.port, r.target_node_id};
    if (relay_road_backing_off(road, clock_->now())) return std::nullopt;
    StreamPtr sock = relay_connector()(r.host, r.port, r.token, r.target_node_id, timeout);
    if (!sock) {
        _note_relay_road(road, false, clock_->now());
        return std::nullopt;
    }
    const std::string label = "relay:" + detail::relay_addr_label(r.host, r.port) + "/" + r.target_node_id;
    try {
        auto result = _exchange_over_socket(*sock, frame, packet_type, label, timeout);
        sock->close();
        _note_relay_road(road, result.has_value(), clock_->now());
        if (!result) return std::nullopt;
        last_channel_ = "relay";
        _emit_peer_info(r.target_node_id, result);
        return result;
    } catch (const std::exception& e) {
        sock->close();
        _note_relay_road(road, false, clock_->now());
        detail::log()->debug(detail::tr("log_hub_target_unreachable", {{"target", label}, {"error", e.what()}}));
        return std::nullopt;
    }
}

}  // namespace vesk::nexus_caller
