// One area with one hub over loopback TCP: the hub request server in this process
// with a store of its own, or a scripted hub for answers no real hub gives.
#include "sync_support.h"
#include "nexus_caller/tests/test_peer.h"

namespace {

using namespace synctest;

class SyncArea : public SyncTest {};

// A scripted hub answering each request type with a fixed payload.
ScriptedHub::Script answering(std::map<int, Payload> by_type, std::uint32_t hub = 0x99) {
    // Both captures are by value: the hub runs the script on its own threads long after this
    // function has returned.
    return [by_type = std::move(by_type), hub](int fd, const std::optional<Bytes>& req) {
        if (!req) return;
        auto u = ff::FrameForge::unpack(*req);
        auto it = by_type.find(u.packet_type);
        // A type missing from the map gets no answer at all; the connection is just closed, which
        // the client sees as silence.
        if (it == by_type.end()) return;
        // The answer's type follows from the request's: SYNC_REQ gets SYNC_OFFER, GET_DATA gets
        // RESP_DATA, and anything else in the map gets ACK.
        send_frame_to(fd,
                      ff::FrameForge::pack(static_cast<ff::PacketType>(u.packet_type == ff::SYNC_REQ   ? ff::SYNC_OFFER
                                                                       : u.packet_type == ff::GET_DATA ? ff::RESP_DATA
                                                                                                       : ff::ACK),
                                           hub, it->second));
    };
}

std::vector<ff::UnpackedFrame> decoded(const std::vector<Bytes>& frames) {
    std::vector<ff::UnpackedFrame> out;
    for (const auto& f : frames) out.push_back(ff::FrameForge::unpack(f));
    return out;
}

// Both directions in one call: ids 1 to 3 exist only in the hub's store and id 100 only in the
// client's, so a full sync has to move three one way and one the other.
TEST_F(SyncArea, PullsWhatItLacksPushesWhatTheHubLacksThenMovesNothing) {
    LocalHub hub("0x77", file("hub.db"));
    for (int i = 1; i <= 3; ++i) hub.add(signed_message(hex_id(i), "EN.TALK", "0xa1"));
    const Message mine = signed_message(hex_id(100), "EN.TALK", "0xc1", "*", "2026-12-15 21:00", 9);
    ASSERT_TRUE(DatabaseManager::add_message(mine));

    auto c = client_for(hub.target());
    // Starting at -1 tells a callback that was never called from one called with 0.
    int missing_known = -1, pulled_calls = 0;
    nc::SyncAreaOptions so;
    so.on_missing_known = [&](int n) { missing_known = n; };
    so.on_message_pulled = [&] { ++pulled_calls; };
    auto r = c.sync_area("EN.TALK", so);
    EXPECT_EQ(r, (Payload{{"pulled", 3}, {"pushed", 1}, {"responded", true}}));
    // The number missing is reported once the offer is known, while on_message_pulled runs once
    // per message taken; here both come to 3.
    EXPECT_EQ(missing_known, 3);
    EXPECT_EQ(pulled_calls, 3);
    EXPECT_EQ(ids_of(DatabaseManager::get_messages_for_area("EN.TALK")),
              (std::set<std::string>{hex_id(1), hex_id(2), hex_id(3), hex_id(100)}));
    for (const auto& m : DatabaseManager::get_messages_for_area("EN.TALK")) EXPECT_EQ(m.is_verified, true) << m.msg_id;
    EXPECT_EQ(ids_of(hub.messages("EN.TALK")).count(hex_id(100)), 1u);
    // The acknowledgement is kept in the client's store under the hub's node id, and later polls
    // consult it before pushing.
    EXPECT_TRUE(DatabaseManager::is_hub_acked("0x77", hex_id(100)));

    // A second poll right after: the hub has everything, nothing moves.
    auto again = client_for(hub.target());
    // The hub's offer now lists all four ids and the client holds the same four, so both
    // differences are empty; responded stays true because an offer did arrive.
    EXPECT_EQ(again.sync_area("EN.TALK"), (Payload{{"pulled", 0}, {"pushed", 0}, {"responded", true}}));
}

TEST_F(SyncArea, AcknowledgedPushIsNotRepeatedAfterTheWindowWhileTheStoreRemembersIt) {
    // The hub acknowledges but never lists what it was given (as a hub that keeps
    // personal mail for others out of offers): one push, not one per poll.
    std::atomic<int> pushes{0};
    // The counter is captured by reference and raised on the hub's worker threads, hence the
    // atomic; it is declared before the hub so that it outlives them.
    ScriptedHub hub([&](int fd, const std::optional<Bytes>& req) {
        if (!req) return;
        auto u = ff::FrameForge::unpack(*req);
        if (u.packet_type == ff::SYNC_REQ) {
            // The offer stays empty even after the push, so by comparison alone the client would
            // find its message lacking at the hub on every poll.
            send_frame_to(fd, pack(ff::SYNC_OFFER, "0x99", {{"area", "EN.TALK"}, {"offer", Payload::array()}}));
        } else if (u.packet_type == ff::ECHO_MSG) {
            ++pushes;
            send_frame_to(fd, pack(ff::ACK, "0x99", {{"status", "OK"}}));
        }
    });
    ASSERT_TRUE(DatabaseManager::add_message(signed_message(hex_id(5), "EN.TALK", "0xc1")));
    auto clock = std::make_shared<vesk::clock::ManualClock>(1000.0, 1'000'000.0);
    // Each poll builds a new client on the same clock. Nothing held in a client object can
    // therefore explain why the second one pushes nothing.
    EXPECT_EQ(client_for(hub.target(), "0xc1", clock).sync_area("EN.TALK")["pushed"], 1);
    clock->advance(121.0);  // beyond the in-process window: the store's record holds
    // 121 seconds is past the 120 second window that SyncDedup below measures, so only the stored
    // acknowledgement can hold the push back.
    EXPECT_EQ(client_for(hub.target(), "0xc1", clock).sync_area("EN.TALK")["pushed"], 0);
    EXPECT_EQ(pushes.load(), 1);
}

// A push with a body over the bound is refused by the hub, acknowledged all the same and
// so not pushed again; the small one pushed with it is stored.
TEST_F(SyncArea, AnOversizedPushIsRefusedAcknowledgedAndNotRepeated) {
    LocalHub hub("0x77", file("hub.db"));
    const Message big =
        signed_message(hex_id(70), "EN.TALK", "0xc1", "*", "2026-12-15 21:00", 9, std::string(70000, 'b'));
    const Message small = signed_message(hex_id(71), "EN.TALK", "0xc1", "*", "2026-12-15 21:01", 9);
    ASSERT_TRUE(DatabaseManager::add_message(big));  // written here before any bound existed
    ASSERT_TRUE(DatabaseManager::add_message(small));
    auto clock = std::make_shared<vesk::clock::ManualClock>(1000.0, 1'000'000.0);
    // Counts acknowledged pushes, not stored ones: both messages are acknowledged, though the next
    // check finds only the small one at the hub.
    EXPECT_EQ(client_for(hub.target(), "0xc1", clock).sync_area("EN.TALK")["pushed"], 2);
    EXPECT_EQ(ids_of(hub.messages("EN.TALK")), std::set<std::string>{small.msg_id});
    // Without this record the refused message would be sent again on every poll, since the hub
    // will never list it in an offer.
    EXPECT_TRUE(DatabaseManager::is_hub_acked("0x77", big.msg_id));
    clock->advance(121.0);  // beyond the in-process window: the store's record holds
    EXPECT_EQ(client_for(hub.target(), "0xc1", clock).sync_area("EN.TALK")["pushed"], 0);
    // Checked again to show that the second poll did not get the large message in by another way.
    EXPECT_EQ(ids_of(hub.messages("EN.TALK")), std::set<std::string>{small.msg_id});
}

TEST_F(SyncArea, MessagesOlderThanTheTimeBoundAreNotPushed) {
    LocalHub hub("0x77", file("hub.db"));
    ASSERT_TRUE(DatabaseManager::add_message(signed_message(hex_id(1), "EN.TALK", "0xc1", "*", "2026-01-01 10:00")));
    ASSERT_TRUE(DatabaseManager::add_message(signed_message(hex_id(2), "EN.TALK", "0xc1", "*", "2026-12-01 10:00")));
    nc::SyncAreaOptions so;
    // The bound falls between the two messages: January is before June and stays here, December is
    // after it and is pushed.
    so.since_ts = "2026-06-01 00:00";
    EXPECT_EQ(client_for(hub.target()).sync_area("EN.TALK", so)["pushed"], 1);
    EXPECT_EQ(ids_of(hub.messages("EN.TALK")), (std::set<std::string>{hex_id(2)}));
}

TEST_F(SyncArea, EncryptionKeyIsLearnedOnlyFromAVerifiedMessage) {
    LocalHub hub("0x77", file("hub.db"));
    Message forged = signed_message(hex_id(1), "EN.TALK", "0xbad");
    // Altering the body after signing breaks the signature, and the planted encryption key is the
    // thing that must not be learned from such a message.
    forged.body = "changed after signing";
    forged.sender_enc_pubkey = std::string(64, 'a');
    Message honest = signed_message(hex_id(2), "EN.TALK", "0xfee", "*", "2026-12-15 20:00", 11);
    hub.add(forged);
    hub.add(honest);
    // Both count as pulled: a message that fails verification is still stored, only marked as not
    // verified, as the last check of the test confirms.
    EXPECT_EQ(client_for(hub.target()).sync_area("EN.TALK")["pulled"], 2);
    EXPECT_EQ(DatabaseManager::get_known_encryption_key("0xbad"), std::nullopt);
    EXPECT_EQ(DatabaseManager::get_known_encryption_key("0xfee"), honest.sender_enc_pubkey);
    EXPECT_EQ(DatabaseManager::get_message(hex_id(1))->is_verified, false);
}

// The author key pinned for a node decides: a message signed by another key
// is stored as a mismatch (not verified), teaches no encryption key and pins
// nothing; the first key seen is pinned, and the pinned key still teaches.
TEST_F(SyncArea, AuthorKeyDifferentFromThePinnedOneIsAMismatch) {
    // Rebuilds the public key that signed_message uses for author number n, by filling the seed
    // with n. The two must stay in step, or the pins set here would match no message.
    auto author_key = [](std::uint8_t n) {
        std::array<std::uint8_t, 32> seed{};
        seed.fill(n);
        return vesk::crypto::SigningKey(seed).public_key_hex();
    };
    // The encryption secret for author n is filled with n + 1, so the signing and encryption keys
    // of one author come from different bytes.
    auto encryption_key = [](std::uint8_t n) {
        std::array<std::uint8_t, 32> secret{};
        secret.fill(static_cast<std::uint8_t>(n + 1));
        return vesk::crypto::EncryptionKey(secret).public_key_hex();
    };
    struct Sent {
        std::uint8_t author;
        bool carries_encryption_key;
        bool verified;  // as stored
    };
    struct Case {
        const char* name;
        // Empty means no author key is pinned for the node before the pull; in encryption_after,
        // empty means no encryption key may be known afterwards.
        std::optional<std::uint8_t> pinned_before;
        std::vector<Sent> batch;  // pulled in this order
        std::uint8_t pinned_after;
        std::optional<std::uint8_t> encryption_after;
    };
    // The fourth case in steps: author 7 pins itself but carries no encryption key, author 9 then
    // mismatches and its key is ignored, and the second message of author 7 teaches key 7. In the
    // fifth case 9 comes first and is pinned, so the later 7 is refused: the order of arrival
    // decides, not who owns the node.
    const std::vector<Case> cases{
        {"first key seen is pinned and teaches", std::nullopt, {{7, true, true}}, 7, 7},
        {"pinned key still teaches", 7, {{7, true, true}}, 7, 7},
        {"other key: mismatch, teaches nothing", 7, {{9, true, false}}, 7, std::nullopt},
        {"first of a batch pins, a later other key is a mismatch",
         std::nullopt,
         {{7, false, true}, {9, true, false}, {7, true, true}},
         7,
         7},
        {"forger first in a batch pins, the later owner is the mismatch",
         std::nullopt,
         {{9, false, true}, {7, true, false}},
         9,
         std::nullopt},
    };
    // One hub and one store serve all cases. Ids keep counting up and messages of earlier cases
    // are already held, so each sync pulls just the batch of its own case.
    LocalHub hub("0x77", file("hub.db"));
    int n = 0;
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const Case& k = cases[c];
        // A node of its own for each case, 0xd0 to 0xd4, keeps a key pinned in one case from
        // deciding the next.
        const std::string node = "0xd" + std::to_string(c);
        if (k.pinned_before) DatabaseManager::pin_node_author(node, author_key(*k.pinned_before));
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < k.batch.size(); ++i) {
            // The index becomes the last digit of the minute, giving the batch rising timestamps;
            // this form holds for up to ten messages.
            Message m = signed_message(hex_id(++n), "EN.TALK", node, "*", "2026-12-15 20:0" + std::to_string(i),
                                       k.batch[i].author);
            // Removed after signing, yet the message is still expected to verify, so the
            // encryption key is not part of what the signature covers.
            if (!k.batch[i].carries_encryption_key) m.sender_enc_pubkey.reset();
            hub.add(m);
            ids.push_back(m.msg_id);
        }
        EXPECT_EQ(client_for(hub.target()).sync_area("EN.TALK")["pulled"], static_cast<int>(ids.size())) << k.name;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const auto stored = DatabaseManager::get_message(ids[i]);
            ASSERT_TRUE(stored) << k.name;
            EXPECT_EQ(stored->is_verified, k.batch[i].verified) << k.name << " #" << i;
        }
        const auto identity = DatabaseManager::get_node_identity(node);
        ASSERT_TRUE(identity) << k.name;
        // Compared even in the mismatch cases, where the point is that a refused key did not
        // replace the pinned one.
        EXPECT_EQ(identity->author_pubkey, author_key(k.pinned_after)) << k.name;
        EXPECT_EQ(DatabaseManager::get_known_encryption_key(node),
                  k.encryption_after ? std::optional(encryption_key(*k.encryption_after)) : std::nullopt)
            << k.name;
    }
}

