// Receive path: per-sender reassembly, handlers with two or three parameters, injection of
// frames that came over MQTT, handler failures.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "air_carrier/air_carrier.h"
#include "air_carrier/air_link.h"
#include "air_carrier/tests/test_support.h"
#include "frame_forge/frame_forge.h"
#include "platform/bus/bus.h"
#include "platform/bus/topics.h"

namespace ac = vesk::air_carrier;
namespace ff = vesk::frame_forge;
using nlohmann::ordered_json;

namespace {

struct Got {
    std::uint32_t sender;
    ac::Bytes frame;
    std::optional<bool> via_mqtt;  // none: two-argument call
};

struct Recorder {
    std::mutex m;
    std::vector<Got> got;
    void add(Got g) {
        std::lock_guard lock(m);
        got.push_back(std::move(g));
    }
    std::vector<Got> all() {
        std::lock_guard lock(m);
        return got;
    }
};

ordered_json packet(std::optional<std::uint32_t> from, const ac::Bytes& payload, std::optional<bool> via_mqtt = {}) {
    ordered_json p = ordered_json::object();
    if (from) p["from"] = *from;
    p["decoded"]["payload"] = ordered_json::binary(std::vector<std::uint8_t>(payload.begin(), payload.end()));
    if (via_mqtt) p["viaMqtt"] = *via_mqtt;
    return p;
}

ac::Bytes test_frame(const std::string& body) {
    return ff::FrameForge::pack(ff::ECHO_MSG, 0x77, {{"area", "EN.TALK"}, {"body", body}});
}

std::string noisy(std::size_t n, std::uint32_t seed) {
    std::string s;
    while (s.size() < n) {
        seed = seed * 1103515245u + 12345u;
        s.push_back(static_cast<char>('!' + (seed >> 16) % 90));
    }
    return s;
}

std::vector<ac::Bytes> cut(const ac::Bytes& frame, std::uint16_t id) {
    return ff::FrameForge(200).fragment_payload(id, frame);
}

// A frame of twelve fragments, as a long message is.
ac::Bytes frame_of_twelve(std::uint32_t seed) {
    for (std::size_t n = 2000;; n += 16) {
        ac::Bytes frame = test_frame(noisy(n, seed));
        if (cut(frame, 1).size() >= 12) return frame;
    }
}

void inject(std::uint32_t from, const ac::Bytes& frag, bool via_mqtt = true) {
    ac::dispatch_received_frame(packet(from, frag, via_mqtt), nullptr);
}

// What the board client does for a packet it heard (on the air, or from its own MQTT
// downlink: "viaMqtt" set).
void from_board(std::uint32_t from, const ac::Bytes& frag, std::optional<bool> via_mqtt = {}) {
    vesk::bus::Kwargs kw;
    kw.set("packet", packet(from, frag, via_mqtt));
    vesk::bus::Bus::global().publish(vesk::bus::topics::kReceivePrivateApp, kw);
}

// A fragment on `road`: from the broker link, or heard by the board.
void on_road(ac::Road road, std::uint32_t from, const ac::Bytes& frag) {
    if (road == ac::Road::broker) {
        inject(from, frag);
    } else {
        from_board(from, frag);
    }
}

struct Obj {
    Recorder* rec;
    void on(std::uint32_t s, const ac::Bytes& f) { rec->add({s, f, std::nullopt}); }
};

class ReceiveTest : public ::testing::Test {
protected:
    vesk::test::TestHome home;
};

TEST_F(ReceiveTest, HandlerShapeDecidesTheThirdArgument) {
    Recorder rec;
    Obj obj{&rec};
    std::vector<std::pair<std::string, std::function<void(ac::AirCarrier&)>>> shapes = {
        {"two",
         [&](ac::AirCarrier& c) { c.subscribe([&](std::uint32_t s, const ac::Bytes& f) {
                                      rec.add({s, f, {}});
                                  }); }},
        {"three",
         [&](ac::AirCarrier& c) {
             c.subscribe([&](std::uint32_t s, const ac::Bytes& f, bool v) { rec.add({s, f, v}); });
         }},
        {"three with default",
         [&](ac::AirCarrier& c) {
             c.subscribe([&](std::uint32_t s, const ac::Bytes& f, bool v = false) { rec.add({s, f, v}); });
         }},
        {"variadic",
         [&](ac::AirCarrier& c) {
             c.subscribe([&](std::uint32_t s, const ac::Bytes& f, auto... rest) {
                 rec.add({s, f, sizeof...(rest) == 1 ? std::optional<bool>((rest, ...)) : std::nullopt});
             });
         }},
        {"bound member", [&](ac::AirCarrier& c) { c.subscribe(std::bind_front(&Obj::on, &obj)); }},
        {"function of two",
         [&](ac::AirCarrier& c) {
             ac::FrameHandler2 h = [&](std::uint32_t s, const ac::Bytes& f) { rec.add({s, f, {}}); };
             c.subscribe(h);
         }},
    };
    const std::vector<bool> three = {false, true, true, true, false, false};
    const ac::Bytes frame = test_frame("hello");
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        SCOPED_TRACE(shapes[i].first);
        rec.got.clear();
        ac::AirCarrier carrier(nullptr);
        shapes[i].second(carrier);
        EXPECT_EQ(carrier.wants_via_mqtt(), three[i]);
        inject(0x99, cut(frame, static_cast<std::uint16_t>(i + 1))[0], true);
        const auto got = rec.all();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].sender, 0x99u);
        EXPECT_EQ(got[0].frame, frame);
        if (three[i]) {
            EXPECT_EQ(got[0].via_mqtt, true);
        } else {
            EXPECT_FALSE(got[0].via_mqtt.has_value());
        }
        carrier.unsubscribe();
    }
}

