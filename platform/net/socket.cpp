/*
 * Opens TCP connections and moves their bytes with blocking calls that end at a time-out.
 * `connect` resolves the host and tries each address on a non-blocking descriptor, so that poll
 * can watch the deadline and a Wake together, then makes the descriptor blocking again and hands
 * it to a Socket. From there the kernel bounds reads and writes, and `raise_errno` turns errno
 * values into Timeout or Error. The descriptor sits in an atomic that `close` swaps for -1; the
 * read and write loops load it afresh on each pass.
 */
#include "platform/net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

namespace vesk::net {
namespace {

// Not an errno value: a connect attempt ended by its wake-up.
constexpr int kInterrupted = -1;

std::string errno_text(int err) { return std::strerror(err); }

[[noreturn]] void raise_errno(int err, std::string_view what) {
    // A blocking socket whose SO_RCVTIMEO or SO_SNDTIMEO runs out reports EAGAIN, not ETIMEDOUT,
    // so both must count as a time-out.
    if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) throw Timeout(what, "timed out");
    throw Error(what, errno_text(err));
}

timeval to_timeval(std::optional<double> sec) {
    timeval tv{};
    if (!sec) return tv;  // zero: no limit
    double s = *sec;
    // Written as a negation so that NaN lands here too.
    if (!(s > 0)) s = 1e-6;  // zero or negative: the shortest wait, never "no limit"
    // The cap keeps the cast to time_t in range.
    if (s > 1e9) s = 1e9;
    tv.tv_sec = static_cast<time_t>(s);
    tv.tv_usec = static_cast<suseconds_t>((s - static_cast<double>(tv.tv_sec)) * 1e6);
    // Less than a microsecond truncates to 0/0, which the kernel reads as no limit: 4e-7 s becomes
    // 1 µs instead.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    return tv;
}

// Gives poll its time-out: -1 waits without limit, 0 returns at once. Rounding up keeps a short
// remainder from turning into 0 and spinning the caller's loop: 0.0004 s gives 1 ms. The cap keeps
// the result within int.
int to_poll_ms(std::optional<double> sec) {
    if (!sec) return -1;
    if (!(*sec > 0)) return 0;
    const double ms = std::ceil(*sec * 1000.0);
    return ms > 2e9 ? 2000000000 : static_cast<int>(ms);
}

bool signalled(const Wake* wake) {
    if (wake == nullptr) return false;
    pollfd p{wake->fd(), POLLIN, 0};
    // Only looks, without reading the eventfd, so the wake-up stays signalled for later checks.
    return ::poll(&p, 1, 0) > 0;
}

// Binds `fd` (of `family`) to the address literal `host` on a port the
// system picks; 0 or the errno it failed with.
int bind_local(int fd, int family, const std::string& host) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
        // The port stays 0 from the zeroed storage, which lets the system choose one.
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        // A literal of the other family fails here, so with an IPv4 `local_host` an IPv6 target is
        // passed over and `connect` goes on to the next address.
        if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return EAFNOSUPPORT;
        len = sizeof *a;
    } else if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return EAFNOSUPPORT;
        len = sizeof *a;
    } else {
        return EAFNOSUPPORT;
    }
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) == 0 ? 0 : errno;
}

// One non-blocking connect attempt bounded by `timeout_sec`, from `local`
// when it is not empty: the descriptor, or nothing with `err` set
// (kInterrupted: the wake-up was signalled).
UniqueFd connect_one(const addrinfo* ai, double timeout_sec, const Wake* wake, const std::string& local, int& err) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!fd) {
        err = errno;
        return {};
    }
    if (!local.empty()) {
        if (const int bound = bind_local(fd.get(), ai->ai_family, local); bound != 0) {
            err = bound;
            return {};
        }
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
        err = errno;
        return {};
    }
    // Fixed once, so that interrupted polls do not lengthen the attempt.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
    for (;;) {
        const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            err = ETIMEDOUT;
            return {};
        }
        // poll ignores a negative descriptor, so without a Wake the second entry never fires.
        pollfd p[2] = {{fd.get(), POLLOUT, 0}, {wake != nullptr ? wake->fd() : -1, POLLIN, 0}};
        const int r = ::poll(p, 2, to_poll_ms(left));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            err = errno;
            return {};
        }
        // Looked at before the socket, so a wake-up wins even when the connection completed in the
        // same poll.
        if ((p[1].revents & POLLIN) != 0) {
            err = kInterrupted;
            return {};
        }
        if (r == 0) continue;
        int so_error = 0;
        socklen_t len = sizeof so_error;
        // The socket turns writable on failure as well as on success; SO_ERROR tells which it was.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
        if (so_error != 0) {
            err = so_error;
            return {};
        }
        return fd;
    }
}

}  // namespace

// ---- Wake ---------------------------------------------------------------------------

Wake::Wake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_) throw Error("eventfd", errno_text(errno));
}

void Wake::signal() noexcept {
    const std::uint64_t one = 1;
    // The result is ignored: a write fails with EAGAIN when the counter is full, and then the
    // eventfd is readable anyway.
    [[maybe_unused]] const auto r = ::write(fd_.get(), &one, sizeof one);
}

