// The test-support library: scratch directories go (or stay when asked), free ports can be
// bound, child processes are waited for with a limit and never outlive their object, a
// namespace probe leaves no namespace, mount or process behind, the private_net launcher
// follows its rule (a plain namespace, else a user namespace; listings never need one), and
// the programs of real peers are found where they are installed.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools/testkit/netns.h"
#include "tools/testkit/peers.h"
#include "tools/testkit/ports.h"
#include "tools/testkit/process.h"
#include "tools/testkit/scratch.h"

namespace {

namespace fs = std::filesystem;
namespace tk = vesk::testkit;
using namespace std::chrono_literals;

TEST(Scratch, DirectoryGoesWithItsObjectUnlessKept) {
    fs::path gone, kept;
    {
        tk::ScratchDir dir("vesk-testkit");
        dir.write("a/b.txt", "text");
        EXPECT_EQ(dir.read("a/b.txt"), "text");
        gone = dir.path();
    }
    EXPECT_FALSE(fs::exists(gone));
    ::setenv("VESK_KEEP_HOME", "1", 1);
    {
        tk::ScratchDir dir("vesk-testkit");
        kept = dir.path();
    }
    ::unsetenv("VESK_KEEP_HOME");
    EXPECT_TRUE(fs::exists(kept));
    fs::remove_all(kept);
}

TEST(Scratch, HomeNamesItselfAndRestoresTheHomeBefore) {
    ::setenv("TK_VESK_HOME", "/nowhere", 1);
    {
        tk::ScratchHome home;
        EXPECT_EQ(fs::path(std::getenv("TK_VESK_HOME")), home.path());
        EXPECT_TRUE(fs::is_directory(home.path()));
    }
    EXPECT_STREQ(std::getenv("TK_VESK_HOME"), "/nowhere");
    ::unsetenv("TK_VESK_HOME");
    { tk::ScratchHome home; }
    EXPECT_EQ(std::getenv("TK_VESK_HOME"), nullptr);
}

bool binds(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

TEST(Ports, FreePortsAreDistinctAndBindable) {
    const auto tcp = tk::free_tcp_ports(4);
    const auto udp = tk::free_udp_ports(4);
    EXPECT_EQ(std::set<std::uint16_t>(tcp.begin(), tcp.end()).size(), 4u);
    EXPECT_EQ(std::set<std::uint16_t>(udp.begin(), udp.end()).size(), 4u);
    for (auto p : tcp) EXPECT_TRUE(binds(SOCK_STREAM, p)) << p;
    for (auto p : udp) EXPECT_TRUE(binds(SOCK_DGRAM, p)) << p;
    EXPECT_TRUE(binds(SOCK_STREAM, tk::free_tcp_port()));
    EXPECT_TRUE(binds(SOCK_DGRAM, tk::free_udp_port()));
}

bool exists_pid(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(Process, ExitStatusesAndLimits) {
    struct Case {
        std::vector<std::string> argv;
        std::optional<int> status;
    };
    const Case cases[] = {
        {{"true"}, 0},
        {{"sh", "-c", "exit 3"}, 3},
        {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
        {{"sleep", "30"}, std::nullopt},  // still running at the limit
    };
    for (const auto& c : cases) {
        tk::ChildProcess child(tk::ProcessSpec{.argv = c.argv});
        ASSERT_TRUE(child.started()) << c.argv[0];
        EXPECT_EQ(child.wait(c.status ? 10s : 200ms), c.status) << c.argv.back();
    }
    EXPECT_EQ(tk::run_program({"sh", "-c", "exit 4"}), 4);
    EXPECT_EQ(tk::run_program({"/no/such/program"}), -1);
}

TEST(Process, NothingOutlivesItsObject) {
    pid_t leader = -1, grandchild = -1;
    {
        // A shell that started a sleeper in the background and then waits for it, in a group
        // of its own: stopping the leader takes the sleeper too.
        tk::ChildProcess child(
            tk::ProcessSpec{.argv = {"sh", "-c", "sleep 60 & echo $!; wait"}, .pipe_stdout = true, .own_group = true});
        leader = child.pid();
        const auto line = child.read_line(10s);
        ASSERT_TRUE(line.has_value());
        grandchild = std::stoi(*line);
        EXPECT_TRUE(child.alive());
        EXPECT_TRUE(exists_pid(grandchild));
    }
    EXPECT_FALSE(exists_pid(leader));
    for (int i = 0; i < 500 && exists_pid(grandchild); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(exists_pid(grandchild));
}

TEST(Process, PipesBothWays) {
    tk::ChildProcess cat(tk::ProcessSpec{.argv = {"cat"}, .pipe_stdin = true, .pipe_stdout = true});
    ASSERT_TRUE(cat.write_stdin("one\ntwo\n"));
    EXPECT_EQ(cat.read_line(10s), "one");
    EXPECT_EQ(cat.read_line(10s), "two");
    cat.close_stdin();
    EXPECT_EQ(cat.read_line(10s), std::nullopt);
    EXPECT_EQ(cat.wait(10s), 0);
}

TEST(Process, OutputReadInAThreadOfItsOwn) {
    // More than a pipe holds goes through cat: the writer gets on only because the reader
    // empties the other pipe meanwhile.
    tk::ChildProcess cat(tk::ProcessSpec{.argv = {"cat"}, .pipe_stdin = true, .pipe_stdout = true});
    std::vector<std::string> lines;
    std::thread reader([&] {
        while (!cat.stdout_ended())
            if (auto line = cat.read_line(1h)) lines.push_back(*line);
    });
    constexpr int kLines = 20000;
    bool written = true;
    for (int i = 0; i < kLines && written; ++i) written = cat.write_stdin("line " + std::to_string(i) + "\n");
    cat.close_stdin();
    EXPECT_EQ(cat.wait(10s), 0);
    reader.join();
    EXPECT_TRUE(written);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
    EXPECT_EQ(lines.back(), "line " + std::to_string(kLines - 1));
    EXPECT_TRUE(cat.stdout_ended());
}

TEST(Process, EnvironmentSetInheritedAndLeftOut) {
    ::setenv("TK_KIT_SET", "parent", 1);
    ::setenv("TK_KIT_KEPT", "kept", 1);
    ::setenv("TK_KIT_GONE", "gone", 1);
    tk::ChildProcess child(tk::ProcessSpec{
        .argv = {"sh", "-c", "echo \"${TK_KIT_SET-none} ${TK_KIT_KEPT-none} ${TK_KIT_GONE-none} ${TK_KIT_NEW-none}\""},
        .env = {{"TK_KIT_SET", "child"}, {"TK_KIT_NEW", "new"}},
        .unset = {"TK_KIT_GONE"},
        .pipe_stdout = true});
    EXPECT_EQ(child.read_line(10s), "child kept none new");
    EXPECT_EQ(child.wait(10s), 0);
    for (const char* name : {"TK_KIT_SET", "TK_KIT_KEPT", "TK_KIT_GONE"}) ::unsetenv(name);
}

TEST(Process, StandardErrorToAFileOrInherited) {
    tk::ScratchDir dir("vesk-testkit");
    const fs::path file = dir.path() / "err.txt";
    tk::ChildProcess to_file(tk::ProcessSpec{.argv = {"sh", "-c", "echo to-file >&2"}, .err = file});
    EXPECT_EQ(to_file.wait(10s), 0);
    // This process's standard error goes to a file of its own for a moment; an inheriting
    // child writes there.
    const fs::path own = dir.path() / "own.txt";
    const int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    const int fd = ::open(own.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
    tk::ChildProcess inherited(
        tk::ProcessSpec{.argv = {"sh", "-c", "echo inherited >&2"}, .err = file, .inherit_err = true});
    const auto status = inherited.wait(10s);
    ::dup2(saved, 2);
    ::close(saved);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(dir.read("err.txt"), "to-file\n");
    EXPECT_EQ(dir.read("own.txt"), "inherited\n");
}

TEST(NetNs, MountPointsOfAMountTable) {
    const std::string with_root =
        "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
        "45 22 254:0 /run/netns /run/netns rw shared:2 - ext4 /dev/vda rw\n";
    // A container whose root is a folder of a bigger file system, not a mount of its own.
    const std::string without_root =
        "301 300 0:52 /containers/c1/rootfs/proc /proc rw - proc proc rw\n"
        "302 300 0:53 /containers/c1/rootfs/run /run rw - tmpfs tmpfs rw\n";
    struct Case {
        const std::string* table;
        const char* path;
        bool mounted;
    };
    const Case cases[] = {{&with_root, "/", true},        {&with_root, "/run/netns", true},
                          {&with_root, "/run", false},    {&without_root, "/", false},
                          {&without_root, "/proc", true}, {&without_root, "/containers", false}};
    for (const auto& c : cases) EXPECT_EQ(tk::is_mount_point(*c.table, c.path), c.mounted) << c.path;
}

// What a probe could leave behind: namespace files of this process, mounts, child processes.
struct Traces {
    std::set<std::string> namespaces;
    std::set<std::string> mounts;
    std::set<std::string> children;
    bool operator==(const Traces&) const = default;
};

Traces traces() {
    Traces t;
    const std::string own = "-" + std::to_string(::getpid()) + "-";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/run/netns", ec))
        if (e.path().filename().string().find(own) != std::string::npos) t.namespaces.insert(e.path().filename());
    // Other tests of the machine make and remove namespaces meanwhile: only mounts that name
    // this process's namespaces count.
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);)
        if (line.find(own) != std::string::npos) t.mounts.insert(line);
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        std::ifstream stat(e.path() / "stat");
        std::string pid, comm, state, ppid;
        if (stat >> pid >> comm >> state >> ppid && ppid == std::to_string(::getpid())) t.children.insert(pid + comm);
    }
    return t;
}

TEST(NetNs, ProbeLeavesNothingBehind) {
    VESK_NEED_NETNS();
    // The first namespace of the machine may mount /run/netns for good; that is iproute2's.
    { tk::NetNs warm("warm"); }
    const Traces before = traces();
    EXPECT_EQ(tk::probe_netns(), std::nullopt);
    const Traces after = traces();
    EXPECT_TRUE(before.namespaces.empty() && before.mounts.empty());
    EXPECT_EQ(after.namespaces, before.namespaces);
    EXPECT_EQ(after.mounts, before.mounts);
    EXPECT_EQ(after.children, before.children);
}

TEST(NetNs, NamespaceAndWhatRanInItGoWithItsObject) {
    VESK_NEED_NETNS();
    const Traces before = traces();
    {
        tk::NetNs ns("gone");
        ASSERT_TRUE(ns.ok()) << ns.error();
        EXPECT_TRUE(fs::exists("/run/netns/" + ns.name()));
        EXPECT_FALSE(ns.ip({"link", "set", "no-such-link", "up"}));
        EXPECT_EQ(ns.exec({"true"}), 0);
    }
    EXPECT_EQ(traces(), before);
}

// The launcher run with a stand-in for unshare in front of the real one: the stand-in notes
// the option it was asked for (-n, -rn) and refuses the options in `refused`, as a chroot
// refuses user namespaces and many containers refuse both.
struct Launch {
    int status = -1;
    std::string out, err;
    std::vector<std::string> asked;  // the options unshare was asked for, in order
};

Launch launch(const std::string& refused, const std::vector<std::string>& program, bool required) {
    const tk::ScratchDir dir("vesk-private-net");
    std::string stand_in = R"(#!/bin/sh
printf '%s\n' "$1" >> 'ASKED'
case ' REFUSED ' in *" $1 "*) exit 1;; esac
exec 'REAL' "$@"
)";
    for (const auto& [word, value] : {std::pair<std::string, std::string>{"ASKED", (dir / "asked").string()},
                                      {"REFUSED", refused},
                                      {"REAL", tk::find_program("unshare")}}) {
        stand_in.replace(stand_in.find(word), word.size(), value);
    }
    dir.write("bin/unshare", stand_in);
    fs::permissions(dir / "bin/unshare", fs::perms::owner_all);
    std::vector<std::string> argv = {(fs::path(VESK_TESTKIT_DIR) / "private_net").string()};
    argv.insert(argv.end(), program.begin(), program.end());
    tk::ProcessSpec spec{.argv = argv,
                         .env = {{"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")}},
                         .out = dir / "out",
                         .err = dir / "err"};
    if (required) {
        spec.env["VESK_REQUIRE_NETNS"] = "1";
    } else {
        spec.unset = {"VESK_REQUIRE_NETNS"};
    }
    tk::ChildProcess child(spec);
    Launch l;
    l.status = child.wait(30s).value_or(-1);
    l.out = dir.read("out");
    l.err = dir.read("err");
    std::istringstream asked(dir.read("asked"));
    for (std::string line; std::getline(asked, line);) l.asked.push_back(line);
    return l;
}

