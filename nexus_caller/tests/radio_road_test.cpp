// The radio road on a scripted board: every frame sent is shown to a responder,
// whose answers are delivered on a thread of the board to every subscribed carrier.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <set>

#include "air_carrier/air_carrier.h"
#include "air_carrier/heard_once.h"
#include "nexus_caller/sync.h"
#include "support.h"
#include "nexus_caller/tests/test_peer.h"

namespace {

struct Sent {
    Bytes frame;
    std::optional<std::uint32_t> dest;
};

class ScriptedBoard : public nc::RadioBoard, public std::enable_shared_from_this<ScriptedBoard> {
public:
    // Deliveries for one frame sent: (radio sender, frame bytes).
    using Responder = std::function<std::vector<std::pair<std::uint32_t, Bytes>>(const Sent&)>;

    explicit ScriptedBoard(std::uint32_t own) : own_(own) {
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedBoard() override {
        {
            std::lock_guard l(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

    Responder responder;
    std::recursive_timed_mutex send_lock;
    std::atomic<int> subscribed{0};

    std::vector<Sent> sent() {
        std::lock_guard l(m_);
        return sent_;
    }

    class Carrier : public nc::RadioCarrier {
    public:
        explicit Carrier(ScriptedBoard& b) : b_(b) {}
        ~Carrier() override { unsubscribe(); }
        void subscribe(nc::RadioFrameHandler h) override {
            subscribe_roads([h = std::move(h)](std::uint32_t from, const Bytes& frame, bool,
                                               std::optional<std::uint16_t>) { h(from, frame); });
        }
        void subscribe_roads(RoadFrameHandler h) override {
            std::lock_guard l(b_.m_);
            b_.handlers_[this] = std::move(h);
            ++b_.subscribed;
        }
        void unsubscribe() override {
            std::lock_guard l(b_.m_);
            if (b_.handlers_.erase(this) != 0) --b_.subscribed;
            b_.fragment_listeners_.erase(this);
        }
        void on_fragment(std::function<void(std::uint32_t)> listener) override {
            std::lock_guard l(b_.m_);
            b_.fragment_listeners_[this] = std::move(listener);
        }
        bool send_frame(const Bytes& frame, std::optional<std::uint32_t> dest) override {
            {
                // The hand-over itself, under the send lock as the radio carrier does it.
                std::lock_guard lock(b_.send_lock);
                b_.record(Sent{frame, dest});
            }
            // Acknowledgements and answers come later, with the lock free.
            b_.respond(Sent{frame, dest});
            return true;
        }

    private:
        ScriptedBoard& b_;
    };

    // Requests on several threads make their carriers at once.
    std::unique_ptr<nc::RadioCarrier> make_carrier(const nc::CarrierSettings& s) override {
        {
            std::lock_guard l(m_);
            last_settings_ = s;
        }
        return std::make_unique<Carrier>(*this);
    }
    nc::CarrierSettings last_settings() {
        std::lock_guard l(m_);
        return last_settings_;
    }
    bool acquire_send_lock(double t) override { return send_lock.try_lock_for(std::chrono::duration<double>(t)); }
    void release_send_lock() override { send_lock.unlock(); }

    // The table of answers taken that the board hands out (null: none, as a board that cannot
    // tell copies apart).
    std::shared_ptr<vesk::air_carrier::HeardOnce> taken;
    std::shared_ptr<vesk::air_carrier::HeardOnce> answers_taken() override { return taken; }

    // Delivers a frame to every subscribed carrier, on the board's thread, as one whose
    // fragments carried `transport_id` when one is given.
    void deliver(std::uint32_t sender, Bytes frame, std::optional<std::uint16_t> transport_id = std::nullopt) {
        {
            std::lock_guard l(m_);
            queue_.push_back({sender, std::move(frame), transport_id});
        }
        cv_.notify_all();
    }

    // One fragment heard from `sender`, shown to every fragment listener at once.
    void fragment(std::uint32_t sender) {
        std::map<void*, std::function<void(std::uint32_t)>> listeners;
        {
            std::lock_guard l(m_);
            listeners = fragment_listeners_;
        }
        for (auto& [_, f] : listeners) f(sender);
    }

    // Waits until every queued delivery has reached the handlers.
    void drain() {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return stop_ || (queue_.empty() && !delivering_); });
    }

private:
    void record(const Sent& s) {
        std::lock_guard l(m_);
        sent_.push_back(s);
    }
    void respond(const Sent& s) {
        std::vector<std::pair<std::uint32_t, Bytes>> replies;
        deliver(own_, s.frame);  // the board's echo of the own transmission
        if (responder) replies = responder(s);
        for (auto& [from, f] : replies) deliver(from, std::move(f));
    }
    void run() {
        std::unique_lock l(m_);
        for (;;) {
            cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            auto [from, frame, transport_id] = std::move(queue_.front());
            queue_.pop_front();
            auto handlers = handlers_;
            delivering_ = true;
            l.unlock();
            for (auto& [_, h] : handlers) h(from, frame, false, transport_id);
            l.lock();
            delivering_ = false;
            cv_.notify_all();
        }
    }

    std::uint32_t own_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool delivering_ = false;
    struct Delivery {
        std::uint32_t from;
        Bytes frame;
        std::optional<std::uint16_t> transport_id;
    };
    std::deque<Delivery> queue_;
    std::map<void*, vesk::air_carrier::FrameLink::RoadFrameHandler> handlers_;
    std::map<void*, std::function<void(std::uint32_t)>> fragment_listeners_;
    std::vector<Sent> sent_;
    nc::CarrierSettings last_settings_;
    std::thread thread_;
};

constexpr std::uint32_t kOwn = 0x1111, kHub = 0x2222, kOther = 0x3333;

class RadioRoad : public CallerTest {
protected:
    void SetUp() override {
        CallerTest::SetUp();
        board = std::make_shared<ScriptedBoard>(kOwn);
        // Real steps of a millisecond; the idle hook moves the clock one second per step.
        timing.presence_poll_interval = 0.001;
    }
    void TearDown() override {
        board.reset();
        CallerTest::TearDown();
    }
    nc::NexusCaller client(nc::NodeTest presence = nullptr, bool tick = true) {
        nc::RequestContext o;
        o.node_id = "0x1111";
        o.mtu = 200;
        o.interface = board;
        o.is_node_present = std::move(presence);
        o.cancel_event = cancel;
        o.clock = real_time ? vesk::clock::system_clock() : nc::ClockPtr(clock.clock);
        o.timing = timing;
        return nc::NexusCaller(std::move(o));
    }
    void ticking(nc::NexusCaller& c) {
        // Time moves on only after the board has delivered what it was sent, so an
        // answer never loses a race against the simulated clock.
        c.set_idle_hook([this] {
            board->drain();
            ++steps;
            clock.advance(1.0);
        });
    }
    std::shared_ptr<ScriptedBoard> board;
    std::shared_ptr<nc::Event> cancel = std::make_shared<nc::Event>();
    FakeClock clock;
    nc::Timing timing;       // of every client the test builds
    bool real_time = false;  // clients on the process's clock instead of `clock`
    std::atomic<int> steps{0};
};

nc::RequestOptions ro(std::optional<ff::NodeIdArg> dest, double timeout, bool interactive = false) {
    return nc::RequestOptions{std::move(dest), timeout, interactive};
}

}  // namespace

TEST_F(RadioRoad, BroadcastTakesFirstAnswerOfAnyOtherNode) {
    board->responder = [](const Sent& s) {
        return std::vector<std::pair<std::uint32_t, Bytes>>{
            {kOther, Bytes{1, 2, 3}},                               // undecodable
            {kOther, pack(ff::ACK, "0x3333", {{"status", "OK"}})},  // wrong type
            {kHub, pack(ff::RESP_AREA_LIST, "0x2223", {{"available_areas", Payload::array()}})},
            {kOther, pack(ff::RESP_AREA_LIST, "0x3333", {{"second", true}})},
        };
    };
    auto c = client();
    ticking(c);
    auto r = c.request(ff::REQ_AREA_LIST, Payload::object(), ro(std::nullopt, 20.0));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->resp_type, ff::RESP_AREA_LIST);
    EXPECT_EQ(r->sender, 0x2223u);  // from the frame header, not the radio packet
    EXPECT_EQ(r->payload, (Payload{{"available_areas", Payload::array()}}));
    EXPECT_EQ(c.last_channel(), "radio");
    EXPECT_EQ(board->subscribed, 0);
    ASSERT_EQ(board->sent().size(), 1u);
    EXPECT_FALSE(board->sent()[0].dest);
}

TEST_F(RadioRoad, AnAnswerAddressedToAnotherNodeIsNotTheAnswer) {
    // As over a broker: the answer a hub gave another node's probe arrives first.
    board->responder = [](const Sent& s) {
        return std::vector<std::pair<std::uint32_t, Bytes>>{
            {kOther, pack(ff::RESP_AREA_LIST, "0x3333", {{"for", "someone else"}}, ff::NodeIdArg("0x4444"))},
            {kHub, pack(ff::RESP_AREA_LIST, "0x2222", {{"for", "us"}}, ff::NodeIdArg("0x1111"))},
        };
    };
    auto c = client();
    ticking(c);
    auto r = c.request(ff::REQ_AREA_LIST, Payload::object(), ro(std::nullopt, 20.0));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sender, kHub);
    EXPECT_EQ(r->payload["for"], "us");
}

