// The KRPC layer against responders on 127.0.0.1: the datagram as sent, how replies, errors,
// strays and malformed datagrams are sorted, time-outs, cancellation and the life cycle.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "support.h"
#include "swarm_meet/datagram_endpoint.h"
#include "swarm_meet/swarm_meet.h"
#include "swarm_meet/when_all.h"

namespace vesk::swarm_meet {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
using bencode::Dict;
using bencode::List;
using bencode::Value;
using test::Received;

// g++ 12 cannot compile string literals or braced dictionaries inside co_await expressions.
constexpr std::string_view PING = "ping";
constexpr std::string_view GET_PEERS = "get_peers";

// Client and fake nodes share the one `io`, so nothing here needs a lock and each test advances
// only while it runs that loop. The router at port 1 is a placeholder: an empty list would select
// the default routers, and these tests never walk, so it is not contacted.
class KrpcTest : public ::testing::Test {
protected:
    SwarmMeetOptions opts(Seconds timeout = 300ms) {
        return SwarmMeetOptions{.query_timeout = timeout, .clock = vesk::clock::system_clock(), .logger = log.logger};
    }
    // A query to `node` from a started instance; the instance is closed afterwards.
    std::optional<Dict> query_once(test::FakeUdpNode& node, Seconds timeout = 300ms) {
        SwarmMeet meet({{"127.0.0.1", 1}}, opts(timeout));
        Dict args{{"id", Value("x")}};
        // The coroutine reads its captures through the temporary closure, which dies at the end of
        // this full expression. `run` must therefore finish the coroutine within the same
        // expression.
        return test::run(io, [&]() -> asio::awaitable<std::optional<Dict>> {
            co_await meet.start();
            auto r = co_await meet._query(node.addr(), GET_PEERS, args);
            // This has to be checked inside the coroutine, while the endpoint is open:
            // `_protocol_ptr()` is null once the instance is closed.
            EXPECT_TRUE(meet._protocol_ptr()->pending.empty());
            co_return r;
        }());
    }
    // Sends `data` to `to` from `node` after `delay`.
    void later(test::FakeUdpNode& node, std::chrono::milliseconds delay, std::string data, asio::ip::udp::endpoint to) {
        // The handler holds the shared pointer to its own timer, which keeps the timer alive after
        // this function returns; destroying it earlier would cancel the wait. `data` and `to` are
        // copied, but `node` is a reference and must exist for as long as `io` may still run the
        // handler.
        auto t = std::make_shared<asio::steady_timer>(io, delay);
        t->async_wait([t, &node, data, to](std::error_code) { node.send_to(data, to); });
    }

    // As a fixture member the loop is destroyed after the nodes and clients local to a test, whose
    // sockets depend on it.
    asio::io_context io;
    test::CapturedLog log;
};

TEST_F(KrpcTest, PingSendsExactlyOneDatagram) {
    test::FakeUdpNode node(io, [](const Received& q) {
        return std::vector<std::string>{test::krpc_reply(test::tid_of(q), {{"id", Value(std::string(20, 'n'))}})};
    });
    SwarmMeet meet({{"127.0.0.1", 1}}, opts());
    bool ok = test::run(io, [&]() -> asio::awaitable<bool> {
        co_await meet.start();
        co_return co_await meet.ping(node.addr());
    }());
    EXPECT_TRUE(ok);
    ASSERT_EQ(node.received.size(), 1u);
    // Bencode sorts dictionary keys, hence a, q, t, y. The transaction id is 00 01 because the
    // counter starts at 0 and is raised before use. The literal is split after \x01 because the
    // following digit 1 would otherwise be read as part of the hex escape, and the `s` suffix
    // keeps the zero byte from ending the string.
    EXPECT_EQ(node.received[0].raw, "d1:ad2:id20:" + meet.node_id().to_bytes() +
                                        "e1:q4:ping1:t2:\x00\x01"
                                        "1:y1:qe"s);
    // The query leaves from the bound endpoint itself, so a node can answer to the port it sees.
    EXPECT_EQ(node.received[0].from.port(), *meet.local_port());
}

TEST_F(KrpcTest, QueryOutsideStartAndCloseIsMisuse) {
    test::FakeUdpNode node(io);
    SwarmMeet meet({{"127.0.0.1", 1}}, opts());
    auto attempt = [&] {
        test::run(io, [&]() -> asio::awaitable<void> { co_await meet._query(node.addr(), PING, {}); }());
    };
    // Caught by hand because the message text is checked too; EXPECT_THROW would check only the
    // type.
    try {
        attempt();
        FAIL() << "no error before start";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "SwarmMeet.start() не вызван");
    }
    test::run(io, meet.start());
    EXPECT_TRUE(meet.is_open());
    meet.close();
    // The repeated call checks that closing an already closed instance does nothing.
    meet.close();
    EXPECT_FALSE(meet.is_open());
    EXPECT_THROW(attempt(), std::logic_error);
    // Neither misuse attempt may put a datagram on the wire before it throws.
    EXPECT_TRUE(node.received.empty());
}

