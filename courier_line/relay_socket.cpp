/*
 * Opens TCP connections and moves bytes over them with blocking calls whose waits the kernel
 * bounds. A connection starts non-blocking, so that poll can limit the handshake, and is then made
 * blocking with send and receive time-outs set on it. The descriptor lives in one atomic integer,
 * where a negative value means closed; the transfer loops load it afresh on each pass. Shutdown
 * and close share a mutex, and errno values become exceptions in one helper that gives time-outs
 * their own type.
 */
#include "courier_line/relay_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

namespace vesk::courier_line {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// An expired SO_RCVTIMEO or SO_SNDTIMEO shows up as EAGAIN or EWOULDBLOCK and connect_one reports
// its own expiry as ETIMEDOUT, so all three become RelayTimeout.
[[noreturn]] void raise_errno(int err, std::string_view what) {
  if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) {
    throw RelayTimeout(std::string(what) + ": timed out");
  }
  throw RelayNetworkError(std::string(what) + ": " + errno_text(err));
}

timeval to_timeval(std::optional<double> sec) {
  timeval tv{};
  if (!sec) return tv;  // zero: no limit
  double s = *sec;
  // The negated comparison also catches NaN, which `s <= 0` would let through to the integer cast.
  if (!(s > 0)) s = 1e-6;  // zero or negative: the shortest wait, never "no limit"
  if (s > 1e9) s = 1e9;
  tv.tv_sec = static_cast<time_t>(s);
  tv.tv_usec = static_cast<suseconds_t>((s - static_cast<double>(tv.tv_sec)) * 1e6);
  // Cutting to whole microseconds can leave zero, which the kernel reads as no limit: 0.0000004 s
  // is 0.4 microseconds and becomes 0.
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  return tv;
}

// Rounds up, so 0.0004 s polls for 1 ms instead of spinning on 0. No value gives -1, poll's
// endless wait, and the cap keeps the result within an int.
int to_poll_ms(std::optional<double> sec) {
  if (!sec) return -1;
  if (!(*sec > 0)) return 0;
  const double ms = std::ceil(*sec * 1000.0);
  return ms > 2e9 ? 2000000000 : static_cast<int>(ms);
}

// One non-blocking connect attempt bounded by `timeout_sec`; the descriptor or -1 with `err`.
int connect_one(const addrinfo* ai, double timeout_sec, int& err) {
  const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    err = errno;
    ::close(fd);
    return -1;
  }
  // Fixed once, so that interrupted polls cannot stretch the attempt.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
  for (;;) {
    const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      err = ETIMEDOUT;
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, to_poll_ms(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      err = errno;
      ::close(fd);
      return -1;
    }
    if (r == 0) continue;
    // Writable only means that the handshake has ended; SO_ERROR tells how, with 0 for connected.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
    if (so_error != 0) {
      err = so_error;
      ::close(fd);
      return -1;
    }
    return fd;
  }
}

}  // namespace

RelaySocket::RelaySocket(int fd) : fd_(fd) {}

RelaySocket::~RelaySocket() { close(); }

// The limit applies to each address: three silent ones at 5 s take 15 s, and the name lookup comes
// on top.
RelaySocketPtr RelaySocket::connect(const std::string& host, int port, double timeout_sec) {
  if (port < 0 || port > 65535) throw RelayNetworkError("port out of range");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    throw RelayNetworkError(std::string("name not resolved: ") +
                            (rc == EAI_SYSTEM ? errno_text(errno) : ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  // Stands only if no address is tried; each failed attempt overwrites it, so the exception
  // reports the last one.
  int err = ECONNREFUSED;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd = connect_one(ai, timeout_sec, err);
    if (fd < 0) continue;
    // On a non-blocking socket an empty receive would fail at once with EAGAIN, which raise_errno
    // would report as a time-out.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto sock = std::make_unique<RelaySocket>(fd);
    sock->set_timeout(timeout_sec);
    return sock;
  }
  raise_errno(err, "connect");
}

void RelaySocket::set_timeout(std::optional<double> timeout_sec) {
  timeout_ = timeout_sec;
  const int fd = fd_.load();
  if (fd < 0) return;
  const timeval tv = to_timeval(timeout_sec);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::optional<double> RelaySocket::timeout() const { return timeout_; }

// The time-out bounds each send call, not the whole transfer, and part of the data may already be
// sent when this throws.
void RelaySocket::send_all(std::span<const std::uint8_t> data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const int fd = fd_.load();
    if (fd < 0) throw RelayNetworkError("send: connection closed");
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_errno(errno, "send");
    }
    off += static_cast<std::size_t>(n);
  }
}

void RelaySocket::send_all(std::string_view data) {
  send_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// `max` must be above zero, since a receive of zero bytes also returns 0 and would look like the
// end of the stream.
std::size_t RelaySocket::recv_some(std::uint8_t* out, std::size_t max) {
  for (;;) {
    const int fd = fd_.load();
    if (fd < 0) throw RelayNetworkError("receive: connection closed");
    const ssize_t n = ::recv(fd, out, max, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    raise_errno(errno, "receive");
  }
}

bool RelaySocket::wait_readable(std::optional<double> wait_sec) {
  const auto deadline = wait_sec ? std::chrono::steady_clock::now() + std::chrono::duration<double>(*wait_sec)
                                 : std::chrono::steady_clock::time_point::max();
  for (;;) {
    const int fd = fd_.load();
    if (fd < 0) throw RelayNetworkError("receive: connection closed");
    std::optional<double> left;
    if (wait_sec) {
      left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
      if (*left <= 0) return false;
    }
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, to_poll_ms(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) raise_errno(errno, "receive");
    // Hang-ups and errors count as readable too; the next receive then reports them.
    if (r > 0) return true;
  }
}

void RelaySocket::enable_keepalive(int idle_sec, int interval_sec, int count) {
  const int fd = fd_.load();
  if (fd < 0) return;
  int on = 1;
  // The kernel rejects values below 1. With 60, 10 and 3 a dead peer is noticed after about 60 + 3
  // * 10 = 90 s.
  idle_sec = idle_sec < 1 ? 1 : idle_sec;
  interval_sec = interval_sec < 1 ? 1 : interval_sec;
  count = count < 1 ? 1 : count;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_sec, sizeof idle_sec);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_sec, sizeof interval_sec);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

void RelaySocket::shutdown_both() noexcept {
  std::lock_guard lock(close_mutex_);
  const int fd = fd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void RelaySocket::close() noexcept {
  std::lock_guard lock(close_mutex_);
  // The exchange lets just one caller see the descriptor, so the destructor does nothing after an
  // explicit close.
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

bool RelaySocket::is_open() const noexcept { return fd_.load() >= 0; }

}  // namespace vesk::courier_line