// A handler of four parameters (the carrier's, and the frame link's road handler) hears the
// transport id of the fragment that completed the frame with the road it came by, as a
// parameter of its own call.
TEST_F(ReceiveTest, AHandlerOfFourHearsTheTransportIdOfTheCompletingFragment) {
    struct Case {
        const char* name;
        std::size_t body;
        std::uint16_t id;
        ac::Road road;
    };
    const Case cases[] = {
        {"one fragment from the broker", 5, 0x1234, ac::Road::broker},
        {"one fragment on the air", 5, 0x00ff, ac::Road::air},
        {"several fragments on the air", 900, 0xbeef, ac::Road::air},
        {"several fragments from the broker", 900, 0xff00, ac::Road::broker},
        {"the id zero", 5, 0, ac::Road::air},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ac::Bytes frame = test_frame(noisy(c.body, 11));
        std::vector<std::pair<std::optional<std::uint16_t>, bool>> carrier_heard, link_heard;
        std::mutex m;
        ac::AirCarrier carrier(nullptr);
        carrier.subscribe([&](std::uint32_t, const ac::Bytes& f, bool via_mqtt, std::optional<std::uint16_t> tid) {
            EXPECT_EQ(f, frame);
            std::lock_guard lock(m);
            carrier_heard.emplace_back(tid, via_mqtt);
        });
        EXPECT_TRUE(carrier.wants_via_mqtt());
        auto link = ac::make_air_link(nullptr);
        link->subscribe_roads(
            [&](std::uint32_t, const ac::Bytes& f, bool via_broker, std::optional<std::uint16_t> tid) {
                EXPECT_EQ(f, frame);
                std::lock_guard lock(m);
                link_heard.emplace_back(tid, via_broker);
            });
        for (const auto& f : cut(frame, c.id)) on_road(c.road, 0x99, f);
        const std::vector<std::pair<std::optional<std::uint16_t>, bool>> want = {
            {std::optional<std::uint16_t>(c.id), c.road == ac::Road::broker}};
        std::lock_guard lock(m);
        EXPECT_EQ(carrier_heard, want);
        EXPECT_EQ(link_heard, want);
        link->unsubscribe();
        carrier.unsubscribe();
    }
}

