// Direct TCP connections to hubs: a net::Socket, its failures worded as the
// direct road logs them.
#include <stdexcept>
#include <string>

#include "nexus_caller/byte_stream.h"
#include "platform/net/socket.h"

namespace vesk::nexus_caller {

StreamPtr connect_tcp(const std::string& host, int port, double timeout) {
    if (port < 0 || port > 65535) throw std::runtime_error("port out of range: " + std::to_string(port));
    try {
        return net::connect(host, port, timeout);
    } catch (const net::Refused&) {
        throw;
    } catch (const net::Timeout&) {
        throw StreamTimeout("connect timed out");
    } catch (const net::Unresolved& e) {
        throw std::runtime_error("name resolution failed: " + e.reason());
    }
}

}  // namespace vesk::nexus_caller
