// Two cities joined by a broker, every node a whole program. Each city is a simulated air of its
// own (one meshsim process): city 1 has hub H1 and clients C1 and C2; city 2 has hubs H2 and H3
// and clients C3 and C4. Every board carries a headless tk-vesk with its own base directory.
// One mosquitto on loopback joins the cities: the first hub board of each city has its MQTT
// module and client proxy on, so the program on it runs the broker link (board uplink through
// the proxy, the own channel's frames as encrypted envelopes, injected into the program's own
// radio receive path). Its board-forward filter is armed, so the other city's own-channel
// frames stay off the local air: a city's clients and its hub without MQTT speak with the hubs
// of their own air, and the hubs with MQTT carry the mail between the cities. Nothing else
// joins the cities: internet sync is off, and no relay or hub address is known to anyone.
//
// Mail written on a client of one city must reach the clients of the other, a reply must
// travel back, and every store of both cities ends up with both. The programs run at their own
// pace on boards held to EU868's duty cycle, as a user runs them: the writer sends with the
// user's own poll, and the rest follows from the hubs' new-mail announcements and the polls
// they start (a timed poll every two seconds would spend a hub's hour of air in a minute, and
// the hub then rightly answers nobody).
#include <gtest/gtest.h>

#include "tests/e2e/city.h"

namespace {

using namespace vesk::e2e;

class TwoCities : public ::testing::Test {
protected:
    void SetUp() override {
        if (mosquitto_exe().empty()) GTEST_SKIP() << "mosquitto is not installed (scripts/setup installs it)";
        broker = std::make_unique<Broker>(dir.path() / "broker");
        city1 = std::make_unique<City>(dir.path() / "city1", 3, 1, "0xa1c10001", broker->address());
        city2 = std::make_unique<City>(dir.path() / "city2", 4, 2, "0xb2c20001", broker->address());

        Json dep = deployment(std::string(64, '0'), 9, RELAY_TOKEN);
        dep["RELAY_HOST"] = "127.0.0.1:9";
        dep["VESK_MESH_CHANNEL_PSK"] = CHANNEL_PSK;
        dep["GITHUB_RAW_HOST"] = "127.0.0.1:9";
        dep["NETWORK_STATS_HOST"] = "127.0.0.1:9";
        // Hubs reach the fake resolver and so count as online; clients reach nothing.
        const std::string offline = "127.0.0.1:" + std::to_string(testkit::free_tcp_port());
        struct Spec {
            const char* name;
            const City* city;
            std::size_t board;
            bool hub;
        };
        const Spec specs[] = {{"H1", city1.get(), 0, true},  {"C1", city1.get(), 1, false},
                              {"C2", city1.get(), 2, false}, {"H2", city2.get(), 0, true},
                              {"H3", city2.get(), 1, true},  {"C3", city2.get(), 2, false},
                              {"C4", city2.get(), 3, false}};
        for (const auto& s : specs) {
            programs.push_back(std::make_unique<Program>(dir.path() / s.name, s.name, s.city->board(s.board), dep,
                                                         s.hub ? resolver.entry() : offline, ""));
        }
        // The hubs first: a client's first probe sent before a hub listens goes unheard, and
        // the probe then waits out its whole time-out. A hub listens on the radio (and links
        // to the broker) before it starts its first poll; once every hub's first poll has
        // ended, the hubs have found each other and the clients may come.
        for (auto& p : programs)
            if (is_hub(*p)) p->start();
        for (auto& p : programs) {
            if (!is_hub(*p)) continue;
            ASSERT_TRUE(wait_until([&] { return p->logged("msg_startup_polling") || !p->alive(); }, 60s, 100ms) &&
                        p->alive())
                << p->name() << " did not start";
            ASSERT_TRUE(wait_until([&] { return p->logged("log_headless_poll_done"); }, 90s, 200ms))
                << p->name() << " never ended its first poll";
        }
        for (auto& p : programs)
            if (!is_hub(*p)) p->start();
    }
    static bool is_hub(const Program& p) { return p.name().front() == 'H'; }
    void TearDown() override {
        if (HasFailure()) {
            for (auto& p : programs) std::cerr << "---- " << p->name() << " log\n" << p->log() << "\n";
        }
        programs.clear();
        city1.reset();
        city2.reset();
        broker.reset();
    }

    Program& by_name(const std::string& name) {
        for (auto& p : programs)
            if (p->name() == name) return *p;
        throw std::out_of_range(name);
    }

    TempDir dir{"vesk-e2e-cities"};
    FakeResolver resolver;
    std::unique_ptr<Broker> broker;
    std::unique_ptr<City> city1, city2;
    std::vector<std::unique_ptr<Program>> programs;
};

TEST_F(TwoCities, MailWrittenInOneCityReachesTheOtherThroughTheBrokerAndTheReplyComesBack) {
    Program& h1 = by_name("H1");
    Program& h2 = by_name("H2");
    Program& c1 = by_name("C1");
    Program& c3 = by_name("C3");
    Program& c4 = by_name("C4");

    // The hub of each city with the MQTT module on links its board to the broker.
    for (Program* h : {&h1, &h2})
        ASSERT_TRUE(wait_until([&] { return h->logged("log_mqtt_connected"); }, 60s, 200ms)) << h->name();
    // The other hub of city 2 has no MQTT module on its board: no broker link.
    EXPECT_TRUE(wait_until([&] { return by_name("H3").logged("log_mqtt_not_enabled"); }, 60s, 200ms));

    // C1 writes in city 1; both clients of city 2 receive it, verified, as C1 wrote it.
    const std::string hello = c1.node().post(TALK, "Greetings", "Hello from the first city.");
    c1.poll_now();
    for (Program* c : {&c3, &c4}) {
        Json got;
        ASSERT_TRUE(wait_until([&] { return !(got = c->message(TALK, hello)).is_null(); }, 120s, 500ms))
            << c->name() << " never got the message";
        EXPECT_EQ(got.at("body"), "Hello from the first city.");
        EXPECT_EQ(got.at("from_node"), c1.id());
        EXPECT_EQ(got.at("is_verified"), true) << got.dump();
    }

    // C4 answers from city 2; the reply reaches C1 and C2 in city 1.
    const std::string answer = c4.node().reply(TALK, hello, "Greetings back from the second city.");
    c4.poll_now();
    for (Program* c : {&c1, &by_name("C2")}) {
        Json got;
        ASSERT_TRUE(wait_until([&] { return !(got = c->message(TALK, answer)).is_null(); }, 120s, 500ms))
            << c->name() << " never got the reply";
        EXPECT_EQ(got.at("reply_to_id"), hello);
        EXPECT_EQ(got.at("from_node"), c4.id());
        EXPECT_EQ(got.at("subject"), "Re: Greetings");
        EXPECT_EQ(got.at("is_verified"), true) << got.dump();
    }

    // In the end every store of both cities, hubs and clients, holds the message and the reply.
    std::string lacking;
    EXPECT_TRUE(wait_until(
        [&] {
            lacking.clear();
            for (auto& p : programs)
                if (p->message(TALK, hello).is_null() || p->message(TALK, answer).is_null()) lacking += p->name() + " ";
            return lacking.empty();
        },
        120s, 1000ms))
        << "still lacking: " << lacking;

    // Every program ends on SIGTERM with status 0, the hubs' broker links with them.
    for (auto& p : programs) {
        EXPECT_TRUE(p->alive()) << p->name();
        EXPECT_EQ(p->stop(), 0) << p->name();
    }
}

}  // namespace