void Wake::clear() noexcept {
    std::uint64_t drain = 0;
    // One read takes the whole count and resets it; the next fails at once because the eventfd is
    // non-blocking, which ends the loop.
    while (::read(fd_.get(), &drain, sizeof drain) > 0) {}
}

// ---- Socket -------------------------------------------------------------------------

Socket::Socket(UniqueFd fd) : fd_(fd.release()) { assert(fd_.load() >= 0); }

Socket::~Socket() { close(); }

void Socket::set_read_timeout(std::optional<double> seconds) {
    // Remembered even when the socket is closed; only the kernel option needs an open descriptor.
    read_timeout_ = seconds;
    const int fd = fd_.load();
    if (fd < 0) return;
    const timeval tv = to_timeval(seconds);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void Socket::set_write_timeout(std::optional<double> seconds) {
    write_timeout_ = seconds;
    const int fd = fd_.load();
    if (fd < 0) return;
    const timeval tv = to_timeval(seconds);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void Socket::write_all(std::span<const std::uint8_t> data) {
    std::size_t off = 0;
    while (off < data.size()) {
        const int fd = fd_.load();
        if (fd < 0) throw Error("send", "connection closed");
        // May take only part of the data, so the loop goes on from `off`, and the time-out applies
        // to each call, not to the whole write. MSG_NOSIGNAL makes a broken connection an EPIPE
        // error instead of a signal.
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            raise_errno(errno, "send");
        }
        off += static_cast<std::size_t>(n);
    }
}

std::size_t Socket::read_some(std::uint8_t* out, std::size_t max) {
    // With a `max` of 0, recv would return 0, which callers take for the end of the stream.
    assert(max > 0);
    for (;;) {
        const int fd = fd_.load();
        if (fd < 0) throw Error("receive", "connection closed");
        const ssize_t n = ::recv(fd, out, max, 0);
        if (n >= 0) {
            assert(static_cast<std::size_t>(n) <= max);
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) continue;
        raise_errno(errno, "receive");
    }
}

bool Socket::wait_readable(std::optional<double> wait_sec) {
    const auto deadline = wait_sec ? std::chrono::steady_clock::now() + std::chrono::duration<double>(*wait_sec)
                                   : std::chrono::steady_clock::time_point::max();
    for (;;) {
        const int fd = fd_.load();
        if (fd < 0) throw Error("receive", "connection closed");
        std::optional<double> left;
        if (wait_sec) {
            left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            if (*left <= 0) return false;
        }
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, to_poll_ms(left));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) raise_errno(errno, "receive");
        // Also true on hang-up or a socket error; the read that follows reports which.
        if (r > 0) return true;
    }
}

void Socket::enable_keepalive(int idle_sec, int interval_sec, int count) {
    const int fd = fd_.load();
    if (fd < 0) return;
    int on = 1;
    idle_sec = idle_sec < 1 ? 1 : idle_sec;
    interval_sec = interval_sec < 1 ? 1 : interval_sec;
    count = count < 1 ? 1 : count;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_sec, sizeof idle_sec);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_sec, sizeof interval_sec);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

void Socket::shutdown() noexcept {
    // Held across the load and the call, so `close` cannot release the number in between.
    std::lock_guard lock(close_mutex_);
    const int fd = fd_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void Socket::shutdown_write() noexcept {
    std::lock_guard lock(close_mutex_);
    const int fd = fd_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_WR);
}

void Socket::close() noexcept {
    std::lock_guard lock(close_mutex_);
    // Only the first caller gets the number, so the destructor does nothing after an explicit
    // close.
    const int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

bool Socket::is_open() const noexcept { return fd_.load() >= 0; }

// ---- connect ------------------------------------------------------------------------

SocketPtr connect(const std::string& host, int port, double timeout_sec, const ConnectOptions& options) {
    if (port < 0 || port > 65535) throw Error("port out of range");
    addrinfo hints{};
    hints.ai_family = options.ipv4_only ? AF_INET : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (options.numeric_host) hints.ai_flags |= AI_NUMERICHOST;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
        // EAI_SYSTEM only says that the cause is in errno; the other codes have their own texts.
        throw Unresolved("name not resolved", rc == EAI_SYSTEM ? errno_text(errno) : ::gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
    int err = ECONNREFUSED;
    bool all_refused = true;
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        // Catches a signal that came before the first attempt or between two.
        if (signalled(options.wake)) throw Interrupted("connect", "interrupted");
        // The time-out counts per address: three that stay silent at 5 s each take about 15 s.
        UniqueFd fd = connect_one(ai, timeout_sec, options.wake, options.local_host, err);
        if (!fd) {
            if (err == kInterrupted) throw Interrupted("connect", "interrupted");
            if (err != ECONNREFUSED) all_refused = false;
            continue;
        }
        // Socket needs a blocking descriptor: otherwise recv without data would give EAGAIN at
        // once and be raised as Timeout.
        const int flags = ::fcntl(fd.get(), F_GETFL);
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
        int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto sock = std::make_unique<Socket>(std::move(fd));
        sock->set_timeout(timeout_sec);
        return sock;
    }
    // One failure of another kind rules out Refused. A time-out followed by a refusal ends below,
    // as a plain Error with the refusal's text.
    if (all_refused) throw Refused("connect", errno_text(ECONNREFUSED));
    raise_errno(err, "connect");
}

}  // namespace vesk::net