// Whether this machine itself makes a network namespace with `option`.
bool machine_makes(const std::string& option) { return tk::run_program({"unshare", option, "true"}) == 0; }

const std::string kOwnNetwork = "readlink /proc/self/ns/net; ip -o link show | wc -l";

std::string own_network() {
    const tk::ScratchDir dir("vesk-private-net");
    tk::run_program({"sh", "-c", kOwnNetwork + " > '" + (dir / "out").string() + "'"});
    return dir.read("out");
}

TEST(PrivateNet, ListsTheCasesWithoutAnyNamespace) {
    const Launch l = launch("-n -rn", {"sh", "-c", "echo \"$@\"", "sh", "--gtest_list_tests"}, true);
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.out, "--gtest_list_tests\n");
    EXPECT_TRUE(l.asked.empty());  // not even a probe
}

// Without a namespace the program never runs on the machine's own network: its cases are
// skipped (status 77, CTest's skip), or fail when a namespace is required.
TEST(PrivateNet, WithoutANamespaceTheProgramIsSkippedOrFailsWhenOneIsRequired) {
    const Launch required = launch("-n -rn", {"echo", "ran"}, true);
    EXPECT_EQ(required.status, 1);
    EXPECT_EQ(required.out, "");
    EXPECT_NE(required.err.find("no network namespace can be made here"), std::string::npos) << required.err;
    const Launch plain = launch("-n -rn", {"echo", "ran"}, false);
    EXPECT_EQ(plain.status, 77) << plain.err;
    EXPECT_EQ(plain.out, "");
    EXPECT_NE(plain.err.find("skipped"), std::string::npos) << plain.err;
    EXPECT_EQ(plain.asked, (std::vector<std::string>{"-n", "-rn"}));
    EXPECT_NE(launch("-n -rn", {"--probe"}, false).status, 0);
}