// An answer heard twice (over the air, then over the broker) is taken once: its late copy is
// not the answer to the next request, which takes the hub's own answer to it.
TEST_F(RadioRoad, AnAnswerHeardTwiceIsTakenOnce) {
    board->taken = std::make_shared<vesk::air_carrier::HeardOnce>();
    const Bytes first = pack(ff::RESP_AREA_LIST, "0x2222", {{"answer", 1}});
    const Bytes second = pack(ff::RESP_AREA_LIST, "0x2222", {{"answer", 2}});
    int asked = 0;
    board->responder = [&](const Sent& s) {
        if (ff::FrameForge::unpack(s.frame).packet_type != ff::REQ_AREA_LIST)
            return std::vector<std::pair<std::uint32_t, Bytes>>{};
        if (++asked == 1) {
            board->deliver(kHub, first, 7);  // on the air
        } else {
            board->deliver(kHub, first, 7);  // the broker's copy of the first answer, late
            board->deliver(kHub, second, 8);
        }
        return std::vector<std::pair<std::uint32_t, Bytes>>{};
    };
    auto c = client();
    ticking(c);
    auto r1 = c.request(ff::REQ_AREA_LIST, Payload::object(), ro(std::nullopt, 20.0));
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->payload["answer"], 1);
    auto r2 = c.request(ff::REQ_AREA_LIST, Payload::object(), ro(std::nullopt, 20.0));
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->payload["answer"], 2);
    EXPECT_EQ(board->taken->copies(), 1u);
}

