// The direct TCP and relay roads against scripted hubs on loopback.
#include "support.h"

namespace {

// The default id 0x1111 is the sender the tests look for in the request header and the own node in
// the addressing cases. An empty target list gives a client with no direct road: a request then
// fails, or goes to the relay if one is set.
nc::RequestContext opts(std::vector<nc::TcpTarget> targets, std::string node = "0x1111") {
    nc::RequestContext o;
    o.node_id = std::move(node);
    o.mtu = 200;
    o.targets = std::move(targets);
    return o;
}

// The time-out is in seconds. Tests that expect a target to stay silent pass less than the
// default, since the client sits that time out before it moves on.
nc::RequestOptions quick(double timeout = 0.5) {
    nc::RequestOptions r;
    r.timeout = timeout;
    return r;
}

// Serves both as the scripted answer and as the expected result. Its "node" object is the part the
// client hands to the peer info sink.
const Payload kAreaList = {{"available_areas", Payload::array({{{"name", "RU.TALK"}}})},
                           {"subscriptions", Payload::array()},
                           {"node", {{"id", "0x2222"}, {"role", "hub"}, {"name", "Hub"}}}};

// Builds a script that answers a request with one fixed packet from node 0x2222, cut into
// fragments by `mtu`. Type and payload are captured by value because the script runs after this
// function has returned. If the hub read no request, nothing is sent.
ScriptedHub::Script answer(ff::PacketType t, Payload p, int mtu = 200) {
    return [t, p, mtu](int fd, const std::optional<Bytes>& req) {
        if (req) send_frame_to(fd, pack(t, "0x2222", p), mtu);
    };
}

}  // namespace

using TcpRoad = CallerTest;

TEST_F(TcpRoad, DirectAnswerIsReturnedAndNodeInfoReachesTheSink) {
    ScriptedHub hub(answer(ff::RESP_AREA_LIST, kAreaList));
    std::vector<std::pair<nc::PeerInfoKey, Payload>> seen;
    std::mutex m;
    // The sink gets the reply's "node" object and not the whole payload, together with a key that
    // tells which road the answer came by.
    nc::set_peer_info_sink([&](const nc::PeerInfoKey& k, const Payload& info) {
        std::lock_guard l(m);
        seen.emplace_back(k, info);
    });
    nc::NexusCaller c(opts({hub.target()}));
    auto r = c.request(ff::REQ_AREA_LIST, Payload{{"echo_regions", Payload::array()}}, quick());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->resp_type, ff::RESP_AREA_LIST);
    EXPECT_EQ(r->sender, 0x2222u);
    EXPECT_EQ(r->payload, kAreaList);
    EXPECT_EQ(c.last_channel(), "direct");
    ASSERT_EQ(seen.size(), 1u);
    // The key is a variant: an answer by the direct road is filed under the address that was
    // asked, while one by the relay is filed under the hub's node id text.
    EXPECT_EQ(std::get<nc::TcpTarget>(seen[0].first), hub.target());
    EXPECT_EQ(seen[0].second, kAreaList["node"]);
    auto req = ff::FrameForge::unpack(hub.requests().at(0));
    EXPECT_EQ(req.packet_type, ff::REQ_AREA_LIST);
    EXPECT_EQ(req.sender, 0x1111u);
    // The request named no destination, so the header carries the broadcast address even though
    // the connection leads to a single hub.
    EXPECT_EQ(req.dest, ff::BROADCAST_ADDR);
    EXPECT_EQ(req.payload, (Payload{{"echo_regions", Payload::array()}}));
}

