// Test peers for gateway discovery and the port lease: a small HTTP server
// (device description and control URL) and an SSDP responder. Each creates its
// sockets on the constructing thread, so a test that builds them inside a
// network namespace gets them there.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gateway_lease/gateway_lease.h"
#include "platform/text/ascii.h"

namespace vesk::gateway_lease {
// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads live in the namespace
// of their types and not in `testing`. Without them a failed comparison would show raw bytes.
inline void PrintTo(const Mapping& m, std::ostream* os) {
    *os << "{" << m.control_url << ", " << m.service_type << ", " << m.local_ip << "}";
}
inline void PrintTo(const GatewayService& s, std::ostream* os) {
    *os << "{" << s.control_url << ", " << s.service_type << "}";
}
}  // namespace vesk::gateway_lease

namespace vesk::gateway_lease::testing {

struct HttpRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct HttpReply {
    int status = 200;
    std::string body;
};

// Port 0 lets the system pick a free port, which local_port() reads back, so tests running side by
// side do not collide. The caller owns the descriptor; on a failed bind it is closed here, as the
// caller never gets it.
inline int bound_socket(int type, const std::string& ip, std::uint16_t port, bool reuse = false) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    // For TCP this allows a fixed port to be bound again while old connections linger in
    // TIME_WAIT. For UDP it allows sharing the port with another listener that sets the option
    // too.
    if (reuse) {
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        throw std::runtime_error("bind " + ip + ":" + std::to_string(port) + ": " + std::strerror(errno));
    }
    return fd;
}

inline std::uint16_t local_port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// One connection at a time; every request is recorded and answered by the
// handler.
class FakeHttpServer {
public:
    using Handler = std::function<HttpReply(const HttpRequest&)>;

    // The socket listens before the constructor returns, so a client can connect at once and waits
    // in the backlog until the thread accepts it. The handler runs on the server's thread, so
    // whatever it captures must outlive the server.
    explicit FakeHttpServer(Handler handler, const std::string& ip = "127.0.0.1", std::uint16_t port = 0)
        : ip_(ip), handler_(std::move(handler)) {
        fd_ = bound_socket(SOCK_STREAM, ip, port, true);
        ::listen(fd_, 16);
        port_ = local_port(fd_);
        // Started last, since serve() uses the socket at once.
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeHttpServer() {
        // An idle serve() notices the flag within about 20 ms. The socket is closed after the
        // join, so the thread does not poll a descriptor that is already closed.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    std::string base_url() const { return "http://" + ip_ + ":" + std::to_string(port_); }
    std::uint16_t port() const { return port_; }
    std::vector<HttpRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The header value ends in a quote, so the text is looked for anywhere in it:
    // "#AddPortMapping" is found in a value ending in #AddPortMapping". It works on the copy from
    // requests(), which takes the lock itself, so do not hold mutex_ when calling it.
    std::size_t count(const std::string& soap_action_suffix) const {
        std::size_t n = 0;
        for (const auto& r : requests()) {
            auto it = r.headers.find("soapaction");
            if (it != r.headers.end() && it->second.find(soap_action_suffix) != std::string::npos) ++n;
        }
        return n;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd pfd{fd_, POLLIN, 0};
            // The short time-out brings the loop back to test stop_; a plain accept would block
            // until the next client and hang the destructor.
            if (::poll(&pfd, 1, 20) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            handle(c);
            ::close(c);
        }
    }

    static bool read_more(int c, std::string& buf) {
        // Each wait for data ends after 2 s, so a client that falls silent cannot block the
        // server, and with it the destructor, for good. Time-out, end of stream and error all give
        // false.
        pollfd pfd{c, POLLIN, 0};
        if (::poll(&pfd, 1, 2000) <= 0) return false;
        char tmp[4096];
        const ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(n));
        return true;
    }

    void handle(int c) {
        std::string buf;
        std::size_t head_end;
        // The head may arrive in several pieces. A client that goes away before the blank line is
        // neither recorded nor answered.
        while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
            if (!read_more(c, buf)) return;
        }
        HttpRequest req;
        const std::string head = buf.substr(0, head_end);
        std::size_t pos = head.find("\r\n");
        const std::string request_line = head.substr(0, pos);
        const auto sp1 = request_line.find(' ');
        // In "GET /rootDesc.xml HTTP/1.1" the blanks are at 3 and 17, so the path starts at 4 and
        // has 17 - 3 - 1 = 13 characters.
        const auto sp2 = request_line.find(' ', sp1 + 1);
        req.method = request_line.substr(0, sp1);
        req.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        // `pos` stands on the line end before each header, hence the + 2. The head was cut ahead
        // of the blank line, so its last header has no line end: `next` becomes npos, that header
        // is still read, and the loop ends.
        while (pos != std::string::npos && pos < head.size()) {
            const std::size_t next = head.find("\r\n", pos + 2);
            const std::string line =
                head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
            const auto colon = line.find(':');
            if (colon != std::string::npos) {
                // Lower case lets count() look up "soapaction" however the client wrote it. A
                // repeated header replaces the earlier value.
                const std::string name = vesk::text::ascii_lower(line.substr(0, colon));
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                req.headers[name] = value;
            }
            pos = next;
        }
        std::size_t length = 0;
        // Without this header the length stays 0 and no further bytes are awaited, as for a GET.
        if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
            length = std::stoul(it->second);
        }
        // Part of the body may have come along with the head, so reading starts from what is left
        // in the buffer. A body that breaks off early is still recorded and answered.
        req.body = buf.substr(head_end + 4);
        while (req.body.size() < length) {
            if (!read_more(c, req.body)) break;
        }
        {
            // Recorded before the answer is sent, so a client that has its answer finds its
            // request in requests(). The handler runs after the lock is released and may call
            // requests() or count() itself.
            std::lock_guard lock(mutex_);
            requests_.push_back(req);
        }
        const HttpReply reply = handler_(req);
        std::string out =
            "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n" +
            "Content-Type: text/xml\r\nConnection: close\r\nContent-Length: " + std::to_string(reply.body.size()) +
            "\r\n\r\n" + reply.body;
        std::size_t sent = 0;
        while (sent < out.size()) {
            // A client may hang up midway, as http_request() does when a body passes its limit.
            // MSG_NOSIGNAL turns that into an error return instead of a SIGPIPE that would kill
            // the test process.
            const ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
    }

