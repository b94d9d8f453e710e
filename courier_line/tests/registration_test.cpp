// The registration and pairing service and its reporter against a scripted
// relay on loopback, with a small loopback server standing in for the hub
// request server: signed REGISTER, pairings piped both ways, registering
// again after a hand-over, back-off after refusals and after pairings that
// served no one, keep-alive on the waiting connection, the bound on pairings
// (the one silent longest makes room), the first-record deadline, and the
// reporter's cycle.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "census_rumor/report_store.h"
#include "courier_line/relay_ops.h"
#include "courier_line/relay_registration.h"
#include "courier_line/tests/relay_fixture.h"

namespace vesk::courier_line::testing {
namespace {

using RegistrationTest = RelayTest;

// Stand-in for the hub request server: echoes every byte back, or only
// reads (hold) until the peer ends.
struct LocalServer {
    explicit LocalServer(bool echo = true)
        : server([this, echo](RelayConn& c) {
              ++connections;
              char buf[4096];
              for (;;) {
                  const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
                  if (n <= 0) break;
                  {
                      std::lock_guard lock(m);
                      received.append(buf, static_cast<std::size_t>(n));
                  }
                  if (echo) c.send(std::string_view(buf, static_cast<std::size_t>(n)));
              }
          }) {}
    std::string got() {
        std::lock_guard lock(m);
        return received;
    }
    std::atomic<int> connections{0};
    std::mutex m;
    std::string received;
    ScriptedRelay server;
};

// The relay's side of one signed REGISTER answered "OK"; false when the
// line or its signature is not as expected.
bool accept_register(RelayConn& c, const std::string& key_hex) {
    auto ex = challenge(c, "reg-nonce " + std::to_string(c.index()));
    return ex && ex->signature_ok && ex->raw == std::string("REGISTER_SIGNED ") + TOKEN + " " + NODE + " " + key_hex &&
           (c.send_line("OK"), true);
}

TEST_F(RegistrationTest, PairingIsPipedBothWaysWhileTheHubRegistersAgain) {
    LocalServer hub;
    std::atomic<int> alive{0};
    std::atomic<bool> ok0{false}, ok1{false};
    std::string echoed;
    ScriptedRelay relay([&](RelayConn& c) {
        if (c.index() == 0) {
            ok0 = accept_register(c, key_hex_);
            // The relay has paired a connecting node: its bytes arrive unannounced.
            c.send(std::string("\x00\x05hello", 7));
            echoed = c.read_bytes(7);
            c.send(std::string("\x00\x02hi", 4));
            echoed += c.read_bytes(4);
            return;  // the connecting node is done: the relay ends the hub's side
        }
        if (c.index() == 1) {
            ok1 = accept_register(c, key_hex_);
            c.sees_end(30.0);
        }
    });
    RelayRegistration reg(
        "127.0.0.1", relay.port(), TOKEN, NODE, hub.server.port(), {}, {}, [&] { ++alive; }, timing_);
    reg.start();
    ASSERT_TRUE(wait_until([&] { return relay.connections() == 2 && ok1.load(); }));
    EXPECT_TRUE(ok0);
    EXPECT_TRUE(wait_until([&] { return echoed.size() == 11; }));
    EXPECT_EQ(echoed, std::string("\x00\x05hello\x00\x02hi", 11));
    EXPECT_EQ(hub.got(), std::string("\x00\x05hello\x00\x02hi", 11));
    EXPECT_EQ(hub.connections.load(), 1);  // only the pairing opened a local connection
    EXPECT_TRUE(wait_until([&] { return alive.load() == 2; }));
    EXPECT_TRUE(wait_until([&] { return reg.active_pairings() == 0; }));
    EXPECT_TRUE(wait_until([] { return ring_has("log_relay_registered"); }));
    reg.stop();
    relay.stop();  // ends the waiting registration; the thread then sees the stop
    EXPECT_TRUE(reg.wait_finished(5.0));
    EXPECT_EQ(relay.connections(), 2);
}

// A relay that answers "OK" and ends the registration at once gets the next REGISTER after
// a back-off that doubles up to its bound (each wait between half of it and all of it); a
// pairing the hub answers ends the back-off.
TEST_F(RegistrationTest, RegistrationsEndedAtOnceBackOffUntilAPairingIsAnswered) {
    adjust_timing([](Timing& t) {
        t.reconnect_delay = 60.0;
        t.control_timeout = 30.0;
        t.register_backoff_first = 0.2;
        t.register_backoff_max = 1.6;
    });
    LocalServer hub;  // echoes: it answers every pairing
    std::mutex m;
    std::vector<std::chrono::steady_clock::time_point> at;
    std::atomic<int> alive{0};
    std::string echoed;
    ScriptedRelay relay([&](RelayConn& c) {
        accept_register(c, key_hex_);
        {
            std::lock_guard lock(m);
            at.push_back(std::chrono::steady_clock::now());
        }
        if (c.index() < 4 || c.index() == 5) return;  // "OK", then the relay drops the connection
        if (c.index() == 4) {
            c.send(std::string("\x00\x02hi", 4));  // a pairing the hub answers
            echoed = c.read_bytes(4);
            return;
        }
        c.sees_end(30.0);
    });
    RelayRegistration reg(
        "127.0.0.1", relay.port(), TOKEN, NODE, hub.server.port(), {}, {}, [&] { ++alive; }, timing_);
    reg.start();
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard lock(m);
            return at.size() == 7;
        },
        30000ms));
    EXPECT_EQ(echoed, std::string("\x00\x02hi", 4));
    std::unique_lock lock(m);
    auto gap = [&](int i) { return std::chrono::duration<double>(at[i] - at[i - 1]).count(); };
    // Waits of 0.2, 0.4, 0.8, 1.6 s drawn between half and all: the first four gaps.
    EXPECT_GE(gap(1), 0.1);
    EXPECT_GE(gap(2), 0.2);
    EXPECT_GE(gap(3), 0.4);
    EXPECT_GE(gap(4), 0.8);
    EXPECT_LT(gap(1) + gap(2) + gap(3) + gap(4), 10.0);  // bounded, not the refusal delay
    // After the answered pairing one registration ended at once: one first wait, at most 0.2 s,
    // where without the answer it would be drawn near the bound (0.8 s or more).
    EXPECT_LT(gap(6), 0.7);
    EXPECT_GE(gap(6), 0.1);
    lock.unlock();
    EXPECT_TRUE(wait_until([&] { return alive.load() == 7; }));
    reg.stop();
    relay.stop();
    EXPECT_TRUE(reg.wait_finished(5.0));
}