TEST_F(SyncArea, NetmailForOthersIsStoredButNotCountedAndNoBoundIsSent) {
    // The hub sees this client as another hub and offers all personal mail.
    LocalHub hub("0x77", file("hub.db"),
                 vesk::echo_desk::EchoDeskOptions{.node_role_lookup = [](const std::string&) { return "ROUTER"; }});
    hub.add(signed_message(hex_id(1), "NETMAIL", "0xa1", "0xc1"));
    hub.add(signed_message(hex_id(2), "NETMAIL", "0xa1", "0xd4"));
    int missing_known = -1;
    nc::SyncAreaOptions so;
    // A bound later than anything the hub was given; if it were applied to NETMAIL, the expected
    // messages would be at risk of being left out.
    so.since_ts = "2027-01-01 00:00";
    so.on_missing_known = [&](int n) { missing_known = n; };
    auto r = client_for(hub.target()).sync_area("NETMAIL", so);
    // Two messages arrive but one is counted: the second is addressed to 0xd4, and mail for
    // another node is left out of both the pulled and the missing number.
    EXPECT_EQ(r["pulled"], 1);
    EXPECT_EQ(missing_known, 1);
    EXPECT_EQ(ids_of(DatabaseManager::get_messages_for_area("NETMAIL")), (std::set<std::string>{hex_id(1), hex_id(2)}));
}

