// The get_peers walk, announce and discover against in-process DHT nodes on 127.0.0.1:
// convergence, silent nodes, budgets, the swarm cache, tokens and address filtering.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_dht.h"
#include "swarm_meet/swarm_meet.h"

namespace vesk::swarm_meet {
namespace {

using namespace std::chrono_literals;
using bencode::Value;
using test::FakeDhtNode;

// The walk's target; zero-id routers are far from it (distance 0xf0...).
const NodeId TARGET = test::id_with_prefix({0xf0});

// An id at distance `k` (in byte 1) from TARGET: smaller is closer.
NodeId at_distance(std::uint8_t k) { return test::id_with_prefix({0xf0, k}); }

// A monotonic clock that moves on by `step` seconds at every reading; its waits do not wait.
class SteppingClock final : public vesk::clock::Clock {
public:
    explicit SteppingClock(double step) : step_(step) {}
    double now() const override { return t_ += step_; }
    double wall() const override { return 1.7e9 + t_; }
    bool wait_until(double, double, const std::function<bool()>& ready) override { return ready(); }
    void notify() override {}

private:
    double step_;
    mutable double t_ = 0.0;
};

class WalkTest : public ::testing::Test {
protected:
    FakeDhtNode& node(NodeId id) {
        nodes_.push_back(std::make_unique<FakeDhtNode>(io, id));
        return *nodes_.back();
    }
    // `count` nodes at distances 1..count, closest first.
    std::vector<FakeDhtNode*> ring(int count) {
        std::vector<FakeDhtNode*> out;
        for (int k = 1; k <= count; ++k) out.push_back(&node(at_distance(static_cast<std::uint8_t>(k))));
        return out;
    }
    static HostPort router_of(const FakeDhtNode& n) { return HostPort{n.addr().ip, n.addr().port}; }

    std::unique_ptr<SwarmMeet> meet(std::vector<HostPort> routers, Seconds timeout = 100ms) {
        SwarmMeetOptions o;
        o.query_timeout = timeout;
        if (clock) o.clock = clock;
        o.logger = log.logger;
        o.allow_loopback_nodes = loopback_nodes;
        auto m = std::make_unique<SwarmMeet>(std::move(routers), std::move(o));
        test::run(io, m->start());
        return m;
    }
    WalkOptions target(KnownNodes* cache = nullptr) {
        WalkOptions o;
        o.infohash = TARGET;
        o.known_cache = cache;
        return o;
    }
    WalkResult walk(SwarmMeet& m, Seconds budget = 15s, int node_budget = WALK_NODE_BUDGET,
                    KnownNodes* cache = nullptr) {
        return test::run(io, m._walk(TARGET, budget, node_budget, cache));
    }