TEST_F(RadioRoad, OwnEchoNeverAnswersEvenWithoutExpectedType) {
    auto c = client();
    ticking(c);
    // HUB_STATUS has no expected answer type: only the echo comes back.
    EXPECT_FALSE(c.request(ff::HUB_STATUS, Payload::object(), ro(std::nullopt, 5.0)));
    board->responder = [](const Sent&) {
        return std::vector<std::pair<std::uint32_t, Bytes>>{
            {kHub, pack(ff::CLIENT_HELLO, "0x2222", Payload::object())}};
    };
    auto r = c.request(ff::HUB_STATUS, Payload::object(), ro(std::nullopt, 5.0));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->resp_type, ff::CLIENT_HELLO);
}

TEST_F(RadioRoad, AddressedTakesOnlyTheAddressee) {
    board->responder = [](const Sent& s) {
        return std::vector<std::pair<std::uint32_t, Bytes>>{
            {kOther, pack(ff::ACK, "0x3333", {{"status", "OK"}, {"who", "other"}})},
            {kHub, pack(ff::ACK, "0x2222", {{"status", "OK"}, {"who", "hub"}})},
        };
    };
    auto c = client([](const std::string&) { return true; });
    ticking(c);
    auto r = c.request(ff::ECHO_MSG, Payload::object(), ro(ff::NodeIdArg("0x2222"), 3.0));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload["who"], "hub");
    EXPECT_EQ(board->sent().at(0).dest, kHub);
    ASSERT_TRUE(board->last_settings().is_node_present);
}

