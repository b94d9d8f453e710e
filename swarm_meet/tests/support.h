// Test helpers: running coroutines to completion, a logger that keeps its lines, in-process
// KRPC and UDP responders on 127.0.0.1, and child processes for real peers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <exception>
#include <stdexcept>
#include <spdlog/sinks/base_sink.h>

#include "platform/bencode/bencode.h"
#include "swarm_meet/compact.h"
#include "swarm_meet/log.h"
#include "swarm_meet/node_id.h"
#include "swarm_meet/peer_address.h"
#include "tools/testkit/process.h"
#include "tools/testkit/scratch.h"

namespace vesk::swarm_meet::test {

// Runs `op` on `io` until it ends and returns its result (or rethrows its error). Other work
// on `io` (responders, endpoints) stays queued for the next run.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
    std::optional<T> result;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
        error = e;
        if (!e) result.emplace(std::move(v));
        io.stop();
    });
    io.restart();
    io.run();
    if (error) std::rethrow_exception(error);
    if (!result) throw std::runtime_error("event loop stopped before the operation ended");
    return std::move(*result);
}

inline void run(asio::io_context& io, asio::awaitable<void> op) {
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
        error = e;
        done = true;
        io.stop();
    });
    io.restart();
    io.run();
    if (error) std::rethrow_exception(error);
    if (!done) throw std::runtime_error("event loop stopped before the operation ended");
}

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
};

// A synchronous logger at every level whose lines the test reads back.
class CapturedLog {
public:
    CapturedLog();
    Logger logger;
    std::vector<LogLine> lines() const;
    // Lines whose text starts with `key` (the test locale leaves keys as they are).
    std::vector<LogLine> with_key(std::string_view key) const;

private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
};

// One datagram that a fake node received.
struct Received {
    std::string raw;
    std::optional<bencode::Value> msg;
    asio::ip::udp::endpoint from;
};

// A UDP responder on 127.0.0.1: every datagram it gets goes to the handler, whose returned
// datagrams go back to the sender (none: it stays silent).
class FakeUdpNode {
public:
    using Handler = std::function<std::vector<std::string>(const Received&)>;
    FakeUdpNode(asio::io_context& io, Handler handler = {});
    ~FakeUdpNode();
    PeerAddress addr() const;
    asio::ip::udp::endpoint endpoint() const;
    void send_to(const std::string& data, const asio::ip::udp::endpoint& to);
    std::vector<Received> received;
    Handler handler;

private:
    void receive();
    asio::ip::udp::socket socket_;
    std::vector<char> buf_;
    asio::ip::udp::endpoint from_;
};

// KRPC building blocks.
std::string krpc_reply(const std::string& tid, bencode::Dict r);
std::string krpc_error(const std::string& tid, int code, const std::string& message);
std::string tid_of(const Received& q);
std::string compact_peer(const PeerAddress& addr);
std::string compact_node(const NodeId& id, const PeerAddress& addr);
NodeId id_with_prefix(std::initializer_list<std::uint8_t> prefix);

// A child process with its stdin and stdout on pipes and its stderr this process's own.
// Stopped by the destructor: its stdin closed, then SIGTERM, SIGKILL after five seconds.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv);
    ~Child();
    // One line of its stdout, without the line end; nothing at end of file or after `wait`.
    std::optional<std::string> read_line(std::chrono::milliseconds wait);
    void close_stdin();
    pid_t pid() const { return child_.pid(); }
    // Waits for it to end by itself; its exit status (the exit code, or 128 + the signal's
    // number), or -1.
    int wait_exit(std::chrono::milliseconds wait);

private:
    testkit::ChildProcess child_;
};

// Free UDP ports on 127.0.0.1 (bound and released; good enough for a test's own children).
std::vector<std::uint16_t> free_udp_ports(std::size_t n, const std::string& ip = "127.0.0.1");

// A base directory of its own (TK_VESK_HOME names it while it lives) holding `config_json` as
// "config.json".
class ScopedHome : public testkit::ScratchHome {
public:
    explicit ScopedHome(const std::string& config_json) : ScratchHome("swarm-meet") {
        write("config.json", config_json);
    }
};

}  // namespace vesk::swarm_meet::test
