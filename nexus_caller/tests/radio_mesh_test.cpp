// The radio road on simulated boards, through the real board client and radio
// carrier: node 0 asks, node 1 plays the hub, node 2 another node on the air.
// The scripted nodes answer from a worker of their own, so that addressed
// sends there can wait for the routing answers their board client delivers.
#include <condition_variable>
#include <deque>

#include "air_carrier/air_carrier.h"
#include "nexus_caller/air_board.h"
#include "support.h"
#include "tools/testkit/mesh.h"
#include "air_carrier/tests/test_peer.h"

namespace ac = vesk::air_carrier;
using vesk::test::Mesh;

namespace {

struct Heard {
    std::uint32_t from;
    ff::UnpackedFrame request;
    Bytes frame;
};

// A node on the air that answers what it hears from other nodes by a script:
// each answer is a frame and a destination (absent: broadcast). `send` puts a
// frame on the air from the test itself.
class ScriptedNode {
public:
    using Answer = std::pair<Bytes, std::optional<std::uint32_t>>;
    using Script = std::function<std::vector<Answer>(const Heard&)>;

    ScriptedNode(vesk::test::MeshNode& node, Script script)
        : script_(std::move(script)), carrier_(node.client, ac::CarrierOptions{.timing = vesk::test::quick_rounds()}) {
        worker_ = std::thread([this] { run(); });
        carrier_.subscribe([this, self = node.num()](std::uint32_t from, const ac::Bytes& frame) {
            if (from == self) return;  // the board's echo of its own sends
            try {
                auto req = ff::FrameForge::unpack(frame);
                std::lock_guard l(m_);
                queue_.push_back(Heard{from, std::move(req), frame});
                heard_.push_back(queue_.back());
            } catch (const std::exception&) {
                return;
            }
            cv_.notify_all();
        });
    }
    ~ScriptedNode() {
        carrier_.unsubscribe();
        {
            std::lock_guard l(m_);
            stop_ = true;
        }
        cv_.notify_all();
        worker_.join();
    }
    bool send(const Bytes& frame, std::optional<std::uint32_t> dest) { return carrier_.send_frame(frame, dest); }
    // Everything heard from other nodes: requests and their answers.
    std::vector<Heard> heard() {
        std::lock_guard l(m_);
        return heard_;
    }
    std::vector<Heard> heard_from(std::uint32_t node) {
        std::vector<Heard> out;
        for (auto& h : heard()) {
            if (h.from == node) out.push_back(std::move(h));
        }
        return out;
    }
    // Waits (up to 20 s) until `n` requests were heard.
    bool wait_heard(std::size_t n) {
        std::unique_lock l(m_);
        return cv_.wait_for(l, std::chrono::seconds(20), [&] { return heard_.size() >= n; });
    }

private:
    void run() {
        std::unique_lock l(m_);
        for (;;) {
            cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            Heard h = std::move(queue_.front());
            queue_.pop_front();
            l.unlock();
            for (auto& [frame, dest] : script_(h)) carrier_.send_frame(frame, dest);
            l.lock();
        }
    }

    Script script_;
    ac::AirCarrier carrier_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Heard> queue_;
    std::vector<Heard> heard_;
    bool stop_ = false;
    std::thread worker_;
};

class RadioMesh : public CallerTest {
protected:
    void SetUp() override {
        CallerTest::SetUp();
        ac::AirCarrierTestPeer::reset_process_state();
        timing.presence_poll_interval = 0.02;
        mesh = std::make_unique<Mesh>(vesk::test::quick_air(), 3);
        own = mesh->node(0).num();
        hub = mesh->node(1).num();
        other = mesh->node(2).num();
    }
    void TearDown() override {
        mesh.reset();
        ac::AirCarrierTestPeer::reset_process_state();
        CallerTest::TearDown();
    }
    nc::NexusCaller client(nc::NodeTest presence = nullptr) {
        nc::RequestContext o;
        o.node_id = ff::canonical_node_id(own);
        o.mtu = 200;
        o.interface = nc::air_board(mesh->node(0).client, vesk::test::quick_rounds());
        o.is_node_present = std::move(presence);
        o.cancel_event = cancel;
        o.timing = timing;
        return nc::NexusCaller(std::move(o));
    }
    // Simulated time for waits that end without an answer: one second per
    // step, moved by the idle hook.
    void simulated_time(nc::NexusCaller& c) {
        clock.install(c);
        c.set_idle_hook([this] {
            ++steps;
            clock.advance(1.0);
        });
    }
    Bytes from(std::uint32_t node, ff::PacketType type, const Payload& p) {
        return ff::FrameForge::pack(type, ff::canonical_node_id(node), p);
    }