TEST_F(RadioRoad, AreaScopedAnswerMustNameTheArea) {
    board->responder = [](const Sent&) {
        return std::vector<std::pair<std::uint32_t, Bytes>>{
            {kHub, pack(ff::SYNC_OFFER, "0x2222", {{"area", "B"}})},
            {kHub, pack(ff::SYNC_OFFER, "0x2222", {{"area", {"A"}}})},
            {kHub, pack(ff::SYNC_OFFER, "0x2222", {{"area", "A"}, {"n", 1}})},
        };
    };
    auto c = client();
    ticking(c);
    auto r = c.request(ff::SYNC_REQ, Payload{{"area", "A"}}, ro(std::nullopt, 20.0));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload["n"], 1);
    // A batch request names no area and takes the first offer.
    auto b = c.request(ff::SYNC_REQ, Payload{{"areas", {"A", "B"}}}, ro(std::nullopt, 20.0));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->payload["area"], "B");
}

TEST_F(RadioRoad, ProbeResendSchedule) {
    struct Case {
        ff::PacketType type;
        double timeout;
        int steps;
        std::size_t sends;
    };
    // Steps are seconds. On silence a probe waits the shorter of its time-out and 60 s
    // and is sent again once, 30 s in; other broadcasts wait their time-out unrepeated.
    const std::vector<Case> cases = {
        {ff::SYNC_REQ, 210.0, 60, 2},      {ff::SYNC_REQ, 20.0, 20, 1},   {ff::REQ_AREA_LIST, 20.0, 20, 1},
        {ff::REQ_AREA_LIST, 210.0, 60, 2}, {ff::GET_DATA, 210.0, 210, 1},
    };
    for (const auto& tc : cases) {
        steps = 0;
        auto before = board->sent().size();
        auto c = client();
        ticking(c);
        EXPECT_FALSE(c.request(tc.type, Payload::object(), ro(std::nullopt, tc.timeout)));
        EXPECT_EQ(steps, tc.steps) << int(tc.type);
        EXPECT_EQ(board->sent().size() - before, tc.sends) << int(tc.type);
    }
    // A long broadcast wait with resends: every 30 s after the previous resend.
    auto c = client();
    ticking(c);
    int resends = 0;
    nc::Event never;
    EXPECT_FALSE(nc::NexusCallerTestPeer::wait_for_broadcast_response(c, never, 210.0, [&] { ++resends; }));
    EXPECT_EQ(resends, 6);
    EXPECT_FALSE(nc::NexusCallerTestPeer::wait_for_broadcast_response(c, never, 0.0, [&] { ++resends; }));
    EXPECT_EQ(resends, 6);
}

