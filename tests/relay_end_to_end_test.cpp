// End to end through the relay: the real stand-alone hub in its own process, reached only
// through a relay on loopback that pairs a node's CONNECT with the hub's registration (the
// hub's relay registration pipes each pairing to the hub on the loopback address). One node
// pushes a message and announces it; the other node's watcher gets the relay's notice, and
// its poll synchronises the area through the relay: offer, fetch, verify, store.
#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>

#include "app/core/crypto_utils.h"
#include "app/core/database.h"
#include "app/core/models.h"
#include "courier_line/relay_ops.h"
#include "courier_line/relay_registration.h"
#include "courier_line/relay_watcher.h"
#include "courier_line/tests/scripted_relay.h"
#include "frame_forge/packet_type.h"
#include "nexus_caller/nexus_caller.h"
#include "tools/testkit/hub_process.h"

namespace {

namespace cl = vesk::courier_line;
namespace clt = vesk::courier_line::testing;
namespace nc = vesk::nexus_caller;
namespace ff = vesk::frame_forge;
using vesk::models::Message;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* TOKEN = "E2Etoken0123456789";
constexpr const char* HUB = "0xa9ea0001";
constexpr const char* READER = "0xaaaa";  // watches and polls
constexpr const char* WRITER = "0xbbbb";  // pushes and announces
constexpr const char* AREA = "EN.TALK";  // a base area: open on every hub without governance

// A relay that does what the real one does for these commands: REGISTER parks the hub's
// connection, CONNECT pairs a node with a parked registration and carries bytes both ways,
// WATCH keeps a node's connection for notices, NOTIFY pushes one to every other watcher.
// Every signed command is challenged and its signature checked.
class PairingRelay {
public:
    PairingRelay() : relay_([this](clt::RelayConn& c) { serve(c); }) {}
    ~PairingRelay() { stop(); }

    int port() const { return relay_.port(); }
    void stop() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        relay_.stop();
    }
    int pairings() const {
        std::lock_guard lock(mu_);
        return pairings_;
    }
    int bad_signatures() const {
        std::lock_guard lock(mu_);
        return bad_signatures_;
    }
    bool hub_registered(const std::string& node) const {
        std::lock_guard lock(mu_);
        auto it = waiting_.find(node);
        return it != waiting_.end() && !it->second.empty();
    }
    bool watching(const std::string& node) const {
        std::lock_guard lock(mu_);
        return watchers_.contains(node);
    }

private:
    struct Registration {
        clt::RelayConn* conn;
        bool taken = false;
        bool done = false;
    };

    bool check(clt::RelayConn& c, const std::string& first, std::optional<clt::SignedLine>& line,
               const std::string& payload_default = "") {
        line = clt::parse_signed_line(first);
        if (!line || line->token != TOKEN) return false;
        const std::string nonce = "nonce-" + std::to_string(c.index());
        c.send_line("CHALLENGE " + nonce);
        const auto auth = c.read_line(30.0);
        const bool ok = auth && clt::signature_holds(*line, nonce, line->payload.value_or(payload_default), *auth);
        if (!ok) {
            std::lock_guard lock(mu_);
            ++bad_signatures_;
        }
        return ok;
    }

    void serve(clt::RelayConn& c) {
        const auto first = c.read_line(30.0);
        if (!first) return;
        std::optional<clt::SignedLine> s;
        if (first->rfind("REGISTER_SIGNED ", 0) == 0) {
            if (!check(c, *first, s)) return c.send_line("ERR key-mismatch");
            park(c, s->node_id);
        } else if (first->rfind("CONNECT ", 0) == 0) {
            pair(c, *first);
        } else if (first->rfind("WATCH_SIGNED ", 0) == 0) {
            if (!check(c, *first, s)) return c.send_line("ERR key-mismatch");
            watch(c, s->node_id);
        } else if (first->rfind("NOTIFY_SIGNED ", 0) == 0) {
            if (!check(c, *first, s)) return c.send_line("ERR key-mismatch");
            notify(c, s->node_id, s->payload.value_or(""));
        } else {
            c.send_line("ERR bad-request");
        }
    }

    // The hub's registration waits here until a node is paired with it or it goes away.
    void park(clt::RelayConn& c, const std::string& node) {
        auto reg = std::make_shared<Registration>(Registration{&c});
        {
            std::lock_guard lock(mu_);
            waiting_[node].push_back(reg);
        }
        c.send_line("OK");
        cv_.notify_all();
        for (;;) {
            {
                std::unique_lock lock(mu_);
                if (reg->taken) {
                    cv_.wait(lock, [&] { return reg->done; });
                    return;
                }
                if (stopping_) break;
            }
            if (c.sees_end(0.05)) break;
        }
        std::lock_guard lock(mu_);
        if (!reg->taken) std::erase(waiting_[node], reg);
    }

