// The protocol-frame listener, the neighbour registry, and what beacons teach: versions,
// compatibility, presence signatures, census.
#include <array>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "core/config.h"
#include "store/crypto_utils.h"
#include "core/locale_manager.h"
#include "app/device/tests/device_fixture.h"

namespace vesk::device {
namespace {

using frame_forge::PacketType;
using testing::FakeClock;
using testing::frame;

// The seed is one byte repeated 32 times, so equal arguments give the same key: key_from(3) called
// in two places signs as one identity, while 7 and 8 stand for two different signers.
std::unique_ptr<crypto::SigningKey> key_from(std::uint8_t b) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(b);
    return std::make_unique<crypto::SigningKey>(std::span<const std::uint8_t, 32>(seed));
}

// Each test gets its own manager with 0x1 as its own node number and a fake clock that moves only
// when the test moves it. The manager is declared last so that it is destroyed first, while the
// mutex, the vectors and the clock its callbacks use still exist.
struct Listener : ::testing::Test {
    testing::TempHome home;
    FakeClock clock;
    std::mutex mu;
    std::vector<std::string> new_peers;
    std::vector<std::vector<std::string>> mail;
    std::unique_ptr<DeviceManager> m;

    void SetUp() override {
        m = std::make_unique<DeviceManager>(
            testing::demo_settings("0x1"),
            DeviceOptions{.on_new_protocol_peer =
                              [this](const std::string& id) {
                                  // In the threaded test two writers raise this callback at once,
                                  // so the push needs the mutex. The mail vector goes without one
                                  // because only a single-threaded test announces mail.
                                  std::lock_guard lock(mu);
                                  new_peers.push_back(id);
                              },
                          .on_new_mail_announced = [this](const std::vector<std::string>& a) { mail.push_back(a); },
                          .clock = clock.clock()});
    }
    // Hands an encoded frame straight to the registry in the calling thread, so its effects can be
    // checked on the next line. The last argument names the road it came by: a broker when true,
    // the air by default.
    void hear(PacketType t, std::uint32_t from, const ordered_json& payload, bool mqtt = false) {
        m->registry().on_protocol_frame(from, frame(t, from, payload), mqtt);
    }
    // The payload is taken by value, so the caller's object stays unsigned. The signing time is
    // the caller's choice, cut to whole seconds: passing now - 500 makes a correctly signed but
    // stale beacon.
    ordered_json signed_hello(const crypto::SigningKey& key, ordered_json payload, double at) {
        crypto::sign_presence_blob(payload, key, static_cast<std::int64_t>(at));
        return payload;
    }
};

TEST_F(Listener, FirstFrameRegistersOnceAndRaisesNewPeer) {
    hear(PacketType::CLIENT_HELLO, 0x2a, {{"x", 1}});
    hear(PacketType::CLIENT_HELLO, 0x2a, {{"x", 1}});
    EXPECT_EQ(new_peers, std::vector<std::string>{"0x2a"});
    const auto snap = m->get_active_nodes_snapshot();
    ASSERT_EQ(snap.size(), 1u);
    // No NodeInfo has named this node, so the role is the default and the hop count is null rather
    // than zero, which would mean a direct neighbour.
    EXPECT_EQ(snap[0]["role"], "CLIENT");
    EXPECT_TRUE(snap[0]["hops_away"].is_null());
    EXPECT_EQ(snap[0]["is_vesk"], true);
    EXPECT_EQ(snap[0]["proto_via_mqtt"], false);
    // The own number is part of the known ids although it is never a row of the snapshot, so this
    // list holds at least one entry even with no neighbour.
    EXPECT_EQ(m->get_known_vesk_node_ids(), (std::vector<std::string>{"0x2a", "0x1"}));
}

TEST_F(Listener, SelfEchoAndUndecodableFrames) {
    // A frame bearing our own number is our beacon coming back. It must create no neighbour and,
    // though it is a HUB_STATUS, must not count as a hub being near.
    hear(PacketType::HUB_STATUS, 0x1, {{"x", 1}});
    EXPECT_TRUE(m->get_active_nodes_snapshot().empty());
    EXPECT_FALSE(m->has_fresh_hub_beacon());
    m->registry().on_protocol_frame(0x33, air_carrier::Bytes{1, 2, 3}, true);  // not a frame: contact only
    EXPECT_EQ(m->proto_via_mqtt("0x33"), true);
    // Bytes that do not decode prove that something was sent from 0x33 and by which road, but not
    // that it speaks the protocol, so 0x33 is missing here while the new-peer callback below did
    // fire for it.
    EXPECT_EQ(m->get_known_vesk_node_ids(), std::vector<std::string>{"0x1"});
    EXPECT_EQ(new_peers, std::vector<std::string>{"0x33"});
}

TEST_F(Listener, NodeInfoAndProtocolFramesMeet) {
    m->registry().on_node_info({{"num", 0x50},
                                {"user", {{"role", "router"}, {"shortName", "R1"}}},
                                {"hopsAway", 1},
                                {"lastHeard", clock.now() - 10},
                                {"deviceMetrics", {{"batteryLevel", 101}}}});
    // This number and the next share a hop count and are chosen for the tie: as text "0x1f" comes
    // before "0x2", though 31 is greater than 2.
    m->registry().on_node_info({{"num", 0x1f}, {"hopsAway", 1}});
    m->registry().on_node_info({{"num", 0x2}, {"hopsAway", 1}});
    m->registry().on_node_info({{"num", 0x60}, {"hopsAway", 0}});
    m->registry().on_node_info({{"num", 0x70}});
    m->registry().on_node_info({{"user", {{"role", "ROUTER"}}}});  // no num: ignored
    // An older lastHeard never moves the time back.
    m->registry().on_node_info({{"num", 0x50},
                                {"user", {{"role", "ROUTER"}, {"shortName", "R1"}}},
                                {"hopsAway", 1},
                                {"lastHeard", clock.now() - 200}});
    auto snap = m->get_active_nodes_snapshot();
    std::vector<std::string> order;
    for (const auto& r : snap) order.push_back(r["node_id"]);
    // Fewest hops come first: 0x60 with zero, then the three at one hop in the order of their id
    // texts, then 0x70, whose hop count is unknown and so sorts behind every known one.
    EXPECT_EQ(order, (std::vector<std::string>{"0x60", "0x1f", "0x2", "0x50", "0x70"}));
    // The second report for 0x50 said now - 200 and the first now - 10; the later sighting is kept
    // even though the older one arrived last.
    EXPECT_EQ(snap[3]["last_seen"].get<double>(), clock.now() - 10);
    EXPECT_EQ(snap[3]["role"], "ROUTER");
    EXPECT_EQ(snap[3]["is_vesk"], false);
    // The ROUTER role alone makes no vesk hub. Only after the HUB_STATUS below does 0x50 count as
    // one.
    EXPECT_EQ(m->registry().visible_vesk_hub_peer(), std::nullopt);
    hear(PacketType::HUB_STATUS, 0x50, {{"x", 1}});
    EXPECT_TRUE(new_peers.empty());  // the node was known from its NodeInfo
    EXPECT_EQ(m->registry().visible_vesk_hub_peer(), "0x50");
    EXPECT_EQ(m->nearby_hubs(), 1);
    // Five nodes are known and one of them is a hub, so four are left as clients, although none of
    // those four has sent a protocol frame. Our own 0x1 is in neither count.
    EXPECT_EQ(m->nearby_clients(), 4);
    EXPECT_EQ(m->reachable_hubs(), 1);
    EXPECT_EQ(m->known_nodes_total(), 5);
    EXPECT_EQ(m->get_node_role("0x50"), "ROUTER");
    // A node never heard of gets the default role instead of an error or an empty text.
    EXPECT_EQ(m->get_node_role("0x99"), "CLIENT");
}

// One clock is walked through three windows that start together. Pulling still holds at exactly
// 120 s and presence at exactly 300 s, while a hub beacon is already stale at exactly 150 s, so
// the steps test the boundaries themselves.
TEST_F(Listener, FreshnessEdges) {
    hear(PacketType::HUB_STATUS, 0x2a, {{"x", 1}});
    m->note_peer_pulling("0x2a");
    clock.advance(120);
    EXPECT_TRUE(m->is_peer_pulling("0x2a"));
    clock.advance(30);  // 150 s after the hub beacon
    EXPECT_FALSE(m->has_fresh_hub_beacon());
    EXPECT_FALSE(m->is_peer_pulling("0x2a"));
    clock.advance(150);  // 300 s
    EXPECT_TRUE(m->is_node_present("0x2a"));
    EXPECT_TRUE(m->registry().in_protocol_contact_via_layer1("0x2a"));
    clock.advance(1);
    EXPECT_FALSE(m->is_node_present("0x2a"));
    // The road a node was heard by expires with its presence: the answer turns into "unknown", not
    // into false, which would claim that it was heard by air.
    EXPECT_EQ(m->proto_via_mqtt("0x2a"), std::nullopt);
    EXPECT_TRUE(m->get_active_nodes_snapshot().empty());
    hear(PacketType::CLIENT_HELLO, 0x2a, {{"x", 1}});  // dropped and heard again: new
    EXPECT_EQ(new_peers.size(), 2u);
}

TEST_F(Listener, FarewellForgetsAndBlocksNodeInfoForAWhile) {
    // The farewell has to clean up more than the neighbour table, so the same id is also made an
    // internet peer here and the last radio sync peer below.
    m->register_internet_peer("0x2a", "relay");
    hear(PacketType::CLIENT_HELLO, 0x2a, {{"x", 1}});
    m->remember_radio_sync_peer(std::string("0x2a"));
    // The first hello was unsigned, so no key is pinned for 0x2a yet and the first valid signature
    // is accepted, whichever key made it.
    hear(PacketType::CLIENT_HELLO, 0x2a, signed_hello(*key_from(3), {{"bye", true}}, clock.now()));
    EXPECT_TRUE(m->get_active_nodes_snapshot().empty());
    EXPECT_TRUE(m->get_internet_peers_snapshot().empty());
    EXPECT_EQ(m->last_radio_sync_peer(), std::nullopt);
    // A board's node table can go on listing a node that has left. Without the hold after a
    // farewell this report would bring it straight back.
    m->registry().on_node_info({{"num", 0x2a}});
    EXPECT_TRUE(m->get_active_nodes_snapshot().empty());
    // One second past the 300 s hold the same report counts again. The total stays at one because
    // it is the same node, not a second one.
    clock.advance(301);
    m->registry().on_node_info({{"num", 0x2a}});
    EXPECT_EQ(m->get_active_nodes_snapshot().size(), 1u);
    EXPECT_EQ(m->known_nodes_total(), 1);
}

// The hold after a farewell applies to NodeInfo only. A protocol frame comes from the node itself,
// so it registers at once and also lifts the hold, which is why the NodeInfo that follows may set
// the hop count.
TEST_F(Listener, ProtocolFrameRightAfterFarewellRegistersAtOnce) {
    hear(PacketType::CLIENT_HELLO, 0x2a, {{"x", 1}});
    hear(PacketType::CLIENT_HELLO, 0x2a, signed_hello(*key_from(3), {{"bye", true}}, clock.now()));
    hear(PacketType::CLIENT_HELLO, 0x2a, {{"x", 1}});
    EXPECT_EQ(new_peers.size(), 2u);
    m->registry().on_node_info({{"num", 0x2a}, {"hopsAway", 2}});
    EXPECT_EQ(m->get_active_nodes_snapshot()[0]["hops_away"], 2);
}

// One node's verified mark is followed through each signature outcome. The order matters: the
// first valid signature pins k1 for 0x2a, and the later steps are judged against that pin.
TEST_F(Listener, PresenceSignatures) {
    const auto k1 = key_from(7);
    const auto k2 = key_from(8);
    const double now = clock.now();
    hear(PacketType::CLIENT_HELLO, 0x2a, {{"client_version", "Dev.0"}});  // unsigned
    EXPECT_FALSE(m->is_identity_verified("0x2a"));
    hear(PacketType::CLIENT_HELLO, 0x2a, signed_hello(*k1, {{"a", 1}}, now));
    EXPECT_TRUE(m->is_identity_verified("0x2a"));
    hear(PacketType::CLIENT_HELLO, 0x2a, {{"a", 1}});  // unsigned leaves the mark
    EXPECT_TRUE(m->is_identity_verified("0x2a"));
    // The key is right and only the age is wrong, yet the mark is withdrawn, so replaying an old
    // beacon cannot keep a node verified.
    hear(PacketType::CLIENT_HELLO, 0x2a, signed_hello(*k1, {{"a", 1}}, now - 500));  // stale
    EXPECT_FALSE(m->is_identity_verified("0x2a"));
    // A hub beacon restores the mark just as a hello does: the signature decides, not the packet
    // type.
    hear(PacketType::HUB_STATUS, 0x2a, signed_hello(*k1, {{"a", 1}}, now));
    EXPECT_TRUE(m->is_identity_verified("0x2a"));
    hear(PacketType::CLIENT_HELLO, 0x2a, signed_hello(*k2, {{"a", 1}}, now));  // another key: forged
    EXPECT_FALSE(m->is_identity_verified("0x2a"));
    auto tampered = signed_hello(*k1, {{"a", 1}}, now);
    // Changing a signed field after signing breaks the signature. The mark was already lost to k2
    // above, so this step shows that a tampered beacon does not bring it back.
    tampered["a"] = 2;
    hear(PacketType::CLIENT_HELLO, 0x2a, tampered);
    EXPECT_FALSE(m->is_identity_verified("0x2a"));
    // The neighbour is registered whatever its signature.
    EXPECT_EQ(m->get_active_nodes_snapshot().size(), 1u);
    hear(PacketType::CLIENT_HELLO, 0x2a, signed_hello(*k1, {{"a", 1}}, now));
    // A verified mark lasts as long as presence does: 301 s without a new valid signature ends it,
    // though nothing contradicted it.
    clock.advance(301);
    EXPECT_FALSE(m->is_identity_verified("0x2a"));
}

TEST_F(Listener, ForgedFarewellIsIgnoredSignedAndUnsignedHonoured) {
    const auto k1 = key_from(7);
    const auto k2 = key_from(8);
    hear(PacketType::CLIENT_HELLO, 0x2a, signed_hello(*k1, {{"a", 1}}, clock.now()));  // pins k1
    // k1 is pinned for 0x2a, so a farewell signed by k2 is a mismatch and must not remove the
    // node. The same farewell signed by k1 does so two lines on.
    hear(PacketType::CLIENT_HELLO, 0x2a, signed_hello(*k2, {{"bye", true}}, clock.now()));
    EXPECT_EQ(m->get_active_nodes_snapshot().size(), 1u);
    hear(PacketType::CLIENT_HELLO, 0x2a, signed_hello(*k1, {{"bye", true}}, clock.now()));
    EXPECT_TRUE(m->get_active_nodes_snapshot().empty());
    // Unsigned and stale farewells could come from anyone: the node stays.
    hear(PacketType::CLIENT_HELLO, 0x3b, {{"a", 1}});
    hear(PacketType::CLIENT_HELLO, 0x3b, {{"bye", true}});
    // No key is pinned for 0x3b, so k2 itself would be acceptable here. It is the age of 500 s
    // that makes this farewell count for nothing.
    hear(PacketType::CLIENT_HELLO, 0x3b, signed_hello(*k2, {{"bye", true}}, clock.now() - 500));
    EXPECT_EQ(m->get_active_nodes_snapshot().size(), 1u);
}

TEST_F(Listener, VersionIncompatibility) {
    hear(PacketType::CLIENT_HELLO, 0x2a, {{"x", 1}});  // no versions: compatible
    EXPECT_TRUE(m->is_node_compatible("0x2a"));
    EXPECT_EQ(m->get_incompatible_reason(), std::nullopt);
    // The peer asks for a protocol far above ours, so it is we who are too old. That marks the
    // node and also raises the general reason shown to the user.
    hear(PacketType::CLIENT_HELLO, 0x2a, {{"protocol_min_compatible", "99.01.01"}});
    EXPECT_FALSE(m->is_node_compatible("0x2a"));
    EXPECT_TRUE(m->get_incompatible_reason().has_value());
    clock.advance(100);
    // This beacon names our own protocol version and no minimum, so every check passes and the
    // node's mark is erased. The general reason has its own time stamp and is not touched.
    hear(PacketType::CLIENT_HELLO, 0x2a, {{"protocol_version", std::string(frame_forge::PROTOCOL_VERSION)}});
    EXPECT_TRUE(m->is_node_compatible("0x2a"));             // cleared at once
    EXPECT_TRUE(m->get_incompatible_reason().has_value());  // the tag stays 300 s
    // The reason was last raised 100 + 201 = 301 s ago, just past its 300 s. No network floor was
    // learnt, so nothing takes its place.
    clock.advance(201);
    EXPECT_EQ(m->get_incompatible_reason(), std::nullopt);
    // An old peer: reason on their side.
    const auto r = NodeRegistry::_peer_incompat_reason("0.01.01", nullptr, nullptr, nullptr);
    // "0.01.01" lies below the oldest protocol we accept, and the three null arguments count as
    // absent, so only the check of the peer's protocol can give this answer.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, "version_incompat_peer");
    EXPECT_EQ(r->second["detail_key"], "log_incompat_peer_protocol");
    EXPECT_TRUE(m->registry().is_peer_compatible({{"client_version", 5}}));  // wrong kind counts as absent
}

TEST(Registry, SpoofedSendersCannotGrowThePerSenderTablesAndTheyExpire) {
    testing::TempHome home;
    FakeClock clock;
    DeviceManager m(testing::demo_settings("0x1"), DeviceOptions{.clock = clock.clock(), .max_tracked_nodes = 16});
    const auto key = key_from(7);
    // Fifteen times the limit of 16, so each table that takes one entry per sender has to evict
    // many times over.
    const int senders = 240;
    for (int i = 0; i < senders; ++i) {
        const auto from = static_cast<std::uint32_t>(0x10000 + i);
        // A stale signature and a version floor no one meets: every table gets an entry.
        ordered_json beacon{{"protocol_min_compatible", "99.01.01"}};
        crypto::sign_presence_blob(beacon, *key, static_cast<std::int64_t>(clock.now() - 500));
        // Even senders are hubs and odd ones clients, so the hub beacon table fills as well. Every
        // third comes by a broker: 80 of the 240, against 160 by air.
        const auto type = i % 2 == 0 ? PacketType::HUB_STATUS : PacketType::CLIENT_HELLO;
        m.registry().on_protocol_frame(from, frame(type, from, beacon), i % 3 == 0);
        m.note_peer_pulling(air_carrier::node_label(from));
        // The steps give every sender its own time, so that "latest" has a meaning, yet the whole
        // loop lasts only 2.4 s. Nothing can expire in that time, so whatever is missing
        // afterwards was evicted by the limit.
        clock.advance(0.01);
    }
    // Eleven tables of at most 16 entries each, whatever the number of senders.
    EXPECT_LE(m.registry().tracked_entries(), 11u * 16u);
    EXPECT_LE(m.known_nodes_total(), 16);
    EXPECT_LE(m.get_active_nodes_snapshot().size(), 16u);
    // The latest senders stay, the earliest went.
    const std::string last = air_carrier::node_label(0x10000 + senders - 1);
    EXPECT_TRUE(m.is_node_present(last));
    EXPECT_TRUE(m.is_peer_pulling(last));
    EXPECT_FALSE(m.is_node_compatible(last));
    EXPECT_FALSE(m.is_node_present(air_carrier::node_label(0x10000)));
    // Long after, what was remembered per sender has gone but the count of known nodes.
    clock.advance(3600);
    EXPECT_TRUE(m.get_active_nodes_snapshot().empty());
    // An hour is longer than each window, so the entries left are exactly the remembered known
    // nodes, which are counted without regard to age.
    EXPECT_EQ(m.registry().tracked_entries(), static_cast<std::size_t>(m.known_nodes_total()));
}

// Neighbours heard on the air keep their places in every table however many senders a
// broker names, one of them an air neighbour's own number: the broker's go first.
TEST(Registry, SendersNamedOnABrokerNeverPushAnAirNeighbourOut) {
    testing::TempHome home;
    FakeClock clock;
    DeviceManager m(testing::demo_settings("0x1"), DeviceOptions{.clock = clock.clock(), .max_tracked_nodes = 16});
    const std::vector<std::uint32_t> air = {0x2001, 0x2002, 0x2003, 0x2004, 0x2005};
    for (const auto from : air) {
        // An empty object is payload enough: being heard is what registers the node.
        m.registry().on_protocol_frame(from, frame(PacketType::CLIENT_HELLO, from, ordered_json::object()), false);
        m.note_peer_pulling(air_carrier::node_label(from));
        clock.advance(0.01);
    }
    // The first air neighbour is now named by a broker too. If this last road replaced the earlier
    // one in the eviction order, 0x2001 would be pushed out with the broker's senders.
    m.registry().on_protocol_frame(air[0], frame(PacketType::CLIENT_HELLO, air[0], ordered_json::object()), true);
    // That is 320 senders, twenty times the limit.
    const std::uint32_t spoofed = 20 * 16;
    for (std::uint32_t i = 0; i < spoofed; ++i) {
        const std::uint32_t from = 0x5f000000 + i;
        m.registry().on_protocol_frame(from, frame(PacketType::HUB_STATUS, from, ordered_json::object()), true);
        m.note_peer_pulling(air_carrier::node_label(from));
        // The flood lasts 0.32 s, so the air neighbours do not expire but are older than all 320
        // broker senders. Evicting purely by age would drop these five first.
        clock.advance(0.001);
    }
    for (const auto from : air) {
        const std::string id = air_carrier::node_label(from);
        SCOPED_TRACE(id);
        EXPECT_TRUE(m.is_node_present(id));
        // Only asks that a road is remembered, not which one, since 0x2001 was heard by both.
        EXPECT_TRUE(m.registry().proto_via_mqtt(id).has_value());
        EXPECT_TRUE(m.is_peer_pulling(id));
    }
    // The broker's senders have the room the air leaves, the latest of them kept.
    EXPECT_TRUE(m.is_node_present(air_carrier::node_label(0x5f000000 + spoofed - 1)));
    EXPECT_LE(m.registry().tracked_entries(), 11u * 16u);
    // With the five air neighbours holding their places, at most eleven of the 16 are open to
    // broker senders.
    EXPECT_LE(m.get_active_nodes_snapshot().size(), 16u);
}

TEST_F(Listener, NetworkFloorHoldsTheTag) {
    const auto k1 = key_from(9);
    hear(PacketType::HUB_STATUS, 0x2a,
         signed_hello(*k1, {{"latest_client_min_compatible", "Dev.99.12.31"}}, clock.now()));
    // Far beyond the 300 s of a peer's reason. The beacon gave no minimum of its own, only the
    // network's, and that floor is stored without a time, so the reason stands until our version
    // reaches it.
    clock.advance(10000);
    EXPECT_TRUE(m->get_incompatible_reason().has_value());
}

// The same kinds of fields take effect when signed, as the tests beside this one show. Unsigned
// they must not, or any sender could announce a new version or a floor to the whole network.
TEST_F(Listener, UnsignedHubBeaconChangesNoNetworkState) {
    hear(PacketType::HUB_STATUS, 0x2a,
         {{"latest_client_min_compatible", "Dev.99.12.31"},
          {"latest_protocol_version", "99.0"},
          {"net", {{"c", 5}, {"h", 1}, {"t", clock.now()}}}});
    EXPECT_EQ(m->get_incompatible_reason(), std::nullopt);
    EXPECT_EQ(m->get_newer_version(), std::nullopt);
    EXPECT_EQ(m->get_network_census(), std::nullopt);
    EXPECT_TRUE(m->has_fresh_hub_beacon());  // still a neighbour and a hub beacon
}

TEST_F(Listener, NewerVersionPrefersProtocol) {
    m->note_network_version_info({{"latest_client_version", "Dev.99.01.01"}});
    EXPECT_EQ(m->get_newer_version(), "Dev.99.01.01");
    // "Dev.0" is lower than the stored client version and does not replace it. Both stored
    // versions are then newer than ours, and the protocol one is returned because it is checked
    // first.
    m->note_network_version_info({{"latest_protocol_version", "99.0"}, {"latest_client_version", "Dev.0"}});
    EXPECT_EQ(m->get_newer_version(), "99.0");
}

// Every age of the registry follows the monotonic clock: the wall clock stepped back keeps no
// departed node live, stepped forward drops no present one. A board's lastHeard (a wall time
// of the board's clock) is an age taken once, when the value is new.
TEST_F(Listener, AgeingFollowsTheMonotonicClockWhateverTheWallClockDoes) {
    // One row is one run: something is heard, the wall clock jumps, something may be heard again,
    // monotonic time passes, and the probe is asked once. An age wrongly taken from the wall clock
    // would turn the result round.
    struct Case {
        const char* name;
        std::function<void(DeviceManager&, double wall0)> before;  // heard at the start
        double wall_step;                                          // then the wall clock jumps
        std::function<void(DeviceManager&, double wall0)> after;   // heard right after the jump
        double mono_after;                                         // monotonic seconds later
        std::function<bool(DeviceManager&)> probe;
        bool expect;
    };
    const auto nothing = [](DeviceManager&, double) {};
    const auto hello = [](DeviceManager& d, double) {
        d.registry().on_protocol_frame(0x2a, frame(PacketType::CLIENT_HELLO, 0x2a, {{"x", 1}}), false);
    };
    const auto hub_beacon = [](DeviceManager& d, double) {
        d.registry().on_protocol_frame(0x2a, frame(PacketType::HUB_STATUS, 0x2a, {{"x", 1}}), false);
    };
    const auto broker_hello = [](DeviceManager& d, double) {
        d.registry().on_protocol_frame(0x2a, frame(PacketType::CLIENT_HELLO, 0x2a, {{"x", 1}}), true);
    };
    // The time is counted from wall0, the wall time before the jump. Calling it again with the
    // same age therefore repeats the same lastHeard, as a board does that has heard nothing new,
    // while -5 gives a later one and so a new sighting.
    const auto table_entry = [](double age) {
        return [age](DeviceManager& d, double wall0) {
            d.registry().on_node_info({{"num", 0x50}, {"hopsAway", 1}, {"lastHeard", wall0 - age}});
        };
    };
    const auto pulling = [](DeviceManager& d, double) { d.note_peer_pulling("0x2a"); };
    const auto census = [](DeviceManager& d, double wall0) {
        // The census is 100 s old when it arrives. After 10701 more seconds its age is 10801 s,
        // one past the three hours it stays fresh.
        d.note_network_census({{"c", 3}, {"h", 1}, {"t", wall0 - 100}});
    };
    const auto farewell = [](DeviceManager& d, double wall0) {
        d.registry().on_protocol_frame(0x2a, frame(PacketType::CLIENT_HELLO, 0x2a, {{"x", 1}}), false);
        ordered_json bye{{"bye", true}};
        crypto::sign_presence_blob(bye, *key_from(3), static_cast<std::int64_t>(wall0));
        d.registry().on_protocol_frame(0x2a, frame(PacketType::CLIENT_HELLO, 0x2a, bye), false);
    };
    // This probe changes state: it offers the node table's entry first and then asks for presence,
    // so true means that the hold after the farewell is over.
    const auto table_takes_it_again = [](DeviceManager& d) {
        d.registry().on_node_info({{"num", 0x2a}});
        return d.is_node_present("0x2a");
    };
    const auto present = [](const char* id) { return [id](DeviceManager& d) { return d.is_node_present(id); }; };
    const auto listed = [](DeviceManager& d) { return !d.get_active_nodes_snapshot().empty(); };
    const auto fresh_beacon = [](DeviceManager& d) { return d.has_fresh_hub_beacon(); };
    const auto in_contact = [](DeviceManager& d) { return d.proto_via_mqtt("0x2a").has_value(); };
    const auto is_pulling = [](DeviceManager& d) { return d.is_peer_pulling("0x2a"); };
    const auto has_census = [](DeviceManager& d) { return d.get_network_census().has_value(); };
    // Times sit one second either side of a limit. A heard node goes at 301 s and lives at 299 s;
    // a table entry that arrives 10 s old goes after 291 s, being 301 s old, and lives after 289
    // s, at 299 s.
    const Case cases[] = {
        {"heard node, wall back an hour, gone after the timeout", hello, -3600, nothing, 301, present("0x2a"), false},
        {"heard node, wall back an hour, not listed after the timeout", hello, -3600, nothing, 301, listed, false},
        {"heard node, wall back an hour, live within the timeout", hello, -3600, nothing, 299, present("0x2a"), true},
        {"heard node, wall forward an hour, live within the timeout", hello, 3600, nothing, 10, present("0x2a"), true},
        {"heard node, wall forward an hour, listed within the timeout", hello, 3600, nothing, 10, listed, true},
        {"node table entry, wall back an hour, gone after the timeout", table_entry(10), -3600, table_entry(10), 291,
         present("0x50"), false},
        {"node table entry, wall back an hour, live within the timeout", table_entry(10), -3600, table_entry(10), 289,
         present("0x50"), true},
        {"node table entry, wall forward an hour, live", table_entry(10), 3600, table_entry(10), 10, present("0x50"),
         true},
        {"board hears it again after the wall went back: a new sighting that ages", table_entry(10), -3600,
         table_entry(-5), 301, present("0x50"), false},
        {"farewell, wall back an hour, the node table counts again after the timeout", farewell, -3600, nothing, 301,
         table_takes_it_again, true},
        {"farewell, wall forward an hour, the node table is held off within the timeout", farewell, 3600, nothing, 10,
         table_takes_it_again, false},
        {"hub beacon, wall back an hour, stale after 150 s", hub_beacon, -3600, nothing, 151, fresh_beacon, false},
        {"hub beacon, wall forward an hour, fresh", hub_beacon, 3600, nothing, 10, fresh_beacon, true},
        {"contact by broker, wall back an hour, over after the timeout", broker_hello, -3600, nothing, 301, in_contact,
         false},
        {"contact by broker, wall forward an hour, holds", broker_hello, 3600, nothing, 10, in_contact, true},
        {"pulling peer, wall back an hour, over after 120 s", pulling, -3600, nothing, 121, is_pulling, false},
        {"pulling peer, wall forward an hour, still pulling", pulling, 3600, nothing, 10, is_pulling, true},
        {"census, wall back an hour, stale after three hours of its age", census, -3600, nothing, 10701, has_census,
         false},
        {"census, wall forward four hours, fresh", census, 4 * 3600, nothing, 10, has_census, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row has its own clock and manager, so neither a clock jump nor a remembered node
        // carries over into the next.
        FakeClock k;
        DeviceManager d(testing::demo_settings("0x1"), DeviceOptions{.clock = k.clock()});
        const double wall0 = k.now();
        c.before(d, wall0);
        // The jump must come before the second hearing, and the monotonic time must pass after it,
        // since a row's seconds are counted from that hearing.
        k.c->set_wall(k.c->wall() + c.wall_step);
        c.after(d, wall0);
        k.c->set(k.c->now() + c.mono_after);
        EXPECT_EQ(c.probe(d), c.expect);
    }
}

// What is shown stays a wall time while the ages run on the monotonic clock: after the wall
// clock was set back, a node heard then shows the new wall time, a board's lastHeard is shown as
// it came, and the older sighting goes first.
TEST_F(Listener, ShownLastSeenIsTheWallTimeAndTheOlderSightingGoesFirst) {
    const double wall0 = clock.now();
    m->registry().on_node_info({{"num", 0x50}, {"hopsAway", 1}, {"lastHeard", wall0 - 10}});
    clock.c->set_wall(wall0 - 3600);
    hear(PacketType::CLIENT_HELLO, 0x2a, {{"x", 1}});
    clock.advance(5);
    auto snap = m->get_active_nodes_snapshot();
    ASSERT_EQ(snap.size(), 2u);
    EXPECT_EQ(snap[0]["node_id"], "0x50");
    EXPECT_EQ(snap[0]["last_seen"].get<double>(), wall0 - 10);
    EXPECT_EQ(snap[1]["node_id"], "0x2a");
    // This is the wall time at the moment of hearing, after the clock was set back. The 5 s that
    // passed since do not move it.
    EXPECT_EQ(snap[1]["last_seen"].get<double>(), wall0 - 3600);
    // The board's sighting was already 10 s old on arrival, which makes 10 + 5 + 286 = 301, and so
    // only 0x50 passes the 300 s limit.
    clock.advance(286);  // 301 s after 0x50's sighting, 291 s after 0x2a's
    snap = m->get_active_nodes_snapshot();
    ASSERT_EQ(snap.size(), 1u);
    EXPECT_EQ(snap[0]["node_id"], "0x2a");
    EXPECT_EQ(snap[0]["last_seen"].get<double>(), wall0 - 3600);
}

TEST_F(Listener, CensusFreshness) {
    const double t = clock.now();
    m->note_network_census({{"c", 3}, {"h", 1}, {"t", t}});
    m->note_network_census({{"c", 9}, {"h", 1}, {"t", t}});  // equal t: the first stays
    m->note_network_census({{"c", 9}, {"t", t - 5}});        // older: ignored
    m->note_network_census({{"h", 9}, {"t", t + 5}});        // no c: ignored
    m->note_network_census({{"c", 9}, {"t", "late"}});       // t not numeric: ignored
    auto got = m->get_network_census();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["c"], 3);
    (*got)["c"] = 100;  // a copy
    EXPECT_EQ((*m->get_network_census())["c"], 3);
    // The stamp equals the time it was heard, so the age starts at zero. Exactly three hours is
    // still fresh and one second more is not.
    clock.advance(10800);
    EXPECT_TRUE(m->get_network_census());
    clock.advance(1);
    EXPECT_FALSE(m->get_network_census());
}

TEST_F(Listener, SignedHubBeaconCarriesCensusAndHints) {
    const auto k1 = key_from(5);
    // No key was pinned for 0x2a before this, so a first valid signature is enough for both the
    // version hint and the census under "net" to be taken.
    hear(PacketType::HUB_STATUS, 0x2a,
         signed_hello(*k1, {{"latest_protocol_version", "99.0"}, {"net", {{"c", 4}, {"h", 2}, {"t", clock.now()}}}},
                      clock.now()));
    EXPECT_EQ(m->get_newer_version(), "99.0");
    ASSERT_TRUE(m->get_network_census());
    EXPECT_EQ((*m->get_network_census())["h"], 2);
}

// The hubs reachable on every road: those heard through the board count only while its link is
// up; a hub reached over the internet counts either way.
TEST_F(Listener, HubsHeardThroughTheBoardCountOnlyWhileItsLinkIsUp) {
    m->registry().on_node_info({{"num", 0x50}, {"user", {{"role", "ROUTER"}}}, {"hopsAway", 1}});
    hear(PacketType::HUB_STATUS, 0x50, {{"x", 1}});
    const ordered_json internet_hub = ordered_json::array({"10.0.0.5", 9999});
    m->register_internet_peer(internet_hub, "lan");
    // A successful contact is reported for the internet hub, so that it counts as reachable and
    // not merely as registered.
    m->report_internet_peer_result(internet_hub, true);
    struct Case {
        bool board_up;
        int hubs;
    };
    // One hub through the board and one over the internet make two, and one is left with the board
    // down. The third case shows that a lost link only hides the board's hub and does not forget
    // it.
    for (const Case c : {Case{true, 2}, Case{false, 1}, Case{true, 2}}) {
        SCOPED_TRACE(c.board_up ? "board up" : "board down");
        EXPECT_EQ(m->registry().reachable_hubs(c.board_up), c.hubs);
    }
}

TEST_F(Listener, NewMailAnnouncedWithTextAreasOnly) {
    // The number in the middle is skipped without spoiling the list: the two texts around it
    // arrive in their order.
    hear(PacketType::CLIENT_HELLO, 0x2a, {{"new_mail", {"AREA.ONE", 5, "AREA.TWO"}}});
    // An empty list raises no callback at all, which is why just one announcement is expected.
    hear(PacketType::CLIENT_HELLO, 0x2a, {{"new_mail", ordered_json::array()}});
    ASSERT_EQ(mail.size(), 1u);
    EXPECT_EQ(mail[0], (std::vector<std::string>{"AREA.ONE", "AREA.TWO"}));
}

TEST_F(Listener, ThrowingCallbackNeverReachesTheCarrier) {
    DeviceManager bad(testing::demo_settings("0x1"),
                      DeviceOptions{.on_new_protocol_peer = [](const std::string&) { throw std::runtime_error("x"); },
                                    .clock = clock.clock()});
    EXPECT_NO_THROW(bad.registry().on_protocol_frame(0x2a, frame(PacketType::CLIENT_HELLO, 0x2a, {{"a", 1}}), false));
    // A second number is needed, because the callback is raised only for a new node. It throws
    // again here, and the registry must still take frames after the first throw.
    EXPECT_NO_THROW(
        bad.registry().on_protocol_frame(0x2b, frame(PacketType::CLIENT_HELLO, 0x2b, ordered_json::object()), false));
}

TEST_F(Listener, DemoStubsAndSelfInfo) {
    EXPECT_EQ(m->nearby_clients(), 0);
    // No hub was heard. A count set by hand is reported as it is, and the reachable count follows
    // it.
    m->registry().set_nearby_hubs(3);
    EXPECT_EQ(m->nearby_hubs(), 3);
    EXPECT_EQ(m->reachable_hubs(), 3);
    EXPECT_EQ(m->get_self_node_info()["node_id"], "0x1");
    EXPECT_EQ(m->get_beacon_radio(), nullptr);
    EXPECT_EQ(m->seconds_since_radio_activity(), std::nullopt);
    EXPECT_EQ(m->mock_reason().value_or(""), locale::LocaleManager::tr("log_mock_forced"));
}

TEST_F(Listener, ManyReadersWhileFramesArrive) {
    std::atomic<bool> stop{false};
    std::vector<std::jthread> readers;
    for (int r = 0; r < 6; ++r) {
        readers.emplace_back([&] {
            while (!stop) {
                // A failed ASSERT returns from the lambda only, so it ends this one reader and not
                // the test.
                for (const auto& rec : m->get_active_nodes_snapshot()) ASSERT_TRUE(rec["node_id"].is_string());
                (void)m->reachable_hubs();
                (void)m->get_known_vesk_node_ids();
                (void)m->is_node_compatible("0x10");
                // A pause between rounds: six readers each copying hundreds of nodes under the
                // registry's lock (which is not fair) would otherwise keep the writers out
                // rather than race them.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    std::vector<std::jthread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            for (std::uint32_t i = 0; i < 300; ++i) {
                // The offset of 1000 keeps the writers' 300 numbers apart (256 to 555 and 1256 to
                // 1555), so exactly 600 different nodes are expected.
                const std::uint32_t node = 0x100 + w * 1000 + i;
                m->registry().on_protocol_frame(
                    node, frame(w ? PacketType::HUB_STATUS : PacketType::CLIENT_HELLO, node, {{"i", i}}), false);
                // The NodeInfo must come after the frame. A node first known from its NodeInfo
                // raises no new-peer callback, and the count of 600 below would fall short.
                m->registry().on_node_info({{"num", node}, {"hopsAway", static_cast<int>(i % 3)}});
            }
        });
    }
    // Clearing the vector destroys the threads, and a jthread joins on destruction. The writers
    // finish first so that the readers race them to the end; then the flag must be set before the
    // readers are joined, since it is what ends their loops.
    writers.clear();
    stop = true;
    readers.clear();
    // The clock was never advanced, so no node can have aged out, however long the threads really
    // took.
    EXPECT_EQ(m->get_active_nodes_snapshot().size(), 600u);
    EXPECT_EQ(new_peers.size(), 600u);
}

}  // namespace
}  // namespace vesk::device
