// The one byte-stream interface of the blocking network code: a TCP socket
// (net::Socket), a serial port, or a stream a test scripts.
//
// Every blocking call waits at most the stream's time-out for its direction
// (nothing: without limit); a time-out raises Timeout, every other failure
// Error. Error texts read "<operation>: <reason>" and never carry a secret.
//
// Threads: one thread reads and one thread writes a stream at a time (they may
// be different threads). `shutdown` and `close` may be called from any thread
// at any time; `shutdown` is the way to wake a reader blocked on the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vesk::net {

// A network or device failure: the text says what failed.
class Error : public std::runtime_error {
public:
    // The whole text.
    explicit Error(const std::string& text) : std::runtime_error(text) {}
    // "<operation>: <reason>".
    Error(std::string_view operation, std::string_view reason)
        : std::runtime_error(std::string(operation) + ": " + std::string(reason)), reason_(reason) {}
    // The part after the operation (empty when built from a whole text).
    const std::string& reason() const noexcept { return reason_; }

private:
    std::string reason_;
};

// A connect, read or write that did not finish within its time-out.
class Timeout : public Error {
public:
    using Error::Error;
};

// Every address of the peer actively refused the connection.
class Refused : public Error {
public:
    using Error::Error;
};

// The host name did not resolve to any address.
class Unresolved : public Error {
public:
    using Error::Error;
};

// A connect given up because its wake-up was signalled (see Wake).
class Interrupted : public Error {
public:
    using Error::Error;
};

class Stream {
public:
    virtual ~Stream() = default;

    // Reads 1 to `max` (> 0) bytes into `out`; 0 at the end of the stream, also
    // after `shutdown`. Waits at most the read time-out.
    virtual std::size_t read_some(std::uint8_t* out, std::size_t max) = 0;
    // Writes all of `data`; each wait for room at most the write time-out.
    virtual void write_all(std::span<const std::uint8_t> data) = 0;
    void write_all(std::string_view data) {
        write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    }

    // Time-out of later reads (and writes, for `set_timeout`); nothing: no limit.
    // A reader that waits per call sets its own read time-out while another
    // thread writes without one.
    virtual void set_read_timeout(std::optional<double> seconds) = 0;
    virtual void set_write_timeout(std::optional<double> seconds) = 0;
    void set_timeout(std::optional<double> seconds) {
        set_read_timeout(seconds);
        set_write_timeout(seconds);
    }

    // Ends both directions: a blocked or later read returns 0, a write fails.
    // Errors are ignored. Any thread.
    virtual void shutdown() noexcept = 0;
    // Releases the stream's resources (once). Any thread; a reader blocked on
    // the stream is woken only by `shutdown`.
    virtual void close() noexcept = 0;
};

using StreamPtr = std::unique_ptr<Stream>;

// Reads exactly `length` bytes into `out`; false when the stream ended first.
// Time-outs and failures raise as `read_some` does.
bool read_exact(Stream& stream, std::uint8_t* out, std::size_t length);

}  // namespace vesk::net