TEST_F(SyncArea, NoHubAnswersFiveRoundsAndNotResponded) {
    // Something to push is present on purpose: without an offer the client cannot know what the
    // hub lacks, so it must send no message.
    ASSERT_TRUE(DatabaseManager::add_message(signed_message(hex_id(9), "EN.TALK", "0xc1")));
    ScriptedHub silent([](int, const std::optional<Bytes>&) {});  // reads the request, closes
    auto c = client_for(silent.target());
    EXPECT_EQ(c.sync_area("EN.TALK"), (Payload{{"pulled", 0}, {"pushed", 0}, {"responded", false}}));
    auto sent = decoded(silent.requests());
    // Silence does not end the sync at once; the offer request is repeated until the five rounds
    // are used up.
    ASSERT_EQ(sent.size(), 5u);
    for (const auto& f : sent) {
        EXPECT_EQ(f.packet_type, ff::SYNC_REQ);
        // No hub has named itself yet, so each round is addressed to everyone and not to a node.
        EXPECT_EQ(f.dest, ff::BROADCAST_ADDR);
    }
}

TEST_F(SyncArea, CancelBeforeTheCallSendsNothing) {
    ScriptedHub hub(answering({{ff::SYNC_REQ, {{"area", "EN.TALK"}, {"offer", Payload::array()}}}}));
    cancel->set();
    EXPECT_EQ(client_for(hub.target()).sync_area("EN.TALK")["responded"], false);
    // Connections are counted, not requests, to show that the cancelled call did not even open a
    // socket.
    EXPECT_EQ(hub.connections(), 0);
}

