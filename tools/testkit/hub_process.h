// The stand-alone hub as a child process, and a plain blocking client of the
// stream carriage (2-byte big-endian length, fragment) on the project's
// stream socket (platform/net), for tests and benchmarks that drive the real
// executable over loopback.
//
// The executable is $VESK_BIN_DIR/echo_desk when that exists, else the path
// the including target defines as ECHO_DESK_EXE.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame_forge/frame_forge.h"
#include "platform/net/socket.h"
#include "tools/testkit/ports.h"
#include "tools/testkit/scratch.h"

extern char** environ;

namespace vesk::testkit {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::ordered_json;
using vesk::frame_forge::FrameForge;

inline fs::path hub_exe() {
    if (const char* dir = std::getenv("VESK_BIN_DIR"); dir != nullptr && *dir != '\0') {
        fs::path p = fs::path(dir) / "echo_desk";
        if (fs::exists(p)) return p;
    }
#ifdef ECHO_DESK_EXE
    return ECHO_DESK_EXE;
#else
    return "echo_desk";
#endif
}

// A connection to 127.0.0.1:`port` from the loopback address `from` (none:
// the system's choice) that waits at most 10 s for a byte to read and
// without limit for room to write; nothing when it could not be made.
inline net::SocketPtr connect_to(int port, const char* from = nullptr) {
    try {
        auto sock = net::connect("127.0.0.1", port, 10.0,
                                 {.ipv4_only = true, .numeric_host = true, .local_host = from != nullptr ? from : ""});
        sock->set_write_timeout(std::nullopt);
        return sock;
    } catch (const net::Error&) {
        return nullptr;
    }
}

// How to start a hub: its node id and port, options put before them (--db,
// --deployment, --threads ...), and whether to wait until it accepts
// connections. Port 0 with the wait: the hub binds a port the kernel picks and
// port() reads it from the hub's listening socket, so hubs started at the same
// time never meet on one port; port 0 without the wait: a port that was free
// a moment ago.
struct HubSpec {
    std::string node_id = "0xA9EA0000";
    int port = 0;
    std::vector<std::string> options;
    bool wait_ready = true;
    // The base directory of another hub (or program) to start on; none: one of its own.
    std::optional<fs::path> home;
};

// The hub in a child process with a base directory of its own; stopped with
// SIGTERM when the object goes.
class HubProcess {
public:
    explicit HubProcess(const HubSpec& spec) {
        make_home(spec.home);
        const bool own_port = spec.port == 0 && spec.wait_ready;
        port_ = spec.port != 0 ? spec.port : own_port ? 0 : free_tcp_port();
        std::vector<std::string> args = spec.options;
        args.push_back(spec.node_id);
        args.push_back(std::to_string(port_));
        start(args);
        if (spec.wait_ready) wait_until_listening();
    }
    // Raw arguments after the program name; none: the default node id on a
    // free port. The port is read from the second argument.
    explicit HubProcess(std::vector<std::string> args = {}, bool wait_ready = true) {
        make_home();
        if (args.empty()) {
            port_ = free_tcp_port();
            args = {"0xA9EA0000", std::to_string(port_)};
        } else if (args.size() >= 2) {
            try {
                port_ = std::stoi(args[1]);
            } catch (...) {
                port_ = 0;
            }
        }
        start(args);
        if (wait_ready) wait_until_listening();
    }
    ~HubProcess() { stop(); }
    HubProcess(const HubProcess&) = delete;
    HubProcess& operator=(const HubProcess&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const fs::path& home() const { return home_path_; }
    bool alive() {
        if (pid_ <= 0) return false;
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exit_status_ = status;
            pid_ = -1;
            return false;
        }
        return true;
    }
    // Exit status after the process ended by itself (waits up to 10 s).
    std::optional<int> wait_exit() {
        for (int i = 0; i < 1000 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (alive()) return std::nullopt;
        return WIFEXITED(exit_status_) ? std::optional<int>(WEXITSTATUS(exit_status_)) : std::nullopt;
    }
    int stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            exit_status_ = status;
            pid_ = -1;
        }
        return exit_status_;
    }
    std::string out() const { return slurp(home() / ("stdout" + tag_ + ".txt")); }
    std::string err() const { return slurp(home() / ("stderr" + tag_ + ".txt")); }
    // The hub's peak resident memory (kB), or -1 when it is not running.
    long peak_rss_kb() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
        }
        return -1;
    }