TEST_F(RegistrationTest, RefusalsAreLoggedAndRetriedAfterTheDelay) {
    for (const std::string reply : {"OK ", "OK\r", "", "ERR key-mismatch"}) {
        const int before = ring_count("log_relay_register_rejected");
        std::atomic<bool> closed{false};
        ScriptedRelay relay([&](RelayConn& c) {
            c.read_line();
            c.send_line("CHALLENGE n");
            c.read_line();
            if (reply.empty()) return;  // closed without an answer
            c.send_line(reply);
            if (c.index() == 0) closed = c.sees_end(5.0);
        });
        std::atomic<int> alive{0};
        RelayRegistration reg(
            "127.0.0.1", relay.port(), TOKEN, NODE, 1, {}, {}, [&] { ++alive; }, timing_);
        reg.start();
        EXPECT_TRUE(wait_until([&] { return relay.connections() >= 2; })) << reply;
        EXPECT_TRUE(wait_until([&] { return ring_count("log_relay_register_rejected") >= before + 2; })) << reply;
        reg.stop();
        EXPECT_TRUE(reg.wait_finished(5.0)) << reply;
        relay.stop();
        EXPECT_TRUE(reply.empty() || closed) << reply;
        EXPECT_EQ(alive.load(), 0);
        EXPECT_EQ(legacy_only_servers().count({"127.0.0.1", relay.port()}), 0u);
    }
}

TEST_F(RegistrationTest, StopDuringTheBackOffEndsAtOnce) {
    adjust_timing([](Timing& t) { t.reconnect_delay = 60.0; });
    ScriptedRelay relay([&](RelayConn& c) {
        c.read_line();
        c.send_line("ERR nope");
    });
    const int before = ring_count("log_relay_register_rejected");
    RelayRegistration reg("127.0.0.1", relay.port(), TOKEN, NODE, frame_forge::AREAFIX_TCP_PORT, {}, {}, {}, timing_);
    reg.start();
    ASSERT_TRUE(wait_until([&] { return ring_count("log_relay_register_rejected") == before + 1; }));
    reg.stop();
    EXPECT_TRUE(reg.wait_finished(5.0));
    reg.start();  // a stopped registration starts nothing
    relay.stop();
    EXPECT_EQ(relay.connections(), 1);
}

// Stopping the service ends the pairings under way too: their relay and local connections
// are closed, and none is left running on its own after the service is gone.
TEST_F(RegistrationTest, StopEndsThePairingsUnderWay) {
    LocalServer hub;
    std::atomic<bool> piped{false}, relay_saw_end{false};
    ScriptedRelay relay([&](RelayConn& c) {
        if (c.index() != 0) return;
        if (!accept_register(c, key_hex_)) return;
        c.send(std::string("\x00\x05hello", 7));
        piped = c.read_bytes(7) == std::string("\x00\x05hello", 7);
        // The connecting node stays: only the hub's side can end this pairing now.
        relay_saw_end = c.sees_end(30.0);
    });
    RelayRegistration reg("127.0.0.1", relay.port(), TOKEN, NODE, hub.server.port(), {}, {}, {}, timing_);
    reg.start();
    ASSERT_TRUE(wait_until([&] { return piped.load() && reg.active_pairings() == 1; }));
    reg.stop();
    EXPECT_TRUE(reg.wait_finished(5.0));
    EXPECT_TRUE(wait_until([&] { return reg.active_pairings() == 0; }));
    EXPECT_TRUE(wait_until([&] { return relay_saw_end.load(); }));
    EXPECT_EQ(hub.connections.load(), 1);
    relay.stop();
}

TEST_F(RegistrationTest, UnreachableRelayIsLoggedAndRetried) {
    int port;
    {
        ScriptedRelay r([](RelayConn&) {});
        port = r.port();
    }
    const int before = ring_count("log_relay_register_failed");
    RelayRegistration reg("127.0.0.1", port, TOKEN, NODE, frame_forge::AREAFIX_TCP_PORT, {}, {}, {}, timing_);
    reg.start();
    EXPECT_TRUE(wait_until([&] { return ring_count("log_relay_register_failed") >= before + 2; }));
    reg.stop();
    EXPECT_TRUE(reg.wait_finished(5.0));
}

// The descriptor of this process's TCP connection from local port `lport` to
// remote port `rport` on loopback, found through /proc.
int find_socket_fd(int lport, int rport) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    std::string inode;
    while (std::getline(tcp, line)) {
        std::istringstream in(line);
        std::string sl, local, remote, st, q, tr, retr, uid, to, ino;
        in >> sl >> local >> remote >> st >> q >> tr >> retr >> uid >> to >> ino;
        const int lp = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
        const int rp = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
        if (lp == lport && rp == rport && st == "01") inode = ino;
    }
    if (inode.empty()) return -1;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(e.path(), ec);
        if (!ec && target.string() == "socket:[" + inode + "]") return std::stoi(e.path().filename().string());
    }
    return -1;
}