TEST_F(TcpRoad, MultiFragmentReplyOutOfOrderIsReassembled) {
    Payload big = {{"available_areas", Payload::array()}};
    // The differing numbers (0, 7919, 15838, ...) keep the names from packing down too far, so
    // that the frame still needs several fragments.
    for (int i = 0; i < 200; ++i) big["available_areas"].push_back({{"name", "AREA." + std::to_string(i * 7919)}});
    ScriptedHub hub([&](int fd, const std::optional<Bytes>& req) {
        if (!req) return;
        auto frags = wire_fragments(pack(ff::RESP_AREA_LIST, "0x2222", big), 40);
        // The swap below touches index 2, so a payload that shrank to fewer fragments has to stop
        // the script here.
        ASSERT_GT(frags.size(), 3u);
        // The fragments now arrive as 2, 1, 0, 3 and so on. The client has to place them by the
        // index in their header, as joining them in order of arrival would give a broken frame.
        std::swap(frags[0], frags[2]);
        for (const auto& f : frags) write_all(fd, f);
    });
    nc::NexusCaller c(opts({hub.target()}));
    auto r = c.request(ff::REQ_AREA_LIST, Payload::object(), quick());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload, big);
}

// The targets are tried in the order of the list, and three of them fail after the connection was
// accepted: one closes, one says nothing, one stops in the middle of a fragment. The last one
// answers, so the request as a whole succeeds.
TEST_F(TcpRoad, SilentAndClosingTargetsArePassedOverForTheNextOne) {
    ScriptedHub closing([](int, const std::optional<Bytes>&) {});
    ScriptedHub silent([](int fd, const std::optional<Bytes>&) {
        std::uint8_t b;
        ::recv(fd, &b, 1, 0);  // until the client gives up and closes
    });
    // A two-byte length prefix followed by a single byte, far less than the prefix promises. The
    // client must treat the cut-off fragment as a failure of this target.
    ScriptedHub prefix_only([](int fd, const std::optional<Bytes>&) { write_all(fd, Bytes{0x00, 0x40, 0x01}); });
    ScriptedHub good(answer(ff::ACK, {{"status", "OK"}}));
    nc::NexusCaller c(opts({closing.target(), silent.target(), prefix_only.target(), good.target()}));
    auto r = c.request(ff::AREAFIX_CMD, Payload{{"command", "+RU.TALK"}}, quick(0.3));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->resp_type, ff::ACK);
    // Only refused addresses are remembered.
    for (const auto& t : {closing.target(), silent.target(), prefix_only.target()})
        EXPECT_FALSE(nc::is_dead_tcp_addr(t, steady_now()));
    // The same frame bytes went to every target.
    EXPECT_EQ(closing.requests().at(0), good.requests().at(0));
    EXPECT_EQ(silent.requests().at(0), good.requests().at(0));
}

TEST_F(TcpRoad, NoAnswerAnywhereLeavesLastChannelAlone) {
    ScriptedHub closing([](int, const std::optional<Bytes>&) {});
    nc::NexusCaller c(opts({closing.target()}));
    // Plants a value that a direct request could not have set, so that the check below can tell
    // "left alone" from "written again".
    nc::NexusCallerTestPeer::set_last_channel(c, "relay");
    EXPECT_FALSE(c.request(ff::REQ_AREA_LIST, Payload::object(), quick(0.3)));
    EXPECT_EQ(c.last_channel(), "relay");
    nc::NexusCaller none(opts({}));
    EXPECT_FALSE(none.request(ff::REQ_AREA_LIST, Payload::object(), quick(0.3)));
    // A client that never had an answer reports no channel at all, rather than a default one.
    EXPECT_FALSE(none.last_channel());
}

// A refused connection puts the address in a cache that requests consult before connecting. The
// mark holds at 599 s and is gone at exactly 600 s, so the limit itself already counts as expired.
TEST_F(TcpRoad, RefusedTargetIsSkippedUntilItsTimeIsOver) {
    FakeClock clock;
    const nc::TcpTarget dead{"127.0.0.1", closed_port()};
    ScriptedHub good(answer(ff::ACK, {{"status", "OK"}}));
    nc::NexusCaller c(opts({dead, good.target()}));
    // The client stamps its refusals with this clock, so the checks below must ask with the same
    // clock's time.
    clock.install(c);
    ASSERT_TRUE(c.request(ff::AREAFIX_CMD, Payload{{"command", "x"}}, quick()));
    EXPECT_TRUE(nc::is_dead_tcp_addr(dead, clock.now()));
    clock.advance(599.0);
    EXPECT_TRUE(nc::is_dead_tcp_addr(dead, clock.now()));
    clock.advance(1.0);
    EXPECT_FALSE(nc::is_dead_tcp_addr(dead, clock.now()));  // forgotten after ten minutes
    // Marks the address afresh, so that the next check shows the clearing at work and not the
    // expiry just tested.
    nc::_mark_dead_tcp_addr(dead, clock.now());
    nc::clear_dead_tcp_addrs();
    EXPECT_FALSE(nc::is_dead_tcp_addr(dead, clock.now()));
}

