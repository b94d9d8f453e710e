// The stand-alone hub as a child process, and a plain blocking client of the
// stream carriage (2-byte big-endian length, fragment), for tests and
// benchmarks that drive the real executable over loopback.
//
// The executable is $VESK_BIN_DIR/echo_desk when that exists, else the path
// the including target defines as ECHO_DESK_EXE.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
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
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame_forge/frame_forge.h"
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

inline int connect_to(int port, const char* from = nullptr) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from != nullptr) {
        sockaddr_in b{};
        b.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &b.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// How to start a hub: its node id and port (0: a free one), options put
// before them (--db, --deployment, --threads ...), and whether to wait until
// it accepts connections.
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
        port_ = spec.port != 0 ? spec.port : free_tcp_port();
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
    void wait_until_listening() {
        for (int i = 0; i < 1000; ++i) {
            if (!alive()) throw std::runtime_error("hub ended early: " + err());
            int fd = connect_to(port_);
            if (fd >= 0) {
                ::close(fd);
                return;
            }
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

// One connection to the hub, speaking the carriage by hand.
class Client {
public:
    explicit Client(int port, const char* from = nullptr, int mtu = 200) : fd_(connect_to(port, from)), mtu_(mtu) {
        if (fd_ < 0) throw std::runtime_error("connect failed");
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send_raw(const Bytes& bytes) {
        std::size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            off += static_cast<std::size_t>(n);
        }
    }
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
    // True when the hub closed the connection (end of stream) within the wait.
    bool closed_by_peer(int ms = 5000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return false;
        std::uint8_t b;
        return ::recv(fd_, &b, 1, MSG_PEEK) == 0;
    }
    // True when nothing arrives within `ms` and the connection is still open.
    bool silent(int ms = 300) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, ms) == 0;
    }
    void close_write() { ::shutdown(fd_, SHUT_WR); }

private:
    bool read_exact(std::uint8_t* p, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            ssize_t r = ::recv(fd_, p + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }
    int fd_;
    int mtu_;
};

}  // namespace vesk::testkit