TEST_F(SyncArea, IncompatibleHubGetsNoFetchAndNoPush) {
    // The hub offers an id the client lacks, and the client holds one the hub lacks, so there is a
    // reason to fetch and a reason to push; only the compatibility check stops them.
    ScriptedHub hub(answering({{ff::SYNC_REQ, {{"area", "EN.TALK"}, {"offer", {{{"msg_id", hex_id(1)}}}}}}}));
    ASSERT_TRUE(DatabaseManager::add_message(signed_message(hex_id(9), "EN.TALK", "0xc1")));
    nc::RequestContext o;
    o.node_id = "0xc1";
    o.targets = std::vector<nc::TcpTarget>{hub.target()};
    o.timing = timing;
    std::vector<std::string> asked;
    o.is_node_compatible = [&](const std::string& n) {
        asked.push_back(n);
        // Called with the offer's sender, so the hub can be judged only after it has answered;
        // this is why the result still says responded.
        return false;
    };
    nc::NexusCaller c(std::move(o));
    EXPECT_EQ(c.sync_area("EN.TALK"), (Payload{{"pulled", 0}, {"pushed", 0}, {"responded", true}}));
    // Asked once, with the number 0x99 from the frame turned into its text form.
    EXPECT_EQ(asked, std::vector<std::string>{"0x99"});
    // The one request is the SYNC_REQ that brought the offer; no GET_DATA or push followed it.
    EXPECT_EQ(hub.requests().size(), 1u);
}