TEST_F(TcpRoad, RefusedAddressCacheKeepsItsBoundDroppingTheOldest) {
    FakeClock clock;
    nc::clear_dead_tcp_addrs();
    const auto addr = [](std::size_t i) {
        return nc::TcpTarget{"10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
                                 std::to_string(i % 256),
                             9999};
    };
    const std::size_t flood = nc::DEAD_TCP_ADDR_MAX * 3;
    for (std::size_t i = 0; i < flood; ++i) {
        nc::_mark_dead_tcp_addr(addr(i), clock.now());
        // A small step gives each mark a time of its own, so "oldest" is well defined.
        clock.advance(0.01);
    }
    EXPECT_EQ(nc::dead_tcp_addr_count(), nc::DEAD_TCP_ADDR_MAX);
    EXPECT_TRUE(nc::is_dead_tcp_addr(addr(flood - 1), clock.now()));
    // With a bound of N and 3N marks, the indexes 2N to 3N - 1 survive. This checks the oldest
    // survivor, 2N, and the next line the newest one dropped, 2N - 1; together they pin the cut to
    // the exact entry.
    EXPECT_TRUE(nc::is_dead_tcp_addr(addr(flood - nc::DEAD_TCP_ADDR_MAX), clock.now()));
    EXPECT_FALSE(nc::is_dead_tcp_addr(addr(flood - nc::DEAD_TCP_ADDR_MAX - 1), clock.now()));
    EXPECT_FALSE(nc::is_dead_tcp_addr(addr(0), clock.now()));
    // Marking one already held again takes no room.
    nc::_mark_dead_tcp_addr(addr(flood - 1), clock.now());
    EXPECT_EQ(nc::dead_tcp_addr_count(), nc::DEAD_TCP_ADDR_MAX);
    // Once the refusals have expired a new one clears them all out.
    clock.advance(600.0);
    nc::_mark_dead_tcp_addr({"127.0.0.1", 1}, clock.now());
    EXPECT_EQ(nc::dead_tcp_addr_count(), 1u);
    nc::clear_dead_tcp_addrs();
}

TEST_F(TcpRoad, DeadTargetCostsNoConnectionAttempt) {
    ScriptedHub hub(answer(ff::ACK, {{"status", "OK"}}));
    // The mark is set before the client exists and without its help, yet the client obeys it: the
    // cache belongs to the process and not to one client. That is also why tests clear it.
    nc::_mark_dead_tcp_addr(hub.target(), steady_now());
    nc::NexusCaller c(opts({hub.target()}));
    EXPECT_FALSE(c.request(ff::AREAFIX_CMD, Payload{{"command", "x"}}, quick()));
    EXPECT_EQ(hub.connections(), 0);
    EXPECT_FALSE(nc::is_dead_tcp_addr({"localhost", hub.port()}, steady_now()));  // keys are exact text
}

// request() hands back whatever well-formed reply arrives and leaves judging its type to the
// caller. The operations built on it check the type and turn a wrong one into their empty result.
TEST_F(TcpRoad, WrongAnswerTypeIsReturnedByTheRoadAndRefusedByTheOperations) {
    ScriptedHub hub(answer(ff::ACK, {{"status", "OK"}}));
    nc::NexusCaller c(opts({hub.target()}));
    auto r = c.request(ff::REQ_AREA_LIST, Payload::object(), quick());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->resp_type, ff::ACK);

    nc::RequestContext to;
    to.targets = std::vector<nc::TcpTarget>{hub.target()};
    nc::AreaListArgs a;
    a.timeout = 0.5;
    EXPECT_EQ(nc::NexusCaller::get_area_list(to, a),
              (Payload{{"available_areas", Payload::array()}, {"subscriptions", Payload::array()}}));
    nc::CatalogArgs g;
    g.timeout = 0.5;
    EXPECT_EQ(nc::NexusCaller::get_geo_index(to, g),
              (Payload{{"geo_index", Payload::object()}, {"global_areas", Payload::array()}}));
    EXPECT_EQ(nc::NexusCaller::get_areas_for_leaf(to, "RU", std::nullopt, g), Payload::array());
    // A silent network is told apart from an empty catalogue.
    to.targets = std::vector<nc::TcpTarget>{};
    // With no target there is no answer, and the result is empty (no value). The wrong answer
    // above gave a value with empty fields instead, so callers must test for the value before
    // reading it.
    EXPECT_FALSE(nc::NexusCaller::get_geo_index(to, g));
    EXPECT_FALSE(nc::NexusCaller::get_areas_for_leaf(to, "RU", "MOW", g));
}