private:
    void make_home(const std::optional<fs::path>& shared = std::nullopt) {
        if (shared) {
            // Beside the other's files: its own output files.
            static std::atomic<int> count{0};
            home_path_ = *shared;
            tag_ = "-" + std::to_string(++count);
            return;
        }
        home_ = std::make_unique<ScratchDir>("echo_desk_hub");
        home_path_ = home_->path();
    }
    void start(const std::vector<std::string>& args) {
        const std::string exe = hub_exe().string();
        std::vector<std::string> argv_s{exe};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_s{"TK_VESK_HOME=" + home().string()};
        for (char** e = environ; *e != nullptr; ++e) {
            std::string v = *e;
            if (v.rfind("TK_VESK_", 0) != 0) env_s.push_back(v);
        }
        std::vector<char*> envp;
        for (auto& v : env_s) envp.push_back(v.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string out = (home() / ("stdout" + tag_ + ".txt")).string(),
                          errp = (home() / ("stderr" + tag_ + ".txt")).string();
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, errp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    // The port of the hub's listening TCP socket, or 0 while it has none: the
    // sockets among its descriptors, looked up in the kernel's socket tables.
    int listening_port() const {
        const std::string proc = "/proc/" + std::to_string(pid_);
        std::vector<std::string> inodes;
        std::error_code ec;
        for (fs::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code link_ec;
            const std::string target = fs::read_symlink(it->path(), link_ec).string();
            if (!link_ec && target.rfind("socket:[", 0) == 0) inodes.push_back(target.substr(8, target.size() - 9));
        }
        // The tables list every socket of the machine: read only once the hub has one.
        if (inodes.empty()) return 0;
        for (const char* table : {"/net/tcp", "/net/tcp6"}) {
            std::ifstream in(proc + table);
            std::string line;
            std::getline(in, line);  // the heading
            while (std::getline(in, line)) {
                // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
                std::istringstream fields(line);
                std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
                fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
                const auto colon = local.rfind(':');
                if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
                for (const auto& own : inodes) {
                    if (own == inode) return std::stoi(local.substr(colon + 1), nullptr, 16);
                }
            }
        }
        return 0;
    }
    void wait_until_listening() {
        for (int i = 0; i < 1000; ++i) {
            if (!alive()) throw std::runtime_error("hub ended early: " + err());
            if (port_ == 0) port_ = listening_port();
            if (port_ != 0 && connect_to(port_)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("hub did not listen");
    }

    std::unique_ptr<ScratchDir> home_;  // none on a shared base directory
    fs::path home_path_;
    std::string tag_;  // of the output files' names
    int port_ = 0;
    pid_t pid_ = -1;
    int exit_status_ = 0;
};

struct Answer {
    int type;
    std::uint32_t sender;
    std::uint32_t dest;
    int ttl;
    Json payload;
    std::vector<int> transport_ids;  // message id of each fragment
};

// One connection to the hub, speaking the carriage by hand. A failed send
// raises net::Error; a read that fails or waits 10 s in vain ends the answer.
class Client {
public:
    explicit Client(int port, const char* from = nullptr, int mtu = 200) : sock_(connect_to(port, from)), mtu_(mtu) {
        if (!sock_) throw std::runtime_error("connect failed");
    }

    void send_raw(const Bytes& bytes) { sock_->write_all(bytes); }
    void send_record(const Bytes& fragment) {
        Bytes rec{static_cast<std::uint8_t>(fragment.size() >> 8), static_cast<std::uint8_t>(fragment.size() & 0xFF)};
        rec.insert(rec.end(), fragment.begin(), fragment.end());
        send_raw(rec);
    }
    // Sends a frame as fragments; returns how many.
    std::size_t send_frame(const Bytes& frame, int msg_id = 7) {
        FrameForge codec(mtu_);
        auto frags = codec.fragment_payload(msg_id, frame);
        for (const auto& f : frags) send_record(f);
        return frags.size();
    }
    std::size_t request(int type, const Json& payload, std::uint32_t sender = 0x1234) {
        return send_frame(FrameForge::pack(type, sender, payload));
    }
    // The records (prefixes and fragments) of the next whole answer as they
    // came, or nothing when the connection ended first.
    std::optional<Bytes> read_records() {
        FrameForge codec(mtu_);
        Bytes raw;
        for (;;) {
            std::uint8_t len[2];
            if (!read_exact(len, 2)) return std::nullopt;
            Bytes frag((static_cast<std::size_t>(len[0]) << 8) | len[1]);
            if (!read_exact(frag.data(), frag.size())) return std::nullopt;
            raw.insert(raw.end(), len, len + 2);
            raw.insert(raw.end(), frag.begin(), frag.end());
            if (codec.assemble_fragment(vesk::frame_forge::ByteView(frag.data(), frag.size()))) return raw;
        }
    }
    // The next answer frame, or nothing when the hub closed the connection
    // (or nothing came within the timeout).
    std::optional<Answer> read_answer() {
        FrameForge codec(mtu_);
        Answer a{};
        for (;;) {
            std::uint8_t len[2];
            if (!read_exact(len, 2)) return std::nullopt;
            Bytes frag((static_cast<std::size_t>(len[0]) << 8) | len[1]);
            if (!read_exact(frag.data(), frag.size())) return std::nullopt;
            a.transport_ids.push_back((frag[0] << 8) | frag[1]);
            auto frame = codec.assemble_fragment(vesk::frame_forge::ByteView(frag.data(), frag.size()));
            if (!frame) continue;
            auto u = FrameForge::unpack(vesk::frame_forge::ByteView(frame->data(), frame->size()));
            a.type = u.packet_type;
            a.sender = u.sender;
            a.dest = u.dest;
            a.ttl = u.ttl;
            a.payload = u.payload;
            return a;
        }
    }
    std::optional<Answer> ask(int type, const Json& payload, std::uint32_t sender = 0x1234) {
        request(type, payload, sender);
        return read_answer();
    }
    // True when the hub ended the connection (end of stream, or a reset) within
    // the wait. A byte that came instead is kept for the next read.
    bool closed_by_peer(int ms = 5000) {
        if (pending_) return false;
        try {
            if (!sock_->wait_readable(ms / 1000.0)) return false;
            std::uint8_t b = 0;
            if (sock_->read_some(&b, 1) == 0) return true;
            pending_ = b;
            return false;
        } catch (const net::Error&) {
            return true;
        }
    }
    // True when nothing arrives within `ms` and the connection is still open.
    bool silent(int ms = 300) {
        if (pending_) return false;
        try {
            return !sock_->wait_readable(ms / 1000.0);
        } catch (const net::Error&) {
            return false;
        }
    }
    void close_write() { sock_->shutdown_write(); }

private:
    bool read_exact(std::uint8_t* p, std::size_t n) {
        if (n == 0) return true;
        if (pending_) {
            *p++ = *pending_;
            pending_.reset();
            --n;
        }
        try {
            return net::read_exact(*sock_, p, n);
        } catch (const net::Error&) {
            return false;
        }
    }
    net::SocketPtr sock_;
    int mtu_;
    std::optional<std::uint8_t> pending_;  // read by closed_by_peer, not yet by the carriage
};

}  // namespace vesk::testkit