TEST_F(KrpcTest, RepliesAreSortedByKind) {
    // `result` tells whether the query yields a dictionary, even an empty one; `error_lines` is
    // how many KRPC error lines that reply must log.
    struct Case {
        const char* name;
        std::function<std::string(const std::string& tid)> reply;
        bool result;
        std::size_t error_lines;
    };
    // Puts the query's own id into the message, so it reaches the waiting query and only its
    // remaining shape decides the outcome.
    auto dict_of = [](const std::string& tid, Dict d) {
        d["t"] = Value(tid);
        return bencode::encode(Value(std::move(d)));
    };
    // A string "y" of "r" together with a dictionary "r" gives a result. A "y" of "e" logs one
    // line even when "e" is absent. The other shapes give nothing and log no KRPC error.
    std::vector<Case> cases = {
        {"reply",
         [](auto& t) {
             return test::krpc_reply(t, {{"token", Value("k")}});
         },
         true, 0},
        {"empty reply dict", [](auto& t) { return test::krpc_reply(t, {}); }, true, 0},
        {"error", [](auto& t) { return test::krpc_error(t, 203, "Protocol Error"); }, false, 1},
        {"error without e",
         [&](auto& t) {
             return dict_of(t, {{"y", Value("e")}});
         },
         false, 1},
        {"r kind without r",
         [&](auto& t) {
             return dict_of(t, {{"y", Value("r")}});
         },
         false, 0},
        {"r not a dict",
         [&](auto& t) {
             return dict_of(t, {{"y", Value("r")}, {"r", Value(List{})}});
         },
         false, 0},
        {"no y",
         [&](auto& t) {
             return dict_of(t, {{"r", Value(Dict{})}});
         },
         false, 0},
        {"y is q",
         [&](auto& t) {
             return dict_of(t, {{"y", Value("q")}, {"r", Value(Dict{})}});
         },
         false, 0},
        {"y is a list",
         [&](auto& t) {
             return dict_of(t, {{"y", Value(List{Value("r")})}, {"r", Value(Dict{})}});
         },
         false, 0},
    };
    for (const auto& c : cases) {
        test::CapturedLog fresh;
        // The swap must come before `query_once`, which copies `log.logger` into the options of a
        // new client. Each case then counts only its own lines.
        log = fresh;
        test::FakeUdpNode node(io,
                               [&](const Received& q) { return std::vector<std::string>{c.reply(test::tid_of(q))}; });
        EXPECT_EQ(query_once(node).has_value(), c.result) << c.name;
        EXPECT_EQ(log.with_key("log_dht_krpc_error").size(), c.error_lines) << c.name;
    }
}

