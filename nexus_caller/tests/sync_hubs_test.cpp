// Mail polls of clients against real stand-alone hubs on loopback: every area in
// step, personal mail to its recipient only, a hub that goes away mid-pass, a hub
// with an unreadable message, and a cancelled pass.
#include <csignal>

#include "tools/testkit/hub_process.h"
#include "sync_support.h"

namespace {

using namespace synctest;
using vesk::testkit::HubProcess;

// Fixture in which hubs are HubProcess objects while clients live in the test process. A client is
// a store chosen with use_client_store plus a node id given to poll(), so switching client means
// changing both.
class HubPoll : public SyncTest {
protected:
    // A stand-alone hub with node id `id`.
    std::unique_ptr<HubProcess> start_hub(const std::string& id) {
        vesk::testkit::HubSpec spec;
        spec.node_id = id;
        return std::make_unique<HubProcess>(spec);
    }
    static std::filesystem::path store_of(HubProcess& h) { return h.home() / "tk-vesk.db"; }
    // Writes straight into the hub's database file instead of pushing over the network, so a
    // test's counts hold only what its own polls moved. The result of add_message is dropped here;
    // a message that was not stored would show up only as a wrong count later.
    static void seed(HubProcess& h, const std::vector<Message>& ms) {
        in_store(store_of(h), [&] {
            for (const auto& m : ms) DatabaseManager::add_message(m);
            return 0;
        });
    }
    // Reads the hub's own database, so a test sees what the hub really keeps and not just what the
    // client's counters claim.
    static std::set<std::string> hub_ids(HubProcess& h, const std::string& area) {
        return in_store(store_of(h), [&] { return ids_of(DatabaseManager::get_messages_for_area(area)); });
    }
    static nc::TcpTarget target(HubProcess& h) { return {"127.0.0.1", h.port()}; }