// A broadcast sync probe (time-out 210 s) whose answer is many fragments on a slow air:
// the wait goes on past 60 s while fragments from another node keep arriving, up to the
// time-out, and the probe is not sent again once an answer has begun. Steps are seconds.
TEST_F(RadioRoad, ProbeWaitFollowsAnAnswerStillArriving) {
    struct Case {
        const char* name;
        std::uint32_t fragments_from;
        int first_fragment, last_fragment;  // steps at which fragments are heard, every 10 s
        int answer_at;                      // step of the complete offer, 0: never
        nc::ProbeWait mode;
        bool answered;
        int steps;
        std::size_t sends;
    };
    const std::vector<Case> cases = {
        {"offer of 120 s", kHub, 5, 115, 120, nc::ProbeWait::while_answer_arrives, true, 120, 1},
        {"silence", kHub, 0, -1, 0, nc::ProbeWait::while_answer_arrives, false, 60, 2},
        {"only the own echo", kOwn, 5, 200, 0, nc::ProbeWait::while_answer_arrives, false, 60, 2},
        {"hub gone mid-offer", kHub, 5, 85, 0, nc::ProbeWait::while_answer_arrives, false, 115, 1},
        {"fragments past the time-out", kHub, 5, 400, 0, nc::ProbeWait::while_answer_arrives, false, 210, 1},
        {"begun after the resend", kHub, 40, 130, 135, nc::ProbeWait::while_answer_arrives, true, 135, 2},
        {"the shorter wait cuts the offer", kHub, 5, 115, 120, nc::ProbeWait::shorter, false, 60, 2},
        {"the longer wait resends six times", kHub, 0, -1, 0, nc::ProbeWait::longer, false, 210, 7},
    };
    for (const auto& tc : cases) {
        timing.probe_wait = tc.mode;
        steps = 0;
        const auto before = board->sent().size();
        auto c = client();
        c.set_idle_hook([&] {
            board->drain();
            const int now = ++steps;
            clock.advance(1.0);
            if (now >= tc.first_fragment && now <= tc.last_fragment && (now - tc.first_fragment) % 10 == 0)
                board->fragment(tc.fragments_from);
            if (tc.answer_at != 0 && now == tc.answer_at)
                board->deliver(kHub,
                               pack(ff::SYNC_OFFER, "0x2222", Payload{{"area", "A"}, {"offer", Payload::array()}}));
        });
        const auto r = c.request(ff::SYNC_REQ, Payload{{"area", "A"}}, ro(std::nullopt, 210.0));
        EXPECT_EQ(r.has_value(), tc.answered) << tc.name;
        EXPECT_NEAR(steps, tc.steps, 1) << tc.name;
        EXPECT_EQ(board->sent().size() - before, tc.sends) << tc.name;
    }
}

TEST_F(RadioRoad, AddressedWithoutPresenceTestFallsBackToBroadcastResends) {
    auto c = client();
    ticking(c);
    EXPECT_FALSE(c.request(ff::SYNC_REQ, Payload{{"area", "A"}}, ro(ff::NodeIdArg(kHub), 60.0)));
    auto s = board->sent();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].dest, kHub);
    EXPECT_FALSE(s[1].dest);  // the resend is a broadcast of the same bytes
    EXPECT_EQ(s[0].frame, s[1].frame);
}

TEST_F(RadioRoad, PresenceBoundsTheAddressedWait) {
    std::atomic<int> asked{0};
    int present_for = 7;
    auto c = client([&](const std::string& id) {
        EXPECT_EQ(id, "0x2222");
        return ++asked <= present_for;
    });
    ticking(c);
    EXPECT_FALSE(c.request(ff::GET_DATA, Payload{{"area", "A"}}, ro(ff::NodeIdArg(kHub), 3.0)));
    EXPECT_EQ(asked, 8);  // gone at the eighth test
    // Present all along: a non-interactive wait runs to the safety cap, an
    // interactive one to its time-out.
    present_for = 1 << 30;
    steps = 0;
    EXPECT_FALSE(c.request(ff::GET_DATA, Payload{{"area", "A"}}, ro(ff::NodeIdArg(kHub), 3.0)));
    EXPECT_EQ(steps, 300);
    steps = 0;
    EXPECT_FALSE(c.request(ff::REQ_AREA_LIST, Payload::object(), ro(ff::NodeIdArg(kHub), 20.0, true)));
    EXPECT_EQ(steps, 20);
}

TEST_F(RadioRoad, CancelEndsTheWait) {
    auto c = client([](const std::string&) { return true; });
    c.set_idle_hook([this] {
        if (++steps == 5) cancel->set();
        clock.advance(1.0);
    });
    EXPECT_FALSE(c.request(ff::GET_DATA, Payload{{"area", "A"}}, ro(ff::NodeIdArg(kHub), 3.0)));
    EXPECT_EQ(steps, 5);
    EXPECT_EQ(board->subscribed, 0);
}

TEST_F(RadioRoad, FailingIdleHookDoesNotEndTheWait) {
    auto c = client();
    c.set_idle_hook([this] {
        ++steps;
        clock.advance(1.0);
        throw std::runtime_error("checkpoint failed");
    });
    EXPECT_FALSE(c.request(ff::REQ_AREA_LIST, Payload::object(), ro(std::nullopt, 10.0)));
    EXPECT_EQ(steps, 10);
}