    asio::io_context io;
    test::CapturedLog log;
    std::shared_ptr<vesk::clock::Clock> clock;  // null: the system clock
    // The fake nodes all listen on 127.0.0.1.
    bool loopback_nodes = true;
    std::vector<std::unique_ptr<FakeDhtNode>> nodes_;
};

TEST_F(WalkTest, ConvergesWithoutAskingFartherNodes) {
    auto n = ring(20);
    auto& router = node(test::id_with_prefix({0x01}));
    for (int k = 19; k >= 0; --k) router.nodes.push_back(n[k]);  // farthest first
    n[3]->values = {{"192.0.2.9", 9999}};
    auto m = meet({router_of(router)});
    auto result = walk(*m);

    EXPECT_EQ(result.peers, (PeerSet{{"192.0.2.9", 9999}}));
    // The router, then the 16 closest in distance order; the 8 closest were all asked, so
    // the 4 farthest never are.
    ASSERT_EQ(result.tokens.size(), 17u);
    EXPECT_EQ(result.tokens[0].first, router.addr());
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(result.tokens[k + 1].first, n[k]->addr()) << k;
        EXPECT_EQ(n[k]->queries("get_peers").size(), 1u) << k;
    }
    for (int k = 16; k < 20; ++k) EXPECT_EQ(n[k]->query_count(), 0u) << k;
    // Every get_peers names the target and this instance.
    auto q = n[0]->queries("get_peers")[0];
    EXPECT_EQ(*q.get("a")->get("info_hash")->string(), TARGET.to_bytes());
    EXPECT_EQ(*q.get("a")->get("id")->string(), m->node_id().to_bytes());
    EXPECT_EQ(log.with_key("log_dht_walk_stats").size(), 1u);
}

TEST_F(WalkTest, ConvergesDespiteSilentNodes) {
    auto n = ring(20);
    auto& router = node(test::id_with_prefix({0x01}));
    router.nodes.assign(n.begin(), n.end());
    for (int k = 0; k < 8; ++k) n[k]->silent = true;  // the closest half of the batch
    n[10]->values = {{"198.51.100.4", 4000}};
    // Silent and answering nodes are told apart by the query time-out alone: it must be far
    // longer than an answer can take on a busy machine, or a late answer counts as silence
    // and the walk goes on to farther nodes.
    auto m = meet({router_of(router)}, 3s);
    auto result = walk(*m, 60s);

    EXPECT_EQ(result.peers, (PeerSet{{"198.51.100.4", 4000}}));
    for (int k = 0; k < 16; ++k) EXPECT_EQ(n[k]->query_count(), 1u) << k;  // never asked twice
    for (int k = 16; k < 20; ++k) EXPECT_EQ(n[k]->query_count(), 0u) << k;
    EXPECT_EQ(result.tokens.size(), 1u + 8u);
}

TEST_F(WalkTest, FollowsCloserNodesOverIterations) {
    // A chain: the router names only the farthest node; each node names the next two closer.
    auto n = ring(24);
    auto& router = node(test::id_with_prefix({0x01}));
    router.nodes = {n[23]};
    for (int k = 23; k >= 1; --k) {
        n[k]->nodes.push_back(n[k - 1]);
        if (k >= 2) n[k]->nodes.push_back(n[k - 2]);
    }
    n[0]->values = {{"203.0.113.1", 9999}};
    auto m = meet({router_of(router)});
    auto result = walk(*m);
    EXPECT_EQ(result.peers, (PeerSet{{"203.0.113.1", 9999}}));
    EXPECT_EQ(n[0]->query_count(), 1u);
}

TEST_F(WalkTest, NothingAnsweringEndsWhenAllKnownAreAsked) {
    std::vector<HostPort> routers;
    std::vector<FakeDhtNode*> silent;
    for (int i = 0; i < 5; ++i) {
        auto& r = node(test::id_with_prefix({static_cast<std::uint8_t>(i)}));
        r.silent = true;
        routers.push_back(router_of(r));
        silent.push_back(&r);
    }
    KnownNodes cache;
    auto m = meet(routers);
    auto result = walk(*m, 15s, WALK_NODE_BUDGET, &cache);
    EXPECT_TRUE(result.peers.empty());
    EXPECT_TRUE(result.tokens.empty());
    for (auto* r : silent) EXPECT_EQ(r->query_count(), 1u);
    // The routers, all with zero ids, in router order.
    ASSERT_EQ(cache.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(cache.entries()[i].first, silent[i]->addr());
        EXPECT_EQ(cache.entries()[i].second, ZERO_NODE_ID);
    }
}

TEST_F(WalkTest, ZeroTimeBudgetRunsNoIterationButRefillsTheCache) {
    auto n = ring(3);
    auto& router = node(test::id_with_prefix({0x02}));
    KnownNodes cache;
    cache.insert(n[2]->addr(), n[2]->id);
    cache.insert(router.addr(), router.id);  // also a router: keeps its place, takes the zero id
    cache.insert(n[0]->addr(), n[0]->id);
    auto m = meet({router_of(router)});
    auto result = walk(*m, 0s, WALK_NODE_BUDGET, &cache);
    EXPECT_TRUE(result.peers.empty());
    EXPECT_TRUE(result.tokens.empty());
    for (auto* x : n) EXPECT_EQ(x->query_count(), 0u);
    EXPECT_EQ(router.query_count(), 0u);
    ASSERT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.entries()[0].first, n[0]->addr());
    EXPECT_EQ(cache.entries()[1].first, n[2]->addr());
    EXPECT_EQ(cache.entries()[2], (KnownNodes::Entry{router.addr(), ZERO_NODE_ID}));
}

TEST_F(WalkTest, NodeBudgetOneRunsOneBatch) {
    auto n = ring(20);
    auto& extra = node(at_distance(0));  // closer than all, named only in replies
    KnownNodes cache;
    for (auto* x : n) {
        cache.insert(x->addr(), x->id);
        x->nodes = {&extra};
    }
    auto m = meet({HostPort{"127.0.0.1", n[19]->addr().port}});
    walk(*m, 15s, 1, &cache);
    std::size_t asked = 0;
    for (auto* x : n) asked += x->query_count();
    EXPECT_EQ(asked, WALK_BATCH_SIZE);
    EXPECT_EQ(extra.query_count(), 0u);
    EXPECT_EQ(cache.entries().front().first, extra.addr());  // known, cached, not asked
}