// The relay tells a pairing only by the paired node's bytes: a node that
// connects and stays silent holds the registration until the pairing wait
// runs out; the hub then closes it and registers again, so that it stays
// reachable through the relay.
TEST_F(RegistrationTest, SilentPairingEndsAtThePairingWaitAndTheHubRegistersAgain) {
    adjust_timing([](Timing& t) {
        t.pairing_wait = 0.5;
        t.reconnect_delay = 60.0;
    });
    LocalServer hub;
    std::atomic<bool> first_ended{false};
    ScriptedRelay relay([&](RelayConn& c) {
        accept_register(c, key_hex_);
        if (c.index() == 0) {
            first_ended = c.sees_end(30.0);  // paired with a node that never speaks
            return;
        }
        c.sees_end(30.0);
    });
    RelayRegistration reg("127.0.0.1", relay.port(), TOKEN, NODE, hub.server.port(), {}, {}, {}, timing_);
    reg.start();
    EXPECT_TRUE(wait_until([&] { return relay.connections() >= 2; }));
    EXPECT_TRUE(wait_until([&] { return first_ended.load(); }));
    EXPECT_EQ(hub.connections.load(), 0);  // nothing was handed to the hub
    EXPECT_TRUE(wait_until([] { return ring_has("log_relay_pairing_wait_ended"); }));
    reg.stop();
    relay.stop();
    EXPECT_TRUE(reg.wait_finished(5.0));
}

// A renewal leaves no gap: the silent registration is still open when the next one is
// accepted, and a node paired with it just before (its bytes there by then) is served.
TEST_F(RegistrationTest, RenewalKeepsTheSilentRegistrationUntilTheNextIsAcceptedAndServesALatePairing) {
    adjust_timing([](Timing& t) {
        t.pairing_wait = 0.5;
        t.reconnect_delay = 60.0;
    });
    LocalServer hub;
    std::atomic<RelayConn*> first{nullptr};
    std::atomic<bool> first_open{false}, late_sent{false};
    std::string echoed;
    std::atomic<bool> echoed_done{false};
    ScriptedRelay relay([&](RelayConn& c) {
        if (c.index() == 0) {
            accept_register(c, key_hex_);
            first = &c;
            if (!wait_until([&] { return late_sent.load(); }, 10000ms)) return;
            echoed = c.read_bytes(4);  // the hub's answer to the late pairing
            echoed_done = true;
            c.sees_end(30.0);
            return;
        }
        if (c.index() == 1) {
            auto ex = challenge(c, "reg-nonce 1");
            if (!ex || !ex->signature_ok || first.load() == nullptr) return;
            // The first registration is still there, silent, while this one is being made.
            first_open = !first.load()->sees_end(0.2);
            first.load()->send(std::string("\x00\x02hi", 4));
            late_sent = true;
            std::this_thread::sleep_for(100ms);  // the node's bytes reach the hub first
            c.send_line("OK");
        }
        c.sees_end(30.0);
    });
    RelayRegistration reg("127.0.0.1", relay.port(), TOKEN, NODE, hub.server.port(), {}, {}, {}, timing_);
    reg.start();
    ASSERT_TRUE(wait_until([&] { return echoed_done.load(); }, 10000ms));
    EXPECT_TRUE(first_open);
    EXPECT_EQ(echoed, std::string("\x00\x02hi", 4));
    EXPECT_EQ(hub.got(), std::string("\x00\x02hi", 4));
    reg.stop();
    relay.stop();
    EXPECT_TRUE(reg.wait_finished(5.0));
}

TEST_F(RegistrationTest, WaitingRegistrationUsesKeepAlive) {
    adjust_timing([](Timing& t) {
        t.keepalive_idle = 7;
        t.keepalive_interval = 3;
        t.keepalive_count = 2;
    });
    std::atomic<int> peer_port{0};
    ScriptedRelay relay([&](RelayConn& c) {
        accept_register(c, key_hex_);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getpeername(c.fd(), reinterpret_cast<sockaddr*>(&a), &len);
        peer_port = ntohs(a.sin_port);
        c.sees_end(30.0);
    });
    RelayRegistration reg("127.0.0.1", relay.port(), TOKEN, NODE, frame_forge::AREAFIX_TCP_PORT, {}, {}, {}, timing_);
    reg.start();
    ASSERT_TRUE(wait_until([&] { return peer_port.load() != 0 && ring_has("log_relay_registered"); }));
    int on = 0, idle = 0, intvl = 0, cnt = 0;
    ASSERT_TRUE(wait_until([&] {
        const int fd = find_socket_fd(peer_port, relay.port());
        if (fd < 0) return false;
        socklen_t l = sizeof(int);
        ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &l);
        ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &l);
        ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, &l);
        ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, &l);
        return on != 0;
    }));
    EXPECT_EQ(idle, 7);
    EXPECT_EQ(intvl, 3);
    EXPECT_EQ(cnt, 2);
    reg.stop();
    relay.stop();
    EXPECT_TRUE(reg.wait_finished(5.0));
}