// One codec per sender, fed by both roads: the broker link's, and the board's (where a packet
// the board marks "viaMqtt" belongs to the broker's road). A frame completes from fragments of
// either road or of both, and the handler hears the road of the fragment that completed it. A
// broker fragment never ends or overwrites what the air brought.
TEST_F(ReceiveTest, AFrameCompletesFromTheFragmentsOfBothRoadsAndTheHandlerHearsWhich) {
    const ac::Bytes frame = test_frame(noisy(900, 5));
    const auto frags = cut(frame, 1);
    ASSERT_GE(frags.size(), 4u);
    const std::size_t n = frags.size();
    // Another frame's fragments under the same message id, for the forgeries.
    const ac::Bytes other = test_frame(noisy(900, 6));
    const auto forged = cut(other, 1);
    ASSERT_EQ(forged.size(), n);
    ac::Bytes recount = forged[1];
    recount[3] = static_cast<std::uint8_t>(n + 1);  // announces another count
    struct Heard {
        ac::Road road;
        ac::Bytes fragment;
    };
    struct Case {
        const char* name;
        std::vector<Heard> heard;
        bool completes;
        bool via_mqtt;  // the completing fragment's road
    };
    std::vector<Case> cases;
    {
        Case c{"the first half on the air, the rest from the broker", {}, true, true};
        for (std::size_t i = 0; i < n; ++i) c.heard.push_back({i < n / 2 ? ac::Road::air : ac::Road::broker, frags[i]});
        cases.push_back(c);
    }
    {
        Case c{"from the broker, the last fragment on the air, out of order and twice", {}, true, false};
        for (std::size_t i = n - 1; i >= 1; --i) c.heard.push_back({ac::Road::broker, frags[i]});
        c.heard.push_back({ac::Road::broker, frags[2]});
        c.heard.push_back({ac::Road::air, frags[0]});
        cases.push_back(c);
    }
    {
        Case c{"every other fragment by each road", {}, true, n % 2 == 0};
        for (std::size_t i = 0; i < n; ++i)
            c.heard.push_back({i % 2 == 0 ? ac::Road::air : ac::Road::broker, frags[i]});
        cases.push_back(c);
    }
    {
        Case c{"the broker names another count for the air's frame", {}, true, false};
        c.heard.push_back({ac::Road::air, frags[0]});
        c.heard.push_back({ac::Road::broker, recount});
        for (std::size_t i = 1; i < n; ++i) c.heard.push_back({ac::Road::air, frags[i]});
        cases.push_back(c);
    }
    {
        Case c{"the broker overwrites what the air brought", {}, true, true};
        for (std::size_t i = 0; i + 1 < n; ++i) c.heard.push_back({ac::Road::air, frags[i]});
        for (std::size_t i = 0; i + 1 < n; ++i) c.heard.push_back({ac::Road::broker, forged[i]});
        c.heard.push_back({ac::Road::broker, frags[n - 1]});
        cases.push_back(c);
    }
    {
        Case c{"the broker spoils the air's missing fragment: the air's own completes it", {}, true, false};
        ac::Bytes junk = frags[n - 1];
        std::fill(junk.begin() + 4, junk.end(), 0xFF);
        for (std::size_t i = 0; i + 1 < n; ++i) c.heard.push_back({ac::Road::air, frags[i]});
        c.heard.push_back({ac::Road::broker, junk});
        c.heard.push_back({ac::Road::air, frags[n - 1]});
        cases.push_back(c);
    }
    {
        Case c{"all from the board's MQTT downlink", {}, true, true};
        for (const auto& f : frags) c.heard.push_back({ac::Road::broker, f});
        cases.push_back(c);
    }
    std::uint32_t sender = 0x1234;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        ac::AirCarrier carrier(nullptr);
        carrier.subscribe([&](std::uint32_t s, const ac::Bytes& f, bool v) { rec.add({s, f, v}); });
        ++sender;
        for (const auto& h : c.heard) {
            if (c.name == cases.back().name) {
                from_board(sender, h.fragment, true);
            } else {
                on_road(h.road, sender, h.fragment);
            }
        }
        const auto got = rec.all();
        ASSERT_EQ(got.size(), c.completes ? 1u : 0u);
        if (c.completes) {
            EXPECT_EQ(got[0].sender, sender);
            EXPECT_EQ(got[0].frame, frame);
            EXPECT_EQ(got[0].via_mqtt, c.via_mqtt);
        }
        EXPECT_EQ(carrier.receive_codec_count(), 1u);
        carrier.unsubscribe();
    }
}

