// The blocking socket over loopback: connect outcomes, time-outs, the peer's
// close, and the wake-ups another thread gives.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net/socket.h"

namespace net = vesk::net;

namespace {

using Clock = std::chrono::steady_clock;

// Taken from the steady clock, so a change of the system time during a test cannot distort the
// elapsed seconds.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A loopback listener on a free port; `backlog` 0 and no accept: a full queue
// after one connection, so later SYNs go unanswered.
class Listener {
public:
    // Throws when bind or listen fails, so a constructed listener is already listening and its
    // port is known.
    explicit Listener(int backlog = 8) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still 0 from the value-initialisation, which lets the kernel pick a free
        // port; tests running side by side then do not collide on a fixed one.
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_.get(), backlog) != 0) {
            throw std::runtime_error("listener");
        }
        // The port the kernel chose has to be read back from the bound socket; `len` goes in as
        // the room available.
        socklen_t len = sizeof a;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    int port() const { return port_; }
    // Blocks until a connection is queued. A failed accept4 gives -1, which UniqueFd holds as
    // "nothing", so callers can test the result as a bool.
    net::UniqueFd accept() { return net::UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
    void close() { fd_.reset(); }

private:
    net::UniqueFd fd_;
    int port_ = 0;
};

// A port nothing listens on (bound once, then released).
int closed_port() {
    Listener l;
    const int port = l.port();
    l.close();
    return port;
}

// A listener whose accept queue is full: a connect to it is never answered.
struct Unanswering {
    Listener listener{0};
    // Holds the client ends open as long as the fixture lives; its size also tells whether the
    // queue ever filled.
    std::vector<net::SocketPtr> queued;
    Unanswering() {
        // The queue holds backlog + 1 connections; fill it until a connect stalls.
        for (int i = 0; i < 4; ++i) {
            // A time-out is the wanted outcome here. With room for one connection the first
            // connect succeeds, the second stalls for 0.2 s, and `queued` ends with one socket. If
            // all four were answered it would hold 4, which NetConnect.Outcomes rejects.
            try {
                queued.push_back(net::connect("127.0.0.1", listener.port(), 0.2));
            } catch (const net::Timeout&) {
                return;
            }
        }
    }
};

// A connected pair: the socket under test and the accepted peer.
struct Pair {
    // The members depend on their declaration order: the listener must exist before the connect,
    // and the connect must be done before accept. One thread suffices because the kernel completes
    // the handshake from the listen queue, without waiting for accept.
    Listener listener;
    net::SocketPtr sock = net::connect("127.0.0.1", listener.port(), 2.0);
    net::UniqueFd peer = listener.accept();
};

enum class Raised { none, error, timeout, refused, unresolved, interrupted };

// Runs `fn` and turns the exception it ends with into a value that tables can compare. The first
// matching handler wins, so net::Error stands last and catches what the narrower types did not.
// `text` is left alone when nothing is thrown, and an exception of another type passes through.
Raised classify(const std::function<void()>& fn, std::string& text) {
    try {
        fn();
        return Raised::none;
    } catch (const net::Timeout& e) {
        text = e.what();
        return Raised::timeout;
    } catch (const net::Refused& e) {
        text = e.what();
        return Raised::refused;
    } catch (const net::Unresolved& e) {
        text = e.what();
        return Raised::unresolved;
    } catch (const net::Interrupted& e) {
        text = e.what();
        return Raised::interrupted;
    } catch (const net::Error& e) {
        text = e.what();
        return Raised::error;
    }
}

}  // namespace

struct ConnectCase {
    const char* name;
    std::function<void()> attempt;  // a connect under a given condition
    Raised raised;
    std::string text;  // the whole text, or its start when `prefix`
    bool prefix;
    // The lower bound shows that the attempt really waited, the upper one that it ended for the
    // expected reason and not at some later limit.
    double min_sec, max_sec;  // how long the attempt took
};