TEST_F(WalkTest, CacheKeepsTheClosestNodesOnly) {
    KnownNodes cache;
    // 250 nodes that are never asked (zero budget), in scrambled distance order.
    for (int i = 0; i < 250; ++i) {
        int k = (i * 97) % 250;
        NodeId id =
            test::id_with_prefix({0xf0, static_cast<std::uint8_t>(k >> 8), static_cast<std::uint8_t>(k & 0xff), 1});
        cache.insert(PeerAddress{"192.0.2." + std::to_string(i % 250), static_cast<std::uint16_t>(1000 + i)}, id);
    }
    auto& router = node(test::id_with_prefix({0x01}));
    auto m = meet({router_of(router)});
    walk(*m, 0s, WALK_NODE_BUDGET, &cache);
    ASSERT_EQ(cache.size(), static_cast<std::size_t>(WALK_NODE_BUDGET));
    for (std::size_t i = 1; i < cache.size(); ++i)
        EXPECT_LT(_xor_distance(cache.entries()[i - 1].second, TARGET),
                  _xor_distance(cache.entries()[i].second, TARGET));
    EXPECT_FALSE(cache.contains(router.addr()));  // the farthest of all
}

TEST_F(WalkTest, FirstIdSeenForAnAddressStays) {
    auto& a = node(at_distance(5));
    auto& router = node(test::id_with_prefix({0x01}));
    router.raw_nodes = a.compact() + test::compact_node(at_distance(1), a.addr());
    KnownNodes cache;
    auto m = meet({router_of(router)});
    walk(*m, 15s, WALK_NODE_BUDGET, &cache);
    ASSERT_NE(cache.find(a.addr()), nullptr);
    EXPECT_EQ(*cache.find(a.addr()), at_distance(5));
    EXPECT_EQ(a.query_count(), 1u);
}

TEST_F(WalkTest, UnusablePeersAndNodesAreDropped) {
    auto& good = node(at_distance(3));
    auto& router = node(test::id_with_prefix({0x01}));
    router.values = {{"127.0.0.1", 5000}, {"0.0.0.0", 5000},   {"224.0.0.1", 5000},
                     {"192.0.2.7", 0},    {"192.0.2.7", 9999}, {"198.51.100.1", 80}};
    router.raw_nodes = good.compact() + test::compact_node(at_distance(1), {"0.0.0.0", 6881}) +
                       test::compact_node(at_distance(1), {"239.1.2.3", 6881}) +
                       test::compact_node(at_distance(1), {"127.0.0.1", 0});
    KnownNodes cache;
    auto m = meet({router_of(router)});
    auto result = walk(*m, 15s, WALK_NODE_BUDGET, &cache);
    EXPECT_EQ(result.peers, (PeerSet{{"192.0.2.7", 9999}, {"198.51.100.1", 80}}));
    EXPECT_EQ(cache.size(), 2u);  // the router and the good node
    EXPECT_TRUE(cache.contains(good.addr()));
    EXPECT_EQ(good.query_count(), 1u);
}

TEST_F(WalkTest, LoopbackNodesAreQueriedOnlyWhenAllowed) {
    for (const bool allowed : {false, true}) {
        SCOPED_TRACE(allowed ? "allowed" : "refused");
        nodes_.clear();
        loopback_nodes = allowed;
        auto& named = node(at_distance(3));   // named in the router's reply
        auto& cached = node(at_distance(2));  // in the cache from an earlier walk
        auto& router = node(test::id_with_prefix({0x01}));
        router.nodes = {&named};
        KnownNodes cache;
        cache.insert(cached.addr(), at_distance(2));
        auto m = meet({router_of(router)});
        walk(*m, 15s, WALK_NODE_BUDGET, &cache);
        // The router comes from the settings: asked whatever its address.
        EXPECT_EQ(router.query_count(), 1u);
        EXPECT_EQ(named.query_count(), allowed ? 1u : 0u);
        EXPECT_EQ(cached.query_count(), allowed ? 1u : 0u);
        EXPECT_EQ(cache.contains(named.addr()), allowed);
        EXPECT_EQ(cache.contains(cached.addr()), allowed);
        EXPECT_TRUE(cache.contains(router.addr()));  // routers stay, whatever their address
    }
}

TEST_F(WalkTest, RepliesOfTheWrongShapeStillCount) {
    auto& router = node(test::id_with_prefix({0x01}));
    router.raw_nodes = std::string(25, 'x');  // no whole record
    router.values = {};
    router.token = Value(bencode::List{Value(1)});
    auto m = meet({router_of(router)});
    auto result = walk(*m);
    ASSERT_EQ(result.tokens.size(), 1u);
    EXPECT_EQ(result.tokens[0].second, Value(bencode::List{Value(1)}));
}

