// The end-to-end topology: real processes on one machine, each in a directory of its own.
//
// - Child: a process in a process group of its own, output to files; stopping it signals the
//   whole group (SIGTERM, then SIGKILL after a grace period), so nothing it started survives.
// - Node: one node's base directory (settings, keys, store, deployment file) driven through
//   the node executable, one command per run.
// - Network: three stand-alone hubs (A and B on loopback ports, C reachable only through a
//   relay on loopback to which it is registered), four nodes with their roads to the hubs
//   (1: A; 2: A, B; 3: B, C by relay; 4: C by relay), one governance root (node 1 holds the
//   root key the deployment names), and a poll round that lets every node poll its hubs.
//
// Every wait polls with a generous deadline; nothing depends on how fast the machine is.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/crypto_utils.h"
#include "census_rumor/census_rumor.h"
#include "courier_line/relay_ops.h"
#include "courier_line/relay_registration.h"
#include "courier_line/tests/scripted_relay.h"
#include "tests/support/pairing_relay.h"
#include "tools/testkit/hub_process.h"
#include "tools/testkit/process.h"

extern char** environ;

namespace vesk::e2e {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit,
                       std::chrono::milliseconds step = 20ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(step);
    }
    return pred();
}

using vesk::testkit::slurp;

class TempDir : public vesk::testkit::ScratchDir {
public:
    explicit TempDir(const std::string& tag = "vesk-e2e") : ScratchDir(tag) {}
};

// A process in a process group of its own. The environment is this process's without the
// program's own variables (TK_VESK_*), plus `env`.
class Child : public vesk::testkit::ChildProcess {
public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& out,
          const fs::path& err)
        : ChildProcess(vesk::testkit::ProcessSpec{
              .argv = argv, .env = env, .drop_program_env = true, .out = out, .err = err, .own_group = true}),
          out_(out),
          err_(err) {}

    std::string out() const { return slurp(out_); }
    std::string err() const { return slurp(err_); }

private:
    fs::path out_, err_;
};

struct RunResult {
    int status = -1;  // -1: did not end within its limit (then killed)
    std::string out;
    std::string err;
};

// Runs `argv` to its end (at most `limit`, then its group is killed).
inline RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     const fs::path& scratch, std::chrono::milliseconds limit = 120s) {
    static std::atomic<int> counter{0};
    const int n = ++counter;
    const fs::path out = scratch / ("run-" + std::to_string(n) + ".out");
    const fs::path err = scratch / ("run-" + std::to_string(n) + ".err");
    RunResult r;
    {
        Child c(argv, env, out, err);
        if (!c.started()) return r;
        const auto status = c.wait(limit);
        if (!status) c.kill_now();
        r.status = status.value_or(-1);
    }
    r.out = slurp(out);
    r.err = slurp(err);
    std::error_code ec;
    fs::remove(out, ec);
    fs::remove(err, ec);
    return r;
}

inline std::string exe(const char* name, const char* fallback) {
    if (const char* dir = std::getenv("VESK_BIN_DIR"); dir != nullptr && *dir != '\0') {
        const fs::path p = fs::path(dir) / name;
        if (fs::exists(p)) return p.string();
    }
    return fallback;
}

inline std::string node_exe() {
#ifdef E2E_NODE_EXE
    return E2E_NODE_EXE;
#else
    return "vesk_e2e_node";
#endif
}

// The network's deployment file: the shipped one with the root key of the test network,
// the relay on loopback and its token.
inline Json deployment(const std::string& root_pubkey_hex, int relay_port, const std::string& token) {
    Json dep = Json::parse(slurp(fs::path(VESK_SOURCE_DIR_DEFAULT) / "deployment.json"));
    dep["ROOT_PUBKEYS"] = Json::array({root_pubkey_hex});
    dep["RELAY_HOST"] = "127.0.0.1:" + std::to_string(relay_port);
    dep["RELAY_TOKEN"] = token;
    return dep;
}

// One node's base directory, driven through the node executable.
class Node {
public:
    Node(fs::path home, std::string node_id, std::string name, const Json& dep)
        : home_(std::move(home)), node_id_(std::move(node_id)), name_(std::move(name)) {
        fs::create_directories(home_);
        std::ofstream(home_ / "deployment.json") << dep.dump(2);
        std::ofstream(home_ / "config.json")
            << Json{{"language", "en"}, {"terms_accepted", true}, {"first_name", name_}, {"log_level", "INFO"}}.dump(2);
        const RunResult r = cmd({"init", "--node", node_id_, "--name", name_});
        if (r.status != 0) throw std::runtime_error("node init failed: " + r.err);
        identity_ = Json::parse(r.out);
    }

    const std::string& id() const { return node_id_; }
    const std::string& name() const { return name_; }
    const fs::path& home() const { return home_; }
    std::string pubkey() const { return identity_.at("pubkey").get<std::string>(); }
    std::string enc_pubkey() const { return identity_.at("enc_pubkey").get<std::string>(); }

