// The STUN client against a real coturn server on 127.0.0.1 and against hostile or silent
// in-process servers.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support.h"
#include "swarm_meet/stun.h"
#include "tools/testkit/peers.h"

namespace vesk::swarm_meet {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test::Received;

// coturn as a STUN-only server on one loopback port, with a configuration of its own.
class Coturn {
public:
    Coturn() {
        port = test::free_udp_ports(1)[0];
        const std::string conf = (dir / "turnserver.conf").string();
        std::ofstream(conf) << "listening-ip=127.0.0.1\n"
                            << "listening-port=" << port << "\n"
                            << "stun-only\nno-rfc5780\nno-cli\nno-tls\nno-dtls\nno-tcp\n"
                            << "no-stdout-log\nsimple-log\n"
                            << "log-file=" << (dir / "turn.log").string() << "\n"
                            << "pidfile=" << (dir / "turn.pid").string() << "\n"
                            << "userdb=" << (dir / "turndb").string() << "\n";
        const std::string turnserver = testkit::find_program("turnserver");
        if (turnserver.empty()) throw std::runtime_error("coturn (turnserver) is not installed");
        child = std::make_unique<test::Child>(std::vector<std::string>{turnserver, "-c", conf});
    }
    HostPort where() const { return HostPort{"127.0.0.1", port}; }

    testkit::ScratchDir dir{"swarm-meet-coturn"};
    std::uint16_t port = 0;
    std::unique_ptr<test::Child> child;
};

// A server that answers each Binding Request with what `answer` makes of it (nothing: silent).
class FakeStun {
public:
    using Answer = std::function<std::vector<std::string>(const std::string& tid)>;
    FakeStun(asio::io_context& io, Answer answer = {})
        : udp(io,
              [this](const Received& r) {
                  requests.push_back(r.raw);
                  if (!this->answer || r.raw.size() < 20) return std::vector<std::string>{};
                  return this->answer(r.raw.substr(8, 12));
              }),
          answer(std::move(answer)) {}
    HostPort where() const { return HostPort{"127.0.0.1", udp.addr().port}; }

    test::FakeUdpNode udp;
    Answer answer;
    std::vector<std::string> requests;
};

// A Binding Success Response for `tid` with an XOR-MAPPED-ADDRESS of `ip` (4 bytes).
std::string success(const std::string& tid, const std::string& ip, std::uint16_t type = 0x0101) {
    std::string x = ip;
    const char cookie[] = "\x21\x12\xa4\x42";
    for (int i = 0; i < 4; ++i) x[i] = static_cast<char>(x[i] ^ cookie[i]);
    std::string r;
    r += static_cast<char>(type >> 8);
    r += static_cast<char>(type & 0xff);
    r += "\x00\x0c\x21\x12\xa4\x42"s + tid;
    r += "\x00\x20\x00\x08\x00\x01\x12\x34"s + x;
    return r;
}

class StunTest : public ::testing::Test {
protected:
    std::optional<std::string> ask(std::vector<HostPort> servers, Seconds timeout = 200ms) {
        StunOptions o;
        o.logger = log.logger;
        return test::run(io, get_external_ip(std::move(servers), timeout, std::move(o)));
    }
    // Waits until coturn answers (it takes a moment to start).
    void wait_ready(const Coturn& c) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (ask({c.where()}, 100ms)) return;
        }
        FAIL() << "coturn did not answer on port " << c.port;
    }

    asio::io_context io;
    test::CapturedLog log;
};

