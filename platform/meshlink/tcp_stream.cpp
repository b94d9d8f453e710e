#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/meshlink/link.h"

namespace vesk::meshlink {
namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

class TcpStream final : public ByteStream {
public:
    TcpStream(std::string host, std::uint16_t port, std::chrono::milliseconds timeout)
        : host_(std::move(host)), port_(port), timeout_(timeout) {
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~TcpStream() override {
        if (fd_ >= 0) ::close(fd_);
        if (wake_ >= 0) ::close(wake_);
    }

    void open() override {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        interrupted_ = false;
        std::uint64_t drain;
        while (::read(wake_, &drain, sizeof drain) > 0) {
        }
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        std::string port = std::to_string(port_);
        int rc = ::getaddrinfo(host_.c_str(), port.c_str(), &hints, &res);
        if (rc != 0) throw LinkError("cannot resolve " + host_ + ": " + ::gai_strerror(rc));
        std::string last = "no address";
        for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
            int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
            if (fd < 0) {
                last = errno_text("socket");
                continue;
            }
            if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
                last = errno_text("connect");
                ::close(fd);
                continue;
            }
            pollfd p[2] = {{fd, POLLOUT, 0}, {wake_, POLLIN, 0}};
            int pr = ::poll(p, 2, static_cast<int>(timeout_.count()));
            int err = 0;
            socklen_t len = sizeof err;
            if (pr <= 0 || (p[1].revents & POLLIN) != 0) {
                last = pr == 0 ? "connect timed out" : "connect interrupted";
                ::close(fd);
                continue;
            }
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                last = std::string("connect: ") + std::strerror(err);
                ::close(fd);
                continue;
            }
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fd_ = fd;
            break;
        }
        ::freeaddrinfo(res);
        if (fd_ < 0) throw LinkError("cannot connect to " + describe() + ": " + last);
    }

    std::size_t read_some(std::uint8_t* buf, std::size_t max, std::chrono::milliseconds timeout) override {
        if (fd_ < 0 || interrupted_) throw LinkError("link closed");
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        int pr = ::poll(p, 2, static_cast<int>(timeout.count()));
        if (pr < 0) {
            if (errno == EINTR) return 0;
            throw LinkError(errno_text("poll"));
        }
        if (interrupted_ || (p[1].revents & POLLIN) != 0) throw LinkError("link closed");
        if (pr == 0) return 0;
        ssize_t n = ::recv(fd_, buf, max, 0);
        if (n == 0) throw LinkError("connection closed by the board");
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) return 0;
            throw LinkError(errno_text("recv"));
        }
        return static_cast<std::size_t>(n);
    }

    void write_all(std::span<const std::uint8_t> bytes) override {
        std::size_t off = 0;
        while (off < bytes.size()) {
            if (fd_ < 0 || interrupted_) throw LinkError("link closed");
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n > 0) {
                off += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                // The board is not reading; wait for room (a stalled board blocks senders,
                // as a full transmit queue does) but wake on interrupt.
                pollfd p[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
                ::poll(p, 2, 1000);
                continue;
            }
            throw LinkError(errno_text("send"));
        }
    }

    void interrupt() override {
        interrupted_ = true;
        std::uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(wake_, &one, sizeof one);
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }

    LinkKind kind() const override { return LinkKind::tcp; }
    std::string describe() const override { return host_ + ":" + std::to_string(port_); }

private:
    std::string host_;
    std::uint16_t port_;
    std::chrono::milliseconds timeout_;
    std::atomic<int> fd_{-1};
    int wake_ = -1;
    std::atomic<bool> interrupted_{false};
};

}  // namespace

std::unique_ptr<ByteStream> make_tcp_stream(std::string host, std::uint16_t port,
                                            std::chrono::milliseconds connect_timeout) {
    return std::make_unique<TcpStream>(std::move(host), port, connect_timeout);
}

}  // namespace vesk::meshlink
