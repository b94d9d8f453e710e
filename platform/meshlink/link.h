// Message links to a board: one serialized ToRadio out, one serialized FromRadio in.
//
// The board client owns one Link and drives it from its reader thread: open, receive in a
// loop, and close/open again after a failure. `send` may be called from other threads at the
// same time as `receive` (the client serialises senders). `interrupt` may be called from any
// thread: it makes a blocked `receive` fail promptly and later calls fail until the next
// `open`; resources are released by `open` (before reconnecting) and by the destructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/net/socket.h"
#include "platform/net/stream.h"

namespace vesk::meshlink {

using Bytes = std::vector<std::uint8_t>;

// The link failed or was interrupted (board gone, connection closed, device error).
class LinkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class LinkKind { serial, tcp, ble, other };

class Link {
public:
    virtual ~Link() = default;
    virtual void open() = 0;
    virtual void send(const Bytes& to_radio) = 0;
    // The next FromRadio message, or nothing when `timeout` passed without one.
    virtual std::optional<Bytes> receive(std::chrono::milliseconds timeout) = 0;
    virtual void interrupt() = 0;
    virtual LinkKind kind() const = 0;
    virtual std::string describe() const = 0;
};

// A board reached over a byte stream (TCP connection, serial port) under the stream
// framing. Each `open` gives a fresh connected stream; the link that opened it reads it
// on its reader thread (each read bounded by the link's receive time-out), writes it
// from its senders without a time-out, and ends it with `shutdown` from any thread.
class StreamPort {
public:
    virtual ~StreamPort() = default;
    // A connected stream, or LinkError. A `wake` signalled from another thread ends a
    // pending open promptly with LinkError.
    virtual std::unique_ptr<net::Stream> open(const net::Wake& wake) = 0;
    virtual LinkKind kind() const = 0;
    virtual std::string describe() const = 0;
    // Bytes written once after each open, before the first frame (serial wake-up).
    virtual Bytes preamble() const { return {}; }
};

std::unique_ptr<Link> make_stream_link(std::unique_ptr<StreamPort> port);

// TCP to a board's API port (4403 by default). Connect time-out bounds `open`.
std::unique_ptr<StreamPort> make_tcp_stream(std::string host, std::uint16_t port,
                                            std::chrono::milliseconds connect_timeout = std::chrono::seconds(10));

// A serial port through libserialport (115200 baud, 8N1, no flow control). Any device path
// works, also a pseudo-terminal.
std::unique_ptr<StreamPort> make_serial_stream(std::string port_name);

// Serial ports that look like Meshtastic boards (USB ports of the usual board vendors first,
// then other USB ports); empty when there is none.
std::vector<std::string> find_serial_ports();

inline constexpr std::uint16_t kDefaultTcpPort = 4403;

}  // namespace vesk::meshlink
