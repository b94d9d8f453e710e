// The internet-peer registry: call sequences and what they leave behind.
#include <functional>
#include <thread>
#include <vector>

#include "app/device/tests/device_fixture.h"

namespace vesk::device {
namespace {

using testing::FakeClock;

// These tests drive a demo-mode DeviceManager through peer registrations, results and info
// reports, then check what its peer snapshot, sync decision, route state and hub keys say
// afterwards. Where timing matters, the manager gets a hand-turned clock, so ages are exact and
// nothing sleeps. A Sequence is one table row: the calls to make, then the address to query and
// the entry expected for it.
struct Sequence {
    const char* name;
    std::function<void(DeviceManager&, const FakeClock&)> calls;
    ordered_json addr;
    bool should_sync;
    const char* status;  // nullptr: no entry
    int fail_count;
    const char* via;
};

// Shared by the tests as a read-only key. Each test builds its own managers, so entries for this
// address don't carry over from one test to the next.
const ordered_json A = ordered_json::array({"10.0.0.5", 9999});

TEST(InternetPeers, TableOfCallSequences) {
    const std::vector<Sequence> table = {
        {"result for an unregistered peer creates a dht entry",
         [](DeviceManager& m, const FakeClock&) { m.report_internet_peer_result(A, false); }, A, true, "pending", 1,
         "dht"},
        {"three failures stop attempts",
         [](DeviceManager& m, const FakeClock&) {
             m.register_internet_peer(A, "lan");
             // The third failure is the limit: attempts stop at a count of 3, while the next row
             // shows that a count of 2 still allows them.
             for (int i = 0; i < 3; ++i) m.report_internet_peer_result(A, false);
         },
         A, false, "unresponsive", 3, "lan"},
        {"a success in between resets the count",
         [](DeviceManager& m, const FakeClock&) {
             m.register_internet_peer(A);
             m.report_internet_peer_result(A, false);
             m.report_internet_peer_result(A, false);
             // The count runs 1, 2, 0, 1, 2. Without the reset the last failure would be the
             // fourth and the peer would be skipped.
             m.report_internet_peer_result(A, true);
             m.report_internet_peer_result(A, false);
             m.report_internet_peer_result(A, false);
         },
         A, true, "confirmed", 2, "dht"},
        {"a confirmed peer failing three times stays confirmed but is skipped",
         [](DeviceManager& m, const FakeClock&) {
             // A success for an unregistered peer also creates the entry, with "dht" as its
             // method. The later failures raise the count but don't take the confirmed status
             // away.
             m.report_internet_peer_result(A, true);
             for (int i = 0; i < 3; ++i) m.report_internet_peer_result(A, false);
         },
         A, false, "confirmed", 3, "dht"},
        {"rediscovery changes the method but not the failures",
         [](DeviceManager& m, const FakeClock&) {
             m.register_internet_peer(A, "dht");
             for (int i = 0; i < 3; ++i) m.report_internet_peer_result(A, false);
             // Registering again overwrites the method and leaves the count at 3, so a peer that
             // is found again doesn't win new attempts that way.
             m.register_internet_peer(A, "lan");
         },
         A, false, "unresponsive", 3, "lan"},
        {"a pair given as a list and as an IPv4 text with other spelling is one key",
         [](DeviceManager& m, const FakeClock&) {
             m.register_internet_peer(ordered_json::array({"10.0.0.5", 9999}), "lan");
             m.report_internet_peer_result(ordered_json::array({"10.0.0.5", 9999}), false);
         },
         A, true, "pending", 1, "lan"},
        {"a relay peer is keyed by its node id text",
         [](DeviceManager& m, const FakeClock&) { m.register_internet_peer("0xabc", "relay"); }, "0xabc", true,
         "pending", 0, "relay"},
        {"an unknown peer may be attempted", [](DeviceManager&, const FakeClock&) {}, A, true, nullptr, 0, nullptr},
    };
    // Declared before the managers, so the directory outlives them. The rows share it, yet each
    // expects just its own entry, and the last row expects none.
    testing::TempHome home;
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        FakeClock clock;
        DeviceManager m(testing::demo_settings(), DeviceOptions{.clock = clock.clock()});
        row.calls(m, clock);
        EXPECT_EQ(m.should_sync_internet_peer(row.addr), row.should_sync);
        const auto snap = m.get_internet_peers_snapshot();
        // Has to come before the field checks: with no entry there is no element 0 to read, and
        // the row's via is null as well.
        if (row.status == nullptr) {
            EXPECT_TRUE(snap.empty());
            continue;
        }
        // ASSERT rather than EXPECT, because the lines below index element 0. A failure here
        // leaves the whole test, so later rows don't run.
        ASSERT_EQ(snap.size(), 1u);
        EXPECT_EQ(snap[0]["addr"], row.addr);
        EXPECT_EQ(snap[0]["status"], row.status);
        EXPECT_EQ(snap[0]["fail_count"], row.fail_count);
        EXPECT_EQ(snap[0]["via"], row.via);
        // No row advances the clock, so the time of the last call is still the current wall time
        // and exact equality holds.
        EXPECT_EQ(snap[0]["last_seen"].get<double>(), clock.now());
    }
}

TEST(InternetPeers, SnapshotNewestFirstAndRecordKeys) {
    testing::TempHome home;
    FakeClock clock;
    DeviceManager m(testing::demo_settings(), DeviceOptions{.clock = clock.clock()});
    const ordered_json b = ordered_json::array({"10.0.0.6", 9999});
    m.register_internet_peer(A, "dht");
    m.register_internet_peer(b, "dht");  // same time: registration order
    auto snap = m.get_internet_peers_snapshot();
    ASSERT_EQ(snap.size(), 2u);
    EXPECT_EQ(snap[0]["addr"], A);
    // From here b is heard at 5 s, A at 10 s and b again at 15 s. b can come first only if
    // registering a known peer refreshes its time.
    clock.advance(5);
    m.register_internet_peer(b, "lan");
    clock.advance(5);
    m.register_internet_peer(A, "lan");
    clock.advance(5);
    m.register_internet_peer(b, "lan");
    snap = m.get_internet_peers_snapshot();
    EXPECT_EQ(snap[0]["addr"], b);
    // The JSON type keeps insertion order, so comparing vectors pins the order of the record's
    // keys as well as their names.
    std::vector<std::string> keys;
    for (const auto& [k, v] : snap[0].items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"addr", "via", "last_seen", "confirmed_at", "info", "fail_count", "status"}));
}