// At the bound a new pairing takes the place of the one whose last complete record lies
// furthest back (not the one that came first): the first pairing sends a second record after
// the second pairing came, so the second one goes.
TEST_F(RegistrationTest, NewPairingTakesThePlaceOfTheOneSilentLongest) {
    // A control exchange that timed out on a busy machine would register again and shift
    // the connection indexes the script relies on: no exchange here is meant to time out.
    adjust_timing([](Timing& t) {
        t.max_pairings = 2;
        t.control_timeout = 30.0;
        t.pairing_first_record = 60.0;
        t.register_backoff_first = 0.05;
        t.register_backoff_max = 0.1;
    });
    LocalServer hub(/*echo=*/false);
    std::atomic<bool> release{false}, first_open{false}, second_displaced{false};
    ScriptedRelay relay([&](RelayConn& c) {
        accept_register(c, key_hex_);
        if (c.index() == 0) {
            c.send(
                std::string("\x00\x01"
                            "a",
                            3));
            wait_until([&] { return hub.got().find("b") != std::string::npos; }, 30000ms);
            c.send(
                std::string("\x00\x01"
                            "c",
                            3));  // the first pairing speaks again
            first_open = !c.sees_end(0.0);
            wait_until([&] { return release.load(); }, 30000ms);
            first_open = first_open && !c.sees_end(0.0);
            return;
        }
        if (c.index() == 1) {
            c.send(
                std::string("\x00\x01"
                            "b",
                            3));
            second_displaced = c.sees_end(30.0);
            return;
        }
        if (c.index() == 2) {
            wait_until([&] { return hub.got().find("c") != std::string::npos; }, 30000ms);
            std::this_thread::sleep_for(100ms);  // the hub has counted the record it passed on
            c.send(
                std::string("\x00\x01"
                            "d",
                            3));
            wait_until([&] { return release.load(); }, 30000ms);
            return;
        }
        c.sees_end(60.0);
    });
    RelayRegistration reg("127.0.0.1", relay.port(), TOKEN, NODE, hub.server.port(), {}, {}, {}, timing_);
    reg.start();
    EXPECT_TRUE(wait_until([&] { return second_displaced.load(); }, 30000ms));
    EXPECT_TRUE(wait_until([] { return ring_has("log_relay_pairing_displaced"); }, 30000ms));
    EXPECT_TRUE(wait_until([&] { return hub.got().find("d") != std::string::npos; }, 30000ms));
    EXPECT_EQ(reg.active_pairings(), 2u);  // the first and the third
    release = true;
    EXPECT_TRUE(wait_until([&] { return reg.active_pairings() == 0; }, 30000ms));
    EXPECT_TRUE(first_open.load());
    reg.stop();
    relay.stop();
    EXPECT_TRUE(reg.wait_finished(5.0));
}

// A pairing whose first record (length and fragment) is not complete within its deadline
// ends; one that completed it stays however long it is silent afterwards.
TEST_F(RegistrationTest, PairingWithoutItsFirstRecordEndsAtTheDeadline) {
    adjust_timing([](Timing& t) {
        t.control_timeout = 30.0;
        t.pairing_first_record = 0.5;
        t.register_backoff_first = 0.05;
        t.register_backoff_max = 0.1;
    });
    LocalServer hub(/*echo=*/false);
    std::atomic<double> held{-1.0};
    std::atomic<bool> release{false}, complete_stayed{false};
    ScriptedRelay relay([&](RelayConn& c) {
        accept_register(c, key_hex_);
        if (c.index() == 0) {
            const auto began = std::chrono::steady_clock::now();
            c.send(
                std::string("\x00\x10"
                            "ab",
                            4));  // 16 bytes announced, 2 sent
            std::this_thread::sleep_for(200ms);
            c.send("cd");  // a trickle does not extend the deadline
            if (c.sees_end(30.0))
                held = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            return;
        }
        if (c.index() == 1) {
            c.send(
                std::string("\x00\x02"
                            "ok",
                            4));
            complete_stayed = !c.sees_end(2.0);  // four deadlines of silence
            release = true;
            return;
        }
        c.sees_end(60.0);
    });
    RelayRegistration reg("127.0.0.1", relay.port(), TOKEN, NODE, hub.server.port(), {}, {}, {}, timing_);
    reg.start();
    ASSERT_TRUE(wait_until([&] { return held.load() >= 0.0; }, 30000ms));
    EXPECT_GE(held.load(), 0.45);
    EXPECT_LT(held.load(), 5.0);
    EXPECT_TRUE(wait_until([&] { return release.load(); }, 30000ms));
    EXPECT_TRUE(complete_stayed.load());
    EXPECT_TRUE(wait_until([] { return ring_has("log_relay_pairing_first_record"); }));
    EXPECT_TRUE(wait_until([&] { return reg.active_pairings() == 0; }, 30000ms));
    reg.stop();
    relay.stop();
    EXPECT_TRUE(reg.wait_finished(5.0));
}

TEST_F(RegistrationTest, MissingLocalServerEndsThePairing) {
    int closed_port;
    {
        ScriptedRelay r([](RelayConn&) {});
        closed_port = r.port();
    }
    std::atomic<bool> ended{false};
    ScriptedRelay relay([&](RelayConn& c) {
        accept_register(c, key_hex_);
        if (c.index() == 0) {
            c.send(std::string("\x00\x01x", 3));
            ended = c.sees_end(5.0);
            return;
        }
        c.sees_end(30.0);
    });
    RelayRegistration reg("127.0.0.1", relay.port(), TOKEN, NODE, closed_port, {}, {}, {}, timing_);
    reg.start();
    EXPECT_TRUE(wait_until([&] { return ended.load(); }));
    EXPECT_TRUE(wait_until([&] { return ring_has("log_relay_local_connect_failed"); }));
    EXPECT_TRUE(wait_until([&] { return relay.connections() == 2; }));  // registered again meanwhile
    reg.stop();
    relay.stop();
    EXPECT_TRUE(reg.wait_finished(5.0));
}

// ---- several registrations held ----------------------------------------------------

