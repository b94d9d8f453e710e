// The network as its users run it: three stand-alone hubs (one reachable only through the
// relay), four nodes, each a process of its own per action, the relay on loopback. Messages
// are written on one node and must reach the others through their polls of the hubs they
// reach: node 1 reaches hub A; node 2 hubs A and B; node 3 hub B and, through the relay,
// hub C; node 4 only hub C through the relay. Nothing travels except through the program's
// own subscription sync and hub request server.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "store/database.h"
#include "tests/e2e/topology.h"

namespace {

using namespace vesk::e2e;
using vesk::database::DatabaseManager;

constexpr const char* TALK = "EN.TALK";  // a base area: open on every hub without governance

class TheNetwork : public ::testing::Test {
protected:
    void SetUp() override { net = std::make_unique<Network>(); }
    void TearDown() override { net.reset(); }

    // Whether every node (except those in `skip`) holds every id of `ids` in `area`.
    bool everyone_has(const std::string& area, const std::vector<std::string>& ids,
                      const std::vector<std::size_t>& skip = {}) {
        for (std::size_t i = 0; i < 4; ++i) {
            if (std::find(skip.begin(), skip.end(), i) != skip.end()) continue;
            const auto have = ids_of(net->node(i).dump(area));
            for (const auto& id : ids)
                if (std::find(have.begin(), have.end(), id) == have.end()) return false;
        }
        return true;
    }

    std::unique_ptr<Network> net;
};

const Json* find_msg(const Json& dump, const std::string& id) {
    for (const auto& m : dump)
        if (m.at("msg_id") == id) return &m;
    return nullptr;
}

TEST_F(TheNetwork, ANewcomerFindsTheAreasOfItsHubSubscribesAndReceivesTheirMessages) {
    Node& ann = net->node(0);
    const std::string hello = ann.post(TALK, "Hello", "First words on the network.");
    ann.poll();
    ASSERT_EQ(ids_of(net->hub_dump(0, TALK)), std::vector<std::string>{hello});

    // Eve starts with an empty store: her poll asks for nothing she has not subscribed to.
    Node eve(net->dir() / "node5", "0xc1e00005", "Eve", net->deployment_values());
    eve.roads = {net->hub(1).road(), net->hub(0).road()};
    eve.poll();
    EXPECT_TRUE(eve.dump(TALK).empty());
    // The hub's catalogue gives her the area, not yet subscribed; she subscribes, and her
    // poll brings the message, verified.
    EXPECT_EQ(eve.must({"catalog", net->hub(0).road()}), "1\n");
    auto area_of = [&](const Json& areas) -> Json {
        for (const auto& a : areas)
            if (a.at("name") == TALK) return a;
        return nullptr;
    };
    const Json talk = area_of(Json::parse(eve.must({"areas"})));
    ASSERT_FALSE(talk.is_null());
    EXPECT_EQ(talk.at("subscribed"), false);
    eve.must({"subscribe", TALK});
    EXPECT_EQ(area_of(Json::parse(eve.must({"areas"}))).at("subscribed"), true);

    const Json results = eve.poll();
    ASSERT_EQ(results.size(), 2u);  // hubs B and A, in that order
    EXPECT_EQ(results[0].at("pulled"), 0);
    EXPECT_EQ(results[1].at("pulled"), 1);
    const Json got = eve.dump(TALK);
    ASSERT_EQ(ids_of(got), std::vector<std::string>{hello});
    EXPECT_EQ(got[0].at("body"), "First words on the network.");
    EXPECT_EQ(got[0].at("from_node"), ann.id());
    EXPECT_EQ(got[0].at("is_verified"), true);
    // Her poll of B came first, so B still lacks it; the next poll carries it on to B,
    // which Ann never reaches.
    EXPECT_TRUE(net->hub_dump(1, TALK).empty());
    const Json again = eve.poll();
    EXPECT_EQ(again[0].at("pushed"), 1);
    EXPECT_EQ(ids_of(net->hub_dump(1, TALK)), std::vector<std::string>{hello});
}

TEST_F(TheNetwork, AThreadWrittenOnSeveralNodesArrivesEverywhereInOrder) {
    // Each reply is written on a node that has just received what it answers.
    const std::string root = net->node(0).post(TALK, "Radios in the rain", "Who keeps a board outdoors?");
    ASSERT_TRUE(net->converge([&] { return everyone_has(TALK, {root}); }));
    const std::string r1 = net->node(3).reply(TALK, root, "Mine sits in a box on the roof.");
    ASSERT_TRUE(net->converge([&] { return everyone_has(TALK, {r1}); }));
    const std::string r2 = net->node(1).reply(TALK, r1, "Which box? Mine fogs up.");
    const std::string r3 = net->node(2).reply(TALK, root, "Indoors, by the window.");
    ASSERT_TRUE(net->converge([&] { return everyone_has(TALK, {r2, r3}); }));

    const std::map<std::string, std::string> parent{{r1, root}, {r2, r1}, {r3, root}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(net->node(i).name());
        const Json dump = net->node(i).dump(TALK);
        const auto ids = ids_of(dump);
        ASSERT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{root, r1, r2, r3}));
        ASSERT_EQ(ids.size(), 4u);  // each once
        for (const auto& m : dump) {
            EXPECT_EQ(m.at("is_verified"), true) << m.dump();
            const std::string id = m.at("msg_id");
            auto it = parent.find(id);
            if (it == parent.end()) {
                EXPECT_TRUE(!m.contains("reply_to_id") || m.at("reply_to_id").is_null()) << m.dump();
                continue;
            }
            EXPECT_EQ(m.at("reply_to_id"), it->second);
            // A reply comes after what it answers.
            const auto pos = std::find(ids.begin(), ids.end(), id) - ids.begin();
            const auto ppos = std::find(ids.begin(), ids.end(), it->second) - ids.begin();
            EXPECT_LT(ppos, pos);
        }
        EXPECT_EQ(find_msg(dump, r1)->at("subject"), "Re: Radios in the rain");
        EXPECT_EQ(find_msg(dump, r2)->at("from_node"), net->node(1).id());
    }
    // Settled: one more round moves nothing anywhere.
    for (std::size_t i = 0; i < 4; ++i) {
        for (const auto& r : net->node(i).poll()) {
            EXPECT_EQ(r.at("pulled"), 0) << net->node(i).name() << " " << r.dump();
            EXPECT_EQ(r.at("pushed"), 0) << net->node(i).name() << " " << r.dump();
        }
    }
}