// A sender sends a frame of 12 fragments slowly while a flood of invented senders, each
// starting a frame that never completes, goes on between its fragments: on the other road, or
// on its own road once it has made progress (two fragments of its frame). Its frame completes,
// and the flood keeps within its road's bound of senders.
TEST_F(ReceiveTest, ASenderStillSendingOutlivesAFloodOfSendersThatOnlyStartFrames) {
    struct Case {
        const char* name;
        ac::Road flood_road;
        ac::Road sender_road;
        std::size_t together;  // fragments the sender sends before the flood comes between
    };
    const std::vector<Case> cases = {
        {"broker flood, sender on the air", ac::Road::broker, ac::Road::air, 1},
        {"air flood, sender on the broker", ac::Road::air, ac::Road::broker, 1},
        {"broker flood, sender on the broker", ac::Road::broker, ac::Road::broker, 2},
        {"air flood, sender on the air", ac::Road::air, ac::Road::air, 2},
    };
    constexpr std::uint32_t HONEST = 0xa1f00001;
    constexpr std::uint32_t BETWEEN = 2 * ac::MAX_RECEIVE_CODECS + 88;  // starters between fragments
    const ac::Bytes frame = frame_of_twelve(7);
    const auto frags = cut(frame, 0x4242);
    ASSERT_EQ(frags.size(), 12u);
    // The starters' first fragments: of a frame of two that never completes.
    const auto starter = cut(test_frame(noisy(300, 8)), 0x4242)[0];
    ASSERT_EQ(ff::FrameForge::fragment_total(starter), 2);
    std::uint32_t invented = 0xd0000000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        ac::AirCarrier carrier(nullptr);
        carrier.subscribe([&](std::uint32_t s, const ac::Bytes& f) { rec.add({s, f, {}}); });
        for (std::size_t i = 0; i < frags.size(); ++i) {
            on_road(c.sender_road, HONEST, frags[i]);
            if (i + 1 < c.together) continue;
            for (std::uint32_t n = 0; n < BETWEEN; ++n) on_road(c.flood_road, invented++, starter);
            EXPECT_LE(carrier.receive_codec_count(c.flood_road), ac::MAX_RECEIVE_CODECS);
        }
        const auto got = rec.all();
        EXPECT_EQ(got.size(), 1u);
        if (!got.empty()) {
            EXPECT_EQ(got[0].sender, HONEST);
            EXPECT_EQ(got[0].frame, frame);
        }
        carrier.unsubscribe();
    }
}