TEST_F(SyncArea, PullingPeerGetsNoPushesButIsPulledFrom) {
    LocalHub hub("0x77", file("hub.db"));
    hub.add(signed_message(hex_id(1), "EN.TALK", "0xa1"));
    ASSERT_TRUE(DatabaseManager::add_message(signed_message(hex_id(2), "EN.TALK", "0xc1")));
    nc::RequestContext o;
    o.node_id = "0xc1";
    o.targets = std::vector<nc::TcpTarget>{hub.target()};
    o.timing = timing;
    // Names the hub as a peer that is fetching for itself, which drops the push half of the sync
    // and leaves the pull half as it was.
    o.is_peer_pulling = [](const std::string& n) { return n == "0x77"; };
    nc::NexusCaller c(std::move(o));
    EXPECT_EQ(c.sync_area("EN.TALK"), (Payload{{"pulled", 1}, {"pushed", 0}, {"responded", true}}));
    // Message 2 is absent from the hub, so the push was really left out and not merely uncounted.
    EXPECT_EQ(ids_of(hub.messages("EN.TALK")), (std::set<std::string>{hex_id(1)}));
}

TEST_F(SyncArea, MalformedEntriesAreSkippedAndTheRestIsTaken) {
    const Message good = signed_message(hex_id(1), "EN.TALK", "0xa1");
    Payload bad_message = good.to_dict();
    // Built from a valid message with the timestamp taken out and the id changed to 2, so an id
    // that was offered comes back in a form that cannot be read.
    bad_message.erase("timestamp");
    bad_message["msg_id"] = hex_id(2);
    // Of the five offer entries, the first two give usable ids, the second without a recipient;
    // the number, the entry without an id and the numeric id are dropped. The data answer is the
    // same for every GET_DATA and also carries message 3, which was never offered.
    ScriptedHub hub(answering({
        {ff::SYNC_REQ,
         {{"area", "EN.TALK"},
          {"offer",
           {{{"msg_id", hex_id(1)}, {"to_node", "*"}},
            {{"msg_id", hex_id(2)}},
            42,
            {{"to_node", "*"}},
            {{"msg_id", 7}}}}}},
        {ff::GET_DATA,
         {{"area", "EN.TALK"},
          {"messages", {bad_message, "text", good.to_dict(), signed_message(hex_id(3), "EN.TALK", "0xa1").to_dict()}}}},
    }));
    auto r = client_for(hub.target()).sync_area("EN.TALK");
    // The unreadable message stays missing: the rounds run out without a crash.
    EXPECT_EQ(r, (Payload{{"pulled", 1}, {"pushed", 0}, {"responded", true}}));
    // Message 3 is valid and signed but was not asked for, so it is not stored either.
    EXPECT_EQ(ids_of(DatabaseManager::get_messages_for_area("EN.TALK")), (std::set<std::string>{hex_id(1)}));
}