TEST_F(TheNetwork, PersonalMailIsSealedEndToEndAndReachesOnlyItsRecipient) {
    Node& boris = net->node(1);
    Node& chen = net->node(2);
    // Boris learns Chen's encryption key from a verified message of Chen's.
    const std::string intro = chen.post(TALK, "Hi", "Chen here, reach me by netmail.");
    ASSERT_TRUE(net->converge([&] { return everyone_has(TALK, {intro}); }));

    const std::string secret = "The key to the shed is under the third stone.";
    const std::string mail = boris.post("NETMAIL", "Shed", secret, {"--to", chen.id(), "--to-user", "Chen"});
    ASSERT_TRUE(net->converge([&] { return !chen.inbox().empty(); }));

    const Json inbox = chen.inbox();
    ASSERT_EQ(ids_of(inbox), std::vector<std::string>{mail});
    EXPECT_EQ(inbox[0].at("body"), secret);
    EXPECT_EQ(inbox[0].at("from_node"), boris.id());
    EXPECT_EQ(inbox[0].at("is_verified"), true);

    // Hub B, the one both reach, holds it sealed: no text, only the box.
    bool on_a_hub = false;
    for (std::size_t h = 0; h < 3; ++h) {
        for (const auto& m : net->hub_dump(h, "NETMAIL")) {
            if (m.at("msg_id") != mail) continue;
            on_a_hub = true;
            EXPECT_EQ(m.at("body"), "") << "hub " << h;
            ASSERT_TRUE(m.contains("encrypted_body") && m.at("encrypted_body").is_string()) << m.dump();
            EXPECT_GT(m.at("encrypted_body").get<std::string>().size(), 2 * secret.size());
            EXPECT_EQ(m.at("encrypted_body").get<std::string>().find("shed"), std::string::npos);
        }
    }
    EXPECT_TRUE(on_a_hub);
    // Ann and Dana never get it, not even sealed.
    for (std::size_t i : {0u, 3u}) {
        EXPECT_FALSE(find_msg(net->node(i).dump("NETMAIL"), mail)) << net->node(i).name();
        EXPECT_TRUE(net->node(i).inbox().empty()) << net->node(i).name();
    }
}