// A relay on loopback that parks the hub's registrations as it is told: all of them (`Park::all`),
// or one per node id, refusing a REGISTER while one is parked (`Park::one_refusing`) or ending the
// parked one in favour of the new one (`Park::one_replacing`). It counts what it saw.
class ParkingRelay {
public:
    enum class Park { all, one_refusing, one_replacing };
    ParkingRelay(std::string key_hex, Park mode)
        : key_hex_(std::move(key_hex)), mode_(mode), relay_([this](RelayConn& c) { serve(c); }) {}
    int port() const { return relay_.port(); }
    void stop() { relay_.stop(); }
    int parked() const {
        std::lock_guard lock(m_);
        return static_cast<int>(parked_.size());
    }
    int registers() const {
        std::lock_guard lock(m_);
        return static_cast<int>(accepted_at_.size() + refused_at_.size());
    }
    int refused() const {
        std::lock_guard lock(m_);
        return static_cast<int>(refused_at_.size());
    }
    // For each accepted REGISTER, the REGISTERs refused after it and before the next accepted one.
    std::vector<int> refused_after_each() const {
        std::lock_guard lock(m_);
        std::vector<int> out(accepted_at_.size(), 0);
        for (auto t : refused_at_) {
            const auto next = std::upper_bound(accepted_at_.begin(), accepted_at_.end(), t);
            if (next != accepted_at_.begin()) ++out[static_cast<std::size_t>(next - accepted_at_.begin()) - 1];
        }
        return out;
    }
    // Seconds from the first accepted REGISTER to each one after it.
    std::vector<double> accepted_at() const {
        std::lock_guard lock(m_);
        std::vector<double> out;
        for (auto t : accepted_at_) out.push_back(std::chrono::duration<double>(t - accepted_at_.front()).count());
        return out;
    }
    // The share of `seconds` with at least `n` registrations parked, sampled every 10 ms.
    double share_parked(int n, double seconds) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        int samples = 0, hits = 0;
        while (std::chrono::steady_clock::now() < until) {
            ++samples;
            if (parked() >= n) ++hits;
            std::this_thread::sleep_for(10ms);
        }
        return samples ? static_cast<double>(hits) / samples : 0.0;
    }

private:
    void serve(RelayConn& c) {
        auto ex = challenge(c, "reg-nonce " + std::to_string(c.index()));
        if (!ex || !ex->signature_ok) return;
        {
            std::lock_guard lock(m_);
            if (!parked_.empty() && mode_ == Park::one_refusing) {
                refused_at_.push_back(std::chrono::steady_clock::now());
                c.send_line("ERR already-registered");
                return;
            }
            if (mode_ == Park::one_replacing) {
                for (int fd : parked_) ::shutdown(fd, SHUT_RDWR);
            }
            parked_.push_back(c.fd());
            accepted_at_.push_back(std::chrono::steady_clock::now());
            c.send_line("OK");
        }
        c.sees_end(30.0);  // the hub's end, a replacement's, or the relay's stop
        std::lock_guard lock(m_);
        std::erase(parked_, c.fd());
    }

    const std::string key_hex_;
    const Park mode_;
    mutable std::mutex m_;
    std::vector<int> parked_;
    std::vector<std::chrono::steady_clock::time_point> accepted_at_;
    std::vector<std::chrono::steady_clock::time_point> refused_at_;
    ScriptedRelay relay_;  // last: its threads stop before the state above goes
};

// Two registrations held on a relay that parks both: both stay parked, each renewed at its
// pairing wait, the renewals apart (half a wait between them, not both at once), and no more
// REGISTERs than two per wait.
TEST_F(RegistrationTest, TwoRegistrationsAreParkedAndRenewedApart) {
    adjust_timing([](Timing& t) {
        t.registrations_held = 2;
        t.registrations_max = 2;
        t.pairing_wait = 0.6;
        t.control_timeout = 30.0;
    });
    ParkingRelay relay(key_hex_, ParkingRelay::Park::all);
    RelayRegistration reg("127.0.0.1", relay.port(), TOKEN, NODE, frame_forge::AREAFIX_TCP_PORT, {}, {}, {}, timing_);
    reg.start();
    ASSERT_TRUE(wait_until([&] { return relay.parked() >= 2; }));
    const int before = relay.registers();
    const double share = relay.share_parked(2, 3.0);
    const int made = relay.registers() - before;
    reg.stop();
    EXPECT_TRUE(reg.wait_finished(5.0));
    relay.stop();
    const auto at = relay.accepted_at();
    std::vector<double> gaps;
    for (std::size_t i = 2; i < at.size(); ++i) gaps.push_back(at[i] - at[i - 1]);
    ASSERT_FALSE(gaps.empty());
    // Two parked nearly all the time (a renewal is accepted before the silent one ends).
    EXPECT_GE(share, 0.9);
    // 3 s of waits of 0.6 s, two registrations: ten renewals (fewer on a slow machine).
    EXPECT_GE(made, 6);
    EXPECT_LE(made, 12);
    // Apart: after the first two, never two REGISTERs within a sixth of the wait.
    EXPECT_GE(*std::min_element(gaps.begin(), gaps.end()), 0.1);
    EXPECT_EQ(relay.refused(), 0);
}

