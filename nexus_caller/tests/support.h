// Scripted hubs on loopback and a scripted radio for the client's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/database.h"
#include "frame_forge/frame_forge.h"
#include "nexus_caller/nexus_caller.h"
#include "nexus_caller/offer_cursors.h"
#include "tools/testkit/ports.h"
#include "tools/testkit/scratch.h"
#include "nexus_caller/tests/test_peer.h"
#include "platform/clock/clock.h"

namespace nc = vesk::nexus_caller;
namespace ff = vesk::frame_forge;
using nc::Bytes;
using nc::Payload;

// A temporary base directory with its own store, and fresh process-wide state.
class CallerTest : public ::testing::Test {
protected:
    // The scratch home must exist before the store is opened, because the database path lies
    // inside it. The dead-address list, relay backoffs, offer cursors and the two hooks are
    // process-wide, so they are cleared here as well as in TearDown: a test then starts clean
    // whatever ran before it.
    void SetUp() override {
        home_.emplace("nexus_caller_test");
        dir_ = home_->path();
        vesk::database::set_db_file(dir_ / "tk-vesk.db");
        vesk::database::DatabaseManager::init_db();
        nc::clear_dead_tcp_addrs();
        nc::clear_relay_backoffs();
        nc::NexusCallerTestPeer::clear_offer_cursors();
        nc::set_peer_info_sink(nullptr);
        nc::set_relay_connector(nullptr);
    }
    // Hooks go first, so nothing a test installed stays reachable once its locals are gone; the
    // directory goes last, after the state built up while it existed.
    void TearDown() override {
        nc::set_peer_info_sink(nullptr);
        nc::set_relay_connector(nullptr);
        nc::clear_dead_tcp_addrs();
        nc::clear_relay_backoffs();
        nc::NexusCallerTestPeer::clear_offer_cursors();
        home_.reset();
    }
    // Optional so that the directory's lifetime runs from SetUp to TearDown, not from the
    // fixture's construction.
    std::optional<vesk::testkit::ScratchHome> home_;
    std::filesystem::path dir_;
};

// ---- raw socket helpers of the scripted hub ------------------------------------------------

inline bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        // recv may hand over fewer bytes than asked, so the loop continues at the offset reached.
        // Zero means the peer closed and a negative value an error; both end the read with false,
        // even if part of the data has arrived.
        ssize_t r = ::recv(fd, out + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// Gives up silently when the peer is gone, since a client that hangs up early is a normal case for
// a scripted hub; callers cannot tell a short write from a full one.
inline void write_all(int fd, const Bytes& b) {
    std::size_t sent = 0;
    while (sent < b.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the whole test process.
        ssize_t r = ::send(fd, b.data() + sent, b.size() - sent, MSG_NOSIGNAL);
        if (r <= 0) return;
        sent += static_cast<std::size_t>(r);
    }
}

// Reads one whole length-prefixed frame, or nothing when the peer stops.
inline std::optional<Bytes> read_frame(int fd) {
    // One engine serves the whole loop because it keeps the fragments seen so far; a new one per
    // fragment would never complete a frame of several parts.
    ff::FrameForge engine(200);
    for (;;) {
        std::uint8_t p[2];
        if (!read_exact(fd, p, 2)) return std::nullopt;
        // The prefix is two bytes, high byte first: 0x01 0x2C gives 256 + 44 = 300 bytes to read.
        std::size_t len = (std::size_t(p[0]) << 8) | p[1];
        Bytes frag(len);
        if (!read_exact(fd, frag.data(), len)) return std::nullopt;
        if (auto whole = engine.assemble_fragment(frag)) return whole;
    }
}

// The fragments of a frame with their length prefixes.
inline std::vector<Bytes> wire_fragments(const Bytes& frame, int mtu = 200, int msg_id = 1) {
    // The engine's MTU decides how the frame is cut; each fragment then gets its own length
    // prefix, which is what read_frame expects on the other side.
    ff::FrameForge engine(mtu);
    std::vector<Bytes> out;
    for (const auto& f : engine.fragment_payload(msg_id, frame)) out.push_back(ff::FrameForge::length_prefix(f));
    return out;
}

inline void send_frame_to(int fd, const Bytes& frame, int mtu = 200) {
    for (const auto& w : wire_fragments(frame, mtu)) write_all(fd, w);
}

// A loopback TCP server that runs `script` for every accepted connection on a
// thread of its own, and records each request frame it was sent.
class ScriptedHub {
public:
    using Script = std::function<void(int fd, const std::optional<Bytes>& request)>;

    // With read_request false the script gets an empty request and the client's bytes stay unread
    // on the socket, for scripts that do their own reading or answer nothing.
    explicit ScriptedHub(Script script, bool read_request = true)
        : script_(std::move(script)), read_request_(read_request) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Zero initialisation leaves the port at 0, so the kernel picks a free one and tests can
        // run side by side; getsockname below reads back which it was.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last: run() polls the listening socket at once and needs it bound.
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedHub() {
        // Set before the shutdown, so that the accept loop, woken by it, finds the flag and
        // returns. The loop's thread is joined before the workers because it alone appends to
        // workers_. A script that never returns would block this destructor.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        for (auto& t : workers_) t.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    nc::TcpTarget target() const { return {"127.0.0.1", port_}; }
    int connections() const { return connections_.load(); }
    std::vector<Bytes> requests() {
        // Returns a copy under the lock, as workers may still be adding requests.
        std::lock_guard l(m_);
        return requests_;
    }

private:
    void run() {
        for (;;) {
            // The 50 ms timeout bounds how long the loop can go without looking at stop_.
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                if (stop_) return;
                continue;
            }
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (stop_) return;
                continue;
            }
            ++connections_;
            // Each connection has its own thread, so a script can run several times at once;
            // whatever it captures and changes must be atomic or locked.
            workers_.emplace_back([this, c] {
                std::optional<Bytes> req;
                if (read_request_) {
                    req = read_frame(c);
                    if (req) {
                        std::lock_guard l(m_);
                        // Recorded before the script answers, so a client that has its reply can
                        // rely on the request being in requests().
                        requests_.push_back(*req);
                    }
                }
                // The descriptor is closed right after the script returns, so a script must not
                // close it or keep it; returning without writing is how a hub stays silent.
                script_(c, req);
                ::close(c);
            });
        }
    }
    Script script_;
    bool read_request_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
    std::vector<std::thread> workers_;
    std::mutex m_;
    std::vector<Bytes> requests_;
};

// A loopback port with nothing listening on it.
inline int closed_port() { return vesk::testkit::free_tcp_port(); }

inline Bytes pack(ff::PacketType t, const std::string& sender, const Payload& p,
                  std::optional<ff::NodeIdArg> dest = std::nullopt) {
    return ff::FrameForge::pack(t, sender, p, dest);
}

// A settable clock for the clients of a test: given in their options, or put in place
// of a built client's with `install`.
struct FakeClock {
    // Shared between the test and its clients, so one advance() is seen by every client holding
    // it.
    std::shared_ptr<vesk::clock::ManualClock> clock = std::make_shared<vesk::clock::ManualClock>(1000.0);
    void install(nc::NexusCaller& c) const { nc::NexusCallerTestPeer::set_clock(c, clock); }
    void advance(double s) { clock->advance(s); }
    double now() const { return clock->now(); }
};

// Monotonic seconds of the process's clock (the clients' default).
inline double steady_now() { return vesk::clock::system_clock()->now(); }