    // Where this node polls: "host:port" or "relay:PORT:TOKEN:HUB".
    std::vector<std::string> roads;

    RunResult cmd(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                  std::chrono::milliseconds limit = 120s) const {
        args.insert(args.begin(), node_exe());
        env["TK_VESK_HOME"] = home_.string();
        const auto t0 = std::chrono::steady_clock::now();
        RunResult r = run(args, env, home_, limit);
        if (std::getenv("VESK_E2E_TRACE") != nullptr) {
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
            std::fprintf(stderr, "[e2e] %s %s: %lld ms\n", name_.c_str(), args.at(1).c_str(),
                         static_cast<long long>(ms.count()));
        }
        return r;
    }
    // The command's standard output; throws with its error text when it fails.
    std::string must(std::vector<std::string> args, std::map<std::string, std::string> env = {}) const {
        const RunResult r = cmd(args, std::move(env));
        if (r.status != 0) {
            std::string all;
            for (const auto& a : args) all += a + " ";
            throw std::runtime_error(name_ + ": " + all + "failed (" + std::to_string(r.status) + "): " + r.err);
        }
        return r.out;
    }
    std::string post(const std::string& area, const std::string& subject, const std::string& body,
                     std::vector<std::string> extra = {}) const {
        std::vector<std::string> args{"post", "--area", area, "--subject", subject, "--body", body};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string id = must(args);
        while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
        return id;
    }
    // A reply with the subject the composer gives it.
    std::string reply(const std::string& area, const std::string& to_id, const std::string& body) const {
        std::string id = must({"post", "--area", area, "--body", body, "--reply-to", to_id});
        while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
        return id;
    }
    Json poll() const {
        if (roads.empty()) return Json::array();
        std::vector<std::string> args{"sync"};
        args.insert(args.end(), roads.begin(), roads.end());
        return Json::parse(must(args));
    }
    Json dump(const std::string& area) const { return Json::parse(must({"dump", area})); }
    Json inbox() const { return Json::parse(must({"inbox"})); }
    Json state(const std::string& area) const { return Json::parse(must({"state", area})); }
    // State and ids of several areas (at least two), by area.
    Json states(const std::vector<std::string>& areas) const {
        std::vector<std::string> args{"state"};
        args.insert(args.end(), areas.begin(), areas.end());
        return Json::parse(must(args));
    }

private:
    fs::path home_;
    std::string node_id_;
    std::string name_;
    Json identity_;
};

// The ids of a dump, in its order.
inline std::vector<std::string> ids_of(const Json& dump) {
    std::vector<std::string> ids;
    for (const auto& m : dump) ids.push_back(m.at("msg_id").get<std::string>());
    return ids;
}

// A stand-alone hub whose store and deployment file lie in `dir`, so that it can be killed
// and started again on the same store and port.
class Hub {
public:
    Hub(fs::path dir, std::string node_id, const Json& dep) : dir_(std::move(dir)), node_id_(std::move(node_id)) {
        fs::create_directories(dir_);
        std::ofstream(dir_ / "deployment.json") << dep.dump(2);
        start();
    }
    void start() {
        testkit::HubSpec spec;
        spec.node_id = node_id_;
        spec.port = port_;
        spec.options = {"--home",      dir_.string(),  "--db",
                        db().string(), "--deployment", (dir_ / "deployment.json").string()};
        process_ = std::make_unique<testkit::HubProcess>(spec);
        port_ = process_->port();
    }
    // SIGKILL: the hub ends at once, in the middle of whatever it does.
    void kill_hard() {
        if (!process_) return;
        ::kill(process_->pid(), SIGKILL);
        process_->stop();
        process_.reset();
    }
    bool alive() { return process_ && process_->alive(); }
    int port() const { return port_; }
    const std::string& id() const { return node_id_; }
    fs::path db() const { return dir_ / "hub.db"; }
    std::string road() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string err() const { return process_ ? process_->err() : std::string(); }

private:
    fs::path dir_;
    std::string node_id_;
    int port_ = 0;
    std::unique_ptr<testkit::HubProcess> process_;
};

inline constexpr const char* RELAY_TOKEN = "E2Etoken0123456789";

