// A connected byte stream as the stream exchange sees it: a direct TCP connection
// or a socket that the relay has paired with a hub.
//
// Every blocking call waits at most the stream's time-out. One thread uses a stream
// at a time; the stream closes itself when destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

namespace vesk::nexus_caller {

// A send or receive that did not finish within the stream's time-out.
class StreamTimeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The peer actively refused the connection.
class ConnectionRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Sends every byte; StreamTimeout or std::runtime_error on failure.
    virtual void send_all(std::span<const std::uint8_t> data) = 0;
    // Receives 1 to `max` bytes; 0 when the peer closed. StreamTimeout on time-out,
    // std::runtime_error on any other failure (a reset, for example).
    virtual std::size_t recv_some(std::uint8_t* out, std::size_t max) = 0;
    // Time-out of every later send and receive, in seconds (> 0).
    virtual void set_timeout(double seconds) = 0;
    virtual void close() noexcept = 0;
};

using StreamPtr = std::unique_ptr<ByteStream>;

// A TCP connection to host:port (each address the name resolves to in turn), the
// connect bounded by `timeout`, which then bounds every send and receive.
// ConnectionRefused when every address refused; std::runtime_error (StreamTimeout
// for a time-out) for every other failure. Close-on-exec; sends raise no SIGPIPE.
StreamPtr connect_tcp(const std::string& host, int port, double timeout);

}  // namespace vesk::nexus_caller