TEST_F(RadioRoad, InteractiveRequestThatCannotGetTheSendLock) {
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        std::lock_guard l(board->send_lock);
        held = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!held) std::this_thread::yield();
    auto c = client();
    EXPECT_FALSE(c.request(ff::REQ_AREA_LIST, Payload::object(), ro(std::nullopt, 0.05, true)));
    EXPECT_TRUE(board->sent().empty());
    EXPECT_EQ(board->subscribed, 0);
    release = true;
    holder.join();
    // With the lock free, the same request goes out, and the lock is given back.
    board->responder = [](const Sent&) {
        return std::vector<std::pair<std::uint32_t, Bytes>>{
            {kHub, pack(ff::RESP_AREA_LIST, "0x2222", Payload::object())}};
    };
    ticking(c);
    EXPECT_TRUE(c.request(ff::REQ_AREA_LIST, Payload::object(), ro(std::nullopt, 5.0, true)));
    std::thread other([&] {
        EXPECT_TRUE(board->send_lock.try_lock());
        board->send_lock.unlock();
    });
    other.join();
}

TEST_F(RadioRoad, InteractiveAddressedSendDoesNotHoldTheLockAcrossDelivery) {
    std::atomic<bool> lock_free_during_send{false};
    board->responder = [&](const Sent&) {
        std::thread t([&] {
            if (board->send_lock.try_lock()) {
                lock_free_during_send = true;
                board->send_lock.unlock();
            }
        });
        t.join();
        return std::vector<std::pair<std::uint32_t, Bytes>>{
            {kHub, pack(ff::RESP_AREA_LIST, "0x2222", Payload::object())}};
    };
    auto c = client([](const std::string&) { return true; });
    ticking(c);
    EXPECT_TRUE(c.request(ff::REQ_AREA_LIST, Payload::object(), ro(ff::NodeIdArg(kHub), 5.0, true)));
    EXPECT_TRUE(lock_free_during_send);  // the dialog does not keep the radio during delivery
}

TEST_F(RadioRoad, TwoRequestsAtOnceEachTakeTheirOwnAnswer) {
    std::mutex m;
    std::vector<std::string> areas_sent;
    std::condition_variable both;
    board->responder = [&](const Sent& s) {
        auto req = ff::FrameForge::unpack(s.frame);
        std::unique_lock l(m);
        areas_sent.push_back(req.payload["area"].get<std::string>());
        both.notify_all();
        both.wait_for(l, std::chrono::seconds(5), [&] { return areas_sent.size() >= 2; });
        // Both offers go to both requests, in the opposite order of the request.
        std::vector<std::pair<std::uint32_t, Bytes>> out;
        if (areas_sent.size() == 2 && req.payload["area"] == areas_sent[1]) {
            for (auto it = areas_sent.rbegin(); it != areas_sent.rend(); ++it)
                out.emplace_back(kHub, pack(ff::SYNC_OFFER, "0x2222", {{"area", *it}}));
        }
        return out;
    };
    real_time = true;  // two threads share the clock
    timing.presence_poll_interval = 0.01;
    std::optional<nc::RequestResult> ra, rb;
    std::thread a([&] {
        auto c = client();
        ra = c.request(ff::SYNC_REQ, Payload{{"area", "A"}}, ro(std::nullopt, 10.0));
    });
    std::thread b([&] {
        auto c = client();
        rb = c.request(ff::SYNC_REQ, Payload{{"area", "B"}}, ro(std::nullopt, 10.0));
    });
    a.join();
    b.join();
    ASSERT_TRUE(ra);
    ASSERT_TRUE(rb);
    EXPECT_EQ(ra->payload["area"], "A");
    EXPECT_EQ(rb->payload["area"], "B");
}