TEST_F(TcpRoad, EndlessTrickleOfFragmentsIsCutByTheDeadline) {
    // Set by the hub's script while the test body waits on it, hence atomic.
    std::atomic<bool> client_left{false};
    ScriptedHub hub([&](int fd, const std::optional<Bytes>& req) {
        if (!req) return;
        // Fragment 0 of two-fragment frames that never complete, each in time for
        // the single-read time-out.
        for (int id = 1; id < 100000; ++id) {
            // The fragment header is the message id in two bytes, high byte first, then the index
            // (0) and the count (2). The id changes with each round, so no second half ever turns
            // up to complete a frame.
            Bytes frag = {std::uint8_t(id >> 8), std::uint8_t(id), 0, 2, 'x', 'y'};
            Bytes wire = ff::FrameForge::length_prefix(frag);
            // MSG_NOSIGNAL makes a send to a closed connection return an error. Without it the
            // signal for a broken pipe would end the whole test process.
            if (::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) <= 0) {
                client_left = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto o = opts({hub.target()});
    // A fragment every 20 ms keeps renewing a read time-out of 0.2 s, so that time-out alone would
    // not end the exchange. The deadline over the whole reply has to.
    o.timing.reply_deadline_factor = 2.0;
    nc::NexusCaller c(std::move(o));
    EXPECT_FALSE(c.request(ff::REQ_AREA_LIST, Payload::object(), quick(0.2)));
    // The hub notices the closed connection at one of its next sends, so the test gives it up to 2
    // s (200 * 10 ms) instead of checking at once.
    for (int i = 0; i < 200 && !client_left; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(client_left);
}

TEST_F(TcpRoad, ReplyLargerThanTheCapIsDropped) {
    Payload big = {{"blob", std::string(3000, 'q')}};
    ScriptedHub hub(answer(ff::RESP_AREA_LIST, big, 60));
    auto o = opts({hub.target()});
    o.timing.max_reply_bytes = 1000;
    nc::NexusCaller c(o);
    // The compressed frame of a repeated text is small; a random one is not.
    Payload noisy = {{"blob", ""}};
    std::string s;
    // The fixed seed makes the text the same in each run.
    unsigned x = 12345;
    for (int i = 0; i < 4000; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes the higher bits because the low bits of such a generator repeat after short
        // periods, which would let the text compress. One of 26 letters carries about 4.7 bits, so
        // 4000 of them need some 2350 bytes even when packed well, which is above the cap of 1000.
        s.push_back(char('a' + (x >> 16) % 26));
    }
    ScriptedHub noisy_hub(answer(ff::RESP_AREA_LIST, Payload{{"blob", s}}, 60));
    o.targets = std::vector<nc::TcpTarget>{noisy_hub.target()};
    nc::NexusCaller n(o);
    EXPECT_FALSE(n.request(ff::REQ_AREA_LIST, Payload::object(), quick()));
    // The same client and hub succeed once the cap is raised, which shows that the size alone
    // caused the refusal above.
    nc::NexusCallerTestPeer::timing(n).max_reply_bytes = nc::MAX_REPLY_BYTES;
    EXPECT_TRUE(n.request(ff::REQ_AREA_LIST, Payload::object(), quick()));
}

TEST_F(TcpRoad, UndecodableReplyFailsOnlyThatTarget) {
    ScriptedHub bad([](int fd, const std::optional<Bytes>& req) {
        // The junk is sent as a properly framed reply, so reading it succeeds and unpacking it
        // fails. The client must then go on to the next target, and the address is not remembered
        // as refused.
        Bytes junk = {0x12, 0x34, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
        send_frame_to(fd, junk);
    });
    ScriptedHub good(answer(ff::ACK, {{"status", "OK"}}));
    nc::NexusCaller c(opts({bad.target(), good.target()}));
    auto r = c.request(ff::AREAFIX_CMD, Payload{{"command", "x"}}, quick());
    ASSERT_TRUE(r);
    EXPECT_FALSE(nc::is_dead_tcp_addr(bad.target(), steady_now()));
}

TEST_F(TcpRoad, SuccessiveExchangesCarrySuccessiveMessageIds) {
    std::vector<int> ids;
    std::mutex m;
    ScriptedHub hub(
        [&](int fd, const std::optional<Bytes>&) {
            // The hub was told not to read the request itself (the `false` below), so the script
            // sees the raw bytes: a two-byte length, a two-byte message id, the fragment index and
            // the count.
            std::uint8_t p[6];
            if (!read_exact(fd, p, 6)) return;
            {
                std::lock_guard l(m);
                // The id is stored high byte first, so the bytes 0x00 0x02 give 2.
                ids.push_back((p[2] << 8) | p[3]);
            }
        },
        false);
    nc::NexusCaller c(opts({hub.target()}));
    c.request(ff::AREAFIX_CMD, Payload{{"command", "x"}}, quick(0.2));
    c.request(ff::AREAFIX_CMD, Payload{{"command", "x"}}, quick(0.2));
    // The hub never answers and both requests fail, but the id still moves on. A new client starts
    // at 1.
    EXPECT_EQ(ids, (std::vector<int>{1, 2}));
}

// ---- one-shot operations ---------------------------------------------------------------

namespace {
// Everything but the addressee is fixed. The sender is the default node of opts(), so a message to
// 0x1111 is one to the client itself.
vesk::models::Message message(std::optional<std::string> to_node) {
    vesk::models::Message m;
    m.msg_id = "0badcafe";
    m.area_name = "RU.TALK";
    m.from_user = "Ann";
    m.from_node = "0x1111";
    m.to_user = "All";
    m.to_node = std::move(to_node);
    m.subject = "hi";
    m.timestamp = "2026-12-15 21:00";
    m.body = "hello";
    return m;
}
}  // namespace

TEST_F(TcpRoad, SendMessageAddressing) {
    struct Case {
        std::optional<std::string> to_node;
        std::optional<ff::NodeIdArg> explicit_dest;
        std::optional<std::uint32_t> header_dest;  // absent: nothing sent
    };
    // An explicit destination wins over the message's own addressee. Otherwise the text is trimmed
    // and read without regard to case; a number becomes the destination and other text is
    // broadcast. The own node is compared as a number, which is why 4369 matches 0x1111.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, ff::BROADCAST_ADDR},
        {" ALL ", std::nullopt, ff::BROADCAST_ADDR},
        {"*", std::nullopt, ff::BROADCAST_ADDR},
        {"  0x2222 ", std::nullopt, 0x2222u},
        {"!abcd1234", std::nullopt, ff::BROADCAST_ADDR},  // no node id: unaddressed
        {"Bob", std::nullopt, ff::BROADCAST_ADDR},
        {"all", ff::NodeIdArg(0x3333), 0x3333u},
        {"0X1111", std::nullopt, std::nullopt},  // the own node, in another spelling
        {"4369", std::nullopt, std::nullopt},    // 0x1111 in decimal
    };
    for (const auto& tc : cases) {
        // A hub and a client per case, so that the first recorded request and the connection count
        // belong to this case alone.
        ScriptedHub hub(answer(ff::ACK, {{"status", "OK"}}));
        nc::NexusCaller c(opts({hub.target()}));
        const bool ok = c.send_message(message(tc.to_node), tc.explicit_dest);
        SCOPED_TRACE(tc.to_node.value_or("<none>"));
        if (!tc.header_dest) {
            EXPECT_FALSE(ok);  // not sent, so never reported as sent
            EXPECT_EQ(hub.connections(), 0);
            continue;
        }
        EXPECT_TRUE(ok);
        auto req = ff::FrameForge::unpack(hub.requests().at(0));
        EXPECT_EQ(req.packet_type, ff::ECHO_MSG);
        EXPECT_EQ(req.dest, *tc.header_dest);
        EXPECT_EQ(req.payload["area"], "RU.TALK");
        // No title is stored for this area here, so the area's name stands in for it.
        EXPECT_EQ(req.payload["area_title"], "RU.TALK");
        EXPECT_EQ(req.payload["msg_id"], "0badcafe");
        // Pins the number of fields on the wire: adding or dropping one in the message payload has
        // to be matched here.
        EXPECT_EQ(req.payload.size(), 18u);
    }
}

// Neither "0xDEMO1234" nor "!abcd1234" can be read as a number. Two unreadable ids must not count
// as equal, or the message would be taken for one to the own node and held back.
TEST_F(TcpRoad, DemoOwnIdMatchesNoDestination) {
    ScriptedHub hub(answer(ff::ACK, {{"status", "OK"}}));
    auto o = opts({hub.target()}, "0xDEMO1234");
    nc::NexusCaller c(o);
    EXPECT_TRUE(c.send_message(message("!abcd1234")));
    EXPECT_EQ(ff::FrameForge::unpack(hub.requests().at(0)).dest, ff::BROADCAST_ADDR);
}

TEST_F(TcpRoad, AreaTitleComesFromTheStore) {
    vesk::database::DatabaseManager::add_echo_area("RU.TALK", "Russian talk");
    ScriptedHub hub(answer(ff::ACK, {{"status", "OK"}}));
    nc::NexusCaller c(opts({hub.target()}));
    ASSERT_TRUE(c.send_message(message(std::nullopt)));
    auto req = ff::FrameForge::unpack(hub.requests().at(0));
    auto desc = vesk::database::DatabaseManager::get_area_description("RU.TALK");
    // Compares with what the store gives back, and falls back to the area's name when the
    // description is absent or empty.
    EXPECT_EQ(req.payload["area_title"], desc && !desc->empty() ? *desc : "RU.TALK");
}

TEST_F(TcpRoad, AckStatusDecidesSuccess) {
    // Success takes exactly the text "OK". Another case, a missing status and a status that is not
    // text each count as failure, and the number 1 must not raise an error either.
    const std::vector<std::pair<Payload, bool>> cases = {
        {{{"status", "OK"}}, true}, {{{"status", "ok"}}, false}, {Payload::object(), false}, {{{"status", 1}}, false}};
    for (const auto& [p, want] : cases) {
        ScriptedHub hub(answer(ff::ACK, p));
        nc::NexusCaller c(opts({hub.target()}));
        EXPECT_EQ(c.send_areafix_cmd("+RU.TALK", 0.5), want) << p.dump();
        EXPECT_EQ(ff::FrameForge::unpack(hub.requests().at(0)).payload, (Payload{{"command", "+RU.TALK"}}));
    }
}

TEST_F(TcpRoad, CatalogueRequestShapes) {
    // One answer serves all three calls below, since each operation picks its own field out of it
    // and ignores the rest.
    ScriptedHub hub(answer(ff::RESP_AREA_LIST, {{"geo_index", {{"RU", {"MOW"}}}}, {"available_areas", {"x"}}}));
    nc::RequestContext to;
    to.targets = std::vector<nc::TcpTarget>{hub.target()};
    nc::AreaListArgs a;
    // Setting these to empty arrays puts them in the request as []; the exact text is checked
    // below.
    a.echo_regions = Payload::array();
    a.stats_reports = Payload::array();
    nc::NexusCaller::get_area_list(to, a);
    auto geo = nc::NexusCaller::get_geo_index(to);
    ASSERT_TRUE(geo);
    // The hub sent no "global_areas", so the operation fills in an empty array and callers can
    // rely on both keys.
    EXPECT_EQ(*geo, (Payload{{"geo_index", {{"RU", {"MOW"}}}}, {"global_areas", Payload::array()}}));
    EXPECT_EQ(nc::NexusCaller::get_areas_for_leaf(to, "RU", std::nullopt), (Payload{"x"}));
    auto reqs = hub.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(ff::FrameForge::unpack(reqs[0]).payload.dump(), R"({"echo_regions":[],"stats_reports":[]})");
    EXPECT_EQ(ff::FrameForge::unpack(reqs[1]).payload.dump(), R"({"want":"geo_index"})");
    // A region that was not given travels as an explicit null; the key is not left out.
    EXPECT_EQ(ff::FrameForge::unpack(reqs[2]).payload.dump(), R"({"pick":{"country":"RU","region":null}})");
}

// ---- relay road ------------------------------------------------------------------------

TEST_F(TcpRoad, RelayRoadAfterTheDirectTargets) {
    ScriptedHub behind_relay(answer(ff::RESP_AREA_LIST, kAreaList));
    std::vector<std::string> asked;
    // Stands in for the real connector: it records what the client asked for and connects to the
    // scripted hub instead. Nothing needs to listen on port 9997.
    nc::set_relay_connector(
        [&](const std::string& h, int p, const std::string& token, const std::string& node, double t) {
            asked.push_back(h + ":" + std::to_string(p) + " " + token + " " + node);
            return nc::connect_tcp("127.0.0.1", behind_relay.port(), t);
        });
    std::vector<nc::PeerInfoKey> keys;
    nc::set_peer_info_sink([&](const nc::PeerInfoKey& k, const Payload&) { keys.push_back(k); });
    // The direct target refuses, which is what sends the request on to the relay.
    auto o = opts({{"127.0.0.1", closed_port()}});
    o.relay = nc::RelaySettings{"127.0.0.1", 9997, "tok", "0x2222"};
    nc::NexusCaller c(o);
    auto r = c.request(ff::REQ_AREA_LIST, Payload::object(), quick());
    ASSERT_TRUE(r);
    EXPECT_EQ(c.last_channel(), "relay");
    EXPECT_EQ(asked, (std::vector<std::string>{"127.0.0.1:9997 tok 0x2222"}));
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(std::get<std::string>(keys[0]), "0x2222");

    // fetch_available_areas never takes the client's relay.
    asked.clear();
    // The one direct target is refused and there is an empty list for an answer, even though the
    // relay would have delivered one.
    EXPECT_EQ(c.fetch_available_areas(0.3), Payload::array());
    EXPECT_TRUE(asked.empty());
}

TEST_F(TcpRoad, RelayFailuresGiveNothing) {
    ScriptedHub silent([](int fd, const std::optional<Bytes>&) {
        std::uint8_t b;
        ::recv(fd, &b, 1, 0);
    });
    ScriptedHub junk([](int fd, const std::optional<Bytes>&) { send_frame_to(fd, Bytes(20, 0x55)); });
    // Selects the failure: 0 refuses the pairing, 1 connects to a silent hub, 2 to one that sends
    // an undecodable frame. The connector holds it by reference, so the loop below steers it.
    int which = 0;
    nc::set_relay_connector(
        [&](const std::string&, int, const std::string&, const std::string&, double t) -> nc::StreamPtr {
            if (which == 0) return nullptr;  // refused pairing
            return nc::connect_tcp("127.0.0.1", which == 1 ? silent.port() : junk.port(), t);
        });
    auto o = opts({});
    o.relay = nc::RelaySettings{"127.0.0.1", 9997, "tok", "0x2222"};
    for (which = 0; which < 3; ++which) {
        nc::clear_relay_backoffs();  // each failure on a road of its own
        nc::NexusCaller c(o);
        EXPECT_FALSE(c.request(ff::REQ_AREA_LIST, Payload::object(), quick(0.3))) << which;
        EXPECT_FALSE(c.last_channel());
    }
}

// A relay road that failed is not asked again, by any client, until its back-off ends
// (1 s, then 2 s, ... each between half of it and all of it); an answer ends the back-off,
// and other roads are not touched by it.
TEST_F(TcpRoad, FailedRelayRoadWaitsOutItsBackOff) {
    ScriptedHub hub(answer(ff::RESP_AREA_LIST, kAreaList));
    int asked = 0;
    bool refuse = true;
    nc::set_relay_connector(
        [&](const std::string&, int, const std::string&, const std::string&, double t) -> nc::StreamPtr {
            ++asked;
            if (refuse) return nullptr;
            return nc::connect_tcp("127.0.0.1", hub.port(), t);
        });
    auto clock = std::make_shared<vesk::clock::ManualClock>(1000.0, 1'000'000.0);
    auto o = opts({});
    o.clock = clock;
    o.relay = nc::RelaySettings{"127.0.0.1", 9997, "tok", "0x2222"};
    // Builds a new client for each request, so a wait that carries over from one call to the next
    // must be kept outside the client.
    auto ask = [&](const nc::RequestContext& with) {
        nc::NexusCaller c(with);
        return c.request(ff::REQ_AREA_LIST, Payload::object(), quick()).has_value();
    };
    EXPECT_FALSE(ask(o));
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(ask(o));  // a second client, at once: the road waits
    EXPECT_EQ(asked, 1);
    auto other = o;
    // The target node is part of what identifies a road; the relay's address and token stay the
    // same here.
    other.relay->target_node_id = "0x3333";
    EXPECT_FALSE(ask(other));  // another hub's road is its own
    EXPECT_EQ(asked, 2);
    // 0.45 s is under the shortest possible first wait of 0.5 s, so the connector must not be
    // called whatever length was drawn.
    clock->advance(0.45);
    EXPECT_FALSE(ask(o));
    EXPECT_EQ(asked, 2);
    // Now 1.05 s after the failure, past the longest first wait. The road is tried again, fails
    // again, and the second wait of 1 to 2 s begins.
    clock->advance(0.6);  // past the first back-off (at most 1 s)
    EXPECT_FALSE(ask(o));
    EXPECT_EQ(asked, 3);
    clock->advance(0.95);  // the second one is at least 1 s
    EXPECT_FALSE(ask(o));
    EXPECT_EQ(asked, 3);
    // 0.95 + 1.1 = 2.05 s since the second failure, past the longest second wait of 2 s.
    clock->advance(1.1);
    refuse = false;
    EXPECT_TRUE(ask(o));
    EXPECT_EQ(asked, 4);
    // The clock has not moved since the answer, so this second call would be held back if any wait
    // were left.
    EXPECT_TRUE(ask(o));  // answered: no back-off left
    EXPECT_EQ(asked, 5);
}

// The real relay connector against a scripted relay: one control line, "OK", then
// the relay forwards the hub's bytes.
TEST_F(TcpRoad, RealRelayConnectorAgainstAScriptedRelay) {
    std::string line_seen;
    ScriptedHub relay(
        [&](int fd, const std::optional<Bytes>&) {
            // The line is read byte by byte up to its newline, so that nothing of the frame that
            // follows is swallowed with it.
            std::string line;
            char ch;
            while (::recv(fd, &ch, 1, 0) == 1 && ch != '\n') line.push_back(ch);
            line_seen = line;
            if (line != "CONNECT tok 0x2222") {
                write_all(fd, Bytes{'E', 'R', 'R', '\n'});
                return;
            }
            write_all(fd, Bytes{'O', 'K', '\n'});
            // After "OK" the same connection carries ordinary frames: the request is read first,
            // then answered as the hub behind the relay would do.
            if (read_frame(fd)) send_frame_to(fd, pack(ff::ACK, "0x2222", {{"status", "OK"}}));
        },
        false);
    auto o = opts({});
    o.relay = nc::RelaySettings{"127.0.0.1", relay.port(), "tok", "0x2222"};
    nc::NexusCaller c(o);
    EXPECT_TRUE(c.send_areafix_cmd("+A", 1.0));
    EXPECT_EQ(c.last_channel(), "relay");
    // The first client has its own copy of the settings and is not affected. The control line now
    // ends in 0x9999, the relay answers "ERR", and the command must be reported as failed.
    o.relay->target_node_id = "0x9999";
    nc::NexusCaller other(o);
    EXPECT_FALSE(other.send_areafix_cmd("+A", 1.0));
}