// A plain network namespace first (root's, also in a chroot); a user namespace where that is
// refused. Either way the program runs in a network of its own with only loopback.
TEST(PrivateNet, PlainNamespaceFirstThenAUserNamespace) {
    struct Case {
        const char* refused;
        const char* used;
        std::vector<std::string> asked;
    };
    const Case cases[] = {{"-rn", "-n", {"-n"}}, {"-n", "-rn", {"-n", "-rn"}}};
    const std::string outside = own_network();
    int ran = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.used);
        // The launcher's own probe and the launch itself.
        std::vector<std::string> asked = c.asked;
        asked.insert(asked.end(), {c.used});
        if (!machine_makes(c.used)) continue;  // this machine refuses it too
        ++ran;
        const Launch l = launch(c.refused, {"sh", "-c", kOwnNetwork}, true);
        EXPECT_EQ(l.status, 0) << l.err;
        EXPECT_EQ(l.asked, asked);
        EXPECT_NE(l.out, outside);
        EXPECT_EQ(l.out.substr(l.out.find('\n') + 1), "1\n") << l.out;  // loopback only
        const Launch probe = launch(c.refused, {"--probe"}, true);
        EXPECT_EQ(probe.status, 0);
        EXPECT_EQ(probe.out, std::string("unshare ") + c.used + "\n");
    }
    if (ran == 0) {
        if (tk::netns_required()) FAIL() << "this machine makes no network namespace (unshare -n, unshare -rn)";
        GTEST_SKIP() << "this machine makes no network namespace (unshare -n, unshare -rn)";
    }
}

