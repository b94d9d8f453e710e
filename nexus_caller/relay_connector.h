// How the relay road reaches a hub behind the relay: a stream already paired by
// the relay with the hub registered under a node id, or nothing (the connector
// has logged why). The default uses the relay connector library; tests may
// replace it. Replaced whole, read once per request; safe from any thread.
#pragma once

#include <functional>
#include <string>

#include "nexus_caller/byte_stream.h"

namespace vesk::nexus_caller {

using RelayConnectFn = std::function<StreamPtr(const std::string& relay_host, int relay_port, const std::string& token,
                                               const std::string& target_node_id, double timeout)>;

// An empty function restores the default.
void set_relay_connector(RelayConnectFn fn);
RelayConnectFn relay_connector();

}  // namespace vesk::nexus_caller
