// Value types and formats: node ids and the XOR metric, compact peer and node infos,
// transaction ids, the query encoding, the settings of outside hosts.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "frame_forge/constants.h"
#include "support.h"
#include "swarm_meet/swarm_meet.h"

namespace vesk::swarm_meet {
namespace {

using namespace std::string_literals;
using bencode::List;
using bencode::Value;

TEST(SwarmInfohash, IsSha1OfTheSwarmKey) {
    unsigned char expect[20];
    std::string key = "tk-vesk-rendezvous-v1";
    // Asserted first, because the hash comparison below says nothing once the key itself differs.
    ASSERT_EQ(frame_forge::DHT_SWARM_KEY, key);
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), expect);
    EXPECT_EQ(SWARM_INFOHASH.to_bytes(), std::string(reinterpret_cast<char*>(expect), 20));
}

TEST(XorDistance, OrdersByKademliaMetric) {
    NodeId a = _new_node_id();
    // XOR of an id with itself is zero, and XOR with the zero id gives the other id back. The
    // comparisons below use the second fact: a distance to ZERO_NODE_ID is the id itself.
    EXPECT_EQ(_xor_distance(a, a), ZERO_NODE_ID);
    EXPECT_EQ(_xor_distance(ZERO_NODE_ID, SWARM_INFOHASH), SWARM_INFOHASH);
    // Top bit of byte 0 outweighs everything below it.
    NodeId top = test::id_with_prefix({0x80});
    // 00 followed by all ff is the largest id whose first byte is zero, yet it must still rank
    // below 80 followed by zeros.
    NodeId rest;
    rest.bytes.fill(0xff);
    rest.bytes[0] = 0x00;
    EXPECT_GT(_xor_distance(top, ZERO_NODE_ID), _xor_distance(rest, ZERO_NODE_ID));
    // With byte 0 equal, byte 1 decides, so the order runs from the first byte to the last.
    EXPECT_LT(_xor_distance(test::id_with_prefix({0x00, 0x01}), ZERO_NODE_ID),
              _xor_distance(test::id_with_prefix({0x00, 0x02}), ZERO_NODE_ID));
}

TEST(NodeIdValue, RandomIdsDifferAndRoundTrip) {
    NodeId a = _new_node_id(), b = _new_node_id();
    EXPECT_NE(a, b);
    EXPECT_EQ(NodeId::from_bytes(a.to_bytes()), a);
    // Input of the wrong length gives nothing instead of a filled-up or cut id.
    EXPECT_EQ(NodeId::from_bytes("short"), std::nullopt);
    // The two zeros after "ab" show that bytes beyond the prefix are zero.
    EXPECT_EQ(test::id_with_prefix({0xab}).to_hex().substr(0, 4), "ab00");
}

TEST(CompactPeers, ReadsSixByteElementsOnly) {
    struct Case {
        const char* name;
        Value values;
        PeerSet expect;
    };
    std::string p1 = "\xc0\x00\x02\x01\x1a\xe1"s;  // 192.0.2.1:6881
    std::string p2 = "\x0a\x00\x00\x05\x00\x00"s;  // 10.0.0.5:0, kept as read
    // A value that is not a list gives an empty set, even if it is a well-formed 6-byte string.
    // Inside a list, a bad element is skipped on its own: with 5 bytes, p2, 7 bytes and an
    // integer, p2 survives. Port 0 is kept here and refused only by the filter tested in
    // PeerFilter.
    std::vector<Case> cases = {
        {"empty list", Value(List{}), {}},
        {"not a list", Value(p1), {}},
        {"integer", Value(5), {}},
        {"one", Value(List{Value(p1)}), {{"192.0.2.1", 6881}}},
        {"duplicates collapse", Value(List{Value(p1), Value(p1)}), {{"192.0.2.1", 6881}}},
        {"5 and 7 bytes skipped",
         Value(List{Value(p1.substr(0, 5)), Value(p2), Value(p1 + "x"), Value(7)}),
         {{"10.0.0.5", 0}}},
        {"port 0 and high bytes",
         Value(List{Value(p2), Value("\xff\xff\xff\xff\xff\xff"s)}),
         {{"10.0.0.5", 0}, {"255.255.255.255", 65535}}},
    };
    for (const auto& c : cases) EXPECT_EQ(_unpack_compact_peers(c.values), c.expect) << c.name;
}

