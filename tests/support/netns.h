// Network namespaces for tests: small private networks that exist only for
// the life of one test, so that broadcast, multicast and a real gateway daemon
// can be exercised without a packet reaching any real network.
//
// A namespace is made with iproute2 ("ip netns add"); code runs inside one on
// a thread that has entered it with setns(2). Threads started from that thread
// (service threads, for instance) inherit the namespace and their sockets live
// there. Everything a NetNs created goes away with its destructor.
//
// Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN). `netns_unavailable()` tells
// why namespaces cannot be used here; tests skip with that reason, or fail
// when VESK_REQUIRE_NETNS=1 (continuous integration sets it, so that a
// machine without namespaces cannot pass these tests by skipping them).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

extern char** environ;

namespace vesk::testing {

// Runs `argv` (searched in PATH, no shell) and returns its exit status, or -1
// when it could not run. Its output goes to `log_path`, or nowhere.
inline int run_program(const std::vector<std::string>& argv, const std::string& log_path = "") {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string out = log_path.empty() ? "/dev/null" : log_path;
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `n` distinct UDP ports that were free on loopback a moment ago, for daemons started inside
// a namespace (its own loopback is private, so they stay free there).
inline std::vector<std::uint16_t> free_udp_ports(int n) {
  std::vector<std::uint16_t> ports;
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ports.push_back(ntohs(a.sin_port));
    fds.push_back(fd);
  }
  for (int fd : fds) ::close(fd);
  return ports;
}

// A background process; killed and reaped by the destructor.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const std::vector<std::string>& argv, const std::string& log_path) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
      stop();
      pid_ = o.pid_;
      o.pid_ = -1;
    }
    return *this;
  }

  bool started() const { return pid_ > 0; }
  // Whether it is still running.
  bool alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  // SIGTERM, then SIGKILL after a grace period; reaps it.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// One network namespace, deleted by the destructor.
class NetNs {
 public:
  explicit NetNs(const std::string& tag) {
    static std::atomic<int> counter{0};
    name_ = "vesk-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    ok_ = run_program({"ip", "netns", "add", name_}) == 0;
    if (ok_) ok_ = ip({"link", "set", "lo", "up"});
  }
  ~NetNs() {
    if (ok_) run_program({"ip", "netns", "delete", name_});
  }
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  const std::string& name() const { return name_; }
  bool ok() const { return ok_; }

  // "ip -n NAME args..." inside this namespace; true on success.
  bool ip(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"ip", "-n", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv) == 0;
  }
  // Any program run inside this namespace ("ip netns exec").
  int exec(const std::vector<std::string>& args, const std::string& log_path = "") const {
    std::vector<std::string> argv = {"ip", "netns", "exec", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, log_path);
  }
  // A daemon inside this namespace. It is killed when the spawning thread
  // ends, so that a crashed test leaves no daemon behind.
  ChildProcess spawn(const std::vector<std::string>& args, const std::string& log_path) const {
    std::vector<std::string> argv = {"setpriv", "--pdeathsig", "KILL", "ip", "netns", "exec", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    return ChildProcess(argv, log_path);
  }

  // Runs `fn` on a new thread that has entered this namespace, waits for it
  // and returns its result; an exception from `fn` is rethrown here.
  template <class F>
  auto run(F&& fn) const -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<R>, int, R>> result;
    std::thread t([&] {
      try {
        enter();
        if constexpr (std::is_void_v<R>) {
          fn();
          result = 0;
        } else {
          result = fn();
        }
      } catch (...) {
        error = std::current_exception();
      }
    });
    t.join();
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) return std::move(*result);
  }

  // Moves the calling thread into this namespace.
  void enter() const {
    const std::string path = "/run/netns/" + name_;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    const int rc = ::setns(fd, CLONE_NEWNET);
    ::close(fd);
    if (rc != 0) throw std::runtime_error("setns failed for " + name_);
  }

 private:
  std::string name_;
  bool ok_ = false;
};

// Connects `a` and `b` by a veth pair named `a_if`/`b_if` (at most 15
// characters; they exist only inside the two namespaces), with the given
// addresses in CIDR form, both up.
inline bool link_pair(const NetNs& a, const std::string& a_if, const std::string& a_cidr,
                      const NetNs& b, const std::string& b_if, const std::string& b_cidr) {
  return a.ip({"link", "add", a_if, "type", "veth", "peer", "name", b_if, "netns", b.name()}) &&
         a.ip({"addr", "add", a_cidr, "dev", a_if}) && a.ip({"link", "set", a_if, "up"}) &&
         b.ip({"addr", "add", b_cidr, "dev", b_if}) && b.ip({"link", "set", b_if, "up"});
}

// Deletes the namespaces left behind by test processes that died before
// their destructors ran ("vesk-<tag>-<pid>-<n>" of a pid that is gone).
inline void remove_stale_namespaces() {
  DIR* dir = ::opendir("/run/netns");
  if (!dir) return;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.rfind("vesk-", 0) != 0) continue;
    const auto last = name.rfind('-');
    const auto before = name.rfind('-', last - 1);
    if (last == std::string::npos || before == std::string::npos || before < 5) continue;
    const std::string pid_text = name.substr(before + 1, last - before - 1);
    if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    if (::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  ::closedir(dir);
  for (const auto& name : stale) run_program({"ip", "netns", "delete", name});
}

// Why network namespaces cannot be used here, or nothing when they can.
inline std::optional<std::string> netns_unavailable() {
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (::geteuid() != 0) return "network namespaces need root";
    if (run_program({"ip", "-V"}) != 0) return "iproute2 (ip) is not installed";
    remove_stale_namespaces();
    NetNs probe("probe");
    if (!probe.ok()) return "ip netns add failed (no permission to create network namespaces)";
    NetNs peer("probe");
    if (!peer.ok() || !link_pair(probe, "vkprobe0", "10.99.0.1/24", peer, "vkprobe1", "10.99.0.2/24")) {
      return "cannot create a veth pair between network namespaces";
    }
    try {
      probe.run([] {});
    } catch (const std::exception& e) {
      return std::string("cannot enter a network namespace: ") + e.what();
    }
    return std::nullopt;
  }();
  return reason;
}

inline bool netns_required() {
  const char* v = std::getenv("VESK_REQUIRE_NETNS");
  return v && std::string(v) == "1";
}

}  // namespace vesk::testing

// Skips the current test (or fails it when namespaces are required) when
// network namespaces cannot be used on this machine.
#define VESK_NEED_NETNS()                                                              \
  do {                                                                                 \
    if (auto vesk_netns_reason = ::vesk::testing::netns_unavailable()) {              \
      if (::vesk::testing::netns_required()) {                                         \
        FAIL() << "network namespaces required but unavailable: " << *vesk_netns_reason; \
      }                                                                                \
      GTEST_SKIP() << "network namespaces unavailable: " << *vesk_netns_reason;        \
    }                                                                                  \
  } while (0)
