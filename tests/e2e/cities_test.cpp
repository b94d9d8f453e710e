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
// Mail written on a client of one city must reach the clients of the other through the mail
// polls of the programs, a reply must travel back, and every store of both cities ends up with
// both.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>

#include "tests/e2e/topology.h"

namespace {

using namespace vesk::e2e;
namespace testkit = vesk::testkit;

constexpr const char* TALK = "EN.TALK";  // a base area: open on every hub without governance
constexpr const char* CHANNEL_PSK = "6b1d3f5a7c9e0b2d4f6a8c0e1b3d5f7a9c2e4b6d8f0a1c3e5b7d9f2a4c6e8b0d";

std::string mosquitto_exe() { return VESK_MOSQUITTO_EXE; }

bool tcp_accepts(int port) {
    const int fd = testkit::connect_to(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// The text of a log key in the English language file, up to its first placeholder.
std::string english(const std::string& key) {
    std::ifstream in(fs::path(VESK_LANGUAGE_DIR) / "en.json");
    const auto doc = Json::parse(in, nullptr, false);
    if (!doc.is_object() || !doc.contains(key) || !doc[key].is_string()) return key;
    const std::string text = doc[key].get<std::string>();
    return text.substr(0, text.find('{'));
}

// A listening socket on loopback that stands for a reachable DNS resolver: the hubs' internet
// probe connects to it, so that they count as hubs with internet.
class FakeResolver {
public:
    FakeResolver() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 64) != 0)
            throw std::runtime_error("no loopback listener");
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~FakeResolver() { ::close(fd_); }
    std::string entry() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

// mosquitto on a free loopback port, with its own configuration file and nothing kept on disk
// outside `dir`.
class Broker {
public:
    explicit Broker(const fs::path& dir) {
        fs::create_directories(dir);
        port_ = testkit::free_tcp_port();
        const fs::path conf = dir / "mosquitto.conf";
        std::ofstream(conf) << "listener " << port_ << " 127.0.0.1\n"
                            << "persistence false\n"
                            << "allow_anonymous true\n"
                            << "log_dest file " << (dir / "mosquitto.log").string() << "\n"
                            << (::geteuid() == 0 ? "user root\n" : "");
        child_ =
            std::make_unique<Child>(std::vector<std::string>{mosquitto_exe(), "-c", conf.string()},
                                    std::map<std::string, std::string>{}, dir / "mosquitto.out", dir / "mosquitto.err");
        if (!wait_until([&] { return tcp_accepts(port_) || !child_->alive(); }, 30s) || !child_->alive())
            throw std::runtime_error("mosquitto did not come up: " + child_->err());
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int port_ = 0;
    std::unique_ptr<Child> child_;
};

// One city: a meshsim process whose first `hubs` boards are routers, the first of them with its
// MQTT module and client proxy on toward `broker`.
class City {
public:
    City(const fs::path& dir, int boards, int hubs, const std::string& first_node, const std::string& broker) {
        fs::create_directories(dir);
        child_ = std::make_unique<Child>(
            std::vector<std::string>{MESHSIM_EXE, "--boards", std::to_string(boards), "--first-node", first_node,
                                     "--first-role", "ROUTER", "--role-boards", std::to_string(hubs), "--first-mqtt",
                                     broker, "--mqtt-boards", "1"},
            std::map<std::string, std::string>{}, dir / "meshsim.out", dir / "meshsim.err");
        const std::regex line(R"(node (0x[0-9a-f]+) port ([0-9]+))");
        const bool up = wait_until(
            [&] {
                boards_.clear();
                const std::string out = child_->out();
                for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
                    boards_.push_back({(*it)[1].str(), std::stoi((*it)[2].str())});
                return static_cast<int>(boards_.size()) == boards || !child_->alive();
            },
            30s);
        if (!up || static_cast<int>(boards_.size()) != boards)
            throw std::runtime_error("meshsim did not start: " + child_->err());
    }
    struct BoardInfo {
        std::string node_id;
        int port = 0;
    };
    const BoardInfo& board(std::size_t i) const { return boards_.at(i); }

private:
    std::unique_ptr<Child> child_;
    std::vector<BoardInfo> boards_;
};

// One whole program on one board: a base directory made with the node executable (identity,
// store, the subscription), the program's settings, and tk-vesk running headless in it.
class Program {
public:
    Program(const fs::path& home, const std::string& name, const City::BoardInfo& board, const Json& dep,
            const std::string& resolver)
        : node_(home, board.node_id, name, dep) {
        fs::create_directories(home / "language");
        for (const auto& f : fs::directory_iterator(VESK_LANGUAGE_DIR))
            fs::copy_file(f.path(), home / "language" / f.path().filename(), fs::copy_options::overwrite_existing);
        std::ofstream(home / "config.json") << Json{
            {"language", "en"},
            {"terms_accepted", true},
            {"first_name", name},
            {"connection_type", "tcp"},
            {"tcp_host", "127.0.0.1:" + std::to_string(board.port)},
            {"internet_sync_enabled", false},
            {"near_scout_enabled", false},
            {"gateway_lease_enabled", false},
            {"internet_probe_resolvers", Json::array({resolver})},
            {"dht_bootstrap_nodes", Json::array({Json::array({"127.0.0.1", 9})})},
            {"stun_servers", Json::array({Json::array({"127.0.0.1", 9})})},
            {"mqtt_outgoing_publish_pace_seconds", 0.02},
            {"mqtt_channel_filter_enabled", true},
            {"log_level", "INFO"}}.dump(2);
        node_.must({"subscribe", TALK, "English talk"});
    }
    void start() {
        program_ = std::make_unique<Child>(
            std::vector<std::string>{TK_VESK_EXE},
            std::map<std::string, std::string>{
                {"TK_VESK_HOME", node_.home().string()}, {"TK_VESK_HEADLESS", "1"}, {"TK_VESK_POLL_INTERVAL", "2"}},
            node_.home() / "stdout.txt", node_.home() / "stderr.txt");
    }
    // SIGTERM to the program; its exit status (nothing when it had to be killed).
    std::optional<int> stop() { return program_ ? program_->stop(60s) : std::nullopt; }
    bool alive() { return program_ && program_->alive(); }

    Node& node() { return node_; }
    const std::string& id() const { return node_.id(); }
    const std::string& name() const { return node_.name(); }
    std::string log() const { return slurp(node_.home() / "tk-vesk.log"); }
    bool logged(const std::string& key) const { return log().find(english(key)) != std::string::npos; }

    // The message of `msg_id` in `area` as this node's store holds it, or null.
    Json message(const std::string& area, const std::string& msg_id) const {
        for (const auto& m : node_.dump(area))
            if (m.at("msg_id") == msg_id) return m;
        return nullptr;
    }

private:
    Node node_;
    std::unique_ptr<Child> program_;
};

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
                                                         s.hub ? resolver.entry() : offline));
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
