// The broker link's rules that need no broker: the own channel's cipher, the topic grammar,
// the board-forward decisions, the PKI rule, the board's channel names and the log filter.
#include <gtest/gtest.h>

#include "broker_span/broker_span.h"
#include "frame_forge/node_id.h"
#include "broker_span/tests/broker_span_test_peer.h"
#include "broker_span/work_queue.h"
#include "broker_span/tests/fake_client.h"
#include "broker_span/tests/support.h"
#include "meshtastic/mesh.pb.h"
#include "meshtastic/mqtt.pb.h"

namespace vesk::test {
namespace {

using broker_span::BrokerSpan;
using broker_span::BrokerSpanTestPeer;

TEST(OwnChannelCipher, XorAndChannelHash) {
    // XOR folds the bytes together from zero, so an empty input gives 0. For "abc" it runs 0x61 ^
    // 0x62 = 0x03, then 0x03 ^ 0x63 = 0x60.
    EXPECT_EQ(broker_span::_xor_hash({}), 0);
    EXPECT_EQ(broker_span::_xor_hash(bytes_of("abc")), 0x60);
    // The channel hash is the fold of the name XORed with the fold of the key. With an empty key
    // the second part is 0 and the name's fold is left alone.
    EXPECT_EQ(broker_span::_channel_hash("Meshtastic-VESK", {}), broker_span::_xor_hash(bytes_of("Meshtastic-VESK")));
    const Bytes key = psk_bytes();
    EXPECT_EQ(broker_span::_channel_hash("abc", key), 0x60 ^ broker_span::_xor_hash(key));
    // Meshtastic's default channel: "LongFast" with the one-byte default key expanded.
    const Bytes default_key = {0xd4, 0xf1, 0xbb, 0x3a, 0x20, 0x29, 0x07, 0x59,
                               0xf0, 0xbc, 0xff, 0xab, 0xcf, 0x4e, 0x69, 0x01};
    // "LongFast" folds to 0x0A, so the key has to contribute 0x02 for the result 8. A hash that
    // left out either part would not give this value.
    EXPECT_EQ(broker_span::_channel_hash("LongFast", default_key), 8);
}

TEST(OwnChannelCipher, CounterBlock) {
    // The id fills bytes 0 to 3 and the sender bytes 8 to 11, each lowest byte first. The gaps
    // stay zero: the id is only 32 bits wide, and the last four bytes are where the block count
    // starts.
    EXPECT_EQ(broker_span::_channel_nonce(0x01020304u, 0x11223344u),
              (Bytes{0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0}));
    EXPECT_EQ(broker_span::_channel_nonce(0, 0), Bytes(16, 0));
}

TEST(OwnChannelCipher, RoundTripAndAgreementWithReference) {
    const Bytes key = psk_bytes();
    // The sizes sit around the 16-byte AES block: nothing, one byte, one short of a block, exactly
    // one, one over, and longer runs that need many counter steps.
    for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 200u, 250u}) {
        Bytes plain(size);
        for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 3);
        const Bytes enc = broker_span::_encrypt_channel_data(plain, 0xDEADBEEFu, 0x0000ABCDu, key);
        ASSERT_EQ(enc.size(), plain.size());
        // The round trip further down would also pass with a wrong counter block used in both
        // directions. Only the comparison with the independent cipher ties the bytes to
        // Meshtastic's format.
        EXPECT_EQ(enc, reference_ctr(key, 0xDEADBEEFu, 0x0000ABCDu, plain)) << size;
        // Empty output equals empty input, so the checks for a difference make sense only from one
        // byte on.
        if (size > 0) {
            EXPECT_NE(enc, plain);
        }
        EXPECT_EQ(broker_span::_decrypt_channel_data(enc, 0xDEADBEEFu, 0x0000ABCDu, key), plain);
        // Another id or sender gives another keystream.
        if (size > 0) {
            EXPECT_NE(broker_span::_decrypt_channel_data(enc, 0xDEADBEEEu, 0x0000ABCDu, key), plain);
        }
    }
    // Five bytes is no AES key length. The key has to be refused with an exception, not padded or
    // cut to fit.
    EXPECT_THROW(broker_span::_encrypt_channel_data({1, 2}, 1, 1, Bytes(5, 1)), std::invalid_argument);
}

