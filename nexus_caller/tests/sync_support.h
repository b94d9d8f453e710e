// Fixtures of the subscription sync's tests: signed messages, client stores, and a
// hub request server in this process on loopback TCP with a store file of its own.
#pragma once

#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "store/crypto_utils.h"
#include "echo_desk/echo_desk.h"
#include "nexus_caller/sync.h"
#include "support.h"
#include "nexus_caller/tests/test_peer.h"

namespace synctest {

namespace db = vesk::database;
using db::DatabaseManager;
using vesk::models::Message;

// A message signed by an author of its own (seed byte `author`).
inline Message signed_message(const std::string& id, const std::string& area, const std::string& from_node,
                              std::optional<std::string> to_node = std::string("*"),
                              const std::string& timestamp = "2026-12-15 20:00", std::uint8_t author = 7,
                              const std::string& body = "") {
    Message m;
    m.msg_id = id;
    m.area_name = area;
    m.from_user = "Author " + std::to_string(author);
    m.from_node = from_node;
    m.to_user = "All";
    m.to_node = std::move(to_node);
    m.subject = "Subject " + id;
    m.timestamp = timestamp;
    m.body = body.empty() ? "Body of " + id : body;
    std::array<std::uint8_t, 32> seed{};
    seed.fill(author);
    std::array<std::uint8_t, 32> enc{};
    enc.fill(static_cast<std::uint8_t>(author + 1));
    vesk::crypto::SigningKey signer(seed);
    vesk::crypto::EncryptionKey encryption(enc);
    vesk::crypto::sign_message(m, signer, encryption);
    return m;
}

inline std::string hex_id(int n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", n);
    return buf;
}

inline std::set<std::string> ids_of(const std::vector<Message>& ms) {
    std::set<std::string> out;
    for (const auto& m : ms) out.insert(m.msg_id);
    return out;
}

// Runs `fn` with the calling thread's store calls pointed at `file`.
template <class Fn>
auto in_store(const std::filesystem::path& file, Fn&& fn) {
    db::DbFileOverride o(file);
    DatabaseManager::init_db();
    return fn();
}

// A hub request server in this process, listening on a loopback port of its own,
// answering from its own store file.
class LocalHub {
public:
    LocalHub(std::string node_id, std::filesystem::path store, vesk::echo_desk::EchoDeskOptions options = {})
        : store_(std::move(store)) {
        in_store(store_, [] { return 0; });
        options.host = "127.0.0.1";
        options.port = 0;
        options.db_file = store_;
        options.on_peer_pulling = [this](const std::string& id) {
            std::lock_guard l(m_);
            pulling_.push_back(id);
        };
        desk_ = std::make_unique<vesk::echo_desk::EchoDesk>(std::move(node_id), std::move(options));
        asio::co_spawn(loop_, desk_->serve_forever(), [](std::exception_ptr) {});
        thread_ = std::thread([this] { loop_.run(); });
        for (int i = 0; i < 1000 && port() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~LocalHub() {
        loop_.stop();
        thread_.join();
        desk_->shutdown();
    }
    int port() {
        std::promise<int> p;
        asio::post(loop_, [&] { p.set_value(desk_->bound_port()); });
        return p.get_future().get();
    }
    nc::TcpTarget target() { return {"127.0.0.1", port()}; }
    const std::filesystem::path& store() const { return store_; }
    std::vector<Message> messages(const std::string& area) {
        return in_store(store_, [&] { return DatabaseManager::get_messages_for_area(area); });
    }
    void add(const Message& m) {
        in_store(store_, [&] { return DatabaseManager::add_message(m); });
    }
    std::vector<std::string> pulling() {
        std::lock_guard l(m_);
        return pulling_;
    }

private:
    std::filesystem::path store_;
    asio::io_context loop_;
    std::unique_ptr<vesk::echo_desk::EchoDesk> desk_;
    std::thread thread_;
    std::mutex m_;
    std::vector<std::string> pulling_;
};

// The waits of the sync tests' clients: short pauses between rounds, short time-outs.
inline nc::Timing short_sync_timing() {
    nc::Timing t;
    t.area_sync_retry_backoff = 0.01;
    t.sync_request_timeout = 5.0;
    return t;
}

// Fresh sync state around each test: no recorded pushes; every client the test builds
// waits as `timing` says.
class SyncTest : public CallerTest {
protected:
    void SetUp() override {
        CallerTest::SetUp();
        nc::NexusCallerTestPeer::clear_recent_pushes();
    }
    void TearDown() override {
        nc::NexusCallerTestPeer::clear_recent_pushes();
        vesk::database::set_db_file({});
        CallerTest::TearDown();
    }
    std::filesystem::path file(const std::string& name) const { return dir_ / name; }
    // Points the process's store (the client's) at `name` and opens it.
    void use_client_store(const std::string& name) {
        vesk::database::set_db_file(file(name));
        DatabaseManager::init_db();
    }
    nc::NexusCaller client_for(const nc::TcpTarget& target, const std::string& own = "0xc1",
                               nc::ClockPtr clock = vesk::clock::system_clock()) {
        nc::RequestContext o;
        o.clock = std::move(clock);
        o.node_id = own;
        o.targets = std::vector<nc::TcpTarget>{target};
        o.cancel_event = cancel;
        o.timing = timing;
        return nc::NexusCaller(std::move(o));
    }
    std::shared_ptr<nc::Event> cancel = std::make_shared<nc::Event>();
    nc::Timing timing = short_sync_timing();
};

}  // namespace synctest
