/*
 * Makes throwaway network namespaces by running the ip command, joins them with veth pairs, runs
 * programs inside them and finds out whether the machine permits all this. A NetNs either comes up
 * whole or keeps the reason as text, and its destructor deletes what was made. Each name carries
 * the pid of its maker, which the stale sweep reads back to find leftovers of dead processes. The
 * probe sweeps first and then goes through the same steps as real use.
 */
#include "tools/testkit/netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "tools/testkit/scratch.h"

namespace vesk::testkit {

namespace fs = std::filesystem;

namespace {

struct Outcome {
    int status = -1;
    std::string output;  // standard output and error together, trailing newlines cut
    bool ok() const { return status == 0; }
};

// Runs `argv` with its output kept.
Outcome run_captured(const std::vector<std::string>& argv) {
    // mkstemp writes the chosen name over the X's in place, so the path has to be a mutable
    // string.
    std::string path = (fs::temp_directory_path() / "vesk-netns-XXXXXX").string();
    const int fd = ::mkstemp(path.data());
    // Without a temporary file the command still runs and only its output is missing.
    if (fd < 0) return {run_program(argv), ""};
    ::close(fd);
    // Braced initialisers are evaluated left to right, so the program runs before its output is
    // read.
    Outcome o{run_program(argv, path), slurp(path)};
    ::unlink(path.c_str());
    while (!o.output.empty() && (o.output.back() == '\n' || o.output.back() == '\r')) o.output.pop_back();
    return o;
}

std::string joined(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
    return out;
}

std::string failed(const std::vector<std::string>& argv, const Outcome& o) {
    std::string text = "\"" + joined(argv) + "\" failed (status " + std::to_string(o.status) + ")";
    if (!o.output.empty()) text += ": " + o.output;
    return text;
}

// Tries unshare(CLONE_NEWNET) in a child process; 0 or the errno it failed with.
int unshare_errno() {
    // The attempt is made in a child because a successful unshare would move the caller itself
    // into an empty network. The errno travels back as the exit status.
    const pid_t pid = ::fork();
    if (pid < 0) return errno;
    if (pid == 0) _exit(::unshare(CLONE_NEWNET) == 0 ? 0 : errno);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return errno;
    }
    // A child ended by a signal has no exit status; EINTR stands in so that the result is not 0.
    return WIFEXITED(st) ? WEXITSTATUS(st) : EINTR;
}

bool root_is_mount_point() { return is_mount_point(slurp("/proc/self/mountinfo"), "/"); }

// ", and the root directory is not a mount point" when that explains a failing mount.
std::string root_note() {
    return root_is_mount_point() ? ""
                                 : " (the root directory is not a mount point, so the mounts iproute2 makes for a "
                                   "namespace cannot be made private or bound)";
}

fs::path netns_file(const std::string& name) { return fs::path("/run/netns") / name; }

}  // namespace

NetNs::NetNs(const std::string& tag) {
    // The counter separates namespaces within one process and the pid separates processes, as in
    // "vesk-probe-4321-0".
    static std::atomic<int> counter{0};
    name_ = "vesk-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    const std::vector<std::string> add{"ip", "netns", "add", name_};
    const Outcome made = run_captured(add);
    if (!made.ok()) {
        error_ = failed(add, made) + root_note();
        return;
    }
    const std::vector<std::string> up{"ip", "-n", name_, "link", "set", "lo", "up"};
    const Outcome lo = run_captured(up);
    if (!lo.ok()) {
        error_ = failed(up, lo);
        return;
    }
    ok_ = true;
}

NetNs::~NetNs() {
    // Also a namespace whose making failed half-way: "ip netns add" may leave its file.
    std::error_code ec;
    if (ok_ || fs::exists(netns_file(name_), ec)) run_program({"ip", "netns", "delete", name_});
}

bool NetNs::ip(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"ip", "-n", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv) == 0;
}

int NetNs::exec(const std::vector<std::string>& args, const fs::path& log) const {
    std::vector<std::string> argv = {"ip", "netns", "exec", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, log);
}