TEST_F(WalkTest, TimeBudgetIsReadFromTheInjectedClock) {
    auto n = ring(4);
    auto& router = node(test::id_with_prefix({0x01}));
    router.nodes.assign(n.begin(), n.end());
    // Every reading of the clock is 20 s after the previous one.
    clock = std::make_shared<SteppingClock>(20.0);
    auto m = meet({router_of(router)});
    walk(*m, 30s);
    EXPECT_EQ(router.query_count(), 1u);
    for (auto* x : n) EXPECT_EQ(x->query_count(), 0u);
}

class AnnounceTest : public WalkTest {
protected:
    // A router without a token and eleven token holders; the first gives an empty token and
    // the second an integer one.
    void SetUp() override {
        holders = ring(11);
        router = &node(test::id_with_prefix({0x01}));
        router->token.reset();
        router->nodes.assign(holders.begin(), holders.end());
        holders[0]->token = Value("");
        holders[1]->token = Value(7);
        holders[5]->values = {{"192.0.2.50", 9999}};
    }
    std::vector<FakeDhtNode*> holders;
    FakeDhtNode* router = nullptr;
};

TEST_F(AnnounceTest, AnnouncesToTheFirstTokenHoldersWithTheirOwnTokens) {
    auto m = meet({router_of(*router)});
    int accepted = test::run(io, m->announce(9999, target()));
    EXPECT_EQ(accepted, ANNOUNCE_FANOUT);
    for (int k = 0; k < 11; ++k) {
        auto a = holders[k]->queries("announce_peer");
        ASSERT_EQ(a.size(), k < 8 ? 1u : 0u) << k;
        if (a.empty()) continue;
        const auto& args = *a[0].get("a");
        EXPECT_EQ(*args.get("id")->string(), m->node_id().to_bytes());
        EXPECT_EQ(*args.get("info_hash")->string(), TARGET.to_bytes());
        EXPECT_EQ(args.get("port")->integer(), 9999);
        EXPECT_EQ(args.get("implied_port")->integer(), 0);
        EXPECT_EQ(*args.get("token"), *holders[k]->token);  // unchanged, empty and integer too
    }
    EXPECT_EQ(router->queries("announce_peer").size(), 0u);
    auto lines = log.with_key("log_dht_announce_result");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::info);
}

TEST_F(AnnounceTest, RejectedAnnouncementsAreNotCounted) {
    holders[2]->silent = false;
    auto m = meet({router_of(*router)});
    auto result = test::run(io, m->_walk(TARGET, 15s, WALK_NODE_BUDGET, nullptr));
    // Holder 3 changes its token after the walk: its announcement is refused.
    holders[3]->token = Value("new");
    int accepted = test::run(io, m->_announce_to(result.tokens, 9999, TARGET, 8));
    EXPECT_EQ(accepted, 7);
}

TEST_F(AnnounceTest, DiscoverReturnsPeersAndAnnounces) {
    auto m = meet({router_of(*router)});
    auto peers = test::run(io, m->discover(9999, target()));
    EXPECT_EQ(peers, (PeerSet{{"192.0.2.50", 9999}}));
    std::size_t announced = 0;
    for (auto* h : holders) announced += h->queries("announce_peer").size();
    EXPECT_EQ(announced, 8u);
    auto lines = log.with_key("log_dht_discover_result");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::debug);
}

TEST_F(AnnounceTest, FanoutZeroSendsNothing) {
    auto m = meet({router_of(*router)});
    auto o = target();
    o.fanout = 0;
    auto peers = test::run(io, m->discover(9999, o));
    EXPECT_EQ(peers.size(), 1u);
    for (auto* h : holders) EXPECT_TRUE(h->queries("announce_peer").empty());
    TokenList none;
    EXPECT_EQ(test::run(io, m->_announce_to(none, 9999, TARGET, 8)), 0);
}

TEST_F(AnnounceTest, FindPeersDoesNotAnnounce) {
    auto m = meet({router_of(*router)});
    auto peers = test::run(io, m->find_peers(target()));
    EXPECT_EQ(peers.size(), 1u);
    for (auto* h : holders) EXPECT_TRUE(h->queries("announce_peer").empty());
    auto lines = log.with_key("log_dht_find_peers_result");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::info);
}

}  // namespace
}  // namespace vesk::swarm_meet