// Three hubs, a relay, four nodes; node 1 holds the governance root key.
class Network {
public:
    Network() : relay_(RELAY_TOKEN) {
        std::array<std::uint8_t, 32> seed{};
        std::random_device rd;
        for (auto& b : seed) b = static_cast<std::uint8_t>(rd());
        const crypto::SigningKey root(seed);
        root_pubkey_ = root.public_key_hex();
        dep_ = deployment(root_pubkey_, relay_.port(), RELAY_TOKEN);

        hubs_.push_back(std::make_unique<Hub>(dir_.path() / "hubA", "0xa9ea0a01", dep_));
        hubs_.push_back(std::make_unique<Hub>(dir_.path() / "hubB", "0xa9ea0b02", dep_));
        hubs_.push_back(std::make_unique<Hub>(dir_.path() / "hubC", "0xa9ea0c03", dep_));

        // Hub C has no port anyone reaches: its registration pipes each pairing to it.
        courier_line::set_identity_provider([k = relay_key_] { return courier_line::testing::test_identity(k); });
        courier_line::Timing t;
        t.control_timeout = 30.0;
        t.reconnect_delay = 0.05;
        registration_ = std::make_unique<courier_line::RelayRegistration>(
            "127.0.0.1", relay_.port(), RELAY_TOKEN, hub(2).id(), hub(2).port(),
            courier_line::RelayRegistration::KnownClientsProvider{}, courier_line::RelayRegistration::MetaProvider{},
            courier_line::RelayRegistration::AliveCallback{}, t);
        registration_->start();
        if (!wait_until([&] { return relay_.hub_registered(hub(2).id()); }, 30s))
            throw std::runtime_error("hub C did not register on the relay");

        const char* names[] = {"Ann", "Boris", "Chen", "Dana"};
        for (int i = 0; i < 4; ++i) {
            char id[16];
            std::snprintf(id, sizeof id, "0xc1e0%04x", i + 1);
            nodes_.push_back(
                std::make_unique<Node>(dir_.path() / ("node" + std::to_string(i + 1)), id, names[i], dep_));
        }
        // The root key lives with node 1 only, owner-only as the program keeps it.
        {
            const fs::path rk = node(0).home() / "root.key";
            std::ofstream(rk, std::ios::binary).write(reinterpret_cast<const char*>(seed.data()), seed.size());
            fs::permissions(rk, fs::perms::owner_read | fs::perms::owner_write);
        }
        // Everyone subscribes to the talk area and the governance area, as a user does from
        // the catalogue.
        for (auto& n : nodes_) {
            n->must({"subscribe", "EN.TALK", "English talk"});
            n->must({"subscribe", "SYS.ANNOUNCE", "Announcements"});
        }
        node(0).roads = {hub(0).road()};
        node(1).roads = {hub(0).road(), hub(1).road()};
        node(2).roads = {hub(1).road(), relay_road()};
        node(3).roads = {relay_road()};
    }
    ~Network() {
        if (registration_) registration_->stop();
        registration_.reset();
        hubs_.clear();
        relay_.stop();
        courier_line::set_identity_provider({});
    }

    Node& node(std::size_t i) { return *nodes_.at(i); }
    Hub& hub(std::size_t i) { return *hubs_.at(i); }
    const std::string& root_pubkey() const { return root_pubkey_; }
    const Json& deployment_values() const { return dep_; }
    const fs::path& dir() const { return dir_.path(); }
    courier_line::testing::PairingRelay& relay() { return relay_; }
    std::string relay_road() const {
        return "relay:" + std::to_string(relay_.port()) + ":" + RELAY_TOKEN + ":" + hubs_.at(2)->id();
    }

    // What a hub's store holds in `area`, read with the node executable (the store is shared
    // safely between processes).
    Json hub_dump(std::size_t i, const std::string& area) {
        return Json::parse(node(0).must({"dump", area}, {{"VESK_E2E_DB", hub(i).db().string()}}));
    }
    Json hub_state(std::size_t i, const std::string& area) {
        return Json::parse(node(0).must({"state", area}, {{"VESK_E2E_DB", hub(i).db().string()}}));
    }
    Json hub_states(std::size_t i, const std::vector<std::string>& areas) {
        std::vector<std::string> args{"state"};
        args.insert(args.end(), areas.begin(), areas.end());
        return Json::parse(node(0).must(args, {{"VESK_E2E_DB", hub(i).db().string()}}));
    }

    // Every node polls its hubs, in node order, skipping those in `offline`.
    void poll_round(const std::vector<std::size_t>& offline = {}) {
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            if (std::find(offline.begin(), offline.end(), i) != offline.end()) continue;
            node(i).poll();
        }
    }
    // Poll rounds until `done` holds, at most `rounds`; whether it holds.
    bool converge(const std::function<bool()>& done, int rounds = 6, const std::vector<std::size_t>& offline = {}) {
        for (int r = 0; r < rounds; ++r) {
            if (done()) return true;
            poll_round(offline);
        }
        return done();
    }

private:
    TempDir dir_{"vesk-e2e-net"};
    census_rumor::Ed25519Key relay_key_ = census_rumor::Ed25519Key::generate();
    courier_line::testing::PairingRelay relay_;
    std::string root_pubkey_;
    Json dep_;
    std::vector<std::unique_ptr<Hub>> hubs_;
    std::unique_ptr<courier_line::RelayRegistration> registration_;
    std::vector<std::unique_ptr<Node>> nodes_;
};

}  // namespace vesk::e2e
