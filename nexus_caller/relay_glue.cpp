// The default relay connector: the relay connector library's CONNECT, its socket
// seen as a ByteStream. Without that library in the build the relay road has no
// way to the relay and says so once per request.
#include "nexus_caller/log_text.h"
#include "nexus_caller/relay_connector.h"

#ifdef VESK_NEXUS_HAVE_COURIER_LINE
#include "courier_line/relay_ops.h"
#include "courier_line/relay_protocol.h"
#include "courier_line/relay_socket.h"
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
namespace {

class RelayStream final : public ByteStream {
public:
    explicit RelayStream(courier_line::RelaySocketPtr sock) : sock_(std::move(sock)) {}
    ~RelayStream() override { close(); }

    void send_all(std::span<const std::uint8_t> data) override {
        try {
            sock_->send_all(data);
        } catch (const courier_line::RelayTimeout& e) {
            throw StreamTimeout(e.what());
        }
    }
    std::size_t recv_some(std::uint8_t* out, std::size_t max) override {
        try {
            return sock_->recv_some(out, max);
        } catch (const courier_line::RelayTimeout& e) {
            throw StreamTimeout(e.what());
        }
    }
    void set_timeout(double seconds) override { sock_->set_timeout(seconds); }
    void close() noexcept override { sock_->close(); }

private:
    courier_line::RelaySocketPtr sock_;
};

}  // namespace

StreamPtr default_relay_connect(const std::string& relay_host, int relay_port, const std::string& token,
                                const std::string& target_node_id, double timeout) {
    auto sock = courier_line::connect_via_relay(relay_host, relay_port, token, target_node_id, timeout);
    if (!sock) return nullptr;
    return std::make_unique<RelayStream>(std::move(sock));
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