TEST_F(SyncArea, OfferThatIsNoListIsNoAnswer) {
    // The offer is text where a list is expected; the client must tell this from an empty list,
    // which is a real answer.
    ScriptedHub hub(answering({{ff::SYNC_REQ, {{"area", "EN.TALK"}, {"offer", "everything"}}}}));
    ASSERT_TRUE(DatabaseManager::add_message(signed_message(hex_id(9), "EN.TALK", "0xc1")));
    // Taken as empty it would push the whole area.
    EXPECT_EQ(client_for(hub.target()).sync_area("EN.TALK"),
              (Payload{{"pulled", 0}, {"pushed", 0}, {"responded", false}}));
    // No push and no fetch in any round, only repeated offer requests, as for a hub that stays
    // silent.
    for (const auto& f : decoded(hub.requests())) EXPECT_EQ(f.packet_type, ff::SYNC_REQ);
}

TEST_F(SyncArea, SeedOfferSendsNoOfferRequest) {
    LocalHub hub("0x77", file("hub.db"));
    hub.add(signed_message(hex_id(1), "EN.TALK", "0xa1"));
    nc::SyncAreaOptions so;
    // An offer obtained earlier, with its sender and one id, stands in for the first request, so
    // the sync goes straight to fetching from 0x77.
    so.seed_offer = nc::SyncOffer{0x77, {nc::OfferItem{hex_id(1), std::string("*")}}};
    EXPECT_EQ(client_for(hub.target()).sync_area("EN.TALK", so)["pulled"], 1);
    EXPECT_TRUE(hub.pulling().empty());  // the hub never saw a SYNC_REQ
}