    // Runs one whole pass against whichever client store was selected last, so call
    // use_client_store first. The order of `targets` matters, and `cancel` may stay null when a
    // test does not stop the pass.
    Payload poll(const std::string& own, std::vector<nc::TcpTarget> targets, nc::SyncArgs o = {},
                 std::shared_ptr<nc::Event> cancel = nullptr) {
        nc::RequestContext c;
        c.node_id = own;
        c.targets = std::move(targets);
        c.cancel_event = std::move(cancel);
        c.timing = timing;
        return nc::sync_all_subscriptions(c, o);
    }
    // Uses at(), which throws on a missing key, so a count dropped from the result fails the test
    // instead of passing as zero.
    static int as_int(const Payload& r, const char* k) { return r.at(k).get<int>(); }
};

TEST_F(HubPoll, TwoHubsAndTwoClientsComeIntoStepAndASecondPollMovesNothing) {
    auto h1 = start_hub("0xa1");
    auto h2 = start_hub("0xa2");
    seed(*h1, {signed_message(hex_id(1), "EN.TALK", "0xe1"), signed_message(hex_id(2), "EN.TALK", "0xe1"),
               signed_message(hex_id(3), "RU.TALK", "0xe1")});
    seed(*h2, {signed_message(hex_id(4), "RU.TALK", "0xe2"), signed_message(hex_id(5), "ZH.TALK", "0xe2")});

    // Client A knows EN.TALK and RU.TALK and wrote one message of its own.
    use_client_store("a.db");
    // There is no add_echo_area for this client: storing a message in an area is enough to have
    // that area polled, whereas an empty store polls NETMAIL alone.
    ASSERT_TRUE(DatabaseManager::add_message(signed_message(hex_id(10), "EN.TALK", "0xc1")));
    ASSERT_TRUE(DatabaseManager::add_message(signed_message(hex_id(11), "RU.TALK", "0xc1")));
    // Hub 1 holds 1, 2 and 3, and A holds 10 and 11, so three come in and two go out. Afterwards
    // both hold the same five.
    auto r = poll("0xc1", {target(*h1)});
    EXPECT_EQ(as_int(r, "pulled"), 3);
    EXPECT_EQ(as_int(r, "pushed"), 2);
    EXPECT_EQ(as_int(r, "expected"), 3);
    EXPECT_EQ(r["responded"], true);
    EXPECT_EQ(hub_ids(*h1, "EN.TALK"), (std::set<std::string>{hex_id(1), hex_id(2), hex_id(10)}));
    EXPECT_EQ(hub_ids(*h1, "RU.TALK"), (std::set<std::string>{hex_id(3), hex_id(11)}));
    EXPECT_TRUE(DatabaseManager::is_initial_replication_done("EN.TALK"));

    // The same client against the second hub carries mail both ways.
    r = poll("0xc1", {target(*h2)});
    EXPECT_EQ(as_int(r, "pulled"), 1);  // RU 4; ZH.TALK is not an area of A's
    // Hub 2 has none of the five messages A now holds (1, 2, 3, 10, 11), including the three that
    // A only fetched from hub 1. A client therefore passes on other nodes' mail as well as its
    // own.
    EXPECT_EQ(as_int(r, "pushed"), 5);
    EXPECT_EQ(hub_ids(*h2, "EN.TALK"), (std::set<std::string>{hex_id(1), hex_id(2), hex_id(10)}));

    // Polls right after move nothing, on either hub.
    for (auto* h : {h1.get(), h2.get()}) {
        r = poll("0xc1", {target(*h)});
        EXPECT_EQ(as_int(r, "pulled"), 0);
        EXPECT_EQ(as_int(r, "pushed"), h == h1.get() ? 1 : 0);  // RU 4 reaches hub 1
        r = poll("0xc1", {target(*h)});
        EXPECT_EQ(as_int(r, "pulled"), 0);
        EXPECT_EQ(as_int(r, "pushed"), 0);
    }

    // Client B, new, with both hubs as targets: the first that answers serves it.
    use_client_store("b.db");
    DatabaseManager::add_echo_area("EN.TALK", "English");
    DatabaseManager::add_echo_area("RU.TALK", "Russian");
    DatabaseManager::add_echo_area("ZH.TALK", "Chinese");
    r = poll("0xc2", {target(*h2), target(*h1)});
    // Seven is the full content of hub 2: EN 1, 2, 10; RU 3, 4, 11; ZH 5. Hub 1 has no ZH.TALK
    // message and could give only six, so the count shows that the first target served. Zero
    // pushed shows that message 5 was not carried on to hub 1.
    EXPECT_EQ(as_int(r, "pulled"), 7);
    EXPECT_EQ(as_int(r, "pushed"), 0);
    r = poll("0xc2", {target(*h2), target(*h1)});
    EXPECT_EQ(as_int(r, "pulled") + as_int(r, "pushed"), 0);
}

TEST_F(HubPoll, ThreeHubsShareOneHistoryThroughAPollingClient) {
    std::vector<std::unique_ptr<HubProcess>> hubs;
    for (int i = 0; i < 3; ++i) {
        hubs.push_back(start_hub("0xb" + std::to_string(i)));
        seed(*hubs.back(), {signed_message(hex_id(20 + i), "EN.TALK", "0xe" + std::to_string(i))});
    }
    use_client_store("c.db");
    DatabaseManager::add_echo_area("EN.TALK", "English");
    // One pass is not enough. After it hub 0 has only 20, hub 1 has 20 and 21, and hub 2 has all
    // three, because the client gathers messages as it goes. The second pass takes 21 and 22 back
    // to hub 0 and 22 to hub 1.
    for (int pass = 0; pass < 2; ++pass) {
        for (auto& h : hubs) poll("0xc3", {target(*h)});
    }
    const std::set<std::string> all{hex_id(20), hex_id(21), hex_id(22)};
    for (auto& h : hubs) EXPECT_EQ(hub_ids(*h, "EN.TALK"), all);
    EXPECT_EQ(ids_of(DatabaseManager::get_messages_for_area("EN.TALK")), all);
    for (auto& h : hubs) {
        auto r = poll("0xc3", {target(*h)});
        EXPECT_EQ(as_int(r, "pulled") + as_int(r, "pushed"), 0);
    }
}

TEST_F(HubPoll, PersonalMailReachesOnlyItsRecipientSealedWhenTheKeyIsKnown) {
    auto hub = start_hub("0xa1");
    // The key this process reports as its own plays the part of B's key, which is why B's poll
    // further down can open the sealed body.
    const std::string key_b = vesk::crypto::get_encryption_public_key_hex();

    // A knows B's encryption key, not D's.
    use_client_store("a.db");
    ASSERT_TRUE(DatabaseManager::remember_encryption_key("0xb0b", key_b));
    Message to_b =
        signed_message(hex_id(30), "NETMAIL", "0xa0a", std::string("0xb0b"), "2026-12-15 20:00", 7, "for B only");
    Message to_d = signed_message(hex_id(31), "NETMAIL", "0xa0a", std::string("0xd0d"), "2026-12-15 20:01", 7,
                                  "for D, no key known");
    ASSERT_TRUE(DatabaseManager::add_message(to_b));
    ASSERT_TRUE(DatabaseManager::add_message(to_d));
    auto r = poll("0xa0a", {target(*hub)});
    EXPECT_EQ(as_int(r, "pushed"), 2);

    auto held = in_store(store_of(*hub), [] { return DatabaseManager::get_messages_for_area("NETMAIL"); });
    ASSERT_EQ(held.size(), 2u);
    // Messages are told apart by id, so the order the store returns them in does not matter. The
    // sealed one has an empty body beside its encrypted_body, while the one for D, whose key A
    // lacks, is held as plain text.
    for (const auto& m : held) {
        if (m.msg_id == hex_id(30)) {
            EXPECT_EQ(m.body, "");
            ASSERT_TRUE(m.encrypted_body);
            EXPECT_FALSE(m.encrypted_body->empty());
        } else {
            EXPECT_EQ(m.body, "for D, no key known");
        }
    }
    // A second poll does not push them again, although the hub never offers them to A.
    r = poll("0xa0a", {target(*hub)});
    EXPECT_EQ(as_int(r, "pushed"), 0);

    use_client_store("b.db");
    r = poll("0xb0b", {target(*hub)});
    // The hub holds two personal messages, yet B gets one: the message for D is not handed to it.
    EXPECT_EQ(as_int(r, "pulled"), 1);
    auto got = DatabaseManager::get_messages_for_area("NETMAIL");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, "for B only");
    // The body is readable again in B's store and the message still counts as verified after being
    // sealed and opened.
    EXPECT_EQ(got[0].is_verified, true);

