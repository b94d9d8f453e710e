// A relay server written from the client's side of the protocol, for tests:
// it listens on a loopback address, runs a script per accepted connection on
// a thread of its own, and offers the relay's half of the exchanges (reading
// exact lines, sending challenges, checking signatures).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "census_rumor/census_rumor.h"
#include "courier_line/relay_protocol.h"
#include "platform/text/ascii.h"
#include "store/crypto_utils.h"

namespace vesk::courier_line::testing {

using namespace std::chrono_literals;

inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return pred();
}

// One accepted connection, seen from the relay.
class RelayConn {
public:
    RelayConn(int fd, int index) : fd_(fd), index_(index) {}
    ~RelayConn() { close(); }
    int index() const { return index_; }
    int fd() const { return fd_; }

    // The next line with its line feed removed, exactly as sent; nothing at the
    // end of the stream or after `timeout_sec` without a line.
    std::optional<std::string> read_line(double timeout_sec = 5.0) {
        std::string line;
        for (;;) {
            const auto c = read_byte(timeout_sec);
            if (!c) return std::nullopt;
            if (*c == '\n') return line;
            line.push_back(*c);
        }
    }
    // Exactly `n` bytes, or what came before the end / the time-out.
    std::string read_bytes(std::size_t n, double timeout_sec = 5.0) {
        std::string out;
        while (out.size() < n) {
            const auto c = read_byte(timeout_sec);
            if (!c) break;
            out.push_back(*c);
        }
        return out;
    }
    // True when the peer ended the connection within `timeout_sec`.
    bool sees_end(double timeout_sec = 5.0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout_sec * 1000)) <= 0) return false;
        char c;
        return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
    }
    void send(std::string_view data) {
        std::size_t off = 0;
        while (off < data.size()) {
            const ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }
    void send_line(std::string_view line) { send(std::string(line) + "\n"); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    std::optional<char> read_byte(double timeout_sec) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout_sec * 1000)) <= 0) return std::nullopt;
        char c;
        if (::recv(fd_, &c, 1, 0) != 1) return std::nullopt;
        return c;
    }
    int fd_;
    int index_;
};

class ScriptedRelay {
public:
    using Script = std::function<void(RelayConn&)>;

    explicit ScriptedRelay(Script script, std::string ip = "127.0.0.1", int port = 0) : script_(std::move(script)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0) {
            throw std::runtime_error("scripted relay cannot listen");
        }
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~ScriptedRelay() { stop(); }

    void stop() {
        if (stopping_.exchange(true)) return;
        ::shutdown(listen_fd_, SHUT_RDWR);
        acceptor_.join();
        ::close(listen_fd_);
        {
            std::lock_guard lock(mutex_);
            for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : workers_) t.join();
    }

    int port() const { return port_; }
    int connections() const { return accepted_.load(); }

private:
    void accept_loop() {
        for (;;) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping_) return;
                if (errno == EINTR) continue;
                return;
            }
            const int index = accepted_.fetch_add(1);
            std::lock_guard lock(mutex_);
            open_fds_.push_back(fd);
            workers_.emplace_back([this, fd, index] {
                RelayConn conn(fd, index);
                try {
                    script_(conn);
                } catch (...) {}
                std::lock_guard l(mutex_);
                std::erase(open_fds_, fd);
                conn.close();
            });
        }
    }

    Script script_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> open_fds_;
    std::vector<std::thread> workers_;
};

// ---- the relay's half of the signed form ------------------------------------------

struct SignedLine {
    std::string cmd;  // bare word, without "_SIGNED"
    std::string token;
    std::string node_id;
    std::string pubkey_hex;
    std::optional<std::string> payload;  // what follows the key after one blank
};

inline std::optional<SignedLine> parse_signed_line(const std::string& line) {
    std::vector<std::string> f;
    std::size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        const std::size_t sp = line.find(' ', start);
        if (sp == std::string::npos) {
            if (i < 3) return std::nullopt;
            f.push_back(line.substr(start));
            start = std::string::npos;
            break;
        }
        f.push_back(line.substr(start, sp - start));
        start = sp + 1;
    }
    const std::string suffix = "_SIGNED";
    if (f[0].size() <= suffix.size() || f[0].substr(f[0].size() - suffix.size()) != suffix) return std::nullopt;
    SignedLine s{f[0].substr(0, f[0].size() - suffix.size()), f[1], f[2], f[3], std::nullopt};
    if (start != std::string::npos) s.payload = line.substr(start);
    return s;
}

inline bool signature_holds(const SignedLine& s, const std::string& nonce, const std::string& payload,
                            const std::string& auth_line) {
    if (auth_line.rfind("AUTH ", 0) != 0) return false;
    const std::string sig_hex = auth_line.substr(5);
    if (sig_hex != text::ascii_lower(sig_hex)) return false;  // lower-case hex only
    return crypto::verify_signature_hex(relay_signed_text(s.cmd, s.node_id, nonce, payload), sig_hex, s.pubkey_hex);
}

// Reads a signed request line, challenges it with `nonce`, reads AUTH and
// checks the signature over `payload` (the request's payload as the relay
// takes it). Nothing when any step fails.
struct SignedExchange {
    SignedLine line;
    std::string raw;
    bool signature_ok = false;
};
inline std::optional<SignedExchange> challenge(RelayConn& c, const std::string& nonce,
                                               std::optional<std::string> payload = std::nullopt) {
    const auto raw = c.read_line();
    if (!raw) return std::nullopt;
    const auto s = parse_signed_line(*raw);
    if (!s) return std::nullopt;
    c.send_line("CHALLENGE " + nonce);
    const auto auth = c.read_line();
    if (!auth) return std::nullopt;
    const std::string p = payload ? *payload : s->payload.value_or("");
    return SignedExchange{*s, *raw, signature_holds(*s, nonce, p, *auth)};
}

// A node key for tests, installed as the node's identity.
inline std::shared_ptr<const RelayIdentity> test_identity(const census_rumor::Ed25519Key& key) {
    auto id = std::make_shared<RelayIdentity>();
    id->public_key = key.public_key();
    id->sign = [key](std::span<const std::uint8_t> bytes) { return key.sign(bytes); };
    return id;
}

}  // namespace vesk::courier_line::testing