// One query triggers the whole list in order. Getting v = 2 shows that the thirteen datagrams
// before it did not end the wait, and that the one with v = 3 came too late to replace it.
TEST_F(KrpcTest, MalformedAndStrayDatagramsAreDroppedAndTheQueryGoesOn) {
    test::FakeUdpNode node(io, [](const Received& q) {
        std::string tid = test::tid_of(q);
        return std::vector<std::string>{
            "",
            "garbage",
            "li1ei2ee",                                 // a list
            "i42e",                                     // an integer
            "4:spam",                                   // a string
            "d1:tli1eee",                               // "t" is a list
            "d1:ti7e1:y1:re",                           // "t" is an integer
            "d1:y1:r1:rdee",                            // no "t"
            test::krpc_reply(tid, {}).substr(0, 10),    // truncated
            test::krpc_reply("zz", {{"v", Value(1)}}),  // another query's id
            test::krpc_reply(tid, {}) + "trailing",     // bytes after the value
            std::string(1000, 'l'),                     // nesting far too deep
            std::string(KRPC_MAX_DATAGRAM + 10, 'x'),   // larger than any reply
            test::krpc_reply(tid, {{"v", Value(2)}}),   // the answer
            test::krpc_reply(tid, {{"v", Value(3)}}),   // a second answer: dropped
        };
    });
    auto r = query_once(node);
    ASSERT_TRUE(r.has_value());
    // The datagram with trailing bytes carries the right id and an empty "r"; had it been
    // accepted, `at("v")` would throw here.
    EXPECT_EQ(r->at("v").integer(), 2);
    // Dropping such datagrams is silent: not even a debug line is written.
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(KrpcTest, AnswerFromAnotherAddressEndsTheQueryWithNothing) {
    test::FakeUdpNode other(io);
    test::FakeUdpNode node(io, [&](const Received& q) {
        // Someone else answers first with the right transaction id; the real answer follows.
        other.send_to(test::krpc_reply(test::tid_of(q), {}), q.from);
        // The real answer comes after 20 ms, well inside the 300 ms time-out. If the first
        // datagram were merely ignored, this one would produce a result, so an empty result shows
        // that the query had already ended.
        later(node, 20ms, test::krpc_reply(test::tid_of(q), {}), q.from);
        return std::vector<std::string>{};
    });
    EXPECT_FALSE(query_once(node).has_value());
}

// The query gives up after 50 ms and the answer leaves about 150 ms after the node got the query.
// The further wait of 200 ms runs to about 250 ms, so the answer arrives while the loop is still
// running.
TEST_F(KrpcTest, LateAnswerFindsNoEntry) {
    test::FakeUdpNode node(io, [&](const Received& q) {
        later(node, 150ms, test::krpc_reply(test::tid_of(q), {}), q.from);
        return std::vector<std::string>{};
    });
    SwarmMeet meet({{"127.0.0.1", 1}}, opts(50ms));
    test::run(io, [&]() -> asio::awaitable<void> {
        co_await meet.start();
        EXPECT_FALSE((co_await meet._query(node.addr(), PING, {})).has_value());
        EXPECT_TRUE(meet._protocol_ptr()->pending.empty());
        // The late answer arrives while nothing waits; it changes nothing.
        asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
        co_await t.async_wait(asio::use_awaitable);
        EXPECT_TRUE(meet._protocol_ptr()->pending.empty());
    }());
    // A time-out does not cause the query to be sent again.
    EXPECT_EQ(node.received.size(), 1u);
}

TEST_F(KrpcTest, ConcurrentQueriesAreMatchedByTransactionId) {
    std::vector<std::unique_ptr<test::FakeUdpNode>> nodes;
    for (int i = 0; i < 3; ++i) {
        nodes.push_back(std::make_unique<test::FakeUdpNode>(io));
        auto* n = nodes.back().get();
        // `n` and `i` are captured by value because both loop variables are gone when the handler
        // runs. The delays are 60, 40 and 20 ms for nodes 0, 1 and 2, so the answers arrive in
        // reverse order of the queries.
        n->handler = [&, n, i](const Received& q) {
            // The first node answers last.
            later(*n, std::chrono::milliseconds(60 - 20 * i), test::krpc_reply(test::tid_of(q), {{"n", Value(i)}}),
                  q.from);
            return std::vector<std::string>{};
        };
    }
    SwarmMeet meet({{"127.0.0.1", 1}}, opts(2s));
    auto got = test::run(io, [&]() -> asio::awaitable<std::vector<std::optional<Dict>>> {
        co_await meet.start();
        std::vector<asio::awaitable<std::optional<Dict>>> qs;
        std::vector<PeerAddress> addrs;
        // `_query` takes the address by reference and its coroutine starts only when awaited. The
        // addresses therefore live in a vector that is filled completely before any reference is
        // taken, since growth would move them, and that outlasts `when_all`.
        for (auto& n : nodes) addrs.push_back(n->addr());
        for (auto& a : addrs) qs.push_back(meet._query(a, PING, {}));
        co_return co_await when_all(std::move(qs));
    }());
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(got[i].has_value()) << i;
        // Results stand in the order of the queries, not of arrival: slot 0 holds node 0's answer
        // although it came last.
        EXPECT_EQ(got[i]->at("n").integer(), i);
    }
}

