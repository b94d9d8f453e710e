#include <chrono>

#include "platform/meshlink/link.h"

namespace vesk::meshlink {
namespace {

// A board's TCP API port: each open is one net::connect, its failure worded as
// "cannot connect to <host>:<port>: <why>".
class TcpPort final : public StreamPort {
public:
    TcpPort(std::string host, std::uint16_t port, std::chrono::milliseconds timeout)
        : host_(std::move(host)), port_(port), timeout_(timeout) {}

    std::unique_ptr<net::Stream> open(const net::Wake& wake) override {
        const double seconds = std::chrono::duration<double>(timeout_).count();
        try {
            auto sock = net::connect(host_, port_, seconds, {.wake = &wake});
            // Reads wait as long as each receive asks; writes wait for room as long as
            // the board takes (a stalled board blocks senders, as a full transmit queue
            // does) until the link is interrupted.
            sock->set_timeout(std::nullopt);
            return sock;
        } catch (const net::Unresolved& e) {
            throw LinkError("cannot resolve " + host_ + ": " + e.reason());
        } catch (const net::Timeout&) {
            throw LinkError("cannot connect to " + describe() + ": connect timed out");
        } catch (const net::Interrupted&) {
            throw LinkError("cannot connect to " + describe() + ": connect interrupted");
        } catch (const net::Error& e) {
            throw LinkError("cannot connect to " + describe() + ": " + e.what());
        }
    }

    LinkKind kind() const override { return LinkKind::tcp; }
    std::string describe() const override { return host_ + ":" + std::to_string(port_); }

private:
    std::string host_;
    std::uint16_t port_;
    std::chrono::milliseconds timeout_;
};

}  // namespace

std::unique_ptr<StreamPort> make_tcp_stream(std::string host, std::uint16_t port,
                                            std::chrono::milliseconds connect_timeout) {
    return std::make_unique<TcpPort>(std::move(host), port, connect_timeout);
}

}  // namespace vesk::meshlink
