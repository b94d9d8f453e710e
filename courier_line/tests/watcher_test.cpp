// The relay watcher against a scripted relay: the signed WATCH, pushed
// notices handed to on_notify, the lines it ignores, the ends of a watch and
// the delays before the next one, and stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "courier_line/relay_watcher.h"
#include "courier_line/tests/relay_fixture.h"

namespace vesk::courier_line::testing {
namespace {

using Areas = std::vector<std::string>;

class WatcherTest : public RelayTest {
protected:
    // The callback runs while the test body polls `calls()`, hence the mutex. It captures the
    // fixture by pointer, so a test stops its watcher and waits for it to finish before the
    // fixture goes.
    RelayWatcher::NotifyCallback recorder() {
        return [this](const Areas& a) {
            std::lock_guard lock(m_);
            calls_.push_back(a);
        };
    }
    // Hands out a copy taken under the lock, so the caller compares and prints it without holding
    // up the callback.
    std::vector<Areas> calls() {
        std::lock_guard lock(m_);
        return calls_;
    }
    std::mutex m_;
    std::vector<Areas> calls_;
};

// Plays the relay up to the point where the watch stands. The empty string passed as payload makes
// `challenge` check the signature over no payload, whatever the line carried, and the comparison
// of the raw line then demands that nothing follows the key. OK goes out through the comma
// operator only when all of that holds; otherwise the watcher gets no reply and the result is
// false.
bool accept_watch(RelayConn& c, const std::string& key_hex) {
    auto ex = challenge(c, "watch nonce", std::string());
    return ex && ex->signature_ok && ex->raw == std::string("WATCH_SIGNED ") + TOKEN + " " + NODE + " " + key_hex &&
           (c.send_line("OK"), true);
}

TEST(NotifyLine, NamesAreCutAtCommasAndKeptUntrimmed) {
    struct Case {
        std::string line;
        std::optional<Areas> expected;
    };
    // One blank ends the id and all after it is names, so a second blank belongs to the first
    // name: two blanks before A give " A". Empty names are dropped, and a line left with no name
    // at all gives nullopt, not an empty list.
    const std::vector<Case> cases = {
        {"NOTIFY 0xs A,B", Areas{"A", "B"}},
        {"NOTIFY 0xs ,A,,B", Areas{"A", "B"}},
        {"NOTIFY 0xs A B", Areas{"A B"}},
        {"NOTIFY 0xs  A", Areas{" A"}},
        {"NOTIFY 0xs", std::nullopt},
        {"NOTIFY 0xs ", std::nullopt},
        {"NOTIFY 0xs ,,", std::nullopt},
        {"notify 0xs A", std::nullopt},
        {"NOTIFY", std::nullopt},
        {"PING", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_notify_line(c.line), c.expected) << c.line;
}

TEST_F(WatcherTest, PushedNoticesReachTheCallbackAndOtherLinesAreIgnored) {
    std::atomic<bool> ok{false};
    ScriptedRelay relay([&](RelayConn& c) {
        // A later connection gets no script, so a repeated watch could not add notices; it would
        // show in the connection count at the end.
        if (c.index() > 0) return c.sees_end(30.0), void();
        ok = accept_watch(c, key_hex_);
        // The first valid notice is the one the handler throws on, so A and B are never recorded.
        // The two recorded later prove that the watch outlives a failing handler.
        c.send_line("NOTIFY 0xother A,B");
        c.send_line("KEEPALIVE");
        c.send_line("notify 0xother X");
        c.send_line("NOTIFY 0xother ,,");
        c.send_line("NOTIFY 0xother ,C,,D");
        c.send_line(std::string("NOTIFY ") + NODE + " E F");  // its own notice still counts
        // Returning from the script closes the connection and would end the watch, so it stays
        // here until the watcher hangs up.
        c.sees_end(30.0);
    });
    bool thrown = false;
    RelayWatcher w(
        "127.0.0.1", relay.port(), TOKEN, NODE,
        [&](const Areas& a) {
            if (!thrown) {
                thrown = true;
                throw std::runtime_error("handler failed");
            }
            std::lock_guard lock(m_);
            calls_.push_back(a);
        },
        timing_);
    w.start();
    ASSERT_TRUE(wait_until([&] { return calls().size() == 2; }));
    EXPECT_TRUE(ok);
    EXPECT_EQ(calls(), (std::vector<Areas>{{"C", "D"}, {"E F"}}));
    EXPECT_TRUE(wait_until([] { return ring_has("log_watch_cb_failed"); }));
    EXPECT_TRUE(wait_until([] { return ring_has("log_watch_active"); }));
    w.stop();  // ends the blocked read
    EXPECT_TRUE(w.wait_finished(5.0));
    // Joins the acceptor and the script threads, so the count read next is final.
    relay.stop();
    EXPECT_EQ(relay.connections(), 1);
}

TEST_F(WatcherTest, EmptyLineOrSilenceEndsTheWatchAndANewOneFollows) {
    // Must come before the watcher is built, which is given `timing_` in its constructor. At 0.2 s
    // the watcher gives up long before the script's 5 s wait for the end.
    adjust_timing([](Timing& t) { t.watch_read_timeout = 0.2; });
    std::atomic<int> ended_by_watcher{0};
    ScriptedRelay relay([&](RelayConn& c) {
        accept_watch(c, key_hex_);
        if (c.index() == 0) {
            c.send_line("");  // an empty line ends the watch
        }
        // index 1 stays silent beyond the read time-out
        if (c.sees_end(5.0)) ++ended_by_watcher;
    });
    RelayWatcher w("127.0.0.1", relay.port(), TOKEN, NODE, recorder(), timing_);
    w.start();
    // Connection 0 ends by the empty line and connection 1 by silence, so a third one shows that a
    // new watch follows either end.
    EXPECT_TRUE(wait_until([&] { return relay.connections() >= 3; }));
    EXPECT_TRUE(wait_until([&] { return ended_by_watcher.load() >= 2; }));
    w.stop();
    EXPECT_TRUE(w.wait_finished(5.0));
    relay.stop();
    // No notice was sent, so the empty line must not have reached the callback as an empty list.
    EXPECT_TRUE(calls().empty());
}

// The replies that mean "not supported" (and a key mismatch) wait the long
// retry; every other refusal the short reconnect delay.
TEST_F(WatcherTest, RefusalsChooseTheirDelay) {
    struct Case {
        std::string reply;
        bool long_wait;
        std::string log_key;
    };
    // "OK 2" counts as a refusal: only the bare OK accepts a watch. The empty reply stands for a
    // relay that hangs up after AUTH without answering.
    const std::vector<Case> cases = {
        {"ERR bad-request", true, "log_watch_unsupported"},  {"ERR sig-unsupported", true, "log_watch_unsupported"},
        {"ERR key-mismatch", true, "log_watch_keymismatch"}, {"OK 2", false, "log_watch_rejected"},
        {"ERR busy", false, "log_watch_rejected"},           {"", false, "log_watch_rejected"},
    };
    for (const auto& c : cases) {
        // Three cases share `log_watch_rejected` and the ring keeps earlier lines, so only a rise
        // in the count proves that this case logged it. The ring holds bare keys here because no
        // language is loaded.
        const int before = ring_count(c.log_key);
        ScriptedRelay relay([&](RelayConn& conn) {
            conn.read_line();
            conn.send_line("CHALLENGE n");
            conn.read_line();
            if (!c.reply.empty()) conn.send_line(c.reply);
        });
        RelayWatcher w("127.0.0.1", relay.port(), TOKEN, NODE, recorder(), timing_);
        w.start();
        EXPECT_TRUE(wait_until([&] { return ring_count(c.log_key) > before; })) << c.reply;
        if (c.long_wait) {
            // The retry is 60 s away; a stop ends the wait at once.
            std::this_thread::sleep_for(200ms);
            // 200 ms is four times the 0.05 s reconnect delay, so a watcher that chose the short
            // wait would have connected again by now.
            EXPECT_EQ(relay.connections(), 1) << c.reply;
        } else {
            EXPECT_TRUE(wait_until([&] { return relay.connections() >= 2; })) << c.reply;
        }
        w.stop();
        EXPECT_TRUE(w.wait_finished(5.0)) << c.reply;
        relay.stop();
        // A refused WATCH, even one answered as unsupported, must not enter this server among the
        // legacy-only ones.
        EXPECT_EQ(legacy_only_servers().count({"127.0.0.1", relay.port()}), 0u);
    }
}

TEST_F(WatcherTest, WithoutAKeyNoConnectionIsMadeAndStopEndsTheLongWait) {
    // The provider now yields a null identity; it is replaced before the watcher starts, so no
    // attempt can find the fixture's key.
    without_key();
    ScriptedRelay relay([](RelayConn& c) { c.send_line("OK"); });
    RelayWatcher w("127.0.0.1", relay.port(), TOKEN, NODE, recorder(), timing_);
    w.start();
    std::this_thread::sleep_for(100ms);
    w.stop();
    EXPECT_TRUE(w.wait_finished(5.0));
    relay.stop();
    EXPECT_EQ(relay.connections(), 0);
}

TEST_F(WatcherTest, UnreachableRelayIsRetriedAfterTheReconnectDelay) {
    int port;
    {
        // Port 0 lets the system pick a free port; leaving the scope closes the listener, so
        // connecting to that port is refused.
        ScriptedRelay r([](RelayConn&) {});
        port = r.port();
    }
    const int before = ring_count("log_watch_unreachable");
    RelayWatcher w("127.0.0.1", port, TOKEN, NODE, recorder(), timing_);
    w.start();
    // One new line would show only the first failure; the second proves a retry.
    EXPECT_TRUE(wait_until([&] { return ring_count("log_watch_unreachable") >= before + 2; }));
    w.stop();
    EXPECT_TRUE(w.wait_finished(5.0));
}

TEST_F(WatcherTest, StartsOnceAndNotAfterStop) {
    ScriptedRelay relay([&](RelayConn& c) {
        accept_watch(c, key_hex_);
        c.sees_end(30.0);
    });
    RelayWatcher w("127.0.0.1", relay.port(), TOKEN, NODE, recorder(), timing_);
    w.start();
    w.start();
    ASSERT_TRUE(wait_until([&] { return relay.connections() == 1; }));
    std::this_thread::sleep_for(100ms);
    // 100 ms is twice the reconnect delay, time enough for a second watch begun by the repeated
    // `start` to show.
    EXPECT_EQ(relay.connections(), 1);
    w.stop();
    EXPECT_TRUE(w.wait_finished(5.0));
    // A stopped watcher stays stopped: the count must still be 1 after this call.
    w.start();
    std::this_thread::sleep_for(100ms);
    relay.stop();
    EXPECT_EQ(relay.connections(), 1);
}

}  // namespace
}  // namespace vesk::courier_line::testing