// A relay that parks one registration per node id. One that refuses a second: the hub holds one
// for the single-registration period (one refusal beside the first registration, one line),
// renewed by ending the silent one first and registering again at once, and stays registered.
// That REGISTER may reach the relay before it has seen the end (on a busy machine, any renewal
// may): refused, the next one follows after the first back-off. So each registration is followed
// by at most one refusal before the next is accepted, the first by one more, the one beside it.
// One that replaces: the ended registration is made again within the shared back-off; the hub
// stays registered, and the REGISTERs stay few.
TEST_F(RegistrationTest, ARelayParkingOneRegistrationPerNodeKeepsTheHubRegisteredWithoutAStorm) {
    struct Case {
        ParkingRelay::Park mode;
        int refused_beside;       // REGISTERs refused beside the first registration
        int refused_per_renewal;  // at most, for each registration's renewal
        int single_lines;         // "log_relay_one_registration"
    };
    for (const Case k :
         {Case{ParkingRelay::Park::one_refusing, 1, 1, 1}, Case{ParkingRelay::Park::one_replacing, 0, 0, 0}}) {
        adjust_timing([](Timing& t) {
            t.registrations_held = 2;
            t.pairing_wait = 1.0;
            t.control_timeout = 30.0;
            t.reconnect_delay = 1.0;
            t.register_backoff_first = 0.2;
            t.register_backoff_max = 1.6;
            t.register_single_retry = 60.0;
        });
        const int lines_before = ring_count("log_relay_one_registration");
        ParkingRelay relay(key_hex_, k.mode);
        RelayRegistration reg("127.0.0.1", relay.port(), TOKEN, NODE, frame_forge::AREAFIX_TCP_PORT, {}, {}, {},
                              timing_);
        reg.start();
        ASSERT_TRUE(wait_until([&] { return relay.parked() >= 1; }));
        const double share = relay.share_parked(1, 4.0);
        const int made = relay.registers();
        reg.stop();
        EXPECT_TRUE(reg.wait_finished(5.0));
        relay.stop();
        const int mode = static_cast<int>(k.mode);
        EXPECT_GE(share, 0.75) << mode;
        const std::vector<int> refused = relay.refused_after_each();
        ASSERT_FALSE(refused.empty()) << mode;
        EXPECT_LE(refused.front(), k.refused_beside + k.refused_per_renewal) << mode;
        for (std::size_t i = 1; i < refused.size(); ++i) {
            EXPECT_LE(refused[i], k.refused_per_renewal) << mode << " after registration " << i;
        }
        // 4 s of waits of 1 s: four renewals of the one registration, and for the relay that
        // replaces, the second place filled again after each back-off (0.1 s, 0.2, 0.4, 0.8 ...).
        EXPECT_LE(made, 20) << mode;
        EXPECT_TRUE(ring_settled());
        EXPECT_EQ(ring_count("log_relay_one_registration") - lines_before, k.single_lines) << mode;
    }
}

// ---- strangers that pair and stay silent -------------------------------------------

// A relay on loopback that pairs as a relay does: a CONNECT for the hub takes the registration
// parked longest (or gets "ERR not-registered"), the relay answers "OK" and copies bytes both
// ways until either side ends, and then ends the other. It counts the pairings it made.
class PairingRelay {
public:
    explicit PairingRelay(std::string key_hex)
        : key_hex_(std::move(key_hex)), relay_([this](RelayConn& c) { serve(c); }) {}
    ~PairingRelay() { stop(); }
    int port() const { return relay_.port(); }
    void stop() {
        stopping_ = true;
        cv_.notify_all();
        relay_.stop();
    }
    int registers() const { return registers_.load(); }

private:
    struct Parked {
        int fd = -1;
        int peer_fd = -1;  // the connecting node's, once paired
        bool peer_done = false;
    };

    void serve(RelayConn& c) {
        const auto first = c.read_line();
        if (!first) return;
        if (first->rfind("CONNECT ", 0) == 0) return connecting(c, *first);
        const auto s = parse_signed_line(*first);
        if (!s || s->cmd != "REGISTER") return;
        c.send_line("CHALLENGE pn");
        const auto auth = c.read_line();
        if (!auth || !signature_holds(*s, "pn", "", *auth)) return;
        auto me = std::make_shared<Parked>();
        me->fd = c.fd();
        {
            std::lock_guard lock(m_);
            queue_.push_back(me);
            ++registers_;
        }
        c.send_line("OK");
        // Unpaired: the hub's end takes the registration away.
        for (;;) {
            {
                std::lock_guard lock(m_);
                if (me->peer_fd >= 0) break;
            }
            if (stopping_ || c.sees_end(0.01)) {
                std::lock_guard lock(m_);
                std::erase(queue_, me);
                if (me->peer_fd < 0) return;
                break;
            }
        }
        // Paired: the hub's bytes go to the node; either end ends both.
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
            if (n <= 0) break;
            if (::send(me->peer_fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) <= 0) break;
        }
        std::unique_lock lock(m_);
        ::shutdown(me->peer_fd, SHUT_RDWR);
        cv_.wait(lock, [&] { return me->peer_done; });
    }

    void connecting(RelayConn& c, const std::string& line) {
        if (line != std::string("CONNECT ") + TOKEN + " " + NODE) return c.send_line("ERR bad-request");
        std::shared_ptr<Parked> reg;
        {
            std::lock_guard lock(m_);
            if (queue_.empty()) return c.send_line("ERR not-registered");
            reg = queue_.front();
            queue_.erase(queue_.begin());
            reg->peer_fd = c.fd();
        }
        c.send_line("OK");
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
            if (n <= 0) break;
            if (::send(reg->fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) <= 0) break;
        }
        std::lock_guard lock(m_);
        ::shutdown(reg->fd, SHUT_RDWR);
        reg->peer_done = true;
        cv_.notify_all();
    }

    const std::string key_hex_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> registers_{0};
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<Parked>> queue_;  // parked longest first
    ScriptedRelay relay_;                         // last: its threads stop before the state above goes
};

// Strangers that CONNECT to the hub, send nothing, and CONNECT again as soon as they are let
// go (after a short pause when the relay has no registration for them).
class SilentStrangers {
public:
    SilentStrangers(int count, int relay_port) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this, relay_port] {
                while (!stop_) {
                    auto sock = connect_via_relay("127.0.0.1", relay_port, TOKEN, NODE, 2.0);
                    if (!sock) {
                        std::this_thread::sleep_for(20ms);
                        continue;
                    }
                    {
                        std::lock_guard lock(m_);
                        if (!first_) first_ = std::chrono::steady_clock::now();
                    }
                    ++pairings_;
                    // Silent until the relay lets it go.
                    std::uint8_t b;
                    try {
                        while (!stop_) {
                            if (!sock->wait_readable(0.05)) continue;
                            if (sock->read_some(&b, 1) == 0) break;
                        }
                    } catch (const net::Error&) {}
                }
            });
        }
    }
    ~SilentStrangers() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }
    std::optional<std::chrono::steady_clock::time_point> first_pairing() {
        std::lock_guard lock(m_);
        return first_;
    }
    int pairings() const { return pairings_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> pairings_{0};
    std::mutex m_;
    std::optional<std::chrono::steady_clock::time_point> first_;
    std::vector<std::thread> threads_;
};

