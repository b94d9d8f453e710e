// One UDP endpoint on an event loop, bound to every IPv4 interface on a port the system
// chooses, and the protocol interface that its received datagrams and errors go to.
//
// The endpoint reads datagrams in a coroutine of its own until it is closed. Datagrams larger
// than the endpoint's limit are dropped unread, so a protocol never sees more than that many
// bytes. A receive error goes to the protocol and reading goes on (after RECEIVE_ERROR_PAUSE
// when the error is not one of a single datagram): only closing ends the loop. Sends never block: a send that the system cannot take at once fails with its error.
// Everything runs on the loop's thread; no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

namespace vesk::swarm_meet {

class DatagramEndpoint;

inline constexpr std::chrono::milliseconds RECEIVE_ERROR_PAUSE{50};

class DatagramProtocol {
public:
    virtual ~DatagramProtocol() = default;
    // Called once, when the endpoint is bound.
    virtual void connection_made(const std::shared_ptr<DatagramEndpoint>& transport) {}
    virtual void datagram_received(std::string_view data, const asio::ip::udp::endpoint& source) = 0;
    // A send or receive error that the endpoint learned of after the fact.
    virtual void error_received(const std::error_code& error) = 0;
};

class DatagramEndpoint : public std::enable_shared_from_this<DatagramEndpoint> {
public:
    // Binds 0.0.0.0 port 0 and starts reading. Throws std::system_error when it cannot bind.
    static std::shared_ptr<DatagramEndpoint> create(asio::any_io_executor ex,
                                                    std::shared_ptr<DatagramProtocol> protocol,
                                                    std::size_t max_datagram);
    ~DatagramEndpoint();

    // Sends one datagram; the error when the system refused it at once.
    std::error_code send_to(std::string_view data, const asio::ip::udp::endpoint& to);
    // Idempotent. Nothing reaches the protocol afterwards.
    void close();
    bool is_open() const { return !closed_; }
    std::uint16_t local_port() const { return local_port_; }
    // The socket's descriptor (for the system calls of tests); -1 once closed.
    int native_handle() { return closed_ ? -1 : socket_.native_handle(); }

    DatagramEndpoint(asio::any_io_executor ex, std::shared_ptr<DatagramProtocol> protocol, std::size_t max_datagram);

private:
    static asio::awaitable<void> receive_loop(std::shared_ptr<DatagramEndpoint> self);

    asio::ip::udp::socket socket_;
    std::shared_ptr<DatagramProtocol> protocol_;
    std::size_t max_datagram_;
    std::uint16_t local_port_ = 0;
    bool closed_ = false;
};

}  // namespace vesk::swarm_meet
