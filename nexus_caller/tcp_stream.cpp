// Direct TCP connections to hubs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "nexus_caller/byte_stream.h"

namespace vesk::nexus_caller {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

int poll_ms(double seconds) {
    if (seconds <= 0) return 0;
    double ms = std::ceil(seconds * 1000.0);
    return ms > 2'000'000'000.0 ? 2'000'000'000 : static_cast<int>(ms);
}

class TcpStream final : public ByteStream {
public:
    TcpStream(int fd, double timeout) : fd_(fd), timeout_(timeout) {}
    ~TcpStream() override { close(); }

    void send_all(std::span<const std::uint8_t> data) override {
        std::size_t sent = 0;
        while (sent < data.size()) {
            wait_for(POLLOUT, "send");
            ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                throw std::runtime_error("send: " + errno_text(errno));
            }
            sent += static_cast<std::size_t>(n);
        }
    }

    std::size_t recv_some(std::uint8_t* out, std::size_t max) override {
        for (;;) {
            wait_for(POLLIN, "receive");
            ssize_t n = ::recv(fd_, out, max, 0);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                throw std::runtime_error("receive: " + errno_text(errno));
            }
            return static_cast<std::size_t>(n);
        }
    }

    void set_timeout(double seconds) override { timeout_ = seconds; }

    void close() noexcept override {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    void wait_for(short events, const char* what) {
        if (fd_ < 0) throw std::runtime_error(std::string(what) + ": connection closed");
        pollfd p{fd_, events, 0};
        for (;;) {
            int r = ::poll(&p, 1, poll_ms(timeout_));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) throw std::runtime_error(std::string(what) + ": " + errno_text(errno));
            if (r == 0) throw StreamTimeout(std::string(what) + " timed out");
            return;  // ready, or an error/hang-up the next call reports
        }
    }

    int fd_;
    double timeout_;
};

// One non-blocking connect bounded by `timeout`: the descriptor, or -1 with `err` set.
int connect_one(const addrinfo* ai, double timeout, int& err) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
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
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
        r = ::poll(&p, 1, poll_ms(timeout));
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
        err = ETIMEDOUT;
        ::close(fd);
        return -1;
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (r < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error != 0) {
        err = r < 0 ? errno : (so_error != 0 ? so_error : errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

StreamPtr connect_tcp(const std::string& host, int port, double timeout) {
    if (port < 0 || port > 65535) throw std::runtime_error("port out of range: " + std::to_string(port));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) throw std::runtime_error("name resolution failed: " + std::string(::gai_strerror(rc)));
    int last_err = ECONNREFUSED;
    bool all_refused = true;
    int fd = -1;
    for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
        fd = connect_one(ai, timeout, last_err);
        if (fd < 0 && last_err != ECONNREFUSED) all_refused = false;
    }
    ::freeaddrinfo(res);
    if (fd < 0) {
        if (all_refused) throw ConnectionRefused("connect: " + errno_text(ECONNREFUSED));
        if (last_err == ETIMEDOUT) throw StreamTimeout("connect timed out");
        throw std::runtime_error("connect: " + errno_text(last_err));
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::make_unique<TcpStream>(fd, timeout);
}

}  // namespace vesk::nexus_caller
