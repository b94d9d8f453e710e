// The simulator's relay rules (sim.h): managed flooding, next-hop routing of direct messages,
// the relay_all upper bound, and the duty cycle over every transmission of a board.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "meshtastic/portnums.pb.h"
#include "tools/meshsim/sim.h"

namespace vesk::meshsim {
namespace {

using namespace std::chrono_literals;
using Role = meshtastic::Config_DeviceConfig_Role;
constexpr auto kClient = meshtastic::Config_DeviceConfig_Role_CLIENT;
constexpr auto kRouter = meshtastic::Config_DeviceConfig_Role_ROUTER;
constexpr std::uint32_t kAll = 0xFFFFFFFFu;

// Boards on one air, each with a message client that scripts packets and keeps what the board
// hands it; every transmission is recorded.
class Air {
public:
    explicit Air(AirOptions options) : sim_(record(options)) {}

    Board& add(std::uint32_t num, Role role = kClient) {
        auto& b = sim_.add_board({.node_num = num, .role = role, .serve_tcp = false, .announce_on_start = false});
        clients_[num] = b.attach_message_client([this, num](const Bytes& raw) {
            meshtastic::FromRadio m;
            if (!m.ParseFromArray(raw.data(), static_cast<int>(raw.size())) || !m.has_packet()) return;
            std::lock_guard lock(mutex_);
            got_[num].push_back(m.packet());
            cv_.notify_all();
        });
        return b;
    }
    void cut(std::uint32_t a, std::uint32_t b) { sim_.set_link_both(a, b, {.hears = false}); }

    // With the board's default hop limit (3), as the board client sends, or `hop_limit`.
    void send(std::uint32_t from, std::uint32_t to, std::uint32_t id, bool want_ack, std::size_t bytes = 10,
              unsigned hop_limit = 3) {
        meshtastic::ToRadio tr;
        auto* p = tr.mutable_packet();
        p->set_to(to);
        p->set_id(id);
        p->set_want_ack(want_ack);
        p->set_hop_limit(hop_limit);
        p->mutable_decoded()->set_portnum(meshtastic::PRIVATE_APP);
        p->mutable_decoded()->set_payload(std::string(bytes, 'x'));
        const std::string s = tr.SerializeAsString();
        clients_.at(from)(Bytes(s.begin(), s.end()));
    }

    // Whether board `at` handed its client packet `id` of `from`.
    bool delivered(std::uint32_t at, std::uint32_t from, std::uint32_t id, std::chrono::milliseconds wait = 3s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, wait, [&] {
            return std::any_of(got_[at].begin(), got_[at].end(), [&](const meshtastic::MeshPacket& p) {
                return p.from() == from && p.id() == id && p.decoded().portnum() == meshtastic::PRIVATE_APP;
            });
        });
    }
    // The routing answer board `at` gave its client for its packet `id`.
    std::string answer(std::uint32_t at, std::uint32_t id, std::chrono::milliseconds wait = 5s) {
        std::unique_lock lock(mutex_);
        std::string reason = "no answer";
        cv_.wait_for(lock, wait, [&] {
            for (const auto& p : got_[at]) {
                meshtastic::Routing r;
                if (p.decoded().portnum() == meshtastic::ROUTING_APP && p.decoded().request_id() == id &&
                    r.ParseFromString(p.decoded().payload())) {
                    reason = meshtastic::Routing_Error_Name(r.error_reason());
                    return true;
                }
            }
            return false;
        });
        return reason;
    }

