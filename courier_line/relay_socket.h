// Blocking TCP connections to the relay and to the local hub request server.
//
// RelaySocket owns one connected, close-on-exec socket. Every blocking send and
// receive waits at most the connection's time-out (none: without limit); a
// time-out raises RelayTimeout, any other network failure RelayNetworkError.
// Sends never raise SIGPIPE.
//
// Threads: one thread reads and writes a socket at a time per direction (a
// pairing's two pumps each read one socket and write the other). `shutdown`
// and `close` may be called from any thread at any time: they are serialised
// by the socket's own mutex and act at most once on the descriptor, so a
// shutdown from another thread never touches a descriptor number that has
// been closed and reused meanwhile.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vesk::courier_line {

// A network failure: name not resolved, refused, unreachable, reset, closed
// while sending, or a time-out. The text says what failed, never a secret.
class RelayNetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A connect, send or receive that did not finish within its time-out.
class RelayTimeout : public RelayNetworkError {
 public:
  using RelayNetworkError::RelayNetworkError;
};

class RelaySocket {
 public:
  // Takes ownership of a connected socket descriptor.
  explicit RelaySocket(int fd);
  ~RelaySocket();
  RelaySocket(const RelaySocket&) = delete;
  RelaySocket& operator=(const RelaySocket&) = delete;

  // A TCP connection to `host`:`port` (every address the name resolves to,
  // in turn), each attempt bounded by `timeout_sec`; the connection keeps
  // that time-out for later sends and receives.
  static std::unique_ptr<RelaySocket> connect(const std::string& host, int port, double timeout_sec);

  // Time-out of every later blocking send and receive; nothing: no limit.
  void set_timeout(std::optional<double> timeout_sec);
  std::optional<double> timeout() const;

  // Sends all of `data`.
  void send_all(std::span<const std::uint8_t> data);
  void send_all(std::string_view data);
  // Receives 1 to `max` bytes into `out`; 0 at the end of the stream.
  std::size_t recv_some(std::uint8_t* out, std::size_t max);
  // Waits until a byte can be read or the stream ends, at most `wait_sec`
  // (nothing: without limit); false on time-out.
  bool wait_readable(std::optional<double> wait_sec);

  // TCP keep-alive: first probe after `idle_sec` of silence, then every
  // `interval_sec`, the connection failing after `count` unanswered probes.
  void enable_keepalive(int idle_sec, int interval_sec, int count);

  // Ends both directions; a pending receive on it returns end of stream.
  // Errors are ignored. Safe from any thread.
  void shutdown_both() noexcept;
  // Releases the descriptor (once). Safe from any thread.
  void close() noexcept;
  bool is_open() const noexcept;

  // The descriptor (for options and tests); -1 after close.
  int native_handle() const noexcept { return fd_.load(); }

 private:
  std::atomic<int> fd_;
  mutable std::mutex close_mutex_;
  std::optional<double> timeout_;
};

using RelaySocketPtr = std::unique_ptr<RelaySocket>;

}  // namespace vesk::courier_line