    // "CONNECT <token> <node>": a parked registration of that node (the hub registers again
    // right after each pairing, so a CONNECT waits a moment for it), "OK", then both ways.
    void pair(clt::RelayConn& c, const std::string& line) {
        const std::string prefix = std::string("CONNECT ") + TOKEN + " ";
        if (line.rfind(prefix, 0) != 0) return c.send_line("ERR bad-token");
        const std::string node = line.substr(prefix.size());
        std::shared_ptr<Registration> reg;
        {
            std::unique_lock lock(mu_);
            cv_.wait_for(lock, 30s, [&] { return stopping_ || !waiting_[node].empty(); });
            if (stopping_ || waiting_[node].empty()) return c.send_line("ERR not-registered");
            reg = waiting_[node].front();
            waiting_[node].pop_front();
            reg->taken = true;
            ++pairings_;
        }
        c.send_line("OK");
        carry(c.fd(), reg->conn->fd());
        {
            std::lock_guard lock(mu_);
            reg->done = true;
        }
        cv_.notify_all();
    }

    static void carry(int a, int b) {
        char buf[4096];
        for (;;) {
            pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (::poll(p, 2, 30000) <= 0) return;
            for (int i = 0; i < 2; ++i) {
                if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
                if (n <= 0) return;
                const int to = i == 0 ? b : a;
                for (ssize_t off = 0; off < n;) {
                    const ssize_t w = ::send(to, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
                    if (w <= 0) return;
                    off += w;
                }
            }
        }
    }

    void watch(clt::RelayConn& c, const std::string& node) {
        {
            std::lock_guard lock(mu_);
            watchers_[node] = &c;
        }
        c.send_line("OK");
        for (;;) {
            {
                std::lock_guard lock(mu_);
                if (stopping_) break;
            }
            if (c.sees_end(0.05)) break;
        }
        std::lock_guard lock(mu_);
        watchers_.erase(node);
    }

    void notify(clt::RelayConn& c, const std::string& from, const std::string& areas) {
        int reached = 0;
        {
            std::lock_guard lock(mu_);
            for (auto& [node, conn] : watchers_) {
                if (node == from) continue;
                conn->send_line("NOTIFY " + from + " " + areas);
                ++reached;
            }
        }
        c.send_line("OK " + std::to_string(reached));
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::map<std::string, std::deque<std::shared_ptr<Registration>>> waiting_;
    std::map<std::string, clt::RelayConn*> watchers_;
    int pairings_ = 0;
    int bad_signatures_ = 0;
    clt::ScriptedRelay relay_;  // last: its threads stop before the state above goes
};

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::random_device rd;
        path = std::filesystem::temp_directory_path() / ("vesk-relay-e2e-" + std::to_string(rd()));
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

Message signed_message(const std::string& id) {
    Message m;
    m.msg_id = id;
    m.area_name = AREA;
    m.from_user = "Writer";
    m.from_node = WRITER;
    m.to_user = "All";
    m.to_node = "*";
    m.subject = "Through the relay";
    // Written now, as a composer stamps it (local time).
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M", &local);
    m.timestamp = stamp;
    m.body = "Written on one node, read on another, carried by the relay.";
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x42);
    std::array<std::uint8_t, 32> enc{};
    enc.fill(0x43);
    vesk::crypto::SigningKey signer(seed);
    vesk::crypto::EncryptionKey encryption(enc);
    vesk::crypto::sign_message(m, signer, encryption);
    return m;
}

nc::NexusCaller relay_client(const std::string& own_id, int relay_port) {
    nc::CallerOptions o;
    o.node_id = own_id;
    o.targets = std::vector<nc::TcpTarget>{};  // no direct road: the hub has no reachable port
    o.relay = nc::RelaySettings{"127.0.0.1", relay_port, TOKEN, HUB};
    return nc::NexusCaller(o);
}

// The reader's poll of one area through the relay: the hub's offer, the missing
// messages fetched, verified and stored. Answers how many were stored.
int poll_area(const std::string& area, int relay_port) {
    auto client = relay_client(READER, relay_port);
    const nc::RequestOptions opts{.timeout = 30.0};
    auto offer = client._request(ff::SYNC_REQ, Json{{"area", area}, {"since_id", ""}, {"since_ts", ""}}, opts);
    if (!offer || offer->resp_type != ff::SYNC_OFFER || client.last_channel != "relay") return -1;
    Json missing = Json::array();
    for (const auto& entry : offer->payload.value("offer", Json::array())) {
        const std::string id = entry.value("msg_id", "");
        if (!id.empty() && !vesk::database::DatabaseManager::get_message(id)) missing.push_back(id);
    }
    if (missing.empty()) return 0;
    auto data = client._request(ff::GET_DATA, Json{{"area", area}, {"msg_ids", missing}}, opts);
    if (!data || data->resp_type != ff::RESP_DATA) return -1;
    int stored = 0;
    for (const auto& d : data->payload.value("messages", Json::array())) {
        Message m = Message::from_dict(d);
        if (!vesk::crypto::verify_message(m)) continue;
        m.is_verified = true;
        if (vesk::database::DatabaseManager::add_message(m)) ++stored;
    }
    return stored;
}

class RelayEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TK_VESK_HOME", home.path.c_str(), 1);
        vesk::database::DatabaseManager::init_db();
        cl::set_identity_provider([k = key] { return clt::test_identity(k); });
        cl::Timing t = cl::timing();
        t.control_timeout = 30.0;
        t.reconnect_delay = 0.05;
        cl::set_timing(t);
        // The hub's deployment file: the network's values, the relay on loopback.
        std::ifstream shipped(std::filesystem::path(VESK_SOURCE_DIR_DEFAULT) / "deployment.json");
        Json dep = Json::parse(shipped);
        dep["RELAY_HOST"] = "127.0.0.1:" + std::to_string(relay.port());
        dep["RELAY_TOKEN"] = TOKEN;
        std::ofstream(hub_dir.path / "deployment.json") << dep.dump(2);
    }
    void TearDown() override {
        cl::set_identity_provider({});
        cl::reset_timing();
    }

    TempDir home;     // the reader's base directory and store
    TempDir hub_dir;  // the hub's store and deployment file
    vesk::census_rumor::Ed25519Key key = vesk::census_rumor::Ed25519Key::generate();
    PairingRelay relay;
};