TEST(SyncDedup, WindowIsInclusiveAndPerHub) {
    // The record of recent pushes is process-wide and this test has no fixture to reset it, so it
    // is cleared here and again at the end.
    nc::NexusCallerTestPeer::clear_recent_pushes();
    vesk::clock::ManualClock clock(5000.0, 1'000'000.0);
    nc::_remember_push("0x1", "aaaa0001", clock);
    clock.advance(120.0);
    // At exactly 120 seconds the push still counts as recent; half a second later, below, it no
    // longer does.
    EXPECT_TRUE(nc::_was_recently_pushed("0x1", "aaaa0001", clock));
    // The same message id under another hub is unknown: the key is the pair, so a push to one hub
    // never holds back a push to the next.
    EXPECT_FALSE(nc::_was_recently_pushed("0x2", "aaaa0001", clock));
    clock.advance(0.5);
    EXPECT_FALSE(nc::_was_recently_pushed("0x1", "aaaa0001", clock));
    nc::NexusCallerTestPeer::clear_recent_pushes();
}

// The window runs on the monotonic clock: a wall clock stepped back keeps no push recent
// past it, one stepped forward ends none before it.
TEST(SyncDedup, WallClockStepsMoveNoWindow) {
    struct Case {
        const char* name;
        double wall_step;   // seconds the wall clock jumps right after the push
        double mono_after;  // monotonic seconds since the push when asked
        bool recent;
    };
    // The steps are chosen so that a wall clock reading would go wrong. Stepped back one second
    // with 120.5 real seconds gone, it would show less than 120 and keep the push; stepped forward
    // 121 seconds, it would end the window although just 120 have passed.
    const Case cases[] = {
        {"stepped back an hour, window over", -3600.0, 121.0, false},
        {"stepped back an hour, within the window", -3600.0, 60.0, true},
        {"stepped back a second, window over", -1.0, 120.5, false},
        {"stepped forward a day, within the window", 86400.0, 1.0, true},
        {"stepped forward two minutes, at the window's end", 121.0, 120.0, true},
        {"stepped forward a day, window over", 86400.0, 121.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case uses the same hub and message id, so a push left over from the case before
        // could answer for this one.
        nc::NexusCallerTestPeer::clear_recent_pushes();
        vesk::clock::ManualClock clock(5000.0, 1'000'000.0);
        nc::_remember_push("0x1", "aaaa0001", clock);
        // The jump comes after the push is remembered and before the question, so the record was
        // made under the old wall time.
        clock.set_wall(clock.wall() + c.wall_step);
        clock.set(clock.now() + c.mono_after);
        EXPECT_EQ(nc::_was_recently_pushed("0x1", "aaaa0001", clock), c.recent);
    }
    nc::NexusCallerTestPeer::clear_recent_pushes();
}

// ---- the request primitives ------------------------------------------------------------

class SyncRequests : public SyncTest {};

TEST_F(SyncRequests, SyncRequestSendsTheBoundOnlyWhenGivenAndTellsNoAnswerFromEmpty) {
    ScriptedHub hub(answering({{ff::SYNC_REQ, {{"area", "EN.TALK"}, {"offer", Payload::array()}}}}));
    auto c = client_for(hub.target());
    auto empty = c.request_sync("EN.TALK");
    // The optional itself is the answer or its absence; an empty list inside it means that a hub
    // answered and has nothing to offer.
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->sender, 0x99u);
    EXPECT_TRUE(empty->offer.empty());
    ASSERT_TRUE(c.request_sync("EN.TALK", "", std::nullopt, std::nullopt, "2026-12-01 00:00"));
    auto sent = decoded(hub.requests());
    ASSERT_EQ(sent.size(), 2u);
    // since_id goes out even when empty, whereas since_ts is left out altogether when no bound was
    // given.
    EXPECT_EQ(sent[0].payload, (Payload{{"area", "EN.TALK"}, {"since_id", ""}}));
    EXPECT_EQ(sent[1].payload, (Payload{{"area", "EN.TALK"}, {"since_id", ""}, {"since_ts", "2026-12-01 00:00"}}));

    // An answer of another type is no offer.
    ScriptedHub acking([](int fd, const std::optional<Bytes>&) {
        send_frame_to(fd, pack(ff::ACK, "0x99", {{"status", "OK"}}));
    });
    EXPECT_FALSE(client_for(acking.target()).request_sync("EN.TALK"));
    // A refused connection gives the same empty result as an answer of the wrong type, so callers
    // have one failure case to handle.
    EXPECT_FALSE(client_for({"127.0.0.1", closed_port()}).request_sync("EN.TALK"));
}