// The rows share the listeners and one Wake and run in table order. Nothing accepts from
// open_listener: its backlog is enough for the few connects that succeed.
TEST(NetConnect, Outcomes) {
    Listener open_listener;
    Unanswering unanswering;
    ASSERT_LT(unanswering.queued.size(), 4u) << "the full accept queue still answered";
    const int closed = closed_port();
    net::Wake wake;

    const std::vector<ConnectCase> cases = {
        {"accepted", [&] { net::connect("127.0.0.1", open_listener.port(), 2.0); }, Raised::none, "", false, 0, 2},
        {"refused", [&] { net::connect("127.0.0.1", closed, 2.0); }, Raised::refused, "connect: Connection refused",
         false, 0, 2},
        {"never answered", [&] { net::connect("127.0.0.1", unanswering.listener.port(), 0.3); }, Raised::timeout,
         "connect: timed out", false, 0.25, 2.5},
        {"zero time-out", [&] { net::connect("127.0.0.1", unanswering.listener.port(), 0.0); }, Raised::timeout,
         "connect: timed out", false, 0, 1},
        {"name where an address must be",
         [&] { net::connect("localhost", open_listener.port(), 1.0, {.numeric_host = true}); }, Raised::unresolved,
         "name not resolved: ", true, 0, 1},
        {"IPv6 address for an IPv4-only connect",
         [&] { net::connect("::1", open_listener.port(), 1.0, {.ipv4_only = true, .numeric_host = true}); },
         Raised::unresolved, "name not resolved: ", true, 0, 1},
        {"port out of range", [&] { net::connect("127.0.0.1", 65536, 1.0); }, Raised::error, "port out of range", false,
         0, 1},
        {"negative port", [&] { net::connect("127.0.0.1", -1, 1.0); }, Raised::error, "port out of range", false, 0, 1},
        {"wake-up signalled before",
         [&] {
             // The signal comes before the connect starts and must still be seen by it, although
             // this listener would have answered.
             wake.signal();
             net::connect("127.0.0.1", open_listener.port(), 2.0, {.wake = &wake});
         },
         Raised::interrupted, "connect: interrupted", false, 0, 1},
        {"wake-up cleared",
         [&] {
             // The row before leaves the wake signalled; without the clear this connect would be
             // interrupted as well.
             wake.clear();
             net::connect("127.0.0.1", open_listener.port(), 2.0, {.wake = &wake});
         },
         Raised::none, "", false, 0, 2},
        {"wake-up while never answered",
         [&] {
             wake.clear();
             std::thread t([&] {
                 // The signal falls at about 150 ms, between the row's bounds of 0.1 and 3 s and
                 // far from the 10 s time-out, so an early end can be put down to the wake.
                 std::this_thread::sleep_for(std::chrono::milliseconds(150));
                 wake.signal();
             });
             try {
                 net::connect("127.0.0.1", unanswering.listener.port(), 10.0, {.wake = &wake});
             } catch (...) {
                 // The thread must be joined before the exception leaves: destroying a joinable
                 // std::thread ends the process. The rethrow then lets classify see the original
                 // type.
                 t.join();
                 throw;
             }
             t.join();
         },
         Raised::interrupted, "connect: interrupted", false, 0.1, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        const auto start = Clock::now();
        EXPECT_EQ(classify(c.attempt, text), c.raised);
        const double took = seconds_since(start);
        if (c.prefix) {
            // rfind from position 0 can match only at the start, so this is a prefix test; the
            // rest of the message may differ between systems.
            EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
        } else {
            EXPECT_EQ(text, c.text);
        }
        EXPECT_GE(took, c.min_sec);
        EXPECT_LE(took, c.max_sec);
    }
}

TEST(NetConnect, KeepsItsTimeOutForReadsAndWrites) {
    Listener l;
    auto sock = net::connect("127.0.0.1", l.port(), 1.25);
    // 1.25 has an exact binary form, so comparing the doubles for equality is sound.
    EXPECT_EQ(sock->read_timeout(), 1.25);
    EXPECT_EQ(sock->write_timeout(), 1.25);
    EXPECT_TRUE(sock->is_open());
    // Close-on-exec keeps the connection from leaking into programs this process starts.
    const int flags = ::fcntl(sock->native_handle(), F_GETFD);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
}

struct ReadCase {
    const char* name;
    // With std::nullopt no time-out ends the read; in those rows `meanwhile` has to end it.
    std::optional<double> read_timeout;
    std::function<void(Pair&)> meanwhile;  // what happens while the read waits (another thread)
    Raised raised;
    std::string text;
    // 0 stands both for the end of the stream and for a read that threw; `raised` tells the two
    // apart.
    std::size_t got;  // bytes the read returns when it returns
    double min_sec, max_sec;
};

TEST(NetSocket, ReadOutcomes) {
    // Wraps an action so that it first sleeps `ms`, giving the main thread time to block in the
    // read. Both arguments are captured by value because the returned closure outlives this call.
    auto later = [](int ms, std::function<void(Pair&)> act) {
        return [ms, act](Pair& p) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            act(p);
        };
    };
    const std::vector<ReadCase> cases = {
        {"bytes arrive", 2.0, later(50, [](Pair& p) { ASSERT_EQ(::send(p.peer.get(), "abc", 3, 0), 3); }), Raised::none,
         "", 3, 0.03, 1.5},
        {"silent peer", 0.2, nullptr, Raised::timeout, "receive: timed out", 0, 0.15, 1.5},
        {"zero time-out is the shortest wait", 0.0, nullptr, Raised::timeout, "receive: timed out", 0, 0, 0.5},
        {"peer closes", std::nullopt, later(50, [](Pair& p) { p.peer.reset(); }), Raised::none, "", 0, 0.03, 1.5},
        {"shutdown from another thread", std::nullopt, later(100, [](Pair& p) { p.sock->shutdown(); }), Raised::none,
         "", 0, 0.08, 1.5},
        {"closed before", 2.0, [](Pair& p) { p.sock->close(); }, Raised::error, "receive: connection closed", 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pair for each row, since several rows close or shut down one of its ends.
        Pair p;
        ASSERT_TRUE(p.peer);
        p.sock->set_read_timeout(c.read_timeout);
        // This row's action must be finished before the read begins, so it runs on the test's own
        // thread; the others run beside the read. Making a std::string compares the characters,
        // not the pointers.
        const bool before = c.name == std::string("closed before");
        if (before) c.meanwhile(p);
        std::thread other;
        if (!before && c.meanwhile) other = std::thread([&] { c.meanwhile(p); });
        std::uint8_t buf[16];
        std::size_t got = 0;
        std::string text;
        const auto start = Clock::now();
        const Raised raised = classify([&] { got = p.sock->read_some(buf, sizeof buf); }, text);
        const double took = seconds_since(start);
        // The thread uses `p`, so it must be gone before the pair is destroyed at the end of the
        // iteration.
        if (other.joinable()) other.join();
        EXPECT_EQ(raised, c.raised);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(got, c.got);
        EXPECT_GE(took, c.min_sec);
        EXPECT_LE(took, c.max_sec);
    }
}

// The process surviving is part of the check: a plain send on a broken connection raises SIGPIPE,
// which by default kills it.
TEST(NetSocket, WriteToAClosedPeerFailsWithoutSignal) {
    Pair p;
    p.peer.reset();
    std::string text;
    const std::vector<std::uint8_t> chunk(64 * 1024, 'x');
    const Raised raised = classify(
        [&] {
            // The first writes may succeed, because the kernel buffers them before the peer's
            // reset is known. Up to 200 chunks of 64 KiB, 12.5 MiB, leave time for the failure to
            // show.
            for (int i = 0; i < 200; ++i) p.sock->write_all(chunk);
        },
        text);
    EXPECT_EQ(raised, Raised::error);
    // Which system error follows depends on timing, so just the start of the text is fixed.
    EXPECT_EQ(text.rfind("send: ", 0), 0u) << text;
}

TEST(NetSocket, WriteTimesOutWhenThePeerReadsNothing) {
    Pair p;
    p.sock->set_write_timeout(0.2);
    std::string text;
    const std::vector<std::uint8_t> chunk(256 * 1024, 'x');
    const auto start = Clock::now();
    const Raised raised = classify(
        [&] {
            // 400 chunks of 256 KiB make 100 MiB, more than the socket buffers are expected to
            // take, so some write must block and run into its 0.2 s limit.
            for (int i = 0; i < 400; ++i) p.sock->write_all(chunk);
        },
        text);
    EXPECT_EQ(raised, Raised::timeout);
    EXPECT_EQ(text, "send: timed out");
    EXPECT_LE(seconds_since(start), 5.0);
}

TEST(NetSocket, ShutdownWakesABlockedWriter) {
    Pair p;
    p.sock->set_write_timeout(std::nullopt);
    // std::launch::async forces a real thread; under the default policy the task could be
    // deferred, and wait_for would never report it ready.
    auto writer = std::async(std::launch::async, [&] {
        std::string text;
        const std::vector<std::uint8_t> chunk(256 * 1024, 'x');
        return classify(
            [&] {
                // Endless on purpose: an exception from write_all is the only way out.
                for (;;) p.sock->write_all(chunk);
            },
            text);
    });
    // Time for the writer to fill the buffers and block, so that the shutdown meets a waiting
    // write.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    p.sock->shutdown();
    // The bounded wait makes a missed wake-up show as a failed assertion before get() is called.
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_EQ(writer.get(), Raised::error);
}

TEST(NetConnect, FromTheLocalAddressAsked) {
    Listener listener;
    auto sock = net::connect("127.0.0.1", listener.port(), 2.0, {.local_host = "127.0.0.2"});
    net::UniqueFd peer = listener.accept();
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // Asks the accepted side, which sees the source address actually used for the connection.
    ASSERT_EQ(::getpeername(peer.get(), reinterpret_cast<sockaddr*>(&from), &len), 0);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.2");
    // An address this machine does not have cannot be the connection's own.
    std::string error;
    EXPECT_EQ(classify([&] { net::connect("127.0.0.1", listener.port(), 2.0, {.local_host = "192.0.2.1"}); }, error),
              Raised::error);
    EXPECT_EQ(error.rfind("connect: ", 0), 0u) << error;
}

TEST(NetSocket, ShutdownWriteEndsOnlyTheWritingDirection) {
    Pair p;
    p.sock->write_all(std::string_view("a"));
    p.sock->shutdown_write();
    char got[2] = {};
    // Room for two bytes but one expected: the byte written before the shutdown still arrives,
    // ahead of the end of the stream.
    EXPECT_EQ(::recv(p.peer.get(), got, sizeof got, 0), 1);
    EXPECT_EQ(::recv(p.peer.get(), got, sizeof got, 0), 0);  // the end of the stream
    ASSERT_EQ(::send(p.peer.get(), "z", 1, 0), 1);
    std::uint8_t back = 0;
    // The reading direction must still work after the writing one has ended.
    ASSERT_EQ(p.sock->read_some(&back, 1), 1u);
    EXPECT_EQ(back, 'z');
    std::string error;
    EXPECT_EQ(classify([&] { p.sock->write_all(std::string_view("x")); }, error), Raised::error);
}

TEST(NetSocket, WaitReadable) {
    Pair p;
    auto start = Clock::now();
    EXPECT_FALSE(p.sock->wait_readable(0.15));
    // The bound lies a little below the 0.15 s asked, leaving slack for timer rounding.
    EXPECT_GE(seconds_since(start), 0.1);
    ASSERT_EQ(::send(p.peer.get(), "z", 1, 0), 1);
    // The byte is already sent and stays unread, so even a wait without limit returns.
    EXPECT_TRUE(p.sock->wait_readable(std::nullopt));
    p.sock->close();
    EXPECT_THROW(p.sock->wait_readable(0.1), net::Error);
}

TEST(NetSocket, CloseActsOnce) {
    Pair p;
    // Kept from before the close, since native_handle() gives -1 afterwards.
    const int fd = p.sock->native_handle();
    p.sock->close();
    EXPECT_FALSE(p.sock->is_open());
    EXPECT_EQ(p.sock->native_handle(), -1);
    // A second close, and a shutdown after it, must pass quietly.
    p.sock->close();
    p.sock->shutdown();
    // fcntl fails on a descriptor that is not open, which shows that the kernel's descriptor was
    // closed and not merely forgotten.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    std::string text;
    EXPECT_EQ(classify([&] { p.sock->write_all(std::string_view("x")); }, text), Raised::error);
    EXPECT_EQ(text, "send: connection closed");
}

TEST(NetStream, ReadExact) {
    Pair p;
    std::thread peer([&] {
        ::send(p.peer.get(), "he", 2, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ::send(p.peer.get(), "llo!", 4, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        p.peer.reset();
    });
    std::uint8_t buf[8] = {};
    // The five bytes span both sends, "he" and "llo!", so read_exact has to go on after a short
    // read; "!" stays for the next call.
    EXPECT_TRUE(net::read_exact(*p.sock, buf, 5));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
    EXPECT_FALSE(net::read_exact(*p.sock, buf, 2));  // one byte, then the end
    peer.join();
    p.sock->set_read_timeout(0.1);
    // The stream has already ended, so the answer is false at once and not a time-out.
    EXPECT_FALSE(net::read_exact(*p.sock, buf, 1));
}

TEST(NetStream, ReadExactTimesOut) {
    Pair p;
    p.sock->set_read_timeout(0.1);
    ::send(p.peer.get(), "a", 1, 0);
    std::uint8_t buf[4];
    // One of two bytes comes and the peer stays open: that is a time-out, unlike the false given
    // when the stream ends.
    EXPECT_THROW(net::read_exact(*p.sock, buf, 2), net::Timeout);
}

TEST(NetUniqueFd, OwnsOneDescriptor) {
    // A duplicate of stderr is a real descriptor that the test may close without harming the
    // original.
    int raw = ::dup(STDERR_FILENO);
    ASSERT_GE(raw, 0);
    {
        net::UniqueFd a(raw);
        net::UniqueFd b(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), raw);
        net::UniqueFd c;
        c = std::move(b);
        EXPECT_EQ(c.get(), raw);
        // Two moves later the descriptor is still open: moving hands it on without closing it.
        EXPECT_NE(::fcntl(raw, F_GETFD), -1);
    }
    // Leaving the block closed it through `c`, its last owner.
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
    raw = ::dup(STDERR_FILENO);
    net::UniqueFd d(raw);
    EXPECT_EQ(d.release(), raw);
    EXPECT_FALSE(d);
    // release() gave the descriptor up still open, so the test closes it by hand.
    EXPECT_NE(::fcntl(raw, F_GETFD), -1);
    ::close(raw);
}