// Silent strangers that pair again as soon as they are let go. While they are fewer than the
// registrations the hub holds at most, an honest node is answered within four pairing waits
// (20 s at the defaults) of the first stranger's pairing: the hub holds one registration more
// for each wait that ended silent, and its own CONNECT finds one free (nothing logged). Beyond
// that bound the relay has none free for it, and the hub says so once.
TEST_F(RegistrationTest, SilentStrangersCannotHoldTheHubOffTheRelay) {
    struct Case {
        int strangers;
        std::size_t most_held;
        bool answered;  // an honest node must be answered
        int bound_lines;
    };
    for (const Case k :
         {Case{3, REGISTRATIONS_MAX, true, 0}, Case{5, REGISTRATIONS_MAX, true, 0}, Case{5, 4, false, 1}}) {
        const double wait = 0.5;
        adjust_timing([&](Timing& t) {
            t.registrations_held = REGISTRATIONS_HELD;
            t.registrations_max = k.most_held;
            t.pairing_wait = wait;
            t.pairing_first_record = wait;
            t.control_timeout = 5.0;
        });
        const int lines_before = ring_count("log_relay_registrations_at_bound");
        LocalServer hub;
        PairingRelay relay(key_hex_);
        RelayRegistration reg("127.0.0.1", relay.port(), TOKEN, NODE, hub.server.port(), {}, {}, {}, timing_);
        reg.start();
        std::optional<double> answered_after;
        int tries = 0;
        {
            SilentStrangers strangers(k.strangers, relay.port());
            // The hub's first two registrations are taken before the honest node tries.
            ASSERT_TRUE(wait_until([&] { return strangers.pairings() >= 2; })) << k.strangers;
            const auto first = *strangers.first_pairing();
            // An honest node tries every tenth of a wait, for six waits.
            while (std::chrono::steady_clock::now() - first < std::chrono::duration<double>(6 * wait)) {
                ++tries;
                auto sock = connect_via_relay("127.0.0.1", relay.port(), TOKEN, NODE, 2.0);
                if (sock) {
                    try {
                        sock->write_all(std::string_view("\x00\x05hello", 7));
                        std::string got(7, '\0');
                        if (net::read_exact(*sock, reinterpret_cast<std::uint8_t*>(got.data()), got.size()) &&
                            got == std::string("\x00\x05hello", 7)) {
                            answered_after =
                                std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
                            break;
                        }
                    } catch (const net::Error&) {}
                }
                std::this_thread::sleep_for(std::chrono::duration<double>(wait / 10));
            }
            // Past the bound: long enough for a few of the hub's probes of its own registrations.
            if (!k.answered) std::this_thread::sleep_for(std::chrono::duration<double>(10 * wait));
        }
        reg.stop();
        relay.stop();
        EXPECT_TRUE(reg.wait_finished(5.0));
        if (k.answered) {
            ASSERT_TRUE(answered_after) << k.strangers << " strangers, " << tries << " tries refused";
            EXPECT_LE(*answered_after, 4 * wait) << k.strangers;
        }
        EXPECT_TRUE(ring_settled());
        EXPECT_EQ(ring_count("log_relay_registrations_at_bound") - lines_before, k.bound_lines)
            << k.strangers << " strangers, at most " << k.most_held;
    }
}

// ---- the reporter ------------------------------------------------------------------

nlohmann::ordered_json foreign_report(const std::string& node, double t) {
    const auto key = census_rumor::Ed25519Key::generate();
    return census_rumor::make_signed_report(node, {"0xc1"}, nlohmann::ordered_json{{"region", "EU"}}, key,
                                            vesk::clock::ManualClock(1000.0, t));
}

struct ReporterRelay {
    // Replies to REPORT_FORWARDED in order; the rest get "OK".
    explicit ReporterRelay(std::vector<std::string> forward_replies, std::string report_reply = "OK",
                           std::string meta_reply = "OK")
        : relay([this, forward_replies, report_reply, meta_reply](RelayConn& c) {
              const auto first = c.read_line();
              if (!first) return;
              std::lock_guard lock(m);
              if (first->rfind("REGISTER", 0) == 0) {
                  c.send_line("ERR not-now");
              } else if (first->rfind("REPORT_FORWARDED ", 0) == 0) {
                  const std::size_t i = forwarded.size();
                  forwarded.push_back(*first);
                  c.send_line(i < forward_replies.size() ? forward_replies[i] : "OK");
              } else if (const auto s = parse_signed_line(*first)) {
                  c.send_line("CHALLENGE cyc");
                  const auto auth = c.read_line();
                  const bool ok = auth && signature_holds(*s, "cyc", s->payload.value_or(""), *auth);
                  signed_lines.push_back(s->cmd + (ok ? " signed " : " BAD ") + s->payload.value_or("<none>"));
                  c.send_line(s->cmd == "REPORT" ? report_reply : meta_reply);
              }
          }) {}
    std::mutex m;
    std::vector<std::string> forwarded, signed_lines;
    ScriptedRelay relay;
};

class ReporterTest : public RelayTest {
protected:
    void SetUp() override {
        RelayTest::SetUp();
        adjust_timing([](Timing& t) { t.reconnect_delay = 60.0; });
        census_rumor::STORE.clear();
    }
    void TearDown() override {
        census_rumor::STORE.clear();
        RelayTest::TearDown();
    }
    nlohmann::ordered_json meta_{{"region", "EU_868"}, {"country", "DE"}};
};