TEST_F(SyncRequests, BatchRequestBoundsEveryAreaButNetmailAndReadsWhatCanBeRead) {
    // Five entries, of which two areas survive: the one without an area and the text are skipped,
    // EN.TALK comes twice, and NETMAIL is kept although it has no offer.
    ScriptedHub hub(answering({{ff::SYNC_REQ,
                                {{"offers",
                                  {{{"area", "EN.TALK"}, {"offer", {{{"msg_id", "00000001"}}}}},
                                   {{"offer", Payload::array()}},
                                   "junk",
                                   {{"area", "EN.TALK"}, {"offer", {{{"msg_id", "00000002"}}}}},
                                   {{"area", "NETMAIL"}}}}}}}));
    auto c = client_for(hub.target());
    auto r = c.request_sync_batch({"NETMAIL", "EN.TALK", "RU.TALK"}, std::nullopt, std::nullopt, "2026-12-01 00:00");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->offers.size(), 2u);
    // The repeated area replaces the contents of its first entry and does not add a second one, so
    // EN.TALK keeps its place ahead of NETMAIL.
    EXPECT_EQ(r->offers[0].first, "EN.TALK");
    ASSERT_EQ(r->offers[0].second.size(), 1u);
    EXPECT_EQ(r->offers[0].second[0].msg_id, "00000002");  // the later entry wins
    EXPECT_EQ(r->offers[1].first, "NETMAIL");
    // An area that was asked for but not answered yields null, which keeps it apart from one
    // answered with an empty offer.
    EXPECT_EQ(r->find("RU.TALK"), nullptr);
    auto sent = decoded(hub.requests());
    ASSERT_EQ(sent.size(), 1u);
    // All areas travel in one frame, in the order given; NETMAIL alone carries no since_ts, though
    // the bound was passed for the whole batch.
    EXPECT_EQ(sent[0].payload,
              (Payload{{"areas",
                        {{{"area", "NETMAIL"}, {"since_id", ""}},
                         {{"area", "EN.TALK"}, {"since_id", ""}, {"since_ts", "2026-12-01 00:00"}},
                         {{"area", "RU.TALK"}, {"since_id", ""}, {"since_ts", "2026-12-01 00:00"}}}}}));

    // With a per-area bound the pass's bound is not used; an empty one sends none.
    c.request_sync_batch(
        {"EN.TALK", "RU.TALK"}, std::nullopt, std::nullopt, "2026-12-01 00:00",
        [](const std::string& a) { return a == "EN.TALK" ? std::string() : std::string("2026-11-01 00:00"); });
    sent = decoded(hub.requests());
    // Index 1 because the hub keeps every request it has received. The callback returned empty
    // text for EN.TALK, so that area is asked without a bound and does not fall back to December.
    EXPECT_EQ(sent[1].payload["areas"][0], (Payload{{"area", "EN.TALK"}, {"since_id", ""}}));
    // The callback's November date wins over the December one passed for the whole batch.
    EXPECT_EQ(sent[1].payload["areas"][1]["since_ts"], "2026-11-01 00:00");
}

TEST_F(SyncRequests, GetDataSendsNothingForNoIds) {
    ScriptedHub hub(answering({{ff::GET_DATA, {{"area", "EN.TALK"}}}}));
    auto c = client_for(hub.target());
    EXPECT_TRUE(c.get_data("EN.TALK", {}).empty());
    // An empty id list returns before any connection is made, so callers need not check for it
    // themselves.
    EXPECT_EQ(hub.connections(), 0);
    EXPECT_TRUE(c.get_data("EN.TALK", {"00000001"}).empty());  // an answer without "messages"
    // Still one connection: an answer that brings no messages is accepted as it is and not asked
    // for again.
    EXPECT_EQ(hub.connections(), 1);
}

}  // namespace
