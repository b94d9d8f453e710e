// The default relay connector: the relay connector library's CONNECT, whose socket
// is the stream.
#include "nexus_caller/log_text.h"
#include "nexus_caller/relay_connector.h"

#include "courier_line/relay_ops.h"
#include "courier_line/relay_protocol.h"

namespace vesk::nexus_caller {

namespace detail {
std::string relay_addr_label(const std::string& relay_host, int relay_port) {
    return courier_line::relay_addr(relay_host, relay_port);
}
}  // namespace detail

StreamPtr default_relay_connect(const std::string& relay_host, int relay_port, const std::string& token,
                                const std::string& target_node_id, double timeout) {
    return courier_line::connect_via_relay(relay_host, relay_port, token, target_node_id, timeout);
}

}  // namespace vesk::nexus_caller