    std::unique_ptr<Mesh> mesh;
    nc::Timing timing;  // of every client the test builds
    std::uint32_t own = 0, hub = 0, other = 0;
    std::shared_ptr<nc::Event> cancel = std::make_shared<nc::Event>();
    FakeClock clock;
    std::atomic<int> steps{0};
};

nc::RequestOptions ro(std::optional<ff::NodeIdArg> dest, double timeout, bool interactive = false) {
    return nc::RequestOptions{std::move(dest), timeout, interactive};
}

}  // namespace

TEST_F(RadioMesh, BroadcastRequestTakesTheHubsAnswerAndNotTheWrongOnes) {
    // The other node answers first, with the wrong area and the wrong type.
    ScriptedNode noise(mesh->node(2), [this](const Heard& h) {
        if (h.request.packet_type != ff::SYNC_REQ) return std::vector<ScriptedNode::Answer>{};
        return std::vector<ScriptedNode::Answer>{
            {from(other, ff::SYNC_OFFER, {{"area", "RU.TALK"}, {"offer", Payload::array()}}), std::nullopt},
            {from(other, ff::RESP_DATA, {{"area", "EN.TALK"}, {"messages", Payload::array()}}), std::nullopt},
        };
    });
    ScriptedNode desk(mesh->node(1), [&](const Heard& h) {
        EXPECT_TRUE(noise.wait_heard(1));
        std::vector<ScriptedNode::Answer> out;
        if (h.request.packet_type == ff::SYNC_REQ && h.request.payload["area"] == "EN.TALK") {
            out.push_back(
                {from(hub, ff::SYNC_OFFER, {{"area", "EN.TALK"}, {"offer", {{{"msg_id", "0a0b0c0d"}}}}}), h.from});
        }
        return out;
    });
    auto c = client();
    auto r = c.request(ff::SYNC_REQ, Payload{{"area", "EN.TALK"}}, ro(std::nullopt, 30.0));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->resp_type, ff::SYNC_OFFER);
    EXPECT_EQ(r->sender, hub);
    EXPECT_EQ(r->payload["offer"][0]["msg_id"], "0a0b0c0d");
    EXPECT_EQ(c.last_channel(), "radio");
    // The hub heard the broadcast (a relayed copy of it may come too).
    const auto asked = desk.heard_from(own);
    ASSERT_GE(asked.size(), 1u);
    for (const auto& a : asked) {
        EXPECT_EQ(a.request.packet_type, ff::SYNC_REQ);
        EXPECT_EQ(a.request.dest, ff::BROADCAST_ADDR);
    }
}

TEST_F(RadioMesh, AddressedRequestTakesOnlyTheAddresseesAnswer) {
    ScriptedNode noise(mesh->node(2), [](const Heard&) { return std::vector<ScriptedNode::Answer>{}; });
    ScriptedNode desk(mesh->node(1), [&](const Heard& h) {
        // A perfect answer from the wrong node goes on the air first.
        if (h.from != own) return std::vector<ScriptedNode::Answer>{};
        EXPECT_TRUE(noise.send(from(other, ff::ACK, {{"status", "OK"}, {"who", "other"}}), std::nullopt));
        return std::vector<ScriptedNode::Answer>{
            {from(hub, ff::RESP_AREA_LIST, Payload::object()), h.from},  // wrong type
            {from(hub, ff::ACK, {{"status", "OK"}, {"who", "hub"}}), h.from},
        };
    });
    auto c = client([](const std::string&) { return true; });
    auto r = c.request(ff::ECHO_MSG, Payload{{"area_name", "EN.TALK"}}, ro(ff::NodeIdArg(hub), 3.0));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->resp_type, ff::ACK);
    EXPECT_EQ(r->payload["who"], "hub");
    const auto asked = desk.heard_from(own);
    ASSERT_GE(asked.size(), 1u);
    EXPECT_EQ(asked[0].request.dest, hub);
}