TEST_F(KrpcTest, IncomingQueriesAreNeverAnswered) {
    test::FakeUdpNode stranger(io);
    test::FakeUdpNode node(io, [&](const Received& q) {
        // The 100 ms delay keeps the client's loop running long enough to receive the stranger's
        // ping, so a reply to it would have time to show up.
        later(node, 100ms, test::krpc_reply(test::tid_of(q), {}), q.from);
        return std::vector<std::string>{};
    });
    SwarmMeet meet({{"127.0.0.1", 1}}, opts(2s));
    bool ok = test::run(io, [&]() -> asio::awaitable<bool> {
        co_await meet.start();
        asio::ip::udp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), *meet.local_port());
        stranger.send_to(bencode::encode(Value(Dict{{"t", Value("zz")},
                                                    {"y", Value("q")},
                                                    {"q", Value("ping")},
                                                    {"a", Value(Dict{{"id", Value(std::string(20, 's'))}})}})),
                         to);
        // Our own query (tid 00 01 as well) is still answered by its node.
        co_return co_await meet.ping(node.addr());
    }());
    EXPECT_TRUE(ok);
    EXPECT_TRUE(stranger.received.empty());
}

// Port 0 is no valid destination, so the send itself fails. The 60 s time-out makes a client that
// waited for an answer anyway stand out as a stalled test.
TEST_F(KrpcTest, SendFailureReturnsAtOnceAndLogs) {
    SwarmMeet meet({{"127.0.0.1", 1}}, opts(60s));
    auto r = test::run(io, [&]() -> asio::awaitable<std::optional<Dict>> {
        co_await meet.start();
        PeerAddress port_zero{"127.0.0.1", 0};
        Dict none;
        auto r = co_await meet._query(port_zero, PING, none);
        EXPECT_TRUE(meet._protocol_ptr()->pending.empty());
        co_return r;
    }());
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(log.with_key("log_dht_send_failed").size(), 1u);
}

// The error is injected by hand at 10 ms, while the ping waits for an answer due at about 80 ms.
// An endpoint error names no particular query, so it is logged and the waiting query is left to
// its answer or time-out.
TEST_F(KrpcTest, EndpointErrorIsLoggedAndQueriesWaitOn) {
    test::FakeUdpNode node(io, [&](const Received& q) {
        later(node, 80ms, test::krpc_reply(test::tid_of(q), {}), q.from);
        return std::vector<std::string>{};
    });
    SwarmMeet meet({{"127.0.0.1", 1}}, opts(2s));
    bool ok = test::run(io, [&]() -> asio::awaitable<bool> {
        co_await meet.start();
        auto* protocol = meet._protocol_ptr();
        asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
        // The raw protocol pointer is valid here because the client stays open while the ping is
        // in flight.
        t.async_wait([protocol](std::error_code) {
            protocol->error_received(make_error_code(asio::error::connection_refused));
        });
        co_return co_await meet.ping(node.addr());
    }());
    EXPECT_TRUE(ok);
    EXPECT_EQ(log.with_key("log_dht_udp_error").size(), 1u);
}

TEST_F(KrpcTest, CancelledQueryLeavesNoEntry) {
    using namespace asio::experimental::awaitable_operators;
    test::FakeUdpNode silent(io);
    SwarmMeet meet({{"127.0.0.1", 1}}, opts(30s));
    test::run(io, [&]() -> asio::awaitable<void> {
        co_await meet.start();
        asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
        // Whichever side finishes first cancels the other, and the expression resumes only after
        // both have ended. The query's own clean-up has thus run before the pending table is
        // examined; index 1 means the timer won.
        auto which = co_await (meet._query(silent.addr(), PING, {}) || t.async_wait(asio::use_awaitable));
        EXPECT_EQ(which.index(), 1u);
        EXPECT_TRUE(meet._protocol_ptr()->pending.empty());
    }());
    EXPECT_EQ(silent.received.size(), 1u);
}