namespace {

Bytes ack_naming(const std::string& msg_id) { return pack(ff::ACK, "0x2222", {{"status", "OK"}, {"msg_id", msg_id}}); }

// An acknowledgement that names a message answers only the push of that message. A hub
// answers a push that reached it twice twice, and the second answer can come in while the
// next push waits.
TEST_F(RadioRoad, AnAcknowledgementAnswersOnlyThePushItNames) {
    struct Case {
        const char* what;
        ff::PacketType type;
        Payload request;
        Payload ack;
        bool answered;
    };
    const Payload push{{"msg_id", "0000000b"}};
    const Payload areafix{{"command", "+EN.TALK"}};
    const std::vector<Case> cases{
        {"the push's own", ff::ECHO_MSG, push, {{"status", "OK"}, {"msg_id", "0000000b"}}, true},
        {"an earlier push's", ff::ECHO_MSG, push, {{"status", "OK"}, {"msg_id", "0000000a"}}, false},
        {"an id that is no text", ff::ECHO_MSG, push, {{"status", "OK"}, {"msg_id", 11}}, false},
        {"one that names no message", ff::ECHO_MSG, push, {{"status", "OK"}}, true},
        {"a push's, to an areafix command",
         ff::AREAFIX_CMD,
         areafix,
         {{"status", "OK"}, {"msg_id", "0000000a"}},
         false},
        {"the areafix command's", ff::AREAFIX_CMD, areafix, {{"status", "OK"}}, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        board->responder = [&k](const Sent&) {
            return std::vector<std::pair<std::uint32_t, Bytes>>{{kHub, pack(ff::ACK, "0x2222", k.ack)}};
        };
        auto c = client([](const std::string&) { return true; });
        ticking(c);
        EXPECT_EQ(c.request(k.type, k.request, ro(ff::NodeIdArg(kHub), 3.0)).has_value(), k.answered);
    }
}

// The sync's pushes on that air: the first push of B is lost, and what reaches the sender
// while it waits for B's answer is the hub's second answer to A. B is not taken for
// acknowledged, so the next poll pushes it again.
TEST_F(RadioRoad, APushAnsweredOnlyByAnEarlierPushsAcknowledgementIsPushedAgain) {
    nc::NexusCallerTestPeer::clear_recent_pushes();
    for (const char* id : {"0000000a", "0000000b"}) {
        vesk::models::Message m;
        m.msg_id = id;
        m.area_name = "EN.TALK";
        m.from_user = "Author";
        m.from_node = "0x1111";
        m.to_user = "All";
        m.to_node = "*";
        m.subject = std::string("Subject ") + id;
        m.timestamp = "2026-12-17 10:00";
        m.body = "Body";
        ASSERT_TRUE(vesk::database::DatabaseManager::add_message(m));
    }
    std::mutex m;
    std::vector<std::string> pushed;
    board->responder = [&](const Sent& s) {
        const auto req = ff::FrameForge::unpack(s.frame);
        std::vector<std::pair<std::uint32_t, Bytes>> out;
        if (req.packet_type == ff::SYNC_REQ) {
            out.emplace_back(kHub, pack(ff::SYNC_OFFER, "0x2222", {{"area", "EN.TALK"}, {"offer", Payload::array()}}));
        } else if (req.packet_type == ff::ECHO_MSG) {
            const std::string id = req.payload.at("msg_id").get<std::string>();
            std::lock_guard l(m);
            pushed.push_back(id);
            const bool first_of_b = id == "0000000b" && std::count(pushed.begin(), pushed.end(), id) == 1;
            out.emplace_back(kHub, ack_naming(first_of_b ? "0000000a" : id));
        }
        return out;
    };
    const auto present = [](const std::string&) { return true; };
    auto first = client(present);
    ticking(first);
    EXPECT_EQ(first.sync_area("EN.TALK")["pushed"], 1);
    EXPECT_EQ(vesk::database::DatabaseManager::get_hub_acked_ids("0x2222", "EN.TALK"),
              (std::set<std::string>{"0000000a"}));
    auto second = client(present);
    ticking(second);
    EXPECT_EQ(second.sync_area("EN.TALK")["pushed"], 1);
    std::lock_guard l(m);
    EXPECT_EQ(pushed, (std::vector<std::string>{"0000000a", "0000000b", "0000000b"}));
    nc::NexusCallerTestPeer::clear_recent_pushes();
}

}  // namespace