TEST_F(StunTest, CoturnAnswersWithTheMappedAddress) {
    Coturn coturn;
    wait_ready(coturn);
    test::CapturedLog fresh;
    log = fresh;
    EXPECT_EQ(ask({coturn.where()}), "127.0.0.1");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(StunTest, NoServersNamedAsksTheSetting) {
    Coturn coturn;
    wait_ready(coturn);
    test::ScopedHome home(R"({"stun_servers": [["127.0.0.1", )" + std::to_string(coturn.port) + "]]}");
    EXPECT_EQ(ask({}), "127.0.0.1");
}

TEST_F(StunTest, UnusableAnswersMoveOnToTheNextServer) {
    Coturn coturn;
    wait_ready(coturn);
    const std::string ip = "\xc0\x00\x02\x01"s;
    FakeStun silent(io);
    FakeStun wrong_tid(io,
                       [&](const std::string&) { return std::vector<std::string>{success(std::string(12, 'z'), ip)}; });
    FakeStun error_type(io, [&](const std::string& t) { return std::vector<std::string>{success(t, ip, 0x0111)}; });
    FakeStun garbage(io, [&](const std::string&) { return std::vector<std::string>{"not stun at all"}; });
    // The first datagram decides: a bad one followed by a good one is still the server's end.
    FakeStun bad_then_good(io, [&](const std::string& t) {
        return std::vector<std::string>{success(t, ip).substr(0, 19), success(t, ip)};
    });
    FakeStun ipv6_only(io, [&](const std::string& t) {
        std::string r = "\x01\x01\x00\x18\x21\x12\xa4\x42"s + t;
        r += "\x00\x20\x00\x14\x00\x02\x12\x34"s + std::string(16, '\x01');
        return std::vector<std::string>{r};
    });
    std::vector<FakeStun*> fakes = {&silent, &wrong_tid, &error_type, &garbage, &bad_then_good, &ipv6_only};
    std::vector<HostPort> servers;
    for (auto* f : fakes) servers.push_back(f->where());
    servers.push_back(coturn.where());
    test::CapturedLog fresh;
    log = fresh;
    EXPECT_EQ(ask(servers), "127.0.0.1");
    for (auto* f : fakes) {
        ASSERT_EQ(f->requests.size(), 1u);  // one request each, no retransmission
        EXPECT_EQ(f->requests[0].size(), 20u);
        EXPECT_EQ(f->requests[0].substr(0, 8), "\x00\x01\x00\x00\x21\x12\xa4\x42"s);
    }
    // A new transaction id for every request.
    EXPECT_NE(silent.requests[0].substr(8), wrong_tid.requests[0].substr(8));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(StunTest, AStrayDatagramEndsTheTurnAndTheLateAnswerIsRejected) {
    test::FakeUdpNode stray(io);
    FakeStun first(io);
    first.answer = [&](const std::string& t) {
        // Someone else's datagram arrives first; the server's real answer comes late.
        stray.send_to("stray", first.udp.received.back().from);
        auto late = std::make_shared<asio::steady_timer>(io, 30ms);
        auto to = first.udp.received.back().from;
        late->async_wait([&, late, t, to](std::error_code) { first.udp.send_to(success(t, "\xc0\x00\x02\x01"s), to); });
        return std::vector<std::string>{};
    };
    FakeStun second(io);
    second.answer = [&](const std::string& t) {
        // Delay so that the first server's late answer reaches the second wait first.
        auto r = std::make_shared<asio::steady_timer>(io, 80ms);
        auto to = second.udp.received.back().from;
        r->async_wait([&, r, t, to](std::error_code) { second.udp.send_to(success(t, "\xc6\x33\x64\x07"s), to); });
        return std::vector<std::string>{};
    };
    FakeStun third(io, [&](const std::string& t) { return std::vector<std::string>{success(t, "\xcb\x00\x71\x09"s)}; });
    // The first turn ends with the stray; the second with the first server's late answer
    // (wrong transaction id); the third server's answer is the result.
    EXPECT_EQ(ask({first.where(), second.where(), third.where()}, 500ms), "203.0.113.9");
    EXPECT_EQ(second.requests.size(), 1u);
}

TEST_F(StunTest, SendFailureIsLoggedAndTheNextServerAsked) {
    FakeStun good(io, [&](const std::string& t) { return std::vector<std::string>{success(t, "\xc0\x00\x02\x01"s)}; });
    EXPECT_EQ(ask({HostPort{"127.0.0.1", 0}, good.where()}), "192.0.2.1");
    EXPECT_EQ(log.with_key("log_dht_send_failed").size(), 1u);
}

TEST_F(StunTest, NoAnswerAnywhereIsNothingWithoutALine) {
    FakeStun a(io), b(io), c(io);
    EXPECT_EQ(ask({a.where(), b.where(), c.where()}, 50ms), std::nullopt);
    EXPECT_EQ(a.requests.size() + b.requests.size() + c.requests.size(), 3u);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(StunTest, ProtocolTakesTheFirstDatagramOfAPendingRequestOnly) {
    StunProtocol p(log.logger);
    asio::ip::udp::endpoint from;
    p.datagram_received("early", from);  // nothing installed: dropped
    p.future = std::make_shared<OneShot<std::string>>(io.get_executor());
    // An endpoint error is only logged: the request still waits.
    p.error_received(make_error_code(asio::error::connection_refused));
    EXPECT_FALSE(p.future->done());
    EXPECT_EQ(log.with_key("log_dht_udp_error").size(), 1u);
    p.datagram_received("first", from);
    p.datagram_received("second", from);
    ASSERT_TRUE(p.future->done());
    auto got = test::run(io, p.future->wait(0s));
    EXPECT_EQ(got, "first");
}

}  // namespace
}  // namespace vesk::swarm_meet