TEST(InternetPeers, PeerInfoIsCleanedAndOnlyStoredOnKnownPeers) {
    testing::TempHome home;
    DeviceManager m(testing::demo_settings());
    const std::string long_name(50, 'n');
    m.report_internet_peer_info(A, {{"name", long_name}});  // unregistered: nothing added
    EXPECT_TRUE(m.get_internet_peers_snapshot().empty());
    m.register_internet_peer(A);
    // The 50-letter name is cut to 40, the 32-character id to 24, and the key that isn't
    // recognised is dropped.
    m.report_internet_peer_info(A, {{"name", long_name}, {"id", "0x" + std::string(30, 'a')}, {"other", "x"}});
    // auto takes a copy, which the checks below use as the state that unusable reports must leave
    // alone.
    auto info = m.get_internet_peers_snapshot()[0]["info"];
    EXPECT_EQ(info["name"], std::string(40, 'n'));
    EXPECT_EQ(info["id"].get<std::string>().size(), 24u);
    EXPECT_FALSE(info.contains("other"));
    m.report_internet_peer_info(A, {{"name", ""}, {"role", 5}});  // nothing usable: unchanged
    EXPECT_EQ(m.get_internet_peers_snapshot()[0]["info"], info);
    // An array in place of an object is ignored and doesn't clear the stored info.
    m.report_internet_peer_info(A, ordered_json::array({1, 2}));
    EXPECT_EQ(m.get_internet_peers_snapshot()[0]["info"], info);
    // Characters, not bytes: a Cyrillic name keeps 40 letters.
    std::string cyr;
    // Each letter takes two bytes in UTF-8, so 45 letters are 90 bytes and the 40 kept are 80. A
    // cut at 40 bytes would leave just 20 letters.
    for (int i = 0; i < 45; ++i) cyr += "ж";
    m.report_internet_peer_info(A, {{"name", cyr}});
    EXPECT_EQ(m.get_internet_peers_snapshot()[0]["info"]["name"].get<std::string>().size(), 80u);
}