TEST_F(TheNetwork, GovernanceByTheRootAndAModeratorConvergesOnEveryNodeAndHub) {
    Node& ann = net->node(0);  // holds the root key
    Node& boris = net->node(1);
    Node& chen = net->node(2);  // made moderator of EN.TALK
    Node& dana = net->node(3);
    constexpr const char* NEWS = "EN.NEWS";

    for (std::size_t i = 0; i < 4; ++i) net->node(i).must({"subscribe", NEWS, "News"});
    // Before approval no hub takes a post in a new area.
    const std::string early = boris.post(NEWS, "News", "Is this area open?");
    boris.poll();
    EXPECT_TRUE(net->hub_dump(0, NEWS).empty());
    EXPECT_TRUE(net->hub_dump(1, NEWS).empty());

    const std::string spam = dana.post(TALK, "Buy", "Cheap antennas, best prices!!!");
    const std::string fine = ann.post(TALK, "Weather", "Sunny all week.");
    ann.must({"gov", "--root", "--act", "AREA_APPROVE", "--area", NEWS});
    ann.must({"gov", "--root", "--act", "MOD_ADD", "--area", TALK, "--arg", chen.pubkey()});
    // A record of someone with no power over the area changes nothing anywhere.
    boris.must({"gov", "--act", "MSG_RETRACT", "--area", TALK, "--arg", fine});

    // Every store's view of both areas, nodes first, then hubs: one run per store.
    auto stores = [&] {
        std::vector<Json> out;
        for (std::size_t i = 0; i < 4; ++i) out.push_back(net->node(i).states({NEWS, TALK}));
        for (std::size_t h = 0; h < 3; ++h) out.push_back(net->hub_states(h, {NEWS, TALK}));
        return out;
    };
    auto has = [](const Json& list, const std::string& v) {
        return std::find(list.begin(), list.end(), Json(v)) != list.end();
    };
    std::vector<Json> seen;
    auto report = [&] {
        std::string out;
        for (const auto& s : seen) out += s.dump() + "\n";
        return out;
    };
    ASSERT_TRUE(net->converge([&] {
        seen = stores();
        return std::all_of(seen.begin(), seen.end(),
                           [&](const Json& s) {
                               return s[NEWS].at("state") == "approved" && has(s[TALK].at("moderators"), chen.pubkey());
                           }) &&
               std::all_of(seen.begin(), seen.begin() + 4,
                           [&](const Json& s) { return has(s[TALK].at("ids"), spam) && has(s[TALK].at("ids"), fine); });
    })) << report();

    // The moderator retracts the spam; in the approved area a post now travels everywhere.
    // (The early post stays with Boris for now: the hubs acknowledged it when they refused
    // it, and a node does not push a message again to a hub that acknowledged it.)
    chen.must({"gov", "--act", "MSG_RETRACT", "--area", TALK, "--arg", spam});
    const std::string news = dana.post(NEWS, "News", "The area is open.");
    ASSERT_TRUE(net->converge([&] {
        seen = stores();
        return std::all_of(seen.begin(), seen.end(), [&](const Json& s) {
            return has(s[TALK].at("retracted"), spam) && has(s[NEWS].at("ids"), news);
        });
    })) << report();
    for (const auto& s : seen) EXPECT_FALSE(has(s[TALK].at("retracted"), fine)) << s.dump();
    EXPECT_TRUE(has(seen[1][NEWS].at("ids"), early));  // Boris keeps his early post
    for (std::size_t i = 0; i < 4; ++i) {
        const Json talk = net->node(i).dump(TALK);
        ASSERT_TRUE(find_msg(talk, spam)) << net->node(i).name();
        EXPECT_EQ(find_msg(talk, spam)->at("retracted"), true);
        EXPECT_EQ(find_msg(talk, fine)->at("retracted"), false);
    }
}

// How many messages a hub's store holds in `area`, read in this process.
std::size_t hub_count(const Hub& hub, const std::string& area) {
    vesk::database::DbFileOverride use(hub.db());
    const auto n = DatabaseManager::get_message_hashes_for_area(area).size();
    DatabaseManager::close_thread_connection();
    return n;
}

