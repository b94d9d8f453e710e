/*
 * Starts programs with posix_spawnp and follows each through pid_, which is positive only while
 * the child has not been reaped. Ended children are collected in reap() alone; alive(), wait(),
 * stop() and kill_now() all go through it, and it resets pid_ so that no later signal can reach a
 * process that was given the same number. Piped output gathers in pending_, from which read_line()
 * cuts whole lines.
 */
#include "tools/testkit/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vesk::testkit {

namespace {

std::vector<std::string> environment(const ProcessSpec& spec) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string v = *e;
        if (spec.drop_program_env && v.rfind("TK_VESK_", 0) == 0) continue;
        const auto eq = v.find('=');
        if (eq != std::string::npos) {
            const std::string name = v.substr(0, eq);
            // An inherited entry that spec.env also sets is left out here, so the child never sees
            // one name twice. The entries of spec.env are added afterwards unfiltered, so they win
            // over `unset` and over the TK_VESK_ rule.
            if (spec.env.contains(name) || std::ranges::find(spec.unset, name) != spec.unset.end()) continue;
        }
        env.push_back(v);
    }
    for (const auto& [k, v] : spec.env) env.push_back(k + "=" + v);
    return env;
}

// The pointers lead into the strings' own buffers, so `strings` must outlive the result and stay
// unchanged. The closing null is the end mark that argv and envp need.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// A child that exits with 3 gives 3; one ended by SIGKILL (9) gives 137.
int exit_status(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

}  // namespace

ChildProcess::ChildProcess(const ProcessSpec& spec) : group_(spec.own_group) {
    if (spec.argv.empty()) throw std::invalid_argument("no program to start");
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    // O_CLOEXEC keeps this process's pipe ends out of the child; the copies made by dup2 below
    // lose the flag and survive. Otherwise the child would hold the write end of its own standard
    // input and never see its end.
    if ((spec.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) || (spec.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (spec.pipe_stdin) {
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    const std::string out_path = spec.out.empty() ? "/dev/null" : spec.out.string();
    const std::string err_path = spec.err.empty() ? "/dev/null" : spec.err.string();
    if (spec.pipe_stdout) {
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(),
                                         O_WRONLY | O_CREAT | (spec.append ? O_APPEND : O_TRUNC), 0600);
    }
    if (spec.inherit_err) {
        // No action: descriptor 2 is this process's.
    } else if (!spec.pipe_stdout && !spec.out.empty() && spec.out == spec.err) {
        // Sharing one open file gives both streams one offset, so neither writes over the other.
        // File actions run in the order added, so descriptor 1 already is the log here.
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    } else {
        posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (spec.own_group) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        // Group 0 makes the child leader of a new group whose number is its own pid, which is why
        // signals to -pid_ reach the whole group.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    std::vector<std::string> args = spec.argv;
    std::vector<std::string> env = environment(spec);
    auto argv = pointers(args);
    auto envp = pointers(env);
    // A failed spawn does not throw: pid_ stays -1 and started() tells the caller.
    if (posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (spec.pipe_stdin) {
        ::close(in[0]);
        in_ = in[1];
    }
    // The child's end is closed here, since a write end left open in this process would keep
    // read_line() from ever seeing the end of the output.
    if (spec.pipe_stdout) {
        ::close(out[1]);
        out_ = out[0];
    }
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& log)
    : ChildProcess(ProcessSpec{.argv = argv, .out = log, .err = log}) {}

ChildProcess::~ChildProcess() {
    stop();
    release();
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_),
      group_(o.group_),
      killed_(o.killed_),
      status_(o.status_),
      in_(o.in_),
      out_(o.out_),
      out_ended_(o.out_ended_),
      pending_(std::move(o.pending_)) {
    // Without these resets the destructor of `o` would stop the child and close the pipes that now
    // belong to this object.
    o.pid_ = -1;
    o.in_ = -1;
    o.out_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
        // The child held so far is ended first, which can take the whole default grace period of
        // stop().
        stop();
        release();
        pid_ = o.pid_;
        group_ = o.group_;
        killed_ = o.killed_;
        status_ = o.status_;
        in_ = o.in_;
        out_ = o.out_;
        out_ended_ = o.out_ended_;
        pending_ = std::move(o.pending_);
        o.pid_ = -1;
        o.in_ = -1;
        o.out_ = -1;
    }
    return *this;
}

void ChildProcess::release() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    in_ = out_ = -1;
}

void ChildProcess::reap(bool block) {
    if (pid_ <= 0) return;
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    // ECHILD means that the child is gone but its status was not ours to collect; it then counts
    // as ended, with no status. A result of 0 means that it still runs and changes nothing.
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
        // Whatever the group leader left behind goes with it.
        if (group_) ::kill(-pid_, SIGKILL);
        status_ = r == pid_ ? std::optional<int>(exit_status(st)) : std::nullopt;
        pid_ = -1;
    }
}

bool ChildProcess::alive() {
    reap(false);
    return pid_ > 0;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (alive() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Asked once more because the child may have ended during the last sleep; a limit of zero thus
    // still gets a real check.
    if (alive()) return std::nullopt;
    return status_;
}

std::optional<int> ChildProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ > 0) {
        ::kill(group_ ? -pid_ : pid_, SIGTERM);
        if (!wait(grace)) {
            kill_now();
            return std::nullopt;
        }
    }
    // killed_ outlasts the pid: without it a second stop() would return the 137 that reap()
    // recorded after the SIGKILL.
    return killed_ ? std::nullopt : status_;
}

void ChildProcess::kill_now() {
    if (pid_ <= 0) return;
    ::kill(group_ ? -pid_ : pid_, SIGKILL);
    killed_ = true;
    // Blocking is fine here, as SIGKILL cannot be caught or ignored.
    reap(true);
}

bool ChildProcess::write_stdin(const std::string& text) {
    std::size_t off = 0;
    // A pipe may take only part of the text, so writing goes on from `off`. When false is
    // returned, some of the text may already have been sent.
    while (in_ >= 0 && off < text.size()) {
        const ssize_t n = ::write(in_, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return in_ >= 0;
}

void ChildProcess::close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

// Touches only out_, out_ended_ and pending_, which waiting, stopping and writing leave alone;
// that is what allows a second thread to read.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Looked at before the clock and the pipe, as one read can bring several lines: after
        // "a\nb\nc" the next call returns "b" even with a limit of zero, and "c" waits for its
        // newline.
        if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (out_ < 0 || left.count() <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the time left is worked out
        // afresh, so interruptions do not stretch the limit.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            out_ended_ = true;
            return std::nullopt;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

int run_program(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    // Appends: the log may hold the output of earlier steps.
    ChildProcess child(ProcessSpec{.argv = argv, .out = log, .err = log, .append = true});
    if (!child.started()) return -1;
    for (;;) {
        // wait() needs a limit, so an hour is simply repeated; a long program is not cut off.
        if (auto st = child.wait(std::chrono::hours(1))) return *st;
    }
}

}  // namespace vesk::testkit