// Large fragments that start frames, as many bytes as the whole process may hold, from a
// broker: the broker's road keeps within its bytes in this carrier and within its share of
// the process's budget, and neither the air sender's partial frame nor a broker sender still
// sending is dropped for them.
TEST_F(ReceiveTest, ABrokerByteFloodKeepsWithinItsRoadAndLeavesTheOtherFramesWhole) {
    Recorder rec;
    ac::AirCarrier carrier(nullptr);
    carrier.subscribe([&](std::uint32_t s, const ac::Bytes& f) { rec.add({s, f, {}}); });
    constexpr std::uint32_t ON_AIR = 0xa1f00002;
    constexpr std::uint32_t ON_BROKER = 0xa1f00003;
    const ac::Bytes frame = frame_of_twelve(9);
    const auto frags = cut(frame, 0x77);
    ASSERT_EQ(frags.size(), 12u);
    // Fragments of 32 KiB, the first of frames of two.
    ac::Bytes big(32 * 1024, 0x20);
    big[2] = 0;
    big[3] = 2;
    const std::size_t flood = (ff::MAX_REASSEMBLY_BYTES + ff::MAX_REASSEMBLY_BYTES / 4) / big.size();
    for (std::size_t i = 0; i < frags.size(); ++i) {
        from_board(ON_AIR, frags[i]);
        inject(ON_BROKER, frags[i]);
        if (i != frags.size() / 2) continue;
        for (std::uint32_t n = 0; n < flood; ++n) {
            // 128 invented senders, each starting one frame after another.
            big[0] = static_cast<std::uint8_t>(n >> 8);
            big[1] = static_cast<std::uint8_t>(n);
            inject(0xd1000000 + n % 128, big);
            if (n % 256 == 0) {
                EXPECT_LE(carrier.receive_road_bytes(ac::Road::broker), ac::MAX_RECEIVE_ROAD_BYTES);
                EXPECT_LE(ac::receive_reassembly_budget()->side_bytes(), ac::BROKER_REASSEMBLY_SHARE);
            }
        }
    }
    // The air's frame completed: nothing of the air is held.
    EXPECT_EQ(ac::receive_reassembly_budget()->bytes() - ac::receive_reassembly_budget()->side_bytes(), 0u);
    const auto got = rec.all();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].sender, ON_AIR);
    EXPECT_EQ(got[1].sender, ON_BROKER);
    EXPECT_EQ(got[0].frame, frame);
    EXPECT_EQ(got[1].frame, frame);
    // The shares come out of the process's budget, which still bounds every codec together.
    const auto& process = ff::ReassemblyBudget::process();
    EXPECT_EQ(process->max_bytes(), ff::MAX_REASSEMBLY_BYTES);
    EXPECT_GE(process->shared_out(), ac::AIR_REASSEMBLY_SHARE + ac::BROKER_REASSEMBLY_SHARE);
    carrier.unsubscribe();
}

TEST_F(ReceiveTest, SendersWithEqualMessageIdsNeverMix) {
    Recorder rec;
    ac::AirCarrier carrier(nullptr);
    carrier.subscribe([&](std::uint32_t s, const ac::Bytes& f) { rec.add({s, f, {}}); });
    const ac::Bytes a = test_frame(noisy(500, 1));
    const ac::Bytes b = test_frame(noisy(500, 2));
    const auto fa = cut(a, 1);
    const auto fb = cut(b, 1);
    ASSERT_EQ(fa.size(), fb.size());
    for (std::size_t i = 0; i < fa.size(); ++i) {
        inject(0x0, fa[i]);  // node number 0 is an ordinary sender
        inject(0x2, fb[i]);
    }
    const auto got = rec.all();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].sender, 0u);
    EXPECT_EQ(got[0].frame, a);
    EXPECT_EQ(got[1].sender, 2u);
    EXPECT_EQ(got[1].frame, b);
    EXPECT_EQ(carrier.receive_codec_count(), 2u);
    carrier.unsubscribe();
}