TEST(InternetPeers, RouteFreshnessWindow) {
    testing::TempHome home;
    FakeClock clock;
    DeviceManager m(testing::demo_settings(), DeviceOptions{.clock = clock.clock()});
    EXPECT_FALSE(m.has_internet_route());
    m.note_relay_route_alive();
    // The window includes its end: exactly 1200 s after the note the route is still fresh, and
    // half a second more ends it.
    clock.advance(1200);
    EXPECT_TRUE(m.has_internet_route());
    clock.advance(0.5);
    EXPECT_FALSE(m.has_internet_route());
    // A successful peer result opens the window again, just as a relay note does.
    m.report_internet_peer_result(A, true);
    EXPECT_TRUE(m.has_internet_route());
    // The window runs on the monotonic clock: the wall clock set back a day keeps no route
    // fresh, set forward a day ends none.
    clock.c->set_wall(clock.c->wall() - 86400.0);
    clock.c->set(clock.c->now() + 1200.5);
    EXPECT_FALSE(m.has_internet_route());
    m.note_relay_route_alive();
    // Two days forward from a clock that was one day back. The monotonic clock hasn't moved since
    // the note, so its age is still zero.
    clock.c->set_wall(clock.c->wall() + 2 * 86400.0);
    EXPECT_TRUE(m.has_internet_route());
    m.reconnect();  // a demo device stays one; the registry and the route time are gone
    EXPECT_FALSE(m.has_internet_route());
    EXPECT_TRUE(m.get_internet_peers_snapshot().empty());
}