TEST_F(RadioMesh, AreaScopedAnswersMustNameTheRequestedArea) {
    ScriptedNode desk(mesh->node(1), [&](const Heard& h) {
        if (h.from != own) return std::vector<ScriptedNode::Answer>{};
        return std::vector<ScriptedNode::Answer>{
            {from(hub, ff::RESP_DATA, {{"area", "RU.TALK"}, {"messages", {{{"n", 1}}}}}), h.from},
            {from(hub, ff::RESP_DATA, {{"messages", {{{"n", 2}}}}}), h.from},  // no area at all
            {from(hub, ff::RESP_DATA, {{"area", "EN.TALK"}, {"messages", {{{"n", 3}}}}}), h.from},
        };
    });
    auto c = client([](const std::string&) { return true; });
    auto r = c.request(ff::GET_DATA, Payload{{"area", "EN.TALK"}, {"msg_ids", {"x"}}}, ro(ff::NodeIdArg(hub), 3.0));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload["messages"][0]["n"], 3);
}

// A hub's answer names the broadcast destination in the frame and its requester only at
// the radio level. Over a broker every hub hears the answers to every node: the hub's
// answer to another node, injected as the broker link injects it, is not this request's.
TEST_F(RadioMesh, AnswerSentToAnotherNodeOverTheBrokerIsNotTaken) {
    ScriptedNode desk(mesh->node(1), [&](const Heard& h) {
        if (h.from != own) return std::vector<ScriptedNode::Answer>{};
        const Bytes theirs = from(hub, ff::RESP_DATA, {{"area", "EN.TALK"}, {"messages", {{{"n", 1}}}}});
        for (const auto& frag : ff::FrameForge(200).fragment_payload(77, theirs)) {
            Payload packet = {{"from", hub}, {"to", other}, {"viaMqtt", true}};
            packet["decoded"]["payload"] = Payload::binary(std::vector<std::uint8_t>(frag.begin(), frag.end()));
            ac::dispatch_received_frame(packet, nullptr);
        }
        return std::vector<ScriptedNode::Answer>{
            {from(hub, ff::RESP_DATA, {{"area", "EN.TALK"}, {"messages", {{{"n", 2}}}}}), h.from}};
    });
    auto c = client([](const std::string&) { return true; });
    auto r = c.request(ff::GET_DATA, Payload{{"area", "EN.TALK"}, {"msg_ids", {"x"}}}, ro(ff::NodeIdArg(hub), 3.0));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload["messages"][0]["n"], 2);
}

TEST_F(RadioMesh, PresenceBoundsTheAddressedWait) {
    ScriptedNode desk(mesh->node(1), [](const Heard&) { return std::vector<ScriptedNode::Answer>{}; });
    // The hub is heard for three steps of the wait, then no more.
    std::atomic<int> present_for{3};
    auto c = client([&](const std::string& id) {
        EXPECT_EQ(id, ff::canonical_node_id(hub));
        return steps < present_for;
    });
    simulated_time(c);
    EXPECT_FALSE(c.request(ff::GET_DATA, Payload{{"area", "EN.TALK"}}, ro(ff::NodeIdArg(hub), 3.0)));
    EXPECT_TRUE(desk.wait_heard(1));  // the request went out; the hub stayed silent
    EXPECT_EQ(steps, 3);              // the wait ended at the first test that found it gone
    // Present all along: an interactive wait ends at its time-out, another at the
    // safety cap, whatever its own time-out.
    present_for = 1 << 30;
    steps = 0;
    EXPECT_FALSE(c.request(ff::REQ_AREA_LIST, Payload::object(), ro(ff::NodeIdArg(hub), 7.0, true)));
    EXPECT_EQ(steps, 7);
    nc::NexusCallerTestPeer::timing(c).addressed_wait_safety_cap = 12.0;
    steps = 0;
    EXPECT_FALSE(c.request(ff::GET_DATA, Payload{{"area", "EN.TALK"}}, ro(ff::NodeIdArg(hub), 3.0)));
    EXPECT_EQ(steps, 12);
}