TEST_F(ReceiveTest, ForgedSenderNumbersCannotGrowTheCodecMapWithoutBound) {
    Recorder rec;
    ac::AirCarrier carrier(nullptr);
    carrier.subscribe([&](std::uint32_t s, const ac::Bytes& f) { rec.add({s, f, {}}); });
    const ac::Bytes frame = test_frame(noisy(300, 3));
    const auto frags = cut(frame, 9);
    ASSERT_EQ(frags.size(), 2u);
    const std::uint32_t senders = ac::MAX_RECEIVE_CODECS + 44;
    for (std::uint32_t s = 0; s < senders; ++s) inject(0x1000 + s, frags[0]);
    EXPECT_EQ(carrier.receive_codec_count(), ac::MAX_RECEIVE_CODECS);
    inject(0x1000 + senders - 1, frags[1]);  // a recent sender completes its frame
    inject(0x1000, frags[1]);                // the first one was dropped with its partial frame
    const auto got = rec.all();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sender, 0x1000 + senders - 1);
    EXPECT_EQ(got[0].frame, frame);
    EXPECT_EQ(carrier.receive_codec_count(), ac::MAX_RECEIVE_CODECS);
    carrier.unsubscribe();
}

// A request client's carrier (an addressee set) takes only what was sent to it or to
// everyone; a carrier without one, like the hub's, takes every packet. The frame itself
// names the broadcast destination, as a hub's answer does. The link's fragment listener,
// which tells an answer still arriving from silence, hears only the fragments of frames
// of several fragments sent to it by number: a frame of one fragment arrives whole, and a
// busy channel's broadcasts and other nodes' traffic never fall silent.
TEST_F(ReceiveTest, AddresseeKeepsPacketsSentToOtherNodesOut) {
    constexpr std::uint32_t own = 0xa1c10001;
    struct Case {
        const char* name;
        std::optional<std::int64_t> to;  // none: the packet map has no "to"
        std::size_t body;                // 500 bytes need several fragments, 5 one
        bool to_own_carrier;
        bool may_be_its_answer;  // reported to the link's fragment listener
    };
    const Case cases[] = {
        {"no destination", std::nullopt, 500, true, true},
        {"the own node", own, 500, true, true},
        {"the own node, one fragment", own, 5, true, false},
        {"broadcast", 0xFFFFFFFFll, 500, true, false},
        {"zero, broadcast too", 0, 500, true, false},
        {"another node", 0xb2c20003, 500, false, false},
        {"another node, negative form", -1295908861, 500, false, false},
    };
    std::uint16_t id = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ac::Bytes frame = test_frame(noisy(c.body, 7));
        Recorder mine, anyone;
        std::atomic<int> fragments{0};
        ac::AirCarrier own_carrier(nullptr, ac::CarrierOptions{.addressee = own});
        ac::AirCarrier hub_carrier(nullptr);
        auto link = ac::make_air_link(nullptr, ac::CarrierOptions{.addressee = own});
        own_carrier.subscribe([&](std::uint32_t s, const ac::Bytes& f) { mine.add({s, f, {}}); });
        hub_carrier.subscribe([&](std::uint32_t s, const ac::Bytes& f) { anyone.add({s, f, {}}); });
        link->on_fragment([&](std::uint32_t) { ++fragments; });
        const auto frags = cut(frame, ++id);
        ASSERT_EQ(frags.size() > 1, c.body > 200);
        for (const auto& f : frags) {
            ordered_json p = packet(0xb2c20002, f, true);
            if (c.to) p["to"] = *c.to;
            ac::dispatch_received_frame(p, nullptr);
        }
        EXPECT_EQ(mine.all().size(), c.to_own_carrier ? 1u : 0u);
        EXPECT_EQ(own_carrier.receive_codec_count(), c.to_own_carrier ? 1u : 0u);  // no reassembly state
        EXPECT_EQ(fragments.load(), c.may_be_its_answer ? static_cast<int>(frags.size()) : 0);
        ASSERT_EQ(anyone.all().size(), 1u);
        EXPECT_EQ(anyone.all()[0].frame, frame);
        link->unsubscribe();
        own_carrier.unsubscribe();
        hub_carrier.unsubscribe();
    }
}

