// Blocking TCP connections: the socket the relay connector, the direct hub
// road and the board's TCP link share.
//
// Socket owns one connected, close-on-exec stream socket. Every blocking read
// and write waits at most its direction's time-out (none: without limit, kept
// by the kernel as SO_RCVTIMEO/SO_SNDTIMEO); a time-out raises Timeout, any
// other network failure Error. Writes never raise SIGPIPE.
//
// Threads: one thread reads and one thread writes a socket at a time (a
// pairing's two pumps each read one socket and write the other); each sets
// only its own direction's time-out. `shutdown` and `close` may be called from
// any thread at any time: they are serialised by the socket's own mutex and
// act at most once on the descriptor, so a shutdown from another thread never
// touches a descriptor number that has been closed and reused meanwhile.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/net/stream.h"
#include "platform/net/unique_fd.h"

namespace vesk::net {

// A wake-up another thread signals to end a pending connect at once (an
// eventfd). Signalled stays signalled until `clear`.
class Wake {
public:
    Wake();  // Error when the system has no descriptor left
    // Any thread.
    void signal() noexcept;
    void clear() noexcept;
    // Readable while signalled.
    int fd() const noexcept { return fd_.get(); }

private:
    UniqueFd fd_;
};

class Socket final : public Stream {
public:
    // Takes ownership of a connected stream socket (valid).
    explicit Socket(UniqueFd fd);
    ~Socket() override;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    std::size_t read_some(std::uint8_t* out, std::size_t max) override;
    using Stream::write_all;
    void write_all(std::span<const std::uint8_t> data) override;
    void set_read_timeout(std::optional<double> seconds) override;
    void set_write_timeout(std::optional<double> seconds) override;
    std::optional<double> read_timeout() const { return read_timeout_; }
    std::optional<double> write_timeout() const { return write_timeout_; }

    // Waits until a byte can be read or the stream ends, at most `wait_sec`
    // (nothing: without limit); false on time-out.
    bool wait_readable(std::optional<double> wait_sec);

    // TCP keep-alive: first probe after `idle_sec` of silence, then every
    // `interval_sec`, the connection failing after `count` unanswered probes
    // (each at least 1).
    void enable_keepalive(int idle_sec, int interval_sec, int count);

    // Ends both directions; a pending read on it returns end of stream, a
    // pending write fails. Errors are ignored. Safe from any thread.
    void shutdown() noexcept override;
    // Ends the writing direction only: the peer reads the end of the stream,
    // while reads here go on. Errors are ignored. Safe from any thread.
    void shutdown_write() noexcept;
    // Releases the descriptor (once). Safe from any thread.
    void close() noexcept override;
    bool is_open() const noexcept;

    // The descriptor (for options and tests); -1 after close.
    int native_handle() const noexcept { return fd_.load(); }

private:
    std::atomic<int> fd_;
    mutable std::mutex close_mutex_;
    std::optional<double> read_timeout_;   // reader thread
    std::optional<double> write_timeout_;  // writer thread
};

using SocketPtr = std::unique_ptr<Socket>;

struct ConnectOptions {
    // IPv4 addresses only (otherwise every family the name resolves to).
    bool ipv4_only = false;
    // `host` must be an address literal: no name look-up.
    bool numeric_host = false;
    // Signalled from another thread, ends the connect with Interrupted.
    const Wake* wake = nullptr;
    // The connection's own address, an address literal (its port is the
    // system's choice); empty: the system picks the address too.
    std::string local_host;
};

// A TCP connection to `host`:`port` (every address the name resolves to, in
// turn), each attempt bounded by `timeout_sec`; the connection keeps that
// time-out for later reads and writes, and sends without delay (TCP_NODELAY).
// Raises Unresolved ("name not resolved: ..."), Refused when every address
// refused ("connect: Connection refused"), Timeout when the last attempt timed
// out ("connect: timed out"), Interrupted, or Error with the last attempt's
// failure ("connect: ..."; "port out of range").
SocketPtr connect(const std::string& host, int port, double timeout_sec, const ConnectOptions& options = {});

}  // namespace vesk::net
