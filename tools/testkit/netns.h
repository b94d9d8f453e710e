// Network namespaces for tests: small private networks that exist only for the life of one
// test, so that broadcast, multicast, fixed ports and a real gateway daemon can be exercised
// without a packet reaching any real network or meeting another test.
//
// A namespace is made with iproute2 ("ip netns add", a file under /run/netns); code runs
// inside one on a thread that has entered it with setns(2). Threads started from that thread
// (service threads, for instance) inherit the namespace and their sockets live there.
// Everything a NetNs created goes away with its destructor, also when it was only half made.
//
// Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN) and a root directory that is a mount point
// ("ip netns exec" makes the mounts of a new mount namespace private from "/" down).
// `netns_unavailable()` tells why namespaces cannot be used here, naming the step that failed
// and its cause; tests skip with that reason, or fail when VESK_REQUIRE_NETNS=1 (continuous
// integration sets it, so that a machine without namespaces cannot pass them by skipping).
//
// A program that only needs a network of its own, with loopback up, runs under the launcher
// tools/testkit/private_net (`private_net()`), which holds the tests' one rule for that: a
// plain network namespace where the process may make one, as root may (in a chroot too), else
// a user namespace. Named namespaces (NetNs) are always plain ones: "ip netns" needs root.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "tools/testkit/ports.h"
#include "tools/testkit/process.h"

namespace vesk::testkit {

// One network namespace with its loopback up, deleted by the destructor.
class NetNs {
public:
    explicit NetNs(const std::string& tag);
    ~NetNs();
    NetNs(const NetNs&) = delete;
    NetNs& operator=(const NetNs&) = delete;

    const std::string& name() const { return name_; }
    bool ok() const { return ok_; }
    // What "ip" said when making the namespace failed.
    const std::string& error() const { return error_; }

    // "ip -n NAME args..." inside this namespace; true on success.
    bool ip(const std::vector<std::string>& args) const;
    // Any program run inside this namespace ("ip netns exec"); its exit status.
    int exec(const std::vector<std::string>& args, const std::filesystem::path& log = {}) const;
    // A daemon inside this namespace. It is killed when the spawning thread ends, so that a
    // crashed test leaves no daemon behind.
    ChildProcess spawn(const std::vector<std::string>& args, const std::filesystem::path& log) const;

    // Runs `fn` on a new thread that has entered this namespace, waits for it and returns its
    // result; an exception from `fn` is rethrown here.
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
    void enter() const;

private:
    std::string name_;
    bool ok_ = false;
    std::string error_;
};

// Connects `a` and `b` by a veth pair named `a_if`/`b_if` (at most 15 characters; they exist
// only inside the two namespaces), with the given addresses in CIDR form, both up.
bool link_pair(const NetNs& a, const std::string& a_if, const std::string& a_cidr, const NetNs& b,
               const std::string& b_if, const std::string& b_cidr);

// Deletes the namespaces left behind by test processes that died before their destructors
// ran ("vesk-<tag>-<pid>-<n>" of a pid that is gone).
void remove_stale_namespaces();

// Whether `path` is a mount point in a /proc/<pid>/mountinfo text.
bool is_mount_point(const std::string& mountinfo, const std::string& path);

// Makes and enters probe namespaces the way the tests do, and removes them again; the failing
// step and its cause, or nothing when every step worked. Runs every time it is called.
std::optional<std::string> probe_netns();
// The result of the first probe of this process.
std::optional<std::string> netns_unavailable();
bool netns_required();

// The words that run a program in a network namespace of its own with only loopback up
// (tools/testkit/private_net; the program and its arguments follow them), or nothing where no
// namespace can be made here. Asked once per process.
std::optional<std::vector<std::string>> private_net();

}  // namespace vesk::testkit

// Skips the current test (or fails it when namespaces are required) when network namespaces
// cannot be used on this machine.
#define VESK_NEED_NETNS()                                                                        \
    do {                                                                                         \
        if (auto vesk_netns_reason = ::vesk::testkit::netns_unavailable()) {                     \
            if (::vesk::testkit::netns_required()) {                                             \
                FAIL() << "network namespaces required but unavailable: " << *vesk_netns_reason; \
            }                                                                                    \
            GTEST_SKIP() << "network namespaces unavailable: " << *vesk_netns_reason;            \
        }                                                                                        \
    } while (0)