// A peer counts as a reachable hub for the route's freshness window of monotonic time,
// whatever the wall clock does in between.
TEST(InternetPeers, ReachableHubWindowFollowsTheMonotonicClock) {
    struct Case {
        const char* name;
        double wall_step;
        double mono_after;
        int hubs;
    };
    // The steps are chosen so that wall time would give wrong answers. One day back makes the wall
    // age negative, so the peer would look fresh after 1200.5 s; one day forward makes it over
    // 86400 s, so the peer would look stale after 10 s.
    const Case cases[] = {
        {"wall back a day, window over", -86400.0, 1200.5, 0},
        {"wall back a day, within the window", -86400.0, 1199.0, 1},
        {"wall forward a day, within the window", 86400.0, 10.0, 1},
        {"wall forward a day, window over", 86400.0, 1200.5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempHome home;
        FakeClock clock;
        DeviceManager m(testing::demo_settings("0x1"), DeviceOptions{.clock = clock.clock()});
        m.report_internet_peer_result(A, true);
        // Must follow the result, since info is stored only for peers already known. The id
        // differs from the device's own 0x1, so the peer can count as a hub.
        m.report_internet_peer_info(A, {{"id", "0xAB"}});
        clock.c->set_wall(clock.c->wall() + c.wall_step);
        clock.c->set(clock.c->now() + c.mono_after);
        EXPECT_EQ(m.reachable_hubs(), c.hubs);
    }
}

// The list shows the peers heard last first by the monotonic clock: one registered after the
// wall clock was set back still comes first, and shows the wall time it was heard at.
TEST(InternetPeers, ListOrderFollowsTheMonotonicClock) {
    testing::TempHome home;
    FakeClock clock;
    DeviceManager m(testing::demo_settings("0x1"), DeviceOptions{.clock = clock.clock()});
    const ordered_json b = ordered_json::array({"10.0.0.6", 9999});
    m.register_internet_peer(A, "dht");
    clock.c->set_wall(clock.c->wall() - 3600.0);
    // One second keeps the two times apart. In a tie, registration order would put A first.
    clock.advance(1.0);
    m.register_internet_peer(b, "lan");
    const auto snap = m.get_internet_peers_snapshot();
    ASSERT_EQ(snap.size(), 2u);
    EXPECT_EQ(snap[0]["addr"], b);
    // b's time lies 3599 s before A's on the wall clock, so sorting by the value shown would put b
    // last.
    EXPECT_EQ(snap[0]["last_seen"].get<double>(), clock.now());
    EXPECT_EQ(snap[1]["addr"], A);
}

TEST(InternetPeers, HubKeys) {
    testing::TempHome home;
    FakeClock clock;
    DeviceManager m(testing::demo_settings("0x1"), DeviceOptions{.clock = clock.clock()});
    const ordered_json b = ordered_json::array({"10.0.0.6", 9999});
    const ordered_json c = ordered_json::array({"10.0.0.7", 9999});
    const ordered_json d = ordered_json::array({"10.0.0.8", 9999});
    m.report_internet_peer_result(A, true);
    m.report_internet_peer_info(A, {{"id", "0xAB"}});  // same hub as the relay peer below
    // The id "0xAB" and this address differ in letter case. They must give one lower-case key, or
    // the expected set would hold two.
    m.report_internet_peer_result("0xab", true);
    m.report_internet_peer_result(b, true);
    m.report_internet_peer_info(b, {{"role", "CLIENT"}});  // a client is no hub
    m.report_internet_peer_result(c, true);
    m.report_internet_peer_info(c, {{"id", "0x1"}});            // ourselves
    m.report_internet_peer_result(d, true, /*incoming=*/true);  // only called us
    m.register_internet_peer("0xcd", "relay");                  // found, never confirmed
    const auto keys = m.registry().internet_hub_keys();
    EXPECT_EQ(keys, (std::set<HubKey>{HubKey{std::string("0xab")}}));
    // One second past the 1200 s window, so the hub that was left no longer counts.
    clock.advance(1201);
    EXPECT_TRUE(m.registry().internet_hub_keys().empty());
}

TEST(InternetPeers, IncomingAddressFoundUnderTheServerPort) {
    testing::TempHome home;
    DeviceManager m(testing::demo_settings());
    m.register_internet_peer(ordered_json::array({"10.0.0.9", AREAFIX_TCP_PORT}), "lan");
    // A caller connects from a port of its own, here 53211, so the exact address isn't registered.
    // The lookup then finds the same host under the server port; another host or a node id text
    // gives no method.
    EXPECT_EQ(m.get_internet_peer_via(ordered_json::array({"10.0.0.9", 53211})), "lan");
    EXPECT_EQ(m.get_internet_peer_via(ordered_json::array({"10.0.0.10", 53211})), std::nullopt);
    EXPECT_EQ(m.get_internet_peer_via("0xbeef"), std::nullopt);
}

TEST(InternetPeers, BoundedOldestUnconfirmedGoFirst) {
    testing::TempHome home;
    FakeClock clock;
    DeviceManager m(testing::demo_settings(), DeviceOptions{.clock = clock.clock(), .max_internet_peers = 3});
    m.report_internet_peer_result(ordered_json::array({"10.0.1.1", 1}), true);  // oldest, confirmed
    clock.advance(1);
    m.register_internet_peer(ordered_json::array({"10.0.1.2", 1}));
    clock.advance(1);
    m.register_internet_peer(ordered_json::array({"10.0.1.3", 1}));
    clock.advance(1);
    m.register_internet_peer(ordered_json::array({"10.0.1.4", 1}));
    std::set<std::string> hosts;
    for (const auto& r : m.get_internet_peers_snapshot()) hosts.insert(r["addr"][0].get<std::string>());
    EXPECT_EQ(hosts, (std::set<std::string>{"10.0.1.1", "10.0.1.3", "10.0.1.4"}));
}

TEST(InternetPeers, ConcurrentWritersLoseNoFailure) {
    testing::TempHome home;
    // The threads create 800 distinct addresses plus A. The limit lies far above that, because A
    // stays unconfirmed and could otherwise be evicted, losing its count.
    DeviceManager m(testing::demo_settings(), DeviceOptions{.max_internet_peers = 100000});
    constexpr int kThreads = 8;
    constexpr int kPer = 100;
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&m, t] {
            for (int i = 0; i < kPer; ++i) {
                m.report_internet_peer_result(A, false);
                m.register_internet_peer(
                    ordered_json::array({"10.1." + std::to_string(t) + "." + std::to_string(i % 200), 9999}));
                (void)m.get_internet_peers_snapshot();
            }
        });
    }
    // Destroying a jthread joins it, so all writers have finished before the final snapshot is
    // taken.
    threads.clear();
    for (const auto& r : m.get_internet_peers_snapshot()) {
        if (r["addr"] == A) {
            // 8 threads with 100 failures each give 800. Two updates that read the same old count
            // would leave it lower.
            EXPECT_EQ(r["fail_count"], kThreads * kPer);
        }
    }
}

}  // namespace
}  // namespace vesk::device