TEST(WorkQueue, EndMarkerIsAcceptedWhenFull) {
    broker_span::WorkQueue<int> q(3);
    EXPECT_TRUE(q.try_put(1));
    EXPECT_TRUE(q.try_put(2));
    EXPECT_TRUE(q.try_put(3));
    EXPECT_FALSE(q.try_put(4));
    q.put_end();  // a worker always learns that it is to end
    // The end marker does not overtake queued work: the three items come out in order, and only
    // then does take give nullopt.
    EXPECT_EQ(q.take(), 1);
    EXPECT_EQ(q.take(), 2);
    EXPECT_EQ(q.take(), 3);
    EXPECT_EQ(q.take(), std::nullopt);
    // The marker was used up by the take before, so the queue is now empty and try_take reports
    // that with no value.
    EXPECT_FALSE(q.try_take().has_value());
    EXPECT_TRUE(q.try_put(5));  // taking frees room
}

TEST(WorkQueue, ByteBoundRefusesWhatWouldPassItAndTakingFreesIt) {
    using Q = broker_span::WorkQueue<std::string>;
    // Two limits apply at once, 10 items and 100 bytes, with the function giving each item's
    // weight. At most three items are queued here, so each refusal below comes from the byte
    // limit.
    Q q(10, 100, [](const std::string& v) { return v.size(); });
    EXPECT_TRUE(q.try_put(std::string(60, 'a')));
    EXPECT_FALSE(q.try_put(std::string(41, 'b')));  // 101 bytes
    EXPECT_TRUE(q.try_put(std::string(40, 'c')));   // exactly 100
    EXPECT_FALSE(q.try_put("d"));
    EXPECT_EQ(q.bytes(), 100u);
    EXPECT_FALSE(q.try_put(std::string(500, 'e')));  // larger than the whole bound
    // The marker is accepted with the bytes at exactly 100 and adds nothing to them: the next take
    // leaves 40, the size of the second item.
    q.put_end();
    EXPECT_EQ(q.take()->size(), 60u);
    EXPECT_EQ(q.bytes(), 40u);
    // A marker does not close the queue. This item is accepted behind it (40 + 60 = 100) and is
    // delivered after the marker has been taken.
    EXPECT_TRUE(q.try_put(std::string(60, 'f')));
    EXPECT_EQ(q.take()->size(), 40u);
    EXPECT_EQ(q.take(), std::nullopt);  // the end marker, in its place
    EXPECT_EQ(q.take()->size(), 60u);
    EXPECT_EQ(q.bytes(), 0u);
}