TEST_F(TheNetwork, AHubKilledAndRestartedMidSyncLosesNothingAndDuplicatesNothing) {
    constexpr int N = 400;
    Node& ann = net->node(0);
    Node& boris = net->node(1);
    Hub& a = net->hub(0);
    const std::string out = ann.must({"post", "--area", TALK, "--subject", "Log", "--body",
                                      "An entry of the station log.", "--count", std::to_string(N)});
    std::vector<std::string> ids;
    for (std::size_t p = 0, q; (q = out.find('\n', p)) != std::string::npos; p = q + 1)
        ids.push_back(out.substr(p, q - p));
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(N));

    // Ann's poll pushes the log to hub A; the hub dies in the middle of it.
    std::size_t at_kill = 0;
    {
        Child poll({node_exe(), "sync", a.road()}, {{"TK_VESK_HOME", ann.home().string()}}, net->dir() / "poll1.out",
                   net->dir() / "poll1.err");
        ASSERT_TRUE(poll.started());
        ASSERT_TRUE(wait_until([&] { return hub_count(a, TALK) >= 20 || !poll.alive(); }, 120s, 1ms));
        at_kill = hub_count(a, TALK);
        a.kill_hard();
        // The poll ends by itself, without a crash, reporting what it could do.
        const auto status = poll.wait(120s);
        ASSERT_TRUE(status) << "the poll hangs after the hub died";
        EXPECT_EQ(*status, 0) << poll.err();
    }
    ASSERT_GT(at_kill, 0u);
    ASSERT_LT(at_kill, static_cast<std::size_t>(N)) << "the hub was not killed in the middle of the push";

    // The hub comes back on its store and port; the next polls complete the transfer.
    a.start();
    ASSERT_TRUE(net->converge([&] { return hub_count(a, TALK) == static_cast<std::size_t>(N); }, 4, {1, 2, 3}));
    const auto hub_ids = ids_of(net->hub_dump(0, TALK));
    EXPECT_EQ(std::set<std::string>(hub_ids.begin(), hub_ids.end()), std::set<std::string>(ids.begin(), ids.end()));
    EXPECT_EQ(hub_ids.size(), static_cast<std::size_t>(N));

    // Boris pulls it all once; a second poll moves nothing.
    const Json first = boris.poll();
    EXPECT_EQ(first[0].at("pulled"), N);
    const auto got = ids_of(boris.dump(TALK));
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), std::set<std::string>(ids.begin(), ids.end()));
    EXPECT_EQ(got.size(), static_cast<std::size_t>(N));
    const Json again = boris.poll();
    EXPECT_EQ(again[0].at("pulled"), 0);
    EXPECT_EQ(again[0].at("pushed"), 0);
    EXPECT_TRUE(a.alive()) << a.err();
}

TEST_F(TheNetwork, ANodeOfflineForAWhileCatchesUpInOnePoll) {
    Node& dana = net->node(3);
    std::vector<std::string> written;
    // While Dana is away, three others talk over several rounds. Each writes a text of its
    // own every round: the same text by the same author in the same minute carries the same
    // signature, and a second message under it reads as a replay.
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < 3; ++i)
            written.push_back(net->node(i).post(TALK, "Round " + std::to_string(round),
                                                "From " + net->node(i).name() + " in round " + std::to_string(round)));
        net->poll_round({3});
    }
    written.push_back(net->node(1).reply(TALK, written.front(), "Late answer."));
    ASSERT_TRUE(net->converge(
        [&] {
            const auto on_c = ids_of(net->hub_dump(2, TALK));
            return std::all_of(written.begin(), written.end(), [&](const std::string& id) {
                return std::find(on_c.begin(), on_c.end(), id) != on_c.end();
            });
        },
        6, {3}));
    EXPECT_TRUE(dana.dump(TALK).empty());

    const Json r = dana.poll();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].at("pulled"), static_cast<int>(written.size()));
    const Json got = dana.dump(TALK);
    const auto ids = ids_of(got);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), std::set<std::string>(written.begin(), written.end()));
    for (const auto& m : got) EXPECT_EQ(m.at("is_verified"), true);
    EXPECT_GE(net->relay().pairings(), 1);  // everything came through the relay
}

}  // namespace