TEST(Peers, FoundInPathOrInTheProgramFolders) {
    const tk::ScratchDir dir("vesk-peers");
    dir.write("bin/peer", "#!/bin/sh\n");
    fs::permissions(dir / "bin/peer", fs::perms::owner_all);
    dir.write("bin/not-a-program", "");
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", (dir.path().string() + "/bin:" + path).c_str(), 1);
    EXPECT_EQ(tk::find_program("peer"), (dir / "bin/peer").string());
    EXPECT_EQ(tk::find_program("not-a-program"), "");
    EXPECT_EQ(tk::find_program("no-such-program-anywhere"), "");
    // Daemons live in /usr/sbin, which a user's PATH may lack.
    ::setenv("PATH", (dir / "bin").c_str(), 1);
    for (const char* daemon : {"miniupnpd", "mosquitto", "ip"}) {
        const fs::path in_sbin = fs::path("/usr/sbin") / daemon;
        if (!fs::exists(in_sbin) || fs::exists(fs::path("/usr/local/sbin") / daemon) ||
            fs::exists(fs::path("/usr/local/bin") / daemon)) {
            continue;
        }
        EXPECT_EQ(tk::find_program(daemon), in_sbin.string());
        break;
    }
    ::setenv("PATH", path.c_str(), 1);
}

}  // namespace
