// The default relay connector: the relay connector library's CONNECT, whose socket
// is the stream. Without that library in the build the relay road has no
// way to the relay and says so once per request.
#include "nexus_caller/internal.h"
#include "nexus_caller/relay_connector.h"

#ifdef VESK_NEXUS_HAVE_COURIER_LINE
#include "courier_line/relay_ops.h"
#include "courier_line/relay_protocol.h"
#endif

namespace vesk::nexus_caller {

namespace detail {
std::string relay_addr_label(const std::string& relay_host, int relay_port) {
#ifdef VESK_NEXUS_HAVE_COURIER_LINE
    return courier_line::relay_addr(relay_host, relay_port);
#else
    (void)relay_host;  // no road to any relay: nothing to tell one from another
    return "<relay>:" + std::to_string(relay_port);
#endif
}
}  // namespace detail

#ifdef VESK_NEXUS_HAVE_COURIER_LINE

StreamPtr default_relay_connect(const std::string& relay_host, int relay_port, const std::string& token,
                                const std::string& target_node_id, double timeout) {
    return courier_line::connect_via_relay(relay_host, relay_port, token, target_node_id, timeout);
}

#else

StreamPtr default_relay_connect(const std::string& relay_host, int relay_port, const std::string&,
                                const std::string& target_node_id, double) {
    detail::log()->debug(detail::tr("log_hub_relay_connector_missing",
                                    {{"addr", detail::relay_addr_label(relay_host, relay_port)},
                                     {"node_id", target_node_id}}));
    return nullptr;
}

#endif

}  // namespace vesk::nexus_caller