TEST_F(KrpcTest, LeavingAfterAnErrorClosesTheEndpoint) {
    std::uint16_t port = 0;
    EXPECT_THROW(test::run(io,
                           [&]() -> asio::awaitable<void> {
                               // The client lives in the coroutine frame, so the exception
                               // destroys it during unwinding and only its destructor can close
                               // the endpoint. The port is copied out beforehand for the check
                               // below.
                               SwarmMeet meet({{"127.0.0.1", 1}}, opts());
                               co_await meet.start();
                               port = *meet.local_port();
                               throw std::runtime_error("body failed");
                           }()),
                 std::runtime_error);
    // Binding to port 0 would pick any free port and prove nothing.
    ASSERT_NE(port, 0);
    asio::ip::udp::socket again(io);
    again.open(asio::ip::udp::v4());
    std::error_code ec;
    // No address reuse is requested, so this bind fails if the old socket still holds the port.
    again.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), port), ec);
    EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace vesk::swarm_meet

// ---- the endpoint's receive loop ----------------------------------------------------------------

namespace vesk::swarm_meet {
namespace {

// Keeps what the endpoint delivers, in order. Each datagram is copied into a string, so nothing
// depends on the receive buffer after the callback returns.
struct Recorder final : DatagramProtocol {
    std::vector<std::string> got;
    std::vector<std::error_code> errors;
    void datagram_received(std::string_view data, const asio::ip::udp::endpoint&) override { got.emplace_back(data); }
    void error_received(const std::error_code& error) override { errors.push_back(error); }
};

TEST(DatagramEndpointLoop, AnUnexpectedReceiveErrorDoesNotEndReceiving) {
    asio::io_context io;
    auto rec = std::make_shared<Recorder>();
    auto ep = DatagramEndpoint::create(io.get_executor(), rec, 1500);
    // The test later makes this descriptor number refer to another socket without the endpoint
    // knowing.
    const int fd = ep->native_handle();
    ASSERT_GE(fd, 0);
    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(ep->local_port());
    // A failed ASSERT here leaves only the lambda; the test itself carries on.
    const auto send = [&](const std::string& text) {
        ASSERT_EQ(::sendto(sender, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(text.size()));
    };
    // Runs the loop in slices of 10 ms, at most 500 of them or about 5 s, and stops early once the
    // condition holds. The final call counts a condition met in the last slice.
    const auto pump_until = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 500 && !done(); ++i) io.run_for(10ms);
        return done();
    };
    const auto received = [&](const std::string& text) {
        return std::find(rec->got.begin(), rec->got.end(), text) != rec->got.end();
    };
    send("one");
    ASSERT_TRUE(pump_until([&] { return received("one"); }));

    // For a while the descriptor names a socket that is no datagram socket: every read fails
    // with an error that concerns no single datagram (not connected).
    const int saved = ::dup(fd);
    // Non-blocking mode belongs to the socket and not to the descriptor number, so the replacement
    // has to be set up that way itself.
    const int stream = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // `saved` keeps the UDP socket open and bound after this call detaches it from `fd`. Datagrams
    // still queue there, and an epoll registration survives with it, which is why the next send
    // can wake the endpoint.
    ASSERT_EQ(::dup2(stream, fd), fd);
    send("two");  // wakes the waiting read, which now fails
    ASSERT_TRUE(pump_until([&] { return !rec->errors.empty(); }));
    EXPECT_EQ(rec->errors.front(), std::error_code(ENOTCONN, asio::error::get_system_category()));
    // Another 200 ms of failing reads; a loop that retried at once would collect far more than the
    // eight errors allowed below.
    io.run_for(200ms);
    // The failing reads are paced, not spun.
    EXPECT_LE(rec->errors.size(), 8u);
    // From here reads reach the UDP socket again. "two" is still in its queue, because the failed
    // reads went to the stream socket.
    ASSERT_EQ(::dup2(saved, fd), fd);
    ::close(saved);
    ::close(stream);

    send("three");
    // Both must arrive: "two" shows that the failures lost no queued datagram, "three" that
    // receiving goes on without a restart.
    EXPECT_TRUE(pump_until([&] { return received("two") && received("three"); }));
    EXPECT_TRUE(ep->is_open());
    ep->close();
    ::close(sender);
}

}  // namespace
}  // namespace vesk::swarm_meet