TEST_F(RadioMesh, CancelEndsTheWaitWithinAStep) {
    ScriptedNode desk(mesh->node(1), [](const Heard&) { return std::vector<ScriptedNode::Answer>{}; });
    auto c = client([](const std::string&) { return true; });
    clock.install(c);
    c.set_idle_hook([this] {
        if (++steps == 5) cancel->set();
        clock.advance(1.0);
    });
    EXPECT_FALSE(c.request(ff::GET_DATA, Payload{{"area", "EN.TALK"}}, ro(ff::NodeIdArg(hub), 3.0)));
    EXPECT_EQ(steps, 5);
    // A broadcast wait is cancelled the same way.
    cancel = std::make_shared<nc::Event>();
    auto b = client();
    clock.install(b);
    steps = 0;
    b.set_idle_hook([this] {
        if (++steps == 3) cancel->set();
        clock.advance(1.0);
    });
    EXPECT_FALSE(b.request(ff::GET_DATA, Payload{{"area", "EN.TALK"}}, ro(std::nullopt, 600.0)));
    EXPECT_EQ(steps, 3);
}

TEST_F(RadioMesh, UnansweredProbeIsSentAgainAndReachesAHubThatMissedIt) {
    timing.broadcast_probe_resend = 0.3;
    // The hub lets the first transmission pass and answers the resend.
    std::atomic<int> desk_heard{0};
    ScriptedNode desk(mesh->node(1), [&](const Heard& h) {
        std::vector<ScriptedNode::Answer> out;
        if (h.from == own && desk_heard.fetch_add(1) >= 1)
            out.push_back({from(hub, ff::RESP_AREA_LIST, {{"n", 2}}), h.from});
        return out;
    });
    auto c = client();
    auto r = c.request(ff::REQ_AREA_LIST, Payload::object(), ro(std::nullopt, 30.0));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload["n"], 2);
    const auto heard = desk.heard_from(own);
    ASSERT_GE(heard.size(), 2u);
    EXPECT_EQ(heard[0].frame, heard[1].frame);  // the same bytes, sent again
}

TEST_F(RadioMesh, TwoRequestsAtOnceEachTakeTheirOwnOffer) {
    // The hub answers each request with its area, after both were heard, so
    // both offers reach both waiting requests.
    ScriptedNode* self = nullptr;
    ScriptedNode desk(mesh->node(1), [&](const Heard& h) {
        EXPECT_TRUE(self->wait_heard(2));
        return std::vector<ScriptedNode::Answer>{
            {from(hub, ff::SYNC_OFFER, {{"area", h.request.payload["area"]}, {"offer", Payload::array()}}),
             std::nullopt}};
    });
    self = &desk;
    std::optional<nc::RequestResult> ra, rb;
    std::thread a([&] {
        auto c = client();
        ra = c.request(ff::SYNC_REQ, Payload{{"area", "A"}}, ro(std::nullopt, 30.0));
    });
    std::thread b([&] {
        auto c = client();
        rb = c.request(ff::SYNC_REQ, Payload{{"area", "B"}}, ro(std::nullopt, 30.0));
    });
    a.join();
    b.join();
    ASSERT_TRUE(ra);
    ASSERT_TRUE(rb);
    EXPECT_EQ(ra->payload["area"], "A");
    EXPECT_EQ(rb->payload["area"], "B");
}