    // Waits until the air has been quiet for `quiet` (longer than any contention delay).
    void settle(std::chrono::milliseconds quiet) {
        std::size_t before = ~std::size_t{0};
        while (true) {
            sim_.sync();
            const std::size_t n = log().size();
            if (n == before) return;
            before = n;
            std::this_thread::sleep_for(quiet);
        }
    }
    std::vector<Transmission> log() {
        std::lock_guard lock(mutex_);
        return log_;
    }
    // Transmissions of packet `id` of `from`, by transmitting board.
    std::map<std::uint32_t, int> copies(std::uint32_t from, std::uint32_t id) {
        std::map<std::uint32_t, int> out;
        for (const auto& t : log())
            if (t.from == from && t.packet_id == id) ++out[t.board];
        return out;
    }
    int transmissions_by(std::uint32_t board) {
        int n = 0;
        for (const auto& t : log()) n += t.board == board ? 1 : 0;
        return n;
    }
    Simulator& sim() { return sim_; }

private:
    AirOptions record(AirOptions o) {
        o.on_transmission = [this](const Transmission& t) {
            std::lock_guard lock(mutex_);
            log_.push_back(t);
        };
        return o;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Transmission> log_;
    std::map<std::uint32_t, std::vector<meshtastic::MeshPacket>> got_;
    std::map<std::uint32_t, std::function<void(const Bytes&)>> clients_;
    Simulator sim_;  // last: its scheduler ends before what its callbacks use
};

AirOptions air_of(bool relay_all, bool airtime) {
    AirOptions o;
    o.relay_all = relay_all;
    o.airtime = airtime;
    o.airtime_scale = 0.05;  // a short LongFast packet then takes about 20 ms, a slot 1.4 ms
    // Long enough for two relays in their contention windows with the air time.
    o.ack_timeout = airtime ? 1000ms : 60ms;
    return o;
}
std::chrono::milliseconds quiet_of(bool airtime) { return airtime ? 500ms : 60ms; }

constexpr std::uint32_t kR = 0x10, kA = 0x21, kB = 0x22, kC = 0x23;

// A packet its client sends with hop limit 0 is for the sender's neighbours: no board relays
// it, under either relay rule. The same packet with hops left reaches the board two hops away.
TEST(RelayRules, APacketSentWithHopLimitZeroIsNotRelayed) {
    struct Case {
        bool relay_all;
        unsigned hop_limit;
        bool reaches_c;
        int copies;  // on the air, all boards together
    };
    const Case cases[] = {
        {false, 0, false, 1},
        {true, 0, false, 1},
        {false, 3, true, 3},  // A's, B's relay and C's (it heard no other relay)
        {true, 3, true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "relay_all " << c.relay_all << " hop limit " << c.hop_limit);
        Air air(air_of(c.relay_all, false));
        for (auto n : {kA, kB, kC}) air.add(n);
        air.cut(kA, kC);  // a chain: A - B - C
        air.send(kA, kAll, 0x501, false, 10, c.hop_limit);
        EXPECT_TRUE(air.delivered(kB, kA, 0x501));
        EXPECT_EQ(air.delivered(kC, kA, 0x501, c.reaches_c ? 3s : 300ms), c.reaches_c);
        air.settle(quiet_of(false));
        int copies = 0;
        for (const auto& [board, n] : air.copies(kA, 0x501)) copies += n;
        EXPECT_EQ(copies, c.copies);
    }
}

// A full mesh of a router and three clients: a broadcast is on the air once and once more as the
// router's relay (the clients, later in their window, hear it and cancel theirs); relay_all
// puts it on the air once per board. With weak links (-20 dB: the smallest windows) and a long
// packet, every client's delay ends while the first relay is still on the air: they wait for
// its end (carrier sense), hear it and cancel.
TEST(RelayRules, ABroadcastInAFullMeshIsRelayedOnceByTheRouter) {
    struct Case {
        bool relay_all;
        bool airtime;
        std::uint32_t origin;
        int copies;
        std::optional<float> snr = std::nullopt;  // of every link
        std::size_t bytes = 10;
    };
    const Case cases[] = {
        {false, false, kA, 2},
        {false, true, kA, 2},  // the router's relay only
        {false, false, kR, 2},
        {false, true, kR, 2},  // the first client's relay only
        {false, true, kA, 2, -20.0f, 200},
        {false, true, kR, 2, -20.0f, 200},
        {true, false, kA, 4},
        {true, true, kR, 4},  // every board
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "relay_all " << c.relay_all << " airtime " << c.airtime << " snr "
                                        << c.snr.value_or(6) << " origin " << std::hex << c.origin);
        Air air(air_of(c.relay_all, c.airtime));
        air.add(kR, kRouter);
        for (auto n : {kA, kB, kC}) air.add(n);
        if (c.snr)
            for (auto x : {kR, kA, kB, kC})
                for (auto y : {kR, kA, kB, kC})
                    if (x != y) air.sim().set_link(x, y, {.snr = *c.snr});
        air.send(c.origin, kAll, 0x500, false, c.bytes);
        for (auto n : {kR, kA, kB, kC})
            if (n != c.origin) EXPECT_TRUE(air.delivered(n, c.origin, 0x500)) << std::hex << n;
        air.settle(quiet_of(c.airtime));
        const auto copies = air.copies(c.origin, 0x500);
        int total = 0;
        for (const auto& [board, n] : copies) {
            EXPECT_EQ(n, 1) << std::hex << board;
            total += n;
        }
        EXPECT_EQ(total, c.copies);
        if (c.origin != kR) EXPECT_EQ(copies.count(kR), 1u);  // the router relays, and never cancels
        for (const auto& t : air.log()) EXPECT_EQ(t.relayed, t.board != c.origin);
    }
}

// A line A - B - C (A and C do not hear each other): a broadcast and a direct message reach the
// far end both ways, and the acknowledgement comes back; once learnt, the next hop through B
// carries the next messages (B relays what names it).
TEST(RelayRules, ALineDeliversBothWaysAndLearnsTheNextHop) {
    for (bool relay_all : {false, true}) {
        for (bool airtime : {false, true}) {
            SCOPED_TRACE(testing::Message() << "relay_all " << relay_all << " airtime " << airtime);
            Air air(air_of(relay_all, airtime));
            for (auto n : {kA, kB, kC}) air.add(n);
            air.cut(kA, kC);
            std::uint32_t id = 0x600;
            for (auto [from, to] : {std::pair{kA, kC}, std::pair{kC, kA}}) {
                air.send(from, kAll, ++id, false);
                EXPECT_TRUE(air.delivered(to, from, id)) << "broadcast " << std::hex << from;
                EXPECT_TRUE(air.delivered(kB, from, id));
                for (int round = 0; round < 2; ++round) {
                    air.send(from, to, ++id, true);
                    EXPECT_TRUE(air.delivered(to, from, id)) << "direct " << std::hex << from << " round " << round;
                    EXPECT_EQ(air.answer(from, id), "NONE") << std::hex << from << " round " << round;
                    // Learnt from the acknowledgement relayed by B (nothing with relay_all).
                    EXPECT_EQ(air.sim().board(from).next_hop(to), relay_all ? 0 : kB & 0xFF);
                }
            }
            air.settle(quiet_of(airtime));
        }
    }
}

// Two direct neighbours A and C and a third board D that hears both: D gives up its relay of
// the first message when it hears C's acknowledgement, A learns C as next hop from it, and D
// relays none of A's later messages (with an acknowledgement or without, which nothing
// cancels). C's acknowledgements are flooded (C learns no next hop for A, who never answers
// it) and D may relay those. When C stops hearing A, the last retransmission goes out flooded,
// D relays it and the acknowledgement, and A learns D as C's next hop.
TEST(RelayRules, DirectNeighboursNeedNoRelayOnceTheNextHopIsLearnt) {
    constexpr std::uint32_t kD = 0x30;
    struct Case {
        bool relay_all;
        Role third;
    };
    for (const auto& c : {Case{false, kClient}, Case{false, kRouter}, Case{true, kClient}}) {
        SCOPED_TRACE(testing::Message() << "relay_all " << c.relay_all << " third " << c.third);
        Air air(air_of(c.relay_all, false));
        air.add(kA);
        air.add(kC);
        air.add(kD, c.third);
        air.send(kA, kC, 0x700, true);
        EXPECT_TRUE(air.delivered(kC, kA, 0x700));
        EXPECT_EQ(air.answer(kA, 0x700), "NONE");
        air.settle(quiet_of(false));
        // D's relays of A's message `id`.
        auto relays_of = [&](std::uint32_t id) { return air.copies(kA, id).count(kD); };
        if (c.relay_all || c.third == kClient) EXPECT_EQ(relays_of(0x700), c.relay_all ? 1u : 0u);
        if (!c.relay_all) EXPECT_EQ(air.sim().board(kA).next_hop(kC), kC & 0xFF);
        air.send(kA, kC, 0x701, false);
        air.send(kA, kC, 0x702, true);
        EXPECT_TRUE(air.delivered(kC, kA, 0x701));
        EXPECT_EQ(air.answer(kA, 0x702), "NONE");
        air.settle(quiet_of(false));
        EXPECT_EQ(relays_of(0x701), c.relay_all ? 1u : 0u);
        EXPECT_EQ(relays_of(0x702), c.relay_all ? 1u : 0u);

        if (c.relay_all) continue;
        air.cut(kA, kC);
        air.send(kA, kC, 0x703, true);
        EXPECT_EQ(air.answer(kA, 0x703), "NONE");
        EXPECT_TRUE(air.delivered(kC, kA, 0x703));
        EXPECT_EQ(air.sim().board(kA).next_hop(kC), kD & 0xFF);
        air.settle(quiet_of(false));
        const auto copies = air.copies(kA, 0x703);
        EXPECT_EQ(copies.at(kA), 1 + air.sim().options().max_retransmissions);  // every try
        EXPECT_EQ(copies.at(kD), 1);                                            // the flooded one only
    }
}

// Past its duty-cycle limit a board relays nothing and acknowledges nothing, silently; the
// transmission record stays true to what went on the air.
TEST(RelayRules, PastTheDutyCycleABoardNeitherRelaysNorAcknowledges) {
    for (bool relay_all : {false, true}) {
        SCOPED_TRACE(testing::Message() << "relay_all " << relay_all);
        AirOptions o;
        o.relay_all = relay_all;
        o.airtime = true;
        o.airtime_scale = 0.01;
        // A 200-byte LongFast packet (about 1.9 s) is 0.16 % of the 20 minutes (12 s of real
        // time), over the limit; two short ones (0.4 s each) are under it.
        o.duty_cycle = true;
        o.duty_cycle_percent = 0.1;
        o.duty_cycle_window = 1200s;
        o.ack_timeout = 50ms;
        Air air(o);
        for (auto n : {kA, kB, kC}) air.add(n);
        air.cut(kA, kC);
        // B's own packet takes it past its limit (A is its destination; C relays it).
        air.send(kB, kA, 0x800, false, 200);
        EXPECT_TRUE(air.delivered(kA, kB, 0x800));
        air.settle(300ms);
        EXPECT_GT(air.sim().board(kB).duty_cycle_used_percent(), 0.1);
        EXPECT_LT(air.sim().board(kA).duty_cycle_used_percent(), 0.05);
        const int before = air.transmissions_by(kB);

        air.send(kA, kAll, 0x801, false);  // B hears it and does not relay it: C never gets it
        EXPECT_TRUE(air.delivered(kB, kA, 0x801));
        EXPECT_FALSE(air.delivered(kC, kA, 0x801, 300ms));
        air.send(kA, kB, 0x802, true);  // B gets it and does not acknowledge it
        EXPECT_TRUE(air.delivered(kB, kA, 0x802));
        EXPECT_NE(air.answer(kA, 0x802), "NONE");
        air.settle(300ms);
        EXPECT_EQ(air.transmissions_by(kB), before);
        EXPECT_GE(air.sim().board(kB).stats().duty_cycle_drops, 2u);
        EXPECT_EQ(air.sim().board(kB).stats().duty_cycle_refusals, 0u);  // nothing of its client's was refused
        for (const auto& t : air.log()) {
            EXPECT_EQ(t.relayed, t.board != t.from);
            EXPECT_EQ(t.acknowledgement, t.portnum == meshtastic::ROUTING_APP);
        }
    }
}

}  // namespace
}  // namespace vesk::meshsim
