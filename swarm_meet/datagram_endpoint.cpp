#include "swarm_meet/datagram_endpoint.h"

#include <fcntl.h>

#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace vesk::swarm_meet {

DatagramEndpoint::DatagramEndpoint(asio::any_io_executor ex, std::shared_ptr<DatagramProtocol> protocol,
                                   std::size_t max_datagram)
    : socket_(std::move(ex)), protocol_(std::move(protocol)), max_datagram_(max_datagram) {}

DatagramEndpoint::~DatagramEndpoint() {
    std::error_code ignored;
    socket_.close(ignored);
}

std::shared_ptr<DatagramEndpoint> DatagramEndpoint::create(asio::any_io_executor ex,
                                                           std::shared_ptr<DatagramProtocol> protocol,
                                                           std::size_t max_datagram) {
    auto self = std::make_shared<DatagramEndpoint>(ex, std::move(protocol), max_datagram);
    auto& s = self->socket_;
    s.open(asio::ip::udp::v4());
    ::fcntl(s.native_handle(), F_SETFD, FD_CLOEXEC);
    s.non_blocking(true);
    s.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    self->local_port_ = s.local_endpoint().port();
    self->protocol_->connection_made(self);
    asio::co_spawn(ex, receive_loop(self), asio::detached);
    return self;
}

std::error_code DatagramEndpoint::send_to(std::string_view data, const asio::ip::udp::endpoint& to) {
    if (closed_) return make_error_code(asio::error::bad_descriptor);
    std::error_code ec;
    socket_.send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
    return ec;
}

void DatagramEndpoint::close() {
    if (closed_) return;
    closed_ = true;
    std::error_code ignored;
    socket_.close(ignored);
}

namespace {

// Errors that concern one datagram or one destination; the socket itself stays usable.
bool transient(const std::error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
           ec == asio::error::host_unreachable || ec == asio::error::network_unreachable ||
           ec == asio::error::message_size || ec == asio::error::try_again || ec == asio::error::interrupted;
}

}  // namespace

asio::awaitable<void> DatagramEndpoint::receive_loop(std::shared_ptr<DatagramEndpoint> self) {
    // One byte more than the limit, so that a larger datagram shows itself by filling it.
    std::vector<char> buf(self->max_datagram_ + 1);
    asio::steady_timer pause(self->socket_.get_executor());
    for (;;) {
        asio::ip::udp::endpoint from;
        std::error_code ec;
        std::size_t n = co_await self->socket_.async_receive_from(asio::buffer(buf), from,
                                                                  asio::redirect_error(asio::use_awaitable, ec));
        if (self->closed_) co_return;
        if (ec) {
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
            self->protocol_->error_received(ec);
            if (!transient(ec)) {
                // An error that says nothing of one datagram may repeat at once: reading on
                // after a pause keeps the endpoint alive without spinning on it.
                pause.expires_after(RECEIVE_ERROR_PAUSE);
                std::error_code ignored;
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
                if (self->closed_) co_return;
            }
            continue;
        }
        if (n > self->max_datagram_) continue;
        try {
            self->protocol_->datagram_received(std::string_view(buf.data(), n), from);
        } catch (const std::exception&) {
            // A datagram that a protocol cannot take is dropped; the endpoint reads on.
        }
    }
}

}  // namespace vesk::swarm_meet