    use_client_store("c.db");
    r = poll("0xc0c", {target(*hub)});
    EXPECT_EQ(as_int(r, "pulled"), 0);
    EXPECT_TRUE(DatabaseManager::get_messages_for_area("NETMAIL").empty());
}

TEST_F(HubPoll, AHubThatGoesAwayMidPassIsReplacedByTheNextTarget) {
    auto h1 = start_hub("0xa1");
    auto h2 = start_hub("0xa2");
    const std::vector<std::string> areas{"EN.TALK", "RU.TALK", "ZH.TALK"};
    std::vector<Message> all;
    for (std::size_t i = 0; i < areas.size(); ++i) {
        for (int j = 0; j < 3; ++j) all.push_back(signed_message(hex_id(100 + int(i) * 10 + j), areas[i], "0xe1"));
    }
    seed(*h1, all);
    seed(*h2, all);
    use_client_store("a.db");
    for (const auto& a : areas) DatabaseManager::add_echo_area(a, a);

    nc::SyncArgs o;
    // A single worker takes the areas one after another, so stopping the first hub after one
    // finished area leaves others still to be done.
    o.max_workers = 1;
    std::mutex m;
    std::vector<int> completed;
    o.on_progress = [&](int done, int total, const std::string&, int, int) {
        std::lock_guard l(m);
        // Four is the three echo areas plus NETMAIL, which is part of the pass without being
        // added.
        EXPECT_EQ(total, 4);
        // The same `done` value can be reported more than once, so only changes are recorded.
        if (completed.empty() || completed.back() != done) completed.push_back(done);
        if (done == 1 && h1) h1->stop();
    };
    auto r = poll("0xc1", {target(*h1), target(*h2)}, o);
    // Three areas of three messages each. Both hubs were seeded with the same nine, so whatever
    // the first had not delivered when it stopped can come from the second, with nothing lost or
    // counted twice.
    EXPECT_EQ(as_int(r, "pulled"), 9);
    EXPECT_EQ(r["responded"], true);
    EXPECT_EQ(completed.back(), 4);
    EXPECT_EQ(ids_of(DatabaseManager::get_messages_for_area("ZH.TALK")).size(), 3u);
}