// The kernel kills the program when the thread that started it ends, even if no destructor runs.
// The setting survives exec, so it passes through ip to the program itself.
ChildProcess NetNs::spawn(const std::vector<std::string>& args, const fs::path& log) const {
    std::vector<std::string> argv = {"setpriv", "--pdeathsig", "KILL", "ip", "netns", "exec", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    return ChildProcess(argv, log);
}

// Moves only the calling thread, and nothing here moves it back; threads already running stay in
// their old namespace.
void NetNs::enter() const {
    const std::string path = netns_file(name_).string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    const int rc = ::setns(fd, CLONE_NEWNET);
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (rc != 0) throw std::runtime_error("setns failed for " + name_ + ": " + std::strerror(err));
}

// Stops at the first step that fails and leaves the earlier ones in place. The link must exist
// before it can take an address, and both ends must be up to carry traffic.
bool link_pair(const NetNs& a, const std::string& a_if, const std::string& a_cidr, const NetNs& b,
               const std::string& b_if, const std::string& b_cidr) {
    return a.ip({"link", "add", a_if, "type", "veth", "peer", "name", b_if, "netns", b.name()}) &&
           a.ip({"addr", "add", a_cidr, "dev", a_if}) && a.ip({"link", "set", a_if, "up"}) &&
           b.ip({"addr", "add", b_cidr, "dev", b_if}) && b.ip({"link", "set", b_if, "up"});
}

void remove_stale_namespaces() {
    DIR* dir = ::opendir("/run/netns");
    if (!dir) return;
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.rfind("vesk-", 0) != 0) continue;
        // Read from the right, since a tag may hold hyphens itself: "vesk-my-tag-4321-0" gives
        // 4321.
        const auto last = name.rfind('-');
        if (last == std::string::npos || last == 0) continue;
        const auto before = name.rfind('-', last - 1);
        if (before == std::string::npos || before < 5) continue;
        const std::string pid_text = name.substr(before + 1, last - before - 1);
        if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
        // Signal 0 delivers nothing and only tests for the process. EPERM means that it exists
        // under another user, so only ESRCH marks the namespace as stale.
        if (::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
    }
    ::closedir(dir);
    // Deleted after the scan, so the directory does not change while it is being read.
    for (const auto& name : stale) run_program({"ip", "netns", "delete", name});
}

// The path is compared as exact text with the fifth field, so "/run/" does not match a mount at
// "/run".
bool is_mount_point(const std::string& mountinfo, const std::string& path) {
    // Fields: mount id, parent id, major:minor, root, mount point, ...
    std::istringstream lines(mountinfo);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point;
        if (fields >> id >> parent >> dev >> root >> point && point == path) return true;
    }
    return false;
}

// Returns nothing when namespaces work, else the first obstacle. The sweep comes after the checks
// for root and ip because it needs both.
std::optional<std::string> probe_netns() {
    if (::geteuid() != 0) return "network namespaces need root";
    if (run_program({"ip", "-V"}) != 0) return "iproute2 (ip) is not installed";
    remove_stale_namespaces();
    if (const int err = unshare_errno(); err != 0) {
        return std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(err) +
               (err == EPERM ? " (no permission to create network namespaces)" : "");
    }
    NetNs probe("probe");
    if (!probe.ok()) return probe.error();
    // The same tag is fine twice, as the counter keeps the names apart. Both destructors clean up
    // on every return below.
    NetNs peer("probe");
    if (!peer.ok()) return peer.error();
    const std::vector<std::string> veth{"ip",   "-n",   probe.name(), "link",     "add",   "vkprobe0", "type",
                                        "veth", "peer", "name",       "vkprobe1", "netns", peer.name()};
    if (const Outcome o = run_captured(veth); !o.ok()) return "cannot create a veth pair: " + failed(veth, o);
    const std::vector<std::string> exec{"ip", "netns", "exec", probe.name(), "true"};
    if (const Outcome o = run_captured(exec); !o.ok()) return failed(exec, o) + root_note();
    try {
        probe.run([] {});
    } catch (const std::exception& e) {
        return std::string("cannot enter a network namespace: ") + e.what();
    }
    return std::nullopt;
}

std::optional<std::string> netns_unavailable() {
    // Probed once per process, on the first call; later changes to the machine go unnoticed.
    static const std::optional<std::string> reason = probe_netns();
    return reason;
}

bool netns_required() {
    const char* v = std::getenv("VESK_REQUIRE_NETNS");
    return v && std::string(v) == "1";
}

std::optional<std::vector<std::string>> private_net() {
    // Also settled once: the launcher's path as a single word if its own probe exits with 0, else
    // nothing.
    static const std::optional<std::vector<std::string>> words = []() -> std::optional<std::vector<std::string>> {
        const std::string launcher = (fs::path(VESK_TESTKIT_DIR) / "private_net").string();
        if (run_program({launcher, "--probe"}) != 0) return std::nullopt;
        return std::vector<std::string>{launcher};
    }();
    return words;
}

}  // namespace vesk::testkit