TEST_F(ReporterTest, CycleReportsStoresForwardsAndConfirmsTheRoute) {
    const double now = vesk::clock::system_clock()->wall();
    ASSERT_TRUE(census_rumor::STORE.add(foreign_report("0xaaaa0001", now - 10)));
    ASSERT_TRUE(census_rumor::STORE.add(foreign_report("0xaaaa0002", now - 20)));
    ASSERT_TRUE(census_rumor::STORE.add(foreign_report("0xaaaa0003", now - 30)));
    // Nothing here is meant to time out: a busy machine must not turn an exchange into a failure.
    adjust_timing([](Timing& t) { t.control_timeout = 30.0; });
    ReporterRelay relay({"OK", "ERR bad-request", "OK"});
    std::atomic<int> alive{0}, meta_calls{0};
    RelayRegistration reg(
        "127.0.0.1", relay.relay.port(), TOKEN, NODE, 1,
        [] {
            return std::vector<std::string>{"0x2", "0x1", "0x2"};
        },
        [&] {
            ++meta_calls;
            return meta_;
        },
        [&] { ++alive; }, timing_);
    reg.start();
    ASSERT_TRUE(wait_until([&] { return alive.load() == 1; }, 60000ms));
    reg.stop();
    EXPECT_TRUE(reg.wait_finished(30.0));
    relay.relay.stop();
    EXPECT_EQ(relay.signed_lines, (std::vector<std::string>{"REPORT signed 0x2,0x1,0x2",
                                                            "META signed {\"region\":\"EU_868\",\"country\":\"DE\"}"}));
    ASSERT_EQ(relay.forwarded.size(), 3u);  // the refusal of the second stops nothing after a success
    EXPECT_EQ(relay.forwarded[0],
              std::string("REPORT_FORWARDED ") + TOKEN + " " + census_rumor::STORE.fresh(std::string(NODE))[0].dump());
    EXPECT_NE(relay.forwarded[0].find("0xaaaa0001"), std::string::npos);  // newest first
    EXPECT_NE(relay.forwarded[2].find("0xaaaa0003"), std::string::npos);
    EXPECT_EQ(meta_calls.load(), 2);  // the own report and META
    // The own report is in the store, signed, with the sorted distinct clients.
    const auto own = census_rumor::STORE.fresh();
    const auto it = std::find_if(own.begin(), own.end(), [](const auto& r) { return r["n"] == NODE; });
    ASSERT_NE(it, own.end());
    EXPECT_EQ((*it)["k"], nlohmann::ordered_json::array({"0x1", "0x2"}));
    EXPECT_EQ((*it)["pk"], key_hex_);
    EXPECT_TRUE(wait_until([] { return ring_has("log_census_rumor_forwarded"); }, 30000ms));
}

TEST_F(ReporterTest, FirstForwardRefusedEndsThePass) {
    const double now = vesk::clock::system_clock()->wall();
    census_rumor::STORE.add(foreign_report("0xbbbb0001", now - 1));
    census_rumor::STORE.add(foreign_report("0xbbbb0002", now - 2));
    ReporterRelay relay({"ERR bad-request"});
    std::atomic<int> alive{0};
    RelayRegistration reg(
        "127.0.0.1", relay.relay.port(), TOKEN, NODE, 1, [] { return std::vector<std::string>{}; }, {},
        [&] { ++alive; }, timing_);
    reg.start();
    ASSERT_TRUE(wait_until([&] { return alive.load() == 1; }));
    reg.stop();
    EXPECT_TRUE(reg.wait_finished(5.0));
    relay.relay.stop();
    EXPECT_EQ(relay.forwarded.size(), 1u);
    // Without a meta provider: no own report and no META; REPORT has the empty payload.
    EXPECT_EQ(relay.signed_lines, std::vector<std::string>{"REPORT signed "});
    EXPECT_EQ(census_rumor::STORE.size(), 2u);
}

TEST_F(ReporterTest, NothingAcceptedMeansNoForwardingAndNoRoute) {
    census_rumor::STORE.add(foreign_report("0xcccc0001", vesk::clock::system_clock()->wall()));
    ReporterRelay relay({}, "ERR no", "OK ");
    std::atomic<int> alive{0};
    RelayRegistration reg(
        "127.0.0.1", relay.relay.port(), TOKEN, NODE, 1, [] { return std::vector<std::string>{"0x1"}; },
        [&] { return meta_; }, [&] { ++alive; }, timing_);
    reg.start();
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(relay.m);
        return relay.signed_lines.size() == 2;
    }));
    reg.stop();
    EXPECT_TRUE(reg.wait_finished(5.0));
    relay.relay.stop();
    EXPECT_TRUE(relay.forwarded.empty());
    EXPECT_EQ(alive.load(), 0);
}

TEST_F(ReporterTest, FailingProvidersAreLoggedAndTheCycleGoesOn) {
    ReporterRelay relay({});
    std::atomic<int> alive{0};
    const int before = ring_count("log_relay_report_failed");
    RelayRegistration reg(
        "127.0.0.1", relay.relay.port(), TOKEN, NODE, 1,
        []() -> std::vector<std::string> { throw std::runtime_error("registry busy"); }, [&] { return meta_; },
        [&]() {
            ++alive;
            throw std::runtime_error("callback failed");
        },
        timing_);
    reg.start();
    ASSERT_TRUE(wait_until([&] { return alive.load() == 1; }));
    reg.stop();
    EXPECT_TRUE(reg.wait_finished(5.0));
    relay.relay.stop();
    // No REPORT (the provider failed), META still sent and accepted.
    EXPECT_EQ(relay.signed_lines, std::vector<std::string>{"META signed {\"region\":\"EU_868\",\"country\":\"DE\"}"});
    EXPECT_TRUE(wait_until([&] { return ring_count("log_relay_report_failed") >= before + 2; }));
}

}  // namespace
}  // namespace vesk::courier_line::testing