    std::string ip_;
    Handler handler_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<HttpRequest> requests_;
    std::thread thread_;
};

// Listens for M-SEARCH datagrams and answers each with the configured
// answers, in order, each sent from a socket bound to its own source address.
class FakeSsdpResponder {
public:
    struct Answer {
        std::string from_ip;
        std::string text;
    };

    // `ip`/`port`: where searches arrive; `group`, when set, is joined on the
    // interface of `ip` (a multicast listener beside a gateway daemon).
    FakeSsdpResponder(std::vector<Answer> answers, const std::string& ip = "127.0.0.1", std::uint16_t port = 0,
                      const std::string& group = "")
        : answers_(std::move(answers)) {
        // With a group the socket binds to the wildcard address, because on Linux a socket bound
        // to a unicast address does not receive datagrams sent to the group. Reuse is on in that
        // case for the daemon that holds the same port.
        fd_ = bound_socket(SOCK_DGRAM, group.empty() ? ip : "0.0.0.0", port, !group.empty());
        if (!group.empty()) {
            ip_mreq m{};
            ::inet_pton(AF_INET, group.c_str(), &m.imr_multiaddr);
            ::inet_pton(AF_INET, ip.c_str(), &m.imr_interface);
            if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
                throw std::runtime_error("IP_ADD_MEMBERSHIP");
            }
        }
        port_ = local_port(fd_);
        // One socket per answer, at the same index as in answers_. The source address is what
        // discovery compares with the host in the location, so a test can play several senders.
        // Linux treats the whole loopback range as local, so other loopback addresses bind without
        // set-up.
        for (const auto& a : answers_) reply_fds_.push_back(bound_socket(SOCK_DGRAM, a.from_ip, 0));
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeSsdpResponder() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        for (int fd : reply_fds_) ::close(fd);
    }

    std::uint16_t port() const { return port_; }
    std::vector<std::string> searches() const {
        std::lock_guard lock(mutex_);
        return searches_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0) continue;
            char buf[4096];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            const std::string text(buf, static_cast<std::size_t>(n));
            if (text.rfind("M-SEARCH", 0) != 0) continue;  // the daemon's own NOTIFYs
            {
                std::lock_guard lock(mutex_);
                // Stored before the answers go out, so an answered search is already in
                // searches().
                searches_.push_back(text);
            }
            // The answers go back to the address and port the search came from. A discovery sends
            // two searches, so it can receive each answer twice.
            for (std::size_t i = 0; i < answers_.size(); ++i) {
                ::sendto(reply_fds_[i], answers_[i].text.data(), answers_[i].text.size(), 0,
                         reinterpret_cast<sockaddr*>(&from), len);
            }
        }
    }

    std::vector<Answer> answers_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> reply_fds_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> searches_;
    std::thread thread_;
};

// Takes a whole header line without its line end, so a test can vary the spelling or put another
// header in its place.
inline std::string ssdp_answer(const std::string& location_line) {
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
           "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n" +
           location_line + "\r\nSERVER: test UPnP/1.1\r\n\r\n";
}

// A description in the shape real gateways serve: the WAN connection service
// inside the WAN connection device inside the WAN device.
inline std::string igd_description(const std::string& services) {
    // The XML declaration follows the opening parenthesis directly, since XML allows nothing
    // before it, not even a line break. The Layer3Forwarding service is there to be passed over:
    // it comes first in document order and has a control URL of its own.
    return R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
  <specVersion><major>1</major><minor>0</minor></specVersion>
  <device>
    <deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
    <serviceList>
      <service>
        <serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>
        <controlURL>/ctl/L3F</controlURL>
      </service>
    </serviceList>
    <deviceList><device>
      <deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
      <deviceList><device>
        <deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
        <serviceList>)" +
           services + R"(</serviceList>
      </device></deviceList>
    </device></deviceList>
  </device>
</root>)";
}

// Both values are inserted as markup, so blanks and line breaks around them would reach the parser
// unchanged.
inline std::string service_xml(const std::string& type, const std::string& control) {
    return "<service><serviceType>" + type + "</serviceType><controlURL>" + control + "</controlURL></service>";
}

// errorCode has no prefix and takes its namespace from UPnPError, so soap_fault_code() finds it by
// its bare name: soap_fault(718) reads back as 718. The faultcode element is not mistaken for it,
// as the name must match exactly.
inline std::string soap_fault(int code) {
    return R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><s:Fault>)"
           R"(<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>)"
           R"(<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>)" +
           std::to_string(code) +
           R"(</errorCode><errorDescription>x</errorDescription>)"
           R"(</UPnPError></detail></s:Fault></s:Body></s:Envelope>)";
}

}  // namespace vesk::gateway_lease::testing