TEST_F(HubPoll, AnUnreadableMessageFailsNeitherItsAreaNorThePoll) {
    const Message good = signed_message(hex_id(1), "EN.TALK", "0xe1");
    Payload broken = signed_message(hex_id(2), "EN.TALK", "0xe1").to_dict();
    // An array where a string belongs spoils this one message only; the JSON and the frame around
    // it stay valid, so the client gets as far as reading the messages one by one.
    broken["from_node"] = Payload::array();
    ScriptedHub hub([&](int fd, const std::optional<Bytes>& req) {
        if (!req) return;
        auto u = ff::FrameForge::unpack(*req);
        const std::string area = u.payload.value("area", "");
        if (u.packet_type == ff::SYNC_REQ) {
            // Areas other than EN.TALK get an empty offer, which makes message 3 in RU.TALK one
            // the hub lacks and so one the client pushes.
            Payload offer = Payload::array();
            if (area == "EN.TALK") offer = {{{"msg_id", hex_id(1)}}, {{"msg_id", hex_id(2)}}};
            send_frame_to(fd, pack(ff::SYNC_OFFER, "0x99", {{"area", area}, {"offer", offer}}));
        } else if (u.packet_type == ff::GET_DATA) {
            // The broken message goes first, so a reader that gave up at the first failure would
            // lose the good one behind it and the pulled count would be 0.
            send_frame_to(fd, pack(ff::RESP_DATA, "0x99", {{"area", area}, {"messages", {broken, good.to_dict()}}}));
        } else if (u.packet_type == ff::ECHO_MSG) {
            send_frame_to(fd, pack(ff::ACK, "0x99", {{"status", "OK"}}));
        }
    });
    use_client_store("a.db");
    DatabaseManager::add_echo_area("EN.TALK", "English");
    DatabaseManager::add_echo_area("RU.TALK", "Russian");
    ASSERT_TRUE(DatabaseManager::add_message(signed_message(hex_id(3), "RU.TALK", "0xc1")));
    auto r = poll("0xc1", {hub.target()});
    EXPECT_EQ(as_int(r, "pulled"), 1);
    EXPECT_EQ(as_int(r, "pushed"), 1);
    // The expected count follows what was offered (1 and 2), and the pulled count what was stored
    // (1 alone), so the two may differ in a poll that otherwise succeeds.
    EXPECT_EQ(as_int(r, "expected"), 2);
    EXPECT_EQ(r["responded"], true);
    EXPECT_EQ(ids_of(DatabaseManager::get_messages_for_area("EN.TALK")), (std::set<std::string>{hex_id(1)}));
}

TEST_F(HubPoll, CancelStopsTheAreasNotYetStartedAndStillReportsEveryArea) {
    auto hub = start_hub("0xa1");
    seed(*hub, {signed_message(hex_id(1), "EN.TALK", "0xe1"), signed_message(hex_id(2), "RU.TALK", "0xe1"),
                signed_message(hex_id(3), "ZH.TALK", "0xe1")});
    use_client_store("a.db");
    for (const char* a : {"EN.TALK", "RU.TALK", "ZH.TALK"}) DatabaseManager::add_echo_area(a, a);
    auto ev = std::make_shared<nc::Event>();
    nc::SyncArgs o;
    // With more workers, RU.TALK or ZH.TALK could already be running when the event is set, and
    // the counts below would vary from run to run.
    o.max_workers = 1;
    std::mutex m;
    std::vector<std::pair<int, std::string>> reports;
    o.on_progress = [&](int done, int, const std::string& area, int pulled, int) {
        std::lock_guard l(m);
        reports.emplace_back(done, area);
        // Set while the first area stores its message: the others never start.
        if (area == "EN.TALK" && pulled == 1) ev->set();
    };
    auto r = poll("0xc1", {target(*hub)}, o, ev);
    // The whole payload is compared, so an extra key fails too. Only EN.TALK's one message is
    // expected: areas that never started add nothing to that count.
    EXPECT_EQ(r, (Payload{{"pulled", 1}, {"pushed", 0}, {"expected", 1}, {"responded", true}}));
    std::lock_guard l(m);
    // The done count still climbs to 4, three areas plus NETMAIL, although the pass was cancelled
    // during the first, so a progress display reaches its end.
    EXPECT_EQ(reports.back(), (std::pair<int, std::string>{4, "NETMAIL"}));
    EXPECT_TRUE(DatabaseManager::get_messages_for_area("RU.TALK").empty());
    EXPECT_TRUE(DatabaseManager::get_messages_for_area("ZH.TALK").empty());
}

TEST_F(HubPoll, NoAreasMeansNetmailAlone) {
    auto hub = start_hub("0xa1");
    use_client_store("a.db");
    std::mutex m;
    std::vector<int> totals;
    nc::SyncArgs o;
    o.on_progress = [&](int, int total, const std::string& area, int, int) {
        std::lock_guard l(m);
        totals.push_back(total);
        EXPECT_EQ(area, "NETMAIL");
    };
    auto r = poll("0xc1", {target(*hub)}, o);
    // A pass with nothing to move still reports that the hub responded, which keeps an idle poll
    // distinct from one that nobody answered.
    EXPECT_EQ(r, (Payload{{"pulled", 0}, {"pushed", 0}, {"expected", 0}, {"responded", true}}));
    EXPECT_EQ(totals, std::vector<int>({1, 1}));  // the missing count, then the area done
}

}  // namespace