TEST(TopicGrammar, ChannelOfATopic) {
    struct Case {
        const char* root;
        const char* topic;
        std::optional<std::string> channel;
    };
    // A channel is found only for root/2/e or root/2/json, then one channel level and one gateway
    // beginning with "!". An empty channel level gives an empty string, which differs from
    // nullopt, the answer for a topic of another shape. With root "msh" a region level is not
    // skipped.
    const Case cases[] = {
        {"msh", "msh/2/e/LongFast/!a1b2c3d4", "LongFast"},
        {"msh", "msh/2/json/PKI/!a1b2c3d4", "PKI"},
        {"msh", "msh/2/e//!a1b2c3d4", ""},
        {"msh", "msh/2/e/LongFast/!a1b2c3d4/x", std::nullopt},
        {"msh", "msh/2/e/LongFast/a1b2c3d4", std::nullopt},
        {"msh", "msh/2/c/LongFast/!a1b2c3d4", std::nullopt},
        {"msh", "msh/2/map/", std::nullopt},
        {"msh", "msh/stat/!a1b2c3d4", std::nullopt},
        {"msh", "msh/US/2/e/LongFast/!a1b2c3d4", std::nullopt},
        {"msh/EU_868", "msh/EU_868/2/e/Meshtastic-VESK/!0000abcd", "Meshtastic-VESK"},
        {"msh/EU_868", "msh/2/e/Meshtastic-VESK/!0000abcd", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(broker_span::topic_channel(c.root, c.topic), c.channel) << c.topic;
}

TEST(TopicGrammar, ConfirmedNonMesh) {
    struct Case {
        const char* root;
        const char* topic;
        bool confirmed;
    };
    // Having no channel is not enough to be confirmed as non-mesh. The stat topic also yields no
    // channel above, yet it stays unconfirmed, as does "other". Another region's mesh topic is
    // confirmed when the root names EU_868, and so is a mesh topic with one level too many.
    const Case cases[] = {
        {"msh/EU_868", "msh/EU_868/2/map/", true},          {"msh/EU_868", "msh/US/2/e/LongFast/!a1b2c3d4", true},
        {"msh/EU_868", "msh/EU_868/stat/!a1b2c3d4", false}, {"msh/EU_868", "msh/EU_868/2/e/LongFast/!a1b2c3d4", false},
        {"msh", "msh/2/e/LongFast/!a1b2c3d4/x", true},      {"msh", "other", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(broker_span::is_confirmed_non_mesh_topic(c.root, c.topic), c.confirmed) << c.topic;
}

TEST(TopicGrammar, GatewayId) {
    // The id is padded to eight lower-case hex digits, so a small number keeps its leading zeros
    // and matches the form used in topics.
    EXPECT_EQ(frame_forge::meshtastic_node_id(0x0000ABCDu), "!0000abcd");
    EXPECT_EQ(frame_forge::meshtastic_node_id(0xFFFFFFFFu), "!ffffffff");
}

TEST(LogFilter, DropsOnlyPerPublishLines) {
    // False means the line is dropped. Both wordings are covered, with and without a leading
    // client name, in both directions.
    EXPECT_FALSE(broker_span::publish_log_spam_filter("Sending PUBLISH (d0, q1, r0, m1)"));
    EXPECT_FALSE(broker_span::publish_log_spam_filter("Received PUBLISH (d0, q0, r0, m0)"));
    EXPECT_FALSE(broker_span::publish_log_spam_filter(
        "Client null sending PUBLISH (d0, q1, r0, m3, 'msh/2/e/x', ... (40 bytes))"));
    EXPECT_FALSE(broker_span::publish_log_spam_filter(
        "Client auto-1234 received PUBLISH (d0, q0, r0, m0, 'msh/x', ... (4 bytes))"));
    // PUBACK lies close to PUBLISH in spelling but has to stay in the log, as do connection lines
    // and the link's own messages.
    EXPECT_TRUE(broker_span::publish_log_spam_filter("Client null received PUBACK (Mid: 3, RC:0)"));
    EXPECT_TRUE(broker_span::publish_log_spam_filter("Client null sending CONNECT"));
    EXPECT_TRUE(broker_span::publish_log_spam_filter("log_mqtt_connected topic=msh/#"));
}

// ---- decisions on a started link (scripted client, board stand-in) -----------------------------

class Decisions : public ::testing::Test {
protected:
    // The board is set up before the link exists, so a test can still change its names, preset or
    // settings and then call make().
    void SetUp() override {
        board = std::make_shared<FakeBoard>(kOwn);
        board->channel_names({"", "Meshtastic-VESK"});
    }
    void TearDown() override {
        // A test may end before make() has built a link, hence the null check.
        if (span) span->stop();
    }

    // Builds and starts the link on a scripted client, so no broker is contacted. It returns void
    // because ASSERT_TRUE can be used only in such a function.
    void make(const std::string& root) {
        board->mqtt([&](auto& m) { m.set_root(root); });
        broker_span::BrokerSpanOptions o;
        o.client_factory = clients.make();
        // The link's time comes from the manual clock and its sleep returns at once, so tests can
        // move through half an hour without waiting.
        o.clock = clock;
        o.sleep = [](double) {};
        span = std::make_unique<BrokerSpan>(board, nullptr, o);
        ASSERT_TRUE(span->start());
    }

    // A broker envelope of the own channel sent by `from`, encrypted with the channel key.
    static Bytes own_envelope(std::uint32_t from, std::uint32_t to, std::uint32_t id, const Bytes& frag) {
        meshtastic::Data d;
        d.set_portnum(meshtastic::PRIVATE_APP);
        d.set_payload(str_of(frag));
        // The encryption uses the tests' own cipher, so a link that decrypts this envelope is
        // checked against an independent implementation. Id and sender go into the counter block
        // and must equal the clear fields set below, or the receiver would derive another
        // keystream.
        const Bytes enc = reference_ctr(psk_bytes(), id, from, bytes_of(d.SerializeAsString()));
        meshtastic::ServiceEnvelope env;
        auto* p = env.mutable_packet();
        p->set_from(from);
        p->set_to(to);
        p->set_id(id);
        p->set_encrypted(str_of(enc));
        env.set_channel_id("Meshtastic-VESK");
        env.set_gateway_id(frame_forge::meshtastic_node_id(from));
        return bytes_of(env.SerializeAsString());
    }
    static Bytes pki_envelope(std::uint32_t from, std::uint32_t to) {
        meshtastic::ServiceEnvelope env;
        env.mutable_packet()->set_from(from);
        env.mutable_packet()->set_to(to);
        // The body is no real ciphertext. These envelopes serve decisions made from the clear
        // sender and destination, so nothing has to decrypt it.
        env.mutable_packet()->set_encrypted("x");
        return bytes_of(env.SerializeAsString());
    }

    // Written as a node id this is !a1b2c3d4, the gateway in most topics below.
    static constexpr std::uint32_t kOwn = 0xA1B2C3D4u;
    // Declared first, so settings, language and deployment are in place before the other members
    // are built and are taken down after them.
    TestHome home;
    std::shared_ptr<FakeBoard> board;
    FakeClientFactory clients;
    std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>(10000.0);
    // Declared last and therefore destroyed first, while the board, the clients and the clock it
    // was given still exist.
    std::unique_ptr<BrokerSpan> span;
};

TEST_F(Decisions, DefaultsForwardEverything) {
    make("msh");
    for (const char* t : {"msh/2/e/LongFast/!a1b2c3d4", "msh/2/e/Meshtastic-VESK/!a1b2c3d4", "msh/2/map/",
                          "msh/stat/!a1b2c3d4", "other/topic"}) {
        EXPECT_TRUE(BrokerSpanTestPeer::should_forward_to_board(*span, t, Bytes{})) << t;
        // A missing payload and an empty one are separate inputs, and neither may hold a message
        // back here.
        EXPECT_TRUE(BrokerSpanTestPeer::should_forward_to_board(*span, t, std::nullopt)) << t;
    }
}

TEST_F(Decisions, PermanentFilterArmed) {
    home.settings({{"mqtt_channel_filter_enabled", true}});
    make("msh/EU_868");
    // The same payload goes with every topic in the table, so the topic alone makes the
    // difference. It is addressed to the board, which is why the exact name PKI passes while
    // lower-case pki does not.
    const Bytes to_me = pki_envelope(0x11111111u, kOwn);
    struct Case {
        const char* topic;
        bool forward;
    };
    const Case cases[] = {
        {"msh/EU_868/2/map/", false},
        {"msh/US/2/e/LongFast/!a1b2c3d4", false},
        {"msh/EU_868/stat/!a1b2c3d4", true},
        {"msh/EU_868/2/e/LongFast/!a1b2c3d4", false},
        {"msh/EU_868/2/e//!a1b2c3d4", false},
        {"msh/EU_868/2/e/Meshtastic-VESK/!a1b2c3d4", false},
        {"msh/EU_868/2/e/meshtastic-vesk/!a1b2c3d4", false},
        {"msh/EU_868/2/e/PKI/!a1b2c3d4", true},
        {"msh/EU_868/2/json/PKI/!a1b2c3d4", true},
        {"msh/EU_868/2/e/pki/!a1b2c3d4", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BrokerSpanTestPeer::should_forward_to_board(*span, c.topic, to_me), c.forward) << c.topic;

    // With the direct leg off the board needs the own channel.
    home.settings({{"mqtt_channel_filter_enabled", true}, {"mqtt_direct_channel_bridge_enabled", false}});
    EXPECT_TRUE(
        BrokerSpanTestPeer::should_forward_to_board(*span, "msh/EU_868/2/e/Meshtastic-VESK/!a1b2c3d4", Bytes{}));
    // A stored value is used by its truth: 0 switches the filter off.
    home.settings({{"mqtt_channel_filter_enabled", 0}});
    EXPECT_TRUE(BrokerSpanTestPeer::should_forward_to_board(*span, "msh/EU_868/2/e/LongFast/!a1b2c3d4", Bytes{}));
}

TEST_F(Decisions, FilterStaysDisarmedWithoutChannelNames) {
    home.settings({{"mqtt_channel_filter_enabled", true}});
    // With the preset off and both slots unnamed there is nothing to derive a name from. This is
    // done before make(), so the started link finds an empty set.
    board->lora(false, 0);
    board->channel_names({"", ""});
    make("msh");
    EXPECT_TRUE(BrokerSpanTestPeer::local_channel_names(*span).empty());
    EXPECT_TRUE(BrokerSpanTestPeer::should_forward_to_board(*span, "msh/2/e/LongFast/!a1b2c3d4", Bytes{}));
    // The priority window does not depend on the names.
    span->set_vesk_priority(true);
    // The same topic passed three lines earlier with the window closed, so the window alone turns
    // the answer.
    EXPECT_FALSE(BrokerSpanTestPeer::should_forward_to_board(*span, "msh/2/e/LongFast/!a1b2c3d4", Bytes{}));
}

TEST_F(Decisions, PriorityWindow) {
    make("msh");
    span->set_vesk_priority(true);
    EXPECT_FALSE(BrokerSpanTestPeer::should_forward_to_board(*span, "msh/2/e/LongFast/!a1b2c3d4", Bytes{}));
    EXPECT_TRUE(
        BrokerSpanTestPeer::should_forward_to_board(*span, "msh/2/e/PKI/!a1b2c3d4", pki_envelope(0x22222222u, kOwn)));
    // PKI traffic is let through the window by its destination, not by its channel name alone.
    EXPECT_FALSE(BrokerSpanTestPeer::should_forward_to_board(*span, "msh/2/e/PKI/!a1b2c3d4",
                                                             pki_envelope(0x22222222u, 0x33333333u)));
    // The window is stricter than the permanent filter, which lets this stat topic pass.
    EXPECT_FALSE(BrokerSpanTestPeer::should_forward_to_board(*span, "msh/stat/!a1b2c3d4", Bytes{}));
    EXPECT_FALSE(BrokerSpanTestPeer::should_forward_to_board(*span, "msh/2/e//!a1b2c3d4", Bytes{}));
    EXPECT_FALSE(BrokerSpanTestPeer::should_forward_to_board(*span, "msh/2/e/Meshtastic-VESK/!a1b2c3d4", Bytes{}));
    // Without the direct leg the board is the way in for the own channel, so even an open window
    // lets it through.
    home.settings({{"mqtt_direct_channel_bridge_enabled", false}});
    EXPECT_TRUE(BrokerSpanTestPeer::should_forward_to_board(*span, "msh/2/e/Meshtastic-VESK/!a1b2c3d4", Bytes{}));

    // No nesting: two opens, one close.
    span->set_vesk_priority(true);
    span->set_vesk_priority(false);
    EXPECT_FALSE(BrokerSpanTestPeer::vesk_priority_active(*span));
    EXPECT_TRUE(BrokerSpanTestPeer::should_forward_to_board(*span, "msh/2/e/LongFast/!a1b2c3d4", Bytes{}));
}

TEST_F(Decisions, PkiRule) {
    make("msh");
    const std::uint32_t known = 0x0BADCAFEu;
    // The own-channel leg hears `known` now.
    BrokerSpanTestPeer::handle_direct_channel_message(*span, "msh/2/e/Meshtastic-VESK/!0badcafe",
                                                      own_envelope(known, 0xFFFFFFFFu, 7, {1, 2, 3}));
    // The rest of the test depends on this entry, so it stops here if the sender was not recorded.
    ASSERT_EQ(BrokerSpanTestPeer::seen_vesk_senders(*span).count(known), 1u);

    const double heard = clock->now();
    struct Case {
        double age;
        std::uint32_t from;
        std::uint32_t to;
        bool forward;
    };
    const Case cases[] = {
        {10, known, 0xFFFFFFFFu, true},  // broadcast, even from a known sender
        {10, known, 0, true},            // 0 counts as broadcast
        {100, known, kOwn, false},       // redundant copy of an own-channel sender's message
        {1799.5, known, kOwn, false},
        {1800, known, kOwn, true},  // at exactly the TTL the entry no longer counts
        {5000, known, kOwn, true},
        {100, 0x12345678u, kOwn, true},    // unknown sender, to me
        {100, 0x12345678u, 0x99u, false},  // addressed to another node
    };
    for (const auto& c : cases) {
        // The time is set from the moment of hearing and not added up, so each row has exactly its
        // own age: 1799.5 s still suppresses the copy, 1800 s no longer does.
        clock->set(heard + c.age);
        EXPECT_EQ(BrokerSpanTestPeer::pki_addressed_to_board(*span, pki_envelope(c.from, c.to)), c.forward)
            << c.age << " " << c.to;
    }
    // When the destination cannot be told, the message goes to the board. "abc" is no valid
    // envelope: its first byte announces an eight-byte field and only two bytes follow.
    EXPECT_TRUE(BrokerSpanTestPeer::pki_addressed_to_board(*span, std::nullopt));
    EXPECT_TRUE(BrokerSpanTestPeer::pki_addressed_to_board(*span, Bytes{}));
    EXPECT_TRUE(BrokerSpanTestPeer::pki_addressed_to_board(*span, bytes_of("abc")));
    // An envelope without a packet reads as addressed to 0: broadcast.
    meshtastic::ServiceEnvelope bare;
    bare.set_channel_id("PKI");
    EXPECT_TRUE(BrokerSpanTestPeer::pki_addressed_to_board(*span, bytes_of(bare.SerializeAsString())));
}

TEST_F(Decisions, SendersMapIsPruned) {
    make("msh");
    const std::uint32_t a = 0xAu, b = 0xBu, c = 0xCu;
    // The topic's gateway is the same "!x" for each call, so the map can only be keyed by the
    // sender inside the envelope.
    auto hear = [&](std::uint32_t from) {
        BrokerSpanTestPeer::handle_direct_channel_message(*span, "msh/2/e/Meshtastic-VESK/!x",
                                                          own_envelope(from, 0xFFFFFFFFu, 1, {9}));
    };
    const double t0 = clock->now();
    hear(a);
    clock->set(t0 + 5000);  // a lone entry stays however old
    EXPECT_EQ(BrokerSpanTestPeer::seen_vesk_senders(*span).size(), 1u);
    // The clock goes back so that `a` is 1000 s old when `b` is heard, which is below the 1800 s
    // limit, and both stay.
    clock->set(t0 + 1000);
    hear(b);
    EXPECT_EQ(BrokerSpanTestPeer::seen_vesk_senders(*span).size(), 2u);
    clock->set(t0 + 1900);
    // Hearing a sender is what prunes the map. Now `a` is 1900 s old and goes, while `b` at 900 s
    // stays.
    hear(c);
    const auto seen = BrokerSpanTestPeer::seen_vesk_senders(*span);
    EXPECT_EQ(seen.count(a), 0u);
    EXPECT_EQ(seen.count(b), 1u);
    EXPECT_EQ(seen.count(c), 1u);
}

TEST_F(Decisions, SendersMapIsBounded) {
    make("msh");
    for (std::uint32_t i = 1; i <= broker_span::MAX_SEEN_VESK_SENDERS + 10; ++i) {
        // One millisecond between senders gives each its own time, so it is clear which entries
        // are the oldest when the bound is passed.
        clock->set(clock->now() + 0.001);
        BrokerSpanTestPeer::handle_direct_channel_message(*span, "msh/2/e/Meshtastic-VESK/!x",
                                                          own_envelope(i, 0xFFFFFFFFu, i, {1}));
    }
    const auto seen = BrokerSpanTestPeer::seen_vesk_senders(*span);
    EXPECT_EQ(seen.size(), broker_span::MAX_SEEN_VESK_SENDERS);
    EXPECT_EQ(seen.count(1), 0u);  // the least recently heard went
    EXPECT_EQ(seen.count(broker_span::MAX_SEEN_VESK_SENDERS + 10), 1u);
}

struct NamesCase {
    bool use_preset;
    int preset;
    std::vector<std::string> slots;
    // A set, so the order of the slots and repeated names make no difference to the comparison.
    std::set<std::string> names;
};

class ChannelNames : public ::testing::TestWithParam<NamesCase> {};

TEST_P(ChannelNames, FromTheBoard) {
    TestHome home;
    const auto& c = GetParam();
    auto board = std::make_shared<FakeBoard>();
    board->lora(c.use_preset, c.preset);
    board->channel_names(c.slots);
    // The link is built but not started: the names are read straight from the board's settings.
    BrokerSpan span(board);
    EXPECT_EQ(BrokerSpanTestPeer::read_local_channel_names(span), c.names);
}

// An unnamed slot takes the preset's name: three of them with preset 0 give one LongFast. With
// presets off, or with preset 2, unnamed slots add nothing. Named slots count as they are, and a
// board without slots has no names.
INSTANTIATE_TEST_SUITE_P(Cases, ChannelNames,
                         ::testing::Values(NamesCase{true, 0, {"", "", ""}, {"LongFast"}},
                                           NamesCase{false, 0, {"", ""}, {}}, NamesCase{true, 2, {"", ""}, {}},
                                           NamesCase{true, 4, {"", "b", "a"}, {"MediumFast", "a", "b"}},
                                           NamesCase{true, 9, {}, {}}));

}  // namespace
}  // namespace vesk::test