TEST(CompactNodes, ReadsWholeRecordsInOrder) {
    NodeId a = test::id_with_prefix({1}), b = test::id_with_prefix({2});
    std::string ra = test::compact_node(a, {"192.0.2.1", 1});
    std::string rb = test::compact_node(b, {"198.51.100.7", 65000});
    // 20 id bytes plus 6 for address and port; the cuts at 25 bytes below are one short of a
    // record.
    ASSERT_EQ(ra.size(), 26u);
    struct Case {
        std::string raw;
        std::vector<CompactNode> expect;
    };
    // A partial record at the end is dropped without losing those before it: 26 + 25 = 51 bytes
    // give one node. Unlike the peer set, the result is a vector, so order and duplicates are
    // kept.
    std::vector<Case> cases = {
        {ra.substr(0, 25), {}},
        {ra, {{a, {"192.0.2.1", 1}}}},
        {ra + rb.substr(0, 25), {{a, {"192.0.2.1", 1}}}},
        {ra + rb, {{a, {"192.0.2.1", 1}}, {b, {"198.51.100.7", 65000}}}},
        {ra + ra, {{a, {"192.0.2.1", 1}}, {a, {"192.0.2.1", 1}}}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(_unpack_compact_nodes(Value(c.raw)), c.expect) << c.raw.size();
    // Nodes come as one joined string, so a list is refused here, the reverse of the peers format.
    EXPECT_TRUE(_unpack_compact_nodes(Value(List{Value(ra)})).empty());
    EXPECT_TRUE(_unpack_compact_nodes(Value(26)).empty());
}

TEST(PeerFilter, DropsAddressesThatCannotBeAnotherNode) {
    struct Case {
        PeerAddress addr;
        bool peer;
        bool node;
        bool node_on_one_host;  // with loopback nodes allowed
    };
    std::vector<Case> cases = {
        {{"192.0.2.1", 9999}, true, true, true},          {{"10.1.2.3", 1}, true, true, true},
        {{"192.0.2.1", 0}, false, false, false},          {{"127.0.0.1", 9999}, false, false, true},
        {{"127.255.0.9", 9999}, false, false, true},      {{"224.0.0.251", 5353}, false, false, false},
        {{"239.255.255.250", 1900}, false, false, false}, {{"0.0.0.0", 9999}, false, false, false},
        {{"not-an-ip", 9999}, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_usable_peer(c.addr), c.peer) << c.addr.to_string();
        EXPECT_EQ(is_queryable_node(c.addr, false), c.node) << c.addr.to_string();
        EXPECT_EQ(is_queryable_node(c.addr, true), c.node_on_one_host) << c.addr.to_string();
    }
}

TEST(KnownNodesMap, KeepsInsertionOrderAndFirstId) {
    KnownNodes k;
    NodeId a = test::id_with_prefix({1}), b = test::id_with_prefix({2});
    EXPECT_TRUE(k.insert({"192.0.2.2", 2}, a));
    EXPECT_TRUE(k.insert({"192.0.2.1", 1}, b));
    // insert on a known address returns false and leaves the first id in place, as the find below
    // confirms.
    EXPECT_FALSE(k.insert({"192.0.2.2", 2}, b));
    EXPECT_EQ(*k.find({"192.0.2.2", 2}), a);
    k.assign({"192.0.2.2", 2}, ZERO_NODE_ID);
    EXPECT_EQ(k.entries()[0].first, (PeerAddress{"192.0.2.2", 2}));
    EXPECT_EQ(k.entries()[0].second, ZERO_NODE_ID);
    k.assign({"192.0.2.3", 3}, a);
    EXPECT_EQ(k.entries().back().first, (PeerAddress{"192.0.2.3", 3}));
    // Two inserts and one appending assign make three; the refused insert and the overwrite add
    // nothing.
    EXPECT_EQ(k.size(), 3u);
}

TEST(TransactionIds, CountUpAndWrap) {
    test::ScopedHome home(R"({"dht_bootstrap_nodes": []})");
    SwarmMeet meet({{"127.0.0.1", 1}});
    // The counter steps before it is used, so the first id is 1 and 0 appears only after a wrap.
    // Ids are two bytes, high byte first.
    EXPECT_EQ(meet._next_tid(), "\x00\x01"s);
    EXPECT_EQ(meet._next_tid(), "\x00\x02"s);
    EXPECT_EQ(meet._next_tid(), "\x00\x03"s);
    // Three ids are already taken, so 65,532 more calls bring the total to 65,535 and the last id
    // to ff ff. The next call wraps to 00 00.
    for (int i = 4; i < 65536; ++i) meet._next_tid();
    EXPECT_EQ(meet._next_tid(), "\x00\x00"s);  // the 65,536th
    EXPECT_EQ(meet._next_tid(), "\x00\x01"s);
}

TEST(QueryEncoding, IsSortedBencode) {
    std::string id(20, 'i');
    // The expected text is split after \x05 because a hex escape takes every hex digit that
    // follows, so "\x051" would be read as one character. The `s` suffix covers the joined literal
    // and keeps the NUL of the transaction id.
    EXPECT_EQ(encode_query("\x00\x05"s, "ping", {{"id", Value(id)}}), "d1:ad2:id20:" + id +
                                                                          "e1:q4:ping1:t2:\x00\x05"
                                                                          "1:y1:qe"s);
    // The arguments are passed out of order and must come out sorted by key: id, implied_port,
    // info_hash, port, token. An empty token is still written, as "0:", and the integer 0 as
    // "i0e".
    EXPECT_EQ(encode_query("ab", "announce_peer",
                           {{"id", Value(id)},
                            {"info_hash", Value(id)},
                            {"port", Value(9999)},
                            {"token", Value("")},
                            {"implied_port", Value(0)}}),
              "d1:ad2:id20:" + id + "12:implied_porti0e9:info_hash20:" + id +
                  "4:porti9999e5:token0:e1:q13:announce_peer1:t2:ab1:y1:qe");
}

TEST(DescribeValue, IsShortPrintableText) {
    // The expected text is a raw string, so \x22 and \x0a are four literal characters each. Inner
    // quotes and line breaks are escaped this way, which keeps the description on one line.
    EXPECT_EQ(describe_value(Value(List{Value(201), Value("A \"bad\"\n")})), R"([201, "A \x22bad\x22\x0a"])");
    // 5,000 characters must be shortened; the bound covers the whole description, with whatever
    // surrounds the kept text.
    std::string long_text = describe_value(Value(std::string(5000, 'x')));
    EXPECT_LE(long_text.size(), 210u);
}

TEST(HostSettings, RoutersAndStunServersComeFromSettings) {
    {
        // Bad entries are dropped one by one while the good ones keep their order: ["bad"] has no
        // port, 0 and 70000 are outside 1 to 65535, and the host 5 is not a string.
        test::ScopedHome home(R"({"dht_bootstrap_nodes": [["127.0.0.1", 7001], ["r.example", 7002],
                                  ["bad"], ["x", 0], ["y", 70000], [5, 1]],
                                  "stun_servers": [["127.0.0.1", 3478]]})");
        EXPECT_EQ(BOOTSTRAP_NODES(), (std::vector<HostPort>{{"127.0.0.1", 7001}, {"r.example", 7002}}));
        EXPECT_EQ(STUN_SERVERS(), (std::vector<HostPort>{{"127.0.0.1", 3478}}));
        // An empty router list in the constructor takes the setting.
        SwarmMeet meet;
        EXPECT_EQ(meet.bootstrap_nodes(), BOOTSTRAP_NODES());
        // Routers given to the constructor replace the setting; the two lists are not merged.
        SwarmMeet given({{"127.0.0.2", 1}});
        EXPECT_EQ(given.bootstrap_nodes(), (std::vector<HostPort>{{"127.0.0.2", 1}}));
    }
    {
        // A setting that is not a list at all falls back to the built-in defaults, unlike a list
        // with some bad entries, which keeps its good ones.
        test::ScopedHome home(R"({"dht_bootstrap_nodes": "router:1", "stun_servers": 5})");
        EXPECT_EQ(BOOTSTRAP_NODES(), default_bootstrap_nodes());
        EXPECT_EQ(STUN_SERVERS(), default_stun_servers());
    }
    // Only ports are compared, so a changed default host name passes, while adding, removing or
    // reordering entries with different ports fails here.
    std::vector<std::uint16_t> router_ports, stun_ports;
    for (const auto& r : default_bootstrap_nodes()) router_ports.push_back(r.port);
    for (const auto& s : default_stun_servers()) stun_ports.push_back(s.port);
    EXPECT_EQ(router_ports, (std::vector<std::uint16_t>{6881, 6881, 6881, 25401, 6881}));
    EXPECT_EQ(stun_ports, (std::vector<std::uint16_t>{19302, 19302, 3478}));
}

}  // namespace
}  // namespace vesk::swarm_meet
