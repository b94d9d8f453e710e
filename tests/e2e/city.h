// Cities of whole programs: a real mosquitto on loopback, a simulated air of boards (one
// meshsim process) and the headless program on a board, each in a directory of its own.
// Users define VESK_LANGUAGE_DIR, MESHSIM_EXE and TK_VESK_EXE.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <regex>

#include "tests/e2e/topology.h"
#include "tools/testkit/peers.h"
#include "tools/testkit/ports.h"

namespace vesk::e2e {

namespace testkit = vesk::testkit;

inline constexpr const char* TALK = "EN.TALK";  // a base area: open on every hub without governance
inline constexpr const char* CHANNEL_PSK = "6b1d3f5a7c9e0b2d4f6a8c0e1b3d5f7a9c2e4b6d8f0a1c3e5b7d9f2a4c6e8b0d";

inline std::string mosquitto_exe() { return testkit::find_program("mosquitto"); }

inline bool tcp_accepts(int port) { return testkit::connect_to(port) != nullptr; }

// The text of a log key in the English language file, up to its first placeholder.
inline std::string english(const std::string& key) {
    std::ifstream in(fs::path(VESK_LANGUAGE_DIR) / "en.json");
    const auto doc = Json::parse(in, nullptr, false);
    if (!doc.is_object() || !doc.contains(key) || !doc[key].is_string()) return key;
    const std::string text = doc[key].get<std::string>();
    return text.substr(0, text.find('{'));
}

// A loopback listener stands for a reachable DNS resolver: the hubs' internet probe connects
// to it, so that they count as hubs with internet.
using FakeResolver = testkit::LoopbackListener;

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
// MQTT module and client proxy on toward `broker`, every board of LoRa region `region`.
class City {
public:
    City(const fs::path& dir, int boards, int hubs, const std::string& first_node, const std::string& broker,
         const std::string& region = "EU_868") {
        fs::create_directories(dir);
        child_ = std::make_unique<Child>(
            std::vector<std::string>{MESHSIM_EXE, "--boards", std::to_string(boards), "--first-node", first_node,
                                     "--first-role", "ROUTER", "--role-boards", std::to_string(hubs), "--first-mqtt",
                                     broker, "--mqtt-boards", "1", "--region", region},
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
    // `poll_interval`: seconds between the headless program's own mail polls, pinned (empty:
    // the program's own pacing, as a user runs it); `exe`: the program to run (another
    // build's, for figures side by side).
    Program(const fs::path& home, const std::string& name, const City::BoardInfo& board, const Json& dep,
            const std::string& resolver, std::string poll_interval = "2", std::string exe = TK_VESK_EXE)
        : node_(home, board.node_id, name, dep), poll_interval_(std::move(poll_interval)), exe_(std::move(exe)) {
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
        std::map<std::string, std::string> env{{"TK_VESK_HOME", node_.home().string()}, {"TK_VESK_HEADLESS", "1"}};
        if (!poll_interval_.empty()) env["TK_VESK_POLL_INTERVAL"] = poll_interval_;
        program_ = std::make_unique<Child>(std::vector<std::string>{exe_}, env, node_.home() / "stdout.txt",
                                           node_.home() / "stderr.txt");
    }
    // The user's own mail poll (SIGUSR1, as the key in the terminal program).
    void poll_now() {
        if (program_ && program_->alive()) ::kill(program_->pid(), SIGUSR1);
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
    std::string poll_interval_;
    std::string exe_;
    std::unique_ptr<Child> program_;
};

}  // namespace vesk::e2e