TEST_F(ReceiveTest, PacketsWithoutSenderOrPayloadAreIgnored) {
    Recorder rec;
    ac::AirCarrier carrier(nullptr);
    carrier.subscribe([&](std::uint32_t s, const ac::Bytes& f) { rec.add({s, f, {}}); });
    const auto frag = cut(test_frame("x"), 3)[0];
    vesk::test::LogWatch watch;
    ac::dispatch_received_frame(packet(std::nullopt, frag), nullptr);
    ordered_json null_sender = packet(5, frag);
    null_sender["from"] = nullptr;
    ac::dispatch_received_frame(null_sender, nullptr);
    ac::dispatch_received_frame({{"from", 5}, {"decoded", nullptr}}, nullptr);
    ac::dispatch_received_frame(packet(5, {}), nullptr);
    ac::dispatch_received_frame(packet(5, {1, 2, 3}), nullptr);  // shorter than a fragment header
    EXPECT_TRUE(rec.all().empty());
    EXPECT_EQ(watch.lines_with("log_radio_fragment_received").size(), 1u);  // only the 3-byte one
    carrier.unsubscribe();
}

TEST_F(ReceiveTest, SubscribeTwiceRegistersOnceAndTheNewHandlerWins) {
    Recorder rec;
    auto& bus = vesk::bus::Bus::global();
    const auto before = bus.listener_count(vesk::bus::topics::kReceivePrivateApp);
    ac::AirCarrier carrier(nullptr);
    carrier.subscribe([&](std::uint32_t s, const ac::Bytes& f, bool v) { rec.add({s, f, v}); });
    carrier.subscribe([&](std::uint32_t s, const ac::Bytes& f) { rec.add({s, f, {}}); });
    EXPECT_EQ(bus.listener_count(vesk::bus::topics::kReceivePrivateApp), before + 1);
    EXPECT_FALSE(carrier.wants_via_mqtt());
    inject(1, cut(test_frame("y"), 1)[0]);
    ASSERT_EQ(rec.all().size(), 1u);
    EXPECT_FALSE(rec.all()[0].via_mqtt.has_value());
    carrier.unsubscribe();
    carrier.unsubscribe();
    EXPECT_EQ(bus.listener_count(vesk::bus::topics::kReceivePrivateApp), before);
    ac::AirCarrier never(nullptr);
    never.unsubscribe();
}

TEST_F(ReceiveTest, UnsubscribedCarrierHearsNothingWhileOthersStillDo) {
    Recorder a, b;
    ac::AirCarrier ca(nullptr), cb(nullptr);
    ca.subscribe([&](std::uint32_t s, const ac::Bytes& f) { a.add({s, f, {}}); });
    cb.subscribe([&](std::uint32_t s, const ac::Bytes& f) { b.add({s, f, {}}); });
    const ac::Bytes frame = test_frame(noisy(400, 9));
    const auto frags = cut(frame, 4);
    inject(7, frags[0]);
    ca.unsubscribe();
    for (std::size_t i = 1; i < frags.size(); ++i) inject(7, frags[i]);
    EXPECT_TRUE(a.all().empty());
    ASSERT_EQ(b.all().size(), 1u);
    EXPECT_EQ(b.all()[0].frame, frame);
    // Subscribing again carries the reassembly state over.
    ca.subscribe([&](std::uint32_t s, const ac::Bytes& f) { a.add({s, f, {}}); });
    inject(7, frags.back());
    EXPECT_TRUE(a.all().empty());  // index 0 was filed, the rest was not heard
    cb.unsubscribe();
    ca.unsubscribe();
}

TEST_F(ReceiveTest, AbsentHandlerStillListensAndReassembles) {
    ac::AirCarrier carrier(nullptr);
    carrier.subscribe(nullptr);
    EXPECT_TRUE(carrier.subscribed());
    vesk::test::LogWatch watch;
    inject(3, cut(test_frame("z"), 1)[0]);
    const auto lines = watch.lines_with("log_radio_frame_received");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("kind=ECHO_MSG area=EN.TALK sender=0x3 size="), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("via_mqtt=True"), std::string::npos) << lines[0];
    carrier.unsubscribe();
}