TEST_F(RelayEndToEnd, NoticeThroughTheRelayTriggersAPollThatSyncsTheArea) {
    vesk::testkit::HubProcess hub(vesk::testkit::HubSpec{
        .node_id = HUB,
        .options = {"--home", hub_dir.path.string(), "--db", (hub_dir.path / "hub.db").string(), "--deployment",
                    (hub_dir.path / "deployment.json").string()}});
    const int hub_port = hub.port();
    ASSERT_TRUE(hub.alive()) << hub.err();

    // The hub's side: registered on the relay, pairings piped to the hub on loopback.
    cl::RelayRegistration registration("127.0.0.1", relay.port(), TOKEN, HUB, hub_port);
    registration.start();
    ASSERT_TRUE(clt::wait_until([&] { return relay.hub_registered(HUB); }, 30000ms));

    // The reader watches; a notice starts its poll on a worker of its own.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<std::string>> notices;
    int polled = -2;
    std::thread poller;
    cl::RelayWatcher watcher("127.0.0.1", relay.port(), TOKEN, READER, [&](const std::vector<std::string>& areas) {
        std::lock_guard lock(mu);
        notices.push_back(areas);
        if (!poller.joinable()) {
            poller = std::thread([&, areas] {
                const int n = poll_area(areas.front(), relay.port());
                std::lock_guard l(mu);
                polled = n;
                cv.notify_all();
            });
        }
    });
    watcher.start();
    ASSERT_TRUE(clt::wait_until([&] { return relay.watching(READER); }, 30000ms));

    // The writer pushes a message to the hub through the relay and announces it.
    const Message m = signed_message("e2e00001");
    {
        auto writer = relay_client(WRITER, relay.port());
        Json push = m.to_dict();
        push["area"] = AREA;
        push["area_title"] = "End to end";
        auto ack = writer._request(ff::ECHO_MSG, push, {.timeout = 30.0});
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->resp_type, ff::ACK);
        EXPECT_EQ(ack->payload["status"], "OK");
        EXPECT_EQ(writer.last_channel, "relay");
    }
    EXPECT_FALSE(vesk::database::DatabaseManager::get_message("e2e00001"));  // the reader lacks it
    EXPECT_EQ(cl::send_relay_notify("127.0.0.1", relay.port(), TOKEN, WRITER, {AREA}, 30.0), 1);

    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return polled != -2; }));
        EXPECT_EQ(notices, (std::vector<std::vector<std::string>>{{AREA}}));
        EXPECT_EQ(polled, 1);
    }
    poller.join();
    const auto got = vesk::database::DatabaseManager::get_message("e2e00001");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, m.body);
    EXPECT_EQ(got->from_node, WRITER);
    EXPECT_EQ(got->signature, m.signature);
    EXPECT_TRUE(vesk::crypto::verify_message(*got));
    // A second poll finds nothing missing: the offer holds only what the reader has.
    EXPECT_EQ(poll_area(AREA, relay.port()), 0);

    EXPECT_GE(relay.pairings(), 4);  // push, offer, fetch, offer again: each a pairing
    EXPECT_EQ(relay.bad_signatures(), 0);
    EXPECT_TRUE(hub.alive()) << hub.err();

    watcher.stop();
    registration.stop();
    relay.stop();
    EXPECT_TRUE(watcher.wait_finished(30.0));
    EXPECT_TRUE(registration.wait_finished(30.0));
}

}  // namespace