TEST_F(ReceiveTest, ThrowingHandlerRefusesTheFrameOnEitherRoadAndReleasesTheLock) {
    ac::AirCarrier carrier(nullptr);
    int calls = 0;
    carrier.subscribe([&](std::uint32_t, const ac::Bytes&, bool) {
        ++calls;
        throw std::runtime_error("handler failed");
    });
    vesk::test::LogWatch watch;
    const auto frag = cut(test_frame("boom"), 1)[0];
    // Injected (the broker's road): the refusal stays with the carrier, the injector sees none.
    EXPECT_NO_THROW(inject(8, frag));
    // The dispatch lock is free again: registration and later deliveries go on.
    ac::AirCarrier other(nullptr);
    Recorder rec;
    other.subscribe([&](std::uint32_t s, const ac::Bytes& f) { rec.add({s, f, {}}); });
    EXPECT_NO_THROW(inject(8, frag));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(rec.all().size(), 1u);
    // On the board's road the same: the board client's delivery goes on, and nothing reaches
    // the bus's error sink.
    std::vector<std::string> bus_errors;
    vesk::bus::Bus::global().set_error_sink([&](std::string_view, std::string_view e) { bus_errors.emplace_back(e); });
    for (int i = 0; i < 50; ++i) EXPECT_NO_THROW(from_board(8, frag));
    vesk::bus::Bus::global().set_error_sink({});
    EXPECT_TRUE(bus_errors.empty()) << bus_errors.front();
    EXPECT_EQ(calls, 52);
    EXPECT_EQ(rec.all().size(), 51u);
    // 52 refusals in a moment: a few lines, the rest counted.
    const auto lines = watch.lines_with("log_radio_frame_refused");
    EXPECT_GE(lines.size(), 1u);
    EXPECT_LE(lines.size(), static_cast<std::size_t>(vesk::logging::LOG_REPEAT_ALLOWANCE));
    other.unsubscribe();
    carrier.unsubscribe();
}

TEST_F(ReceiveTest, HandlerMaySendWhileInsideAnInjectedDelivery) {
    // Lock order: a handler under _receive_dispatch_lock may take _send_lock.
    ac::AirCarrier carrier(nullptr);
    bool sent = true;
    carrier.subscribe([&](std::uint32_t, const ac::Bytes& f) { sent = carrier.send_frame(f); });
    inject(8, cut(test_frame("answer"), 1)[0]);
    EXPECT_FALSE(sent);  // no board: the broadcast fails, but nothing blocks
    carrier.unsubscribe();
}

TEST_F(ReceiveTest, InjectionAndBoardDeliveryRunConcurrently) {
    Recorder rec;
    ac::AirCarrier carrier(nullptr);
    carrier.subscribe([&](std::uint32_t s, const ac::Bytes& f) { rec.add({s, f, {}}); });
    std::vector<ac::Bytes> frames;
    for (int i = 0; i < 40; ++i) frames.push_back(test_frame(noisy(600, static_cast<std::uint32_t>(i))));
    auto run = [&](bool injected, int parity) {
        for (int i = parity; i < 40; i += 2) {
            for (const auto& f : cut(frames[static_cast<std::size_t>(i)], static_cast<std::uint16_t>(i + 1))) {
                if (injected) {
                    inject(0x10, f);
                } else {
                    from_board(0x10, f);
                }
            }
        }
    };
    std::thread t1(run, true, 0), t2(run, false, 1);
    t1.join();
    t2.join();
    const auto got = rec.all();
    ASSERT_EQ(got.size(), 40u);
    for (const auto& g : got) EXPECT_NE(std::find(frames.begin(), frames.end(), g.frame), frames.end());
    carrier.unsubscribe();
}

}  // namespace
